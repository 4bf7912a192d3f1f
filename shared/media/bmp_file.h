#pragma once
// 24-bit uncompressed BMP files of our own: the photo writer of the frame
// display control and the matching reader.
//
// Pictures are held as bottom-up BGR rows of width x 3 bytes without
// padding; the file's rows are padded to four bytes.
//
// Thread: plain functions.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace zarvelin {

struct BmpPicture {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> bgr; // bottom-up, width * 3 bytes per row
};

// The largest side the reader accepts.
inline constexpr int kBmpMaxSide = 8192;

// A whole BMP file of `width` x `height` from bottom-up BGR rows of
// `stride` bytes each. Empty when the sizes are not positive or the rows
// are too short.
std::vector<std::uint8_t> BuildBmp24(int width, int height, std::span<const std::uint8_t> bgr,
                                     std::size_t stride);
// Parses a 24-bit BI_RGB file (bottom-up, or top-down with a negative
// height, turned bottom-up). False with a reason otherwise.
bool ParseBmp24(std::span<const std::uint8_t> bytes, BmpPicture &out, std::string *error = nullptr);

} // namespace zarvelin
