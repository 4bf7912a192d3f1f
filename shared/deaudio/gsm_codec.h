#pragma once
// TdeCodec: GSM 6.10 through libgsm in WAV49 packing. One block holds 320
// samples of 16-bit mono PCM in 65 bytes: two 160-sample frames, the first
// packed in 32 bytes and a half, the second in the rest.
//
// Encoder and decoder keep their own state from block to block, so one
// codec object serves one stream. Thread: one thread at a time.
#include <cstdint>

namespace zarvelin {

class TdeCodec {
public:
  static constexpr int kSamplesPerBlock = 320;
  static constexpr int kBlockBytes = 65;

  TdeCodec();
  ~TdeCodec();
  TdeCodec(const TdeCodec &) = delete;
  TdeCodec &operator=(const TdeCodec &) = delete;

  // 320 samples in, 65 bytes out.
  void EncodeBlock(const std::int16_t *samples, std::uint8_t *block);
  // 65 bytes in, 320 samples out. Every byte pattern decodes to some sound.
  void DecodeBlock(const std::uint8_t *block, std::int16_t *samples);
  // Forgets the state of both directions (a new stream starts).
  void Reset();

private:
  void *encoder_ = nullptr;
  void *decoder_ = nullptr;
};

} // namespace zarvelin
