/*
 * Checks the Ed25519 wrappers from three sides: published vectors, freshly made keys, and whole
 * files. Keys and signatures enter as hex text through the parse functions, which return nothing
 * for malformed text, and Ed25519Hex turns them back into lower-case digits. The file functions
 * must agree with the in-memory ones on the same bytes, and on failure they put a reason into the
 * optional text argument.
 */
#include "shared/base/ed25519.h"

#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace zarvelin {
namespace {

std::span<const std::uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t *>(text.data()), text.size()};
}

std::string Unhex(std::string_view hex) {
  std::string out;
  // Takes two digits at a time; the bound i + 1 drops an odd last digit, and empty text gives the
  // empty message of the first vector.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

// RFC 8032, section 7.1, tests 1 and 2: our wrappers give the published
// public keys and signatures, and accept them.
TEST(Ed25519, PublishedVectors) {
  struct Case {
    const char *seed;
    const char *pub;
    const char *message;
    const char *signature;
  } cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701"
       "cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d"
       "0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.pub);
    const auto seed = ParseEd25519Key(c.seed);
    const auto pub = ParseEd25519Key(c.pub);
    const auto signature = ParseEd25519Signature(c.signature);
    // The optionals are dereferenced below, so a vector that fails to parse must end the test
    // here.
    ASSERT_TRUE(seed && pub && signature);
    const std::string message = Unhex(c.message);
    EXPECT_EQ(Ed25519Hex(Ed25519PublicKey(*seed)), c.pub);
    // Ed25519 signing is deterministic, so the signature can be compared digit by digit with the
    // published one.
    EXPECT_EQ(Ed25519Hex(Ed25519Sign(*seed, Bytes(message))), c.signature);
    EXPECT_TRUE(Ed25519Verify(*pub, Bytes(message), *signature));
  }
}

TEST(Ed25519, OnlyTheSignedBytesUnderTheSignersKeyVerify) {
  const auto seed = NewEd25519Seed();
  const auto other = NewEd25519Seed();
  ASSERT_TRUE(seed && other);
  EXPECT_NE(*seed, *other) << "two seeds from the random source";
  const Ed25519Key pub = Ed25519PublicKey(*seed);
  const std::string message = "the update program's bytes";
  const Ed25519Signature signature = Ed25519Sign(*seed, Bytes(message));
  EXPECT_TRUE(Ed25519Verify(pub, Bytes(message), signature));
  // One byte more, one byte less, another signer's key, one flipped bit and an all-zero signature
  // must each fail on their own.
  EXPECT_FALSE(Ed25519Verify(pub, Bytes(message + "x"), signature));
  EXPECT_FALSE(Ed25519Verify(pub, Bytes(message.substr(1)), signature));
  EXPECT_FALSE(Ed25519Verify(Ed25519PublicKey(*other), Bytes(message), signature));
  Ed25519Signature flipped = signature;
  flipped[10] ^= 1;
  EXPECT_FALSE(Ed25519Verify(pub, Bytes(message), flipped));
  EXPECT_FALSE(Ed25519Verify(pub, Bytes(message), Ed25519Signature{}));
}

TEST(Ed25519, HexTextsOfKeysAndSignatures) {
  const std::string key(64, 'A');
  ASSERT_TRUE(ParseEd25519Key(key));
  // White space around a key is dropped, and upper-case digits come back in lower case.
  EXPECT_EQ(Ed25519Hex(*ParseEd25519Key(" \t" + key + "\r\n")), std::string(64, 'a'));
  // In order: empty, 63 digits, 65 digits, a non-hex letter, and a space between the digits, which
  // a key does not allow.
  for (const std::string &bad : {std::string(), key.substr(1), key + "0", key.substr(1) + "g",
                                 key.substr(0, 32) + " " + key.substr(32)}) {
    EXPECT_FALSE(ParseEd25519Key(bad)) << bad;
  }

  const std::string sig(128, 'b');
  EXPECT_TRUE(ParseEd25519Signature(sig));
  EXPECT_TRUE(ParseEd25519Signature(sig + "\n"));
  // Unlike a key, a signature may be broken over two lines: white space between its digits is
  // skipped.
  EXPECT_TRUE(ParseEd25519Signature("  " + sig.substr(0, 64) + "\r\n" + sig.substr(64) + "\t"));
  // "0x" plus 126 digits has the right length of 128 but is not hex. The last text has 2048 spaces
  // before 127 digits, so skipped white space must not count as digits.
  for (const std::string &bad :
       {std::string(), sig.substr(1), sig + "b", sig.substr(1) + "z", sig + "  file\n",
        "0x" + sig.substr(2), std::string(2048, ' ') + sig.substr(1)}) {
    EXPECT_FALSE(ParseEd25519Signature(bad)) << bad;
  }
}

TEST(Ed25519, WholeFiles) {
  test::TempDir dir("zv_ed25519");
  const auto seed = NewEd25519Seed();
  ASSERT_TRUE(seed);
  const Ed25519Key pub = Ed25519PublicKey(*seed);
  std::string bytes(200000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // As 7 is odd, the bytes run through all 256 values before repeating, so the large file is not
    // one uniform block.
    bytes[i] = static_cast<char>(i * 7 + 3);
  }
  test::WriteFileBytes(dir / "big", bytes);
  test::WriteFileBytes(dir / "empty", "");

  const auto signature = Ed25519SignFile(*seed, dir / "big");
  ASSERT_TRUE(signature);
  // Signing the file must give the very signature that signing its bytes in memory gives.
  EXPECT_EQ(*signature, Ed25519Sign(*seed, Bytes(bytes)));
  EXPECT_TRUE(Ed25519VerifyFile(pub, dir / "big", *signature));
  const auto emptySignature = Ed25519SignFile(*seed, dir / "empty");
  ASSERT_TRUE(emptySignature);
  EXPECT_TRUE(Ed25519VerifyFile(pub, dir / "empty", *emptySignature));
  EXPECT_FALSE(Ed25519VerifyFile(pub, dir / "empty", *signature));

  // One byte more at the end no longer verifies.
  test::WriteFileBytes(dir / "big", bytes + "!");
  std::string why;
  EXPECT_FALSE(Ed25519VerifyFile(pub, dir / "big", *signature, &why));
  EXPECT_NE(why, "");

  // A missing file and a folder both fail with a reason. why is cleared first, so a text left from
  // the previous round cannot pass for a new one.
  for (const auto &path : {dir / "missing", dir.path()}) {
    why.clear();
    EXPECT_FALSE(Ed25519SignFile(*seed, path, &why)) << path;
    EXPECT_NE(why, "") << path;
    EXPECT_FALSE(Ed25519VerifyFile(pub, path, *signature)) << path;
  }
}

} // namespace
} // namespace zarvelin
