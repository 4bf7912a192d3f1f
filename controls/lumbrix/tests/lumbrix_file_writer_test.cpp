#include "controls/lumbrix/tests/lumbrix_test_support.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <thread>

#include "shared/deaudio/audio_convertor.h"
#include "shared/media/avi_file.h"
#include "shared/media/bmp_file.h"
#include "tests/support/byte_files.h"

namespace zarvelin {
namespace {

using namespace ax;
using namespace lumbrix_test;
namespace fs = std::filesystem;

// The disk, behind a gate: every step waits until the test opens it, and
// steps can be told to fail instead of writing.
class GatedSink final : public LumbrixDiskSink {
public:
  bool StartVideo(const fs::path &path, const TBitmapInfoHeader &picture) override {
    Enter("start");
    return !failCreate && LumbrixDiskSink::StartVideo(path, picture);
  }
  void WriteFrame(std::span<const std::uint8_t> frame, bool keyFrame, Millis now) override {
    Enter("frame");
    LumbrixDiskSink::WriteFrame(frame, keyFrame, now);
  }
  void WriteSound(std::span<const std::uint8_t> pcm) override {
    Enter("sound");
    LumbrixDiskSink::WriteSound(pcm);
  }
  bool StopVideo() override {
    Enter("stop");
    return LumbrixDiskSink::StopVideo();
  }
  bool WriteFile(const fs::path &path, std::span<const std::uint8_t> bytes) override {
    Enter("file");
    return !failCreate && LumbrixDiskSink::WriteFile(path, bytes);
  }

  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Blocks until `n` steps have entered the sink.
  void WaitEntered(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return steps_.size() >= n; });
  }
  std::vector<std::string> Steps() {
    std::lock_guard lock(mu_);
    return steps_;
  }
  std::size_t Count(const std::string &step) {
    const auto s = Steps();
    return static_cast<std::size_t>(std::count(s.begin(), s.end(), step));
  }

  std::atomic<bool> failCreate{false};

private:
  void Enter(const char *step) {
    std::unique_lock lock(mu_);
    steps_.push_back(step);
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  std::vector<std::string> steps_;
};

std::vector<std::uint8_t> ConvertGsm(const std::vector<std::uint8_t> &gsm) {
  TdeAudioConvertor conv;
  conv.SetFormatIn(TdeWaveFormat::Gsm610(11025));
  conv.SetFormatOut(TdeWaveFormat::Pcm(1, 11025, 16));
  std::vector<std::uint8_t> out;
  conv.OnAudioConverted = [&](TdeAudioComponent *, const std::uint8_t *d, std::uint32_t n, bool &) {
    out.insert(out.end(), d, d + n);
  };
  conv.SetActive(true);
  for (std::size_t at = 0; at < gsm.size(); at += 65)
    conv.Convert(gsm.data() + at, 65);
  return out;
}

std::vector<std::int32_t> FileEvents(RecordingSink &sink) {
  std::vector<std::int32_t> out;
  std::lock_guard lock(sink.mu);
  for (const Event &e : sink.events)
    if (e.dispid == lumbrix_dispid::kOnKinescope || e.dispid == lumbrix_dispid::kOnAirgraph ||
        e.dispid == lumbrix_dispid::kOnRecord)
      out.push_back(e.dispid);
  return out;
}

class LumbrixWriter : public LumbrixFixture {
protected:
  void SetUp() override {
    if (!XvidAvailable())
      GTEST_SKIP() << "xvidcore cannot be loaded on this machine";
    LumbrixFixture::SetUp();
    ASSERT_EQ(control_->put_PicturePath(Variant::Str(dir_.string())), S_OK);
    PutHeader(320, 240);
    PictureOn();
  }
  void TearDown() override {
    if (gate_)
      gate_->Open(); // never leave the writer waiting on the gate
    LumbrixFixture::TearDown();
  }
  void Customize(LumbrixDeps &deps) override { deps.files = gate_; }
  void Voice(const std::vector<std::uint8_t> &gsm, std::size_t block) {
    ASSERT_EQ(
        control_->SetAudioFileDate(reinterpret_cast<std::intptr_t>(gsm.data() + block * 65), 65, 0),
        S_OK);
  }

