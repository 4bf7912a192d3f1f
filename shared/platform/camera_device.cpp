/*
 * Chooses the process's camera backend on first use and adds two helpers on top of the virtual
 * interface, one to pick a format by size and one to ask whether any camera is listed.
 */
#include "shared/platform/camera_device.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "shared/platform/camera_fake.h"
#include "shared/platform/camera_v4l2.h"

namespace zarvelin {

bool CameraDevice::SetFormatSize(int width, int height) {
  const auto formats = Formats();
  for (std::size_t i = 0; i < formats.size(); ++i) {
    if (formats[i].width == width && formats[i].height == height)
      return SetFormat(i);
  }
  return false;
}

CameraBackend &DefaultCameraBackend() {
  // The initialiser runs once, even with several threads calling, so later changes of the variable
  // have no effect.
  static std::unique_ptr<CameraBackend> backend = []() -> std::unique_ptr<CameraBackend> {
    if (const char *spec = std::getenv(kCameraEnv); spec != nullptr && *spec != '\0') {
      if (auto fake = FakeCameraBackend::FromSpec(spec, SystemClock()))
        return fake;
      // Other texts fall through to V4L2 without a message.
      if (std::string_view(spec).starts_with("fake"))
        std::fprintf(stderr, "%s=%s does not describe a fake camera: the real cameras are used\n",
                     kCameraEnv, spec);
    }
    return std::make_unique<V4l2CameraBackend>();
  }();
  return *backend;
}

bool HasVideoInputDevice(CameraBackend &backend) {
  return !backend.DeviceNames().empty();
}

} // namespace zarvelin
