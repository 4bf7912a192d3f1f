#include "shared/base/gbk.h"

#include <cerrno>
#include <iconv.h>
#include <stdexcept>

namespace zarvelin {

namespace {

// One conversion through iconv. On an input sequence the target cannot take,
// `replacement` is written and the input advances by `skip(in)` bytes.
template <typename Skip>
std::string Convert(const char *to, const char *from, std::string_view input,
                    std::string_view replacement, Skip skip) {
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    throw std::runtime_error(std::string("iconv cannot convert ") + from + " to " + to);
  }
  std::string out;
  out.reserve(input.size() * 2 + 4);
  char *in = const_cast<char *>(input.data());
  size_t inLeft = input.size();
  char buf[1024];
  while (inLeft > 0) {
    char *o = buf;
    size_t oLeft = sizeof buf;
    size_t rc = iconv(cd, &in, &inLeft, &o, &oLeft);
    out.append(buf, o - buf);
    if (rc == static_cast<size_t>(-1)) {
      if (errno == E2BIG) {
        continue;
      }
      // EILSEQ or EINVAL (cut-off sequence at the end): replace and go on.
      out.append(replacement);
      size_t n = skip(std::string_view(in, inLeft));
      in += n;
      inLeft -= n;
    }
  }
  char *o = buf;
  size_t oLeft = sizeof buf;
  iconv(cd, nullptr, nullptr, &o, &oLeft);
  out.append(buf, o - buf);
  iconv_close(cd);
  return out;
}

size_t Utf8SequenceLength(std::string_view s) {
  auto c = static_cast<unsigned char>(s[0]);
  size_t n = c < 0xC0 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  // Skip only the bytes that really continue the sequence.
  size_t i = 1;
  while (i < n && i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) {
    ++i;
  }
  return i;
}

size_t GbkSequenceLength(std::string_view s) {
  auto c = static_cast<unsigned char>(s[0]);
  if (c >= 0x81 && c <= 0xFE && s.size() >= 2) {
    auto t = static_cast<unsigned char>(s[1]);
    if (t >= 0x40 && t <= 0xFE && t != 0x7F) {
      return 2;
    }
  }
  return 1;
}

} // namespace

std::string Utf8ToGbk(std::string_view utf8) {
  return Convert("CP936", "UTF-8", utf8, "?", Utf8SequenceLength);
}

std::string GbkToUtf8(std::string_view gbk) {
  return Convert("UTF-8", "CP936", gbk, "\xEF\xBF\xBD", GbkSequenceLength);
}

std::string_view CutGbk(std::string_view gbk, std::size_t maxBytes) {
  if (gbk.size() <= maxBytes) {
    return gbk;
  }
  // Walk from the start: only a forward scan knows whether a byte >= 0x81 is
  // a lead byte or the trail byte of the character before it.
  size_t i = 0;
  while (i < maxBytes) {
    auto c = static_cast<unsigned char>(gbk[i]);
    size_t len = (c >= 0x81 && c <= 0xFE) ? 2 : 1;
    if (i + len > maxBytes) {
      break;
    }
    i += len;
  }
  return gbk.substr(0, i);
}

std::string Utf8ToGbkCut(std::string_view utf8, std::size_t maxBytes) {
  return std::string(CutGbk(Utf8ToGbk(utf8), maxBytes));
}

std::string CutToGbkCapacity(std::string_view utf8, std::size_t capacity) {
  return GbkToUtf8(Utf8ToGbkCut(utf8, capacity));
}

} // namespace zarvelin
