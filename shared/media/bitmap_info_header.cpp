/*
 * Converts the 40-byte picture header between its little-endian bytes and the struct, one field at
 * a time, so host byte order and struct padding play no part. Both functions use the same offsets,
 * and a change in one needs the same change in the other.
 */
#include "shared/media/bitmap_info_header.h"
#include "shared/media/le_bytes.h"

namespace zarvelin {

std::optional<TBitmapInfoHeader> ParseBitmapInfoHeader(const uint8_t *data, size_t length) {
  // Bytes past the first 40 are ignored. Field values, `biSize` included, are returned as read, so
  // checking them is up to the caller.
  if (data == nullptr || length < kBitmapInfoHeaderSize) {
    return std::nullopt;
  }
  TBitmapInfoHeader h;
  h.biSize = LeRead32(data);
  h.biWidth = static_cast<int32_t>(LeRead32(data + 4));
  // The cast restores the sign: 0xFFFFFF10 becomes -240, a top-down picture.
  h.biHeight = static_cast<int32_t>(LeRead32(data + 8));
  h.biPlanes = LeRead16(data + 12);
  h.biBitCount = LeRead16(data + 14);
  h.biCompression = LeRead32(data + 16);
  h.biSizeImage = LeRead32(data + 20);
  h.biXPelsPerMeter = static_cast<int32_t>(LeRead32(data + 24));
  h.biYPelsPerMeter = static_cast<int32_t>(LeRead32(data + 28));
  h.biClrUsed = LeRead32(data + 32);
  h.biClrImportant = LeRead32(data + 36);
  return h;
}

void WriteBitmapInfoHeader(const TBitmapInfoHeader &h, uint8_t out[kBitmapInfoHeaderSize]) {
  LeWrite32(out, h.biSize);
  LeWrite32(out + 4, static_cast<uint32_t>(h.biWidth));
  LeWrite32(out + 8, static_cast<uint32_t>(h.biHeight));
  LeWrite16(out + 12, h.biPlanes);
  LeWrite16(out + 14, h.biBitCount);
  LeWrite32(out + 16, h.biCompression);
  LeWrite32(out + 20, h.biSizeImage);
  LeWrite32(out + 24, static_cast<uint32_t>(h.biXPelsPerMeter));
  LeWrite32(out + 28, static_cast<uint32_t>(h.biYPelsPerMeter));
  LeWrite32(out + 32, h.biClrUsed);
  LeWrite32(out + 36, h.biClrImportant);
}

} // namespace zarvelin
