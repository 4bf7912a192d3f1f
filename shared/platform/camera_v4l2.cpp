/*
 * Finds V4L2 capture nodes and delivers their pictures as BGR24, leaving the conversion to
 * libv4l2. Scan lists the usable nodes, and Open turns an index into that list into a V4l2Device
 * that owns the descriptor. Start maps and queues the driver's buffers, turns the stream on and
 * runs a capture thread, which takes a filled buffer, lends it to the handler and queues it again.
 * Stop wakes that thread through an eventfd, joins it and only then takes the stream and buffers
 * down.
 */
#include "shared/platform/camera_v4l2.h"

#include <fcntl.h>
#include <libv4l2.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

namespace zarvelin {

namespace {

// Repeats a call that a signal interrupted; any other error is left in errno for the caller.
int Xioctl(int fd, unsigned long request, void *arg) {
  int r;
  do {
    r = v4l2_ioctl(fd, request, arg);
  } while (r == -1 && errno == EINTR);
  return r;
}

// With V4L2_CAP_DEVICE_CAPS set, `capabilities` covers the whole physical device and `device_caps`
// just the opened node, which is what counts when one camera has several nodes.
std::uint32_t Caps(const v4l2_capability &cap) {
  return (cap.capabilities & V4L2_CAP_DEVICE_CAPS) != 0 ? cap.device_caps : cap.capabilities;
}

class V4l2Device final : public CameraDevice {
public:
  V4l2Device(int fd, std::string name) : fd_(fd), name_(std::move(name)) {
    formats_ = ListFormats();
    if (!formats_.empty())
      Apply(formats_[0]);
  }

  ~V4l2Device() override {
    // The capture thread uses the descriptor and the mapped buffers, so it must end before the
    // close.
    Stop();
    v4l2_close(fd_);
  }

  std::string Name() const override { return name_; }
  std::vector<CameraFormat> Formats() override { return formats_; }

  bool SetFormat(std::size_t index) override {
    // Refused while running: the capture thread was given its size and stride at Start.
    if (index >= formats_.size() || Running())
      return false;
    if (!Apply(formats_[index]))
      return false;
    current_ = index;
    return true;
  }

  std::optional<CameraFormat> CurrentFormat() override {
    if (formats_.empty())
      return std::nullopt;
    return formats_[current_];
  }

  std::optional<CameraFormat> DeliveredFormat() override {
    // Asks the device for its present format instead of trusting the list, so a failed negotiation
    // shows here and makes Start fail as well.
    v4l2_format fmt{};
    fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (Xioctl(fd_, VIDIOC_G_FMT, &fmt) != 0 || fmt.fmt.pix.pixelformat != V4L2_PIX_FMT_BGR24) {
      return std::nullopt;
    }
    return CameraFormat{kCameraBgr24, static_cast<int>(fmt.fmt.pix.width),
                        static_cast<int>(fmt.fmt.pix.height), true};
  }

  std::vector<CameraControl> Controls() override {
    std::vector<CameraControl> out;
    v4l2_queryctrl q{};
    // With this flag the driver answers with the next control whose id is above the given one, so
    // the walk starts at the lowest and ends when the call fails.
    q.id = V4L2_CTRL_FLAG_NEXT_CTRL;
    while (Xioctl(fd_, VIDIOC_QUERYCTRL, &q) == 0) {
      if ((q.flags & V4L2_CTRL_FLAG_DISABLED) == 0 &&
          (q.type == V4L2_CTRL_TYPE_INTEGER || q.type == V4L2_CTRL_TYPE_BOOLEAN ||
           q.type == V4L2_CTRL_TYPE_MENU)) {
        v4l2_control c{};
        c.id = q.id;
        // A control whose value cannot be read is still listed, with its default as the value.
        std::int32_t value = Xioctl(fd_, VIDIOC_G_CTRL, &c) == 0 ? c.value : q.default_value;
        out.push_back({q.id, reinterpret_cast<const char *>(q.name), q.minimum, q.maximum,
                       std::max(1, q.step), q.default_value, value});
      }
      // The driver has put the found control's id into q.id, without the flag. Unless it is set
      // again, the next query would return the same control for ever.
      q.id |= V4L2_CTRL_FLAG_NEXT_CTRL;
    }
    return out;
  }

  bool SetControl(std::uint32_t id, std::int32_t value) override {
    v4l2_control c{};
    c.id = id;
    c.value = value;
    return Xioctl(fd_, VIDIOC_S_CTRL, &c) == 0;
  }

