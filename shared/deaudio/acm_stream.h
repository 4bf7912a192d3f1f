#pragma once
// Our conversion layer, in place of a codec manager: streams between two
// wave formats, the question whether one can be opened, and the PCM format
// suggested for a format.
//
// Streams: identical formats (copied block by block), PCM to PCM (8/16 bits,
// mono/stereo, any rate), GSM 6.10 to 16-bit mono PCM of the same rate and
// back. Every stream converts whole source blocks only; what is left over
// stays with the caller.
//
// Thread: one thread at a time per stream.
#include <cstdint>
#include <memory>

#include "shared/deaudio/acm_errors.h"
#include "shared/deaudio/pcm_convert.h"
#include "shared/deaudio/wave_format.h"

namespace zarvelin {

class AcmStream {
public:
  virtual ~AcmStream() = default;
  // Output bytes that `srcBytes` of input give at most; 0 when they do not
  // hold one whole source block.
  virtual std::uint32_t OutputSize(std::uint32_t srcBytes) const = 0;
  // Converts whole source blocks while the output has room.
  virtual MMResult Convert(const std::uint8_t *src, std::uint32_t srcLength, std::uint8_t *dst,
                           std::uint32_t dstLength, std::uint32_t &srcUsed,
                           std::uint32_t &dstUsed) = 0;
  // Forgets the stream state (positions, codec history).
  virtual void Reset() = 0;
};

// The PCM description of a PCM format, when this layer handles it.
bool PcmSpecOf(const TdeWaveFormat &format, PcmSpec &spec);
// Whether `format` is a GSM 6.10 format this layer handles (mono, 65-byte
// blocks of 320 samples).
bool IsSupportedGsm(const TdeWaveFormat &format);

// Opens a stream from `src` to `dst`; with `out` null it only answers
// whether it could (query). Unsupported pairs give mmr::kAcmNotPossible.
MMResult AcmStreamOpen(const TdeWaveFormat &src, const TdeWaveFormat &dst,
                       std::unique_ptr<AcmStream> *out);

// The PCM format suggested for `format`: a PCM format keeps its channels,
// rate and bits (8 or 16); GSM 6.10 gives 16-bit mono at its rate.
// mmr::kAcmNotPossible for anything else.
MMResult AcmFormatSuggestPcm(const TdeWaveFormat &format, TdeWaveFormat &suggested);

} // namespace zarvelin
