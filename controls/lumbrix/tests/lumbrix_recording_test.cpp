/*
 * Drives recordings and photos through toolbar clicks and then reads the saved files back. Encoded
 * frames and GSM blocks go into the control, a click ends the recording, and Settle must run
 * before files or completion events are checked. The AVI is compared byte for byte with the frames
 * sent, its sound with a separate conversion of the same blocks, and its pictures are also played
 * through the other control. The last test checks the peak search alone, without a control.
 */
#include "controls/lumbrix/tests/lumbrix_test_support.h"

#include <QLocale>

#include <fstream>

#include "controls/brannow/zv_play_file_control.h"
#include "shared/deaudio/audio_convertor.h"
#include "shared/media/avi_file.h"
#include "shared/media/bmp_file.h"
#include "tests/support/byte_files.h"

namespace zarvelin {
namespace {

using namespace ax;
using namespace lumbrix_test;
namespace fs = std::filesystem;

// What the control's converter makes of GSM blocks.
std::vector<std::uint8_t> ConvertGsm(const std::vector<std::uint8_t> &gsm, std::size_t block) {
  TdeAudioConvertor conv;
  conv.SetFormatIn(TdeWaveFormat::Gsm610(11025));
  conv.SetFormatOut(TdeWaveFormat::Pcm(1, 11025, 16));
  std::vector<std::uint8_t> out;
  // Output is gathered across all Convert calls, and the vector is returned straight after the
  // last one, so the helper relies on the callback running inside Convert.
  conv.OnAudioConverted = [&](TdeAudioComponent *, const std::uint8_t *d, std::uint32_t n, bool &) {
    out.insert(out.end(), d, d + n);
  };
  conv.SetActive(true);
  // The last piece may be shorter than `block`: 195 bytes at 65 make three full calls, while 200
  // bytes would add a fourth of 5.
  for (std::size_t at = 0; at < gsm.size(); at += block)
    conv.Convert(gsm.data() + at, static_cast<std::uint32_t>(std::min(block, gsm.size() - at)));
  return out;
}

class LumbrixRecording : public LumbrixFixture {
protected:
  void SetUp() override {
    // A skip leaves before the base SetUp, so no control exists. The base TearDown still runs
    // then, with a null control and an empty path.
    if (!XvidAvailable())
      GTEST_SKIP() << "xvidcore cannot be loaded on this machine";
    LumbrixFixture::SetUp();
    ASSERT_EQ(control_->put_PicturePath(Variant::Str(dir_.string())), S_OK);
    PutHeader(320, 240);
    PictureOn();
  }
  // Here `block` is a byte offset, not an index: the third block is passed as 130. At least 65
  // bytes must follow it.
  void Voice(const std::vector<std::uint8_t> &gsm, std::size_t block) {
    ASSERT_EQ(
        control_->SetAudioFileDate(reinterpret_cast<std::intptr_t>(gsm.data() + block), 65, 0),
        S_OK);
  }
  TestEncoder enc_;
};

TEST_F(LumbrixRecording, RecordedAviStartsWithAKeyFrameAndPlaysBackInBrannow) {
  ASSERT_EQ(Whole(enc_.Encode(0, true), 0, true), S_OK); // a recent frame
  Click(control_->Part("Image3"));
  ASSERT_TRUE(control_->VideoRecording());
  EXPECT_EQ(control_->ToolbarState("Image3"), 1);
  const auto tone = GsmTone(30);
  std::vector<std::uint8_t> sent;
  std::vector<std::vector<std::uint8_t>> recorded;
  bool key = false;
  const auto nonKey = enc_.Encode(1, false, &key);
  // The encoder was free to choose the type. Had it made a key frame, the recording would start
  // here and hold eleven frames instead of ten.
  ASSERT_FALSE(key);
  ASSERT_EQ(Whole(nonKey, 1, false), S_OK); // skipped: the recording starts with a key frame
  for (int i = 0; i < 10; ++i) {
    // The clock moves only between frames, so ten frames span nine gaps, 900 ms in all.
    if (i > 0)
      clock_.Advance(100);
    const auto f = enc_.Encode(2 + i, i == 0);
    recorded.push_back(f);
    ASSERT_EQ(Whole(f, 2 + i, i == 0), S_OK);
    for (int b = 0; b < 3; ++b) {
      Voice(tone, static_cast<std::size_t>(i * 3 + b) * 65);
      // Keeps exactly the bytes handed over, so the expected sound can be made from them later.
      sent.insert(sent.end(), tone.begin() + (i * 3 + b) * 65, tone.begin() + (i * 3 + b + 1) * 65);
    }
  }
  Click(control_->Part("Image3"));
  EXPECT_FALSE(control_->VideoRecording());
  EXPECT_EQ(control_->ToolbarState("Image3"), 0);
  Settle();
  ASSERT_EQ(sink_->Of(lumbrix_dispid::kOnKinescope).size(), 1u);
  EXPECT_EQ(sink_->Of(lumbrix_dispid::kOnKinescope)[0].args[0].num, 11);

  const auto avis = Saved(".avi");
  ASSERT_EQ(avis.size(), 1u);
  AviReader reader;
  std::string why;
  ASSERT_TRUE(reader.Open(AviFileSource(avis[0]), &why)) << why;
  const AviStream &v = reader.Streams()[0];
  // Scale over rate is the time per frame: 100000 / 1000000 is 0.1 s, the 100 ms gap set above.
  EXPECT_EQ(v.header.scale, 100000u);
  EXPECT_EQ(v.header.rate, 1000000u);
  ASSERT_EQ(v.samples.size(), 10u);
  EXPECT_TRUE(v.samples[0].keyFrame);
  std::vector<std::uint8_t> got;
  for (std::size_t i = 0; i < 10; ++i) {
    ASSERT_TRUE(reader.ReadSample(0, i, got));
    EXPECT_EQ(got, recorded[i]) << i;
  }
  const std::vector<std::uint8_t> pcm = ConvertGsm(sent, 65);
  std::vector<std::uint8_t> sound;
  for (std::size_t i = 0; i < reader.Streams()[1].samples.size(); ++i) {
    ASSERT_TRUE(reader.ReadSample(1, i, got));
    sound.insert(sound.end(), got.begin(), got.end());
  }
  EXPECT_EQ(sound, pcm);
  // The stream length counts 16-bit samples, not bytes: 30 blocks of 320 samples make 9600, from
  // 19200 bytes.
  EXPECT_EQ(reader.Streams()[1].header.length, pcm.size() / 2);

  // The player reads it back (through its own decoder): every frame close
  // to xvidcore's decode of the recorded bitstream and to the test picture.
  TZarvelinXVIDClass direct(XvidConfig{kXvidLibraryFile, 230400, 300, true});
  // The reference decoder takes the recorded frames in order from the key frame, because later
  // frames build on earlier ones. A picture is 320 * 240 * 3 = 230400 bytes with rows of 960.
  ASSERT_TRUE(direct.Open(320, 240, 15));
  std::vector<std::vector<std::uint8_t>> expected;
  for (const auto &f : recorded) {
    const auto r = direct.DecodeFrame(f.data(), f.size(), XVID_CSP_BGR | XVID_CSP_VFLIP, 960);
    ASSERT_EQ(r.status, XvidDecodeStatus::Decoded);
    expected.emplace_back(direct.DecodedArea(), direct.DecodedArea() + 230400);
  }
  // Picture and sound events carry an address in the first argument and a byte count in the
  // second. Pictures are copied inside Invoke, so the checks below do not depend on how long the
  // player keeps its buffer.
  struct PlayerSink final : IEventSink {
    std::mutex mu;
    std::vector<std::vector<std::uint8_t>> frames;
    std::size_t audio = 0;
    int closes = 0;
    HRESULT Invoke(std::int32_t id, std::vector<Variant> &args) override {
      std::lock_guard lock(mu);
      const auto *p = reinterpret_cast<const std::uint8_t *>(args.empty() ? 0 : args[0].num);
      if (id == brannow_dispid::kOnVideoData)
        frames.emplace_back(p, p + args[1].num);
      else if (id == brannow_dispid::kOnAudioData)
        audio += static_cast<std::size_t>(args[1].num);
      else if (id == brannow_dispid::kOnCloseVideo)
        ++closes;
      return S_OK;
    }
  };
  ManualUiDispatcher playerQueue;
  auto playerSink = std::make_shared<PlayerSink>();
  {
    // The queue and the sink are declared outside this block, so both outlive the player. The
    // sink's fields are read only after the player is gone, which is why no lock is taken there.
    TZVPlayFile player(ZVPlayFileDeps{&playerQueue, false});
    player.Initialize();
    player.Advise(playerSink);
    Variant ok;
    ASSERT_EQ(player.OpenFile(Variant::Str(avis[0].string()), &ok), S_OK);
    ASSERT_NE(ok.num, 0);
    playerQueue.RunPending();
    // The first run delivers what opening queued; the later events must be waited for and then
    // delivered by a second run.
    ASSERT_TRUE(playerQueue.WaitForPending());
    playerQueue.RunPending();
  }
  ASSERT_EQ(playerSink->frames.size(), 10u);
  for (std::size_t i = 0; i < 10; ++i) {
    ASSERT_EQ(playerSink->frames[i].size(), 230400u);
    // Two decodes of one bitstream must nearly agree, hence 40 dB. The source picture is held only
    // to 25 dB because encoding loses detail; its number 2 + i matches the frame encoded above.
    EXPECT_GE(PicturePsnrDb(expected[i].data(), playerSink->frames[i].data(), 230400), 40.0) << i;
    const auto pic = MovingTestPicture(320, 240, static_cast<int>(2 + i));
    EXPECT_GE(PicturePsnrDb(pic.data(), playerSink->frames[i].data(), 230400), 25.0) << i;
  }
  EXPECT_EQ(playerSink->audio, pcm.size());
  EXPECT_EQ(playerSink->closes, 1);
}

// A single frame has no gap to time, so the 300 ms wait leaves the scale at 40000. The frame
// handed over before the click is not part of the recording, which is why one sample is expected.
TEST_F(LumbrixRecording, OneFrameRecordingKeepsTheDefaultScale) {
  ASSERT_EQ(Whole(enc_.Encode(0, true), 0, true), S_OK);
  Click(control_->Part("Image3"));
  clock_.Advance(300);
  ASSERT_EQ(Whole(enc_.Encode(1, true), 1, true), S_OK);
  Click(control_->Part("Image3"));
  Settle();
  const auto avis = Saved(".avi");
  ASSERT_EQ(avis.size(), 1u);
  AviReader reader;
  ASSERT_TRUE(reader.Open(AviFileSource(avis[0])));
  EXPECT_EQ(reader.Streams()[0].header.scale, 40000u);
  EXPECT_EQ(reader.Streams()[0].samples.size(), 1u);
}

TEST_F(LumbrixRecording, StartNeedsARecentFrameButStoppingDoesNot) {
  Click(control_->Part("Image3"));
  EXPECT_EQ(messages_, std::vector<std::string>{"没有图像信息"});
  EXPECT_FALSE(control_->VideoRecording());
  ASSERT_EQ(Whole(enc_.Encode(0, true), 0, true), S_OK);
  // The clock stands 5001 ms past the last frame, enough for the start to be refused with a second
  // message.
  clock_.Advance(5001);
  Click(control_->Part("Image3"));
  EXPECT_EQ(messages_.size(), 2u); // too old by now
  ASSERT_EQ(Whole(enc_.Encode(1, true), 1, true), S_OK);
  Click(control_->Part("Image3"));
  ASSERT_TRUE(control_->VideoRecording());
  clock_.Advance(10000); // the stream ended
  Click(control_->Part("Image3"));
  EXPECT_FALSE(control_->VideoRecording());
  EXPECT_EQ(messages_.size(), 2u);
  Settle();
  ASSERT_EQ(sink_->Of(lumbrix_dispid::kOnKinescope).size(), 1u);
  ASSERT_EQ(Saved(".avi").size(), 1u);
  AviReader reader;
  // No frame came after the start, yet the file must still open as an AVI.
  EXPECT_TRUE(reader.Open(AviFileSource(Saved(".avi")[0])));
}

TEST_F(LumbrixRecording, PhotoIsABmpOfTheHeaderSizeWithASafeName) {
  ASSERT_EQ(control_->put_XSName(Variant::Str("../x")), S_OK);
  Click(control_->Part("Image7")); // no frame yet: silently refused
  EXPECT_TRUE(Saved(".bmp").empty());
  EXPECT_TRUE(sink_->Of(lumbrix_dispid::kOnAirgraph).empty());
  ASSERT_EQ(Whole(enc_.Encode(0, true), 0, true), S_OK);
  Click(control_->Part("Image7"));
  Click(control_->Part("Image7")); // the same tick: a second name
  Settle();
  const auto bmps = Saved(".bmp");
  ASSERT_EQ(bmps.size(), 2u);
  // The clock has not moved since SetUp, so the tick is 1000 and the names are x1000.bmp and
  // x1000_1.bmp.
  const std::string tick = std::to_string(clock_.NowMs());
  std::vector<std::string> names;
  for (const auto &p : bmps)
    names.push_back(p.filename().string());
  // Directory order is unspecified. After sorting, the plain name comes first because '.' sorts
  // before '_'.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"x" + tick + ".bmp", "x" + tick + "_1.bmp"}));
  BmpPicture pic;
  ASSERT_TRUE(ParseBmp24(test::ReadFile(dir_ / "photo" / names[0]), pic));
  EXPECT_EQ(pic.width, 320);
  EXPECT_EQ(pic.height, 240);
  EXPECT_EQ(pic.bgr, control_->LastPicture());
  auto ev = sink_->Of(lumbrix_dispid::kOnAirgraph);
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].args[0].num, 33);
  EXPECT_EQ(control_->ToolbarState("Image7"), 8);
}

