#include "client/translation/lang_files.h"

#include "client/translation/language_table.h"
#include "shared/base/app_dir.h"
#include "shared/base/ini_file.h"

#include <QDebug>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace zarvelin {

namespace {

constexpr std::uint16_t kLangChinese = 0x04;
constexpr std::uint16_t kLangEnglish = 0x09;

constexpr std::uint16_t MakeLangId(std::uint16_t primary, std::uint16_t sub) {
  return static_cast<std::uint16_t>((sub << 10) | primary);
}

// POSIX language codes and the primary language ids they stand for.
constexpr std::array<std::pair<std::string_view, std::uint16_t>, 43> kPrimaryOfLanguage{{
    {"af", 54}, {"sq", 28}, {"ar", 1},  {"eu", 45}, {"be", 35}, {"bg", 2},  {"ca", 3},  {"zh", 4},
    {"hr", 26}, {"cs", 5},  {"da", 6},  {"nl", 19}, {"en", 9},  {"et", 37}, {"fo", 56}, {"fa", 41},
    {"fi", 11}, {"fr", 12}, {"de", 7},  {"el", 8},  {"he", 13}, {"hu", 14}, {"is", 15}, {"id", 33},
    {"it", 16}, {"ja", 17}, {"ko", 18}, {"lv", 38}, {"lt", 39}, {"no", 20}, {"nb", 20}, {"nn", 20},
    {"pl", 21}, {"pt", 22}, {"ro", 24}, {"ru", 25}, {"sk", 27}, {"sl", 36}, {"es", 10}, {"sv", 29},
    {"th", 30}, {"tr", 31}, {"vi", 42},
}};

// Territories with a sublanguage of their own; any other gives the default
// sublanguage 1.
constexpr std::array<std::pair<std::string_view, std::uint16_t>, 5> kChineseSub{
    {{"TW", 1}, {"CN", 2}, {"HK", 3}, {"SG", 4}, {"MO", 5}}};
constexpr std::array<std::pair<std::string_view, std::uint16_t>, 15> kEnglishSub{{
    {"US", 1},
    {"GB", 2},
    {"AU", 3},
    {"CA", 4},
    {"NZ", 5},
    {"IE", 6},
    {"ZA", 7},
    {"JM", 8},
    {"BZ", 10},
    {"TT", 11},
    {"ZW", 12},
    {"PH", 13},
    {"IN", 16},
    {"MY", 17},
    {"SG", 18},
}};

template <typename Table> std::optional<std::uint16_t> Find(const Table &t, std::string_view key) {
  for (const auto &[k, v] : t) {
    if (k == key) {
      return v;
    }
  }
  return std::nullopt;
}

std::optional<std::string> &LocaleOverride() {
  static std::optional<std::string> locale;
  return locale;
}

std::optional<bool> &DeveloperModeValue() {
  static std::optional<bool> on;
  return on;
}

// Writes `bytes` to `path` through a temporary file in the same folder and a
// rename, so a reader never sees half a file.
bool ReplaceFile(const std::filesystem::path &path, std::string_view bytes, std::string &error) {
  std::string tmpl = path.string() + ".XXXXXX";
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) {
    error = std::strerror(errno);
    return false;
  }
  ::fchmod(fd, 0644);
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      error = std::strerror(errno);
      ::close(fd);
      ::unlink(tmpl.c_str());
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    error = std::strerror(errno);
    ::unlink(tmpl.c_str());
    return false;
  }
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    error = std::strerror(errno);
    ::unlink(tmpl.c_str());
    return false;
  }
  return true;
}

} // namespace

std::filesystem::path LangFolder() {
  return AppPath("Lang");
}

std::filesystem::path LangIniPath() {
  return AppPath("Lang/Lang.ini");
}

std::filesystem::path LangFileOf(std::string_view languageName) {
  // The name comes from our own table (CanonicalLanguageName) or passed
  // IsBareLanguageName (letters, digits and "_"), so it cannot leave the
  // folder.
  return LangFolder() / (std::string(languageName) + ".ini");
}

void EnsureLangFolder() {
  std::error_code ec;
  std::filesystem::create_directories(LangFolder(), ec);
  if (ec) {
    qDebug() << "cannot create the language folder" << LangFolder().c_str() << ec.message().c_str();
  }
}

