#pragma once
// Per-user protection of stored secrets (the proxy password of system.ini,
// the password hash handed over in WebLogin.ini): what only the same user on
// the same machine can read back.
//
// The key is 32 random bytes in a key file of the user's own, by default
// $XDG_CONFIG_HOME/zarvelin/secret.key (~/.config/zarvelin/secret.key when
// XDG_CONFIG_HOME is unset or not absolute). The file is created on first use
// with mode 0600 in a 0700 folder. An existing key file that is not a regular
// file owned by the user, is open to group or others, or does not hold
// exactly 32 bytes is refused (never replaced: replacing it would make every
// stored secret unreadable): the store is then unusable and says why.
//
// Protected bytes are nonce (12 random bytes) | ciphertext | tag (16 bytes),
// AES-256-GCM. Callers store them as hex text (hex_text.h).
//
// Thread: the constructor runs on any thread; afterwards Protect and
// Unprotect may be called from any thread at the same time.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zarvelin {

class SecretStore {
public:
  static constexpr std::size_t kKeySize = 32;
  static constexpr std::size_t kNonceSize = 12;
  static constexpr std::size_t kTagSize = 16;
  // Protected bytes are always this much longer than the secret.
  static constexpr std::size_t kOverhead = kNonceSize + kTagSize;

  // Uses DefaultKeyFilePath().
  SecretStore();
  // Uses the given key file (tests, or a deliberate other location).
  explicit SecretStore(std::filesystem::path keyFile);
  ~SecretStore();
  SecretStore(const SecretStore &) = delete;
  SecretStore &operator=(const SecretStore &) = delete;

  static std::filesystem::path DefaultKeyFilePath();

  const std::filesystem::path &KeyFilePath() const { return keyFile_; }
  // Whether the key could be loaded or created; otherwise Error() says why.
  bool Usable() const { return usable_; }
  const std::string &Error() const { return error_; }

  // The protected form of `secret` (kOverhead bytes longer). When the store
  // is not usable, or no random bytes can be had, the result is empty (never
  // a valid protected value) and the reason is logged at debug level.
  std::string Protect(std::string_view secret) const;

  // The secret, or std::nullopt when the input is too short, was changed in
  // any way, was protected with another key, or the store is not usable.
  std::optional<std::string> Unprotect(std::string_view protectedBytes) const;

private:
  bool LoadOrCreateKey();

  std::filesystem::path keyFile_;
  std::array<std::uint8_t, kKeySize> key_{};
  bool usable_ = false;
  std::string error_;
};

} // namespace zarvelin
