/*
 * Fills and checks the 512-byte wave format buffer. Both factories start from the default
 * constructor and overwrite the six header fields it set, leaving the remaining bytes zero unless
 * they are written. SetExtraSize and LoadFormatBuffer each refuse an extra size above 494, which
 * keeps header and extra bytes within the buffer.
 */
#include "shared/deaudio/wave_format.h"

#include "shared/deaudio/acm_errors.h"

namespace zarvelin {

TdeWaveFormat::TdeWaveFormat() {
  SetFormatTag(kWaveFormatPcm);
  SetChannels(2);
  SetSamplesPerSec(11025);
  SetAvgBytesPerSec(22050);
  SetBlockAlign(2);
  SetBitsPerSample(8);
}

TdeWaveFormat TdeWaveFormat::Pcm(std::uint16_t channels, std::uint32_t samplesPerSec,
                                 std::uint16_t bitsPerSample) {
  TdeWaveFormat f;
  f.SetFormatTag(kWaveFormatPcm);
  f.SetChannels(channels);
  f.SetSamplesPerSec(samplesPerSec);
  f.SetBitsPerSample(bitsPerSample);
  // Bits are rounded up to whole bytes: 12-bit stereo gives 2 * 2 = 4. Mono 16-bit at 8000 Hz
  // gives 2, and so 16000 bytes per second.
  auto align = static_cast<std::uint16_t>(channels * ((bitsPerSample + 7) / 8));
  f.SetBlockAlign(align);
  f.SetAvgBytesPerSec(samplesPerSec * align);
  return f;
}

TdeWaveFormat TdeWaveFormat::Gsm610(std::uint32_t samplesPerSec) {
  TdeWaveFormat f;
  f.SetFormatTag(kWaveFormatGsm610);
  f.SetChannels(1);
  f.SetSamplesPerSec(samplesPerSec);
  // Whole bytes per second, rounded down as the format has always stated it
  // (8000 Hz gives 1625).
  f.SetAvgBytesPerSec(static_cast<std::uint32_t>(static_cast<std::uint64_t>(samplesPerSec) *
                                                 kGsmBlockAlign / kGsmSamplesPerBlock));
  f.SetBlockAlign(kGsmBlockAlign);
  f.SetBitsPerSample(0);
  f.SetExtraSize(2);
  // Low byte first: 320 is 0x0140, stored as 0x40 then 0x01.
  f.Extra()[0] = static_cast<std::uint8_t>(kGsmSamplesPerBlock);
  f.Extra()[1] = static_cast<std::uint8_t>(kGsmSamplesPerBlock >> 8);
  return f;
}

void TdeWaveFormat::SetExtraSize(std::uint16_t v) {
  if (v > kMaxExtraSize) {
    throw EACMError("The wave format buffer is too small.");
  }
  Set16(16, v);
}

void TdeWaveFormat::LoadFormatBuffer(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != kBufferSize) {
    throw EACMError("The stored wave format is not " + std::to_string(kBufferSize) +
                    " bytes long.");
  }
  // Tested on the incoming bytes before any is copied, so a refused buffer leaves the current
  // format whole.
  std::uint16_t extra = static_cast<std::uint16_t>(bytes[16] | (bytes[17] << 8));
  if (extra > kMaxExtraSize) {
    throw EACMError("The wave format buffer is too small.");
  }
  for (std::size_t i = 0; i < kBufferSize; ++i) {
    buf_[i] = bytes[i];
  }
}

std::uint16_t TdeWaveFormat::GsmSamplesPerBlock() const {
  // With an extra size under 2, the bytes read below would not belong to the format.
  if (!IsGsm610() || ExtraSize() < 2) {
    return 0;
  }
  return static_cast<std::uint16_t>(Extra()[0] | (Extra()[1] << 8));
}

} // namespace zarvelin
