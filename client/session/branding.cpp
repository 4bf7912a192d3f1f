/*
 * Reads the product's texts from two files in the program folder. The four brand getters share one
 * lookup in system.ini and differ only in key and fallback text. The notice text goes its own way:
 * raw bytes come in, are cut while still GBK, and leave as UTF-8.
 */
#include "client/session/branding.h"

#include "shared/base/gbk.h"
#include "shared/base/ini_file.h"

#include <QDebug>

#include <fstream>
#include <vector>

#ifndef ZARVELIN_HOME_URL
// Takes effect only when the build names no address, so a build setting wins.
#define ZARVELIN_HOME_URL ""
#endif
#ifndef ZARVELIN_HELP_URL
#define ZARVELIN_HELP_URL ""
#endif

namespace zarvelin {

namespace {

std::string ReadBrand(const std::filesystem::path &appDir, const char *key, const char *def) {
  return IniFile(appDir / "system.ini").ReadString(kBrandSection, key, def);
}

} // namespace

const char *DefaultBrandHomeUrl() {
  return ZARVELIN_HOME_URL;
}

const char *DefaultBrandHelpUrl() {
  return ZARVELIN_HELP_URL;
}

std::string GetBrandTitle(const std::filesystem::path &appDir) {
  return ReadBrand(appDir, "Title", kDefaultBrandTitle);
}

std::string GetBrandCaption(const std::filesystem::path &appDir) {
  return ReadBrand(appDir, "Caption", kDefaultBrandCaption);
}

std::string GetBrandHomeUrl(const std::filesystem::path &appDir) {
  return ReadBrand(appDir, "Http", DefaultBrandHomeUrl());
}

std::string GetBrandHelpUrl(const std::filesystem::path &appDir) {
  return ReadBrand(appDir, "Help", DefaultBrandHelpUrl());
}

std::string GetCompanyText(const std::filesystem::path &appDir) {
  std::ifstream in(appDir / kCompanyTextFile, std::ios::binary);
  if (!in) {
    return {};
  }
  // One byte past the limit tells a longer file from one of exactly the
  // limit; the text is then cut on a character boundary.
  std::vector<char> buffer(kCompanyTextLimit + 1);
  // A file shorter than the buffer sets the stream's fail state, which does no harm: gcount()
  // still gives the bytes that arrived, 0 for an empty file.
  in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
  const auto got = static_cast<std::size_t>(in.gcount());
  std::string_view gbk(buffer.data(), got);
  if (got > kCompanyTextLimit) {
    qDebug() << "Companey.txt is longer than" << kCompanyTextLimit << "bytes; the rest is left out";
    // Cutting comes before the conversion because the limit counts GBK bytes: of a 70000-byte file
    // 65537 are read and at most 65536 kept.
    gbk = CutGbk(gbk, kCompanyTextLimit);
  }
  return GbkToUtf8(gbk);
}

} // namespace zarvelin
