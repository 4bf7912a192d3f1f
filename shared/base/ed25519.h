#pragma once
// Ed25519 signatures (SHA-512 variant, nettle's hogweed) for what the suite
// must only trust from its publisher, the update program first: the
// publisher signs the file's bytes with a private seed kept off the servers,
// the client checks them against the public key it was installed with.
//
// Keys and signatures travel as hex text: a key (public key or private
// seed) is 64 hex digits, a signature 128.
//
// Thread: any; every function is free of shared state.
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zarvelin {

inline constexpr std::size_t kEd25519KeySize = 32;
inline constexpr std::size_t kEd25519SignatureSize = 64;

// A public key, or a private key's seed (the 32 bytes it is made from).
using Ed25519Key = std::array<std::uint8_t, kEd25519KeySize>;
using Ed25519Signature = std::array<std::uint8_t, kEd25519SignatureSize>;

// Exactly 64 hex digits (either case), blanks around them allowed.
std::optional<Ed25519Key> ParseEd25519Key(std::string_view text);
// Exactly 128 hex digits (either case); white space (blanks, tabs, line
// ends) anywhere is skipped, anything else refuses the text.
std::optional<Ed25519Signature> ParseEd25519Signature(std::string_view text);
// Lower-case hex, two digits a byte.
std::string Ed25519Hex(std::span<const std::uint8_t> bytes);

// A fresh private seed from the kernel's random source (getrandom); nothing
// when the source fails.
std::optional<Ed25519Key> NewEd25519Seed();
Ed25519Key Ed25519PublicKey(const Ed25519Key &seed);
Ed25519Signature Ed25519Sign(const Ed25519Key &seed, std::span<const std::uint8_t> message);
bool Ed25519Verify(const Ed25519Key &publicKey, std::span<const std::uint8_t> message,
                   const Ed25519Signature &signature);

// The same over a file's whole bytes (mapped, not copied). Signing gives
// nothing when the file cannot be read; verifying an unreadable file (or
// anything but a regular file) is false.
std::optional<Ed25519Signature> Ed25519SignFile(const Ed25519Key &seed,
                                                const std::filesystem::path &file,
                                                std::string *error = nullptr);
bool Ed25519VerifyFile(const Ed25519Key &publicKey, const std::filesystem::path &file,
                       const Ed25519Signature &signature, std::string *error = nullptr);

} // namespace zarvelin
