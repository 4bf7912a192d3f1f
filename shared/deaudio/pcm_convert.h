#pragma once
// PCM to PCM conversion for the conversion layer: 8 or 16 bits, mono or
// stereo, any rate (linear interpolation), streamed: the resampler keeps its
// position and the last frame from one call to the next.
//
// Thread: one thread at a time.
#include <cstddef>
#include <cstdint>

namespace zarvelin {

struct PcmSpec {
  std::uint32_t rate = 0;
  std::uint16_t channels = 0;
  std::uint16_t bits = 0;
  std::uint32_t FrameBytes() const { return static_cast<std::uint32_t>(channels) * (bits / 8); }
  bool operator==(const PcmSpec &) const = default;
};

// Whether this layer handles `spec`: 8 or 16 bits, 1 or 2 channels, 1 Hz to
// 1 MHz.
bool PcmSpecSupported(const PcmSpec &spec);

// One sample as a signed 16-bit value, and back.
inline std::int32_t PcmSampleAt(const std::uint8_t *p, std::uint16_t bits) {
  if (bits == 8) {
    return (static_cast<std::int32_t>(p[0]) - 128) * 256;
  }
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(p[0] | (p[1] << 8)));
}
inline void PcmStoreSample(std::uint8_t *p, std::uint16_t bits, std::int32_t v) {
  if (v > 32767) {
    v = 32767;
  } else if (v < -32768) {
    v = -32768;
  }
  if (bits == 8) {
    p[0] = static_cast<std::uint8_t>((v >> 8) + 128);
  } else {
    auto u = static_cast<std::uint16_t>(static_cast<std::int16_t>(v));
    p[0] = static_cast<std::uint8_t>(u);
    p[1] = static_cast<std::uint8_t>(u >> 8);
  }
}

class PcmConverter {
public:
  PcmConverter(const PcmSpec &src, const PcmSpec &dst);

  // Output bytes that `srcBytes` more input can give at most.
  std::size_t MaxOutputBytes(std::size_t srcBytes) const;

  // Converts whole source frames while the output has room for what they
  // give; returns the output bytes and sets `srcUsed` (whole frames).
  std::size_t Convert(const std::uint8_t *src, std::size_t srcBytes, std::uint8_t *dst,
                      std::size_t dstCapacity, std::size_t &srcUsed);

  void Reset();

private:
  void ReadFrame(const std::uint8_t *p, std::int32_t out[2]) const;
  void WriteFrame(std::uint8_t *p, const std::int32_t in[2]) const;

  PcmSpec src_;
  PcmSpec dst_;
  // Resampling state: the previous source frame and the position of the
  // next output frame after it, in units of 1/dst.rate source frames.
  bool haveLast_ = false;
  std::int32_t last_[2] = {0, 0};
  std::uint64_t frac_ = 0;
};

} // namespace zarvelin
