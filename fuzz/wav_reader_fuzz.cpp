// Fuzzes the WAV reader: sound files come from the user's settings (a
// chosen message sound) and from peers' transfers.
//
// Input: the file's bytes. A file the reader accepts must give a format
// whose extra bytes fit its buffer, and writing the format and data back and
// reading them again must give the same format and data.
#include "shared/deaudio/wav_file.h"

#include <cstdint>
#include <cstdlib>
#include <span>

using namespace zarvelin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  WavData wav;
  std::string error;
  if (!ParseWav(std::span<const std::uint8_t>(data, size), wav, &error)) {
    if (error.empty()) {
      std::abort(); // a refusal always says why
    }
    return 0;
  }
  if (wav.format.ExtraSize() > TdeWaveFormat::kMaxExtraSize || wav.data.size() > size) {
    std::abort();
  }
  (void)wav.format.GsmSamplesPerBlock();
  const std::vector<std::uint8_t> again = BuildWav(wav.format, wav.data);
  WavData back;
  if (!ParseWav(again, back, &error) || !(back.format == wav.format) || back.data != wav.data) {
    std::abort();
  }
  return 0;
}