TEST_F(LumbrixRecording, SoundRecordingWritesTheWavOrNothing) {
  Click(control_->Part("Image8"));
  EXPECT_EQ(control_->ToolbarState("Image8"), 7);
  Click(control_->Part("Image8"));
  Settle();
  auto ev = sink_->Of(lumbrix_dispid::kOnRecord);
  // A recording that received no voice still raises its event, with an empty name and no file.
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].args[0].str, "");
  EXPECT_TRUE(Saved(".wav").empty());

  const auto tone = GsmTone(3);
  Click(control_->Part("Image8"));
  for (std::size_t b = 0; b < 3; ++b)
    Voice(tone, b * 65);
  Click(control_->Part("Image8"));
  Settle();
  ev = sink_->Of(lumbrix_dispid::kOnRecord);
  // The sink keeps earlier events, so the second recording's event is at index 1.
  ASSERT_EQ(ev.size(), 2u);
  const auto wavs = Saved(".wav");
  ASSERT_EQ(wavs.size(), 1u);
  EXPECT_EQ(ev[1].args[0].str, wavs[0].string());
  const auto bytes = test::ReadFile(wavs[0]);
  const auto pcm = ConvertGsm(tone, 65);
  // Three blocks of 320 samples at two bytes each give 1920.
  ASSERT_EQ(pcm.size(), 1920u);
  // The RIFF size leaves out its own 8 bytes. It counts 4 for WAVE, 8 + 20 for the format chunk, 8
  // for the data chunk's head and 1920 of sound: 1960.
  ASSERT_EQ(bytes.size(), 8u + 1960u);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "RIFF");
  EXPECT_EQ(bytes[4] | (bytes[5] << 8), 1960);
  EXPECT_EQ(std::string(bytes.begin() + 8, bytes.begin() + 16), "WAVEfmt ");
  // The format chunk is 20 bytes long, which puts "data" at 40 and the first sample at 48.
  EXPECT_EQ(bytes[16], 20);
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + 20, bytes.begin() + 40),
            std::vector<std::uint8_t>(LumbrixPcmFormat20().begin(), LumbrixPcmFormat20().end()));
  EXPECT_EQ(std::string(bytes.begin() + 40, bytes.begin() + 44), "data");
  EXPECT_EQ(bytes[44] | (bytes[45] << 8), 1920);
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + 48, bytes.end()), pcm);
}

