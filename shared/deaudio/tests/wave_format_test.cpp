/*
 * Pins the byte layout of the 512-byte wave format buffer, and the texts and exception classes
 * that multimedia result codes turn into. The format tests build values with the constructor and
 * the factories and then look at raw bytes, so a shifted field or a changed byte order fails here
 * even when getters and setters still agree with each other. The result code tests check
 * MMResultText for the wording and CheckMMResult for the throw.
 */
#include "shared/deaudio/wave_format.h"

#include <gtest/gtest.h>

#include "shared/deaudio/acm_errors.h"

namespace zarvelin {
namespace {

TEST(WaveFormat, DefaultIsEightBitStereo11025AndZeroBeyond) {
  TdeWaveFormat f;
  EXPECT_EQ(f.FormatTag(), kWaveFormatPcm);
  EXPECT_EQ(f.Channels(), 2);
  EXPECT_EQ(f.SamplesPerSec(), 11025u);
  EXPECT_EQ(f.AvgBytesPerSec(), 22050u);
  EXPECT_EQ(f.BlockAlign(), 2);
  EXPECT_EQ(f.BitsPerSample(), 8);
  EXPECT_EQ(f.ExtraSize(), 0);
  // Bytes 0 to 15 hold the six fields the constructor sets; the extra size at 16 and all after it
  // stay zero from the buffer's initialiser.
  for (std::size_t i = 16; i < TdeWaveFormat::kBufferSize; ++i) {
    ASSERT_EQ(f.FormatBuffer()[i], 0) << i;
  }
}

TEST(WaveFormat, GsmFormatBlockBytes) {
  TdeWaveFormat g = TdeWaveFormat::Gsm610();
  // Low byte first: 0x1F40 is 8000 Hz, 0x0659 is 1625 bytes per second (8000 * 65 / 320), 0x0041
  // the 65-byte block, then 0 bits, extra size 2 and 0x0140, which is 320.
  const std::uint8_t expected[20] = {0x31, 0x00, 0x01, 0x00, 0x40, 0x1F, 0x00, 0x00, 0x59, 0x06,
                                     0x00, 0x00, 0x41, 0x00, 0x00, 0x00, 0x02, 0x00, 0x40, 0x01};
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(g.Buffer()[i], expected[i]) << "byte " << i;
  }
  for (std::size_t i = 20; i < TdeWaveFormat::kBufferSize; ++i) {
    ASSERT_EQ(g.Buffer()[i], 0) << i;
  }
  EXPECT_EQ(g.GsmSamplesPerBlock(), 320);
}

TEST(WaveFormat, ExtraSizeLimit) {
  TdeWaveFormat f;
  // 512 bytes less the 18-byte header leave 494, the largest extra size that fits.
  f.SetExtraSize(494);
  EXPECT_EQ(f.ExtraSize(), 494);
  try {
    f.SetExtraSize(495);
    FAIL() << "495 accepted";
  } catch (const EACMError &e) {
    EXPECT_STREQ(e.what(), "The wave format buffer is too small.");
  }
  // The limit is checked before the write, so the refused value leaves the old one in place.
  EXPECT_EQ(f.ExtraSize(), 494);
}

TEST(WaveFormat, EqualsComparesAllBytesAndAssignCopiesThem) {
  TdeWaveFormat a = TdeWaveFormat::Gsm610();
  TdeWaveFormat b = TdeWaveFormat::Gsm610();
  EXPECT_TRUE(a.Equals(b));
  // Beyond the extra size: not part of the format, but still compared.
  b.Extra()[100] = 7;
  // Byte 118 of the buffer now differs, although both formats still state an extra size of 2.
  EXPECT_FALSE(a.Equals(b));
  a.Assign(b);
  EXPECT_TRUE(a.Equals(b));
  EXPECT_EQ(a.Extra()[100], 7);
}

TEST(WaveFormat, LoadFormatBufferChecksSizeAndExtraSize) {
  TdeWaveFormat src = TdeWaveFormat::Pcm(1, 8000, 16);
  TdeWaveFormat f;
  f.LoadFormatBuffer(src.FormatBuffer());
  EXPECT_TRUE(f.Equals(src));

  std::vector<std::uint8_t> shortBuf(511, 0);
  EXPECT_THROW(f.LoadFormatBuffer(shortBuf), EACMError);
  // The length stays right here, so only the extra size check can refuse this buffer.
  auto bad = src.FormatBuffer();
  bad[16] = 0xEF; // 495
  bad[17] = 0x01;
  EXPECT_THROW(f.LoadFormatBuffer(bad), EACMError);
  EXPECT_TRUE(f.Equals(src)) << "a refused buffer leaves the format as it was";
}

TEST(CheckMMResult, TextTable) {
  struct Case {
    MMResult code;
    const char *text;
  } cases[] = {
      {2, "Bad device ID."},
      {3, "Driver not enabled."},
      {4, "Device already allocated."},
      {5, "The specified handle is invalid."},
      {6, "A suitable driver is not available to provide valid format selections."},
      {7, "The system is unable to allocate resources."},
      {8, "Function not supported."},
      {10, "At least one flag is invalid."},
      {11, "At least one parameter is invalid."},
      {12, "Device handle in use."},
      {32, "The selected audio format is not supported on this machine."},
      {33, "Audio device is still playing."},
      {34, "Cannot perform this action on a header that has not been prepared."},
      {35, "Device is synchronous."},
      {512, "The requested operation cannot be performed."},
      {513, "The conversion stream is already in use."},
      {514, "Cannot perform this action on a header that has not been prepared."},
      {1, "An unexpected error has occurred (code #1)."},
      {1025, "An unexpected error has occurred (code #1025)."},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(MMResultText(c.code, ""), c.text) << c.code;
    // A context is joined to the text by CR LF, while an empty one adds no line break.
    EXPECT_EQ(MMResultText(c.code, "Ctx."), std::string("Ctx.\r\n") + c.text) << c.code;
  }
}

TEST(CheckMMResult, ThrowsTheGivenClassOnlyForNonZero) {
  EXPECT_NO_THROW(CheckMMResult<EACMAudioInError>(0, "x"));
  try {
    CheckMMResult<EACMAudioOutError>(4, "Error opening audio device for output.");
    FAIL();
  } catch (const EACMAudioOutError &e) {
    EXPECT_STREQ(e.what(), "Error opening audio device for output.\r\nDevice already allocated.");
    EXPECT_EQ(e.Code(), 4u);
  }
  // EXPECT_THROW also accepts derived classes, so these two lines pin that the specific errors can
  // be caught through the broader ones.
  EXPECT_THROW(CheckMMResult<EACMAudioInError>(2), EACMAudioIOError);
  EXPECT_THROW(CheckMMResult<EACMConversionError>(512), EACMError);
}

} // namespace
} // namespace zarvelin
