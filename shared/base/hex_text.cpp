/*
 * Converts between raw bytes and hex text; both readers of hex go through HexDigitValue and give
 * up at its first -1, so no partial result gets out.
 */
#include "shared/base/hex_text.h"

namespace zarvelin {

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  return -1;
}

std::string BytesToHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char ch : bytes) {
    // Where char is signed, a byte such as 0xE9 would be negative and index before kDigits;
    // unsigned, it gives 'E' then '9'.
    auto b = static_cast<unsigned char>(ch);
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

std::optional<std::string> HexToBytes(std::string_view hex) {
  // An even length also keeps hex[i + 1] below inside the text.
  if (hex.size() % 2 != 0) {
    return std::nullopt;
  }
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = HexDigitValue(hex[i]);
    int lo = HexDigitValue(hex[i + 1]);
    if (hi < 0 || lo < 0) {
      return std::nullopt;
    }
    out.push_back(static_cast<char>((hi << 4) | lo));
  }
  return out;
}

std::optional<std::string> UpperHex(std::string_view hex, std::size_t maxDigits) {
  if (hex.size() % 2 != 0 || hex.size() > maxDigits) {
    return std::nullopt;
  }
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(hex.size());
  for (char c : hex) {
    const int v = HexDigitValue(c);
    if (v < 0) {
      return std::nullopt;
    }
    // Going through the value folds case: 'b' and 'B' both give 11, written 'B'.
    out.push_back(kDigits[v]);
  }
  return out;
}

} // namespace zarvelin
