/*
 * Checks the WAV builder and parser, then the players that use them. The parser tests build a file
 * in memory, alter bytes at known offsets and parse it again. The player tests write such files to
 * a temporary directory and play them through a fake backend whose time comes from a manual clock,
 * so the number of samples played follows from how far the test moves the clock.
 */
#include "shared/deaudio/wav_file.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "shared/base/clock.h"
#include "shared/deaudio/audio_device_fake.h"
#include "shared/deaudio/play_sound.h"

namespace zarvelin {
namespace {

std::vector<std::uint8_t> Pcm8(std::size_t n, std::uint8_t v) {
  return std::vector<std::uint8_t>(n, v);
}

void Put32(std::vector<std::uint8_t> &v, std::size_t at, std::uint32_t x) {
  for (int i = 0; i < 4; ++i) {
    v[at + i] = static_cast<std::uint8_t>(x >> (8 * i));
  }
}

TEST(WavFile, RoundTripOfPcmAndGsm) {
  for (const TdeWaveFormat &f : {TdeWaveFormat::Pcm(1, 8000, 8), TdeWaveFormat::Gsm610()}) {
    // The length is odd on purpose: the parser has to return 131 bytes, without any pad byte that
    // follows them.
    std::vector<std::uint8_t> data = Pcm8(131, 0x42);
    std::vector<std::uint8_t> file = BuildWav(f, data);
    WavData w;
    std::string err;
    ASSERT_TRUE(ParseWav(file, w, &err)) << err;
    EXPECT_TRUE(w.format.Equals(f));
    EXPECT_EQ(w.data, data);
  }
}

TEST(WavFile, AFormatWithAnOddNumberOfExtraBytesIsPaddedAndReadsBack) {
  // Three extra bytes make the fmt chunk 21 bytes long: the data chunk must
  // still start on an even offset, or a reader finds no data chunk.
  TdeWaveFormat f = TdeWaveFormat::Gsm610();
  f.SetExtraSize(3);
  f.Extra()[2] = 0x7F;
  const std::vector<std::uint8_t> data = Pcm8(65, 0x11);
  const std::vector<std::uint8_t> file = BuildWav(f, data);
  EXPECT_EQ(file.size() % 2, 0u);
  // The RIFF header takes 12 bytes and the chunk header 8, so the 21-byte body ends at offset 40
  // and the pad byte is at 41. Without it, the 'd' of "data" would be there.
  EXPECT_EQ(file[12 + 8 + 21], 0) << "pad byte after the fmt chunk";
  WavData w;
  std::string err;
  ASSERT_TRUE(ParseWav(file, w, &err)) << err;
  EXPECT_TRUE(w.format.Equals(f));
  EXPECT_EQ(w.data, data);
  const std::uint32_t riffSize =
      file[4] | (file[5] << 8) | (file[6] << 16) | (static_cast<std::uint32_t>(file[7]) << 24);
  EXPECT_EQ(riffSize, file.size() - 8);
}

TEST(WavFile, SkipsOtherChunksAndCutsAnOverlongDataChunk) {
  std::vector<std::uint8_t> file = BuildWav(TdeWaveFormat::Pcm(1, 8000, 8), Pcm8(10, 1));
  // Insert a "LIST" chunk of odd size before "data".
  std::vector<std::uint8_t> list = {'L', 'I', 'S', 'T', 3, 0, 0, 0, 'a', 'b', 'c', 0};
  // With a 16-byte PCM format body, the data chunk starts at 12 + 8 + 16 = 36. The RIFF size in
  // the header is not updated, so the parser must cope with a file longer than it states.
  file.insert(file.begin() + 36, list.begin(), list.end());
  WavData w;
  ASSERT_TRUE(ParseWav(file, w));
  EXPECT_EQ(w.data.size(), 10u);
  Put32(file, 36 + 12 + 4, 1000000); // data size far beyond the file
  ASSERT_TRUE(ParseWav(file, w));
  EXPECT_EQ(w.data.size(), 10u);
}

TEST(WavFile, BadFilesAreRefused) {
  const std::vector<std::uint8_t> good = BuildWav(TdeWaveFormat::Gsm610(), Pcm8(65, 1));
  // The offsets fit the layout of the good file: the fmt size is at 16, its 20-byte body at 20 to
  // 39, and the extra size inside that body at 36. Each row spoils a fresh copy, so the rows do
  // not affect each other.
  struct Case {
    const char *name;
    std::function<void(std::vector<std::uint8_t> &)> spoil;
  } cases[] = {
      {"empty", [](auto &f) { f.clear(); }},
      {"not RIFF", [](auto &f) { f[0] = 'X'; }},
      {"not WAVE", [](auto &f) { f[8] = 'X'; }},
      {"fmt chunk beyond the file", [](auto &f) { Put32(f, 16, 100000); }},
      {"fmt chunk too small", [](auto &f) { Put32(f, 16, 12); }},
      {"extra size beyond the chunk", [](auto &f) { f[36] = 40; }},
      {"extra size beyond the format buffer",
       [](auto &f) {
         // Low byte first this is 0x01EF, or 495 extra bytes, where the chunk has room for 2.
         f[36] = 0xEF;
         f[37] = 0x01;
       }},
      {"no data chunk", [](auto &f) { f.resize(40); }},
  };
  for (const Case &c : cases) {
    std::vector<std::uint8_t> f = good;
    c.spoil(f);
    WavData w;
    std::string err;
    EXPECT_FALSE(ParseWav(f, w, &err)) << c.name;
    EXPECT_FALSE(err.empty()) << c.name;
  }
}

class PlaySoundTest : public ::testing::Test {
protected:
  PlaySoundTest() : backend(clock) {
    backend.AddDevice(AudioDirection::Output, "default");
    // The fixture's address is part of the name, so fixtures alive together in one process get
    // separate directories.
    dir = std::filesystem::temp_directory_path() /
          ("zarvelin_play_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
           "_" + std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    std::filesystem::create_directories(dir);
  }
  ~PlaySoundTest() override { std::filesystem::remove_all(dir); }
  std::string Write(const std::string &name, const std::vector<std::uint8_t> &bytes) {
    std::string p = (dir / name).string();
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // its path is returned.
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char *>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return p;
  }
  // Must stay above backend, which is constructed with a reference to it.
  ManualClock clock;
  FakeAudioBackend backend;
  std::filesystem::path dir;
};

TEST_F(PlaySoundTest, PlaysTheFileAndLetsTheDeviceGo) {
  std::string path = Write("ding.wav", BuildWav(TdeWaveFormat::Pcm(1, 8000, 8), Pcm8(800, 0xA0)));
  SoundPlayer player(backend);
  player.Play(path);
  player.WaitStarted(1);
  EXPECT_EQ(backend.OpenStreams(), 1);
  // 800 samples at 8000 Hz last 100 ms. The 20 steps allow up to 200 ms, so a sound that does not
  // end cannot keep this loop running.
  for (int i = 0; i < 20 && player.Ended() < 1; ++i) {
    clock.Advance(10);
  }
  player.WaitEnded(1);
  EXPECT_EQ(backend.OpenStreams(), 0);
  std::vector<std::int16_t> played = backend.Played(0);
  ASSERT_EQ(played.size(), 800u);
  // 8-bit samples are unsigned with silence at 128, while the device gets signed 16-bit ones: (160
  // - 128) * 256 = 8192.
  EXPECT_EQ(played.front(), (0xA0 - 128) * 256);
}

TEST_F(PlaySoundTest, ANewSoundEndsThePlayingOneAndBadFilesAreIgnored) {
  std::string longSound =
      Write("long.wav", BuildWav(TdeWaveFormat::Pcm(1, 8000, 8), Pcm8(80000, 0x90)));
  std::string shortSound =
      Write("short.wav", BuildWav(TdeWaveFormat::Pcm(1, 8000, 8), Pcm8(80, 0xB0)));
  std::string bad = Write("bad.wav", {'R', 'I', 'F', 'F'});
  SoundPlayer player(backend);
  player.Play(longSound);
  player.WaitStarted(1);
  // Moves the clock only once the sound has started, so exactly 100 ms, or 800 of its 80000
  // samples, are played before the next one cuts it off.
  clock.Advance(100);
  player.Play(shortSound);
  player.WaitStarted(2);
  clock.Advance(20);
  // The interrupted sound counts as ended too, so two ends are due here.
  player.WaitEnded(2);
  std::vector<std::int16_t> played = backend.Played(0);
  ASSERT_EQ(played.size(), 800u + 80u) << "100 ms of the first, then the second";
  EXPECT_EQ(played.back(), (0xB0 - 128) * 256);

  player.Play(bad);
  // A file that cannot be played still raises the count of ended sounds, so waiting for it does
  // not hang, but the count of started ones stays at 2.
  player.WaitEnded(3);
  player.Play((dir / "missing.wav").string());
  player.WaitEnded(4);
  EXPECT_EQ(player.Started(), 2u);
  EXPECT_EQ(backend.OpenStreams(), 0);
}

TEST(PlayWaveFile, MissingFileIsIgnored) {
  EXPECT_NO_THROW(PlayWaveFile("/nonexistent/zarvelin/sound.wav"));
}

TEST(WavFile, FormatBodyGivenAsIsMakesA20ByteFmtChunk) {
  const std::vector<std::uint8_t> fmt = {0x01, 0x00, 0x01, 0x00, 0x11, 0x2B, 0x00,
                                         0x00, 0x22, 0x56, 0x00, 0x00, 0x02, 0x00,
                                         0x10, 0x00, 0x00, 0x00, 0x40, 0x01};
  std::vector<std::uint8_t> pcm(3 * 640);
  // 31 and 256 have no common factor, so the pattern runs through all 256 byte values before it
  // repeats, and data shifted by a few bytes would not match.
  for (std::size_t i = 0; i < pcm.size(); ++i)
    pcm[i] = static_cast<std::uint8_t>(i * 31);
  const std::vector<std::uint8_t> file = BuildWav(fmt, pcm);
  // The RIFF size covers "WAVE" (4), the fmt chunk (8 + 20) and the data chunk (8 + 1920), which
  // makes 1960; the leading 8 bytes are not counted in it.
  ASSERT_EQ(file.size(), 8u + 1960u);
  auto le32 = [&](std::size_t at) {
    return file[at] | (file[at + 1] << 8) | (file[at + 2] << 16) | (file[at + 3] << 24);
  };
  EXPECT_EQ(std::string(file.begin(), file.begin() + 4), "RIFF");
  EXPECT_EQ(le32(4), 1960);
  EXPECT_EQ(std::string(file.begin() + 8, file.begin() + 16), "WAVEfmt ");
  EXPECT_EQ(le32(16), 20);
  EXPECT_EQ(std::vector<std::uint8_t>(file.begin() + 20, file.begin() + 40), fmt);
  EXPECT_EQ(std::string(file.begin() + 40, file.begin() + 44), "data");
  EXPECT_EQ(le32(44), 1920);
  EXPECT_EQ(std::vector<std::uint8_t>(file.begin() + 48, file.end()), pcm);
  WavData back;
  ASSERT_TRUE(ParseWav(file, back));
  EXPECT_EQ(back.format.SamplesPerSec(), 11025u);
  EXPECT_EQ(back.data, pcm);
}

} // namespace
} // namespace zarvelin
