/*
 * Checks fixed-size binary records described by a Layout() tuple: the layout checker must accept
 * sound layouts and name the problem in broken ones, and the codec must match expected bytes
 * exactly. TSample carries most codec tests: FullSample fills it, EncodeRecord turns it into kSize
 * bytes and TryDecodeRecord turns them back. Text is UTF-8 in the structs but GBK in the bytes, so
 * a string's length differs between the two sides. The structs after TUnaligned serve only the
 * layout checker.
 */
#include "shared/base/record.h"

#include <gtest/gtest.h>

#include <vector>

using namespace zarvelin;

namespace {

using ByteVec = std::vector<std::uint8_t>;

// Each int is cut to its low eight bits, so character literals and values such as 0xFF can stand
// side by side in one list.
ByteVec B(std::initializer_list<int> values) {
  ByteVec out;
  for (int v : values) {
    out.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

// Turns the fixed array of an encoded record into a ByteVec, so that it can be compared with a
// list or changed byte by byte.
template <std::size_t N> ByteVec B(const std::array<std::uint8_t, N> &a) {
  return ByteVec(a.begin(), a.end());
}

struct TInner {
  static constexpr std::size_t kSize = 8;
  std::int32_t Id = 0;
  std::string Sex;
  static constexpr auto Layout() {
    using namespace layout;
    // A short string takes a length byte plus its capacity: string[2] at 4 fills bytes 4 to 6, and
    // one filler byte brings the size to 8, a multiple of the int32 alignment.
    return std::tuple{Int32(&TInner::Id, 0), ShortString<2>(&TInner::Sex, 4), Filler(7, 1)};
  }
  bool operator==(const TInner &) const = default;
};
static_assert(CheckRecordLayout<TInner>());

// One field of every kind, in the order a real record mixes them.
struct TSample {
  static constexpr std::size_t kSize = 48;
  std::int32_t Id = 0;
  std::string Name;
  std::uint8_t Level = 0;
  bool Flag = false;
  std::uint32_t Color = 0;
  std::string Cipher;
  std::string Note;
  std::array<std::uint8_t, 4> Opaque{};
  TInner Inner;
  std::array<std::int32_t, 2> Members{};
  static constexpr auto Layout() {
    using namespace layout;
    using R = TSample;
    // Each offset is the previous one plus that field's stored size. For example, string[5] at 4
    // takes 6 bytes and ends at 10, while the zero-terminated area of 6 at 20 counts its
    // terminator and ends at 26. Changing one field means moving all those behind it and kSize.
    return std::tuple{Int32(&R::Id, 0),
                      ShortString<5>(&R::Name, 4),
                      UInt8(&R::Level, 10),
                      Bool(&R::Flag, 11),
                      UInt32(&R::Color, 12),
                      RawShortString<3>(&R::Cipher, 16),
                      ZeroTerminated<6>(&R::Note, 20),
                      Filler(26, 2),
                      Bytes(&R::Opaque, 28),
                      Record(&R::Inner, 32),
                      Int32Array(&R::Members, 40)};
  }
  // Compares member by member, which lets the round-trip test check a whole decoded record at
  // once.
  bool operator==(const TSample &) const = default;
};
static_assert(CheckRecordLayout<TSample>());

// ByteVec and short strings only: no alignment, no rounding of the size.
struct TUnaligned {
  static constexpr std::size_t kSize = 5;
  std::string Name;
  std::uint8_t Answer = 0;
  static constexpr auto Layout() {
    using namespace layout;
    return std::tuple{ShortString<3>(&TUnaligned::Name, 0), UInt8(&TUnaligned::Answer, 4)};
  }
};
static_assert(CheckRecordLayout<TUnaligned>());

// Broken layouts, each with one fault; FindLayoutIssue must name it.
struct TOverlap {
  static constexpr std::size_t kSize = 24;
  std::int32_t Id = 0;
  std::string Name;
  static constexpr auto Layout() {
    using namespace layout;
    // string[20] fills bytes 0 to 20 with its length byte, so an int32 at 20 shares one byte with
    // it.
    return std::tuple{ShortString<20>(&TOverlap::Name, 0), Int32(&TOverlap::Id, 20)};
  }
};
struct TGap {
  static constexpr std::size_t kSize = 28;
  std::int32_t Id = 0;
  std::string Name;
  static constexpr auto Layout() {
    using namespace layout;
    // The string ends at 25 but kSize is 28. The three bytes left over need an explicit Filler, so
    // the gap is reported at 25.
    return std::tuple{Int32(&TGap::Id, 0), ShortString<20>(&TGap::Name, 4)};
  }
};
struct TMisaligned {
  static constexpr std::size_t kSize = 8;
  std::uint8_t Kind = 0, Level = 0;
  std::int32_t Id = 0;
  static constexpr auto Layout() {
    using namespace layout;
    using R = TMisaligned;
    // The fields cover all 8 bytes without a hole, which leaves the int32 at offset 2 as the only
    // problem.
    return std::tuple{UInt8(&R::Kind, 0), UInt8(&R::Level, 1), Int32(&R::Id, 2), Filler(6, 2)};
  }
};
struct TMisalignedRecord {
  static constexpr std::size_t kSize = 12;
  std::uint8_t Kind = 0, Level = 0;
  TInner Inner;
  static constexpr auto Layout() {
    using namespace layout;
    using R = TMisalignedRecord;
    // A nested record takes the alignment of its widest field: TInner holds an int32, so it needs
    // a multiple of 4 and cannot start at 2.
    return std::tuple{UInt8(&R::Kind, 0), UInt8(&R::Level, 1), Record(&R::Inner, 2), Filler(10, 2)};
  }
};
struct TLongFiller {
  static constexpr std::size_t kSize = 8;
  std::int32_t Id = 0;
  static constexpr auto Layout() {
    using namespace layout;
    // The int32 already ends on a multiple of 4, so no padding is due and four filler bytes would
    // hide a real field.
    return std::tuple{Int32(&TLongFiller::Id, 0), Filler(4, 4)};
  }
};
struct TNotRounded {
  static constexpr std::size_t kSize = 6;
  std::int32_t Id = 0;
  std::uint8_t A = 0, B = 0;
  static constexpr auto Layout() {
    using namespace layout;
    // The fields fill all 6 bytes, but a record holding an int32 must have a size that is a
    // multiple of 4, here 8.
    return std::tuple{Int32(&TNotRounded::Id, 0), UInt8(&TNotRounded::A, 4),
                      UInt8(&TNotRounded::B, 5)};
  }
};
struct TPastEnd {
  static constexpr std::size_t kSize = 20;
  std::string Name;
  static constexpr auto Layout() {
    using namespace layout;
    // string[20] needs 21 bytes and kSize allows 20. The issue carries the offset where the field
    // starts, 0, not the end it runs over.
    return std::tuple{ShortString<20>(&TPastEnd::Name, 0)};
  }
};

struct TTwice {
  static constexpr std::size_t kSize = 42;
  std::string Telephone, Mobile;
  static constexpr auto Layout() {
    using namespace layout;
    // Offsets and size add up (21 + 21 = 42), so only a comparison of the member pointers reveals
    // that Telephone is mapped twice. The second use, at 21, is the one reported.
    return std::tuple{ShortString<20>(&TTwice::Telephone, 0),
                      ShortString<20>(&TTwice::Telephone, 21)};
  }
};

TEST(RecordLayout, CheckerNamesTheFirstProblemAndItsOffset) {
  struct Case {
    const char *what;
    LayoutIssue got;
    LayoutIssue want;
  } cases[] = {
      {"sample", FindLayoutIssue<TSample>(), {}},
      {"unaligned", FindLayoutIssue<TUnaligned>(), {}},
      {"overlap", FindLayoutIssue<TOverlap>(), {LayoutProblem::Overlap, 20}},
      {"gap", FindLayoutIssue<TGap>(), {LayoutProblem::Gap, 25}},
      {"misaligned int", FindLayoutIssue<TMisaligned>(), {LayoutProblem::Misaligned, 2}},
      {"misaligned record", FindLayoutIssue<TMisalignedRecord>(), {LayoutProblem::Misaligned, 2}},
      {"long filler", FindLayoutIssue<TLongFiller>(), {LayoutProblem::FillerNotPadding, 4}},
      {"size not rounded", FindLayoutIssue<TNotRounded>(), {LayoutProblem::SizeNotRounded, 6}},
      {"past end", FindLayoutIssue<TPastEnd>(), {LayoutProblem::PastEnd, 0}},
      {"member twice", FindLayoutIssue<TTwice>(), {LayoutProblem::MemberTwice, 21}},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(c.got.problem, c.want.problem) << c.what;
    EXPECT_EQ(c.got.offset, c.want.offset) << c.what;
  }
  // Alignment comes from the fields: bytes and short strings give 1, and a single int32 is enough
  // to give 4.
  EXPECT_EQ(RecordAlign<TUnaligned>(), 1u);
  EXPECT_EQ(RecordAlign<TSample>(), 4u);
}

TSample FullSample() {
  TSample s;
  s.Id = -2;
  s.Name = "你好";
  s.Level = 200;
  s.Flag = true;
  s.Color = 0xA1B2C3D4;
  // The explicit length keeps the inner NUL. These bytes are not valid text, which shows that a
  // raw short string passes through without conversion.
  s.Cipher = std::string("\xFF\x00\x80", 3);
  s.Note = "ab";
  s.Opaque = {9, 8, 7, 6};
  s.Inner = {0x01020304, "男"};
  s.Members = {5, -1};
  return s;
}

TEST(RecordCodec, PacksEveryFieldKindAtItsOffset) {
  const ByteVec want = B({
      0xFE, 0xFF, 0xFF, 0xFF,                         // 0 int32 -2
      4,    0xC4, 0xE3, 0xBA, 0xC3, 0,                // 4 string[5] "你好"
      200,                                            // 10 uint8
      1,                                              // 11 bool
      0xD4, 0xC3, 0xB2, 0xA1,                         // 12 uint32
      3,    0xFF, 0x00, 0x80,                         // 16 raw string[3]
      'a',  'b',  0,    0,    0,    0,                // 20 zero-terminated, 6 bytes
      0,    0,                                        // 26 filler
      9,    8,    7,    6,                            // 28 opaque bytes
      4,    3,    2,    1,    2,    0xC4, 0xD0, 0,    // 32 nested: int32, string[2] "男", filler
      5,    0,    0,    0,    0xFF, 0xFF, 0xFF, 0xFF, // 40 int32[2]
  });
  const TSample s = FullSample();
  // Encoding is compared with hand-written bytes before the round trip, since a mistake made the
  // same way in both directions would cancel out there.
  EXPECT_EQ(B(EncodeRecord(s)), want);
  auto back = TryDecodeRecord<TSample>(want);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, s);
}

TEST(RecordCodec, WritesOnZeroFilledStorage) {
  std::array<std::uint8_t, TSample::kSize> out;
  // 0xEE stands out from zero, so a byte that EncodeRecordInto leaves unwritten shows up, fillers
  // and unused string capacity included.
  out.fill(0xEE);
  TSample s; // all empty: every byte must come out zero
  EncodeRecordInto(s, std::span<std::uint8_t, TSample::kSize>(out));
  EXPECT_EQ(B(out), ByteVec(TSample::kSize, 0));

  s.Name = "x";
  s.Note = "y";
  out.fill(0xEE);
  EncodeRecordInto(s, std::span<std::uint8_t, TSample::kSize>(out));
  EXPECT_EQ(ByteVec(out.begin() + 4, out.begin() + 10), B({1, 'x', 0, 0, 0, 0}));
  EXPECT_EQ(ByteVec(out.begin() + 20, out.begin() + 28), B({'y', 0, 0, 0, 0, 0, 0, 0}));
}

TEST(RecordCodec, OversizeLengthByteIsClampedToTheCapacity) {
  ByteVec in = B(EncodeRecord(FullSample()));
  in[4] = 0xFF;  // string[5]: 255 would run into the uint8 and bool behind it
  in[9] = 'x';   // the last byte of its capacity
  in[16] = 0x04; // raw string[3]: one past its capacity
  // The nested record starts at 32 and its string at 4 within it, so this is the length byte of
  // Inner.Sex: 9 against a capacity of 2.
  in[32 + 4] = 9;
  auto s = TryDecodeRecord<TSample>(in);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->Name, "你好x");
  EXPECT_EQ(s->Cipher, std::string("\xFF\x00\x80", 3));
  EXPECT_EQ(s->Inner.Sex, "男");
  EXPECT_EQ(s->Level, 200);

  // A clamp that cuts a double-byte character leaves one replacement
  // character, never bytes of the next field.
  in[4 + 5] = 0xC4;
  // The clamp keeps five bytes and the fifth is now a lone GBK lead byte. The Level byte behind
  // it, 200, would pass as its second half, so reading past the capacity would give a character
  // instead of the replacement mark.
  in[4] = 0xFF;
  s = TryDecodeRecord<TSample>(in);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->Name, "你好\xEF\xBF\xBD");
}

