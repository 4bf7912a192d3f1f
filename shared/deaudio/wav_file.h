#pragma once
// RIFF WAVE files: the reader of our own that PlayWaveFile and the
// recorders use, and the matching writer.
//
// The reader takes the "fmt " and "data" chunks and skips the others; every
// chunk size is checked against the file before it is used.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "shared/deaudio/wave_format.h"

namespace zarvelin {

struct WavData {
  TdeWaveFormat format;
  std::vector<std::uint8_t> data;
};

// Files above this size are refused (sounds of the suite are small).
inline constexpr std::size_t kMaxWavFileBytes = 64u << 20;

// Parses a whole file's bytes. On failure returns false with a reason.
bool ParseWav(std::span<const std::uint8_t> bytes, WavData &out, std::string *error = nullptr);
bool ReadWavFile(const std::string &path, WavData &out, std::string *error = nullptr);

// A RIFF WAVE file of `format` (its header and extra bytes) and `data`.
std::vector<std::uint8_t> BuildWav(const TdeWaveFormat &format, std::span<const std::uint8_t> data);
// The same with the "fmt " chunk's body taken as given (a recorder that
// writes a format of its own length).
std::vector<std::uint8_t> BuildWav(std::span<const std::uint8_t> fmtBody,
                                   std::span<const std::uint8_t> data);

} // namespace zarvelin
