/*
 * Builds and parses 24-bit uncompressed BMP files in memory. On both sides the caller's pixels are
 * BGR rows with the bottom row first; in the file each row is padded to a multiple of four bytes,
 * while parsed pixels come back without padding. All sizes are checked before any pixel is copied.
 * The builder reports bad arguments with an empty vector, the parser with false and a reason.
 */
#include "shared/media/bmp_file.h"
#include "shared/media/le_bytes.h"

#include <cstring>

namespace zarvelin {

namespace {

// Returns false in every case so that a check can report and leave in one statement; a null
// `error` drops the reason.
bool Fail(std::string *error, const char *why) {
  if (error != nullptr)
    *error = why;
  return false;
}

constexpr std::size_t kFileHeader = 14;
constexpr std::size_t kInfoHeader = 40;

} // namespace

std::vector<std::uint8_t> BuildBmp24(int width, int height, std::span<const std::uint8_t> bgr,
                                     std::size_t stride) {
  if (width <= 0 || height <= 0 || width > kBmpMaxSide || height > kBmpMaxSide)
    return {};
  const std::size_t row = static_cast<std::size_t>(width) * 3;
  // The last row needs only its pixels, not a full stride: width 2, height 3 and stride 8 need 8 *
  // 2 + 6 = 22 bytes.
  if (stride < row || bgr.size() < stride * static_cast<std::size_t>(height - 1) + row)
    return {};
  // Rounds up to a multiple of four: width 5 gives 15, stored as 16; width 4 stays at 12.
  const std::size_t fileRow = (row + 3) & ~std::size_t{3};
  const std::size_t image = fileRow * static_cast<std::size_t>(height);
  // The zero fill supplies the row padding and the header fields not written below.
  std::vector<std::uint8_t> out(kFileHeader + kInfoHeader + image, 0);
  std::uint8_t *h = out.data();
  h[0] = 'B';
  h[1] = 'M';
  LeWrite32(h + 2, static_cast<std::uint32_t>(out.size()));
  LeWrite32(h + 10, kFileHeader + kInfoHeader);
  std::uint8_t *i = h + kFileHeader;
  LeWrite32(i, kInfoHeader);
  LeWrite32(i + 4, static_cast<std::uint32_t>(width));
  // A positive height declares bottom-up rows, so the input rows are copied in their given order.
  LeWrite32(i + 8, static_cast<std::uint32_t>(height));
  LeWrite16(i + 12, 1);
  LeWrite16(i + 14, 24);
  LeWrite32(i + 16, 0);
  LeWrite32(i + 20, static_cast<std::uint32_t>(image));
  for (int y = 0; y < height; ++y) {
    std::memcpy(out.data() + kFileHeader + kInfoHeader + static_cast<std::size_t>(y) * fileRow,
                bgr.data() + static_cast<std::size_t>(y) * stride, row);
  }
  return out;
}

bool ParseBmp24(std::span<const std::uint8_t> bytes, BmpPicture &out, std::string *error) {
  if (bytes.size() < kFileHeader + kInfoHeader || bytes[0] != 'B' || bytes[1] != 'M')
    return Fail(error, "not a BMP file");
  const std::uint8_t *i = bytes.data() + kFileHeader;
  const std::uint32_t infoSize = LeRead32(i);
  // Longer info headers are accepted. The subtraction cannot wrap, as at least 54 bytes are known
  // to be there.
  if (infoSize < kInfoHeader || infoSize > bytes.size() - kFileHeader)
    return Fail(error, "bad info header size");
  const auto width = static_cast<std::int32_t>(LeRead32(i + 4));
  const auto rawHeight = static_cast<std::int32_t>(LeRead32(i + 8));
  if (LeRead16(i + 12) != 1 || LeRead16(i + 14) != 24 || LeRead32(i + 16) != 0)
    return Fail(error, "not a 24-bit uncompressed picture");
  const bool topDown = rawHeight < 0;
  // Widened before negating, because the lowest 32-bit value has no positive counterpart in 32
  // bits.
  const std::int64_t height = topDown ? -static_cast<std::int64_t>(rawHeight) : rawHeight;
  if (width <= 0 || width > kBmpMaxSide || height <= 0 || height > kBmpMaxSide)
    return Fail(error, "picture size out of range");
  const std::uint32_t offset = LeRead32(bytes.data() + 10);
  const std::size_t row = static_cast<std::size_t>(width) * 3;
  const std::size_t fileRow = (row + 3) & ~std::size_t{3};
  const std::size_t image = fileRow * static_cast<std::size_t>(height);
  // `offset` is compared with the size first, so the subtraction after it cannot wrap.
  if (offset < kFileHeader + infoSize || offset > bytes.size() || image > bytes.size() - offset)
    return Fail(error, "pixel data past the end of the file");
  // `out` is written only from here on; a rejected file leaves it untouched.
  out.width = width;
  out.height = static_cast<int>(height);
  out.bgr.resize(row * static_cast<std::size_t>(height));
  for (std::int64_t y = 0; y < height; ++y) {
    // Top-down files are flipped to bottom-up: with height 3, output row 0 comes from file row 2.
    const std::int64_t src = topDown ? height - 1 - y : y;
    std::memcpy(out.bgr.data() + static_cast<std::size_t>(y) * row,
                bytes.data() + offset + static_cast<std::size_t>(src) * fileRow, row);
  }
  return true;
}

} // namespace zarvelin
