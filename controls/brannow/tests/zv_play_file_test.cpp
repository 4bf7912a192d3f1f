#include <gtest/gtest.h>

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
#include "shared/deaudio/wav_file.h"
#include "shared/media/avi_file.h"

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
  int closes = 0;
  std::vector<std::uint8_t> bitmapHeader;
  std::vector<std::uint8_t> audioHead;
  HRESULT bitmapResult = S_OK;
  std::atomic<int> slowMs{0};
  std::atomic<int> events{0};

  HRESULT Invoke(std::int32_t id, std::vector<Variant> &args) override {
    ++events;
    std::lock_guard lock(mu);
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
      ++audioEvents;
      break;
    case brannow_dispid::kOnCloseVideo:
      ++closes;
      break;
    default:
      break;
    }
    if (slowMs > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(slowMs.load()));
    return S_OK;
  }
};

std::uint32_t Le32(const std::uint8_t *p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint16_t Le16(const std::uint8_t *p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

// An uncompressed AVI of `frames` pictures; `pixel` gives B, G, R of a
// pixel (x, y from the top) of frame t.
using PixelFn = std::function<std::array<std::uint8_t, 3>(int x, int y, int t)>;
void WriteRgbAvi(const fs::path &path, int w, int h, int frames, const PixelFn &pixel) {
  AviStreamHeader v;
  v.type = kAviStreamVideo;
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
    dir_ = fs::temp_directory_path() /
           ("brannow_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    control_ = std::make_unique<TZVPlayFile>(ZVPlayFileDeps{&dispatcher_, false});
    control_->Initialize();
    control_->Advise(sink_);
  }
  void TearDown() override {
    control_.reset();
    fs::remove_all(dir_);
  }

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
    EXPECT_EQ(sink_->videoSizes, std::vector<std::int32_t>(3, c.ow * c.oh * 3)) << c.w;
  }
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
  auto at = [&](int x, int rowFromBottom) {
    const std::uint8_t *q =
        &sink_->lastFrame[(static_cast<std::size_t>(rowFromBottom) * 320 + x) * 3];
    return std::array<std::uint8_t, 3>{q[0], q[1], q[2]};
  };
  EXPECT_EQ(at(0, 239), (std::array<std::uint8_t, 3>{0, 0, 255})); // last row: the top
  EXPECT_EQ(at(319, 239), (std::array<std::uint8_t, 3>{0, 255, 0}));
  EXPECT_EQ(at(0, 0), (std::array<std::uint8_t, 3>{255, 0, 0}));
  EXPECT_EQ(at(319, 0), (std::array<std::uint8_t, 3>{255, 255, 255}));
  EXPECT_EQ(at(159, 120), (std::array<std::uint8_t, 3>{0, 0, 255}));
}

TEST_F(ZVPlayFileTest, WavPlaysAsConvertedSoundOnly) {
  for (const char *name : {"tone.wav", "x.MP3"}) {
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
    EXPECT_NEAR(static_cast<double>(sink_->audioBytes), 44100.0, 441.0) << name;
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
  std::vector<std::uint8_t> id3 = {'I', 'D', '3', 4, 0, 0, 0, 0, 0, 0, 0xFF, 0xFB, 0x90};
  id3.resize(2000, 0x11);
  WriteFile(mp3, id3);

  ASSERT_TRUE(Open(good));
  EXPECT_FALSE(Open(dir_ / "missing.avi"));
  PlayToEnd(); // the first file plays on
  EXPECT_EQ(sink_->videoSizes.size(), 20u);
  EXPECT_EQ(sink_->closes, 1);

  const int before = sink_->events;
  EXPECT_FALSE(Open(mp3));
  EXPECT_FALSE(Open(dir_));
  EXPECT_EQ(dispatcher_.RunPending(), 0u);
  EXPECT_EQ(sink_->events, before);
}

TEST_F(ZVPlayFileTest, NothingIsRaisedAfterStopReturns) {
  const fs::path p = dir_ / "long.avi";
  WriteRgbAvi(p, 64, 48, 200, [](int, int, int) { return std::array<std::uint8_t, 3>{9, 9, 9}; });
  sink_->slowMs = 2;
  ASSERT_TRUE(Open(p));
  dispatcher_.RunPending();
  while (sink_->events < 5)
    std::this_thread::sleep_for(1ms);
  ASSERT_EQ(control_->Stop(), S_OK);
  const int after = sink_->events;
  std::this_thread::sleep_for(30ms);
  dispatcher_.RunPending();
  EXPECT_EQ(sink_->events, after);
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
  sink_->bitmapResult = E_FAIL;
  EXPECT_FALSE(Open(p));
  EXPECT_TRUE(sink_->audioHead.empty());
  EXPECT_EQ(dispatcher_.RunPending(), 0u);
  EXPECT_EQ(sink_->audioEvents, 0);

  sink_->bitmapResult = S_OK;
  ASSERT_TRUE(Open(p));
  PlayToEnd();
  EXPECT_EQ(sink_->audioHead.size(), 20u);
  EXPECT_EQ(sink_->videoSizes.size(), 1u);
  EXPECT_EQ(sink_->audioBytes, 2000u);
  EXPECT_EQ(sink_->closes, 1);
}

TEST_F(ZVPlayFileTest, OutAudioFormatIsInertAndTablesMatchTheInterface) {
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

} // namespace
} // namespace zarvelin
