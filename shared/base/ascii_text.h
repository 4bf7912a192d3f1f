#pragma once
// Byte texts whose letters are ASCII (file endings, hex digests): case and
// the error texts of failed system calls.
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

namespace zarvelin {

// `s` with A to Z lowered; every other byte kept (GBK and UTF-8 bytes are
// never letters here, whatever the locale says).
inline std::string AsciiLower(std::string s) {
  for (char &c : s) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return s;
}

// "what: <the text of errno>", read before anything else can change errno.
inline std::string ErrnoText(std::string_view what) {
  const int error = errno;
  std::string text(what);
  text += ": ";
  text += std::strerror(error);
  return text;
}

} // namespace zarvelin
