#pragma once
// Dates and times as the local databases store them: ISO-8601 text in local
// time, "YYYY-MM-DD" for dates and "YYYY-MM-DDTHH:MM:SS" for date and time.
// The fixed-width form sorts in time order as text, so "newest first" and
// "later than" work in SQL on the text itself.
//
// Thread: any thread.
#include <chrono>
#include <string>

namespace zarvelin {

std::string IsoDate(std::chrono::system_clock::time_point t);
std::string IsoDateTime(std::chrono::system_clock::time_point t);

} // namespace zarvelin
