/*
 * Plays scripted cameras behind the same interface as real ones. FromSpec or AddCamera fills the
 * list, Open copies one entry into a Device, and Start gives that device a thread that waits for
 * the clock, paints a picture, calls the handler and counts the frame. The counters belong to the
 * backend and are guarded by its mutex, while each device has a mutex of its own for the stop
 * flag. Devices keep a reference to the backend, so it must outlive them.
 */
#include "shared/platform/camera_fake.h"

#include <algorithm>
#include <charconv>
#include <thread>

namespace zarvelin {

// Works on its own copy of the scripted camera, so a control set here changes neither the
// backend's entry nor another device opened from it.
class FakeCameraBackend::Device final : public CameraDevice {
public:
  Device(FakeCameraBackend &backend, FakeCamera camera)
      : backend_(backend), camera_(std::move(camera)) {}

  ~Device() override {
    // Stop comes before the lock because it takes the backend's mutex itself, and so does the
    // capture thread it joins; holding the mutex here would deadlock.
    Stop();
    std::lock_guard lock(backend_.mu_);
    --backend_.open_;
  }

  std::string Name() const override { return camera_.name; }

  std::vector<CameraFormat> Formats() override {
    std::vector<CameraFormat> out;
    for (const FakeCameraFormat &f : camera_.formats)
      out.push_back({kCameraYuyv, f.width, f.height, f.plain});
    return out;
  }

  bool SetFormat(std::size_t index) override {
    // Refused while running, because the capture thread reads current_ without a lock and keeps
    // one size for the whole run.
    if (index >= camera_.formats.size() || camera_.formats[index].refused || Running())
      return false;
    current_ = index;
    return true;
  }

  std::optional<CameraFormat> CurrentFormat() override {
    if (camera_.formats.empty())
      return std::nullopt;
    const FakeCameraFormat &f = camera_.formats[current_];
    return CameraFormat{kCameraYuyv, f.width, f.height, f.plain};
  }

  std::optional<CameraFormat> DeliveredFormat() override {
    if (camera_.failDelivery || camera_.formats.empty())
      return std::nullopt;
    const FakeCameraFormat &f = camera_.formats[current_];
    return CameraFormat{kCameraBgr24, f.width, f.height, f.plain};
  }

  std::vector<CameraControl> Controls() override { return camera_.controls; }

  bool SetControl(std::uint32_t id, std::int32_t value) override {
    for (CameraControl &c : camera_.controls) {
      if (c.id == id) {
        // A value out of range is clamped and still counts as success: 150 on a control from 0 to
        // 100 stores 100.
        c.value = std::clamp(value, c.minimum, c.maximum);
        return true;
      }
    }
    return false;
  }

  bool Start(CameraFrameHandler handler) override {
    if (Running() || camera_.failStart || camera_.formats.empty() || !handler)
      return false;
    // No lock is needed, since no capture thread exists yet. A device can be started again after
    // Stop, so the flag must be reset.
    stop_ = false;
    {
      std::lock_guard lock(backend_.mu_);
      ++backend_.running_;
      ++backend_.started_;
    }
    thread_ = std::thread([this, h = std::move(handler)] { Run(h); });
    return true;
  }

