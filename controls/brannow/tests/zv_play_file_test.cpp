/*
 * Drives the whole control as a page would: files are generated in a temporary directory, opened
 * through Invoke, and the raised events are compared with what the file should give.
 * ZVPlayFileTest owns the directory, a hand-run dispatcher, the control and a RecordingSink;
 * MediaPlayback adds sample makers and a Reset between files. Playback starts only when the test
 * runs the dispatcher, while sound and video events reach the sink from streaming threads, so
 * counts are read after PlayToEnd or Stop, or through atomics. Converted sound is expected at
 * 11025 Hz, mono, 16-bit, which is 22050 bytes a second.
 */
#include <gtest/gtest.h>

#include <QtGlobal>

#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <unistd.h>

#include "controls/brannow/zv_play_file_control.h"
#include "shared/base/manual_ui_dispatcher.h"
#include "shared/deaudio/audio_device_fake.h"
#include "shared/deaudio/gsm_codec.h"
#include "shared/deaudio/wav_file.h"
#include "shared/media/avi_file.h"
#include "tests/support/media_samples.h"

namespace zarvelin {
namespace {

using namespace ax;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Records what the page would see; frames are copied during the event.
class RecordingSink final : public IEventSink {
public:
  std::mutex mu;
  std::vector<std::int32_t> videoSizes;
  std::vector<std::uint8_t> lastFrame;
  std::size_t audioBytes = 0;
  int audioEvents = 0;
  std::vector<std::uint8_t> audio; // the converted sound, as the page got it
  std::vector<std::int32_t> order; // event ids in the order raised
  std::function<void(int audioEvents)> onAudio;
  int closes = 0;
  std::vector<std::uint8_t> bitmapHeader;
  std::vector<std::uint8_t> audioHead;
  HRESULT bitmapResult = S_OK;
  std::atomic<int> slowMs{0};
  std::atomic<int> events{0};

  HRESULT Invoke(std::int32_t id, std::vector<Variant> &args) override {
    ++events;
    std::unique_lock lock(mu);
    order.push_back(id);
    // The first argument carries the address of the event's data as a number and the second, for
    // sound and video, its length in bytes.
    const auto *p = reinterpret_cast<const std::uint8_t *>(args.empty() ? 0 : args[0].num);
    switch (id) {
    case brannow_dispid::kOnBitmapInfoHead:
      bitmapHeader.assign(p, p + 40);
      return bitmapResult;
    case brannow_dispid::kOnAudioHead:
      audioHead.assign(p, p + 20);
      break;
    case brannow_dispid::kOnVideoData:
      videoSizes.push_back(static_cast<std::int32_t>(args[1].num));
      lastFrame.assign(p, p + args[1].num);
      break;
    case brannow_dispid::kOnAudioData:
      audioBytes += static_cast<std::size_t>(args[1].num);
      audio.insert(audio.end(), p, p + args[1].num);
      ++audioEvents;
      if (onAudio) {
        const int n = audioEvents;
        // The hook is copied and called with the lock released, so it may take its time or use the
        // sink without blocking the other stream's events or deadlocking.
        auto hook = onAudio;
        lock.unlock();
        hook(n);
        return S_OK;
      }
      break;
    case brannow_dispid::kOnCloseVideo:
      ++closes;
      break;
    default:
      break;
    }
    // Sleeps with the lock held, which slows events from both streams.
    if (slowMs > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(slowMs.load()));
    return S_OK;
  }
};

std::uint32_t Le32(const std::uint8_t *p) {
  // The top byte is widened to unsigned first, since shifting it as an int could run into the sign
  // bit.
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint16_t Le16(const std::uint8_t *p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

// An uncompressed AVI of `frames` pictures; `pixel` gives B, G, R of a
// pixel (x, y from the top) of frame t.
using PixelFn = std::function<std::array<std::uint8_t, 3>(int x, int y, int t)>;
// The assertions in here return from this helper only, not from the test that called it.
void WriteRgbAvi(const fs::path &path, int w, int h, int frames, const PixelFn &pixel) {
  AviStreamHeader v;
  v.type = kAviStreamVideo;
  // A frame lasts scale / rate = 40000 / 1000000 s, so this is 25 frames a second.
  v.scale = 40000;
  v.rate = 1000000;
  v.frameRight = static_cast<std::int16_t>(w);
  v.frameBottom = static_cast<std::int16_t>(h);
  TBitmapInfoHeader b;
  b.biSize = 40;
  b.biWidth = w;
  b.biHeight = h;
  b.biPlanes = 1;
  b.biBitCount = 24;
  // Rows are padded to a multiple of 4 bytes: a width of 321 needs 963 bytes and gets 964, while
  // 176 needs 528 and gets no padding.
  const std::size_t stride = (static_cast<std::size_t>(w) * 3 + 3) & ~std::size_t{3};
  b.biSizeImage = static_cast<std::uint32_t>(stride * h);
  v.format.resize(40);
  WriteBitmapInfoHeader(b, v.format.data());
  AviWriter writer;
  ASSERT_TRUE(writer.Open(path, {v}, false));
  std::vector<std::uint8_t> frame(stride * h);
  for (int t = 0; t < frames; ++t) {
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        auto c = pixel(x, y, t);
        // The file stores the bottom row first, so y = 0, the top of the picture, lands in row h -
        // 1.
        std::memcpy(&frame[static_cast<std::size_t>(h - 1 - y) * stride + x * 3], c.data(), 3);
      }
    }
    ASSERT_TRUE(writer.WriteSample(0, frame, true));
  }
  ASSERT_TRUE(writer.Close());
}

void WriteFile(const fs::path &path, const std::vector<std::uint8_t> &bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char *>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// Two seconds of a 44100 Hz stereo tone.
std::vector<std::uint8_t> StereoWav() {
  // 44100 frames * 2 seconds * 2 channels * 2 bytes = 352800 bytes.
  std::vector<std::uint8_t> pcm(44100 * 2 * 2 * 2);
  for (std::size_t i = 0; i < 44100 * 2; ++i) {
    auto s = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440 * i / 44100.0));
    for (int c = 0; c < 2; ++c) {
      pcm[(i * 2 + c) * 2] = static_cast<std::uint8_t>(s);
      pcm[(i * 2 + c) * 2 + 1] = static_cast<std::uint8_t>(s >> 8);
    }
  }
  return BuildWav(TdeWaveFormat::Pcm(2, 44100, 16), pcm);
}

class ZVPlayFileTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The process id and the test name keep tests that run at the same time out of each other's
    // files; leftovers under the same name are removed first.
    dir_ = fs::temp_directory_path() /
           ("brannow_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    Remake(ZVPlayFileDeps{&dispatcher_, false});
  }
  // A new control with `deps`, the same sink.
  void Remake(ZVPlayFileDeps deps) {
    // The old control goes before the new one is made, so two controls never feed the sink at
    // once.
    control_.reset();
    control_ = std::make_unique<TZVPlayFile>(std::move(deps));
    control_->Initialize();
    control_->Advise(sink_);
  }
  void TearDown() override {
    // The control is destroyed first so that its threads and open files are gone before the
    // directory is removed.
    control_.reset();
    fs::remove_all(dir_);
  }

