// The capture sources: the stand-in pattern (its header, key frames every
// 30 frames, a picture that decodes back to its source) and the capture
// control through its typed interface on the fake camera.
#include "client/media/capture_source.h"

#include <QCoreApplication>
#include <QWidget>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "client/media/video_path.h"
#include "controls/ostrela/ostrela_control.h"
#include "shared/deaudio/audio_device_fake.h"
#include "shared/media/test_pattern.h"
#include "shared/media/xvid_codec.h"
#include "shared/platform/camera_fake.h"

namespace zarvelin {
namespace {

using namespace std::chrono_literals;

struct RaisedFrame {
  std::vector<std::uint8_t> data;
  std::int32_t type = 0;
};

// Collects what a source raises (capture thread) for the test's thread.
struct Collector {
  void Hook(TCaptureSource &source) {
    source.SetOnBufferData([this](const std::uint8_t *b, std::int32_t n, std::int32_t type) {
      std::lock_guard lock(mu);
      frames.push_back({std::vector<std::uint8_t>(b, b + n), type});
    });
  }
  std::size_t Count() {
    std::lock_guard lock(mu);
    return frames.size();
  }
  bool WaitFor(std::size_t n, std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (Count() < n) {
      if (std::chrono::steady_clock::now() > end) {
        return false;
      }
      QCoreApplication::processEvents();
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
  std::mutex mu;
  std::vector<RaisedFrame> frames;
};

TEST(PatternCaptureSource, RaisesXvidFramesWithAKeyFrameEveryThirty) {
  QWidget parent;
  TPatternCaptureSource source(&parent, 0);
  source.SetBitmapWidth(320);
  EXPECT_EQ(source.BitmapWidth(), 176);
  source.SetBitmapWidth(160);
  EXPECT_EQ(source.BitmapWidth(), 160);
  const TCaptureHead head = source.GetBitmaphead();
  if (!head.Camera) {
    GTEST_SKIP() << "xvidcore cannot be loaded on this machine";
  }
  ASSERT_TRUE(head.Header.has_value());
  EXPECT_EQ(head.Header->biWidth, 176);
  EXPECT_EQ(head.Header->biHeight, 144);
  EXPECT_EQ(head.Header->biBitCount, 24);
  EXPECT_EQ(head.Header->biCompression, kBiRgb);
  EXPECT_EQ(source.Widget()->parent(), &parent);

  Collector got;
  got.Hook(source);
  source.StartVideo();
  ASSERT_TRUE(got.WaitFor(61));
  source.StopVideo();
  const std::size_t atStop = got.Count();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(got.Count(), atStop); // nothing after StopVideo returned
  EXPECT_EQ(source.FramesRaised(), static_cast<std::int64_t>(atStop));
  for (std::size_t i = 0; i < 61; ++i) {
    EXPECT_EQ(got.frames[i].type, i % 30 == 0 ? 1 : 0) << i;
  }

  // The frames decode back to the pictures they came from.
  TZarvelinXVIDClass codec;
  ASSERT_TRUE(codec.Open(320, 240, 15));
  TXvidFrameDecoder decoder(codec);
  for (int t = 0; t < 3; ++t) {
    TDecodedPicture picture;
    ASSERT_TRUE(decoder.Decode(got.frames[static_cast<std::size_t>(t)].data, picture)) << t;
    ASSERT_EQ(picture.Width, 176);
    ASSERT_EQ(picture.Height, 144);
    const auto source = TPatternCaptureSource::Picture(t);
    ASSERT_EQ(picture.Length, source.size());
    EXPECT_GT(PicturePsnrDb(picture.Bits, source.data(), source.size()), 25.0) << t;
  }

  // A receiver that joins late starts at the next key frame: it carries
  // the stream's header again.
  TZarvelinXVIDClass late;
  ASSERT_TRUE(late.Open(160, 120, 15));
  TXvidFrameDecoder lateDecoder(late);
  TDecodedPicture picture;
  ASSERT_TRUE(lateDecoder.Decode(got.frames[30].data, picture));
  EXPECT_EQ(picture.Width, 176);
  const auto key30 = TPatternCaptureSource::Picture(30);
  EXPECT_GT(PicturePsnrDb(picture.Bits, key30.data(), key30.size()), 25.0);

  // A new start begins again with a key frame.
  got.frames.clear();
  source.StartVideo();
  ASSERT_TRUE(got.WaitFor(1));
  source.StopVideo();
  EXPECT_EQ(got.frames[0].type, 1);
}

TEST(PatternCaptureSource, DestroyedWhileRunningWithItsParentGoneFirst) {
  auto parent = std::make_unique<QWidget>();
  TPatternCaptureSource source(parent.get(), 1);
  if (!source.GetBitmaphead().Camera) {
    GTEST_SKIP() << "xvidcore cannot be loaded on this machine";
  }
  Collector got;
  got.Hook(source);
  source.StartVideo();
  ASSERT_TRUE(got.WaitFor(3));
  parent.reset(); // the preview goes with it; the capture thread keeps on
  EXPECT_EQ(source.Widget(), nullptr);
  const std::size_t n = got.Count();
  ASSERT_TRUE(got.WaitFor(n + 2));
  QCoreApplication::processEvents(); // repaint requests for a gone widget
  source.StopVideo();
}

class OstrelaCaptureSourceTest : public ::testing::Test {
protected:
  OstrelaDeps Deps() {
    OstrelaDeps deps;
    deps.camera = &camera;
    deps.audio = &audio;
    deps.clock = &clock;
    deps.makeEncoder = [] { return MakeXvidCaptureEncoder(); };
    return deps;
  }
  ManualClock clock;
  FakeCameraBackend camera{clock};
  ManualClock audioClock;
  FakeAudioBackend audio{audioClock};
  QWidget parent;
};

TEST_F(OstrelaCaptureSourceTest, WithoutACameraThereIsNoHeader) {
  TOstrelaCaptureSource source(Deps(), &parent);
  EXPECT_FALSE(source.GetBitmaphead().Camera);
  EXPECT_EQ(source.Widget()->parent(), &parent);
}

TEST_F(OstrelaCaptureSourceTest, DrivesTheControlAndForwardsItsFrames) {
  camera.AddCamera(FakeCamera{});
  TOstrelaCaptureSource source(Deps(), &parent);
  source.SetBitmapWidth(320);
  EXPECT_EQ(source.BitmapWidth(), 176);
  source.SetAudio(0);
  EXPECT_EQ(source.Audio(), 0);
  source.SetVideoIndex(0);
  EXPECT_EQ(source.VideoIndex(), 0);
  const TCaptureHead head = source.GetBitmaphead();
  ASSERT_TRUE(head.Camera);
  ASSERT_TRUE(head.Header.has_value());
  EXPECT_EQ(head.Header->biWidth, 176);
  source.SetSize(160, 120);
  EXPECT_EQ(source.Widget()->size(), QSize(160, 120));
  source.SetVisible(false);
  EXPECT_TRUE(source.Widget()->isHidden());

  Collector got;
  got.Hook(source);
  source.StartVideo();
  // The capture starts from the control's queue; the fake camera runs on
  // the test's clock.
  std::atomic<bool> done{false};
  std::thread driver([&] {
    while (!done) {
      clock.Advance(100);
      std::this_thread::sleep_for(2ms);
    }
  });
  const bool arrived = got.WaitFor(2);
  source.StopVideo();
  done = true;
  driver.join();
  ASSERT_TRUE(arrived);
  const std::size_t atStop = got.Count();
  EXPECT_EQ(got.frames[0].type, 1); // the first frame is a key frame
  EXPECT_FALSE(got.frames[0].data.empty());
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(got.Count(), atStop);
}

} // namespace
} // namespace zarvelin
