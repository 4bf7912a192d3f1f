#include "shared/base/string_cipher.h"

#include "shared/base/hex_text.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <nettle/des.h>

namespace zarvelin {

namespace {

des_ctx MakeContext(std::string_view key) {
  std::array<std::uint8_t, DES_KEY_SIZE> raw{};
  std::copy_n(key.begin(), std::min(key.size(), raw.size()), raw.begin());
  // DES ignores the low bit of each key byte; setting odd parity changes no
  // result and keeps the key acceptable to nettle whatever its letters are.
  des_fix_parity(raw.size(), raw.data(), raw.data());
  des_ctx ctx;
  // A weak key (all the same byte, say) still has to work: peers configured
  // with it encipher with it. des_set_key builds the schedule either way and
  // only reports weakness, so the result is ignored on purpose.
  (void)des_set_key(&ctx, raw.data());
  return ctx;
}

} // namespace

std::string EncipherString(std::string_view plain, std::string_view key) {
  const des_ctx ctx = MakeContext(key);
  const size_t padded = (plain.size() + DES_BLOCK_SIZE - 1) / DES_BLOCK_SIZE * DES_BLOCK_SIZE;
  std::string buf(padded, '\0');
  std::copy(plain.begin(), plain.end(), buf.begin());
  auto *p = reinterpret_cast<std::uint8_t *>(buf.data());
  // ECB: nettle's des_encrypt runs block by block over the whole length.
  des_encrypt(&ctx, buf.size(), p, p);
  return buf;
}

std::optional<std::string> DecipherString(std::string_view cipher, std::string_view key) {
  if (cipher.size() % DES_BLOCK_SIZE != 0) {
    return std::nullopt;
  }
  const des_ctx ctx = MakeContext(key);
  std::string buf(cipher);
  auto *p = reinterpret_cast<std::uint8_t *>(buf.data());
  des_decrypt(&ctx, buf.size(), p, p);
  const size_t end = buf.find_last_not_of('\0');
  buf.resize(end == std::string::npos ? 0 : end + 1);
  return buf;
}

std::string EncipherStringHex(std::string_view plain, std::string_view key) {
  return BytesToHex(EncipherString(plain, key));
}

std::optional<std::string> DecipherStringHex(std::string_view hex, std::string_view key) {
  std::optional<std::string> bytes = HexToBytes(hex);
  if (!bytes) {
    return std::nullopt;
  }
  return DecipherString(*bytes, key);
}

} // namespace zarvelin
