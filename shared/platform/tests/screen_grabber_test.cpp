/*
 * Tests screen grabbing at three levels: a real X server, the pixel conversion alone, and the fake
 * grabber. For the real one, the test starts its own Xvfb, fills the root window with one colour
 * over its own connection, and lets a grabber on another thread read it back with each of the two
 * methods. The conversion tests feed hand-written bytes in several layouts and expect the same
 * blue, green, red, zero output. The server test is skipped when Xvfb is not found on the PATH.
 */
#include "shared/platform/screen_grabber.h"

#include <gtest/gtest.h>

// After gtest: Xlib's macros (None, Bool, Status) would break its headers.
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

extern char **environ;

using namespace zarvelin;

namespace {

// The pixel at (x, y) of a grab as (r, g, b).
std::array<int, 3> Rgb(const TScreenGrab &g, int x, int y) {
  // Four bytes a pixel, rows without padding: in a 640 wide grab, (1, 2) starts at byte (2 * 640 +
  // 1) * 4 = 5124. Blue comes first in memory, so the bytes are read backwards.
  const std::uint8_t *p = g.Bgrx.data() + (static_cast<std::size_t>(y) * g.Width + x) * 4;
  return {p[2], p[1], p[0]};
}

// An Xvfb of our own, 640 x 480 x 24, on a display number it picks itself.
class Xvfb {
public:
  // Starts the server with the write end of a pipe and waits until it has written its display
  // number and a newline there. A failure on the way leaves the name empty, which the test checks.
  Xvfb() {
    int fds[2];
    if (pipe(fds) != 0) {
      return;
    }
    const std::string fdText = std::to_string(fds[1]);
    const char *argv[] = {"Xvfb",       "-displayfd", fdText.c_str(), "-screen", "0",
                          "640x480x24", "-nolisten",  "tcp",          nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child keeps the write end under the same descriptor number, which is why that number can
    // be passed to it as text.
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, "Xvfb", &actions, nullptr, const_cast<char **>(argv), environ) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    // Our copy of the write end must be closed before reading. Otherwise a server that dies early
    // would not give an end of file, and the loop would run to its deadline.
    close(fds[1]);
    if (pid_ > 0) {
      std::string number;
      pollfd p{fds[0], POLLIN, 0};
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      // Waiting in slices of 200 ms lets the 20 second deadline be checked while the server is
      // silent.
      while (std::chrono::steady_clock::now() < deadline && poll(&p, 1, 200) >= 0) {
        char c = 0;
        // A hang-up is let through as well, so that the read below meets the end of file and ends
        // the loop.
        if ((p.revents & (POLLIN | POLLHUP)) == 0) {
          continue;
        }
        if (read(fds[0], &c, 1) != 1 || c == '\n') {
          break;
        }
        number += c;
      }
      if (!number.empty()) {
        name_ = ":" + number;
      }
    }
    close(fds[0]);
  }
  ~Xvfb() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      // Reaps the child, so that no zombie stays behind and the server has ended before the test
      // goes on.
      waitpid(pid_, nullptr, 0);
    }
  }
  // A copy would signal and wait for the same process a second time.
  Xvfb(const Xvfb &) = delete;
  Xvfb &operator=(const Xvfb &) = delete;

  // Empty when the server did not start.
  const std::string &Name() const { return name_; }

private:
  pid_t pid_ = -1;
  std::string name_;
};

bool HaveXvfb() {
  const char *path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  // With "/a:/b" the ends are 2 and 5; start then becomes 6, past the size of 5, and the loop
  // stops.
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) {
      end = dirs.size();
    }
    const std::string file = dirs.substr(start, end - start) + "/Xvfb";
    if (access(file.c_str(), X_OK) == 0) {
      return true;
    }
    start = end + 1;
  }
  return false;
}

} // namespace

