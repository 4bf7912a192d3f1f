/*
 * Converts texts between UTF-8 and GBK, plain or as hex, and holds helpers for paging, times,
 * numbers and the export. The functions share no state. Outgoing text stays UTF-8 until one final
 * call encodes it, while incoming hex is turned into bytes and cut to size before it becomes
 * UTF-8.
 */
#include "companions/morvane/morvane_texts.h"

#include "shared/base/gbk.h"
#include "shared/base/hex_text.h"

#include <algorithm>
#include <charconv>
#include <limits>

namespace zarvelin::morvane {

namespace {

// Drops a lead byte of a double-byte character that has lost its trail byte.
std::string WithoutDanglingLead(std::string bytes) {
  // The walk starts at the front because a trail byte can have the value of a lead byte, so the
  // last byte alone tells nothing. Bytes 41 B0 become 41, while 41 B0 A1 stay whole.
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    const std::size_t len = (c >= 0x81 && c <= 0xFE) ? 2 : 1;
    if (i + len > bytes.size()) {
      bytes.resize(i);
      break;
    }
    i += len;
  }
  return bytes;
}

} // namespace

std::string DecodeHexText(std::string_view hex, std::int64_t length, std::size_t maxBytes) {
  // A negative length must not reach the cast below, where it would turn into a huge unsigned
  // number and no longer limit anything.
  if (length <= 0) {
    return {};
  }
  std::size_t pairs = 0;
  while (pairs * 2 + 1 < hex.size() && HexDigitValue(hex[pairs * 2]) >= 0 &&
         HexDigitValue(hex[pairs * 2 + 1]) >= 0) {
    ++pairs;
  }
  // For hex "4142434" and length 10 there are three whole pairs, so n is 3 and the odd digit is
  // ignored.
  const std::size_t n =
      std::min({static_cast<std::uint64_t>(length), static_cast<std::uint64_t>(pairs),
                static_cast<std::uint64_t>(maxBytes)});
  std::string bytes = HexToBytes(hex.substr(0, n * 2)).value_or(std::string());
  // This cut comes before the check for a dangling lead byte, since it can itself separate a lead
  // byte from its trail byte.
  if (const auto zero = bytes.find('\0'); zero != std::string::npos) {
    bytes.resize(zero);
  }
  return GbkToUtf8(WithoutDanglingLead(std::move(bytes)));
}

std::string GbkHex(std::string_view utf8) {
  return BytesToHex(Utf8ToGbk(utf8));
}

std::size_t GbkSize(std::string_view utf8) {
  return Utf8ToGbk(utf8).size();
}

std::string QuestionWithoutBreaks(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (char c : utf8) {
    if (c != '\r' && c != '\n') {
      out += c;
    }
  }
  return out;
}

std::int32_t PageCount(std::int64_t total, std::int64_t pageLength) {
  if (total <= 0 || pageLength <= 0) {
    return 1;
  }
  // 40 messages at 20 a page give 2, and 41 give 2 + 1 = 3. Testing the remainder avoids the
  // overflow that adding pageLength - 1 first could cause.
  const std::int64_t count = total / pageLength + (total % pageLength != 0 ? 1 : 0);
  return static_cast<std::int32_t>(
      std::clamp<std::int64_t>(count, 1, std::numeric_limits<std::int32_t>::max()));
}

std::string PageLabel(std::int32_t page, std::int32_t count) {
  return "当前第" + std::to_string(page) + "/" + std::to_string(count) + "页";
}

std::string ShownTime(std::string_view iso) {
  std::string s(iso);
  // Index 10 is the place right after YYYY-MM-DD; text of another shape is returned unchanged.
  if (s.size() > 10 && s[10] == 'T') {
    s[10] = ' ';
  }
  return s;
}

std::string ExportText(const std::vector<TExportedMessage> &messages) {
  std::string utf8;
  for (const TExportedMessage &m : messages) {
    utf8 += "发送时间：" + m.Time + "\r\n";
    utf8 += "发信人：" + m.Sender + "\r\n";
    utf8 += "收件人：" + m.Receiver + "\r\n";
    utf8 += m.Content + "\r\n\r\n";
  }
  // Without messages this line break is the whole result.
  utf8 += "\r\n";
  return Utf8ToGbk(utf8);
}

bool ParseInt32(std::string_view text, std::int32_t *value) {
  if (text.empty() || text.front() == '+') {
    return false;
  }
  std::int32_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars stops at the first character that does not fit, so "12a" fails the end test, and
  // 2147483648 fails through ec. *value is left untouched on failure.
  if (ec != std::errc() || end != text.data() + text.size()) {
    return false;
  }
  *value = v;
  return true;
}

} // namespace zarvelin::morvane
