/*
 * Checks hex encoding to upper-case digits, strict decoding that returns nothing for bad text, and
 * UpperHex, which normalises case under a length limit.
 */
#include "shared/base/hex_text.h"

#include <gtest/gtest.h>

using namespace zarvelin;

TEST(HexText, EncodesEveryByteAsTwoUpperCaseDigits) {
  std::string all;
  for (int i = 0; i < 256; ++i) {
    all.push_back(static_cast<char>(i));
  }
  const std::string hex = BytesToHex(all);
  ASSERT_EQ(hex.size(), 512u);
  EXPECT_EQ(hex.substr(0, 8), "00010203");
  // Each byte takes two digits, so byte 0x7F starts at offset 254; the slice crosses into bytes
  // that are negative as signed char.
  EXPECT_EQ(hex.substr(0x7F * 2, 6), "7F8081");
  EXPECT_EQ(hex.substr(508), "FEFF");
  EXPECT_EQ(HexToBytes(hex), all);
  EXPECT_EQ(BytesToHex(std::string_view("\xC4\xE3\xBA\xC3", 4)), "C4E3BAC3");
  EXPECT_EQ(BytesToHex(""), "");
}

TEST(HexText, DecodesBothCases) {
  EXPECT_EQ(HexToBytes("c4E3bAC3"), "\xC4\xE3\xBA\xC3");
  EXPECT_EQ(HexToBytes(""), std::string());
  EXPECT_EQ(HexToBytes("0000"), std::string(2, '\0'));
}

TEST(HexText, RejectsOddLengthAndNonHexCharacters) {
  // No prefix, space or separator is skipped, and high bytes are refused like other non-digits.
  for (std::string_view bad : {"A", "ABC", "G0", "0G", " A", "A ", "0x1F", "1F-2", "\xC4\xE3"}) {
    EXPECT_FALSE(HexToBytes(bad).has_value()) << bad;
  }
  // The explicit length 2 keeps the NUL, so the length is even and only the character itself can
  // cause the refusal.
  EXPECT_FALSE(HexToBytes(std::string_view("A\0", 2)).has_value());
}

TEST(HexText, UpperHexKeepsTheDigitsInUpperCaseWithinItsLength) {
  struct Case {
    std::string in;
    std::size_t max;
    std::optional<std::string> want;
  };
  // max counts digits, not bytes: "09afAF" has six, so it passes with 6 and fails with 4. Text
  // that is too long is refused, not cut.
  const Case cases[] = {
      {"", 4, ""},
      {"c4e3", 4, "C4E3"},
      {"09afAF", 6, "09AFAF"},
      {"09afAF", 4, std::nullopt},
      {"ABC", 4, std::nullopt},
      {"zz", 4, std::nullopt},
      {" 0A", 4, std::nullopt},
      {"0x0A", 4, std::nullopt},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(UpperHex(c.in, c.max), c.want) << '"' << c.in << "\" " << c.max;
  }
}
