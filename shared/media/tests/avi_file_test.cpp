/*
 * Writes small AVI files with AviWriter, reads them back through AviReader from memory, and does
 * the same for BMP with BuildBmp24 and ParseBmp24. The refusal tests start from a valid file or
 * stream list and change one thing, so that the refusal can be put down to that change. Each AVI
 * test works in its own temporary directory.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include <unistd.h>

#include "shared/media/avi_file.h"
#include "shared/media/bmp_file.h"

namespace zarvelin {
namespace {

namespace fs = std::filesystem;

// Serves as the audio stream's format block and is compared whole after the round trip, so the
// reader has to keep all 20 bytes.
const std::vector<std::uint8_t> kPcmFormat20 = {0x01, 0x00, 0x01, 0x00, 0x11, 0x2B, 0x00,
                                                0x00, 0x22, 0x56, 0x00, 0x00, 0x02, 0x00,
                                                0x10, 0x00, 0x00, 0x00, 0x40, 0x01};

std::vector<std::uint8_t> ReadAll(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  // A file that cannot be opened reads as an empty vector, which the callers' size or parse checks
  // then catch.
  return {std::istreambuf_iterator<char>(in), {}};
}

std::uint32_t Le32(const std::uint8_t *p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Serialises a 40-byte picture header for a stream's format block. The image size is w * h * 3
// whatever `bits` says, so a case can vary the depth alone.
std::vector<std::uint8_t> PictureHeader(int w, int h, std::uint32_t compression, int bits = 24) {
  TBitmapInfoHeader b;
  b.biSize = 40;
  b.biWidth = w;
  b.biHeight = h;
  b.biPlanes = 1;
  b.biBitCount = static_cast<std::uint16_t>(bits);
  b.biCompression = compression;
  b.biSizeImage = static_cast<std::uint32_t>(w * h * 3);
  std::vector<std::uint8_t> out(40);
  WriteBitmapInfoHeader(b, out.data());
  return out;
}

// Stream 0 is video at rate / scale = 1000000 / 40000 = 25 frames a second; stream 1 is sound at
// 22050 / 2 = 11025 samples a second, two bytes each. The tests address the streams by these
// positions.
std::vector<AviStreamHeader> XvidAndPcmStreams(int w, int h) {
  AviStreamHeader v;
  v.type = kAviStreamVideo;
  v.handler = FourCC('x', 'v', 'i', 'd');
  v.scale = 40000;
  v.rate = 1000000;
  v.frameRight = static_cast<std::int16_t>(w);
  v.frameBottom = static_cast<std::int16_t>(h);
  v.format = PictureHeader(w, h, FourCC('X', 'V', 'I', 'D'));
  v.name = "XVID ENCODER";
  AviStreamHeader a;
  a.type = kAviStreamAudio;
  a.scale = 2;
  a.rate = 22050;
  a.sampleSize = 2;
  a.format = kPcmFormat20;
  return {v, a};
}

class AviFileTest : public ::testing::Test {
protected:
  void SetUp() override {
    // Process id and test name keep parallel runs apart; the directory is emptied first in case an
    // earlier process with the same id left files.
    dir_ = fs::temp_directory_path() /
           ("avi_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(AviFileTest, RoundTripOfTwoStreamsKeepsHeadersSamplesAndKeyFlags) {
  const fs::path path = dir_ / "r.avi";
  AviWriter w;
  ASSERT_TRUE(w.Open(path, XvidAndPcmStreams(320, 240), true));
  std::vector<std::vector<std::uint8_t>> frames;
  for (int i = 0; i < 5; ++i) {
    // Frame i has 100 + i bytes of value i + 1, so sizes are both even and odd and a mixed-up
    // frame shows in its contents.
    frames.emplace_back(static_cast<std::size_t>(100 + i), static_cast<std::uint8_t>(i + 1));
    ASSERT_TRUE(w.WriteSample(0, frames.back(), i == 0));
    std::vector<std::uint8_t> pcm(640, static_cast<std::uint8_t>(0x40 + i));
    // 640 bytes hold 320 two-byte samples; five such writes make the stream length of 1600 checked
    // below.
    ASSERT_TRUE(w.WriteSample(1, pcm, true, 320));
  }
  // Changed after the samples were written, yet the value read back must be the new one: 100000 /
  // 1000000 of a second, or 100000 microseconds a frame.
  w.SetScale(0, 100000);
  EXPECT_EQ(w.IndexEntries(), 10u);
  ASSERT_TRUE(w.Close());
  // A second exclusive open of the same name fails.
  AviWriter again;
  EXPECT_FALSE(again.Open(path, XvidAndPcmStreams(320, 240), true));

  const auto bytes = ReadAll(path);
  ASSERT_GT(bytes.size(), 12u);
  EXPECT_EQ(std::memcmp(bytes.data(), "RIFF", 4), 0);
  // The RIFF size leaves out its own tag and size field, eight bytes together.
  EXPECT_EQ(Le32(bytes.data() + 4), bytes.size() - 8);
  EXPECT_EQ(std::memcmp(bytes.data() + 8, "AVI ", 4), 0);

  AviReader r;
  std::string why;
  ASSERT_TRUE(r.Open(AviMemorySource(bytes), &why)) << why;
  ASSERT_EQ(r.Streams().size(), 2u);
  EXPECT_EQ(r.MicroSecPerFrame(), 100000u);
  const AviStream &v = r.Streams()[0];
  EXPECT_EQ(v.header.type, FourCC('v', 'i', 'd', 's'));
  EXPECT_EQ(v.header.handler, FourCC('x', 'v', 'i', 'd'));
  EXPECT_EQ(v.header.scale, 100000u);
  EXPECT_EQ(v.header.rate, 1000000u);
  EXPECT_EQ(v.header.length, 5u);
  EXPECT_EQ(v.header.name, "XVID ENCODER");
  EXPECT_EQ(v.picture.biCompression, FourCC('X', 'V', 'I', 'D'));
  EXPECT_EQ(v.codec, AviVideoCodec::Xvid);
  EXPECT_EQ(v.header.frameRight, 320);
  EXPECT_EQ(v.header.frameBottom, 240);
  const AviStream &a = r.Streams()[1];
  EXPECT_EQ(a.header.type, FourCC('a', 'u', 'd', 's'));
  EXPECT_EQ(a.header.scale, 2u);
  EXPECT_EQ(a.header.rate, 22050u);
  EXPECT_EQ(a.header.sampleSize, 2u);
  EXPECT_EQ(a.header.length, 5u * 320u);
  EXPECT_EQ(a.header.format, kPcmFormat20);
  EXPECT_EQ(r.VideoStream(), 0);
  EXPECT_EQ(r.AudioStream(), 1);

  ASSERT_EQ(v.samples.size(), 5u);
  ASSERT_EQ(a.samples.size(), 5u);
  EXPECT_TRUE(v.samples[0].keyFrame);
  for (std::size_t i = 1; i < 5; ++i)
    EXPECT_FALSE(v.samples[i].keyFrame) << i;
  std::vector<std::uint8_t> got;
  for (std::size_t i = 0; i < 5; ++i) {
    ASSERT_TRUE(r.ReadSample(0, i, got));
    EXPECT_EQ(got, frames[i]) << i;
    ASSERT_TRUE(r.ReadSample(1, i, got));
    EXPECT_EQ(got, std::vector<std::uint8_t>(640, static_cast<std::uint8_t>(0x40 + i)));
  }
}

TEST_F(AviFileTest, SizeLimitRefusesFurtherSamplesAndTheFileStillParses) {
  const fs::path path = dir_ / "limit.avi";
  AviWriter w;
  w.SetMaxBytes(4096);
  ASSERT_TRUE(w.Open(path, XvidAndPcmStreams(176, 144), true));
  std::vector<std::uint8_t> frame(301, 7); // odd: padded
  int written = 0;
  // Runs until the first refusal. A 301-byte frame takes 310 bytes in movi, with its 8-byte chunk
  // header and one pad byte, and 16 more in the index.
  while (w.WriteSample(0, frame, written == 0))
    ++written;
  EXPECT_GT(written, 3);
  EXPECT_FALSE(w.WriteSample(0, frame, false)); // stays refused
  ASSERT_TRUE(w.Close());
  const auto bytes = ReadAll(path);
  // The limit holds for the finished file, index included, so the writer has to refuse a sample
  // while there is still room to close.
  EXPECT_LE(bytes.size(), 4096u);
  AviReader r;
  std::string why;
  ASSERT_TRUE(r.Open(AviMemorySource(bytes), &why)) << why;
  // A refused sample must leave no trace: neither the sample list nor the stream length may count
  // it.
  EXPECT_EQ(r.Streams()[0].samples.size(), static_cast<std::size_t>(written));
  EXPECT_EQ(r.Streams()[0].header.length, static_cast<std::uint32_t>(written));
}

// A small valid file to break in the refusal cases.
std::vector<std::uint8_t> SmallFile(const fs::path &dir, std::vector<AviStreamHeader> streams) {
  // The same name is reused by every call in a test. The bytes are returned in memory, so a later
  // call does not disturb an earlier result.
  const fs::path p = dir / "small.avi";
  fs::remove(p);
  AviWriter w;
  EXPECT_TRUE(w.Open(p, std::move(streams), false));
  std::vector<std::uint8_t> frame(12, 1);
  EXPECT_TRUE(w.WriteSample(0, frame, true));
  EXPECT_TRUE(w.WriteSample(0, frame, false));
  EXPECT_TRUE(w.Close());
  return ReadAll(p);
}

// Returns the first raw match and knows nothing of chunks, so the tag must not occur earlier in
// the data. Without a match it records a failure and returns 0.
std::size_t Find(const std::vector<std::uint8_t> &b, const char *tag) {
  for (std::size_t i = 0; i + 4 <= b.size(); ++i) {
    if (std::memcmp(b.data() + i, tag, 4) == 0)
      return i;
  }
  ADD_FAILURE() << "no " << tag;
  return 0;
}

void Set32(std::vector<std::uint8_t> &b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i)
    b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

TEST_F(AviFileTest, ReaderRefusesBrokenAndForeignFilesWithAReason) {
  const auto good = SmallFile(dir_, XvidAndPcmStreams(320, 240));
  {
    AviReader r;
    ASSERT_TRUE(r.Open(AviMemorySource(good)));
  }
  struct Case {
    const char *name;
    std::function<std::vector<std::uint8_t>()> make;
  };
  const Case cases[] = {
      {"truncated", [&] { return std::vector<std::uint8_t>(good.begin(), good.end() - 30); }},
      {"chunk past its parent",
       [&] {
         auto b = good;
         const std::size_t at = Find(b, "avih");
         // The size field follows the four-byte tag; the new value reaches far past the list that
         // holds the chunk.
         Set32(b, at + 4, 100000);
         return b;
       }},
      {"strf under 40 bytes",
       [&] {
         auto s = XvidAndPcmStreams(320, 240);
         s[0].format.resize(30);
         return SmallFile(dir_, s);
       }},
      {"width 0",
       [&] {
         auto s = XvidAndPcmStreams(320, 240);
         s[0].format = PictureHeader(0, 240, FourCC('X', 'V', 'I', 'D'));
         return SmallFile(dir_, s);
       }},
      {"width 100000",
       [&] {
         auto s = XvidAndPcmStreams(320, 240);
         s[0].format = PictureHeader(100000, 240, FourCC('X', 'V', 'I', 'D'));
         return SmallFile(dir_, s);
       }},
      {"idx1 past movi",
       [&] {
         auto b = good;
         const std::size_t at = Find(b, "idx1");
         // Skips the idx1 tag and size (8), the first entry (16), then the second entry's chunk id
         // and flags (8).
         Set32(b, at + 8 + 16 + 8, 0x7FFF0000); // the second entry's offset
         return b;
       }},
      {"unknown video compression",
       [&] {
         auto s = XvidAndPcmStreams(320, 240);
         s[0].format = PictureHeader(320, 240, FourCC('M', 'J', 'P', 'G'));
         return SmallFile(dir_, s);
       }},
      {"an MP3 header",
       [] {
         std::vector<std::uint8_t> b = {'I', 'D', '3', 4, 0, 0, 0, 0, 0, 0, 0xFF, 0xFB, 0x90, 0x64};
         // Filled up to 4096 bytes so that the refusal rests on the contents and not on a short
         // file.
         b.resize(4096, 0x55);
         return b;
       }},
      {"empty", [] { return std::vector<std::uint8_t>{}; }},
  };
  for (const Case &c : cases) {
    AviReader r;
    std::string why;
    // The file is built here, inside the loop, so the cases that call SmallFile replace small.avi
    // one after another.
    EXPECT_FALSE(r.Open(AviMemorySource(c.make()), &why)) << c.name;
    EXPECT_FALSE(why.empty()) << c.name;
  }
}

TEST_F(AviFileTest, WithoutIndexSamplesComeFromWalkingMovi) {
  auto b = SmallFile(dir_, XvidAndPcmStreams(320, 240));
  const std::size_t at = Find(b, "idx1");
  b.resize(at); // drop the index
  // The RIFF size must match the shortened file; otherwise the reader could refuse it as truncated
  // and the walk would not be tested.
  Set32(b, 4, static_cast<std::uint32_t>(b.size() - 8));
  AviReader r;
  std::string why;
  ASSERT_TRUE(r.Open(AviMemorySource(b), &why)) << why;
  EXPECT_EQ(r.Streams()[0].samples.size(), 2u);
  std::vector<std::uint8_t> got;
  ASSERT_TRUE(r.ReadSample(0, 1, got));
  EXPECT_EQ(got, std::vector<std::uint8_t>(12, 1));
}

TEST_F(AviFileTest, RgbVideoAndSoundFormatsAreCheckedEitherCaseFourCC) {
  struct Case {
    std::uint32_t compression;
    int bits;
    bool ok;
  };
  // Compression 0 is plain RGB and passes only at 24 bits; for a FourCC the depth is not held to
  // 24, as the last case shows.
  const Case cases[] = {{0, 24, true},
                        {0, 32, false},
                        {FourCC('d', 'i', 'v', 'x'), 24, true},
                        {FourCC('x', 'v', 'i', 'd'), 24, true},
                        {FourCC('D', 'I', 'V', 'X'), 12, true}};
  for (const Case &c : cases) {
    auto s = XvidAndPcmStreams(64, 48);
    s[0].format = PictureHeader(64, 48, c.compression, c.bits);
    AviReader r;
    EXPECT_EQ(r.Open(AviMemorySource(SmallFile(dir_, s))), c.ok) << c.compression << "/" << c.bits;
  }
  auto s = XvidAndPcmStreams(64, 48);
  // Only the sound format changes and the video stays valid, so the reason has to speak of sound.
  s[1].format[0] = 0x55; // MP3 sound
  AviReader r;
  std::string why;
  EXPECT_FALSE(r.Open(AviMemorySource(SmallFile(dir_, s)), &why));
  EXPECT_NE(why.find("sound"), std::string::npos) << why;
}

TEST(BmpFile, ThreeByTwoIs78BytesAndReadsBackEqual) {
  // Bottom-up rows of 9 bytes.
  std::vector<std::uint8_t> bgr(18);
  for (std::size_t i = 0; i < bgr.size(); ++i)
    bgr[i] = static_cast<std::uint8_t>(i * 13 + 1);
  const auto file = BuildBmp24(3, 2, bgr, 9);
  // A 9-byte row is padded to 12, so the file has 54 header bytes and 2 * 12 pixel bytes.
  ASSERT_EQ(file.size(), 78u);
  EXPECT_EQ(file[0], 'B');
  EXPECT_EQ(file[1], 'M');
  EXPECT_EQ(Le32(file.data() + 2), 78u);
  EXPECT_EQ(Le32(file.data() + 10), 54u);
  BmpPicture pic;
  ASSERT_TRUE(ParseBmp24(file, pic));
  EXPECT_EQ(pic.width, 3);
  EXPECT_EQ(pic.height, 2);
  EXPECT_EQ(pic.bgr, bgr);

  auto cut = file;
  // Leaves the headers whole but only 16 of the 24 pixel bytes.
  cut.resize(70);
  std::string why;
  EXPECT_FALSE(ParseBmp24(cut, pic, &why));
  EXPECT_FALSE(why.empty());
  auto eight = file;
  // Byte 28 is the low byte of the bit count: 14 bytes of file header and 14 into the picture
  // header.
  eight[28] = 8;
  EXPECT_FALSE(ParseBmp24(eight, pic));
}

} // namespace
} // namespace zarvelin