  std::shared_ptr<GatedSink> gate_ = std::make_shared<GatedSink>();
  TestEncoder enc_;
};

TEST_F(LumbrixWriter, ControlKeepsTakingFramesWhileTheDiskIsStuck) {
  ASSERT_EQ(Whole(enc_.Encode(0, true), 0, true), S_OK);
  Click(control_->Part("Image8")); // sound recording on
  Click(control_->Part("Image3")); // video recording on
  gate_->WaitEntered(1);           // the writer is stuck creating the AVI
  EXPECT_TRUE(control_->VideoRecording());
  EXPECT_EQ(control_->ToolbarState("Image3"), 1);

  // Everything below returns while the writer stays inside the first step.
  const auto tone = GsmTone(20);
  std::vector<std::vector<std::uint8_t>> recorded;
  for (int i = 0; i < 10; ++i) {
    if (i > 0)
      clock_.Advance(100);
    recorded.push_back(enc_.Encode(1 + i, i == 0));
    ASSERT_EQ(Whole(recorded.back(), 1 + i, i == 0), S_OK);
    Voice(tone, static_cast<std::size_t>(i) * 2);
    Voice(tone, static_cast<std::size_t>(i) * 2 + 1);
  }
  Click(control_->Part("Image3")); // video recording off
  Click(control_->Part("Image7")); // photo
  Click(control_->Part("Image8")); // sound recording off
  EXPECT_FALSE(control_->VideoRecording());
  EXPECT_EQ(control_->ToolbarState("Image3"), 0);
  dispatcher_.RunPending();
  EXPECT_EQ(gate_->Steps(), std::vector<std::string>{"start"});
  EXPECT_TRUE(FileEvents(*sink_).empty()); // no file is finished yet

  gate_->Open();
  Settle();
  // The steps in the order the control queued them.
  std::vector<std::string> expected{"start"};
  for (int i = 0; i < 10; ++i)
    expected.insert(expected.end(), {"frame", "sound", "sound"});
  expected.insert(expected.end(), {"stop", "file", "file"});
  EXPECT_EQ(gate_->Steps(), expected);
  EXPECT_EQ(FileEvents(*sink_),
            (std::vector<std::int32_t>{lumbrix_dispid::kOnKinescope, lumbrix_dispid::kOnAirgraph,
                                       lumbrix_dispid::kOnRecord}));

  // The files are whole and hold what the control was given.
  const auto avis = Saved(".avi");
  ASSERT_EQ(avis.size(), 1u);
  AviReader reader;
  std::string why;
  ASSERT_TRUE(reader.Open(AviFileSource(avis[0]), &why)) << why;
  EXPECT_EQ(reader.Streams()[0].header.scale, 100000u);
  ASSERT_EQ(reader.Streams()[0].samples.size(), 10u);
  std::vector<std::uint8_t> got;
  for (std::size_t i = 0; i < 10; ++i) {
    ASSERT_TRUE(reader.ReadSample(0, i, got));
    EXPECT_EQ(got, recorded[i]) << i;
  }
  const auto pcm = ConvertGsm(tone);
  std::vector<std::uint8_t> sound;
  for (std::size_t i = 0; i < reader.Streams()[1].samples.size(); ++i) {
    ASSERT_TRUE(reader.ReadSample(1, i, got));
    sound.insert(sound.end(), got.begin(), got.end());
  }
  EXPECT_EQ(sound, pcm);

  const auto wavs = Saved(".wav");
  ASSERT_EQ(wavs.size(), 1u);
  EXPECT_EQ(sink_->Of(lumbrix_dispid::kOnRecord)[0].args[0].str, wavs[0].string());
  const auto wav = test::ReadFile(wavs[0]);
  ASSERT_EQ(wav.size(), 48u + pcm.size());
  EXPECT_EQ(std::vector<std::uint8_t>(wav.begin() + 48, wav.end()), pcm);

  const auto bmps = Saved(".bmp");
  ASSERT_EQ(bmps.size(), 1u);
  BmpPicture pic;
  ASSERT_TRUE(ParseBmp24(test::ReadFile(bmps[0]), pic));
  EXPECT_EQ(pic.bgr, control_->LastPicture());
}

// A disk that refuses the files, through the sink or for real (the photo
// folder's place is taken by a plain file).
class LumbrixWriteFailure : public LumbrixWriter, public ::testing::WithParamInterface<bool> {
protected:
  void SetUp() override {
    LumbrixWriter::SetUp();
    if (IsSkipped())
      return;
    gate_->Open();
    if (GetParam()) {
      gate_->failCreate = true;
    } else {
      std::ofstream(dir_ / "photo") << "not a folder";
    }
  }
};

TEST_P(LumbrixWriteFailure, IsReportedAsTheControlReportsFailures) {
  ASSERT_EQ(Whole(enc_.Encode(0, true), 0, true), S_OK);
  const auto tone = GsmTone(3);
  Click(control_->Part("Image8"));
  for (std::size_t b = 0; b < 3; ++b)
    Voice(tone, b);
  Click(control_->Part("Image8"));
  Click(control_->Part("Image7"));
  Click(control_->Part("Image3"));
  Settle();

  // The sound recording names no file; the photo raises nothing.
  const auto records = sink_->Of(lumbrix_dispid::kOnRecord);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].args[0].str, "");
  EXPECT_TRUE(sink_->Of(lumbrix_dispid::kOnAirgraph).empty());
  // The video recording that could not make its file ends as one that never
  // started; its frames are not handed on, and the next click starts anew.
  EXPECT_FALSE(control_->VideoRecording());
  EXPECT_EQ(control_->ToolbarState("Image3"), 0);
  ASSERT_EQ(Whole(enc_.Encode(1, true), 1, true), S_OK);
  Settle();
  EXPECT_EQ(gate_->Count("frame"), 0u);
  Click(control_->Part("Image3"));
  EXPECT_TRUE(control_->VideoRecording());
  EXPECT_TRUE(messages_.empty());
  EXPECT_TRUE(sink_->Of(lumbrix_dispid::kOnKinescope).empty());

  for (const char *ext : {".wav", ".bmp", ".avi"})
    EXPECT_TRUE(Saved(ext).empty()) << ext;
}