  // A file that cannot be played is not a failed call: Invoke must still return S_OK and the
  // refusal is the Bool in the result.
  bool Open(const fs::path &path) {
    std::vector<Variant> args{Variant::Str(path.string())};
    Variant r;
    EXPECT_EQ(control_->Invoke(brannow_dispid::kOpenFile, InvokeKind::Method, args, &r), S_OK);
    return r.type == VarType::Bool && r.num != 0;
  }

  // Runs the posted start and waits for the posted end of playback.
  void PlayToEnd() {
    dispatcher_.RunPending(); // the run
    ASSERT_TRUE(dispatcher_.WaitForPending());
    dispatcher_.RunPending(); // the end
  }

  fs::path dir_;
  ManualUiDispatcher dispatcher_;
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  std::unique_ptr<TZVPlayFile> control_;
};

// A picture wider than 320 or higher than 240 comes out as exactly 320x240, without keeping its
// proportions (400x200 does too); anything else keeps its size. 321x100 and 100x241 exceed one
// limit by a single pixel, and 320x240 sits on both.
TEST_F(ZVPlayFileTest, OutputSizeRuleAndFrameSizes) {
  struct Case {
    int w, h, ow, oh;
  };
  const Case cases[] = {{640, 480, 320, 240}, {176, 144, 176, 144}, {400, 200, 320, 240},
                        {320, 240, 320, 240}, {321, 100, 320, 240}, {100, 241, 320, 240}};
  for (const Case &c : cases) {
    const fs::path p = dir_ / ("v" + std::to_string(c.w) + "x" + std::to_string(c.h) + ".avi");
    WriteRgbAvi(p, c.w, c.h, 3, [](int, int, int) { return std::array<std::uint8_t, 3>{1, 2, 3}; });
    sink_->videoSizes.clear();
    ASSERT_TRUE(Open(p)) << c.w;
    PlayToEnd();
    const std::uint8_t *h = sink_->bitmapHeader.data();
    ASSERT_EQ(sink_->bitmapHeader.size(), 40u);
    EXPECT_EQ(Le32(h), 40u);
    EXPECT_EQ(static_cast<int>(Le32(h + 4)), c.ow) << c.w;
    EXPECT_EQ(static_cast<int>(Le32(h + 8)), c.oh) << c.w;
    EXPECT_EQ(Le16(h + 12), 1);
    EXPECT_EQ(Le16(h + 14), 24);
    EXPECT_EQ(Le32(h + 16), 0u);
    EXPECT_EQ(Le32(h + 20), static_cast<std::uint32_t>(c.ow * c.oh * 3));
    // Three frames went in, so three equal sizes must come out: 320 * 240 * 3 = 230400 bytes, or
    // 76032 for 176x144.
    EXPECT_EQ(sink_->videoSizes, std::vector<std::int32_t>(3, c.ow * c.oh * 3)) << c.w;
  }
  // The count is not cleared between the cases, so one close for each file adds up to the number
  // of cases.
  EXPECT_EQ(sink_->closes, static_cast<int>(std::size(cases)));
  EXPECT_TRUE(control_->VideoWindow().isVisibleTo(control_.get()));
}

