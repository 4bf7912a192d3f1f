// Frames per second of encoding and decoding through TZarvelinXVIDClass
// against the same calls made straight on xvidcore, and their ratio.
#include <xvid.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "shared/media/xvid_codec.h"

namespace {

using zarvelin::TZarvelinXVIDClass;
using Clock = std::chrono::steady_clock;

// Makes a packed three-byte-per-pixel test picture. The pattern shifts with `t`, so successive
// frames differ and the encoder has motion to work on. The casts wrap modulo 256: x = 250 with t =
// 10 gives 4 in the first byte.
std::vector<uint8_t> Picture(int w, int h, int t) {
  std::vector<uint8_t> p(static_cast<size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t *px = &p[(static_cast<size_t>(y) * w + x) * 3];
      px[0] = static_cast<uint8_t>(x + t);
      px[1] = static_cast<uint8_t>(y * 2 + t);
      px[2] = static_cast<uint8_t>((x ^ y) + 3 * t);
    }
  }
  return p;
}

double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

struct Result {
  double encode_fps = 0;
  double decode_fps = 0;
};

// Only Direct passes these flags; ThroughWrapper hands none over. The ratio compares like with
// like only while they match what the wrapper class uses itself.
constexpr int kVolFlags = XVID_VOL_QUARTERPEL;
constexpr int kVopFlags = XVID_VOP_HALFPEL | XVID_VOP_TRELLISQUANT | XVID_VOP_CHROMAOPT;
constexpr int kMotion = XVID_ME_CHROMA_BVOP | XVID_ME_QUARTERPELREFINE16;

// Encodes every picture first and keeps the results, then decodes them, so that each direction
// gets a time of its own.
Result ThroughWrapper(int w, int h, const std::vector<std::vector<uint8_t>> &pics) {
  TZarvelinXVIDClass codec;
  if (!codec.Open(w, h, 15)) {
    std::fprintf(stderr, "wrapper: Open failed\n");
    return {};
  }
  std::vector<std::vector<uint8_t>> stream;
  const auto t0 = Clock::now();
  for (const auto &pic : pics) {
    zarvelin::XvidEncodeInput in;
    in.picture = pic.data();
    in.length = pic.size();
    in.stride = w * 3;
    const int n = codec.EncodeFrame(in);
    // The encoded bytes are copied out before the next call. A result of zero or less adds an
    // empty entry, which keeps one entry per picture. Direct makes the same copy, so its cost
    // weighs on both sides.
    stream.emplace_back(codec.EncodedArea(), codec.EncodedArea() + (n > 0 ? n : 0));
  }
  const auto t1 = Clock::now();
  for (const auto &s : stream) {
    codec.DecodeFrame(s.data(), s.size(), XVID_CSP_BGR | XVID_CSP_VFLIP, w * 3);
  }
  const auto t2 = Clock::now();
  // Frames over elapsed seconds: 150 pictures encoded in 0.5 s give 300 fps.
  return {pics.size() / Seconds(t0, t1), stream.size() / Seconds(t1, t2)};
}