TEST(X11ScreenGrabber, GrabsAFilledRootWithAndWithoutSharedMemory) {
  if (!HaveXvfb()) {
    GTEST_SKIP() << "Xvfb is not installed";
  }
  Xvfb server;
  ASSERT_FALSE(server.Name().empty()) << "Xvfb did not start";

  // Fill the root through Xlib on a connection of the test's own.
  ::Display *dpy = XOpenDisplay(server.Name().c_str());
  ASSERT_NE(dpy, nullptr);
  const int screen = DefaultScreen(dpy);
  ::Window root = RootWindow(dpy, screen);
  XColor colour{};
  // X colours have 16 bits a channel. Multiplying by 257 repeats the byte, 12 becoming 0x0C0C, so
  // the top eight bits are still 12.
  colour.red = 12 * 257;
  colour.green = 34 * 257;
  colour.blue = 56 * 257;
  ASSERT_NE(XAllocColor(dpy, DefaultColormap(dpy, screen), &colour), 0);
  GC gc = XCreateGC(dpy, root, 0, nullptr);
  XSetForeground(dpy, gc, colour.pixel);
  // Without this mode the fill would be clipped by child windows of the root.
  XSetSubwindowMode(dpy, gc, IncludeInferiors);
  XFillRectangle(dpy, root, gc, 0, 0, 640, 480);
  // Waits until the server has done the fill. The grabber uses another connection, and requests on
  // two connections have no fixed order.
  XSync(dpy, False);

  for (auto method :
       {TX11ScreenGrabber::Method::SharedMemory, TX11ScreenGrabber::Method::GetImage}) {
    SCOPED_TRACE(method == TX11ScreenGrabber::Method::SharedMemory ? "MIT-SHM" : "XGetImage");
    TScreenGrab grab;
    bool opened = false;
    bool usedShm = false;
    bool grabbed = false;
    // The grabber lives on a thread of its own, with its own connection.
    std::thread t([&] {
      auto grabber = TX11ScreenGrabber::Open(server.Name().c_str(), method);
      if (!grabber) {
        return;
      }
      opened = true;
      usedShm = grabber->UsesSharedMemory();
      grabbed = grabber->Grab(grab);
    });
    // The join makes the thread's results readable here without a lock; the checks on them come
    // after it.
    t.join();
    ASSERT_TRUE(opened);
    EXPECT_EQ(usedShm, method == TX11ScreenGrabber::Method::SharedMemory);
    ASSERT_TRUE(grabbed);
    ASSERT_EQ(grab.Width, 640);
    ASSERT_EQ(grab.Height, 480);
    ASSERT_EQ(grab.Bgrx.size(), 640u * 480u * 4u);
    // Counting gives one failure message instead of up to 307200.
    int wrong = 0;
    for (int y = 0; y < 480; ++y) {
      for (int x = 0; x < 640; ++x) {
        wrong += Rgb(grab, x, y) != std::array<int, 3>{12, 34, 56} ? 1 : 0;
      }
    }
    EXPECT_EQ(wrong, 0);
  }
  XFreeGC(dpy, gc);
  XCloseDisplay(dpy);
}

TEST(X11ScreenGrabber, WithoutADisplayOpensNothing) {
  std::string error;
  EXPECT_FALSE(TX11ScreenGrabber::Open(":4711", TX11ScreenGrabber::Method::Auto, &error));
  EXPECT_FALSE(error.empty());
}