INSTANTIATE_TEST_SUITE_P(SinkAndDisk, LumbrixWriteFailure, ::testing::Bool());

using LumbrixStuckDisk = LumbrixWriter;

// DestroyActive returns while the disk is stuck; the writer finishes the
// queued files alone and their events come afterwards, as on any stop.
TEST_F(LumbrixStuckDisk, DestroyActiveReturnsAtOnceAndTheWriterFinishesAlone) {
  ASSERT_EQ(Whole(enc_.Encode(0, true), 0, true), S_OK);
  Click(control_->Part("Image3")); // video recording on
  gate_->WaitEntered(1);           // the writer is stuck creating the AVI
  Click(control_->Part("Image7")); // the photo waits behind it

  // The gate stays shut until after the call: a wait for the disk here
  // would never end.
  EXPECT_EQ(control_->DestroyActive(), S_OK);
  EXPECT_FALSE(control_->VideoRecording());
  dispatcher_.RunPending();
  EXPECT_TRUE(FileEvents(*sink_).empty()); // no file is finished yet

  gate_->Open();
  ASSERT_TRUE(control_->FileWriter().WaitFinished(std::chrono::seconds(30)));
  dispatcher_.RunPending();
  // The photo, then the recording's end that DestroyActive queued, then
  // the writer's own close-up.
  EXPECT_EQ(gate_->Steps(), (std::vector<std::string>{"start", "file", "stop", "stop"}));
  EXPECT_EQ(FileEvents(*sink_),
            (std::vector<std::int32_t>{lumbrix_dispid::kOnAirgraph, lumbrix_dispid::kOnKinescope}));
  const auto kinescope = sink_->Of(lumbrix_dispid::kOnKinescope);
  ASSERT_EQ(kinescope.size(), 1u);
  EXPECT_EQ(kinescope[0].args[0].num, 11);
  EXPECT_EQ(Saved(".avi").size(), 1u);
  EXPECT_EQ(Saved(".bmp").size(), 1u);
}

// The control goes while the disk is stuck: the destructor returns, the
// library may not be unloaded until the writer is through, and no event
// follows the control.
TEST_F(LumbrixStuckDisk, TheControlGoesAtOnceAndTheLibraryStaysUntilTheWriterEnds) {
  ASSERT_EQ(Whole(enc_.Encode(0, true), 0, true), S_OK);
  Click(control_->Part("Image3")); // video recording on
  gate_->WaitEntered(1);
  Click(control_->Part("Image3")); // and off: its file is still to be made
  const std::size_t eventsBefore = FileEvents(*sink_).size();
  const long locksBefore = ServerLockCount();
  EXPECT_GE(locksBefore, 1); // the writer thread holds the library

  control_.reset();
  EXPECT_EQ(LiveObjectCount(), 0);
  EXPECT_EQ(ServerLockCount(), locksBefore); // DllCanUnloadNow: not yet

  gate_->Open();
  for (int i = 0; i < 30000 && ServerLockCount() != locksBefore - 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(ServerLockCount(), locksBefore - 1);
  EXPECT_EQ(gate_->Steps(), (std::vector<std::string>{"start", "stop", "stop"}));
  dispatcher_.RunPending();
  EXPECT_EQ(FileEvents(*sink_).size(), eventsBefore);
  EXPECT_EQ(Saved(".avi").size(), 1u); // closed as far as it got
}

} // namespace
} // namespace zarvelin