std::optional<std::uint16_t> LangIdOfLocale(std::string_view locale) {
  locale = locale.substr(0, locale.find_first_of(".@"));
  const std::size_t sep = locale.find_first_of("_-");
  std::string language(locale.substr(0, sep));
  std::string territory(sep == std::string_view::npos ? std::string_view{}
                                                      : locale.substr(sep + 1));
  for (char &c : language) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  for (char &c : territory) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  std::optional<std::uint16_t> primary = Find(kPrimaryOfLanguage, language);
  if (!primary) {
    return std::nullopt;
  }
  std::optional<std::uint16_t> sub;
  if (*primary == kLangChinese) {
    sub = Find(kChineseSub, territory);
  } else if (*primary == kLangEnglish) {
    sub = Find(kEnglishSub, territory);
  }
  return MakeLangId(*primary, sub.value_or(1));
}

std::string LanguageNameOfLangId(std::uint16_t langId) {
  const int primary = langId & 0x3FF;
  const int sub = (langId >> 10) & 0x3F;
  switch (primary) {
  case 0:
    return "NEUTRAL";
  case kLangChinese:
    // PRC and Singapore write simplified characters; Taiwan and Hong Kong
    // traditional. Macau (5) and the rest have no language of their own.
    if (sub == 2 || sub == 4) {
      return "CHINESE_SIMPLIFIED";
    }
    if (sub == 1 || sub == 3) {
      return "CHINESE_TRADITIONAL";
    }
    return {};
  case kLangEnglish:
    // United States (1) to Trinidad (11); later territories have none.
    return sub >= 1 && sub <= 11 ? "ENGLISH" : "";
  default:
    break;
  }
  // The English and Chinese tags (60-70, 105-108) are not language ids: the
  // ids with those numbers belong to other languages.
  if ((primary >= 60 && primary <= 70) || (primary >= 105 && primary <= 108)) {
    return {};
  }
  for (const LanguageEntry &e : LanguageTable()) {
    if (e.Tag == primary) {
      return std::string(e.Name);
    }
  }
  return {};
}

std::string SystemLocaleName() {
  if (LocaleOverride()) {
    return *LocaleOverride();
  }
  for (const char *var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (const char *v = std::getenv(var); v != nullptr && *v != '\0') {
      return v;
    }
  }
  return {};
}

void SetSystemLocaleForTest(std::optional<std::string> locale) {
  LocaleOverride() = std::move(locale);
}

bool IsBareLanguageName(std::string_view name) {
  if (name.empty() || name.size() > 64) {
    return false;
  }
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

std::string UsableLanguageName(std::string_view stored) {
  std::string name = CanonicalLanguageName(stored);
  if (!name.empty()) {
    return name;
  }
  // A language of the user's own: a bare name whose file is there.
  std::error_code ec;
  if (IsBareLanguageName(stored) && std::filesystem::is_regular_file(LangFileOf(stored), ec)) {
    return std::string(stored);
  }
  return {};
}

std::string GetCurrentLanguage() {
  std::string stored;
  bool hasFile = false;
  {
    std::error_code ec;
    hasFile = std::filesystem::exists(LangIniPath(), ec);
    IniFile langIni(LangIniPath());
    stored = langIni.ReadString("Default", "Language", "");
    std::string name = UsableLanguageName(stored);
    if (!name.empty()) {
      return name;
    }
  }
  std::string name;
  if (std::optional<std::uint16_t> id = LangIdOfLocale(SystemLocaleName())) {
    name = LanguageNameOfLangId(*id);
  }
  // Every form asks at its creation: the file is written only when it would
  // change, not once per form (an unknown locale gives "" each time).
  if (hasFile && stored == name) {
    return name;
  }
  std::error_code ec;
  if (std::filesystem::is_directory(LangFolder(), ec)) {
    std::string error;
    if (!ReplaceFile(LangIniPath(), "[Default]\r\nLanguage=" + name + "\r\n", error)) {
      // Start-up goes on: the language is known, only not remembered.
      qDebug() << "cannot write" << LangIniPath().c_str() << error.c_str();
    }
  }
  return name;
}

std::filesystem::path GetLangFileName() {
  return LangFileOf(GetCurrentLanguage());
}

bool WriteCurrentLanguage(std::string_view languageName) {
  IniFile langIni(LangIniPath());
  langIni.WriteString("Default", "Language", languageName);
  if (!langIni.UpdateFile()) {
    qDebug() << "cannot write" << LangIniPath().c_str();
    return false;
  }
  return true;
}

bool LangDeveloperMode() {
  if (!DeveloperModeValue()) {
    const char *v = std::getenv(kLangDeveloperEnv);
    DeveloperModeValue() = v != nullptr && std::string_view(v) == "1";
  }
  return *DeveloperModeValue();
}

void SetLangDeveloperMode(bool on) {
  DeveloperModeValue() = on;
}

} // namespace zarvelin
