#include "shared/media/bitmap_info_header.h"

namespace zarvelin {

namespace {

uint32_t U32(const uint8_t *p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
uint16_t U16(const uint8_t *p) {
  return static_cast<uint16_t>(p[0] | p[1] << 8);
}

void Put32(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}
void Put16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

} // namespace

std::optional<TBitmapInfoHeader> ParseBitmapInfoHeader(const uint8_t *data, size_t length) {
  if (data == nullptr || length < kBitmapInfoHeaderSize) {
    return std::nullopt;
  }
  TBitmapInfoHeader h;
  h.biSize = U32(data);
  h.biWidth = static_cast<int32_t>(U32(data + 4));
  h.biHeight = static_cast<int32_t>(U32(data + 8));
  h.biPlanes = U16(data + 12);
  h.biBitCount = U16(data + 14);
  h.biCompression = U32(data + 16);
  h.biSizeImage = U32(data + 20);
  h.biXPelsPerMeter = static_cast<int32_t>(U32(data + 24));
  h.biYPelsPerMeter = static_cast<int32_t>(U32(data + 28));
  h.biClrUsed = U32(data + 32);
  h.biClrImportant = U32(data + 36);
  return h;
}

void WriteBitmapInfoHeader(const TBitmapInfoHeader &h, uint8_t out[kBitmapInfoHeaderSize]) {
  Put32(out, h.biSize);
  Put32(out + 4, static_cast<uint32_t>(h.biWidth));
  Put32(out + 8, static_cast<uint32_t>(h.biHeight));
  Put16(out + 12, h.biPlanes);
  Put16(out + 14, h.biBitCount);
  Put32(out + 16, h.biCompression);
  Put32(out + 20, h.biSizeImage);
  Put32(out + 24, static_cast<uint32_t>(h.biXPelsPerMeter));
  Put32(out + 28, static_cast<uint32_t>(h.biYPelsPerMeter));
  Put32(out + 32, h.biClrUsed);
  Put32(out + 36, h.biClrImportant);
}

} // namespace zarvelin
