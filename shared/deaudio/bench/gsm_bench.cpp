// GSM 6.10 encode and decode through TdeAudioConvertor, as times faster than
// real time, against the same libgsm calls made directly, and their ratio.
//
// Usage: zarvelin_deaudio_gsm_bench [seconds of audio, default 120]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#if __has_include(<gsm.h>)
#include <gsm.h>
#else
#include <gsm/gsm.h>
#endif

#include "shared/deaudio/audio_convertor.h"

using namespace zarvelin;

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// Speech-like test material: two tones with a slow wobble and some noise.
std::vector<std::int16_t> Material(std::size_t samples) {
  // The seed is fixed and the generator is plain unsigned arithmetic that wraps, so every program
  // run with the same length measures the same samples.
  std::vector<std::int16_t> v(samples);
  unsigned seed = 12345;
  for (std::size_t i = 0; i < samples; ++i) {
    double t = static_cast<double>(i) / 8000;
    seed = seed * 1103515245 + 12345;
    // Eleven bits, 0..2047, shifted to -1024..1023.
    double noise = static_cast<double>((seed >> 16) & 0x7FF) - 1024;
    double wobble = 0.6 + 0.4 * std::sin(2 * 3.14159265 * 3 * t);
    // The wobble runs from 0.2 to 1.0, so the peak is at most 1.0 * (6000 + 2500) + 1024 = 9524,
    // well inside 16 bits; louder tones must keep the sum below 32768.
    v[i] = static_cast<std::int16_t>(wobble * (6000 * std::sin(2 * 3.14159265 * 220 * t) +
                                               2500 * std::sin(2 * 3.14159265 * 1300 * t)) +
                                     noise);
  }
  return v;
}

// Takes the shortest of the runs, because other load on the machine can only lengthen a run.
template <class F> double Best(int runs, F fn) {
  double best = 1e9;
  for (int i = 0; i < runs; ++i) {
    auto a = Clock::now();
    fn();
    best = std::min(best, Seconds(a, Clock::now()));
  }
  return best;
}

// Each timed run stores its sum here; the volatile write keeps the compiler from dropping the work
// as unused.
volatile std::uint64_t g_sink;

} // namespace

int main(int argc, char **argv) {
  double audioSeconds = argc > 1 ? std::atof(argv[1]) : 120.0;
  // atof gives 0 for text that is no number, so such an argument also ends at the default.
  if (audioSeconds <= 0) {
    audioSeconds = 120.0;
  }
  // Cut down to whole 320-sample blocks, 25 to the second, so that the direct loops have no
  // partial block to handle: 120 s gives 3000 blocks.
  const std::size_t blocks = static_cast<std::size_t>(audioSeconds * 8000 / 320);
  const std::size_t samples = blocks * 320;
  std::vector<std::int16_t> pcm = Material(samples);
  const auto *pcmBytes = reinterpret_cast<const std::uint8_t *>(pcm.data());
  // The voice path hands over 1000-byte buffers (500 samples).
  const std::size_t chunk = 1000;
  const int runs = 5;

  // Encoded material for the decoders.
  std::vector<std::uint8_t> gsmData(blocks * 65);
  {
    // One encoder state serves all blocks, since each frame depends on the ones before and the
    // half byte between the two frames of a block is kept in it.
    gsm g = gsm_create();
    int one = 1;
    gsm_option(g, GSM_OPT_WAV49, &one);
    for (std::size_t b = 0; b < blocks; ++b) {
      gsm_encode(g, pcm.data() + b * 320, gsmData.data() + b * 65);
      gsm_encode(g, pcm.data() + b * 320 + 160, gsmData.data() + b * 65 + 32);
    }
    gsm_destroy(g);
  }

  double encDirect = Best(runs, [&] {
    // The codec state is created inside the timed part, as the converter is in its own runs, so
    // both sides pay for their setup.
    gsm g = gsm_create();
    int one = 1;
    gsm_option(g, GSM_OPT_WAV49, &one);
    std::uint8_t out[65];
    std::uint64_t sum = 0;
    for (std::size_t b = 0; b < blocks; ++b) {
      gsm_encode(g, pcm.data() + b * 320, out);
      gsm_encode(g, pcm.data() + b * 320 + 160, out + 32);
      sum += out[0];
    }
    g_sink = sum;
    gsm_destroy(g);
  });
  double encConv = Best(runs, [&] {
    TdeAudioConvertor c;
    c.SetFormatIn(TdeWaveFormat::Pcm(1, 8000, 16));
    c.SetFormatOut(TdeWaveFormat::Gsm610());
    std::uint64_t sum = 0;
    c.OnAudioConverted = [&](TdeAudioComponent *, const std::uint8_t *d, std::uint32_t n, bool &) {
      sum += n + d[0];
    };
    c.SetActive(true);
    const std::size_t total = samples * 2;
    for (std::size_t off = 0; off < total; off += chunk) {
      // A block is 640 bytes, so 1000-byte buffers mostly end inside one; the last buffer may be
      // shorter.
      c.Convert(pcmBytes + off, static_cast<std::uint32_t>(std::min(chunk, total - off)));
    }
    g_sink = sum;
  });
  double decDirect = Best(runs, [&] {
    gsm g = gsm_create();
    int one = 1;
    gsm_option(g, GSM_OPT_WAV49, &one);
    std::int16_t out[320];
    std::uint64_t sum = 0;
    for (std::size_t b = 0; b < blocks; ++b) {
      gsm_decode(g, gsmData.data() + b * 65, out);
      // The second frame is read from byte 33 although the encoder wrote it from byte 32: the
      // decoder has already taken the shared byte with the first frame.
      gsm_decode(g, gsmData.data() + b * 65 + 33, out + 160);
      sum += static_cast<std::uint16_t>(out[0]);
    }
    g_sink = sum;
    gsm_destroy(g);
  });
  double decConv = Best(runs, [&] {
    TdeAudioConvertor c;
    c.SetFormatIn(TdeWaveFormat::Gsm610());
    c.SetFormatOut(TdeWaveFormat::Pcm(1, 8000, 16));
    std::uint64_t sum = 0;
    c.OnAudioConverted = [&](TdeAudioComponent *, const std::uint8_t *d, std::uint32_t n, bool &) {
      sum += n + d[0];
    };
    c.SetActive(true);
    // 975-byte buffers, as recorded.
    for (std::size_t off = 0; off < gsmData.size(); off += 975) {
      c.Convert(gsmData.data() + off,
                static_cast<std::uint32_t>(std::min<std::size_t>(975, gsmData.size() - off)));
    }
    g_sink = sum;
  });

  const double audio = static_cast<double>(samples) / 8000;
  std::printf("GSM 6.10, %.0f s of 8000 Hz mono, best of %d runs\n", audio, runs);
  std::printf("%-8s %22s %22s %8s\n", "", "converter (x realtime)", "direct libgsm (x rt)",
              "ratio");
  // Times are inverse to speeds, hence direct over converter: 0.10 s direct and 0.125 s converted
  // give 0.800.
  std::printf("%-8s %22.0f %22.0f %8.3f\n", "encode", audio / encConv, audio / encDirect,
              encDirect / encConv);
  std::printf("%-8s %22.0f %22.0f %8.3f\n", "decode", audio / decConv, audio / decDirect,
              decDirect / decConv);
  std::printf("(ratio = converter speed / direct speed)\n");
  return 0;
}
