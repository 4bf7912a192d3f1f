/*
 * Packs and unpacks 16- and 32-bit integers one byte at a time, lowest byte first, so the result
 * depends neither on the host's byte order nor on alignment. The read and write helpers check no
 * length: the caller provides two or four valid bytes.
 */
#pragma once

// Little-endian fields of the bitmap and AVI file formats, read from and
// written to raw bytes.

#include <cstdint>
#include <vector>

namespace zarvelin {

inline std::uint32_t LeRead32(const std::uint8_t *p) {
  // Bytes are widened before shifting, since p[3] << 24 in a plain int could reach the sign bit.
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

inline std::uint16_t LeRead16(const std::uint8_t *p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

inline void LeWrite32(std::uint8_t *p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) {
    p[i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
}

inline void LeWrite16(std::uint8_t *p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

inline void LeAppend32(std::vector<std::uint8_t> &v, std::uint32_t x) {
  for (int i = 0; i < 4; ++i) {
    v.push_back(static_cast<std::uint8_t>(x >> (8 * i)));
  }
}

inline void LeAppend16(std::vector<std::uint8_t> &v, std::uint16_t x) {
  v.push_back(static_cast<std::uint8_t>(x));
  v.push_back(static_cast<std::uint8_t>(x >> 8));
}

} // namespace zarvelin
