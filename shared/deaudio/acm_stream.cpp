/*
 * Converts audio between two wave formats by choosing one of four stream classes: a plain copy,
 * PCM to PCM, GSM encoding or GSM decoding. AcmStreamOpen classifies both formats first and then
 * takes the first pairing that fits, so the streams themselves no longer check formats. Each
 * Convert call reports how many bytes it read and wrote, and the caller must offer the unread rest
 * again. The PCM and GSM streams carry state from one call to the next until Reset.
 */
#include "shared/deaudio/acm_stream.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "shared/deaudio/gsm_codec.h"

namespace zarvelin {

namespace {

// Bytes of 16-bit mono PCM that match one GSM block: 320 samples make 640 bytes.
constexpr std::uint32_t kGsmPcmBytes = kGsmSamplesPerBlock * 2;

class CopyStream final : public AcmStream {
public:
  // A block size of 0 becomes 1, because the other methods divide by it.
  explicit CopyStream(std::uint32_t block) : block_(block == 0 ? 1 : block) {}
  std::uint32_t OutputSize(std::uint32_t srcBytes) const override {
    return srcBytes / block_ * block_;
  }
  MMResult Convert(const std::uint8_t *src, std::uint32_t srcLength, std::uint8_t *dst,
                   std::uint32_t dstLength, std::uint32_t &srcUsed,
                   std::uint32_t &dstUsed) override {
    // The smaller of the two lengths is rounded down to whole blocks. With 4-byte blocks, 10
    // source bytes and room for 7 give n = 4, so 6 source bytes stay with the caller.
    std::uint32_t n = std::min(srcLength, dstLength) / block_ * block_;
    std::memcpy(dst, src, n);
    srcUsed = dstUsed = n;
    return mmr::kNoError;
  }
  void Reset() override {}

private:
  std::uint32_t block_;
};

class PcmStream final : public AcmStream {
public:
  PcmStream(const PcmSpec &src, const PcmSpec &dst)
      : conv_(src, dst), srcFrame_(src.FrameBytes()) {}
  // Less than one source frame must give 0, which callers read as "nothing to convert yet". The
  // converter's own bound is a size_t, so it is capped to fit the 32-bit result.
  std::uint32_t OutputSize(std::uint32_t srcBytes) const override {
    if (srcBytes < srcFrame_) {
      return 0;
    }
    return static_cast<std::uint32_t>(
        std::min<std::size_t>(conv_.MaxOutputBytes(srcBytes), UINT32_MAX));
  }
  MMResult Convert(const std::uint8_t *src, std::uint32_t srcLength, std::uint8_t *dst,
                   std::uint32_t dstLength, std::uint32_t &srcUsed,
                   std::uint32_t &dstUsed) override {
    std::size_t used = 0;
    dstUsed = static_cast<std::uint32_t>(conv_.Convert(src, srcLength, dst, dstLength, used));
    srcUsed = static_cast<std::uint32_t>(used);
    return mmr::kNoError;
  }
  void Reset() override { conv_.Reset(); }

private:
  PcmConverter conv_;
  std::uint32_t srcFrame_;
};

class GsmEncodeStream final : public AcmStream {
public:
  std::uint32_t OutputSize(std::uint32_t srcBytes) const override {
    return srcBytes / kGsmPcmBytes * kGsmBlockAlign;
  }
  MMResult Convert(const std::uint8_t *src, std::uint32_t srcLength, std::uint8_t *dst,
                   std::uint32_t dstLength, std::uint32_t &srcUsed,
                   std::uint32_t &dstUsed) override {
    // The block count is limited by both input and room. 1500 PCM bytes with room for 200 give
    // min(2, 3) = 2 blocks: 1280 bytes are used, 130 are written and 220 are left over.
    std::uint32_t blocks = std::min(srcLength / kGsmPcmBytes, dstLength / kGsmBlockAlign);
    std::int16_t pcm[kGsmSamplesPerBlock];
    for (std::uint32_t b = 0; b < blocks; ++b) {
      const std::uint8_t *in = src + b * kGsmPcmBytes;
      for (int i = 0; i < kGsmSamplesPerBlock; ++i) {
        // Samples are read through PcmSampleAt rather than by casting the pointer, so `src` needs
        // no 16-bit alignment.
        pcm[i] = static_cast<std::int16_t>(PcmSampleAt(in + 2 * i, 16));
      }
      codec_.EncodeBlock(pcm, dst + b * kGsmBlockAlign);
    }
    srcUsed = blocks * kGsmPcmBytes;
    dstUsed = blocks * kGsmBlockAlign;
    return mmr::kNoError;
  }
  // The codec keeps history between blocks, so a stream that starts on unrelated audio has to be
  // reset first.
  void Reset() override { codec_.Reset(); }

private:
  TdeCodec codec_;
};

class GsmDecodeStream final : public AcmStream {
public:
  std::uint32_t OutputSize(std::uint32_t srcBytes) const override {
    return srcBytes / kGsmBlockAlign * kGsmPcmBytes;
  }
  MMResult Convert(const std::uint8_t *src, std::uint32_t srcLength, std::uint8_t *dst,
                   std::uint32_t dstLength, std::uint32_t &srcUsed,
                   std::uint32_t &dstUsed) override {
    // The mirror of encoding: each 65-byte block needs 640 bytes of room, and a block that does
    // not fit entirely is not decoded, so the codec history matches srcUsed.
    std::uint32_t blocks = std::min(srcLength / kGsmBlockAlign, dstLength / kGsmPcmBytes);
    std::int16_t pcm[kGsmSamplesPerBlock];
    for (std::uint32_t b = 0; b < blocks; ++b) {
      codec_.DecodeBlock(src + b * kGsmBlockAlign, pcm);
      std::uint8_t *out = dst + b * kGsmPcmBytes;
      for (int i = 0; i < kGsmSamplesPerBlock; ++i) {
        PcmStoreSample(out + 2 * i, 16, pcm[i]);
      }
    }
    srcUsed = blocks * kGsmBlockAlign;
    dstUsed = blocks * kGsmPcmBytes;
    return mmr::kNoError;
  }
  void Reset() override { codec_.Reset(); }

private:
  TdeCodec codec_;
};

// The GSM streams neither resample nor mix channels, so the PCM side must already be 16-bit mono
// at the GSM rate. Other PCM formats need a separate PCM stage.
bool IsGsmPcmPartner(const TdeWaveFormat &gsmFormat, const PcmSpec &pcm) {
  return pcm.bits == 16 && pcm.channels == 1 && pcm.rate == gsmFormat.SamplesPerSec();
}

} // namespace

// For a PCM format `spec` is filled before it is checked, so its contents count only when the
// result is true. The block align must equal the computed frame size, since PcmStream steps
// through the data by that size.
bool PcmSpecOf(const TdeWaveFormat &format, PcmSpec &spec) {
  if (!format.IsPcm()) {
    return false;
  }
  spec.rate = format.SamplesPerSec();
  spec.channels = format.Channels();
  spec.bits = format.BitsPerSample();
  return PcmSpecSupported(spec) && format.BlockAlign() == spec.FrameBytes();
}

bool IsSupportedGsm(const TdeWaveFormat &format) {
  return format.IsGsm610() && format.Channels() == 1 && format.BlockAlign() == kGsmBlockAlign &&
         format.GsmSamplesPerBlock() == kGsmSamplesPerBlock && format.SamplesPerSec() >= 1 &&
         format.SamplesPerSec() <= 1000000;
}

MMResult AcmStreamOpen(const TdeWaveFormat &src, const TdeWaveFormat &dst,
                       std::unique_ptr<AcmStream> *out) {
  PcmSpec ps, pd;
  bool srcPcm = PcmSpecOf(src, ps);
  bool dstPcm = PcmSpecOf(dst, pd);
  bool srcGsm = IsSupportedGsm(src);
  bool dstGsm = IsSupportedGsm(dst);
  std::unique_ptr<AcmStream> s;
  // Equality is tested before the PCM pair, because two equal PCM formats would also match that
  // branch and go through the converter instead of a plain copy.
  if (src.Equals(dst) && (srcPcm || srcGsm)) {
    if (out != nullptr) {
      s = std::make_unique<CopyStream>(src.BlockAlign());
    }
  } else if (srcPcm && dstPcm) {
    if (out != nullptr) {
      s = std::make_unique<PcmStream>(ps, pd);
    }
  } else if (srcPcm && dstGsm && IsGsmPcmPartner(dst, ps)) {
    if (out != nullptr) {
      s = std::make_unique<GsmEncodeStream>();
    }
  } else if (srcGsm && dstPcm && IsGsmPcmPartner(src, pd)) {
    if (out != nullptr) {
      s = std::make_unique<GsmDecodeStream>();
    }
  } else {
    // `out` is left untouched when no pairing fits.
    return mmr::kAcmNotPossible;
  }
  if (out != nullptr) {
    *out = std::move(s);
  }
  return mmr::kNoError;
}

// A supported GSM format at 8000 Hz gives 16-bit mono PCM at 8000 Hz, which is exactly what
// IsGsmPcmPartner accepts, so the suggestion can always be opened against its source.
MMResult AcmFormatSuggestPcm(const TdeWaveFormat &format, TdeWaveFormat &suggested) {
  PcmSpec spec;
  if (PcmSpecOf(format, spec)) {
    suggested = TdeWaveFormat::Pcm(spec.channels, spec.rate, spec.bits);
    return mmr::kNoError;
  }
  if (IsSupportedGsm(format)) {
    suggested = TdeWaveFormat::Pcm(1, format.SamplesPerSec(), 16);
    return mmr::kNoError;
  }
  return mmr::kAcmNotPossible;
}

} // namespace zarvelin
