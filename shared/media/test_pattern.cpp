/*
 * Draws a synthetic BGR frame from its size and number alone, so the same arguments give the same
 * bytes, and measures how far two byte buffers differ.
 */
#include "shared/media/test_pattern.h"

#include <algorithm>
#include <cmath>

namespace zarvelin {

void MovingTestPicture(int width, int height, int t, std::uint8_t *out) {
  // The square moves 6 pixels a frame and wraps before leaving the right edge; max(1, ...) avoids
  // a modulus of zero or less when the picture is no wider than it.
  const int side = std::max(8, height / 4);
  const int sx = (t * 6) % std::max(1, width - side);
  const int sy = height / 3;
  for (int y = 0; y < height; ++y) {
    const int row = height - 1 - y; // bottom-up
    std::uint8_t *p = out + static_cast<std::size_t>(row) * width * 3;
    for (int x = 0; x < width; ++x, p += 3) {
      p[0] = static_cast<std::uint8_t>(64 + (x + 2 * t) % 128);
      p[1] = static_cast<std::uint8_t>(40 + (y * 150) / height);
      p[2] = static_cast<std::uint8_t>(90 + ((x + y) * 80) / (width + height));
      if (x >= sx && x < sx + side && y >= sy && y < sy + side) {
        p[0] = 230;
        p[1] = 220;
        p[2] = 200;
      }
    }
  }
}

std::vector<std::uint8_t> MovingTestPicture(int width, int height, int t) {
  std::vector<std::uint8_t> pic(static_cast<std::size_t>(width) * height * 3);
  MovingTestPicture(width, height, t, pic.data());
  return pic;
}

double PicturePsnrDb(const std::uint8_t *a, const std::uint8_t *b, std::size_t bytes) {
  double sum = 0;
  for (std::size_t i = 0; i < bytes; ++i) {
    const double d = static_cast<double>(a[i]) - b[i];
    sum += d * d;
  }
  // Equal or empty input returns here, before a division by zero.
  if (sum == 0 || bytes == 0)
    return 1000;
  const double mse = sum / static_cast<double>(bytes);
  return 10 * std::log10(255.0 * 255.0 / mse);
}

} // namespace zarvelin
