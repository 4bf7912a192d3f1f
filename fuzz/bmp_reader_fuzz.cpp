// Fuzzes the BMP reader (photos are read back by tests and tools; a file
// on disk may be anything).
//
// Input: the file's bytes. An accepted picture must hold exactly its rows,
// and writing it again and reading that back must give the same picture.
#include "shared/media/bmp_file.h"

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

using namespace zarvelin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  BmpPicture pic;
  std::string error;
  if (!ParseBmp24(std::span<const std::uint8_t>(data, size), pic, &error)) {
    if (error.empty())
      std::abort();
    return 0;
  }
  if (pic.width <= 0 || pic.height <= 0 ||
      pic.bgr.size() != static_cast<std::size_t>(pic.width) * pic.height * 3) {
    std::abort();
  }
  const auto again =
      BuildBmp24(pic.width, pic.height, pic.bgr, static_cast<std::size_t>(pic.width) * 3);
  BmpPicture back;
  if (!ParseBmp24(again, back, &error) || back.bgr != pic.bgr)
    std::abort();
  return 0;
}