TEST_F(ZVPlayFileTest, QuadrantsKeepTheirPlaceInTheBottomUpOutput) {
  const fs::path p = dir_ / "quad.avi";
  // Top-left red, top-right green, bottom-left blue, bottom-right white.
  WriteRgbAvi(p, 640, 480, 1, [](int x, int y, int) -> std::array<std::uint8_t, 3> {
    if (y < 240)
      return x < 320 ? std::array<std::uint8_t, 3>{0, 0, 255}
                     : std::array<std::uint8_t, 3>{0, 255, 0};
    return x < 320 ? std::array<std::uint8_t, 3>{255, 0, 0}
                   : std::array<std::uint8_t, 3>{255, 255, 255};
  });
  ASSERT_TRUE(Open(p));
  PlayToEnd();
  ASSERT_EQ(sink_->lastFrame.size(), 230400u);
  // Rows are counted from the bottom as they lie in the buffer, so row 239 is the top of the
  // picture and starts at byte 239 * 320 * 3 = 229440.
  auto at = [&](int x, int rowFromBottom) {
    const std::uint8_t *q =
        &sink_->lastFrame[(static_cast<std::size_t>(rowFromBottom) * 320 + x) * 3];
    return std::array<std::uint8_t, 3>{q[0], q[1], q[2]};
  };
  EXPECT_EQ(at(0, 239), (std::array<std::uint8_t, 3>{0, 0, 255})); // last row: the top
  EXPECT_EQ(at(319, 239), (std::array<std::uint8_t, 3>{0, 255, 0}));
  EXPECT_EQ(at(0, 0), (std::array<std::uint8_t, 3>{255, 0, 0}));
  EXPECT_EQ(at(319, 0), (std::array<std::uint8_t, 3>{255, 255, 255}));
  // The innermost pixel of the top-left quarter: column 159 is the last of the left half and row
  // 120 from the bottom is the lowest of the upper half. A scaler that is off by one would show
  // another colour here.
  EXPECT_EQ(at(159, 120), (std::array<std::uint8_t, 3>{0, 0, 255}));
}

TEST_F(ZVPlayFileTest, WavPlaysAsConvertedSoundOnly) {
  for (const char *name : {"tone.wav", "x.WAV"}) {
    const fs::path p = dir_ / name;
    WriteFile(p, StereoWav());
    sink_->audioBytes = 0;
    sink_->closes = 0;
    ASSERT_TRUE(Open(p)) << name;
    EXPECT_FALSE(control_->VideoWindow().isVisibleTo(control_.get())) << name;
    PlayToEnd();
    ASSERT_EQ(sink_->audioHead.size(), 20u);
    const std::uint8_t *f = sink_->audioHead.data();
    EXPECT_EQ(Le16(f), 1);
    EXPECT_EQ(Le16(f + 2), 2);
    EXPECT_EQ(Le32(f + 4), 44100u);
    EXPECT_EQ(Le16(f + 14), 16);
    // Two seconds at 22050 bytes a second, within one percent. The header checked before this
    // still describes the source format, 44100 Hz stereo, and not the converted data.
    EXPECT_NEAR(static_cast<double>(sink_->audioBytes), 44100.0, 441.0) << name;
    // Two seconds in 100 ms blocks make about twenty events, so the limit leaves some room.
    EXPECT_GE(sink_->audioEvents, 15);
    EXPECT_TRUE(sink_->videoSizes.empty());
    EXPECT_TRUE(sink_->bitmapHeader.empty());
    EXPECT_EQ(sink_->closes, 1);
  }
}

TEST_F(ZVPlayFileTest, UnrenderableOrMissingFilesGiveFalseAndLeavePlaybackAlone) {
  const fs::path good = dir_ / "good.avi";
  WriteRgbAvi(good, 176, 144, 20, [](int x, int, int t) {
    return std::array<std::uint8_t, 3>{static_cast<std::uint8_t>(x + t), 0, 0};
  });
  const fs::path mp3 = dir_ / "song.mp3";
  // An ID3 tag of length zero, the start of an MPEG frame header and then filler: it begins like
  // an MP3 but holds no sound that decodes.
  std::vector<std::uint8_t> id3 = {'I', 'D', '3', 4, 0, 0, 0, 0, 0, 0, 0xFF, 0xFB, 0x90};
  id3.resize(2000, 0x11);
  WriteFile(mp3, id3);

  ASSERT_TRUE(Open(good));
  // The failed open falls between opening the good file and running it, so all 20 frames arriving
  // proves that the pending playback was left alone.
  EXPECT_FALSE(Open(dir_ / "missing.avi"));
  PlayToEnd(); // the first file plays on
  EXPECT_EQ(sink_->videoSizes.size(), 20u);
  EXPECT_EQ(sink_->closes, 1);

  // From here on nothing is playing, so a refused file or directory must neither raise an event
  // nor post any work.
  const int before = sink_->events;
  EXPECT_FALSE(Open(mp3));
  EXPECT_FALSE(Open(dir_));
  EXPECT_EQ(dispatcher_.RunPending(), 0u);
  EXPECT_EQ(sink_->events, before);
}

