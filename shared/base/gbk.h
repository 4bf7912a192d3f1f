#pragma once
// GBK (code page 936) text, the encoding of every text on the wire and in the
// settings files. In memory the suite keeps text as UTF-8; conversion happens
// where bytes enter or leave.
#include <cstddef>
#include <string>
#include <string_view>

namespace zarvelin {

// UTF-8 to GBK. A character that GBK cannot hold becomes '?'; invalid UTF-8
// bytes become '?' too. Never fails.
std::string Utf8ToGbk(std::string_view utf8);

// GBK to UTF-8. An invalid or cut-off byte sequence becomes U+FFFD; never
// fails.
std::string GbkToUtf8(std::string_view gbk);

// The longest prefix of `gbk` of at most `maxBytes` bytes that does not end in
// the middle of a double-byte character.
std::string_view CutGbk(std::string_view gbk, std::size_t maxBytes);

// Utf8ToGbk followed by CutGbk.
std::string Utf8ToGbkCut(std::string_view utf8, std::size_t maxBytes);

// A UTF-8 text whose GBK form is cut to `capacity` bytes on a character
// boundary, back in UTF-8.
std::string CutToGbkCapacity(std::string_view utf8, std::size_t capacity);

} // namespace zarvelin
