#pragma once
// The string cipher: DES in ECB mode over a text padded with NUL bytes to
// whole 8-byte blocks. It enciphers contact chat text (which travels as the
// raw cipher bytes) and remembered passwords (stored in the hex form, two
// upper-case digits per byte), and deciphers the FTP account of the login
// reply.
//
// Every client of one installation must use the same key: the key is a
// setting whose default is kDefaultStringCipherKey, and callers pass the
// configured value. Only the first 8 bytes of a key are used; a shorter key
// is filled up with NUL bytes.
//
// Pure functions; safe from any thread.
#include <optional>
#include <string>
#include <string_view>

namespace zarvelin {

inline constexpr std::string_view kDefaultStringCipherKey = "Kwopjurt";

// The cipher bytes of `plain` (any bytes, normally GBK text): its length
// rounded up to a multiple of 8; the empty text gives no bytes.
std::string EncipherString(std::string_view plain, std::string_view key = kDefaultStringCipherKey);

// The plain bytes of `cipher` with the trailing NUL padding removed.
// std::nullopt when the length is not a multiple of 8.
std::optional<std::string> DecipherString(std::string_view cipher,
                                          std::string_view key = kDefaultStringCipherKey);

// EncipherString followed by BytesToHex.
std::string EncipherStringHex(std::string_view plain,
                              std::string_view key = kDefaultStringCipherKey);

// HexToBytes followed by DecipherString. std::nullopt when the text is not
// hex (odd length, a non-hex character) or its bytes are not whole blocks.
std::optional<std::string> DecipherStringHex(std::string_view hex,
                                             std::string_view key = kDefaultStringCipherKey);

} // namespace zarvelin
