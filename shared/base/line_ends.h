#pragma once
// Line ends as the wire and the stored answers carry them: every CR, LF or
// CR LF becomes one CR LF.
#include <string>
#include <string_view>

namespace zarvelin {

inline std::string ToCrLfLineEnds(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r') {
      out += "\r\n";
      if (i + 1 < text.size() && text[i + 1] == '\n') {
        ++i;
      }
    } else if (c == '\n') {
      out += "\r\n";
    } else {
      out += c;
    }
  }
  return out;
}

} // namespace zarvelin
