#pragma once
// Helpers shared by the audio tests: test tones, a producer whose blocks
// carry a chosen format, and byte views of sample arrays.
#include <cmath>
#include <cstdint>
#include <vector>

#include "shared/deaudio/audio_subject.h"
#include "shared/deaudio/wave_format.h"

namespace zarvelin::test {

// A two-tone test signal (440 Hz and 1000 Hz) at `rate`.
inline std::int16_t Tone(std::uint64_t n, std::uint32_t rate = 8000) {
  const double pi = 3.14159265358979323846;
  double t = static_cast<double>(n) / rate;
  return static_cast<std::int16_t>(6000 * std::sin(2 * pi * 440 * t) +
                                   3000 * std::sin(2 * pi * 1000 * t));
}

inline std::vector<std::uint8_t> ToneBytes16(std::size_t samples, std::uint64_t first = 0) {
  std::vector<std::uint8_t> v(samples * 2);
  for (std::size_t i = 0; i < samples; ++i) {
    auto s = static_cast<std::uint16_t>(Tone(first + i));
    v[2 * i] = static_cast<std::uint8_t>(s);
    v[2 * i + 1] = static_cast<std::uint8_t>(s >> 8);
  }
  return v;
}

inline std::vector<std::int16_t> Samples16(const std::vector<std::uint8_t> &bytes) {
  std::vector<std::int16_t> v(bytes.size() / 2);
  for (std::size_t i = 0; i < v.size(); ++i) {
    v[i] = static_cast<std::int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  }
  return v;
}

// Signal-to-noise ratio in dB of `got` against `ref`, at the best lag in
// 0..maxLag (the codec's filters shift the signal slightly), skipping the
// first `skip` samples while the codec settles.
inline double SnrDb(const std::vector<std::int16_t> &ref, const std::vector<std::int16_t> &got,
                    std::size_t skip, int maxLag) {
  double best = -1e9;
  for (int lag = 0; lag <= maxLag; ++lag) {
    double sig = 0, noise = 0;
    for (std::size_t i = skip; i + lag < got.size() && i < ref.size(); ++i) {
      double d = static_cast<double>(got[i + lag]) - ref[i];
      sig += static_cast<double>(ref[i]) * ref[i];
      noise += d * d;
    }
    if (noise > 0) {
      best = std::max(best, 10 * std::log10(sig / noise));
    }
  }
  return best;
}

// A producer whose blocks carry `format`.
class TestProducer : public TdeAudioComponent {
public:
  TestProducer() : subject(this, &format) {}
  IdeAudioSubject *AudioSubject() override { return &subject; }
  void Send(const std::vector<std::uint8_t> &block) {
    subject.Notify(&subject, block.data(), static_cast<std::uint32_t>(block.size()));
  }
  TdeWaveFormat format;
  TdeAudioSubject subject;
};

} // namespace zarvelin::test
