/*
 * Checks web addresses and picture names byte by byte, without parsing, looking anything up or
 * changing the text.
 */
#include "client/session/safe_names.h"

#include <cctype>
#include <string>

namespace zarvelin {

namespace {

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) {
    return false;
  }
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    // Only s is folded, so the prefix must be given in lower case.
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) {
      return false;
    }
  }
  return true;
}

} // namespace

bool IsWebAddress(std::string_view url) {
  std::size_t rest = 0;
  if (StartsWithNoCase(url, "http://")) {
    rest = 7;
  } else if (StartsWithNoCase(url, "https://")) {
    rest = 8;
  } else {
    return false;
  }
  if (url.size() <= rest || url[rest] == '/') {
    return false;
  }
  for (char c : url) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7f || c == '\\') {
      return false;
    }
  }
  return true;
}

bool IsSafePictureName(std::string_view name) {
  if (name.empty() || name.size() > 20) {
    return false;
  }
  for (char c : name) {
    const auto b = static_cast<unsigned char>(c);
    // isalnum depends on the locale, so bytes from 0x80 up are excluded separately. Dots and
    // slashes fail too.
    if (!(std::isalnum(b) && b < 0x80) && c != '_' && c != '-') {
      return false;
    }
  }
  return true;
}

} // namespace zarvelin