TEST_F(ZVPlayFileTest, NothingIsRaisedAfterStopReturns) {
  const fs::path p = dir_ / "long.avi";
  WriteRgbAvi(p, 64, 48, 200, [](int, int, int) { return std::array<std::uint8_t, 3>{9, 9, 9}; });
  // Slows each event down so that Stop arrives while frames are still being delivered.
  sink_->slowMs = 2;
  ASSERT_TRUE(Open(p));
  dispatcher_.RunPending();
  while (sink_->events < 5)
    std::this_thread::sleep_for(1ms);
  ASSERT_EQ(control_->Stop(), S_OK);
  const int after = sink_->events;
  // Gives a thread that outlived Stop time to show itself; the RunPending after it does the same
  // for work already posted.
  std::this_thread::sleep_for(30ms);
  dispatcher_.RunPending();
  EXPECT_EQ(sink_->events, after);
  // Close marks playback that reached its end, so a stopped file must not raise it.
  EXPECT_EQ(sink_->closes, 0);
  EXPECT_LT(sink_->videoSizes.size(), 200u);
}

TEST_F(ZVPlayFileTest, FailingBitmapHeaderHandlerEndsOpenFileWithoutSound) {
  // An AVI with video and sound.
  const fs::path p = dir_ / "av.avi";
  AviStreamHeader v;
  v.type = kAviStreamVideo;
  v.scale = 40000;
  v.rate = 1000000;
  TBitmapInfoHeader b;
  b.biSize = 40;
  b.biWidth = 8;
  b.biHeight = 8;
  b.biPlanes = 1;
  b.biBitCount = 24;
  v.format.resize(40);
  WriteBitmapInfoHeader(b, v.format.data());
  AviStreamHeader a;
  a.type = kAviStreamAudio;
  a.scale = 2;
  // 22050 / 2 = 11025 samples a second. The sound is already in the converted format, so the 2000
  // bytes written must come back as exactly 2000.
  a.rate = 22050;
  a.sampleSize = 2;
  const TdeWaveFormat pcm = TdeWaveFormat::Pcm(1, 11025, 16);
  a.format.assign(pcm.Buffer(), pcm.Buffer() + 18);
  {
    AviWriter w;
    ASSERT_TRUE(w.Open(p, {v, a}, false));
    ASSERT_TRUE(w.WriteSample(0, std::vector<std::uint8_t>(8 * 8 * 3, 5), true));
    ASSERT_TRUE(w.WriteSample(1, std::vector<std::uint8_t>(2000, 0), true, 1000));
    ASSERT_TRUE(w.Close());
  }
  // The picture header is raised before the sound header, so a failure there must end the open
  // with no sound header and nothing posted.
  sink_->bitmapResult = E_FAIL;
  EXPECT_FALSE(Open(p));
  EXPECT_TRUE(sink_->audioHead.empty());
  EXPECT_EQ(dispatcher_.RunPending(), 0u);
  EXPECT_EQ(sink_->audioEvents, 0);

  // The same file plays once the handler succeeds, so the refusal came from the handler's result
  // and not from the file.
  sink_->bitmapResult = S_OK;
  ASSERT_TRUE(Open(p));
  PlayToEnd();
  EXPECT_EQ(sink_->audioHead.size(), 20u);
  EXPECT_EQ(sink_->videoSizes.size(), 1u);
  EXPECT_EQ(sink_->audioBytes, 2000u);
  EXPECT_EQ(sink_->closes, 1);
}

TEST_F(ZVPlayFileTest, OutAudioFormatIsInertAndTablesMatchTheInterface) {
  // The put is accepted and has no effect: after writing 77 the property still reads 0.
  std::vector<Variant> put{Variant::I4(77)};
  Variant r;
  EXPECT_EQ(control_->Invoke(brannow_dispid::kOutAudioFormat, InvokeKind::PropertyPut, put, &r),
            S_OK);
  std::vector<Variant> none;
  ASSERT_EQ(control_->Invoke(brannow_dispid::kOutAudioFormat, InvokeKind::PropertyGet, none, &r),
            S_OK);
  EXPECT_EQ(r.num, 0);
  const ControlTables &t = ZVPlayFileTables();
  ASSERT_EQ(t.OwnMembers().size(), 5u);
  EXPECT_EQ(t.OwnMembers()[0].name, "OpenFile");
  EXPECT_EQ(t.Events().size(), 14u);
  EXPECT_EQ(t.FindEvent("OnAudioHead")->dispid, 214);
  EXPECT_EQ(control_->width(), 295);
  EXPECT_EQ(control_->height(), 223);
}

// The sound format raised with OnAudioHead: rate, channels, bits.
struct SoundHead {
  std::uint32_t rate;
  std::uint16_t channels, bits;
  bool operator==(const SoundHead &) const = default;
};
SoundHead HeadOf(const std::vector<std::uint8_t> &f) {
  // Without a full header this gives zeros, so a comparison fails cleanly and nothing is read past
  // the end of the vector.
  if (f.size() != 20)
    return {0, 0, 0};
  return {Le32(f.data() + 4), Le16(f.data() + 2), Le16(f.data() + 14)};
}

// Lets GoogleTest print a mismatch as 44100/2/16 and not as raw bytes.
std::ostream &operator<<(std::ostream &os, const SoundHead &h) {
  return os << h.rate << "/" << h.channels << "/" << h.bits;
}

namespace samples = zarvelin::samples;

