#pragma once
// Where the language files are and which one is current.
//
// AppDir/Lang holds one language file per language (<NAME>.ini, GBK with
// CR LF line ends: one section per translated form and the section "strings"
// of run-time texts) and Lang.ini, whose [Default] Language names the current
// language. Without a name there, the current language follows the system
// language, taken from the POSIX locale through a table.
//
// One folder name, "Lang", is used for creating, reading and writing.
//
// Thread: UI thread (these functions read and write files; the locale
// override for tests is not synchronised).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zarvelin {

// AppDir/Lang.
std::filesystem::path LangFolder();
// AppDir/Lang/Lang.ini.
std::filesystem::path LangIniPath();
// AppDir/Lang/<name>.ini.
std::filesystem::path LangFileOf(std::string_view languageName);

// Creates AppDir/Lang when it does not exist. A failure is logged and
// otherwise ignored: without the folder the program runs on its design texts.
void EnsureLangFolder();

// The system's language as a language id of the old platform (primary
// language in the low 10 bits, sublanguage above), from a POSIX locale name
// such as "zh_CN.UTF-8" or "en_US@euro"; nullopt for a language that the
// table does not know ("C" and "POSIX" included).
std::optional<std::uint16_t> LangIdOfLocale(std::string_view locale);

// The language name of a language id: the table's name of the primary
// language (0 gives NEUTRAL); Chinese gives CHINESE_SIMPLIFIED for the PRC
// and Singapore and CHINESE_TRADITIONAL for Taiwan, Hong Kong and Macau;
// English gives ENGLISH for every sublanguage; anything else "".
std::string LanguageNameOfLangId(std::uint16_t langId);

// The locale whose language is the system language: LC_ALL, else
// LC_MESSAGES, else LANG (the first that is set and not empty), else "".
std::string SystemLocaleName();
// Tests only: makes SystemLocaleName return `locale`; nullopt restores the
// environment.
void SetSystemLocaleForTest(std::optional<std::string> locale);

// A name that may name a language file of the user's own: 1 to 64 ASCII
// letters, digits and "_".
bool IsBareLanguageName(std::string_view name);

// The language `stored` names: a name of the table (spelt as the table
// spells it), or a bare name (IsBareLanguageName) whose language file
// exists; "" otherwise.
std::string UsableLanguageName(std::string_view stored);

// The current language name: [Default] Language of Lang.ini when it is
// usable (UsableLanguageName); otherwise the system language's name, and
// then, when the folder Lang exists and Lang.ini does not already hold that
// name, Lang.ini is rewritten as exactly the two lines "[Default]" and
// "Language=<name>". A failed rewrite is logged and does not stop the
// caller. May be "".
std::string GetCurrentLanguage();

// AppDir/Lang/<current language>.ini ("Lang/.ini" when the name is empty).
std::filesystem::path GetLangFileName();

// Writes [Default] Language=<name> into Lang.ini as an INI value, keeping
// the rest of the file. False (logged) when the file cannot be written.
bool WriteCurrentLanguage(std::string_view languageName);

// Developer mode: forms append their untranslated texts to the language
// file. Off in normal use; on when the environment variable
// ZARVELIN_LANG_DEVELOPER is "1" at the first call, or when set here.
bool LangDeveloperMode();
void SetLangDeveloperMode(bool on);

// Name of the environment variable that turns developer mode on.
inline constexpr const char *kLangDeveloperEnv = "ZARVELIN_LANG_DEVELOPER";

} // namespace zarvelin
