#pragma once
// Blanks around texts: the forms, the settings files and the wire records
// trim spaces (the settings files also tabs) and keep every other byte.
#include <string_view>

namespace zarvelin {

inline constexpr std::string_view kSpace = " ";
inline constexpr std::string_view kSpaceAndTab = " \t";

// `s` without the bytes of `blanks` at either end.
constexpr std::string_view TrimBlanks(std::string_view s, std::string_view blanks = kSpace) {
  const std::size_t first = s.find_first_not_of(blanks);
  if (first == std::string_view::npos) {
    return {};
  }
  return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

// `s` without the bytes of `blanks` at its end.
constexpr std::string_view TrimTrailingBlanks(std::string_view s,
                                              std::string_view blanks = kSpace) {
  const std::size_t last = s.find_last_not_of(blanks);
  return last == std::string_view::npos ? std::string_view{} : s.substr(0, last + 1);
}

} // namespace zarvelin
