#pragma once
// TdeWaveFormat: a 512-byte buffer holding a wave format header (format tag,
// channels, rates, block alignment, bits, extra size) followed by its extra
// bytes, little-endian, as it is handed to the device and conversion layers
// and stored as the "FormatBuffer" property.
//
// A plain value: copying is Assign, and equality compares all 512 bytes.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace zarvelin {

inline constexpr std::uint16_t kWaveFormatPcm = 1;
inline constexpr std::uint16_t kWaveFormatGsm610 = 0x31;

// GSM 6.10 in WAV49 packing: 320 samples in one 65-byte block.
inline constexpr std::uint16_t kGsmSamplesPerBlock = 320;
inline constexpr std::uint16_t kGsmBlockAlign = 65;

class TdeWaveFormat {
public:
  static constexpr std::size_t kBufferSize = 512;
  static constexpr std::size_t kHeaderSize = 18;
  static constexpr std::uint16_t kMaxExtraSize = kBufferSize - kHeaderSize; // 494

  // PCM, 2 channels, 11025 Hz, 8 bits; the rest zero.
  TdeWaveFormat();

  // PCM with the block alignment and byte rate that the fields imply.
  static TdeWaveFormat Pcm(std::uint16_t channels, std::uint32_t samplesPerSec,
                           std::uint16_t bitsPerSample);
  // GSM 6.10 mono: 65-byte blocks of 320 samples, extra size 2 holding 320.
  static TdeWaveFormat Gsm610(std::uint32_t samplesPerSec = 8000);

  std::uint16_t FormatTag() const { return Get16(0); }
  void SetFormatTag(std::uint16_t v) { Set16(0, v); }
  std::uint16_t Channels() const { return Get16(2); }
  void SetChannels(std::uint16_t v) { Set16(2, v); }
  std::uint32_t SamplesPerSec() const { return Get32(4); }
  void SetSamplesPerSec(std::uint32_t v) { Set32(4, v); }
  std::uint32_t AvgBytesPerSec() const { return Get32(8); }
  void SetAvgBytesPerSec(std::uint32_t v) { Set32(8, v); }
  std::uint16_t BlockAlign() const { return Get16(12); }
  void SetBlockAlign(std::uint16_t v) { Set16(12, v); }
  std::uint16_t BitsPerSample() const { return Get16(14); }
  void SetBitsPerSample(std::uint16_t v) { Set16(14, v); }
  std::uint16_t ExtraSize() const { return Get16(16); }
  // Throws EACMError "The wave format buffer is too small." above 494.
  void SetExtraSize(std::uint16_t v);

  const std::uint8_t *Extra() const { return buf_.data() + kHeaderSize; }
  std::uint8_t *Extra() { return buf_.data() + kHeaderSize; }

  // The whole buffer, as handed to the device and conversion layers.
  const std::uint8_t *Buffer() const { return buf_.data(); }

  // The stored property: always exactly the 512 bytes.
  const std::array<std::uint8_t, kBufferSize> &FormatBuffer() const { return buf_; }
  // Loads a stored property. Throws EACMError when it is not 512 bytes or its
  // extra size is above 494 (the buffer came from a file).
  void LoadFormatBuffer(std::span<const std::uint8_t> bytes);

  void Assign(const TdeWaveFormat &other) { buf_ = other.buf_; }
  bool Equals(const TdeWaveFormat &other) const { return buf_ == other.buf_; }
  bool operator==(const TdeWaveFormat &other) const { return Equals(other); }

  bool IsPcm() const { return FormatTag() == kWaveFormatPcm; }
  bool IsGsm610() const { return FormatTag() == kWaveFormatGsm610; }
  // Samples per block from the extra bytes of a GSM format; 0 when absent.
  std::uint16_t GsmSamplesPerBlock() const;

private:
  std::uint16_t Get16(std::size_t at) const {
    return static_cast<std::uint16_t>(buf_[at] | (buf_[at + 1] << 8));
  }
  std::uint32_t Get32(std::size_t at) const {
    return static_cast<std::uint32_t>(buf_[at]) | (static_cast<std::uint32_t>(buf_[at + 1]) << 8) |
           (static_cast<std::uint32_t>(buf_[at + 2]) << 16) |
           (static_cast<std::uint32_t>(buf_[at + 3]) << 24);
  }
  void Set16(std::size_t at, std::uint16_t v) {
    buf_[at] = static_cast<std::uint8_t>(v);
    buf_[at + 1] = static_cast<std::uint8_t>(v >> 8);
  }
  void Set32(std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
      buf_[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
  }

  std::array<std::uint8_t, kBufferSize> buf_{};
};

} // namespace zarvelin
