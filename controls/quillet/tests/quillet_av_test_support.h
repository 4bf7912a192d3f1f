#pragma once
// Test helpers of the web visitor's voice and video sessions: the fake
// devices they run on, the fake camera's pictures, a picture comparison and
// the folder window grabs are saved in.
#include "controls/quillet/tests/quillet_test_support.h"

#include <QImage>

#include <cmath>
#include <complex>
#include <cstdlib>
#include <numbers>

#include "controls/quillet/quillet_av_sessions.h"
#include "controls/quillet/quillet_control.h"
#include "shared/deaudio/audio_device_fake.h"
#include "shared/deaudio/mixer_fake.h"
#include "shared/platform/camera_fake.h"
#include "shared/protocol/media_datagrams.h"
#include "tests/support/test_artifacts.h"

namespace zarvelin::quillet::testing {

// The tone the fake microphone plays, at 8000 samples per second.
inline constexpr double kToneHz = 1000.0;

inline std::int16_t ToneSample(std::uint64_t n) {
  return static_cast<std::int16_t>(8000 *
                                   std::sin(2 * std::numbers::pi * kToneHz * double(n) / 8000.0));
}

// The strongest frequency of mono samples at `rate` samples per second, in
// 10 Hz steps from 100 to 3000 Hz.
inline double DominantFrequency(const std::vector<std::int16_t> &s, double rate) {
  double best = 0;
  double bestPower = -1;
  for (double f = 100; f <= 3000; f += 10) {
    std::complex<double> acc = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
      acc += double(s[i]) * std::polar(1.0, -2 * std::numbers::pi * f * double(i) / rate);
    }
    if (std::norm(acc) > bestPower) {
      bestPower = std::norm(acc);
      best = f;
    }
  }
  return best;
}

// Gives the fakes what an A/V test runs on: a microphone playing the tone
// and a speaker, a typical mixer card and a 160 x 120 camera. Returns the
// sessions' devices; the card's mixer id goes to `mixerId` when given.
inline QuilletAvDevices UseFakeAvDevices(FakeAudioBackend &audio, FakeMixerBackend &mixer,
                                         FakeCameraBackend &camera,
                                         std::uint32_t *mixerId = nullptr) {
  audio.AddDevice(AudioDirection::Input, "default", ToneSample);
  audio.AddDevice(AudioDirection::Output, "default");
  const std::uint32_t id = mixer.AddMixer(FakeMixerBackend::TypicalCard("Fake Card"));
  if (mixerId != nullptr) {
    *mixerId = id;
  }
  FakeCamera cam;
  cam.formats = {FakeCameraFormat{160, 120, 25}};
  camera.AddCamera(cam);
  QuilletAvDevices d;
  d.audio = &audio;
  d.mixer = &mixer;
  d.camera = &camera;
  return d;
}

// The real voice and video sessions of the running module.
inline TQuilletAvSessions *AvSessionsOf(QuilletModule &m) {
  return dynamic_cast<TQuilletAvSessions *>(
      dynamic_cast<TSplitQuilletSessions &>(m.Sessions()).Av());
}

// Stops the module of an A/V test, `events` taken off it first, and
// removes its folder.
inline void StopAvModule(TQuilletEventTarget &events, const std::filesystem::path &folder) {
  if (QuilletModule *m = CurrentModule()) {
    m->Controls().Remove(&events);
  }
  StopControlModule();
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
}

// The peak signal-to-noise ratio of two pictures of one size in dB (99 when
// they are equal, 0 when their sizes differ).
inline double Psnr(const QImage &a, const QImage &b) {
  const QImage x = a.convertToFormat(QImage::Format_RGB888);
  const QImage y = b.convertToFormat(QImage::Format_RGB888);
  if (x.size() != y.size() || x.isNull()) {
    return 0;
  }
  double sum = 0;
  std::size_t n = 0;
  for (int row = 0; row < x.height(); ++row) {
    const std::uint8_t *p = x.constScanLine(row);
    const std::uint8_t *q = y.constScanLine(row);
    for (int i = 0; i < x.width() * 3; ++i, ++n) {
      const double d = double(p[i]) - double(q[i]);
      sum += d * d;
    }
  }
  const double mse = sum / double(n);
  return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

// The fake camera's picture `n` at a size, BGR rows top-down.
struct Picture {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> bgr;
  QImage Image() const {
    return QImage(bgr.data(), width, height, width * 3, QImage::Format_BGR888).copy();
  }
  CameraFrame Frame() const {
    CameraFrame f;
    f.data = bgr.data();
    f.length = bgr.size();
    f.width = width;
    f.height = height;
    f.stride = width * 3;
    return f;
  }
};

inline Picture MakePicture(std::uint64_t n, int width, int height) {
  Picture p{width, height, std::vector<std::uint8_t>(std::size_t(width) * height * 3)};
  FakeCameraBackend::FakePicture(n, width, height, p.bgr.data(), width * 3);
  return p;
}

// An encoded frame as the bodies of its 167 datagrams (header and data), of
// `chunk` bytes of data each: `h` gives the ids, the picture's size, the
// frame number and the destination; the chunk fields are filled here.
inline std::vector<Bytes> VideoChunkBodies(std::span<const std::uint8_t> frame, TVideoChunkHeader h,
                                           std::size_t chunk) {
  std::vector<Bytes> out;
  const std::size_t count = (frame.size() + chunk - 1) / chunk;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t n = std::min(chunk, frame.size() - i * chunk);
    h.ChunkCount = static_cast<std::int32_t>(count);
    h.ChunkIndex = static_cast<std::int32_t>(i + 1);
    h.ChunkLength = static_cast<std::int32_t>(n);
    h.FrameLength = static_cast<std::int32_t>(frame.size());
    const auto header = EncodeRecord(h);
    Bytes body(header.begin(), header.end());
    body.insert(body.end(), frame.begin() + static_cast<std::ptrdiff_t>(i * chunk),
                frame.begin() + static_cast<std::ptrdiff_t>(i * chunk + n));
    out.push_back(std::move(body));
  }
  return out;
}

using test::ArtifactsDir;

} // namespace zarvelin::quillet::testing
