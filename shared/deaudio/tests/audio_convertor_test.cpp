/*
 * Checks how the converter picks its chain of formats, what its stages produce and when it refuses
 * a call. Most tests set the input and output format, activate the converter, feed it the test
 * tone and compare what a Sink gathered; others let a TestProducer push blocks, so that the
 * converter takes its input format from the source. The expected sizes rest on the GSM block: 320
 * samples, or 640 bytes of 16-bit mono, become 65 bytes. The last tests drive PcmConverter
 * directly, without the component around it.
 */
#include "shared/deaudio/audio_convertor.h"

#include <gtest/gtest.h>

#include "shared/deaudio/acm_errors.h"
#include "shared/deaudio/tests/audio_test_util.h"

namespace zarvelin {
namespace {

using test::TestProducer;

// Collects what a converter hands out.
struct Sink {
  // The callback holds `this`, so a Sink must stay where it was built and be alive for every
  // conversion. It is attached after the converter is made, and taking over OnAudioConverted
  // replaces a handler set earlier.
  explicit Sink(TdeAudioConvertor &c) {
    c.OnAudioConverted = [this](TdeAudioComponent *, const std::uint8_t *d, std::uint32_t n,
                                bool &) {
      bytes.insert(bytes.end(), d, d + n);
      ++events;
    };
  }
  std::vector<std::uint8_t> bytes;
  int events = 0;
};

// GSM is only reached from, or left to, 16-bit mono PCM at its own rate, so other formats need an
// extra step between. GSM 8000 to GSM 16000 takes the longest way: decode, change the rate,
// encode, which makes four formats and three stages.
TEST(AudioConvertor, ChainTable) {
  const TdeWaveFormat gsm = TdeWaveFormat::Gsm610();
  const TdeWaveFormat pcm8s22 = TdeWaveFormat::Pcm(2, 22050, 8);
  const TdeWaveFormat pcm16m8 = TdeWaveFormat::Pcm(1, 8000, 16);
  const TdeWaveFormat pcm16m16 = TdeWaveFormat::Pcm(1, 16000, 16);
  const TdeWaveFormat gsm16 = TdeWaveFormat::Gsm610(16000);
  struct Case {
    const char *name;
    TdeWaveFormat in, out;
    std::vector<TdeWaveFormat> chain;
  } cases[] = {
      {"8-bit stereo 22050 to GSM", pcm8s22, gsm, {pcm8s22, pcm16m8, gsm}},
      {"16-bit mono 8000 to GSM", pcm16m8, gsm, {pcm16m8, gsm}},
      {"GSM to 8-bit stereo 22050", gsm, pcm8s22, {gsm, pcm16m8, pcm8s22}},
      {"PCM to PCM", pcm8s22, pcm16m16, {pcm8s22, pcm16m16}},
      {"GSM 8000 to GSM 16000", gsm, gsm16, {gsm, pcm16m8, pcm16m16, gsm16}},
      {"equal formats", gsm, gsm, {gsm, gsm}},
  };
  for (const Case &c : cases) {
    TdeAudioConvertor conv;
    conv.SetFormatIn(c.in);
    conv.SetFormatOut(c.out);
    conv.SetActive(true);
    // The size is asserted, not just expected, because the loop below indexes FormatChain by the
    // expected length.
    ASSERT_EQ(conv.FormatChain().size(), c.chain.size()) << c.name;
    for (std::size_t i = 0; i < c.chain.size(); ++i) {
      EXPECT_TRUE(conv.FormatChain()[i].Equals(c.chain[i])) << c.name << " format " << i;
    }
    // Stage i joins format i to format i + 1, so there is one stage fewer than there are formats.
    // Equal formats still give two entries and one stage.
    ASSERT_EQ(conv.StageCount(), c.chain.size() - 1) << c.name;
    for (std::size_t i = 0; i < conv.StageCount(); ++i) {
      EXPECT_TRUE(conv.Stage(i).Source().Equals(c.chain[i]));
      EXPECT_TRUE(conv.Stage(i).Destination().Equals(c.chain[i + 1]));
      EXPECT_TRUE(conv.Stage(i).Active());
    }
  }
}

TEST(AudioConvertor, UnsupportedFormatRaisesAndStaysInactive) {
  TdeAudioConvertor conv;
  TdeWaveFormat odd = TdeWaveFormat::Pcm(1, 8000, 16);
  // Only the tag is changed; the rate, channels and bits still describe ordinary PCM. The refusal
  // therefore has to come from the tag.
  odd.SetFormatTag(2);
  conv.SetFormatIn(odd);
  conv.SetFormatOut(TdeWaveFormat::Gsm610());
  EXPECT_THROW(conv.SetActive(true), EACMConversionError);
  EXPECT_FALSE(conv.Active());
  // A failed activation must not leave a half-built chain behind.
  EXPECT_EQ(conv.StageCount(), 0u);
}

TEST(AudioConvertor, StateErrors) {
  TdeAudioConvertor conv;
  std::uint8_t b[4] = {};
  // FAIL is reached only if nothing was thrown. The explicit catch, in place of EXPECT_THROW,
  // makes the message available for comparison.
  try {
    conv.Convert(b, 4);
    FAIL();
  } catch (const EACMConversionError &e) {
    EXPECT_STREQ(e.what(), "Cannot perform this action while not active.");
  }
  conv.SetActive(true);
  conv.SetActive(true); // unchanged: nothing
  try {
    conv.SetRequestRealTime(true);
    FAIL();
  } catch (const EACMConversionError &e) {
    EXPECT_STREQ(e.what(), "Cannot perform this action while active.");
  }
  conv.SetActive(false);
  // The same call that was refused above is accepted once the converter is inactive, which shows
  // that the refusal depended on the state and left the converter usable.
  conv.SetRequestRealTime(true);
  EXPECT_TRUE(conv.RequestRealTime());
}

TEST(AudioConvertor, GsmRoundTripKeepsATestToneAboveTheNoiseFloor) {
  // GSM 6.10 is a speech coder, not a waveform coder, yet a steady two-tone
  // signal comes back about 22 dB above the coding noise once the coder has
  // settled; below 15 dB something is wrong (packing, block order, state).
  constexpr double kFloorDb = 15.0;
  const std::size_t n = 8000; // one second
  std::vector<std::uint8_t> pcm = test::ToneBytes16(n);
  TdeAudioConvertor enc, dec;
  enc.SetFormatIn(TdeWaveFormat::Pcm(1, 8000, 16));
  enc.SetFormatOut(TdeWaveFormat::Gsm610());
  dec.SetFormatIn(TdeWaveFormat::Gsm610());
  dec.SetFormatOut(TdeWaveFormat::Pcm(1, 8000, 16));
  Sink gsm(enc), back(dec);
  enc.SetActive(true);
  dec.SetActive(true);
  // Blocks of 1000 bytes, as the voice path hands them over.
  for (std::size_t off = 0; off < pcm.size(); off += 1000) {
    // 1000 bytes are 500 samples, more than one block and less than two, so the encoder has to
    // carry a remainder across calls: 180 samples after the first, 40 after the second.
    std::size_t len = std::min<std::size_t>(1000, pcm.size() - off);
    enc.Convert(pcm.data() + off, static_cast<std::uint32_t>(len));
  }
  // 8000 samples are exactly 25 blocks, so nothing stays behind in the encoder: 25 * 65 = 1625
  // bytes, which decode to 25 * 640 = 16000.
  ASSERT_EQ(gsm.bytes.size(), n / 320 * 65);
  dec.Convert(gsm.bytes.data(), static_cast<std::uint32_t>(gsm.bytes.size()));
  ASSERT_EQ(back.bytes.size(), n / 320 * 640);
  double snr = test::SnrDb(test::Samples16(pcm), test::Samples16(back.bytes), 640, 8);
  EXPECT_GT(snr, kFloorDb);
}

// Fixed bytes catch what a round trip cannot: a change of packing made alike in encoder and
// decoder would cancel out there.
TEST(AudioConvertor, GoldenGsmBlock) {
  // The first block of the test tone, as libgsm packs it in WAV49 mode.
  const std::uint8_t golden[65] = {0x4D, 0xDD, 0x4A, 0xE6, 0x8B, 0xA2, 0xF2, 0xE4, 0xE0, 0xD1, 0x22,
                                   0x87, 0x02, 0xE6, 0xD9, 0x5A, 0x2E, 0x62, 0x79, 0xC5, 0x23, 0xC1,
                                   0xCA, 0x82, 0x1C, 0xF5, 0x26, 0x64, 0x5F, 0x07, 0xAD, 0x65, 0xD2,
                                   0xDC, 0x80, 0xFA, 0x9A, 0xEF, 0x28, 0xAA, 0x1E, 0xA5, 0x3E, 0x32,
                                   0x37, 0x0C, 0x3A, 0x62, 0x66, 0x13, 0xD2, 0x47, 0x0C, 0x96, 0xA9,
                                   0x16, 0xB3, 0x93, 0x70, 0x0C, 0xA0, 0xD2, 0xC3, 0xE6, 0x4B};
  TdeAudioConvertor enc;
  enc.SetFormatIn(TdeWaveFormat::Pcm(1, 8000, 16));
  enc.SetFormatOut(TdeWaveFormat::Gsm610());
  Sink out(enc);
  enc.SetActive(true);
  std::vector<std::uint8_t> pcm = test::ToneBytes16(320);
  enc.Convert(pcm.data(), static_cast<std::uint32_t>(pcm.size()));
  ASSERT_EQ(out.bytes.size(), 65u);
  EXPECT_EQ(out.bytes, std::vector<std::uint8_t>(golden, golden + 65));
}

// Feeds the same 640 samples once whole and once in three uneven pieces. Equal bytes at the end
// show that both the waiting samples and the coder's state survive between calls.
TEST(AudioConvertor, PartialBlocksWaitForTheNextCall) {
  std::vector<std::uint8_t> pcm = test::ToneBytes16(640);
  TdeAudioConvertor whole, split;
  for (TdeAudioConvertor *c : {&whole, &split}) {
    c->SetFormatIn(TdeWaveFormat::Pcm(1, 8000, 16));
    c->SetFormatOut(TdeWaveFormat::Gsm610());
    c->SetActive(true);
  }
  Sink a(whole), b(split);
  whole.Convert(pcm.data(), 1280);

  split.Convert(pcm.data(), 600); // 300 samples: less than a block
  EXPECT_EQ(b.events, 0);
  EXPECT_EQ(split.LastOutputSize(), 0u);
  split.Convert(pcm.data() + 600, 200); // 400 samples: one block, 80 wait
  EXPECT_EQ(b.events, 1);
  EXPECT_EQ(b.bytes.size(), 65u);
  // 480 bytes are 240 samples; with the 80 that wait they fill the second block of 320 exactly.
  split.Convert(pcm.data() + 800, 480); // 640 samples: the second block
  EXPECT_EQ(b.events, 2);
  EXPECT_EQ(b.bytes, a.bytes) << "split input gives the same blocks as whole input";
}

TEST(AudioConvertor, FollowsAFormatChangeOfItsSource) {
  TestProducer src;
  src.format = TdeWaveFormat::Pcm(1, 8000, 8);
  TdeAudioConvertor conv;
  conv.SetFormatOut(TdeWaveFormat::Gsm610());
  conv.SetAudioSource(&src);
  Sink out(conv);

  std::vector<std::uint8_t> eight(320, 0x80);
  for (int i = 0; i < 320; ++i) {
    // Shifts the 16-bit tone down to 8 bits and moves it to unsigned with 128 as the midpoint, as
    // 8-bit PCM stores it. A sample of 4096 becomes 16 + 128 = 144.
    eight[i] = static_cast<std::uint8_t>((test::Tone(i) >> 8) + 128);
  }
  src.Send(eight); // opens on the first block
  EXPECT_TRUE(conv.Active());
  EXPECT_TRUE(conv.FormatIn().Equals(src.format));
  // 8-bit input first needs a step to 16 bits before GSM, hence three formats. After the switch to
  // 16 bits below, that step falls away and two remain.
  EXPECT_EQ(conv.FormatChain().size(), 3u);
  EXPECT_EQ(out.events, 1);

  src.format = TdeWaveFormat::Pcm(1, 8000, 16);
  src.Send(test::ToneBytes16(320));
  EXPECT_TRUE(conv.FormatIn().Equals(src.format));
  EXPECT_EQ(conv.FormatChain().size(), 2u);
  EXPECT_EQ(out.events, 2) << "the block that brought the new format is converted too";
  EXPECT_EQ(out.bytes.size(), 130u);
}

TEST(AudioConvertor, ObserversGetConvertedBlocksWithTheOutputFormat) {
  TestProducer src;
  src.format = TdeWaveFormat::Pcm(1, 8000, 16);
  TdeAudioConvertor conv;
  conv.SetFormatOut(TdeWaveFormat::Gsm610());
  conv.SetAudioSource(&src);
  TdeAudioComponent owner;
  std::vector<std::uint32_t> sizes;
  TdeAudioObserver obs(&owner, [&](IdeAudioSubject *s, const std::uint8_t *, std::uint32_t n) {
    EXPECT_TRUE(s->GetFormat().IsGsm610());
    sizes.push_back(n);
  });
  obs.SetAudioSource(&conv);
  src.Send(test::ToneBytes16(1000)); // 3 blocks, 40 samples wait
  src.Send(test::ToneBytes16(280, 1000));
  // 1000 samples hold three blocks, handed out together as 3 * 65 = 195 bytes. The 40 left over
  // and the next 280 make one more block of 65.
  EXPECT_EQ(sizes, (std::vector<std::uint32_t>{195, 65}));
}

TEST(AudioConvertor, StageGrowsForALaterLargerBlock) {
  TdeAudioConvertor conv;
  conv.SetFormatIn(TdeWaveFormat::Pcm(2, 22050, 8));
  conv.SetFormatOut(TdeWaveFormat::Pcm(1, 22050, 16));
  Sink out(conv);
  conv.SetActive(true);
  std::vector<std::uint8_t> small(64, 0x90), big(4096, 0x70);
  conv.Convert(small.data(), 64);
  std::uint32_t first = conv.Stage(0).Capacity();
  // Pins the initial room at three times the first input, although 64 bytes of 8-bit stereo are 32
  // frames and give only 64 bytes of 16-bit mono.
  EXPECT_EQ(first, 3u * 64);
  EXPECT_NO_THROW(conv.Convert(big.data(), 4096));
  EXPECT_GE(conv.Stage(0).Capacity(), 4096u);
  // Both formats have the same rate, so no frame is held back. Each 2-byte stereo frame becomes
  // one 2-byte mono sample, and the totals match: 4160 bytes in and out.
  EXPECT_EQ(out.bytes.size(), (64 + 4096) / 2 * 2u);
  // 0x70 is 16 below the 8-bit midpoint: -4096 in 16 bits.
  EXPECT_EQ(test::Samples16(out.bytes).back(), -4096);
}

// Unlike SetRequestRealTime, SetFormatOut is allowed while active: the converter stays active, and
// its first stage then leads to the new format.
TEST(AudioConvertor, ChangingAFormatWhileActiveRebuildsTheChain) {
  TdeAudioConvertor conv;
  conv.SetFormatIn(TdeWaveFormat::Pcm(1, 8000, 16));
  conv.SetFormatOut(TdeWaveFormat::Pcm(1, 8000, 16));
  conv.SetActive(true);
  EXPECT_EQ(conv.StageCount(), 1u);
  conv.SetFormatOut(TdeWaveFormat::Gsm610());
  EXPECT_TRUE(conv.Active());
  EXPECT_TRUE(conv.Stage(0).Destination().IsGsm610());
}

TEST(PcmConverter, ChunkedEqualsWholeAndCountsFollowTheRates) {
  PcmSpec src{22050, 2, 8}, dst{8000, 1, 16};
  std::vector<std::uint8_t> in(2 * 22050);
  for (std::size_t i = 0; i < in.size(); ++i) {
    in[i] = static_cast<std::uint8_t>(128 + 100 * std::sin(i * 0.01));
  }
  PcmConverter whole(src, dst), chunked(src, dst);
  std::vector<std::uint8_t> a(whole.MaxOutputBytes(in.size()));
  std::size_t used = 0;
  // Convert runs before resize takes effect, so it sees the full room from MaxOutputBytes; the
  // vector is then cut to the bytes really written.
  a.resize(whole.Convert(in.data(), in.size(), a.data(), a.size(), used));
  EXPECT_EQ(used, in.size());
  std::vector<std::uint8_t> b;
  // 777 bytes are 388 stereo frames and one odd byte. Stepping back by that byte makes the next
  // piece start at 776, on a frame boundary. The last piece has 644 bytes and leaves nothing over.
  for (std::size_t off = 0; off < in.size(); off += 777) {
    std::size_t len = std::min<std::size_t>(777, in.size() - off);
    std::vector<std::uint8_t> part(chunked.MaxOutputBytes(len));
    std::size_t u = 0;
    part.resize(chunked.Convert(in.data() + off, len, part.data(), part.size(), u));
    EXPECT_EQ(u, len / 2 * 2);
    b.insert(b.end(), part.begin(), part.end());
    off -= len - u; // an odd byte waits
  }
  EXPECT_EQ(a, b);
  // One second in, one second (less the frame held for interpolation) out.
  EXPECT_NEAR(static_cast<double>(a.size()) / 2.0, 8000.0, 2.0);
}

TEST(PcmConverter, SampleFormats) {
  // 16-bit stereo (1000, 3000) to 8-bit mono: the mean 2000 in 8 bits.
  PcmConverter c(PcmSpec{8000, 2, 16}, PcmSpec{8000, 1, 8});
  // Little-endian samples: 0x03E8 is 1000 and 0x0BB8 is 3000. Their mean 2000 gives 7 after the
  // shift by 8, stored as 135.
  std::uint8_t in[4] = {0xE8, 0x03, 0xB8, 0x0B};
  std::uint8_t out[1] = {};
  std::size_t used = 0;
  EXPECT_EQ(c.Convert(in, 4, out, 1, used), 1u);
  EXPECT_EQ(out[0], 128 + 2000 / 256);
  // 8-bit mono to 16-bit stereo: duplicated.
  PcmConverter d(PcmSpec{8000, 1, 8}, PcmSpec{8000, 2, 16});
  // 0 is the lowest unsigned 8-bit sample: (0 - 128) * 256 = -32768, the lower limit of 16 bits,
  // expected on both channels.
  std::uint8_t in8[1] = {0x00};
  std::uint8_t out16[4] = {};
  EXPECT_EQ(d.Convert(in8, 1, out16, 4, used), 4u);
  EXPECT_EQ(test::Samples16({out16, out16 + 4}), (std::vector<std::int16_t>{-32768, -32768}));
}

} // namespace
} // namespace zarvelin
