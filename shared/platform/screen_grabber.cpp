/*
 * Turns the raw bytes of an X image into BGRX rows and supplies a grabber that needs no screen.
 * ConvertXPixels checks the layout and the buffer length before it writes, so a false return
 * leaves the output untouched. The fake grabber hands out given pictures or a drawn pattern, and
 * its count of successful grabs picks the next one.
 */
#include "shared/platform/screen_grabber.h"

#include <algorithm>
#include <bit>

namespace zarvelin {

namespace {

// The shift of an 8-bit wide mask, or -1 when it is not one.
int ByteShift(std::uint32_t mask) {
  // A zero mask has no lowest set bit: countr_zero would give 32, and shifting a 32-bit value by
  // 32 is undefined.
  if (mask == 0) {
    return -1;
  }
  const int shift = std::countr_zero(mask);
  // 0x00FF00 has 8 trailing zeros and leaves 0xFF, so the shift is 8; a five-bit mask such as
  // 0xF800 leaves 0x1F and gives -1.
  return (mask >> shift) == 0xFF ? shift : -1;
}

} // namespace

bool ConvertXPixels(const std::uint8_t *bytes, std::size_t size, int width, int height,
                    const TXPixelLayout &layout, std::uint8_t *bgrx) {
  if (width <= 0 || height <= 0 || bytes == nullptr || bgrx == nullptr) {
    return false;
  }
  const int bytesPerPixel = layout.BitsPerPixel / 8;
  if ((layout.BitsPerPixel != 24 && layout.BitsPerPixel != 32) ||
      layout.BytesPerLine < width * bytesPerPixel) {
    return false;
  }
  const int rs = ByteShift(layout.RedMask);
  const int gs = ByteShift(layout.GreenMask);
  const int bs = ByteShift(layout.BlueMask);
  if (rs < 0 || gs < 0 || bs < 0 || rs >= layout.BitsPerPixel || gs >= layout.BitsPerPixel ||
      bs >= layout.BitsPerPixel) {
    return false;
  }
  // The last row may come without its padding: two rows of 10 pixels at 24 bits with 32 bytes per
  // line need 32 + 30 = 62 bytes.
  const std::size_t needed =
      static_cast<std::size_t>(layout.BytesPerLine) * static_cast<std::size_t>(height - 1) +
      static_cast<std::size_t>(width) * bytesPerPixel;
  if (size < needed) {
    return false;
  }
  for (int y = 0; y < height; ++y) {
    const std::uint8_t *src = bytes + static_cast<std::size_t>(y) * layout.BytesPerLine;
    std::uint8_t *dst = bgrx + static_cast<std::size_t>(y) * width * 4;
    for (int x = 0; x < width; ++x, src += bytesPerPixel, dst += 4) {
      std::uint32_t v = 0;
      // The bytes 11 22 33 (hex) become 0x112233 with the most significant byte first and 0x332211
      // otherwise, so the masks apply to the value whatever the byte order.
      if (layout.MsbFirst) {
        for (int i = 0; i < bytesPerPixel; ++i) {
          v = (v << 8) | src[i];
        }
      } else {
        for (int i = bytesPerPixel - 1; i >= 0; --i) {
          v = (v << 8) | src[i];
        }
      }
      dst[0] = static_cast<std::uint8_t>(v >> bs);
      dst[1] = static_cast<std::uint8_t>(v >> gs);
      dst[2] = static_cast<std::uint8_t>(v >> rs);
      dst[3] = 0;
    }
  }
  return true;
}

TFakeScreenGrabber::TFakeScreenGrabber(int width, int height)
    : width_(std::max(width, 0)), height_(std::max(height, 0)) {}

TFakeScreenGrabber::TFakeScreenGrabber(std::vector<TScreenGrab> pictures)
    : pictures_(std::move(pictures)) {
  if (!pictures_.empty()) {
    width_ = pictures_.front().Width;
    height_ = pictures_.front().Height;
  }
}

bool TFakeScreenGrabber::Grab(TScreenGrab &out) {
  if (width_ <= 0 || height_ <= 0) {
    return false;
  }
  if (!pictures_.empty()) {
    // Three pictures are handed out as 0, 1, 2, 2 and so on.
    const std::size_t i =
        static_cast<std::size_t>(std::min<std::uint64_t>(grabs_, pictures_.size() - 1));
    out = pictures_[i];
  } else {
    out.Width = width_;
    out.Height = height_;
    out.Bgrx.resize(static_cast<std::size_t>(width_) * height_ * 4);
    Pattern(grabs_, width_, height_, out.Bgrx.data());
  }
  ++grabs_;
  return true;
}

void TFakeScreenGrabber::Pattern(std::uint64_t n, int width, int height, std::uint8_t *bgrx) {
  constexpr int kSquare = 32;
  const int span = std::max(width - kSquare, 1);
  // At width 176 the span is 144, so the square is back at the left edge on frame 36; at width 32
  // or less the span is 1 and it stays at 0.
  const int sx = static_cast<int>((n * 4) % static_cast<std::uint64_t>(span));
  const int sy = std::max(height - kSquare, 0) / 2;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      std::uint8_t *p = bgrx + (static_cast<std::size_t>(y) * width + x) * 4;
      const bool square = x >= sx && x < sx + kSquare && y >= sy && y < sy + kSquare;
      p[0] = square ? 255 : static_cast<std::uint8_t>(x * 255 / std::max(width - 1, 1));
      p[1] = square ? 255 : static_cast<std::uint8_t>(y * 255 / std::max(height - 1, 1));
      p[2] = square ? 255 : static_cast<std::uint8_t>(128 + (x + y) / 8 % 64);
      p[3] = 0;
    }
  }
}

} // namespace zarvelin
