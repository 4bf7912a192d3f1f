/*
 * Answers questions about the machine (system text, video directory, capture devices) and forwards
 * sound files to an installed player. The queries keep no state and turn failures into false or a
 * shorter text. The player is the one shared value, reached only under PlayerLock.
 */
#include "client/session/system_queries.h"

#include "shared/base/gbk.h"

#include <cerrno>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <mutex>
#include <sys/ioctl.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace zarvelin {

namespace {

std::mutex &PlayerLock() {
  static std::mutex m;
  return m;
}

std::function<void(const std::string &)> &Player() {
  static std::function<void(const std::string &)> player;
  return player;
}

bool IsCaptureDevice(const std::filesystem::path &node) {
  int fd = ::open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  v4l2_capability cap{};
  bool ok = ::ioctl(fd, VIDIOC_QUERYCAP, &cap) == 0;
  ::close(fd);
  if (!ok) {
    return false;
  }
  // Where the driver sets V4L2_CAP_DEVICE_CAPS, capabilities covers the whole device and
  // device_caps just this node. Using the latter keeps a camera's metadata node from passing as a
  // capture node.
  std::uint32_t caps =
      (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
  return (caps & (V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_VIDEO_CAPTURE_MPLANE)) != 0;
}

std::string CutToBytes(const std::string &utf8, std::size_t n) {
  return GbkToUtf8(Utf8ToGbkCut(utf8, n));
}

} // namespace

std::string GetWindowsVersionText(const std::string &text) {
  utsname u{};
  // If uname fails, the text ends after "Linux ". With an empty text and release 6.8.0-45-generic,
  // the 22 bytes are cut to "Linux 6.8.0-45-gener".
  std::string release = ::uname(&u) == 0 ? u.release : "";
  // Records carry 20 bytes of it; cut here so every user sees the same text.
  return CutToBytes(text + "Linux " + release, 20);
}

bool DirectX9Present(const std::filesystem::path &devDir) {
  std::error_code ec;
  return std::filesystem::is_directory(devDir, ec);
}

bool HasVideoInputDevice(const std::filesystem::path &devDir) {
  std::error_code ec;
  // With the error code, a directory that cannot be opened yields no entries, so the answer is
  // false.
  for (const auto &entry : std::filesystem::directory_iterator(devDir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("video", 0) == 0 && IsCaptureDevice(entry.path())) {
      return true;
    }
  }
  return false;
}

void PlaySoundFile(const std::string &fileName) {
  std::function<void(const std::string &)> player;
  {
    std::lock_guard lock(PlayerLock());
    // Copied under the lock but called after it is released, so a slow player blocks nobody and a
    // player may itself call SetSoundFilePlayer.
    player = Player();
  }
  if (player) {
    try {
      player(fileName);
    } catch (...) {
      // A missing or unplayable file is not an error worth reporting.
    }
  }
}

void SetSoundFilePlayer(std::function<void(const std::string &)> player) {
  std::lock_guard lock(PlayerLock());
  Player() = std::move(player);
}

} // namespace zarvelin
