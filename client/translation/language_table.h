#pragma once
// The languages a form can be translated into: the 42 items of the language
// menu with their tags, and the language names that name the language files
// (Lang/<name>.ini).
//
// A tag is the integer that names a language in the menu. For most languages
// it is the primary language id of the old platform; English is 60 (60 to 70
// all mean English) and the two Chinese forms are 105 (traditional; also 107
// and 108) and 106 (simplified).
//
// Thread: constant data, any thread.
#include <span>
#include <string>
#include <string_view>

namespace zarvelin {

struct LanguageEntry {
  std::string_view ItemName; // menu item name, e.g. "Chinese_Simplified"
  std::string_view Caption;  // menu item caption, e.g. "Chinese Simplified"
  int Tag;
  std::string_view Name; // language name, e.g. "CHINESE_SIMPLIFIED"
};

// The 42 languages in menu order.
std::span<const LanguageEntry> LanguageTable();

// The language name of a tag: 0 gives "NEUTRAL", a tag of the table (with
// 61-70 for English and 107, 108 for traditional Chinese) its name, any other
// tag "".
std::string LanguageNameOfTag(int tag);

// The language name spelt as the table spells it when `name` equals, without
// regard to ASCII case, one of the table's names or "NEUTRAL"; "" otherwise.
// Only such a name is ever used in a file name.
std::string CanonicalLanguageName(std::string_view name);

} // namespace zarvelin