Result Direct(int w, int h, const std::vector<std::vector<uint8_t>> &pics) {
  xvid_gbl_init_t init;
  // xvidcore reads `version` to learn which struct layout the caller has. Each struct is zeroed
  // first so that fields not set here hold 0 and not stack garbage.
  std::memset(&init, 0, sizeof init);
  init.version = TZarvelinXVIDClass::kVersion;
  xvid_global(nullptr, XVID_GBL_INIT, &init, nullptr);
  xvid_enc_create_t ec;
  std::memset(&ec, 0, sizeof ec);
  ec.version = TZarvelinXVIDClass::kVersion;
  ec.profile = TZarvelinXVIDClass::kProfile;
  ec.width = w;
  ec.height = h;
  ec.max_key_interval = 3000;
  xvid_dec_create_t dc;
  std::memset(&dc, 0, sizeof dc);
  dc.version = TZarvelinXVIDClass::kVersion;
  if (xvid_encore(nullptr, XVID_ENC_CREATE, &ec, nullptr) != 0 ||
      xvid_decore(nullptr, XVID_DEC_CREATE, &dc, nullptr) != 0) {
    std::fprintf(stderr, "direct: create failed\n");
    return {};
  }
  // One output buffer serves every frame and is overwritten by each encode call, hence the copy
  // into `stream`.
  std::vector<uint8_t> out(7520256);
  std::vector<uint8_t> picture(static_cast<size_t>(w) * h * 3);
  std::vector<std::vector<uint8_t>> stream;
  const auto t0 = Clock::now();
  for (const auto &pic : pics) {
    xvid_enc_frame_t f;
    std::memset(&f, 0, sizeof f);
    f.version = TZarvelinXVIDClass::kVersion;
    f.vol_flags = kVolFlags;
    f.vop_flags = kVopFlags;
    f.motion = kMotion;
    // A positive quantiser fixes the quality of this frame instead of leaving it to rate control.
    // The frame type stays zero, which lets the encoder choose it.
    f.quant = 6;
    f.input.csp = XVID_CSP_BGR | XVID_CSP_VFLIP;
    f.input.plane[0] = const_cast<uint8_t *>(pic.data());
    f.input.stride[0] = w * 3;
    f.bitstream = out.data();
    const int n = xvid_encore(ec.handle, XVID_ENC_ENCODE, &f, nullptr);
    stream.emplace_back(out.data(), out.data() + (n > 0 ? n : 0));
  }
  const auto t1 = Clock::now();
  for (const auto &s : stream) {
    size_t pos = 0;
    // One decode call may consume only headers, so the loop goes on until a picture comes out. If
    // the first call uses 30 bytes of a 1000-byte chunk and reports a VOL (negative type), the
    // next starts at byte 30 with 970 left; a positive type means a coded picture and ends the
    // loop. Stopping on `used <= 0` also prevents spinning without progress.
    while (pos < s.size()) {
      xvid_dec_frame_t f;
      std::memset(&f, 0, sizeof f);
      f.version = TZarvelinXVIDClass::kVersion;
      f.bitstream = const_cast<uint8_t *>(s.data() + pos);
      f.length = static_cast<int>(s.size() - pos);
      f.output.csp = XVID_CSP_BGR | XVID_CSP_VFLIP;
      f.output.plane[0] = picture.data();
      f.output.stride[0] = w * 3;
      xvid_dec_stats_t st;
      std::memset(&st, 0, sizeof st);
      st.version = TZarvelinXVIDClass::kVersion;
      const int used = xvid_decore(dc.handle, XVID_DEC_DECODE, &f, &st);
      if (used <= 0 || st.type > 0) {
        break;
      }
      pos += static_cast<size_t>(used);
    }
  }
  const auto t2 = Clock::now();
  // The handles are destroyed after the last time stamp, so teardown is not part of the decode
  // rate.
  xvid_encore(ec.handle, XVID_ENC_DESTROY, nullptr, nullptr);
  xvid_decore(dc.handle, XVID_DEC_DESTROY, nullptr, nullptr);
  return {pics.size() / Seconds(t0, t1), stream.size() / Seconds(t1, t2)};
}

} // namespace

int main(int argc, char **argv) {
  const int frames = argc > 1 ? std::atoi(argv[1]) : 150;
  std::printf("%-8s %-7s %12s %12s %7s\n", "size", "op", "wrapper fps", "direct fps", "ratio");
  for (auto [w, h] : {std::pair{320, 240}, std::pair{640, 480}}) {
    // The pictures are made before any timing starts, and both sides get the same set.
    std::vector<std::vector<uint8_t>> pics;
    for (int t = 0; t < frames; ++t) {
      pics.push_back(Picture(w, h, t));
    }
    // The result is dropped. This run also does the global xvidcore initialisation before the
    // wrapper is timed.
    Direct(w, h, pics); // warm-up
    const Result a = ThroughWrapper(w, h, pics);
    const Result b = Direct(w, h, pics);
    char size[16];
    std::snprintf(size, sizeof size, "%dx%d", w, h);
    // A ratio below 1 means the wrapper is slower than the direct calls.
    std::printf("%-8s %-7s %12.1f %12.1f %7.3f\n", size, "encode", a.encode_fps, b.encode_fps,
                a.encode_fps / b.encode_fps);
    std::printf("%-8s %-7s %12.1f %12.1f %7.3f\n", size, "decode", a.decode_fps, b.decode_fps,
                a.decode_fps / b.decode_fps);
  }
  return 0;
}