TEST(ScreenGrabber, ConvertsTwentyFourAndThirtyTwoBitLayouts) {
  // One row of two pixels, (1, 2, 3) and (250, 128, 7), padded rows.
  struct Case {
    const char *name;
    // In order: bits per pixel, bytes per line, whether the most significant byte comes first,
    // then the red, green and blue masks.
    TXPixelLayout layout;
    std::vector<std::uint8_t> bytes;
  };
  const std::vector<Case> cases = {
      {"32 bit, LSB first", {32, 8, false, 0xFF0000, 0xFF00, 0xFF}, {3, 2, 1, 0, 7, 128, 250, 0}},
      {"32 bit, MSB first", {32, 8, true, 0xFF0000, 0xFF00, 0xFF}, {0, 1, 2, 3, 0, 250, 128, 7}},
      {"32 bit, BGR masks", {32, 8, false, 0xFF, 0xFF00, 0xFF0000}, {1, 2, 3, 0, 250, 128, 7, 0}},
      {"24 bit, LSB first, padded",
       {24, 8, false, 0xFF0000, 0xFF00, 0xFF},
       {3, 2, 1, 7, 128, 250, 0xEE, 0xEE}},
      {"24 bit, MSB first", {24, 6, true, 0xFF0000, 0xFF00, 0xFF}, {1, 2, 3, 250, 128, 7}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The filler 0xAA shows a byte the conversion left unwritten, the fourth one of each pixel
    // included.
    std::vector<std::uint8_t> out(8, 0xAA);
    ASSERT_TRUE(ConvertXPixels(c.bytes.data(), c.bytes.size(), 2, 1, c.layout, out.data()));
    EXPECT_EQ(out, (std::vector<std::uint8_t>{3, 2, 1, 0, 7, 128, 250, 0}));
  }
}

TEST(ScreenGrabber, RefusesLayoutsItCannotRead) {
  std::vector<std::uint8_t> bytes(64, 0);
  std::vector<std::uint8_t> out(64, 0);
  const TXPixelLayout good{32, 8, false, 0xFF0000, 0xFF00, 0xFF};
  // Two rows of 8 bytes need exactly 16, so this is the smallest buffer that passes.
  EXPECT_TRUE(ConvertXPixels(bytes.data(), 16, 2, 2, good, out.data()));
  // Too few bytes for the second row.
  EXPECT_FALSE(ConvertXPixels(bytes.data(), 15, 2, 2, good, out.data()));
  TXPixelLayout l = good;
  l.BitsPerPixel = 16;
  EXPECT_FALSE(ConvertXPixels(bytes.data(), 64, 2, 2, l, out.data()));
  l = good;
  l.RedMask = 0xF800; // a 5-bit channel
  EXPECT_FALSE(ConvertXPixels(bytes.data(), 64, 2, 2, l, out.data()));
  l = good;
  l.BytesPerLine = 4; // shorter than a row
  EXPECT_FALSE(ConvertXPixels(bytes.data(), 64, 2, 2, l, out.data()));
}

TEST(FakeScreenGrabber, PatternMovesAndFixedPicturesRepeatTheLast) {
  TFakeScreenGrabber moving(64, 48);
  TScreenGrab a;
  TScreenGrab b;
  ASSERT_TRUE(moving.Grab(a));
  ASSERT_TRUE(moving.Grab(b));
  EXPECT_EQ(a.Width, 64);
  EXPECT_EQ(a.Height, 48);
  EXPECT_EQ(a.Bgrx.size(), 64u * 48u * 4u);
  EXPECT_NE(a.Bgrx, b.Bgrx);
  std::vector<std::uint8_t> again(a.Bgrx.size());
  // Frame 0 of the pattern must equal the first grab, which ties the grabber's sequence to the
  // frame number.
  TFakeScreenGrabber::Pattern(0, 64, 48, again.data());
  EXPECT_EQ(again, a.Bgrx);

  TScreenGrab red{2, 1, {0, 0, 255, 0, 0, 0, 255, 0}};
  TScreenGrab blue{2, 1, {255, 0, 0, 0, 255, 0, 0, 0}};
  TFakeScreenGrabber fixed({red, blue});
  TScreenGrab g;
  // The third grab finds no further picture and gets the last one again.
  for (const TScreenGrab *want : {&red, &blue, &blue}) {
    ASSERT_TRUE(fixed.Grab(g));
    EXPECT_EQ(g.Bgrx, want->Bgrx);
  }
  EXPECT_EQ(fixed.Grabs(), 3u);

  TFakeScreenGrabber empty(0, 0);
  EXPECT_FALSE(empty.Grab(g));
}
