#pragma once
// The login proof of the application-server protocol. The password hash is
// the user's credential, so it never travels: connect's answer carries a
// fresh challenge (32 random bytes as hex) and the login sends
//   "hmac-sha256:" + hex(HMAC-SHA256(key = the hash in lower case,
//                                     message = the challenge's 32 bytes))
// in parLoginPass. A proof is worth nothing on another connection, whose
// challenge differs.
//
// Thread: plain functions.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zarvelin::appserver {

inline constexpr std::size_t kLoginChallengeBytes = 32;
inline constexpr const char *kLoginProofPrefix = "hmac-sha256:";

// 32 bytes from the kernel's random source as 64 lower-case hex digits;
// nothing when no random bytes can be had.
std::optional<std::string> NewLoginChallenge();

// True for exactly 64 hex digits (either case).
bool IsLoginChallenge(std::string_view challenge);

// The proof of `passwordHash` for `challenge` (kLoginProofPrefix and 64
// lower-case hex digits). `challenge` must pass IsLoginChallenge
// (std::invalid_argument otherwise).
std::string LoginProof(std::string_view passwordHash, std::string_view challenge);

// Whether `proof` is the proof of `passwordHash` for `challenge`; the digests
// are compared in constant time. False for anything that is no proof (a
// plain hash, a wrong prefix or length, no hex).
bool LoginProofMatches(std::string_view proof, std::string_view passwordHash,
                       std::string_view challenge);

} // namespace zarvelin::appserver
