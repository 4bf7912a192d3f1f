/*
 * Turns frames of one PCM layout into another by way of a pair of signed 16-bit samples: a frame
 * is read and mixed or duplicated to fit, then stored in the target layout. At equal rates Convert
 * goes frame by frame; otherwise it interpolates, keeping the last frame and the output position
 * between calls. Reset belongs between unrelated streams, or the new one would be interpolated
 * from the old one's last frame.
 */
#include "shared/deaudio/pcm_convert.h"

namespace zarvelin {

bool PcmSpecSupported(const PcmSpec &spec) {
  return (spec.bits == 8 || spec.bits == 16) && (spec.channels == 1 || spec.channels == 2) &&
         spec.rate >= 1 && spec.rate <= 1000000;
}

// The specs are not checked here. Other methods divide by the source rate and the frame sizes, so
// pass only specs that PcmSpecSupported accepts.
PcmConverter::PcmConverter(const PcmSpec &src, const PcmSpec &dst) : src_(src), dst_(dst) {}

void PcmConverter::Reset() {
  haveLast_ = false;
  last_[0] = last_[1] = 0;
  frac_ = 0;
}

std::size_t PcmConverter::MaxOutputBytes(std::size_t srcBytes) const {
  std::uint64_t frames = srcBytes / src_.FrameBytes();
  if (src_.rate == dst_.rate) {
    return static_cast<std::size_t>(frames * dst_.FrameBytes());
  }
  // Each source frame closes one interval that holds at most
  // ceil(dst/src) output frames; one more for the position carried over.
  std::uint64_t out = (frames * dst_.rate + src_.rate - 1) / src_.rate + 1;
  return static_cast<std::size_t>(out * dst_.FrameBytes());
}

void PcmConverter::ReadFrame(const std::uint8_t *p, std::int32_t out[2]) const {
  std::uint32_t bytes = src_.bits / 8;
  std::int32_t l = PcmSampleAt(p, src_.bits);
  std::int32_t r = src_.channels == 2 ? PcmSampleAt(p + bytes, src_.bits) : l;
  if (dst_.channels == 1) {
    out[0] = out[1] = (l + r) / 2;
  } else {
    out[0] = l;
    out[1] = r;
  }
}

void PcmConverter::WriteFrame(std::uint8_t *p, const std::int32_t in[2]) const {
  PcmStoreSample(p, dst_.bits, in[0]);
  if (dst_.channels == 2) {
    PcmStoreSample(p + dst_.bits / 8, dst_.bits, in[1]);
  }
}

std::size_t PcmConverter::Convert(const std::uint8_t *src, std::size_t srcBytes, std::uint8_t *dst,
                                  std::size_t dstCapacity, std::size_t &srcUsed) {
  const std::uint32_t sf = src_.FrameBytes();
  const std::uint32_t df = dst_.FrameBytes();
  std::size_t frames = srcBytes / sf;
  std::size_t outCap = dstCapacity / df;
  std::size_t out = 0;
  std::size_t i = 0;
  if (src_.rate == dst_.rate) {
    for (; i < frames && out < outCap; ++i, ++out) {
      std::int32_t v[2];
      ReadFrame(src + i * sf, v);
      WriteFrame(dst + out * df, v);
    }
    srcUsed = i * sf;
    return out * df;
  }
  for (; i < frames; ++i) {
    std::int32_t cur[2];
    ReadFrame(src + i * sf, cur);
    if (!haveLast_) {
      last_[0] = cur[0];
      last_[1] = cur[1];
      haveLast_ = true;
      frac_ = 0;
      continue;
    }
    // Outputs that fall between the last frame and this one.
    std::uint64_t need = frac_ < dst_.rate ? (dst_.rate - frac_ + src_.rate - 1) / src_.rate : 0;
    // Stopping before this frame changes any state leaves it unconsumed, so the caller can offer
    // it again with more room.
    if (out + need > outCap) {
      break;
    }
    while (frac_ < dst_.rate) {
      std::int32_t v[2];
      for (int c = 0; c < 2; ++c) {
        std::int64_t d = static_cast<std::int64_t>(cur[c]) - last_[c];
        v[c] = last_[c] + static_cast<std::int32_t>(d * static_cast<std::int64_t>(frac_) /
                                                    static_cast<std::int64_t>(dst_.rate));
      }
      WriteFrame(dst + out * df, v);
      ++out;
      frac_ += src_.rate;
    }
    frac_ -= dst_.rate;
    last_[0] = cur[0];
    last_[1] = cur[1];
  }
  srcUsed = i * sf;
  return out * df;
}

} // namespace zarvelin
