#pragma once
// The product's branding: the [Kelbrun] section of the system.ini beside
// the program (title, caption, home and help addresses) and the notice text
// of Companey.txt. The client only reads them; the installation writes them.
//
//   GetBrandTitle     [Kelbrun] Title, "Zarvelin即时通 V2.0" by default: the
//                     about box's title line
//   GetBrandCaption   [Kelbrun] Caption, "Zarvelin" by default: the product
//                     name in window captions and menu texts
//   GetBrandHomeUrl   [Kelbrun] Http: the about box's address line
//   GetBrandHelpUrl   [Kelbrun] Help: the help commands' page
//   GetCompanyText    the whole of Companey.txt (GBK on disk), "" when the
//                     file is missing; at most kCompanyTextLimit bytes of it
//
// The home and help defaults are the build settings ZARVELIN_HOME_URL and
// ZARVELIN_HELP_URL, empty unless the build names them. An empty address
// opens nothing: callers leave an empty one alone.
//
// Each call reads the file afresh (the INI layer parses a file once per
// content), so a changed installation shows at the next call.
//
// Thread: any thread; the files are small and local.
#include <cstddef>
#include <filesystem>
#include <string>

namespace zarvelin {

inline constexpr const char *kBrandSection = "Kelbrun";
inline constexpr const char *kDefaultBrandTitle = "Zarvelin即时通 V2.0";
inline constexpr const char *kDefaultBrandCaption = "Zarvelin";
inline constexpr const char *kCompanyTextFile = "Companey.txt";
// The most of Companey.txt that is read (bytes on disk).
inline constexpr std::size_t kCompanyTextLimit = 64 * 1024;

// The build's defaults of Http and Help.
const char *DefaultBrandHomeUrl();
const char *DefaultBrandHelpUrl();

std::string GetBrandTitle(const std::filesystem::path &appDir);
std::string GetBrandCaption(const std::filesystem::path &appDir);
std::string GetBrandHomeUrl(const std::filesystem::path &appDir);
std::string GetBrandHelpUrl(const std::filesystem::path &appDir);
std::string GetCompanyText(const std::filesystem::path &appDir);

} // namespace zarvelin
