#pragma once

// Byte builders for the record tests' fixtures. They know nothing of the
// codec under test: raw text bytes, zeros, little-endian integers.

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace zarvelin::testing {

using ByteVec = std::vector<std::uint8_t>;

inline ByteVec Str(std::string_view s) {
  return ByteVec(s.begin(), s.end());
}

inline ByteVec Zeros(std::size_t n) {
  return ByteVec(n, 0);
}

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

// Four little-endian bytes written at an offset of a fixture.
inline void Put32(ByteVec &buf, std::size_t offset, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) {
    buf[offset + i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
}

} // namespace zarvelin::testing