TEST(LumbrixPeaks, PeakLevelsTakeTheFirstLargerSamplePerChannel) {
  auto pcm16 = [](std::initializer_list<int> v) {
    std::vector<std::uint8_t> b;
    for (int s : v) {
      // Low byte first: -200 is 0xFF38 and is stored as 38 FF.
      b.push_back(static_cast<std::uint8_t>(s & 0xFF));
      b.push_back(static_cast<std::uint8_t>((s >> 8) & 0xFF));
    }
    return b;
  };
  struct Case {
    TdeWaveFormat format;
    std::vector<std::uint8_t> data;
    int left, right;
  };
  // The result keeps the sample's sign, and mono fills both sides. The stereo row splits into left
  // 10, -30 and right -20, 5, giving -30 and -20. -32768 must beat 32767, so its magnitude has to
  // be taken in more than 16 bits. The 8-bit row and the empty row both expect zero.
  const Case cases[] = {
      {TdeWaveFormat::Pcm(1, 11025, 16), pcm16({100, -200, 150}), -200, -200},
      {TdeWaveFormat::Pcm(2, 11025, 16), pcm16({10, -20, -30, 5}), -30, -20},
      {TdeWaveFormat::Pcm(1, 11025, 16), pcm16({32767, -32768, 32767}), -32768, -32768},
      {TdeWaveFormat::Pcm(1, 11025, 8), {128, 0, 255}, 0, 0},
      {TdeWaveFormat::Pcm(1, 11025, 16), {}, 0, 0},
  };
  for (const Case &c : cases) {
    const auto [l, r] = PeakLevels(c.format, c.data.data(), c.data.size());
    EXPECT_EQ(l, c.left);
    EXPECT_EQ(r, c.right);
  }
}

} // namespace
} // namespace zarvelin
