/*
 * Wraps nettle's incremental MD5 in a class and builds the one-shot raw and hexadecimal helpers on
 * top of it.
 */
#include "shared/base/md5.h"

#include "shared/base/hex_text.h"

#include <cctype>
#include <nettle/md5.h>

namespace zarvelin {

// Defined here so that md5.h needs no nettle header; the destructor is defaulted below this point
// because unique_ptr must see the complete type to delete it.
struct Md5::Ctx {
  md5_ctx ctx;
};

Md5::Md5() : ctx_(std::make_unique<Ctx>()) {
  md5_init(&ctx_->ctx);
}

Md5::~Md5() = default;

void Md5::Update(std::string_view data) {
  md5_update(&ctx_->ctx, data.size(), reinterpret_cast<const std::uint8_t *>(data.data()));
}

Md5Digest Md5::Final() {
  Md5Digest digest{};
  // md5_digest also resets the context for the next message.
  md5_digest(&ctx_->ctx, digest.size(), digest.data());
  return digest;
}

Md5Digest Md5Raw(std::string_view data) {
  Md5 md5;
  md5.Update(data);
  return md5.Final();
}

std::string Md5DigestHexUpper(const Md5Digest &digest) {
  return BytesToHex(std::string_view(reinterpret_cast<const char *>(digest.data()), digest.size()));
}

std::string Md5HexUpper(std::string_view data) {
  return Md5DigestHexUpper(Md5Raw(data));
}

std::string Md5HexLower(std::string_view data) {
  std::string hex = Md5HexUpper(data);
  for (char &c : hex) {
    // The cast to unsigned char matters because std::tolower is undefined for negative values
    // other than EOF.
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return hex;
}

} // namespace zarvelin
