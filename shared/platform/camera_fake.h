#pragma once
// The fake camera backend: scripted cameras with their formats (some
// refused by the "driver", some not plain), controls and failures, that
// deliver deterministic moving pictures (FakePicture) at each format's frame
// rate, timed by the injectable clock.
//
// Thread: scripting from the test's thread before devices are opened; each
// started device runs its own capture thread, which waits for the clock to
// reach the next frame's time (polling a ManualClock every millisecond), so
// a test moves the pictures by advancing its clock.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string_view>

#include "shared/platform/camera_device.h"

namespace zarvelin {

struct FakeCameraFormat {
  int width = 176;
  int height = 144;
  int fps = 30;
  bool refused = false; // SetFormat fails for it
  bool plain = true;
};

struct FakeCamera {
  std::string name = "Fake Camera";
  std::vector<FakeCameraFormat> formats{FakeCameraFormat{}};
  std::vector<CameraControl> controls;
  bool failOpen = false;
  bool failStart = false;
  bool failDelivery = false; // DeliveredFormat gives nothing
  // 0xRRGGBB: the pictures are that colour but for the moving square, so
  // that a receiver can tell whose camera it sees. Unset: the colour field.
  std::optional<std::uint32_t> colour;
};

class FakeCameraBackend final : public CameraBackend {
public:
  explicit FakeCameraBackend(Clock &clock) : clock_(clock) {}
  ~FakeCameraBackend() override;

  // "fake" (one 176 x 144 camera at 30 frames/s) or
  // "fake:160x120,176x144,320x240@30" (one camera with those formats, the
  // rate after '@'); either may end in "#RRGGBB" (six hexadecimal digits),
  // the camera's colour: "fake#ff0000", "fake:320x240@15#00ff00". nullptr
  // when the text does not describe a fake camera.
  static std::unique_ptr<FakeCameraBackend> FromSpec(std::string_view spec, Clock &clock);

  int AddCamera(FakeCamera camera);
  std::vector<std::string> DeviceNames() override;
  std::unique_ptr<CameraDevice> Open(int index, std::string *error) override;

  // The picture of frame `n`: a smooth colour field (or the plain `colour`,
  // 0xRRGGBB) with a square that moves by four pixels a frame; on a plain
  // colour the square has each channel of it moved by half the range.
  // BGR24, rows top-down.
  static void FakePicture(std::uint64_t n, int width, int height, std::uint8_t *bgr, int stride,
                          std::optional<std::uint32_t> colour = std::nullopt);

  // Frames whose handler has returned, over all devices.
  std::uint64_t FramesDelivered() const;
  // Waits (real time) until at least `count` frames were delivered.
  bool WaitForFrames(std::uint64_t count, std::chrono::milliseconds timeout) const;
  int CaptureThreadsRunning() const;
  int CaptureThreadsStarted() const;
  int OpenDevices() const;

private:
  class Device;
  friend class Device;

  Clock &clock_;
  mutable std::mutex mu_;
  mutable std::condition_variable delivered_cv_;
  std::vector<FakeCamera> cameras_;
  std::uint64_t delivered_ = 0;
  int running_ = 0;
  int started_ = 0;
  int open_ = 0;
};

} // namespace zarvelin
