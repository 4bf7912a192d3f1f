/*
 * Turns a time point into fixed-width local-time text, both formats sharing one conversion to
 * calendar fields.
 */
#include "shared/storage/iso_time.h"

#include <cstdio>
#include <ctime>

namespace zarvelin {

namespace {

std::tm LocalTime(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // Fills the caller's struct, unlike localtime, whose static result threads would share.
  localtime_r(&secs, &tm);
  return tm;
}

} // namespace

std::string IsoDate(std::chrono::system_clock::time_point t) {
  std::tm tm = LocalTime(t);
  char buf[32];
  // tm_year counts from 1900 and tm_mon from 0: 124 and 0 print as 2024-01.
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return buf;
}

std::string IsoDateTime(std::chrono::system_clock::time_point t) {
  std::tm tm = LocalTime(t);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

} // namespace zarvelin
