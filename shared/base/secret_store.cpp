/*
 * Obtains one key when a store is constructed, then encrypts and decrypts secrets with it through
 * nettle's GCM functions. The constructor runs LoadOrCreateKey, which reads the key file through
 * ReadKeyFile or creates one and reads that back, and keeps the outcome in usable_. Protect and
 * Unprotect test usable_ first and only read key_; each call has its own cipher context, so
 * concurrent calls share no changing state.
 */
#include "shared/base/secret_store.h"

#include "shared/base/ascii_text.h"

#include <QDebug>
#include <QString>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <nettle/gcm.h>
#include <nettle/memops.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace zarvelin {

namespace {

// getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop advances
// by what arrived until nothing is left. On false, `out` may be partly filled.
bool FillRandom(std::uint8_t *out, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::getrandom(out, size, 0);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    out += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

std::filesystem::path HomeDir() {
  const char *home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') {
    return home;
  }
  // Holds the strings that pw points to, so the returned path has to be built from pw_dir while
  // this buffer still exists.
  std::vector<char> buf(16384);
  passwd pw{};
  passwd *result = nullptr;
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &result) == 0 && result != nullptr &&
      result->pw_dir != nullptr) {
    return result->pw_dir;
  }
  return {};
}

// Closes its descriptor at the end of the scope, which covers the early returns of
// LoadOrCreateKey. A failed open leaves -1, which is not closed.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) {
      ::close(fd);
    }
  }
};

// Reads the key from an open key file after checking who may read it.
bool ReadKeyFile(int fd, std::uint8_t *key, std::string &error) {
  struct stat st {};
  // The checks use the open descriptor, not the path, so the file examined is the one read below
  // even if the name is replaced meanwhile.
  if (::fstat(fd, &st) != 0) {
    error = ErrnoText("cannot stat key file");
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    error = "key file is not a regular file";
    return false;
  }
  if (st.st_uid != ::geteuid()) {
    error = "key file belongs to another user";
    return false;
  }
  // 077 masks the group and other bits: 0600 gives 0 and passes, 0640 gives 040 and is refused.
  if ((st.st_mode & 077) != 0) {
    error = "key file is open to group or others (mode must be 0600)";
    return false;
  }
  if (st.st_size != static_cast<off_t>(SecretStore::kKeySize)) {
    error = "key file does not hold " + std::to_string(SecretStore::kKeySize) + " bytes";
    return false;
  }
  std::size_t got = 0;
  while (got < SecretStore::kKeySize) {
    const ssize_t n = ::read(fd, key + got, SecretStore::kKeySize - got);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    // Zero means the file ended before kKeySize bytes, for example because it shrank after the
    // size check.
    if (n <= 0) {
      error = n < 0 ? ErrnoText("cannot read key file") : "key file is short";
      return false;
    }
    got += static_cast<std::size_t>(n);
  }
  return true;
}

} // namespace

std::filesystem::path SecretStore::DefaultKeyFilePath() {
  std::filesystem::path base;
  const char *xdg = std::getenv("XDG_CONFIG_HOME");
  // The XDG rules say a relative value is to be ignored.
  if (xdg != nullptr && xdg[0] == '/') {
    base = xdg;
  } else {
    base = HomeDir() / ".config";
  }
  return base / "zarvelin" / "secret.key";
}

SecretStore::SecretStore() : SecretStore(DefaultKeyFilePath()) {}

SecretStore::SecretStore(std::filesystem::path keyFile) : keyFile_(std::move(keyFile)) {
  usable_ = LoadOrCreateKey();
  // A read that failed midway may have left part of a key in key_, so it is wiped.
  if (!usable_) {
    ::explicit_bzero(key_.data(), key_.size());
    qDebug().noquote() << "SecretStore" << QString::fromStdString(keyFile_.string()) << ":"
                       << QString::fromStdString(error_);
  }
}

SecretStore::~SecretStore() {
  ::explicit_bzero(key_.data(), key_.size());
}