  bool Start(CameraFrameHandler handler) override {
    if (Running() || !handler)
      return false;
    auto delivered = DeliveredFormat();
    if (!delivered)
      return false;
    v4l2_requestbuffers req{};
    req.count = 4;
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    // The driver may grant another number than the four asked for, so the loop below goes by its
    // answer.
    if (Xioctl(fd_, VIDIOC_REQBUFS, &req) != 0 || req.count < 2)
      return false;
    for (unsigned i = 0; i < req.count; ++i) {
      v4l2_buffer b{};
      b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      b.memory = V4L2_MEMORY_MMAP;
      b.index = i;
      if (Xioctl(fd_, VIDIOC_QUERYBUF, &b) != 0)
        return Release(), false;
      void *p = v4l2_mmap(nullptr, b.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, b.m.offset);
      if (p == MAP_FAILED)
        return Release(), false;
      // Recorded before it is queued, so that Release also unmaps this buffer when queuing fails.
      buffers_.push_back({p, b.length});
      if (Xioctl(fd_, VIDIOC_QBUF, &b) != 0)
        return Release(), false;
    }
    v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (Xioctl(fd_, VIDIOC_STREAMON, &type) != 0)
      return Release(), false;
    // Lets Stop end the thread's poll at once instead of after its timeout. It must exist before
    // the thread starts.
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) {
      Xioctl(fd_, VIDIOC_STREAMOFF, &type);
      return Release(), false;
    }
    v4l2_format fmt{};
    fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    Xioctl(fd_, VIDIOC_G_FMT, &fmt);
    // Rows may be padded, so the driver's line length is preferred; when it gives 0 the rows are
    // taken as packed, 528 bytes for a width of 176.
    const int stride = fmt.fmt.pix.bytesperline != 0 ? static_cast<int>(fmt.fmt.pix.bytesperline)
                                                     : delivered->width * 3;
    thread_ = std::thread([this, h = std::move(handler), w = delivered->width,
                           ht = delivered->height, stride] { Run(h, w, ht, stride); });
    return true;
  }

  void Stop() override {
    // The thread is still joinable when Run has returned by itself, for example after an unplug,
    // so Stop cleans up in that case too.
    if (!thread_.joinable())
      return;
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = write(wake_, &one, sizeof one);
    // The thread polls the eventfd and reads the mapped buffers, so both must stay until it has
    // ended.
    thread_.join();
    close(wake_);
    wake_ = -1;
    v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    Xioctl(fd_, VIDIOC_STREAMOFF, &type);
    Release();
  }

  // Stays true after the capture thread has ended on an error, until Stop joins it.
  bool Running() const override { return thread_.joinable(); }

private:
  struct Buffer {
    void *start;
    std::size_t length;
  };

  std::vector<CameraFormat> ListFormats() {
    std::vector<CameraFormat> out;
    v4l2_fmtdesc d{};
    d.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    for (d.index = 0; Xioctl(fd_, VIDIOC_ENUM_FMT, &d) == 0; ++d.index) {
      // libv4l2 lists its own converted formats too; keep the camera's.
      if ((d.flags & V4L2_FMT_FLAG_EMULATED) != 0)
        continue;
      v4l2_frmsizeenum s{};
      s.pixel_format = d.pixelformat;
      // Discrete sizes are listed one by one. A stepwise or continuous range comes as a single
      // entry, of which only the two ends are kept: 160x120 to 1280x720 gives those two formats.
      for (s.index = 0; Xioctl(fd_, VIDIOC_ENUM_FRAMESIZES, &s) == 0; ++s.index) {
        if (s.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
          out.push_back({d.pixelformat, static_cast<int>(s.discrete.width),
                         static_cast<int>(s.discrete.height), true});
        } else {
          out.push_back({d.pixelformat, static_cast<int>(s.stepwise.min_width),
                         static_cast<int>(s.stepwise.min_height), true});
          out.push_back({d.pixelformat, static_cast<int>(s.stepwise.max_width),
                         static_cast<int>(s.stepwise.max_height), true});
          break;
        }
      }
    }
    return out;
  }

  // Asks for BGR24 at the format's size; libv4l2 converts from the camera's
  // format. Refused when the driver answers with another size.
  bool Apply(const CameraFormat &f) {
    v4l2_format fmt{};
    fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    fmt.fmt.pix.width = static_cast<std::uint32_t>(f.width);
    fmt.fmt.pix.height = static_cast<std::uint32_t>(f.height);
    fmt.fmt.pix.pixelformat = V4L2_PIX_FMT_BGR24;
    fmt.fmt.pix.field = V4L2_FIELD_NONE;
    if (Xioctl(fd_, VIDIOC_S_FMT, &fmt) != 0)
      return false;
    // A driver may change the size and still report success, so the answer must be compared with
    // the request.
    return fmt.fmt.pix.width == static_cast<std::uint32_t>(f.width) &&
           fmt.fmt.pix.height == static_cast<std::uint32_t>(f.height);
  }

  // Also undoes a Start that failed halfway, when only some buffers are mapped. They are unmapped
  // first, because the request with a count of zero then frees them in the driver.
  void Release() {
    for (const Buffer &b : buffers_)
      v4l2_munmap(b.start, b.length);
    buffers_.clear();
    v4l2_requestbuffers req{};
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    Xioctl(fd_, VIDIOC_REQBUFS, &req);
  }

