/*
 * Answers lookups over one constant table of languages: from a menu tag to a language name, and
 * from a name in whatever case to the table's own spelling. Both searches are linear and give an
 * empty string when nothing matches, so a caller has to test for that. The table itself is handed
 * out as a view of static data, which stays valid for the whole run.
 */
#include "client/translation/language_table.h"

#include <array>
#include <cctype>

namespace zarvelin {

namespace {

// The count is part of the type: an entry too many does not compile, but one too few leaves a
// blank entry with tag 0 at the end. Change it together with the list.
constexpr std::array<LanguageEntry, 42> kLanguages{{
    {"Afrikaans", "Afrikaans", 54, "AFRIKAANS"},
    {"Albanian", "Albanian", 28, "ALBANIAN"},
    {"Arabic", "Arabic", 1, "ARABIC"},
    {"Basque", "Basque", 45, "BASQUE"},
    {"Belarusian", "Belarusian", 35, "BELARUSIAN"},
    {"Bulgarian", "Bulgarian", 2, "BULGARIAN"},
    {"Catalan", "Catalan", 3, "CATALAN"},
    {"Chinese_Traditional", "Chinese Traditional", 105, "CHINESE_TRADITIONAL"},
    {"Chinese_Simplified", "Chinese Simplified", 106, "CHINESE_SIMPLIFIED"},
    {"Croatian", "Croatian", 26, "CROATIAN"},
    {"Czech", "Czech", 5, "CZECH"},
    {"Danish", "Danish", 6, "DANISH"},
    {"Dutch", "Dutch", 19, "DUTCH"},
    {"English", "English", 60, "ENGLISH"},
    {"Estonian", "Estonian", 37, "ESTONIAN"},
    {"Faeroese", "Faeroese", 56, "FAEROESE"},
    {"Farsi", "Farsi", 41, "FARSI"},
    {"Finnish", "Finnish", 11, "FINNISH"},
    {"French", "French", 12, "FRENCH"},
    {"German", "German", 7, "GERMAN"},
    {"Greek", "Greek", 8, "GREEK"},
    {"Hebrew", "Hebrew", 13, "HEBREW"},
    {"Hungarian", "Hungarian", 14, "HUNGARIAN"},
    {"Icelandic", "Icelandic", 15, "ICELANDIC"},
    {"Indonesian", "Indonesian", 33, "INDONESIAN"},
    {"Italian", "Italian", 16, "ITALIAN"},
    {"Japanese", "Japanese", 17, "JAPANESE"},
    {"Korean", "Korean", 18, "KOREAN"},
    {"Latvian", "Latvian", 38, "LATVIAN"},
    {"Lithuanian", "Lithuanian", 39, "LITHUANIAN"},
    {"Norwegian", "Norwegian", 20, "NORWEGIAN"},
    {"Polish", "Polish", 21, "POLISH"},
    {"Portuguese", "Portuguese", 22, "PORTUGUESE"},
    {"Romanian", "Romanian", 24, "ROMANIAN"},
    {"Russian", "Russian", 25, "RUSSIAN"},
    {"Slovak", "Slovak", 27, "SLOVAK"},
    {"Slovenian", "Slovenian", 36, "SLOVENIAN"},
    {"Spanish", "Spanish", 10, "SPANISH"},
    {"Swedish", "Swedish", 29, "SWEDISH"},
    {"Thai", "Thai", 30, "THAI"},
    {"Turkish", "Turkish", 31, "TURKISH"},
    {"Vietnamese", "Vietnamese", 42, "VIETNAMESE"},
}};

// Not in the table, so it gets no menu item and both lookups test for it separately.
constexpr std::string_view kNeutral = "NEUTRAL";

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    // toupper is undefined for negative values, which a plain char holding a non-ASCII byte can
    // be; hence the casts.
    if (std::toupper(static_cast<unsigned char>(a[i])) !=
        std::toupper(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

} // namespace

std::span<const LanguageEntry> LanguageTable() {
  return kLanguages;
}

std::string LanguageNameOfTag(int tag) {
  if (tag == 0) {
    return std::string(kNeutral);
  }
  // Only 60 has a table entry; 65, for example, would fall through the loop and give an empty
  // name.
  if (tag >= 60 && tag <= 70) {
    return "ENGLISH";
  }
  if (tag == 105 || tag == 107 || tag == 108) {
    return "CHINESE_TRADITIONAL";
  }
  for (const LanguageEntry &e : kLanguages) {
    if (e.Tag == tag) {
      return std::string(e.Name);
    }
  }
  return {};
}

std::string CanonicalLanguageName(std::string_view name) {
  // "chinese_simplified" gives "CHINESE_SIMPLIFIED", but the caption "Chinese Simplified" gives an
  // empty string, as the names hold an underscore.
  if (EqualNoCase(name, kNeutral)) {
    return std::string(kNeutral);
  }
  for (const LanguageEntry &e : kLanguages) {
    if (EqualNoCase(name, e.Name)) {
      return std::string(e.Name);
    }
  }
  return {};
}

} // namespace zarvelin
