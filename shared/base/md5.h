#pragma once
// MD5 digests: the password hash of the login request (lower-case hex), file
// keys and picture ids (upper-case hex), and the raw digest carried by each
// file chunk.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace zarvelin {

using Md5Digest = std::array<std::uint8_t, 16>;

// Incremental MD5 for data that arrives in pieces (files read in blocks).
class Md5 {
public:
  Md5();
  ~Md5();
  Md5(const Md5 &) = delete;
  Md5 &operator=(const Md5 &) = delete;

  void Update(std::string_view data);
  // The digest of everything updated so far; the object starts over
  // afterwards.
  Md5Digest Final();

private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

// The raw 16-byte digest of `data`.
Md5Digest Md5Raw(std::string_view data);
// The 32-character lower-case hexadecimal digest (password hash).
std::string Md5HexLower(std::string_view data);
// The 32-character upper-case hexadecimal digest (file keys, picture ids).
std::string Md5HexUpper(std::string_view data);
// The 32-character upper-case hexadecimal form of a digest.
std::string Md5DigestHexUpper(const Md5Digest &digest);

} // namespace zarvelin
