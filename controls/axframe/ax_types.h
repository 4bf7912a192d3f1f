#pragma once
// The value types that cross a control's interface: class and interface
// identifiers, result codes and the variant of late-bound calls.
//
// Thread: plain data.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zarvelin::ax {

using HRESULT = std::int32_t;

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001u);
inline constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
inline constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003u);
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
inline constexpr HRESULT DISP_E_MEMBERNOTFOUND = static_cast<HRESULT>(0x80020003u);
inline constexpr HRESULT DISP_E_TYPEMISMATCH = static_cast<HRESULT>(0x80020005u);
inline constexpr HRESULT DISP_E_BADPARAMCOUNT = static_cast<HRESULT>(0x8002000Eu);
inline constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = static_cast<HRESULT>(0x80040111u);
inline constexpr HRESULT SELFREG_E_CLASS = static_cast<HRESULT>(0x80040201u);

inline constexpr bool Succeeded(HRESULT hr) {
  return hr >= 0;
}

// -1 true, 0 false.
using VARIANT_BOOL = std::int16_t;
inline constexpr VARIANT_BOOL VARIANT_TRUE = -1;
inline constexpr VARIANT_BOOL VARIANT_FALSE = 0;

struct Guid {
  std::uint32_t data1 = 0;
  std::uint16_t data2 = 0;
  std::uint16_t data3 = 0;
  std::array<std::uint8_t, 8> data4{};

  // "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", braces optional, any case.
  static std::optional<Guid> Parse(std::string_view text);
  // Upper case, with braces, as the registry spells it.
  std::string ToString() const;
  bool IsNull() const { return *this == Guid{}; }
  friend bool operator==(const Guid &, const Guid &) = default;
};

// A compile-time GUID from its braced text; a malformed literal does not
// compile.
consteval Guid MakeGuid(const char (&s)[39]) {
  auto hex = [](char c) -> unsigned {
    if (c >= '0' && c <= '9')
      return static_cast<unsigned>(c - '0');
    if (c >= 'A' && c <= 'F')
      return static_cast<unsigned>(c - 'A' + 10);
    if (c >= 'a' && c <= 'f')
      return static_cast<unsigned>(c - 'a' + 10);
    throw "bad hex digit";
  };
  auto field = [&](int pos, int digits) {
    std::uint32_t v = 0;
    for (int i = 0; i < digits; ++i)
      v = v << 4 | hex(s[pos + i]);
    return v;
  };
  if (s[0] != '{' || s[9] != '-' || s[14] != '-' || s[19] != '-' || s[24] != '-' || s[37] != '}')
    throw "bad GUID";
  Guid g;
  g.data1 = field(1, 8);
  g.data2 = static_cast<std::uint16_t>(field(10, 4));
  g.data3 = static_cast<std::uint16_t>(field(15, 4));
  g.data4[0] = static_cast<std::uint8_t>(field(20, 2));
  g.data4[1] = static_cast<std::uint8_t>(field(22, 2));
  for (int i = 0; i < 6; ++i)
    g.data4[2 + i] = static_cast<std::uint8_t>(field(25 + 2 * i, 2));
  return g;
}

// The variant types a member or event uses. Values are the automation
// type codes; Font is carried as text (the font's description) since no
// font object crosses here.
enum class VarType : std::uint16_t {
  Empty = 0,
  I2 = 2,
  I4 = 3,
  String = 8,
  Font = 9,
  Bool = 11,
  Any = 12, // a VARIANT: passed as it is
  IntPtr = 37,
};

std::string_view VarTypeName(VarType type);

struct Variant {
  VarType type = VarType::Empty;
  std::int64_t num = 0; // I2, I4, Bool (-1/0), IntPtr
  std::string str;      // String, Font: UTF-8

  static Variant Bool(bool v) { return {VarType::Bool, v ? VARIANT_TRUE : VARIANT_FALSE, {}}; }
  static Variant I2(std::int16_t v) { return {VarType::I2, v, {}}; }
  static Variant I4(std::int32_t v) { return {VarType::I4, v, {}}; }
  static Variant IntPtr(std::intptr_t v) {
    return {VarType::IntPtr, static_cast<std::int64_t>(v), {}};
  }
  static Variant Pointer(const void *p) { return IntPtr(reinterpret_cast<std::intptr_t>(p)); }
  static Variant Str(std::string v) { return {VarType::String, 0, std::move(v)}; }

  bool IsEmpty() const { return type == VarType::Empty; }
  // How a script host prints it: numbers in decimal (pointers in hex),
  // booleans as -1/0, strings as they are, empty as "".
  std::string ToText() const;
};

// Converts `v` to `to` as late-bound calls do: numbers between the integer
// types when they fit, booleans from any number (non-zero is true), numbers
// from decimal or 0x-hex text, text from numbers. An address (IntPtr) is
// only ever an address: nothing else converts to one, so a caller cannot
// make a member read memory at a number it chose. nullopt when it does not
// convert.
std::optional<Variant> Coerce(const Variant &v, VarType to);

} // namespace zarvelin::ax