class MediaPlayback : public ZVPlayFileTest {
protected:
  // Clears what was recorded for one file but leaves the events counter running, so tests that
  // need it compare against a value saved beforehand.
  void Reset() {
    std::lock_guard lock(sink_->mu);
    sink_->videoSizes.clear();
    sink_->lastFrame.clear();
    sink_->audioBytes = 0;
    sink_->audioEvents = 0;
    sink_->audio.clear();
    sink_->order.clear();
    sink_->closes = 0;
    sink_->bitmapHeader.clear();
    sink_->audioHead.clear();
  }
  fs::path Mp3(const std::string &name, bool cover = false, double seconds = 2.0) {
    fs::path p = dir_ / name;
    std::string why;
    EXPECT_TRUE(samples::WriteToneMp3(p, &why, cover, seconds)) << why;
    return p;
  }
  fs::path Clip(const std::string &name, const samples::ClipSpec &spec) {
    fs::path p = dir_ / name;
    std::string why;
    EXPECT_TRUE(samples::WriteClip(p, spec, &why)) << why;
    return p;
  }
  bool WindowShown() { return control_->VideoWindow().isVisibleTo(control_.get()); }
};

samples::ClipSpec Mpeg1Spec() {
  samples::ClipSpec s;
  s.container = "mpeg";
  s.videoEncoder = "mpeg1video";
  s.width = 352;
  s.height = 288;
  s.frames = 25;
  // Adding t shifts the pattern by a pixel each frame, so the encoder gets a moving picture.
  s.pixel = [](int x, int y, int t) { return samples::QuadrantPixel(x + t, y, 352, 288); };
  s.audioEncoder = "mp2";
  s.seconds = 1.0;
  s.sound = samples::Tone(440);
  return s;
}

TEST_F(MediaPlayback, GeneratedMp3FilesPlayAsSoundOnly) {
  // The cover picture is an attached picture, not video.
  for (auto [name, cover] :
       {std::pair{"tone.mp3", false}, std::pair{"x.MP3", false}, std::pair{"cover.mp3", true}}) {
    const fs::path p = Mp3(name, cover);
    Reset();
    ASSERT_TRUE(Open(p)) << name;
    EXPECT_FALSE(WindowShown()) << name;
    PlayToEnd();
    EXPECT_EQ(HeadOf(sink_->audioHead), (SoundHead{44100, 2, 16})) << name;
    // cbSize and the two bytes after it are zero.
    EXPECT_EQ(Le32(sink_->audioHead.data() + 16), 0u) << name;
    // Two seconds at 22050 bytes a second; the two percent allow for the encoder's padding.
    EXPECT_NEAR(static_cast<double>(sink_->audioBytes), 44100.0, 882.0) << name;
    // 440 Hz: 880 sign changes a second.
    EXPECT_NEAR(static_cast<double>(samples::ZeroCrossings(sink_->audio)), 1760.0, 35.2) << name;
    EXPECT_TRUE(sink_->bitmapHeader.empty()) << name;
    EXPECT_TRUE(sink_->videoSizes.empty()) << name;
    EXPECT_EQ(sink_->closes, 1) << name;
  }
}

TEST_F(MediaPlayback, GeneratedVideoFilesGiveTheirFrames) {
  const fs::path mpg = Clip("clip.mpg", Mpeg1Spec());
  samples::ClipSpec mjpeg;
  mjpeg.container = "avi";
  mjpeg.videoEncoder = "mjpeg";
  mjpeg.width = 176;
  mjpeg.height = 144;
  mjpeg.frames = 10;
  mjpeg.pixel = [](int x, int y, int) { return samples::QuadrantPixel(x, y, 176, 144); };
  const fs::path avi = Clip("motion.avi", mjpeg);

  ASSERT_TRUE(Open(mpg));
  EXPECT_TRUE(WindowShown());
  PlayToEnd();
  ASSERT_EQ(sink_->bitmapHeader.size(), 40u);
  const std::uint8_t *h = sink_->bitmapHeader.data();
  EXPECT_EQ((std::array<std::uint32_t, 7>{Le32(h), Le32(h + 4), Le32(h + 8), Le16(h + 12),
                                          Le16(h + 14), Le32(h + 16), Le32(h + 20)}),
            (std::array<std::uint32_t, 7>{40, 320, 240, 1, 24, 0, 230400}));
  EXPECT_EQ(sink_->videoSizes, std::vector<std::int32_t>(25, 230400));
  // One second of sound; the last mp2 frame is padded.
  EXPECT_GE(sink_->audioBytes, 22050u);
  // The 650 bytes of room are about 29 ms, a little more than one mp2 frame of 1152 samples, which
  // is 26 ms at 44100 Hz.
  EXPECT_LE(sink_->audioBytes, 22700u);
  EXPECT_EQ(sink_->closes, 1);

  Reset();
  ASSERT_TRUE(Open(avi));
  PlayToEnd();
  // 176 * 144 * 3 = 76032: the picture fits the limits and is not scaled.
  EXPECT_EQ(sink_->videoSizes, std::vector<std::int32_t>(10, 76032));
  EXPECT_TRUE(sink_->audioHead.empty());
  EXPECT_EQ(sink_->audioEvents, 0);
  EXPECT_EQ(sink_->closes, 1);
}

