#pragma once
// Builders of the expected wire bytes for the record tests. They know
// nothing of the codec, so a golden packet written with them checks the
// codec instead of restating it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace zarvelin::golden {

using ByteVec = std::vector<std::uint8_t>;

inline ByteVec Str(std::string_view s) {
  return ByteVec(s.begin(), s.end());
}
inline ByteVec Zeros(std::size_t n) {
  return ByteVec(n, 0);
}
// Four little-endian bytes.
inline ByteVec Le32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
}
inline ByteVec Cat(std::initializer_list<ByteVec> parts) {
  ByteVec out;
  for (const ByteVec &p : parts) {
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

// Writers into a zeroed record: four little-endian bytes, or a length byte
// and the raw (GBK) bytes.
inline void Put32(ByteVec &buf, std::size_t offset, std::uint32_t v) {
  const ByteVec b = Le32(v);
  std::copy(b.begin(), b.end(), buf.begin() + static_cast<std::ptrdiff_t>(offset));
}
inline void PutText(ByteVec &buf, std::size_t offset, std::string_view gbk) {
  buf[offset] = static_cast<std::uint8_t>(gbk.size());
  std::copy(gbk.begin(), gbk.end(), buf.begin() + static_cast<std::ptrdiff_t>(offset) + 1);
}

} // namespace zarvelin::golden