TEST(RecordCodec, LongChineseTextIsCutOnACharacterBoundary) {
  TSample s;
  // Two characters take 4 bytes and the fifth would hold half of the third, so the length byte
  // becomes 4 and the spare byte stays zero.
  s.Name = "你好世界";  // 8 GBK bytes into string[5]
  s.Note = "a你好世界"; // zero-terminated area of 6: 5 bytes of text at most
  s.Inner.Sex = "男女"; // string[2]: exactly one character
  ByteVec out = B(EncodeRecord(s));
  EXPECT_EQ(ByteVec(out.begin() + 4, out.begin() + 10), B({4, 0xC4, 0xE3, 0xBA, 0xC3, 0}));
  EXPECT_EQ(ByteVec(out.begin() + 20, out.begin() + 26), B({'a', 0xC4, 0xE3, 0xBA, 0xC3, 0}));
  EXPECT_EQ(ByteVec(out.begin() + 36, out.begin() + 39), B({2, 0xC4, 0xD0}));
  auto back = TryDecodeRecord<TSample>(out);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->Name, "你好");
  EXPECT_EQ(back->Note, "a你好");
}

TEST(RecordCodec, BytesAreReadWithoutInterpretation) {
  ByteVec in(TSample::kSize, 0);
  in[11] = 7; // any non-zero byte is true
  for (std::size_t i = 20; i < 26; ++i) {
    in[i] = 'z'; // no terminator in the area
  }
  auto s = TryDecodeRecord<TSample>(in);
  ASSERT_TRUE(s.has_value());
  EXPECT_TRUE(s->Flag);
  // Six bytes without a terminator give five characters, because the last byte of the area is
  // reserved for the terminator.
  EXPECT_EQ(s->Note, "zzzzz");
  EXPECT_EQ(B(EncodeRecord(*s))[11], 1);
}

