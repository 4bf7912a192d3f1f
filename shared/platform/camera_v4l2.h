#pragma once
// The V4L2 camera backend: /dev/video* devices that capture and stream,
// opened through libv4l2, which converts the camera's YUYV or MJPEG frames
// to BGR24. Capture reads mmap buffers on the device's capture thread,
// waiting with poll() on the device and an eventfd that Stop signals.
//
// Thread: see camera_device.h.
#include "shared/platform/camera_device.h"

namespace zarvelin {

class V4l2CameraBackend final : public CameraBackend {
public:
  // `devDir` is where video device nodes are looked for.
  explicit V4l2CameraBackend(std::string devDir = "/dev");
  std::vector<std::string> DeviceNames() override;
  std::unique_ptr<CameraDevice> Open(int index, std::string *error) override;

private:
  // Paths of the capture devices, in device-number order, with their names.
  std::vector<std::pair<std::string, std::string>> Scan();
  std::string devDir_;
};

} // namespace zarvelin
