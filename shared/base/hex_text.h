#pragma once
// Hex text: bytes written as two upper-case hexadecimal digits each, the form
// in which message texts, remembered passwords and protected secrets are
// stored as text.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zarvelin {

// The value of one hexadecimal digit (either case), or -1 for any other
// character: the one parser of hex digits, for hex texts and hex numbers.
int HexDigitValue(char c);

// "0"-"9", "A"-"F", two digits per byte, high nibble first. Never fails.
std::string BytesToHex(std::string_view bytes);

// The bytes of a hex text. Upper- and lower-case digits are accepted.
// std::nullopt when the length is odd or a character is not a hex digit
// (blanks included); the empty text gives empty bytes.
std::optional<std::string> HexToBytes(std::string_view hex);

// `hex` in upper-case digits when HexToBytes would read it and it has at
// most `maxDigits` digits; std::nullopt otherwise.
std::optional<std::string> UpperHex(std::string_view hex, std::size_t maxDigits);

} // namespace zarvelin
