/*
 * Makes the random challenge that a connection hands out, and computes and checks the keyed digest
 * a login answers it with. LoginProof and LoginProofMatches both go through ProofDigest, so the
 * sending and the checking side hash the same key and message. Each calls IsLoginChallenge first,
 * because both dereference the result of HexToBytes for the challenge without testing it.
 */
#include "shared/appserver/app_server_login.h"

#include "shared/base/hex_text.h"

#include <nettle/hmac.h>
#include <nettle/memops.h>

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <string.h>

namespace zarvelin::appserver {

namespace {

using Digest = std::array<std::uint8_t, SHA256_DIGEST_SIZE>;

std::string LowerAscii(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

Digest ProofDigest(std::string_view passwordHash, const std::string &challengeBytes) {
  // The key is the text of the hash in lower case, not bytes decoded from it, so "AB12" and "ab12"
  // give the same digest.
  const std::string key = LowerAscii(passwordHash);
  hmac_sha256_ctx ctx{};
  hmac_sha256_set_key(&ctx, key.size(), reinterpret_cast<const std::uint8_t *>(key.data()));
  hmac_sha256_update(&ctx, challengeBytes.size(),
                     reinterpret_cast<const std::uint8_t *>(challengeBytes.data()));
  Digest digest{};
  hmac_sha256_digest(&ctx, digest.size(), digest.data());
  ::explicit_bzero(&ctx, sizeof ctx);
  return digest;
}

} // namespace

std::optional<std::string> NewLoginChallenge() {
  std::array<std::uint8_t, kLoginChallengeBytes> bytes{};
  std::size_t have = 0;
  // getrandom may hand over fewer bytes than asked or be interrupted by a signal, so each round
  // goes on at `have`; other errors end in no challenge.
  while (have < bytes.size()) {
    const ssize_t n = ::getrandom(bytes.data() + have, bytes.size() - have, 0);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::nullopt;
    }
    have += static_cast<std::size_t>(n);
  }
  return LowerAscii(
      BytesToHex(std::string_view(reinterpret_cast<const char *>(bytes.data()), bytes.size())));
}

bool IsLoginChallenge(std::string_view challenge) {
  return challenge.size() == kLoginChallengeBytes * 2 &&
         std::all_of(challenge.begin(), challenge.end(),
                     [](char c) { return HexDigitValue(c) >= 0; });
}

std::string LoginProof(std::string_view passwordHash, std::string_view challenge) {
  if (!IsLoginChallenge(challenge)) {
    throw std::invalid_argument("a login challenge is 64 hex digits");
  }
  const Digest digest = ProofDigest(passwordHash, *HexToBytes(challenge));
  return kLoginProofPrefix + LowerAscii(BytesToHex(std::string_view(
                                 reinterpret_cast<const char *>(digest.data()), digest.size())));
}

bool LoginProofMatches(std::string_view proof, std::string_view passwordHash,
                       std::string_view challenge) {
  const std::string_view prefix = kLoginProofPrefix;
  // 12 prefix characters and 64 digits make exactly 76, so a successful decode gives the 32 bytes
  // that memeql_sec reads from `sent`.
  if (!IsLoginChallenge(challenge) || !proof.starts_with(prefix) ||
      proof.size() != prefix.size() + SHA256_DIGEST_SIZE * 2) {
    return false;
  }
  const std::optional<std::string> sent = HexToBytes(proof.substr(prefix.size()));
  if (!sent) {
    return false;
  }
  const Digest want = ProofDigest(passwordHash, *HexToBytes(challenge));
  return memeql_sec(want.data(), sent->data(), want.size()) != 0;
}

} // namespace zarvelin::appserver
