/*
 * Converts the values that cross a control's interface between their text, numeric and binary
 * forms. Guid::Parse accepts what Guid::ToString produces, so identifiers survive a round trip
 * through text. For variants, Coerce does the work: it brings the source to a 64-bit integer,
 * through ParseNumber when it is text, checks the range with Fits, and uses ToText in the other
 * direction. Input that does not convert gives nullopt.
 */
#include "controls/axframe/ax_types.h"

#include <charconv>
#include <cstdio>
#include <limits>

namespace zarvelin::ax {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  return -1;
}

// Coerce calls this for I2 and I4 alone, as Bool has returned by then. 40000 fits I4 but not I2.
bool Fits(std::int64_t v, VarType t) {
  switch (t) {
  case VarType::I2:
    return v >= std::numeric_limits<std::int16_t>::min() &&
           v <= std::numeric_limits<std::int16_t>::max();
  case VarType::I4:
    return v >= std::numeric_limits<std::int32_t>::min() &&
           v <= std::numeric_limits<std::int32_t>::max();
  default:
    return true;
  }
}

// The sign is taken before the prefix, so "-0x10" gives -16.
std::optional<std::int64_t> ParseNumber(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  bool neg = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // A bare "0x" stays decimal and fails below, because parsing stops at the x.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  }
  if (s.empty())
    return std::nullopt;
  // True is -1, matching VARIANT_TRUE.
  if (base == 10 && (s == "true" || s == "True"))
    return neg ? 1 : -1;
  std::uint64_t u = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), u, base);
  // The whole text must be used up, so "12abc" is rejected, and so is "--5", since an unsigned
  // parse takes no sign.
  if (ec != std::errc() || p != s.data() + s.size()) {
    if (s == "false" || s == "False")
      return 0;
    return std::nullopt;
  }
  // Keeps both the cast and the negation in range; the lowest 64-bit value is thereby refused as
  // text.
  if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return std::nullopt;
  auto v = static_cast<std::int64_t>(u);
  return neg ? -v : v;
}

} // namespace

std::optional<Guid> Guid::Parse(std::string_view text) {
  // Braces are stripped as a pair; with just one, the length is 37 and the next test fails.
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, 36);
  }
  if (text.size() != 36)
    return std::nullopt;
  std::uint8_t bytes[16];
  int n = 0;
  for (size_t i = 0; i < text.size();) {
    // The groups between these dashes have even lengths, so reading text[i + 1] never runs past
    // the end, and the 32 digits fill exactly 16 bytes.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-')
        return std::nullopt;
      ++i;
      continue;
    }
    int hi = HexValue(text[i]), lo = HexValue(text[i + 1]);
    if (hi < 0 || lo < 0)
      return std::nullopt;
    bytes[n++] = static_cast<std::uint8_t>(hi << 4 | lo);
    i += 2;
  }
  Guid g;
  // Bytes are joined in text order, whatever the host's byte order: D7 E9 DE 94 becomes
  // 0xD7E9DE94.
  g.data1 = std::uint32_t(bytes[0]) << 24 | std::uint32_t(bytes[1]) << 16 |
            std::uint32_t(bytes[2]) << 8 | bytes[3];
  g.data2 = static_cast<std::uint16_t>(bytes[4] << 8 | bytes[5]);
  g.data3 = static_cast<std::uint16_t>(bytes[6] << 8 | bytes[7]);
  for (int i = 0; i < 8; ++i)
    g.data4[i] = bytes[8 + i];
  return g;
}

std::string Guid::ToString() const {
  char buf[40];
  std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", data1, data2,
                data3, data4[0], data4[1], data4[2], data4[3], data4[4], data4[5], data4[6],
                data4[7]);
  return buf;
}

std::string_view VarTypeName(VarType type) {
  switch (type) {
  case VarType::Empty:
    return "void";
  case VarType::I2:
    return "short";
  case VarType::I4:
    return "long";
  case VarType::String:
    return "BSTR";
  case VarType::Font:
    return "IFontDisp*";
  case VarType::Bool:
    return "VARIANT_BOOL";
  case VarType::Any:
    return "VARIANT";
  case VarType::IntPtr:
    return "INT_PTR";
  }
  return "?";
}

std::string Variant::ToText() const {
  switch (type) {
  case VarType::Empty:
  case VarType::Any:
    return {};
  case VarType::String:
  case VarType::Font:
    return str;
  case VarType::IntPtr: {
    char buf[32];
    // The unsigned cast prints a negative value as its two's complement bits.
    std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(num));
    return buf;
  }
  default:
    return std::to_string(num);
  }
}

std::optional<Variant> Coerce(const Variant &v, VarType to) {
  // This is the one way an IntPtr target succeeds: the source is already an IntPtr.
  if (to == VarType::Any || v.type == to)
    return v;
  switch (to) {
  case VarType::Empty:
    return Variant{};
  case VarType::String:
  case VarType::Font:
    if (v.type == VarType::String || v.type == VarType::Font)
      return Variant{to, 0, v.str};
    if (v.type == VarType::Empty)
      return Variant{to, 0, {}};
    return Variant{to, 0, v.ToText()};
  case VarType::IntPtr:
    // An address only comes from an address the caller's own process handed
    // out: a number or text made into one would be read as memory by the
    // member (a script's "put VideoInfoHead 4096").
    return std::nullopt;
  case VarType::Bool:
  case VarType::I2:
  case VarType::I4: {
    std::optional<std::int64_t> n;
    // A Font or Any source leaves n unset and fails below, even if the font's text looks like a
    // number.
    if (v.type == VarType::String) {
      n = ParseNumber(v.str);
    } else if (v.type == VarType::Empty) {
      n = 0;
    } else if (v.type != VarType::Font && v.type != VarType::Any) {
      n = v.num;
    }
    if (!n)
      return std::nullopt;
    // Any non-zero number is normalised, so 5 becomes -1.
    if (to == VarType::Bool)
      return Variant::Bool(*n != 0);
    if (!Fits(*n, to))
      return std::nullopt;
    return Variant{to, *n, {}};
  }
  case VarType::Any:
    break;
  }
  return std::nullopt;
}

} // namespace zarvelin::ax