TEST_F(MediaPlayback, Mpeg4QuadrantsKeepTheirColours) {
  samples::ClipSpec s;
  s.container = "avi";
  s.videoEncoder = "mpeg4";
  s.width = 640;
  s.height = 480;
  s.frames = 3;
  s.quantizer = 2;
  s.pixel = [](int x, int y, int) { return samples::QuadrantPixel(x, y, 640, 480); };
  ASSERT_TRUE(Open(Clip("quad4.avi", s)));
  PlayToEnd();
  ASSERT_EQ(sink_->lastFrame.size(), 230400u);
  struct Centre {
    int x, rowFromBottom;
    std::array<int, 3> bgr;
  };
  // Bottom-up: the picture's top half is in the last rows.
  const Centre centres[] = {{80, 180, {0, 0, 255}},
                            {240, 180, {0, 255, 0}},
                            {80, 60, {255, 0, 0}},
                            {240, 60, {255, 255, 255}},
                            {10, 239, {0, 0, 255}}};
  for (const Centre &c : centres) {
    const std::uint8_t *q =
        &sink_->lastFrame[(static_cast<std::size_t>(c.rowFromBottom) * 320 + c.x) * 3];
    for (int i = 0; i < 3; ++i)
      EXPECT_NEAR(q[i], c.bgr[static_cast<std::size_t>(i)], 10) << c.x << "," << c.rowFromBottom;
  }
}

TEST_F(MediaPlayback, WavFormatsKeepOrBecomeSixteenBit) {
  // GSM 6.10 from our own encoder, at 11025 Hz.
  std::vector<std::uint8_t> gsm;
  {
    TdeCodec codec;
    std::int16_t pcm[TdeCodec::kSamplesPerBlock];
    std::uint8_t block[TdeCodec::kBlockBytes];
    for (int b = 0; b < 35; ++b) {
      // The sample index runs on across blocks, so the tone has no jump where one block ends and
      // the next begins.
      for (int i = 0; i < TdeCodec::kSamplesPerBlock; ++i)
        pcm[i] = static_cast<std::int16_t>(
            8000 * std::sin(2 * M_PI * 440 * (b * TdeCodec::kSamplesPerBlock + i) / 11025.0));
      codec.EncodeBlock(pcm, block);
      gsm.insert(gsm.end(), block, block + sizeof block);
    }
  }
  // 8-bit WAV samples are unsigned with silence at 128. This is one second at 22050 Hz.
  std::vector<std::uint8_t> eight(22050);
  for (std::size_t i = 0; i < eight.size(); ++i)
    eight[i] = static_cast<std::uint8_t>(128 + 100 * std::sin(2 * M_PI * 440 * i / 22050.0));
  struct Case {
    const char *name;
    std::vector<std::uint8_t> bytes;
    SoundHead head;
  };
  const Case cases[] = {
      {"voice.wav", BuildWav(TdeWaveFormat::Gsm610(11025), gsm), {11025, 1, 16}},
      {"eight.wav", BuildWav(TdeWaveFormat::Pcm(1, 22050, 8), eight), {22050, 1, 8}},
  };
  for (const Case &c : cases) {
    const fs::path p = dir_ / c.name;
    WriteFile(p, c.bytes);
    Reset();
    ASSERT_TRUE(Open(p)) << c.name;
    PlayToEnd();
    // GSM is reported in its decoded form, 16-bit, while 8-bit PCM keeps its 8 bits.
    EXPECT_EQ(HeadOf(sink_->audioHead), c.head) << c.name;
    EXPECT_GT(sink_->audioBytes, 20000u) << c.name;
    EXPECT_EQ(sink_->closes, 1) << c.name;
  }
}

TEST_F(MediaPlayback, SoundIsHeardAtTheDevicesPace) {
  const fs::path p = Mp3("tone.mp3");
  ManualClock clock;
  FakeAudioBackend audio(clock);
  const int device = audio.AddDevice(AudioDirection::Output, "speakers");
  Remake(ZVPlayFileDeps{&dispatcher_, true, &audio, {}});
  ASSERT_TRUE(Open(p));
  dispatcher_.RunPending(); // the run
  Millis advanced = 0;
  // The device's time moves only here, 10 ms a turn, after a short real pause in which the sound
  // thread can refill its buffers. The limit of 10000 ends the test if the close never comes.
  while (sink_->closes == 0 && advanced < 10000) {
    std::this_thread::sleep_for(1ms); // the sound thread queues its next block
    clock.Advance(10);
    advanced += 10;
    dispatcher_.RunPending();
  }
  ASSERT_EQ(sink_->closes, 1);
  // The tone took the device two seconds to play.
  EXPECT_GE(advanced, 1900);
  // The device gets 44100 * 2 * 2 = 176400 bytes a second and the page 22050, a factor of 8. The
  // device's record is counted in 16-bit samples, hence the doubling on the next line.
  const double decoded = static_cast<double>(sink_->audioBytes) * 8; // 44100/2/16 from 11025/1/16
  const double played = static_cast<double>(audio.Played(device).size()) * 2;
  EXPECT_NEAR(played, decoded, decoded * 0.02);
  EXPECT_EQ(audio.LastDeviceFormat(AudioDirection::Output, device), (PcmSpec{44100, 2, 16}));
}

