/*
 * Exercises the fake camera against a hand-moved clock and the V4L2 backend against an empty
 * directory and, where present, a real device. The fake tests add cameras or parse a setting text,
 * open a device and start it with a callback that runs on a capture thread. What the callback
 * collects is therefore atomic or under a mutex, and is compared after Stop. FakePicture can be
 * recomputed from the frame number, which lets the tests compare delivered frames byte for byte.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>

#include "shared/platform/camera_fake.h"
#include "shared/platform/camera_v4l2.h"
#include "tests/support/temp_dir.h"

namespace zarvelin {
namespace {

using namespace std::chrono_literals;

TEST(FakeCamera, FormatsChoiceAndDeliveredFormat) {
  ManualClock clock;
  FakeCameraBackend backend(clock);
  FakeCamera cam;
  // The fourth field makes SetFormat refuse the entry, as for 320 x 240; the fifth comes back as
  // the last field of DeliveredFormat.
  cam.formats = {
      {160, 120, 30, false, true}, {320, 240, 30, true, true}, {176, 144, 30, false, false}};
  cam.controls = {{1, "Brightness", 0, 255, 1, 128, 128}};
  backend.AddCamera(cam);
  ASSERT_EQ(backend.DeviceNames(), std::vector<std::string>{"Fake Camera"});
  std::string error;
  auto dev = backend.Open(0, &error);
  ASSERT_TRUE(dev) << error;
  ASSERT_EQ(dev->Formats().size(), 3u);
  EXPECT_EQ(dev->CurrentFormat()->width, 160);
  EXPECT_FALSE(dev->SetFormat(1)); // refused: 160 x 120 stays
  EXPECT_EQ(dev->DeliveredFormat(), (CameraFormat{kCameraBgr24, 160, 120, true}));
  EXPECT_TRUE(dev->SetFormatSize(176, 144));
  EXPECT_EQ(dev->DeliveredFormat(), (CameraFormat{kCameraBgr24, 176, 144, false}));
  EXPECT_FALSE(dev->SetFormatSize(640, 480));
  EXPECT_FALSE(dev->SetFormat(7));
  // The control's range is 0 to 255, so 999 is accepted but stored as 255. Below, id 2 fails
  // because the one control has id 1.
  EXPECT_TRUE(dev->SetControl(1, 999));
  EXPECT_EQ(dev->Controls()[0].value, 255); // clamped to the range
  EXPECT_FALSE(dev->SetControl(2, 1));
  // A single camera was added, so index 1 is past the end and must leave an error text.
  EXPECT_FALSE(backend.Open(1, &error));
  EXPECT_FALSE(error.empty());
}

TEST(FakeCamera, FailuresAsScripted) {
  ManualClock clock;
  FakeCameraBackend backend(clock);
  FakeCamera broken;
  broken.failOpen = true;
  FakeCamera noStart;
  noStart.failStart = true;
  // Open still succeeds for this camera; the failures show when the delivered format is asked for
  // and when it is started.
  noStart.failDelivery = true;
  backend.AddCamera(broken);
  backend.AddCamera(noStart);
  std::string error;
  EXPECT_FALSE(backend.Open(0, &error));
  auto dev = backend.Open(1, &error);
  ASSERT_TRUE(dev);
  EXPECT_FALSE(dev->DeliveredFormat());
  EXPECT_FALSE(dev->Start([](const CameraFrame &) {}));
  EXPECT_FALSE(dev->Running());
  // A refused start must not have launched a thread.
  EXPECT_EQ(backend.CaptureThreadsStarted(), 0);
}

// Frame n is due at the start time plus n x 1000 / 30 ms, rounded down: from 1000 that gives 1033
// for frame 1, 1100 for frame 3 and 2000 for frame 30. Computing from the start keeps rounding
// from adding up.
TEST(FakeCamera, FramesFollowTheClockOnTheCaptureThread) {
  ManualClock clock(1000);
  FakeCameraBackend backend(clock);
  backend.AddCamera({"Cam", {{176, 144, 30, false, true}}, {}, false, false, false, std::nullopt});
  auto dev = backend.Open(0, nullptr);
  ASSERT_TRUE(dev);
  std::mutex mu;
  std::vector<Millis> times;
  std::vector<std::uint64_t> seqs;
  std::atomic<bool> onCaller{false};
  std::vector<std::uint8_t> expected(176 * 144 * 3);
  std::atomic<bool> pictureOk{true};
  const auto caller = std::this_thread::get_id();
  // Runs on the capture thread, so it notes its findings in flags and lists that the test thread
  // checks at the end.
  ASSERT_TRUE(dev->Start([&](const CameraFrame &f) {
    if (std::this_thread::get_id() == caller)
      onCaller = true;
    std::vector<std::uint8_t> want(f.length);
    // Draws the same frame number again at the delivered size and stride; a wrong number or a
    // damaged buffer shows as a difference.
    FakeCameraBackend::FakePicture(f.sequence, f.width, f.height, want.data(), f.stride);
    if (f.width != 176 || f.height != 144 || f.stride != 176 * 3 ||
        std::memcmp(want.data(), f.data, f.length) != 0) {
      pictureOk = false;
    }
    std::lock_guard lock(mu);
    times.push_back(f.time);
    seqs.push_back(f.sequence);
  }));
  EXPECT_FALSE(dev->Start([](const CameraFrame &) {})); // one thread per device
  // Frame 0 is due at once, without moving the clock.
  ASSERT_TRUE(backend.WaitForFrames(1, 5s));
  // Nothing more until the clock moves.
  clock.Advance(32);
  // The clock stands at 1032, one millisecond short of frame 1. The real pause gives the capture
  // thread time to deliver a frame too early, if it would.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(backend.FramesDelivered(), 1u);
  clock.Advance(1);
  ASSERT_TRUE(backend.WaitForFrames(2, 5s));
  clock.Advance(967); // to 2000: frames up to number 30
  // Frames 0 to 30 make 31; the jump over many due times must deliver each of them rather than
  // just the latest.
  ASSERT_TRUE(backend.WaitForFrames(31, 5s));
  dev->Stop();
  EXPECT_FALSE(dev->Running());
  EXPECT_EQ(backend.CaptureThreadsRunning(), 0);
  const auto after = backend.FramesDelivered();
  // Another 1000 ms would make 30 more frames due, so a thread still running would show in the
  // count.
  clock.Advance(1000);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(backend.FramesDelivered(), after); // nothing after Stop
  std::lock_guard lock(mu);
  ASSERT_EQ(times.size(), 31u);
  EXPECT_EQ(times[0], 1000);
  EXPECT_EQ(times[1], 1033);
  EXPECT_EQ(times[3], 1100);
  EXPECT_EQ(times[30], 2000);
  EXPECT_EQ(seqs[30], 30u);
  EXPECT_FALSE(onCaller);
  EXPECT_TRUE(pictureOk);
}

TEST(FakeCamera, PicturesMove) {
  std::vector<std::uint8_t> a(64 * 48 * 3), b(a.size());
  FakeCameraBackend::FakePicture(0, 64, 48, a.data(), 64 * 3);
  FakeCameraBackend::FakePicture(1, 64, 48, b.data(), 64 * 3);
  EXPECT_NE(a, b);
  // Drawing frame 0 again over frame 1 must restore the first picture exactly: the result depends
  // on the number, not on earlier calls or the buffer's old content.
  FakeCameraBackend::FakePicture(0, 64, 48, b.data(), 64 * 3);
  EXPECT_EQ(a, b);
}

// The share of `colour` (0xRRGGBB) among the pixels of a BGR picture.
double ColourShare(const std::vector<std::uint8_t> &bgr, std::uint32_t colour) {
  std::size_t same = 0;
  std::size_t pixels = 0;
  // Expects rows without padding, since it steps through the whole buffer three bytes at a time.
  for (std::size_t i = 0; i + 2 < bgr.size(); i += 3) {
    // The bytes lie blue first, so 00 00 FF in memory becomes 0xFF0000.
    const std::uint32_t rgb =
        std::uint32_t(bgr[i + 2]) << 16 | std::uint32_t(bgr[i + 1]) << 8 | std::uint32_t(bgr[i]);
    same += rgb == colour ? 1 : 0;
    ++pixels;
  }
  // An empty picture would give 0.0 / 0.0, which is not a number and fails the comparisons of the
  // callers.
  return static_cast<double>(same) / static_cast<double>(pixels);
}

TEST(FakeCamera, ColouredPicturesAreThatColourAndStillMove) {
  for (std::uint32_t colour : {0xff0000U, 0x0000ffU, 0x808080U, 0x000000U, 0xffffffU}) {
    std::vector<std::uint8_t> a(176 * 144 * 3), b(a.size());
    FakeCameraBackend::FakePicture(0, 176, 144, a.data(), 176 * 3, colour);
    FakeCameraBackend::FakePicture(5, 176, 144, b.data(), 176 * 3, colour);
    EXPECT_NE(a, b) << std::hex << colour;
    // All but the square (36 x 36 of 176 x 144) is the colour; the square
    // is the colour with every channel half the range away.
    EXPECT_GT(ColourShare(a, colour), 0.9) << std::hex << colour;
    // The XOR flips the top bit of each channel, which moves it by 128: 0xff0000 becomes 0x7f8080.
    const double square = ColourShare(a, colour ^ 0x808080U);
    // 1296 of 25344 pixels is about 0.051, which leaves about 0.949 for the colour itself, above
    // the 0.9 asked for.
    EXPECT_NEAR(square, 36.0 * 36.0 / (176.0 * 144.0), 1e-9) << std::hex << colour;
  }
}

TEST(FakeCamera, SettingText) {
  ManualClock clock(1000);
  struct Case {
    const char *spec;
    std::vector<std::pair<int, int>> sizes;
    std::optional<std::uint32_t> colour;
  };
  // Without sizes the text means 176 x 144. Sizes keep their written order, the rate follows them
  // after @, and the colour comes last after #, in either letter case. The rate is parsed here but
  // not compared.
  const Case good[] = {
      {"fake", {{176, 144}}, std::nullopt},
      {"fake:160x120,176x144,320x240@30", {{160, 120}, {176, 144}, {320, 240}}, std::nullopt},
      {"fake:640x480", {{640, 480}}, std::nullopt},
      {"fake#ff0000", {{176, 144}}, 0xff0000},
      {"fake#00FF7f", {{176, 144}}, 0x00ff7f},
      {"fake:160x120,320x240@15#0000ff", {{160, 120}, {320, 240}}, 0x0000ff},
      {"fake:320x240#123456", {{320, 240}}, 0x123456},
  };
  for (const Case &c : good) {
    auto b = FakeCameraBackend::FromSpec(c.spec, clock);
    ASSERT_TRUE(b) << c.spec;
    auto dev = b->Open(0, nullptr);
    ASSERT_TRUE(dev);
    std::vector<std::pair<int, int>> sizes;
    for (const CameraFormat &f : dev->Formats())
      sizes.emplace_back(f.width, f.height);
    EXPECT_EQ(sizes, c.sizes) << c.spec;
    // The first frame (due at once) is the picture of that colour, or the
    // colour field without one.
    std::mutex mu;
    std::vector<std::uint8_t> got;
    std::vector<std::uint8_t> want;
    ASSERT_TRUE(dev->Start([&](const CameraFrame &f) {
      std::lock_guard lock(mu);
      // Keeps the first frame and its expected picture as a pair, even if the callback should run
      // again.
      if (got.empty()) {
        got.assign(f.data, f.data + f.length);
        want.resize(f.length);
        FakeCameraBackend::FakePicture(f.sequence, f.width, f.height, want.data(), f.stride,
                                       c.colour);
      }
    }));
    ASSERT_TRUE(b->WaitForFrames(1, 5s)) << c.spec;
    // Ends the capture thread before its results are read and the locals it refers to go away.
    dev->Stop();
    std::lock_guard lock(mu);
    EXPECT_EQ(got, want) << c.spec;
    if (c.colour) {
      EXPECT_GT(ColourShare(got, *c.colour), 0.9) << c.spec;
    }
  }
  // Near misses of the good texts: missing or unfinished sizes, a zero or non-numeric rate, an odd
  // or huge width, and colours that are not exactly six hex digits. The signed ones matter because
  // common number parsers accept a leading + or -.
  for (const char *bad : {"",
                          "real",
                          "fake:",
                          "fake:160",
                          "fake:160x120@0",
                          "fake:160x120@x",
                          "fake:99999x2",
                          "fake:161x120",
                          "fake:160x120,",
                          "fake#",
                          "fake#ff00",
                          "fake#ff00000",
                          "fake#gg0000",
                          "fake#-f0000",
                          "fake#+f0000",
                          "fake#ff0000#00ff00",
                          "fake:#ff0000",
                          "fake:160x120#",
                          "real#ff0000",
                          "fake #ff0000"}) {
    EXPECT_FALSE(FakeCameraBackend::FromSpec(bad, clock)) << bad;
  }
}

TEST(V4l2Camera, NoDevicesListsNothingWithoutError) {
  test::TempDir dir("v4l2");
  // Points the backend at an empty directory, so the result does not depend on cameras of the
  // machine.
  V4l2CameraBackend empty(dir.path().string());
  EXPECT_TRUE(empty.DeviceNames().empty());
  EXPECT_FALSE(HasVideoInputDevice(empty));
  std::string error;
  EXPECT_FALSE(empty.Open(0, &error));
  EXPECT_FALSE(error.empty());
  // A node that is not a video device is skipped.
  test::WriteFileBytes(dir / "video0", "not a device");
  EXPECT_TRUE(empty.DeviceNames().empty());
}

TEST(V4l2Camera, CapturesFromARealCameraWhereOneExists) {
  V4l2CameraBackend backend;
  if (backend.DeviceNames().empty())
    GTEST_SKIP() << "no camera on this machine";
  std::string error;
  auto dev = backend.Open(0, &error);
  ASSERT_TRUE(dev) << error;
  ASSERT_FALSE(dev->Formats().empty());
  auto delivered = dev->DeliveredFormat();
  // The callback below reads the width through this optional, so it has to hold a value before the
  // capture starts.
  ASSERT_TRUE(delivered);
  std::atomic<int> frames{0};
  ASSERT_TRUE(dev->Start([&](const CameraFrame &f) {
    if (f.width == delivered->width && f.data != nullptr)
      ++frames;
  }));
  // Polls for at most 300 x 10 ms, about three seconds, and leaves as soon as three frames have
  // arrived.
  for (int i = 0; i < 300 && frames < 3; ++i)
    std::this_thread::sleep_for(10ms);
  // The callback refers to locals of this test, so capturing ends before they go out of scope.
  dev->Stop();
  EXPECT_GE(frames.load(), 3);
}

} // namespace
} // namespace zarvelin
