#pragma once
// The run-time string table: texts that the program builds at run time
// (socket error messages, the notice heading) are looked up by key in the
// "strings" section of the current language file.
//
// The table is published as an immutable snapshot: a reload on the UI thread
// swaps in a new table while a receive thread may still be reading the old
// one, which lives on until its last reader lets go.
//
// Thread: SetLangStrings on the UI thread; LookupLangString from any thread.
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zarvelin {

// One "key=text" line of the section, in file order, texts in UTF-8.
using LangStringLines = std::vector<std::pair<std::string, std::string>>;

// Replaces the table. An empty list gives a table where every lookup is "".
void SetLangStrings(LangStringLines lines);

// The text of the first line whose key equals `key` without regard to
// (ASCII) case; "" when there is none.
std::string LookupLangString(std::string_view key);

// The looked-up text immediately followed by the decimal digits of `code`.
// Built by concatenation: the file's text is never used as a format string.
std::string LangStringWithCode(std::string_view key, long long code);

// The text of `key`, or `fallback` (the design text) when the table has no
// text for it: a language file without the key leaves the design text.
std::string LangStringOr(std::string_view key, std::string_view fallback);

// The text of `key` with its first "%1" replaced by `argument`, for texts
// whose words go round a name in an order each language chooses. Without
// the key, or with a text that holds no "%1", the design pattern `fallback`
// is used. Replaced once, by concatenation: never used as a format string.
std::string LangPattern(std::string_view key, std::string_view fallback, std::string_view argument);

} // namespace zarvelin
