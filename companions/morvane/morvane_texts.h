#pragma once
// The texts of the message manager as they travel and as they are shown:
// message contents and keywords as hex of their GBK bytes, questions and
// answers of the automatic answers, the page arithmetic and the export file.
//
// Thread: plain functions.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zarvelin::morvane {

// The most GBK bytes of a keyword, a question or an answer (hex: twice that).
inline constexpr std::size_t kMaxTextBytes = 5120;
// The most decoded bytes a cell of the automatic-answer list shows.
inline constexpr std::size_t kMaxAnswerCellBytes = 1024;

// A message's content as UTF-8: the GBK bytes of `hex`, as many as
// min(`length`, the whole hex pairs of its valid prefix, `maxBytes`), shown
// up to the first zero byte, without a lead byte left dangling at the end.
// A negative length gives nothing.
std::string DecodeHexText(std::string_view hex, std::int64_t length,
                          std::size_t maxBytes = kMaxTextBytes);

// The upper-case hex of the GBK bytes of `utf8`.
std::string GbkHex(std::string_view utf8);
// The number of GBK bytes of `utf8`.
std::size_t GbkSize(std::string_view utf8);

// A question without any line break (CR, LF).
std::string QuestionWithoutBreaks(std::string_view utf8);

// total div pageLength, + 1 for a remainder; at least 1 (also for a negative
// total or a length of 0 or less).
std::int32_t PageCount(std::int64_t total, std::int64_t pageLength);

// "当前第" + page + "/" + count + "页".
std::string PageLabel(std::int32_t page, std::int32_t count);

// A server time (ISO-8601) as shown: the 'T' becomes a blank.
std::string ShownTime(std::string_view iso);

struct TExportedMessage {
  std::string Time;
  std::string Sender;
  std::string Receiver;
  std::string Content; // decoded
};

// The export file's bytes (GBK, CR LF): per message "发送时间：", "发信人：",
// "收件人：" lines, the content and an empty line; then a final line break.
std::string ExportText(const std::vector<TExportedMessage> &messages);

// True when `text` is a decimal int32 (an optional '-', digits only);
// the value in `value`.
bool ParseInt32(std::string_view text, std::int32_t *value);

} // namespace zarvelin::morvane
