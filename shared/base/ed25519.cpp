/*
 * Wraps nettle's Ed25519 functions for keys and signatures kept as hex text and for messages that
 * are whole files. Text is parsed into fixed-size arrays, seeds come from the kernel, and the file
 * functions map the file read-only and pass its bytes to the same sign and verify calls used for
 * memory. Failures come back as an empty optional or false, with a reason where the caller passes
 * an error string.
 */
#include "shared/base/ed25519.h"

#include "shared/base/hex_text.h"

#include <nettle/eddsa.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace zarvelin {

namespace {

// nettle reads and writes these arrays through bare pointers, so a different size would run past
// their end.
static_assert(kEd25519KeySize == ED25519_KEY_SIZE);
static_assert(kEd25519SignatureSize == ED25519_SIGNATURE_SIZE);

bool IsWhiteSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// `digits` hex digits into `out` (digits / 2 bytes); false for any other
// character or count.
bool HexDigitsTo(std::string_view digits, std::uint8_t *out, std::size_t size) {
  // Checked first so that the digit pairs below stay in range. For example "7f" gives 7 * 16 + 15
  // = 127. After a failure out may be partly filled, so callers drop it.
  if (digits.size() != size * 2) {
    return false;
  }
  for (std::size_t i = 0; i < size; ++i) {
    const int hi = HexDigitValue(digits[2 * i]);
    const int lo = HexDigitValue(digits[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      return false;
    }
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return true;
}

// A read-only view of a whole regular file; an empty file maps nothing.
class MappedFile {
public:
  // Call it once per object: a second successful call would overwrite data_ and lose the earlier
  // mapping.
  bool Open(const std::filesystem::path &file, std::string *error) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
      return Fail(error, file.string() + ": " + std::strerror(errno));
    }
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0;
    if (ok && !S_ISREG(st.st_mode)) {
      ::close(fd);
      return Fail(error, file.string() + " is not a regular file");
    }
    // mmap refuses a length of zero, so an empty file keeps the null pointer and size 0 and still
    // counts as opened.
    if (ok && st.st_size > 0) {
      size_ = static_cast<std::size_t>(st.st_size);
      void *p = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
      if (p == MAP_FAILED) {
        size_ = 0;
        ok = false;
      } else {
        data_ = static_cast<const std::uint8_t *>(p);
      }
    }
    // Saved because close may change errno. The mapping itself stays valid after the descriptor is
    // closed.
    const int saved = errno;
    ::close(fd);
    if (!ok) {
      return Fail(error, file.string() + ": " + std::strerror(saved));
    }
    return true;
  }
  ~MappedFile() {
    if (data_ != nullptr) {
      ::munmap(const_cast<std::uint8_t *>(data_), size_);
    }
  }
  // The view ends with this object, whose destructor unmaps the bytes.
  std::span<const std::uint8_t> Bytes() const { return {data_, size_}; }

private:
  static bool Fail(std::string *error, std::string why) {
    if (error != nullptr) {
      *error = std::move(why);
    }
    return false;
  }
  const std::uint8_t *data_ = nullptr;
  std::size_t size_ = 0;
};

} // namespace

// Blanks are dropped only at the two ends; one between the digits makes the key invalid, unlike in
// a signature.
std::optional<Ed25519Key> ParseEd25519Key(std::string_view text) {
  while (!text.empty() && IsWhiteSpace(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && IsWhiteSpace(text.back())) {
    text.remove_suffix(1);
  }
  Ed25519Key key{};
  if (!HexDigitsTo(text, key.data(), key.size())) {
    return std::nullopt;
  }
  return key;
}

std::optional<Ed25519Signature> ParseEd25519Signature(std::string_view text) {
  std::string digits;
  for (const char c : text) {
    if (!IsWhiteSpace(c)) {
      // Blanks may stand anywhere, so a signature can be broken over lines. Once all digits are
      // there, further blanks are fine but any other character refuses the text.
      if (digits.size() == kEd25519SignatureSize * 2) {
        return std::nullopt; // too many: never read further than needed
      }
      digits += c;
    }
  }
  Ed25519Signature signature{};
  if (!HexDigitsTo(digits, signature.data(), signature.size())) {
    return std::nullopt;
  }
  return signature;
}

std::string Ed25519Hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    // High half first: 0xa7 becomes "a7".
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

std::optional<Ed25519Key> NewEd25519Seed() {
  Ed25519Key seed{};
  std::size_t filled = 0;
  while (filled < seed.size()) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on from filled until the seed is complete.
    const ssize_t n = ::getrandom(seed.data() + filled, seed.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::nullopt;
    }
    filled += static_cast<std::size_t>(n);
  }
  return seed;
}

Ed25519Key Ed25519PublicKey(const Ed25519Key &seed) {
  Ed25519Key pub{};
  ed25519_sha512_public_key(pub.data(), seed.data());
  return pub;
}

Ed25519Signature Ed25519Sign(const Ed25519Key &seed, std::span<const std::uint8_t> message) {
  // nettle wants the public key as well; deriving it from the seed here means the two can't fail
  // to match.
  const Ed25519Key pub = Ed25519PublicKey(seed);
  Ed25519Signature signature{};
  ed25519_sha512_sign(pub.data(), seed.data(), message.size(), message.data(), signature.data());
  return signature;
}

bool Ed25519Verify(const Ed25519Key &publicKey, std::span<const std::uint8_t> message,
                   const Ed25519Signature &signature) {
  return ed25519_sha512_verify(publicKey.data(), message.size(), message.data(),
                               signature.data()) == 1;
}

std::optional<Ed25519Signature>
Ed25519SignFile(const Ed25519Key &seed, const std::filesystem::path &file, std::string *error) {
  // Signing goes over the message twice, so all of it must be at hand; the mapping gives that
  // without reading the file into a buffer.
  MappedFile mapped;
  if (!mapped.Open(file, error)) {
    return std::nullopt;
  }
  return Ed25519Sign(seed, mapped.Bytes());
}

bool Ed25519VerifyFile(const Ed25519Key &publicKey, const std::filesystem::path &file,
                       const Ed25519Signature &signature, std::string *error) {
  MappedFile mapped;
  if (!mapped.Open(file, error)) {
    return false;
  }
  // An unreadable file and a wrong signature both return false; only the error text tells them
  // apart.
  if (!Ed25519Verify(publicKey, mapped.Bytes(), signature)) {
    if (error != nullptr) {
      *error = "the signature does not match " + file.string();
    }
    return false;
  }
  return true;
}

} // namespace zarvelin
