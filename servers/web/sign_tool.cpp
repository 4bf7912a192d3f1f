/*
 * Makes the publisher's Ed25519 key file and signs files with it, as zarvelin-sign's command line
 * asks. SignToolMain picks the command by its word and argument count and calls MakeSigningKey or
 * SignWithKey, which return false with the reason in `error`. SignWithKey first gets the seed
 * through ReadSigningKey, so a refused key leaves an earlier .sig as it was. Keys and signatures
 * are stored as one line of hex.
 */
#include "servers/web/sign_tool.h"

#include "shared/base/ed25519.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace zarvelin::web {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kKeyFileLimit = 1024;

// Returns false in every case, so a caller can report and leave in one statement; `error` may be
// null.
bool Fail(std::string *error, std::string why) {
  if (error != nullptr) {
    *error = std::move(why);
  }
  return false;
}

// write may take only part of the text, so the loop goes on from `done`; a call that a signal
// broke off is repeated.
bool WriteAllTo(int fd, const std::string &text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<Ed25519Key> ReadSigningKey(const fs::path &keyFile, std::string *error) {
  const int fd = ::open(keyFile.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    Fail(error, keyFile.string() + ": " + std::strerror(errno));
    return std::nullopt;
  }
  struct stat st {};
  std::string text;
  // Type and mode are checked on the open descriptor, so they belong to the very file that is read
  // below, even if the path changes meanwhile.
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (!ok) {
    Fail(error, keyFile.string() + " is not a regular file");
  } else if ((st.st_mode & 077) != 0) {
    // Like a private SSH key: one that others could read is not used.
    ok = Fail(error, keyFile.string() + " is open to other users (chmod 600 it)");
  } else {
    // One byte over the limit, so that a longer file shows itself: a full first read gives 1025,
    // and 1025 > 1024 refuses it.
    char buffer[kKeyFileLimit + 1];
    ssize_t n = 0;
    while ((n = ::read(fd, buffer, sizeof buffer)) != 0) {
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n < 0 || text.size() + static_cast<std::size_t>(n) > kKeyFileLimit) {
        ok = Fail(error, keyFile.string() + " is not a signing key");
        break;
      }
      text.append(buffer, static_cast<std::size_t>(n));
    }
    ::explicit_bzero(buffer, sizeof buffer);
  }
  ::close(fd);
  if (!ok) {
    return std::nullopt;
  }
  std::optional<Ed25519Key> seed = ParseEd25519Key(text);
  ::explicit_bzero(text.data(), text.size());
  if (!seed) {
    Fail(error, keyFile.string() + " is not a signing key (64 hex digits)");
  }
  return seed;
}

} // namespace

bool MakeSigningKey(const fs::path &keyFile, std::string *publicKeyHex, std::string *error) {
  // Drawn before the file is made, so a failure here leaves no empty key file behind.
  const std::optional<Ed25519Key> seed = NewEd25519Seed();
  if (!seed) {
    return Fail(error, std::string("no random bytes: ") + std::strerror(errno));
  }
  const int fd =
      ::open(keyFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    return Fail(error, keyFile.string() + ": " + std::strerror(errno) +
                           (errno == EEXIST ? " (an existing key is never replaced)" : ""));
  }
  // The umask can take bits away from open's 0600; fchmod sets the mode to exactly 0600.
  const bool ok = ::fchmod(fd, 0600) == 0 && WriteAllTo(fd, Ed25519Hex(*seed) + "\n");
  const int saved = errno;
  if (::close(fd) != 0 || !ok) {
    std::error_code ec;
    fs::remove(keyFile, ec);
    return Fail(error, keyFile.string() + ": " + std::strerror(ok ? errno : saved));
  }
  if (publicKeyHex != nullptr) {
    *publicKeyHex = Ed25519Hex(Ed25519PublicKey(*seed));
  }
  return true;
}

bool SignWithKey(const fs::path &keyFile, const fs::path &file, std::string *error) {
  const std::optional<Ed25519Key> seed = ReadSigningKey(keyFile, error);
  if (!seed) {
    return false;
  }
  const std::optional<Ed25519Signature> signature = Ed25519SignFile(*seed, file, error);
  if (!signature) {
    return false;
  }
  // Written beside and renamed: a reader sees the old signature or the new.
  const fs::path sig = fs::path(file.string() + ".sig");
  const fs::path tmp = fs::path(sig.string() + ".tmp");
  std::error_code ec;
  // A .tmp left by a broken-off run would make O_EXCL fail below.
  fs::remove(tmp, ec);
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    return Fail(error, tmp.string() + ": " + std::strerror(errno));
  }
  const bool ok = WriteAllTo(fd, Ed25519Hex(*signature) + "\n");
  const int saved = errno;
  // The order counts: rename runs only after a full write and a successful close, so a
  // part-written signature never takes the .sig name.
  if (::close(fd) != 0 || !ok || ::rename(tmp.c_str(), sig.c_str()) != 0) {
    const int why = ok ? errno : saved;
    fs::remove(tmp, ec);
    return Fail(error, sig.string() + ": " + std::strerror(why));
  }
  return true;
}

int SignToolMain(int argc, char **argv) {
  const auto usage = [] {
    std::fprintf(stderr, "usage: zarvelin-sign keygen KEYFILE\n"
                         "       zarvelin-sign sign KEYFILE FILE\n");
    // 2 means a bad command line; work that was tried and failed returns 1 below.
    return 2;
  };
  if (argc < 2) {
    return usage();
  }
  const std::string command = argv[1];
  std::string error;
  if (command == "keygen" && argc == 3) {
    std::string publicKey;
    if (!MakeSigningKey(argv[2], &publicKey, &error)) {
      std::fprintf(stderr, "zarvelin-sign: %s\n", error.c_str());
      return 1;
    }
    std::printf("%s\n", publicKey.c_str());
    return 0;
  }
  if (command == "sign" && argc == 4) {
    if (!SignWithKey(argv[2], argv[3], &error)) {
      std::fprintf(stderr, "zarvelin-sign: %s\n", error.c_str());
      return 1;
    }
    return 0;
  }
  return usage();
}

} // namespace zarvelin::web
