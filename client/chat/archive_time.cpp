/*
 * Reads a sender's free-form time text into a fixed ISO form, reshapes that form for display, and
 * computes the local midnight a number of days back. ParseSendTimeText splits the text into runs
 * of digits and the gaps between them, takes the runs by position as year, month, day, hour,
 * minute and second, and gives up on the first one that does not fit. ArchiveSendTime then puts
 * the fallback time in its place. Fields are zero-padded to fixed widths, so comparing two results
 * as text compares their times.
 */
#include "client/chat/archive_time.h"

#include "shared/storage/iso_time.h"

#include <cstdio>
#include <ctime>
#include <vector>

namespace zarvelin {

namespace {

struct Number {
  int value = 0;
  // Kept beside the value because leading zeros count: the width tells a full year from a short
  // one.
  std::size_t digits = 0;
};

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

bool Contains(std::string_view text, std::string_view what) {
  return text.find(what) != std::string_view::npos;
}

bool IsLeap(int year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// The month indexes the table, so it must be 1 to 12; ParseSendTimeText tests that earlier in the
// same condition.
int DaysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

} // namespace

std::optional<std::string> ParseSendTimeText(std::string_view text) {
  std::vector<Number> numbers;
  bool am = false;
  bool pm = false;
  std::size_t i = 0;
  while (i < text.size()) {
    if (IsDigit(text[i])) {
      Number n;
      while (i < text.size() && IsDigit(text[i])) {
        // Four digits at most keeps the value below 10000 and refuses an unseparated date such as
        // "20240503".
        if (++n.digits > 4) {
          return std::nullopt;
        }
        n.value = n.value * 10 + (text[i] - '0');
        ++i;
      }
      numbers.push_back(n);
      continue;
    }
    std::size_t start = i;
    while (i < text.size() && !IsDigit(text[i])) {
      ++i;
    }
    const std::string_view between = text.substr(start, i - start);
    am = am || Contains(between, "AM") || Contains(between, "am") || Contains(between, "上午");
    pm = pm || Contains(between, "PM") || Contains(between, "pm") || Contains(between, "下午");
  }
  // A date; or a date with hours and minutes, maybe seconds and a fraction.
  if (numbers.size() < 3 || numbers.size() == 4 || numbers.size() > 7 || (am && pm)) {
    return std::nullopt;
  }
  int year = numbers[0].value;
  if (numbers[0].digits == 2 || numbers[0].digits == 1) {
    if (numbers[2].digits == 4) {
      return std::nullopt; // day or month first: ambiguous
    }
    year += 2000;
  } else if (numbers[0].digits != 4) {
    return std::nullopt;
  }
  const int month = numbers[1].value;
  const int day = numbers[2].value;
  if (numbers[1].digits > 2 || numbers[2].digits > 2 || month < 1 || month > 12 || day < 1 ||
      day > DaysInMonth(year, month)) {
    return std::nullopt;
  }
  int hour = 0;
  int minute = 0;
  int second = 0;
  if (numbers.size() >= 5) {
    hour = numbers[3].value;
    minute = numbers[4].value;
    second = numbers.size() >= 6 ? numbers[5].value : 0;
    if (numbers[3].digits > 2 || numbers[4].digits > 2 ||
        (numbers.size() >= 6 && numbers[5].digits > 2)) {
      return std::nullopt;
    }
    if (am || pm) {
      if (hour < 1 || hour > 12) {
        return std::nullopt;
      }
      // Hour 12 wraps to the start of its half: 12 AM gives 0, 12 PM gives 12, 2 PM gives 14.
      hour = pm ? (hour % 12) + 12 : hour % 12;
    }
    if (hour > 23 || minute > 59 || second > 59) {
      return std::nullopt;
    }
  }
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", year, month, day, hour, minute,
                second);
  return std::string(buf);
}

std::string ArchiveSendTime(std::string_view sendTimeText,
                            std::chrono::system_clock::time_point fallback) {
  if (std::optional<std::string> iso = ParseSendTimeText(sendTimeText)) {
    return *iso;
  }
  return IsoDateTime(fallback);
}

std::string DisplaySendTime(std::string_view iso) {
  std::string out(iso);
  if (out.size() == 19 && out[10] == 'T') {
    out[10] = ' ';
  }
  return out;
}

std::string StartOfDayBefore(std::chrono::system_clock::time_point now, int days) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&secs, &tm);
  // This may drop below 1: 3 March 2024 less 7 days is day -4, which mktime turns into 25
  // February.
  tm.tm_mday -= days;
  tm.tm_hour = 0;
  tm.tm_min = 0;
  tm.tm_sec = 0;
  // The target day may lie on the other side of a daylight saving change, so mktime works the flag
  // out anew.
  tm.tm_isdst = -1;
  std::mktime(&tm); // normalises the day into month and year
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT00:00:00", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday);
  return buf;
}

} // namespace zarvelin