TEST_F(MediaPlayback, WithoutADeviceTheEventsStillArrive) {
  const fs::path p = Mp3("short.mp3", false, 0.3);
  ManualClock clock;
  FakeAudioBackend audio(clock); // no output device at all
  Remake(ZVPlayFileDeps{&dispatcher_, true, &audio, {}});
  ASSERT_TRUE(Open(p));
  PlayToEnd();
  // 0.3 s * 22050 = 6615 bytes, give or take one 100 ms block of 2205.
  EXPECT_NEAR(static_cast<double>(sink_->audioBytes), 6615.0, 2205.0);
  EXPECT_EQ(sink_->closes, 1);
}

TEST_F(MediaPlayback, HeadersBeforeOpenFileReturnsAndOneCloseLast) {
  const fs::path mpg = Clip("clip.mpg", Mpeg1Spec());
  ASSERT_TRUE(Open(mpg));
  // A streaming thread that started too early would have time to raise data events in this pause;
  // only the two headers may be there before the dispatcher runs.
  std::this_thread::sleep_for(20ms);
  {
    std::lock_guard lock(sink_->mu);
    EXPECT_EQ(sink_->order, (std::vector<std::int32_t>{brannow_dispid::kOnBitmapInfoHead,
                                                       brannow_dispid::kOnAudioHead}));
  }
  PlayToEnd();
  ASSERT_GT(sink_->order.size(), 3u);
  EXPECT_EQ(sink_->order.back(), brannow_dispid::kOnCloseVideo);
  EXPECT_EQ(std::count(sink_->order.begin(), sink_->order.end(), brannow_dispid::kOnCloseVideo), 1);
}

TEST_F(MediaPlayback, MidiTunesPlayThroughTheSynth) {
  const fs::path mid = dir_ / "tune.mid";
  samples::WriteBytes(mid, samples::MidiNotes({60, 64}, 480)); // two notes over 1 s
  ASSERT_TRUE(Open(mid));
  EXPECT_TRUE(WindowShown()); // ".mid" keeps the window
  PlayToEnd();
  EXPECT_EQ(HeadOf(sink_->audioHead), (SoundHead{44100, 2, 16}));
  // At least the one second of notes and at most three, which leaves room for the voices to fade
  // after the last tick.
  EXPECT_GE(sink_->audioBytes, 22050u);
  EXPECT_LE(sink_->audioBytes, 66150u);
  ASSERT_GE(sink_->audio.size(), 11025u);
  EXPECT_GE(samples::Rms(sink_->audio.data(), 11025), 100.0);
  EXPECT_EQ(sink_->closes, 1);

  // The contents decide that this is MIDI, since both names play, but the window does not follow
  // the contents: this spelling hides it.
  const fs::path upper = dir_ / "tune.MIDI";
  samples::WriteBytes(upper, samples::MidiNotes({67}, 240));
  Reset();
  ASSERT_TRUE(Open(upper));
  EXPECT_FALSE(WindowShown());
  PlayToEnd();
  EXPECT_GT(sink_->audioBytes, 0u);

  // The right first four bytes pass LooksLikeMidi, so the refusal has to come from OpenMidiMedia
  // once the player finds no tune.
  std::vector<std::uint8_t> garbage = {'M', 'T', 'h', 'd'};
  garbage.resize(600, 0x5A);
  const fs::path bad = dir_ / "bad.mid";
  samples::WriteBytes(bad, garbage);
  Reset();
  EXPECT_FALSE(Open(bad));
  EXPECT_EQ(dispatcher_.RunPending(), 0u);
  EXPECT_TRUE(sink_->audioHead.empty());
  ASSERT_EQ(control_->DestroyActive(), S_OK);
}

TEST_F(MediaPlayback, CdTracksPlayFromAnImageByAddressOrStub) {
  // The tracks differ in length and pitch, so the byte count and the zero crossings both tell
  // whether track 2 was the one played.
  const std::vector<std::pair<double, double>> tracks = {{2.0, 440.0}, {1.0, 1000.0}};
  const fs::path cue = samples::WriteCdImage(dir_, tracks);
  const fs::path stub = dir_ / "Track02.cda";
  // A CD holds 75 sectors a second, so 75 is the one second of track 2. The stub names no image;
  // that comes from the path handed to Remake.
  samples::WriteBytes(stub, samples::CdaStub(2, samples::CdTrackStart(tracks, 2), 75));
  Remake(ZVPlayFileDeps{&dispatcher_, false, nullptr, cue.string()});
  for (const std::string &name : {"cdda://" + cue.string() + "/2", stub.string()}) {
    Reset();
    ASSERT_TRUE(Open(name)) << name;
    EXPECT_FALSE(WindowShown()) << name;
    PlayToEnd();
    EXPECT_EQ(HeadOf(sink_->audioHead), (SoundHead{44100, 2, 16})) << name;
    EXPECT_NEAR(static_cast<double>(sink_->audioBytes), 22050.0, 2205.0) << name;
    // 1000 Hz: 2000 sign changes in the second.
    EXPECT_NEAR(static_cast<double>(samples::ZeroCrossings(sink_->audio)), 2000.0, 40.0) << name;
    EXPECT_EQ(sink_->closes, 1) << name;
  }

  const fs::path otherDisc = dir_ / "Other.cda";
  // The start sector does not match track 2 of the image, as if the stub came from another disc.
  samples::WriteBytes(otherDisc, samples::CdaStub(2, 4000, 75));
  const int before = sink_->events;
  // Tracks past the last, zero, over 99 and not a number, then the foreign stub and an image that
  // does not exist: each is refused without raising an event.
  for (const std::string &name :
       {"cdda://" + cue.string() + "/3", "cdda://" + cue.string() + "/0",
        "cdda://" + cue.string() + "/100", "cdda://" + cue.string() + "/x", otherDisc.string(),
        "cdda://" + (dir_ / "missing.cue").string() + "/2"}) {
    EXPECT_FALSE(Open(name)) << name;
  }
  EXPECT_EQ(dispatcher_.RunPending(), 0u);
  EXPECT_EQ(sink_->events, before);
}