TEST(RecordCodec, WrongSizesAreErrorsNotCrashes) {
  EXPECT_FALSE(TryDecodeRecord<TSample>(ByteVec(TSample::kSize - 1, 0)).has_value());
  EXPECT_FALSE(TryDecodeRecord<TSample>(ByteVec(TSample::kSize + 1, 0)).has_value());
  EXPECT_FALSE(TryDecodeRecord<TSample>(ByteVec{}).has_value());

  ByteVec buf(6, 0);
  EXPECT_THROW(ReadInt32(buf, 3), RecordError);
  // Adding 4 to this offset wraps round to 2, which would pass a plain "offset + size <= length"
  // check.
  EXPECT_THROW(ReadInt32(buf, SIZE_MAX - 1), RecordError);
  // The length byte counts as well: 1 + 1 + 5 is 7, one more than the buffer holds.
  EXPECT_THROW(ReadShortString(buf, 1, 5), RecordError);
  EXPECT_THROW(ReadZeroTerminated(buf, 4, 3), RecordError);
  EXPECT_NO_THROW(WriteShortString(buf, 0, 5, "abc"));
  EXPECT_EQ(ReadShortString(buf, 0, 5), "abc");
  // An empty value still has to clear the whole area, so the "abc" written above must be gone.
  WriteShortStringRaw(buf, 0, 5, std::string_view{}); // no data pointer at all
  EXPECT_EQ(buf, ByteVec(6, 0));
}

TEST(RecordCodec, UnalignedRecordsKeepTheirOddSize) {
  // Four characters are cut to the capacity of three, and Answer follows directly at offset 4.
  TUnaligned u{"abcd", 1};
  EXPECT_EQ(B(EncodeRecord(u)), B({3, 'a', 'b', 'c', 1}));
}

} // namespace
