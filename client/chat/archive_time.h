#pragma once
// Times of the message archive. A chat message carries its send time as the
// sender's local date and time in whatever short-date and long-time format
// the sender's system uses; the archive stores it as ISO-8601 text
// ("YYYY-MM-DDTHH:MM:SS", local time, see shared/storage/iso_time.h) so that
// the viewer's time ranges can compare it in SQL.
//
// Pure functions of their arguments; any thread.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace zarvelin {

// Reads a sender's time text leniently: year first ("2024-05-03 14:05:09",
// "2024/5/3 2:05:09 PM", "24-5-3 下午 2:05", "2024年5月3日 14时5分"), any
// non-digits between the numbers, seconds optional, a two-digit year taken as
// 20xx, AM/PM and 上午/下午 honoured. Nothing when the text has no valid date
// in that order (a day-first or month-first date is ambiguous and refused).
std::optional<std::string> ParseSendTimeText(std::string_view text);

// The archive's time of a message: the parsed send time, or `fallback` (the
// receiver's local time) when the text cannot be read, so that no message is
// lost over its time text.
std::string ArchiveSendTime(std::string_view sendTimeText,
                            std::chrono::system_clock::time_point fallback);

// "YYYY-MM-DD HH:MM:SS": an ISO time as the viewer and the export show it.
// Text that is not in the ISO form is returned unchanged.
std::string DisplaySendTime(std::string_view iso);

// The ISO text of the local midnight that starts the day `days` days before
// `now`.
std::string StartOfDayBefore(std::chrono::system_clock::time_point now, int days);

} // namespace zarvelin
