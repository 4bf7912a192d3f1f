#include "shared/base/string_cipher.h"

#include "shared/base/gbk.h"
#include "shared/base/hex_text.h"

#include <gtest/gtest.h>

using namespace zarvelin;

TEST(StringCipher, KnownVectorsWithTheDefaultKey) {
  struct Case {
    std::string plain;
    std::string_view hex;
  } cases[] = {
      {"hello", "EB1AFEF8434BBBB7"},
      {Utf8ToGbk("你好"), "9B16FB86C3B7C95A"},
      {"123456789", "2E36AABD5B8017B12E0BB34304944B3D"},
  };
  ASSERT_EQ(cases[1].plain, "\xC4\xE3\xBA\xC3");
  for (const auto &c : cases) {
    EXPECT_EQ(EncipherStringHex(c.plain), c.hex) << c.plain;
    EXPECT_EQ(BytesToHex(EncipherString(c.plain)), c.hex);
    EXPECT_EQ(DecipherStringHex(c.hex), c.plain);
    EXPECT_EQ(DecipherString(*HexToBytes(c.hex)), c.plain);
  }
  // Lower-case hex (hand-edited data) deciphers too.
  EXPECT_EQ(DecipherStringHex("eb1afef8434bbbb7"), "hello");
}

TEST(StringCipher, PadsToWholeBlocksAndStripsThePaddingAgain) {
  struct Case {
    size_t plainLen;
    size_t cipherLen;
  } cases[] = {{0, 0}, {1, 8}, {7, 8}, {8, 8}, {9, 16}, {2538, 2544}};
  for (const auto &c : cases) {
    const std::string plain(c.plainLen, 'x');
    const std::string cipher = EncipherString(plain);
    EXPECT_EQ(cipher.size(), c.cipherLen) << c.plainLen;
    EXPECT_EQ(DecipherString(cipher), plain) << c.plainLen;
  }
  // Padding is NUL bytes: a text with its own trailing NULs enciphers like the
  // text without them, and both come back without.
  EXPECT_EQ(EncipherString(std::string("hello\0\0", 7)), EncipherString("hello"));
  // Record fields are zero-filled beyond the text: only NULs at the end are
  // removed, an inner NUL stays.
  const std::string inner("ab\0cd", 5);
  EXPECT_EQ(DecipherString(EncipherString(inner)), inner);
}

TEST(StringCipher, BadInputIsAnErrorNotACrash) {
  EXPECT_FALSE(DecipherString("1234567").has_value());
  EXPECT_FALSE(DecipherString("123456789").has_value());
  EXPECT_FALSE(DecipherStringHex("EB1AFEF8434BBBB").has_value());  // odd digit count
  EXPECT_FALSE(DecipherStringHex("EB1AFEF8434BBBBZ").has_value()); // not hex
  EXPECT_FALSE(DecipherStringHex("EB1AFEF8434BBB").has_value());   // 7 bytes
  EXPECT_EQ(DecipherStringHex(""), std::string());
}

TEST(StringCipher, KeyIsAParameterAndOnlyItsFirstEightBytesCount) {
  const std::string other = EncipherString("hello", "Abcdefgh");
  EXPECT_NE(other, EncipherString("hello"));
  EXPECT_EQ(DecipherString(other, "Abcdefgh"), "hello");
  EXPECT_NE(DecipherString(other), "hello");
  // The two FTP account key literals differ only after the 8th character.
  EXPECT_EQ(EncipherString("ftpuser", "Tabreshyomel"), EncipherString("ftpuser", "Tabreshyxu"));
  EXPECT_EQ(EncipherString("ftpuser", "Tabreshyomel"), EncipherString("ftpuser", "Tabreshy"));
  // A short key is filled up with NUL bytes; it must not read past its end.
  EXPECT_EQ(EncipherString("hello", "ab"),
            EncipherString("hello", std::string("ab\0\0\0\0\0\0", 8)));
  // Weak keys still work both ways.
  const std::string weak = EncipherString("hello", std::string(8, '\x01'));
  EXPECT_EQ(DecipherString(weak, std::string(8, '\x01')), "hello");
}