// When the file is missing, the first pass creates it and the second opens it like any existing
// file, so a new key meets the same checks as an old one.
bool SecretStore::LoadOrCreateKey() {
  for (int attempt = 0; attempt < 2; ++attempt) {
    Fd existing{::open(keyFile_.c_str(), O_RDONLY | O_CLOEXEC)};
    if (existing.fd >= 0) {
      return ReadKeyFile(existing.fd, key_.data(), error_);
    }
    // Only a missing file leads to creation. Any other failure, such as denied access, may hide an
    // existing key and ends here.
    if (errno != ENOENT) {
      error_ = ErrnoText("cannot open key file");
      return false;
    }
    // Create it: the folder only for this user, the key written to a
    // temporary file and linked into place, so that a program starting at
    // the same moment either sees no key file or a complete one, and of two
    // such programs exactly one key wins.
    const std::filesystem::path dir = keyFile_.parent_path();
    if (!dir.empty()) {
      std::error_code ec;
      const bool made = std::filesystem::create_directories(dir, ec);
      if (ec) {
        error_ = "cannot create key folder: " + ec.message();
        return false;
      }
      // A folder that was already there keeps its permissions.
      if (made) {
        ::chmod(dir.c_str(), 0700);
      }
    }
    // Kept apart from key_, which is filled only from the file, because another program's key may
    // win.
    std::uint8_t fresh[kKeySize];
    if (!FillRandom(fresh, sizeof fresh)) {
      error_ = ErrnoText("no random bytes");
      return false;
    }
    std::uint64_t tag = 0;
    if (!FillRandom(reinterpret_cast<std::uint8_t *>(&tag), sizeof tag)) {
      error_ = ErrnoText("no random bytes");
      ::explicit_bzero(fresh, sizeof fresh);
      return false;
    }
    // The temporary file sits in the key file's own folder because a hard link cannot cross file
    // systems.
    const std::filesystem::path temp = keyFile_.string() + ".tmp" + std::to_string(tag);
    // The inner block closes the file before it is linked, and fsync comes first so that the final
    // name never refers to unwritten contents.
    bool ok = false;
    {
      Fd out{::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)};
      if (out.fd < 0) {
        error_ = ErrnoText("cannot create key file");
        ::explicit_bzero(fresh, sizeof fresh);
        return false;
      }
      // The umask can only take bits away; make sure of exactly 0600.
      ok = ::fchmod(out.fd, 0600) == 0 &&
           ::write(out.fd, fresh, sizeof fresh) == static_cast<ssize_t>(sizeof fresh) &&
           ::fsync(out.fd) == 0;
      if (!ok) {
        error_ = ErrnoText("cannot write key file");
      }
    }
    ::explicit_bzero(fresh, sizeof fresh);
    // link fails with EEXIST where rename would replace the other key. That case counts as
    // success, and the next pass reads the winner.
    if (ok && ::link(temp.c_str(), keyFile_.c_str()) != 0 && errno != EEXIST) {
      error_ = ErrnoText("cannot place key file");
      ok = false;
    }
    ::unlink(temp.c_str());
    if (!ok) {
      return false;
    }
    // Read back what is in place now: ours, or the one that won the race.
  }
  error_ = "key file vanished while being created";
  return false;
}

std::string SecretStore::Protect(std::string_view secret) const {
  if (!usable_) {
    qDebug().noquote() << "SecretStore: cannot protect:" << QString::fromStdString(error_);
    return {};
  }
  // A 5-byte secret gives 33 bytes: nonce at 0 to 11, ciphertext at 12 to 16, tag at 17 to 32. An
  // empty secret still gives 28, so it differs from the empty failure result.
  std::string out(kNonceSize + secret.size() + kTagSize, '\0');
  auto *p = reinterpret_cast<std::uint8_t *>(out.data());
  // Each call needs a fresh nonce: repeating one under the same key breaks GCM's secrecy and its
  // tag.
  if (!FillRandom(p, kNonceSize)) {
    qDebug().noquote() << "SecretStore: cannot protect: no random bytes";
    return {};
  }
  gcm_aes256_ctx ctx;
  gcm_aes256_set_key(&ctx, key_.data());
  gcm_aes256_set_iv(&ctx, kNonceSize, p);
  gcm_aes256_encrypt(&ctx, secret.size(), p + kNonceSize,
                     reinterpret_cast<const std::uint8_t *>(secret.data()));
  gcm_aes256_digest(&ctx, kTagSize, p + kNonceSize + secret.size());
  ::explicit_bzero(&ctx, sizeof ctx);
  return out;
}

std::optional<std::string> SecretStore::Unprotect(std::string_view protectedBytes) const {
  if (!usable_ || protectedBytes.size() < kOverhead) {
    return std::nullopt;
  }
  const auto *in = reinterpret_cast<const std::uint8_t *>(protectedBytes.data());
  // Cannot wrap below zero, since shorter input was turned away above. Exactly kOverhead bytes
  // yield an empty secret, not std::nullopt.
  const std::size_t size = protectedBytes.size() - kOverhead;
  std::string plain(size, '\0');
  auto *p = reinterpret_cast<std::uint8_t *>(plain.data());
  gcm_aes256_ctx ctx;
  gcm_aes256_set_key(&ctx, key_.data());
  gcm_aes256_set_iv(&ctx, kNonceSize, in);
  gcm_aes256_decrypt(&ctx, size, p, in + kNonceSize);
  std::uint8_t tag[kTagSize];
  gcm_aes256_digest(&ctx, kTagSize, tag);
  ::explicit_bzero(&ctx, sizeof ctx);
  // Decryption has already filled `plain` before the tag is known to match, so on a mismatch it is
  // wiped and withheld. memeql_sec takes the same time wherever the bytes differ.
  if (!memeql_sec(tag, in + kNonceSize + size, kTagSize)) {
    ::explicit_bzero(plain.data(), plain.size());
    return std::nullopt;
  }
  return plain;
}

} // namespace zarvelin
