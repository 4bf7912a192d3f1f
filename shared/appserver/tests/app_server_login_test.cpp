/*
 * Checks the login handshake without a connection: the server's connect answer carries a challenge
 * of 64 hex digits, and the proof is an HMAC over its bytes keyed with the password hash text.
 * Fixed vectors pin LoginProof, and LoginProofMatches must accept that proof and refuse near
 * misses. The rest covers fresh challenges, their place in the encoded answer, and a frame reader
 * given a smaller limit.
 */
#include "shared/appserver/app_server_frame.h"
#include "shared/appserver/app_server_login.h"
#include "shared/appserver/app_server_messages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zarvelin::appserver {
namespace {

// The challenge 00 01 … 1f.
const std::string kCountingChallenge =
    "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
// HMAC-SHA256(key = "7abdccbea8473767e91378e37850d296", message = 00 01 … 1f),
// worked out with an independent HMAC implementation.
const std::string kCountingProof =
    "hmac-sha256:b980e47f0968069fa35d10b4a2730cfa6f6cd11c013444ea927610c93f5a5671";
const std::string kHash = "7abdccbea8473767e91378e37850d296";

TEST(AppServerLogin, TheProofIsHmacSha256OfTheChallengeKeyedWithTheLowerCaseHash) {
  EXPECT_EQ(LoginProof(kHash, kCountingChallenge), kCountingProof);
  // The hash in capitals must give the same proof, since it is lowered before it becomes the key.
  EXPECT_EQ(LoginProof("7ABDCCBEA8473767E91378E37850D296", kCountingChallenge), kCountingProof);
  // The challenge's bytes count, not how its digits are written.
  std::string upper = kCountingChallenge;
  for (char &c : upper) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  EXPECT_EQ(LoginProof(kHash, upper), kCountingProof);
  // kHash is proper hex but has only 32 digits, so it is no challenge and LoginProof throws.
  EXPECT_THROW(LoginProof(kHash, kHash), std::invalid_argument);
}

TEST(AppServerLogin, OnlyTheProofForThisChallengeMatches) {
  EXPECT_TRUE(LoginProofMatches(kCountingProof, kHash, kCountingChallenge));
  EXPECT_TRUE(
      LoginProofMatches(kCountingProof, "7ABDCCBEA8473767E91378E37850D296", kCountingChallenge));
  std::string otherChallenge = kCountingChallenge;
  // The ending 1f becomes 10: still a well-formed challenge, so the refusal below comes from the
  // proof and not from the format.
  otherChallenge.back() = '0';
  std::string flipped = kCountingProof;
  flipped.back() = '0';
  struct Case {
    const char *what;
    std::string proof, hash, challenge;
  };
  // The prefix "hmac-sha256:" has 12 characters, so substr(12) leaves the bare digits. "short" and
  // "long" are off by one whole byte, that is two digits.
  const std::vector<Case> refused = {
      {"the plain hash", kHash, kHash, kCountingChallenge},
      {"another challenge", kCountingProof, kHash, otherChallenge},
      {"another hash", kCountingProof, "0bdccbea8473767e91378e37850d296", kCountingChallenge},
      {"one digit changed", flipped, kHash, kCountingChallenge},
      {"no prefix", kCountingProof.substr(12), kHash, kCountingChallenge},
      {"other prefix", "hmac-sha1:" + kCountingProof.substr(12), kHash, kCountingChallenge},
      {"short", kCountingProof.substr(0, kCountingProof.size() - 2), kHash, kCountingChallenge},
      {"long", kCountingProof + "00", kHash, kCountingChallenge},
      {"not hex", "hmac-sha256:" + std::string(64, 'g'), kHash, kCountingChallenge},
      {"no challenge", kCountingProof, kHash, ""},
      {"empty", "", kHash, kCountingChallenge},
  };
  for (const Case &c : refused) {
    // A malformed proof or challenge must give false here, not an exception as in LoginProof.
    EXPECT_FALSE(LoginProofMatches(c.proof, c.hash, c.challenge)) << c.what;
  }
}

TEST(AppServerLogin, ChallengesAreFreshHex) {
  const auto a = NewLoginChallenge();
  const auto b = NewLoginChallenge();
  // Stops the test if either optional is empty, since both are dereferenced below.
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(IsLoginChallenge(*a)) << *a;
  EXPECT_NE(*a, *b);
  // The lengths 63 and 65 lie on both sides of the required 64; the last text has the right length
  // but ends in a character that is not hex.
  for (const std::string &bad : {std::string(), std::string("00"), std::string(63, 'a'),
                                 std::string(65, 'a'), std::string(63, 'a') + "x"}) {
    EXPECT_FALSE(IsLoginChallenge(bad)) << bad;
  }
}

TEST(AppServerLogin, ConnectsAnswerCarriesTheChallengeOrNone) {
  const Answer with = OkAnswer{kCountingChallenge};
  EXPECT_EQ(EncodeAnswer(with), R"({"challenge":")" + kCountingChallenge + R"(","ok":true})");
  EXPECT_EQ(DecodeAnswer(EncodeAnswer(with)), with);
  EXPECT_EQ(EncodeAnswer(OkAnswer{}), R"({"ok":true})");
  EXPECT_THROW(DecodeAnswer(R"({"ok":true,"challenge":"abc"})"), MessageError);
  EXPECT_THROW(DecodeAnswer(R"({"ok":true,"challenge":7})"), MessageError);
  EXPECT_THROW(EncodeAnswer(OkAnswer{"abc"}), MessageError);
}

TEST(AppServerLogin, AReaderMayBeBoundBelowTheFrameLimit) {
  // EncodeFrame knows only the general limit and still encodes nine bytes; it is this reader's own
  // limit of 8, itself allowed, that refuses them.
  AppServerFrameReader reader(8);
  std::vector<std::string> bodies;
  const auto sink = [&bodies](std::string_view b) { bodies.emplace_back(b); };
  EXPECT_EQ(reader.Feed(EncodeFrame("12345678"), sink), FrameError::None);
  EXPECT_EQ(reader.Feed(EncodeFrame("123456789"), sink), FrameError::BodyTooLarge);
  EXPECT_EQ(bodies, std::vector<std::string>{"12345678"});
}

} // namespace
} // namespace zarvelin::appserver
