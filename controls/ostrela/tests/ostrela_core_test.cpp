/*
 * Tests the control's core and its capture-format choice over fakes, so that camera, sound and
 * time move as a test tells them. A test adds devices to the fakes, calls Make, then StartVideo;
 * capture itself begins when RunQueue runs the task that call posted. RunCameraUntil then steps
 * the clock from frame to frame, while the callbacks gather frames, headers, previews and sound
 * blocks for the checks. Encoded frames arrive on another thread, so their list is read under mu_.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <thread>

#include "controls/ostrela/ostrela_core.h"
#include "shared/base/manual_ui_dispatcher.h"
#include "shared/deaudio/audio_device_fake.h"
#include "shared/platform/camera_fake.h"

namespace zarvelin {
namespace {

using namespace std::chrono_literals;

// From {1280, 2000} with 160 wanted the distances are 1120 and 1840, so neither is near enough and
// index 0 stays. From {2000, 1100} with 176 wanted they are 1824 and 924, so the second wins. An
// empty list gives 0 as well, so the result alone does not prove that a format exists.
TEST(OstrelaFormatChoice, NearestWidthFirstOfEqualsAndWithin999) {
  auto formats = [](std::initializer_list<int> widths) {
    std::vector<CameraFormat> out;
    for (int w : widths)
      out.push_back({kCameraYuyv, w, w * 3 / 4, true});
    return out;
  };
  struct Case {
    std::vector<CameraFormat> list;
    int wanted;
    std::size_t chosen;
  };
  const Case cases[] = {
      {formats({160, 176, 320}), 176, 1}, {formats({160, 176, 320}), 160, 0},
      {formats({320, 320}), 176, 0},      {formats({1280, 2000}), 160, 0},
      {formats({2000, 1100}), 176, 1},    {formats({}), 176, 0},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(ChooseCaptureFormat(c.list, c.wanted), c.chosen)
        << c.wanted << " of " << c.list.size();
  }
}

// The control's parts over fakes: a manual clock that times the camera, a
// manual queue standing for the control's thread, and the real encoder
// unless a test gives another.
class OstrelaCoreTest : public ::testing::Test {
protected:
  struct Frame {
    std::vector<std::uint8_t> data;
    std::int32_t type;
    Millis time;
    std::thread::id thread;
  };

  // Builds the core over the fixture's fakes, which it gets as plain pointers. A second call in
  // one test builds the new core before the old one is destroyed, and the recorded frames, headers
  // and counts carry over, so such a test has to expect sums or compare with earlier values.
  void Make(std::function<std::unique_ptr<CaptureEncoder>()> encoder = [] {
    return MakeXvidCaptureEncoder();
  }) {
    OstrelaDeps deps;
    deps.camera = &camera_;
    deps.audio = &audio_;
    deps.dispatcher = &queue_;
    deps.clock = &clock_;
    deps.makeEncoder = std::move(encoder);
    OstrelaEvents events;
    events.onBufferData = [this](const std::uint8_t *d, std::int32_t n, std::int32_t type) {
      // The list may be read by the test thread while this runs. The bytes are copied so that the
      // record does not depend on how long the buffer lives.
      std::lock_guard lock(mu_);
      frames_.push_back(
          {std::vector<std::uint8_t>(d, d + n), type, clock_.NowMs(), std::this_thread::get_id()});
    };
    events.onBitmapHead = [this](const std::uint8_t *h) { heads_.push_back(h); };
    events.onAudioData = [this](const std::uint8_t *, std::int32_t n) {
      audioBlocks_.push_back(n);
    };
    events.onPreview = [this](const CameraFrame &) { ++previews_; };
    core_ = std::make_unique<OstrelaCore>(std::move(deps), std::move(events));
  }

  // Moves the clock to `until` frame by frame (30 frames/s), waiting for
  // each frame to be handled.
  void RunCameraUntil(Millis until) {
    for (;;) {
      const std::uint64_t total = camera_.FramesDelivered();
      const std::uint64_t n = total - base_;
      // Frame n is due n * 1000 / 30 whole milliseconds after the start: 0, 33, 66, 100.
      // Multiplying first keeps the rounding from adding up. With start_ 0 and `until` 250, frames
      // 0 to 7 are run (the last at 233) and frame 8, due at 266, ends the loop.
      const Millis due = static_cast<Millis>(n * 1000 / 30) + start_;
      if (due >= until)
        break;
      if (due > clock_.NowMs())
        clock_.Advance(due - clock_.NowMs());
      // The clock stands still until the frame has been handled, so the time recorded with a frame
      // is its due time. A failed ASSERT leaves this helper only; the calling test goes on.
      ASSERT_TRUE(camera_.WaitForFrames(total + 1, 10s));
    }
  }

  // Runs the control's queue: the posted start of capture, whose frames
  // count from now.
  std::size_t RunQueue() {
    // Both marks are taken before the queue runs, because the task in it may start the camera, and
    // a first frame delivered during the run would otherwise be counted into base_.
    start_ = clock_.NowMs();
    base_ = camera_.FramesDelivered();
    return queue_.RunPending();
  }

  std::size_t FrameCount() {
    std::lock_guard lock(mu_);
    return frames_.size();
  }

  ManualClock clock_;
  Millis start_ = 0;
  std::uint64_t base_ = 0;
  FakeCameraBackend camera_{clock_};
  ManualClock audioClock_;
  FakeAudioBackend audio_{audioClock_};
  ManualUiDispatcher queue_;
  std::mutex mu_;
  std::vector<Frame> frames_;
  std::vector<const std::uint8_t *> heads_;
  std::vector<std::int32_t> audioBlocks_;
  std::atomic<int> previews_{0};
  // Declared last and so destroyed first, while the fakes, the queue, the mutex and the lists its
  // callbacks use still exist.
  std::unique_ptr<OstrelaCore> core_;
};

// The order of `sizes` is the order of the camera's formats, which decides between equal widths.
// With `plain` false the camera is found but its header comes back null.
FakeCamera Cam(std::string name, std::vector<std::pair<int, int>> sizes, bool plain = true) {
  FakeCamera c;
  c.name = std::move(name);
  c.formats.clear();
  for (auto [w, h] : sizes)
    c.formats.push_back({w, h, 30, false, plain});
  return c;
}

TEST_F(OstrelaCoreTest, BitmapWidthNeverExceeds176) {
  Make();
  EXPECT_EQ(core_->BitmapWidth(), 176);
  core_->SetBitmapWidth(320);
  EXPECT_EQ(core_->BitmapWidth(), 176);
  core_->SetBitmapWidth(160);
  EXPECT_EQ(core_->BitmapWidth(), 160);
}

TEST_F(OstrelaCoreTest, HeaderOfTheNegotiatedFormatWithNothingRunning) {
  camera_.AddCamera(Cam("A", {{160, 120}, {176, 144}, {320, 240}}));
  Make();
  auto h = core_->GetBitmaphead();
  // Two levels: the optional is empty when there is no camera, and the pointer inside is null when
  // a camera is there but gives no header.
  ASSERT_TRUE(h && *h);
  auto parsed = ParseBitmapInfoHeader(*h, 40);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->biSize, 40u);
  EXPECT_EQ(parsed->biWidth, 176);
  EXPECT_EQ(parsed->biHeight, 144);
  EXPECT_EQ(parsed->biPlanes, 1);
  EXPECT_EQ(parsed->biBitCount, 24);
  EXPECT_EQ(parsed->biCompression, 0u);
  // 176 * 144 * 3 bytes; a row of 528 is a multiple of four and needs no padding.
  EXPECT_EQ(parsed->biSizeImage, 76032u);
  EXPECT_EQ(parsed->biXPelsPerMeter, 0);
  EXPECT_EQ(parsed->biClrImportant, 0u);
  EXPECT_FALSE(core_->VideoActivex());
  EXPECT_EQ(camera_.CaptureThreadsStarted(), 0);
  EXPECT_TRUE(heads_.empty()); // no event from GetBitmaphead
  core_->SetBitmapWidth(160);
  EXPECT_EQ(ParseBitmapInfoHeader(*core_->GetBitmaphead(), 40)->biWidth, 160);
}

TEST_F(OstrelaCoreTest, VideoIndexBeyondTheCamerasFallsBackToTheFirst) {
  camera_.AddCamera(Cam("A", {{176, 144}}));
  camera_.AddCamera(Cam("B", {{320, 240}}));
  Make();
  core_->SetVideoIndex(5);
  core_->StartVideo();
  // Starting writes the index back: 5 lies past the two cameras and reads 0 afterwards. The later
  // change to 1 shows in GetBitmaphead without another start.
  EXPECT_EQ(core_->VideoIndex(), 0);
  ASSERT_EQ(heads_.size(), 1u);
  EXPECT_EQ(ParseBitmapInfoHeader(heads_[0], 40)->biWidth, 176);
  core_->SetVideoIndex(1);
  EXPECT_EQ(ParseBitmapInfoHeader(*core_->GetBitmaphead(), 40)->biWidth, 320);
}

TEST_F(OstrelaCoreTest, NoCameraSucceedsSilently) {
  Make();
  core_->StartVideo();
  EXPECT_EQ(queue_.PendingCount(), 0u);
  EXPECT_FALSE(core_->GetBitmaphead().has_value());
  EXPECT_TRUE(heads_.empty());
  EXPECT_FALSE(core_->VideoActivex());
}

TEST_F(OstrelaCoreTest, FormatThatIsNotPlainGivesZero) {
  camera_.AddCamera(Cam("A", {{176, 144}}, false));
  Make();
  auto h = core_->GetBitmaphead();
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(*h, nullptr);
  core_->StartVideo();
  ASSERT_EQ(heads_.size(), 1u);
  EXPECT_EQ(heads_[0], nullptr);
}

TEST_F(OstrelaCoreTest, FailedNegotiationBuildsButDoesNotRun) {
  FakeCamera c = Cam("A", {{176, 144}});
  c.failDelivery = true;
  camera_.AddCamera(c);
  Make();
  core_->StartVideo();
  // Active and running are separate: StartVideo makes the control active at once, while running is
  // settled when the queue has tried to start the camera. Here that try fails, so the control
  // stays active without running.
  EXPECT_TRUE(core_->VideoActivex());
  RunQueue();
  EXPECT_FALSE(core_->CaptureRunning());
  EXPECT_TRUE(heads_.empty());
  EXPECT_EQ(*core_->GetBitmaphead(), nullptr);
}

// Peak signal-to-noise ratio in decibels over n bytes; higher is closer. Equal buffers would
// divide by zero, so they give 99. A mean squared error of 1 gives about 48, and the limit of 25
// used below allows about 206, or some 14 levels a byte.
double Psnr(const std::uint8_t *a, const std::uint8_t *b, std::size_t n) {
  double se = 0;
  for (std::size_t i = 0; i < n; ++i) {
    double d = double(a[i]) - double(b[i]);
    se += d * d;
  }
  if (se == 0)
    return 99;
  return 10 * std::log10(255.0 * 255.0 / (se / double(n)));
}

TEST_F(OstrelaCoreTest, TenFramesASecondOffTheControlThreadDecodable) {
  camera_.AddCamera(Cam("A", {{160, 120}, {176, 144}, {320, 240}}));
  Make();
  core_->StartVideo();
  // Nothing runs before the control's queue does.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(camera_.CaptureThreadsStarted(), 0);
  ASSERT_EQ(RunQueue(), 1u);
  ASSERT_TRUE(core_->CaptureRunning());
  // The camera gives 105 frames, due from 0 to 3466 ms, and every third one is encoded: 0, 100 and
  // so on to 3400, which makes the 35 expected below.
  RunCameraUntil(3500);
  core_->StopVideo();
  const std::size_t stopped = FrameCount();
  // A capture thread that outlived StopVideo would now have a second's worth of due frames, and
  // the sleep gives it real time to hand them on.
  clock_.Advance(1000);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(FrameCount(), stopped); // nothing after StopVideo returned
  EXPECT_EQ(camera_.CaptureThreadsRunning(), 0);

  std::lock_guard lock(mu_);
  ASSERT_EQ(frames_.size(), 35u);
  TZarvelinXVIDClass decoder(OstrelaXvidConfig());
  ASSERT_TRUE(decoder.Open(176, 144, 5));
  std::vector<std::uint8_t> expected(176 * 144 * 3);
  for (std::size_t i = 0; i < frames_.size(); ++i) {
    const Frame &f = frames_[i];
    EXPECT_EQ(f.time, Millis(i * 100));
    EXPECT_NE(f.thread, std::this_thread::get_id());
    // Type 1 marks a key frame. The frame at 3000, exactly three seconds after the first, is still
    // of type 0; the next one is the key frame.
    EXPECT_EQ(f.type, (f.time == 0 || f.time == 3100) ? 1 : 0) << f.time;
    // One decoder takes the frames in order, since a frame that is not a key frame builds on
    // earlier ones.
    XvidDecodeResult r = decoder.DecodeFrame(f.data.data(), f.data.size(), XVID_CSP_BGR, 176 * 3);
    ASSERT_EQ(r.status, XvidDecodeStatus::Decoded) << i;
    EXPECT_EQ(r.width, 176);
    EXPECT_EQ(r.height, 144);
    if (i == 0) {
      // The codec is lossy, so the first frame is checked for likeness to the fake's picture, not
      // for equality.
      FakeCameraBackend::FakePicture(0, 176, 144, expected.data(), 176 * 3);
      EXPECT_GT(Psnr(decoder.DecodedArea(), expected.data(), expected.size()), 25.0);
    }
  }
  EXPECT_GT(previews_.load(), 100); // the preview sees every frame
}

TEST_F(OstrelaCoreTest, StartingTwiceLeavesOneCaptureThread) {
  camera_.AddCamera(Cam("A", {{176, 144}}));
  Make();
  core_->StartVideo();
  // This start comes before the queue has run, and must not lead to a second thread: the checks
  // ask for one started in all, not just one left.
  core_->StartVideo();
  RunQueue();
  EXPECT_EQ(camera_.CaptureThreadsRunning(), 1);
  EXPECT_EQ(camera_.CaptureThreadsStarted(), 1);
  core_->StartVideo(); // while running: stops it first
  EXPECT_EQ(camera_.CaptureThreadsRunning(), 0);
  RunQueue();
  EXPECT_EQ(camera_.CaptureThreadsRunning(), 1);
  core_->DestroyActive();
  EXPECT_EQ(camera_.CaptureThreadsRunning(), 0);
  RunQueue();
}

TEST_F(OstrelaCoreTest, RestartWithinThreeSecondsStartsWithTheEncodersKeyFrame) {
  camera_.AddCamera(Cam("A", {{176, 144}}));
  Make();
  core_->StartVideo();
  RunQueue();
  // Eight camera frames arrive by then, and those at 0, 100 and 200 are encoded; the restart adds
  // the fourth.
  RunCameraUntil(250);
  core_->StopVideo();
  core_->StartVideo();
  RunQueue();
  // RunQueue has reset base_, so this waits for the first frame of the new run, which is due
  // without moving the clock.
  ASSERT_TRUE(camera_.WaitForFrames(base_ + 1, 10s));
  core_->StopVideo();
  std::lock_guard lock(mu_);
  ASSERT_EQ(frames_.size(), 4u);
  EXPECT_EQ(frames_[0].type, 1);
  EXPECT_EQ(frames_[1].type, 0);
  EXPECT_EQ(frames_[3].type, 1); // the re-created encoder begins with a key frame
}

// Takes the codec's place and reports success except in Encode, which returns the scripted number,
// or throws when that number is 99. The key-frame flag is left untouched.
class ScriptedEncoder final : public CaptureEncoder {
public:
  explicit ScriptedEncoder(int result) : result_(result) {}
  bool Open(int, int, int) override { return true; }
  bool Resize(int, int, int) override { return true; }
  void Close() override {}
  bool Opened() const override { return true; }
  int Encode(const XvidEncodeInput &, bool *) override {
    if (result_ == 99)
      throw std::runtime_error("codec fault");
    return result_;
  }
  const std::uint8_t *Output() override { return buffer_; }

private:
  int result_;
  std::uint8_t buffer_[16] = {};
};

// A negative result, a zero and an exception must each end without a buffer event. The exception
// must also not leave the capture thread, where it would end the process.
TEST_F(OstrelaCoreTest, FailingOrMissingEncoderRaisesNothing) {
  camera_.AddCamera(Cam("A", {{176, 144}}));
  for (int result : {-1, 0, 99}) {
    Make([result] { return std::make_unique<ScriptedEncoder>(result); });
    core_->StartVideo();
    RunQueue();
    // The clock runs on from round to round, so the end is given relative to now.
    RunCameraUntil(clock_.NowMs() + 500);
    core_->StopVideo();
    EXPECT_EQ(FrameCount(), 0u) << result;
  }
  XvidConfig missing = OstrelaXvidConfig();
  missing.library_file = "libzarvelin-no-such-codec.so.4";
  Make([missing] { return MakeXvidCaptureEncoder(missing); });
  const int previewsBefore = previews_;
  core_->StartVideo();
  // The three starts in the loop and this one sent a header each; heads_ is not cleared between
  // cores.
  ASSERT_EQ(heads_.size(), 4u); // the header still goes out
  RunQueue();
  RunCameraUntil(clock_.NowMs() + 500);
  core_->StopVideo();
  EXPECT_EQ(FrameCount(), 0u);
  EXPECT_GT(previews_.load(), previewsBefore); // the preview runs
}

TEST_F(OstrelaCoreTest, MicrophoneGivesGsmBlocksAt11025) {
  audio_.AddDevice(AudioDirection::Input, "Mic", [](std::uint64_t f) {
    return static_cast<std::int16_t>(8000 * std::sin(double(f) * 0.05));
  });
  Make();
  EXPECT_EQ(core_->Audio(), 0);
  core_->SetAudio(1);
  EXPECT_EQ(core_->Audio(), 1);
  EXPECT_EQ(audio_.LastDeviceFormat(AudioDirection::Input, 0).rate, 11025u);
  // Thirty steps of 100 ms make three seconds of sound. The audio clock is apart from the
  // camera's, and the queue is run after each step so that posted work is done before the next.
  for (int i = 0; i < 30; ++i) {
    audioClock_.Advance(100);
    queue_.RunPending();
  }
  ASSERT_GE(audioBlocks_.size(), 5u);
  for (std::int32_t n : audioBlocks_)
    EXPECT_EQ(n, 975);
  core_->SetAudio(1); // the same state: nothing
  EXPECT_EQ(audio_.OpenedStreams(), 1);
  core_->SetAudio(0);
  EXPECT_EQ(core_->Audio(), 0);
  EXPECT_EQ(audio_.OpenStreams(), 0);
}

} // namespace
} // namespace zarvelin
