#pragma once
// The 40-byte picture description that travels with video streams and
// describes the frames a display is handed (little-endian on the wire).
//
// Thread: plain data.
#include <cstddef>
#include <cstdint>
#include <optional>

namespace zarvelin {

struct TBitmapInfoHeader {
  uint32_t biSize = 0;
  int32_t biWidth = 0;
  int32_t biHeight = 0; // positive: bottom-up rows; negative: top-down
  uint16_t biPlanes = 0;
  uint16_t biBitCount = 0;
  uint32_t biCompression = 0;
  uint32_t biSizeImage = 0;
  int32_t biXPelsPerMeter = 0;
  int32_t biYPelsPerMeter = 0;
  uint32_t biClrUsed = 0;
  uint32_t biClrImportant = 0;
};

inline constexpr size_t kBitmapInfoHeaderSize = 40;
inline constexpr uint32_t kBiRgb = 0;

constexpr uint32_t FourCC(char a, char b, char c, char d) {
  return uint32_t(uint8_t(a)) | uint32_t(uint8_t(b)) << 8 | uint32_t(uint8_t(c)) << 16 |
         uint32_t(uint8_t(d)) << 24;
}

// nullopt when fewer than 40 bytes are given.
std::optional<TBitmapInfoHeader> ParseBitmapInfoHeader(const uint8_t *data, size_t length);
void WriteBitmapInfoHeader(const TBitmapInfoHeader &header, uint8_t out[kBitmapInfoHeaderSize]);

} // namespace zarvelin