  // The capture thread.
  void Run(const CameraFrameHandler &handler, int width, int height, int stride) {
    // Counts frames given to the handler, so a buffer that is passed over leaves no gap in the
    // numbers.
    std::uint64_t sequence = 0;
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      int r = poll(fds, 2, 1000);
      if (r < 0 && errno == EINTR)
        continue;
      // The wake-up is checked before the camera, so a stop wins even when a frame is ready.
      if (r < 0 || (fds[1].revents & POLLIN) != 0)
        return;
      // A timeout only starts another round, so a camera that is silent for a while does not end
      // the capture.
      if (r == 0 || (fds[0].revents & POLLIN) == 0) {
        if ((fds[0].revents & (POLLERR | POLLHUP)) != 0)
          return; // unplugged
        continue;
      }
      v4l2_buffer b{};
      b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      b.memory = V4L2_MEMORY_MMAP;
      if (Xioctl(fd_, VIDIOC_DQBUF, &b) != 0) {
        // The descriptor is non-blocking, so finding no buffer ready is no error; other failures
        // end the thread.
        if (errno == EAGAIN)
          continue;
        return;
      }
      if (b.index < buffers_.size()) {
        const std::size_t need =
            static_cast<std::size_t>(stride) * static_cast<std::size_t>(height);
        // A handler may read stride times height bytes, so shorter frames are dropped: 176 x 144
        // with a stride of 528 needs 76032.
        if (b.bytesused >= need) {
          CameraFrame frame{static_cast<const std::uint8_t *>(buffers_[b.index].start),
                            b.bytesused,
                            width,
                            height,
                            stride,
                            SystemClock().NowMs(),
                            sequence++};
          handler(frame);
        }
      }
      // Queued again only after the handler returns, since the frame points into this buffer.
      // Dropped frames are queued too, or the driver would run out of buffers.
      Xioctl(fd_, VIDIOC_QBUF, &b);
    }
  }

  int fd_;
  std::string name_;
  std::vector<CameraFormat> formats_;
  std::size_t current_ = 0;
  std::vector<Buffer> buffers_;
  int wake_ = -1;
  std::thread thread_;
};

} // namespace

V4l2CameraBackend::V4l2CameraBackend(std::string devDir) : devDir_(std::move(devDir)) {}

std::vector<std::pair<std::string, std::string>> V4l2CameraBackend::Scan() {
  std::vector<std::pair<int, std::string>> nodes;
  std::error_code ec;
  // With `ec`, a folder that cannot be opened gives an empty list instead of an exception.
  for (const auto &entry : std::filesystem::directory_iterator(devDir_, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("video", 0) != 0)
      continue;
    int n = 0;
    // Something must follow "video", and only digits: "video10" gives 10, while "video" and
    // "video1a" are passed over.
    bool digits = name.size() > 5;
    for (size_t i = 5; i < name.size(); ++i) {
      if (name[i] < '0' || name[i] > '9')
        digits = false;
      else
        n = n * 10 + (name[i] - '0');
    }
    if (digits)
      nodes.emplace_back(n, entry.path().string());
  }
  // Sorted by number, as sorting by path would put video10 before video2.
  std::sort(nodes.begin(), nodes.end());
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto &[n, path] : nodes) {
    int fd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
      continue;
    v4l2_capability cap{};
    if (ioctl(fd, VIDIOC_QUERYCAP, &cap) == 0) {
      std::uint32_t caps = Caps(cap);
      // Streaming is required as well as capture, because Start works with mapped buffers only.
      if ((caps & V4L2_CAP_VIDEO_CAPTURE) != 0 && (caps & V4L2_CAP_STREAMING) != 0) {
        out.emplace_back(path, reinterpret_cast<const char *>(cap.card));
      }
    }
    close(fd);
  }
  return out;
}

std::vector<std::string> V4l2CameraBackend::DeviceNames() {
  std::vector<std::string> names;
  for (auto &[path, name] : Scan())
    names.push_back(name);
  return names;
}

std::unique_ptr<CameraDevice> V4l2CameraBackend::Open(int index, std::string *error) {
  // Scans afresh, so the index counts the usable nodes present now, in the order DeviceNames uses.
  auto devices = Scan();
  if (index < 0 || index >= static_cast<int>(devices.size())) {
    if (error != nullptr)
      *error = "no camera " + std::to_string(index);
    return nullptr;
  }
  int fd = v4l2_open(devices[index].first.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (error != nullptr)
      *error = devices[index].first + ": " + std::strerror(errno);
    return nullptr;
  }
  // The device takes over the descriptor and closes it in its destructor.
  return std::make_unique<V4l2Device>(fd, devices[index].second);
}

} // namespace zarvelin