// Collects qDebug lines while it lives.
class DebugLines {
public:
  DebugLines() {
    // Qt takes a plain function with no user data, so the handler finds its object through a
    // static pointer and one collector can live at a time. The pointer is set before the handler
    // is installed and cleared after it is removed.
    Current() = this;
    previous_ = qInstallMessageHandler(&DebugLines::Handle);
  }
  ~DebugLines() {
    qInstallMessageHandler(previous_);
    Current() = nullptr;
  }
  DebugLines(const DebugLines &) = delete;
  DebugLines &operator=(const DebugLines &) = delete;
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

private:
  static DebugLines *&Current() {
    static DebugLines *current = nullptr;
    return current;
  }
  static void Handle(QtMsgType, const QMessageLogContext &, const QString &text) {
    if (DebugLines *self = Current()) {
      // Lines may come from the streaming threads as well as from the test's own.
      std::lock_guard lock(self->mu_);
      self->lines_.push_back(text.toStdString());
    }
  }
  std::mutex mu_;
  std::vector<std::string> lines_;
  QtMessageHandler previous_ = nullptr;
};

TEST_F(MediaPlayback, FilesThatCannotRenderGiveFalseAndADebugLine) {
  // A good file that both playlists below name. Their refusal shows that a name inside an opened
  // file is not followed, since the target itself would play.
  Mp3("tone.mp3");
  samples::WriteBytes(dir_ / "song.mp3", std::vector<std::uint8_t>(2000, 0x11));
  std::vector<std::uint8_t> noise(64 * 1024);
  // The fixed seed gives the same noise on each run. The top byte is used because the low bits of
  // such a generator repeat after short periods.
  std::uint32_t seed = 12345;
  for (auto &b : noise) {
    seed = seed * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(seed >> 24);
  }
  samples::WriteBytes(dir_ / "x.avi", noise);
  samples::WriteBytes(dir_ / "empty.wav", {});
  const std::string hls = "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2.0,\ntone.mp3\n"
                          "#EXT-X-ENDLIST\n";
  samples::WriteBytes(dir_ / "list.m3u8", std::vector<std::uint8_t>(hls.begin(), hls.end()));
  const std::string concat = "ffconcat version 1.0\nfile tone.mp3\n";
  samples::WriteBytes(dir_ / "list.ffconcat",
                      std::vector<std::uint8_t>(concat.begin(), concat.end()));
  for (const char *name : {"song.mp3", "x.avi", "empty.wav", "list.m3u8", "list.ffconcat"}) {
    const std::string path = (dir_ / name).string();
    DebugLines debug;
    EXPECT_FALSE(Open(path)) << name;
    const auto lines = debug.Lines();
    const std::string expected = "brannow: cannot render \"" + path + "\": ";
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string &l) {
      // rfind from position 0 tests for a prefix; the reason that follows it is left open.
      return l.rfind(expected, 0) == 0;
    })) << name;
  }
  EXPECT_EQ(dispatcher_.RunPending(), 0u);
  EXPECT_EQ(sink_->events, 0);
}

TEST_F(MediaPlayback, LargeFilesAreStreamed) {
  const fs::path big = dir_ / "big.wav";
  samples::WriteSparseWav(big, 200ull << 20);
  std::atomic<std::uint64_t> readAtTenth{0};
  TZVPlayFile *control = control_.get();
  // Runs on the thread that raises the sound events and takes the count at the tenth block, about
  // one second in. The test waits on the atomic, where zero means not yet reached.
  sink_->onAudio = [&, control](int n) {
    if (n == 10)
      readAtTenth = control->Core().FileBytesRead();
  };
  ASSERT_TRUE(Open(big));
  dispatcher_.RunPending();
  while (readAtTenth == 0)
    std::this_thread::sleep_for(1ms);
  ASSERT_EQ(control_->Stop(), S_OK);
  // Cleared only after Stop has returned, when no thread can still be calling the hook or writing
  // to the local counter it refers to.
  sink_->onAudio = nullptr;
  // One second of this sound is 176400 bytes, so 8 MiB allows generous read-ahead yet lies far
  // below the 200 MiB that loading the whole file would show.
  EXPECT_LT(readAtTenth.load(), 8u << 20);
  EXPECT_EQ(HeadOf(sink_->audioHead), (SoundHead{44100, 2, 16}));
}

} // namespace
} // namespace zarvelin