  void Stop() override {
    if (!thread_.joinable())
      return;
    {
      // The lock ends before the join, because the capture thread needs this mutex to see the flag
      // and return.
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
    // Lowered only after the join, so a count of zero means that no capture thread is left.
    std::lock_guard lock(backend_.mu_);
    --backend_.running_;
  }

  bool Running() const override { return thread_.joinable(); }

private:
  // The capture thread.
  void Run(const CameraFrameHandler &handler) {
    const FakeCameraFormat f = camera_.formats[current_];
    const int stride = f.width * 3;
    std::vector<std::uint8_t> picture(static_cast<size_t>(stride) * f.height);
    const Millis start = backend_.clock_.NowMs();
    const int fps = std::max(1, f.fps);
    for (std::uint64_t n = 0;; ++n) {
      // Computed from the frame number instead of adding a rounded interval, so rounding does not
      // build up: at 30 frames/s, frames 1, 2 and 3 are due 33, 66 and 100 ms after the start.
      // When the clock jumps ahead, the overdue frames are delivered one after another and none is
      // skipped.
      const Millis due = start + static_cast<Millis>(n * 1000 / static_cast<std::uint64_t>(fps));
      {
        std::unique_lock lock(mu_);
        while (!stop_ && backend_.clock_.NowMs() < due)
          cv_.wait_for(lock, std::chrono::milliseconds(1));
        if (stop_)
          return;
      }
      FakePicture(n, f.width, f.height, picture.data(), stride, camera_.colour);
      // The frame points into `picture`, which the next round overwrites. Its time is the due
      // time, not the moment of delivery, so it does not depend on how late the thread wakes.
      CameraFrame frame{picture.data(), picture.size(), f.width, f.height, stride, due, n};
      handler(frame);
      {
        // Counted after the handler returns, so whoever wakes from WaitForFrames can rely on the
        // handler's work for those frames being done.
        std::lock_guard lock(backend_.mu_);
        ++backend_.delivered_;
      }
      backend_.delivered_cv_.notify_all();
    }
  }

  FakeCameraBackend &backend_;
  FakeCamera camera_;
  std::size_t current_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
};

FakeCameraBackend::~FakeCameraBackend() = default;

namespace {

// "RRGGBB" as 0xRRGGBB; nothing unless exactly six hexadecimal digits.
std::optional<std::uint32_t> ParseColour(std::string_view text) {
  if (text.size() != 6)
    return std::nullopt;
  std::uint32_t value = 0;
  // from_chars stops at the first character that is no digit, so the end pointer must be checked
  // too: "12345g" parses five digits and is refused here.
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (ec != std::errc() || p != text.data() + text.size())
    return std::nullopt;
  return value;
}

} // namespace

std::unique_ptr<FakeCameraBackend> FakeCameraBackend::FromSpec(std::string_view spec,
                                                               Clock &clock) {
  // The colour comes last, after '#'.
  std::optional<std::uint32_t> colour;
  // The colour is cut off first, so both forms below parse without it: "fake:320x240@15#00ff00"
  // goes on as "fake:320x240@15".
  if (auto hash = spec.find('#'); hash != std::string_view::npos) {
    colour = ParseColour(spec.substr(hash + 1));
    if (!colour)
      return nullptr;
    spec = spec.substr(0, hash);
  }
  if (spec == "fake") {
    auto b = std::make_unique<FakeCameraBackend>(clock);
    FakeCamera cam;
    cam.colour = colour;
    b->AddCamera(std::move(cam));
    return b;
  }
  if (spec.substr(0, 5) != "fake:")
    return nullptr;
  spec.remove_prefix(5);
  int fps = 30;
  // One rate serves every listed format. It must be a whole number from 1 to 240 and end the text;
  // without '@' it stays 30.
  if (auto at = spec.find('@'); at != std::string_view::npos) {
    std::string_view r = spec.substr(at + 1);
    auto [p, ec] = std::from_chars(r.data(), r.data() + r.size(), fps);
    if (ec != std::errc() || p != r.data() + r.size() || fps < 1 || fps > 240)
      return nullptr;
    spec = spec.substr(0, at);
  }
  FakeCamera cam;
  // A new FakeCamera already holds a default format, which must go so that only the listed sizes
  // remain.
  cam.formats.clear();
  cam.colour = colour;
  while (!spec.empty()) {
    auto comma = spec.find(',');
    std::string_view item = spec.substr(0, comma);
    spec = comma == std::string_view::npos ? std::string_view{} : spec.substr(comma + 1);
    // Refuses a trailing comma, which would otherwise just end the loop and be accepted.
    if (comma != std::string_view::npos && spec.empty())
      return nullptr;
    auto x = item.find('x');
    if (x == std::string_view::npos)
      return nullptr;
    int w = 0, h = 0;
    auto [p1, e1] = std::from_chars(item.data(), item.data() + x, w);
    auto [p2, e2] = std::from_chars(item.data() + x + 1, item.data() + item.size(), h);
    // Each number must fill its side of the 'x', be even and lie between 16 and 2048. "176x144"
    // passes, "175x144" is odd, and "176x144x2" leaves characters over after 144.
    if (e1 != std::errc() || e2 != std::errc() || p1 != item.data() + x ||
        p2 != item.data() + item.size() || w < 16 || h < 16 || w > 2048 || h > 2048 || w % 2 != 0 ||
        h % 2 != 0) {
      return nullptr;
    }
    cam.formats.push_back({w, h, fps, false, true});
  }
  if (cam.formats.empty())
    return nullptr;
  auto b = std::make_unique<FakeCameraBackend>(clock);
  b->AddCamera(std::move(cam));
  return b;
}

// Returns the index that Open takes. Cameras are only appended, so earlier indexes stay valid.
int FakeCameraBackend::AddCamera(FakeCamera camera) {
  std::lock_guard lock(mu_);
  cameras_.push_back(std::move(camera));
  return static_cast<int>(cameras_.size()) - 1;
}

std::vector<std::string> FakeCameraBackend::DeviceNames() {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const FakeCamera &c : cameras_)
    out.push_back(c.name);
  return out;
}

std::unique_ptr<CameraDevice> FakeCameraBackend::Open(int index, std::string *error) {
  std::lock_guard lock(mu_);
  if (index < 0 || index >= static_cast<int>(cameras_.size())) {
    if (error != nullptr)
      *error = "no camera " + std::to_string(index);
    return nullptr;
  }
  if (cameras_[index].failOpen) {
    if (error != nullptr)
      *error = "cannot open " + cameras_[index].name;
    return nullptr;
  }
  // Balanced by the device's destructor.
  ++open_;
  return std::make_unique<Device>(*this, cameras_[index]);
}

void FakeCameraBackend::FakePicture(std::uint64_t n, int width, int height, std::uint8_t *bgr,
                                    int stride, std::optional<std::uint32_t> colour) {
  // For 176 x 144 the square is 36 pixels wide, `span` is 140 and the top edge lies at 54. The
  // left edge moves 4 pixels a frame and is back at 0 on frame 35, as 140 % 140 is 0. The lower
  // limit of 1 for `span` keeps the modulo from dividing by zero.
  const int size = std::max(8, std::min(width, height) / 4);
  const int span = std::max(1, width - size);
  const int sx = static_cast<int>((n * 4) % static_cast<std::uint64_t>(span));
  const int sy = (height - size) / 2;
  const auto channel = [](std::uint32_t rgb, int shift) {
    return static_cast<std::uint8_t>((rgb >> shift) & 0xFF);
  };
  for (int y = 0; y < height; ++y) {
    std::uint8_t *row = bgr + static_cast<std::ptrdiff_t>(y) * stride;
    for (int x = 0; x < width; ++x) {
      const bool square = x >= sx && x < sx + size && y >= sy && y < sy + size;
      std::uint8_t b = 0;
      std::uint8_t g = 0;
      std::uint8_t r = 0;
      if (colour) {
        // Half the range away in every channel: the square stands out on
        // any colour.
        const std::uint32_t c = square ? *colour ^ 0x808080U : *colour;
        r = channel(c, 16);
        g = channel(c, 8);
        b = channel(c, 0);
      } else if (square) {
        b = 40;
        g = 200;
        r = 230;
      } else {
        // As x < width and y < height, each quotient stays below its factor: blue runs within 64
        // to 191, green within 48 to 207 and red within 65 to 160, so no channel wraps.
        b = static_cast<std::uint8_t>(64 + x * 128 / width);
        g = static_cast<std::uint8_t>(48 + y * 160 / height);
        r = static_cast<std::uint8_t>(160 - (x + y) * 96 / (width + height));
      }
      row[3 * x] = b;
      row[3 * x + 1] = g;
      row[3 * x + 2] = r;
    }
  }
}

std::uint64_t FakeCameraBackend::FramesDelivered() const {
  std::lock_guard lock(mu_);
  return delivered_;
}

// `count` is compared with the total since the backend was made, not since this call, so waiting
// for more frames means adding to FramesDelivered. Gives false when the timeout passes first.
bool FakeCameraBackend::WaitForFrames(std::uint64_t count,
                                      std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return delivered_cv_.wait_for(lock, timeout, [&] { return delivered_ >= count; });
}

int FakeCameraBackend::CaptureThreadsRunning() const {
  std::lock_guard lock(mu_);
  return running_;
}

int FakeCameraBackend::CaptureThreadsStarted() const {
  std::lock_guard lock(mu_);
  return started_;
}

int FakeCameraBackend::OpenDevices() const {
  std::lock_guard lock(mu_);
  return open_;
}

} // namespace zarvelin
