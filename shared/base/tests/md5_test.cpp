/*
 * Checks the one-shot MD5 helpers against known digests, then the incremental Md5 object against
 * the one-shot result for the same bytes.
 */
#include "shared/base/md5.h"

#include <cctype>
#include <gtest/gtest.h>

using namespace zarvelin;

// RFC 1321 test suite values.
TEST(Md5, KnownDigestsInBothHexCases) {
  struct Case {
    std::string_view data;
    std::string_view lower;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(Md5HexLower(c.data), c.lower) << c.data;
    std::string upper(c.lower);
    for (char &ch : upper) {
      // toupper is undefined for most negative values, hence the unsigned char cast first.
      ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    }
    EXPECT_EQ(Md5HexUpper(c.data), upper) << c.data;
  }
}

TEST(Md5, RawDigestAndIncrementalUpdateAgree) {
  const Md5Digest raw = Md5Raw("abc");
  EXPECT_EQ(raw[0], 0x90);
  EXPECT_EQ(raw[15], 0x72);

  // A file hashed in pieces gives the digest of the whole, and the object can
  // be reused after Final.
  std::string data(100000, '\0');
  for (size_t i = 0; i < data.size(); ++i) {
    data[i] = static_cast<char>(i * 7);
  }
  Md5 md5;
  md5.Update("junk");
  (void)md5.Final();
  // 4093 is 63 * 64 + 61, so pieces end inside MD5's 64-byte blocks and Update must carry the
  // leftover bytes over. The 25th and last piece is 1768 bytes, since substr stops at the end.
  for (size_t pos = 0; pos < data.size(); pos += 4093) {
    md5.Update(std::string_view(data).substr(pos, 4093));
  }
  EXPECT_EQ(md5.Final(), Md5Raw(data));
  EXPECT_EQ(Md5DigestHexUpper(Md5Raw(data)), Md5HexUpper(data));
}
