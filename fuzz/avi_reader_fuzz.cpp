// Fuzzes the AVI reader: the media-file player opens files a web page
// names, so their bytes are outside input.
//
// Input: the file's bytes. A refusal must say why; an accepted file must
// give pictures and samples inside the reader's limits, and every sample
// must read back with the size the table gives.
#include "shared/media/avi_file.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

using namespace zarvelin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  AviReader reader;
  std::string error;
  if (!reader.Open(AviMemorySource(std::vector<std::uint8_t>(data, data + size)), &error)) {
    if (error.empty())
      std::abort();
    return 0;
  }
  if (reader.VideoStream() < 0 && reader.AudioStream() < 0)
    std::abort();
  std::vector<std::uint8_t> sample;
  for (std::size_t s = 0; s < reader.Streams().size(); ++s) {
    const AviStream &st = reader.Streams()[s];
    if (st.header.type == kAviStreamVideo &&
        (st.picture.biWidth <= 0 || st.picture.biWidth > kAviMaxPictureSide ||
         st.picture.biHeight <= 0 || st.picture.biHeight > kAviMaxPictureSide)) {
      std::abort();
    }
    for (std::size_t i = 0; i < st.samples.size(); ++i) {
      if (st.samples[i].size > kAviMaxSampleBytes || st.samples[i].offset > size ||
          !reader.ReadSample(s, i, sample) || sample.size() != st.samples[i].size) {
        std::abort();
      }
    }
  }
  return 0;
}
