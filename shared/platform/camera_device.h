#pragma once
// The camera layer: named video input devices, the formats each lists (in
// the driver's order), the choice of one of them, the format frames are
// delivered in (24-bit BGR rows top-down at the chosen size, or nothing when
// the negotiation failed), the adjustable controls (brightness, exposure,
// ...), and capture that hands every frame to a handler on the layer's own
// capture thread.
//
// Backends: V4L2 through libv4l2 (camera_v4l2.h) and a fake with scripted
// cameras on an injectable clock (camera_fake.h). ZARVELIN_CAMERA=fake, or
// fake:160x120,176x144,320x240@30, makes the fake the process's backend;
// "#RRGGBB" at the end of either (fake#ff0000, fake:320x240@15#00ff00) gives
// its moving picture that colour, so that a receiver can tell whose camera
// it sees. Without the variable (or with a text that is not a fake) the
// backend is V4L2.
//
// Thread: a device is used from its owner's thread; the frame handler runs
// on the device's capture thread, and Stop joins that thread, so no frame
// arrives after Stop returns. A handler must not call Stop.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shared/base/clock.h"

namespace zarvelin {

inline constexpr const char *kCameraEnv = "ZARVELIN_CAMERA";

constexpr std::uint32_t CameraFourCC(char a, char b, char c, char d) {
  return std::uint32_t(std::uint8_t(a)) | std::uint32_t(std::uint8_t(b)) << 8 |
         std::uint32_t(std::uint8_t(c)) << 16 | std::uint32_t(std::uint8_t(d)) << 24;
}
inline constexpr std::uint32_t kCameraBgr24 = CameraFourCC('B', 'G', 'R', '3');
inline constexpr std::uint32_t kCameraYuyv = CameraFourCC('Y', 'U', 'Y', 'V');
inline constexpr std::uint32_t kCameraMjpeg = CameraFourCC('M', 'J', 'P', 'G');

struct CameraFormat {
  std::uint32_t pixelFormat = 0; // as the driver lists it
  int width = 0;
  int height = 0;
  // False when the driver describes the format with more than a plain
  // picture description (extra format data a receiver cannot take as it is).
  bool plain = true;
  friend bool operator==(const CameraFormat &, const CameraFormat &) = default;
};

struct CameraControl {
  std::uint32_t id = 0;
  std::string name;
  std::int32_t minimum = 0;
  std::int32_t maximum = 0;
  std::int32_t step = 1;
  std::int32_t defaultValue = 0;
  std::int32_t value = 0;
};

// One delivered frame: BGR24, rows top-down; valid during the handler call.
struct CameraFrame {
  const std::uint8_t *data = nullptr;
  std::size_t length = 0;
  int width = 0;
  int height = 0;
  int stride = 0;
  Millis time = 0;
  std::uint64_t sequence = 0;
};
using CameraFrameHandler = std::function<void(const CameraFrame &)>;

class CameraDevice {
public:
  virtual ~CameraDevice() = default;
  virtual std::string Name() const = 0;
  virtual std::vector<CameraFormat> Formats() = 0;
  // Chooses format `index` of Formats(); false when the driver refuses it
  // (the format in use stays).
  virtual bool SetFormat(std::size_t index) = 0;
  // The format in use (the first listed until one is chosen).
  virtual std::optional<CameraFormat> CurrentFormat() = 0;
  // What frames come as: kCameraBgr24 at the chosen size, with the chosen
  // format's `plain`; nullopt when the device cannot deliver it.
  virtual std::optional<CameraFormat> DeliveredFormat() = 0;
  virtual std::vector<CameraControl> Controls() = 0;
  virtual bool SetControl(std::uint32_t id, std::int32_t value) = 0;
  // Starts the capture thread; false (and no thread) on failure or when
  // running already.
  virtual bool Start(CameraFrameHandler handler) = 0;
  // Stops and joins the capture thread. Safe at any time.
  virtual void Stop() = 0;
  virtual bool Running() const = 0;

  // Chooses the first listed format of that size; false when there is none
  // or the driver refuses it.
  bool SetFormatSize(int width, int height);
};

class CameraBackend {
public:
  virtual ~CameraBackend() = default;
  virtual std::vector<std::string> DeviceNames() = 0;
  // nullptr with *error set when the device cannot be opened.
  virtual std::unique_ptr<CameraDevice> Open(int index, std::string *error) = 0;
};

// The process's backend: the fake when ZARVELIN_CAMERA asks for it (on the
// system clock), else V4L2.
CameraBackend &DefaultCameraBackend();

bool HasVideoInputDevice(CameraBackend &backend);
inline bool HasVideoInputDevice() {
  return HasVideoInputDevice(DefaultCameraBackend());
}

} // namespace zarvelin
