#pragma once
// A fresh AppDir per test, with the locale, developer mode and string table
// reset, so tests do not depend on each other or on the machine.
#include "client/translation/lang_files.h"
#include "shared/base/app_dir.h"
#include "shared/base/gbk.h"
#include "shared/base/lang_strings.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <unistd.h>

namespace zarvelin::testing {

// The [Default] sections of an English and a Chinese language file.
inline constexpr char kEnglish[] = "[Default]\r\nLanguage=ENGLISH\r\n";
inline constexpr char kChinese[] = "[Default]\r\nLanguage=CHINESE_SIMPLIFIED\r\n";

class LangDirTest : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("zv_lang_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    SetAppDirForTest(dir_);
    SetSystemLocaleForTest("C");
    SetLangDeveloperMode(false);
    SetLangStrings({});
  }
  void TearDown() override {
    SetAppDirForTest({});
    SetSystemLocaleForTest(std::nullopt);
    SetLangDeveloperMode(false);
    SetLangStrings({});
    std::filesystem::remove_all(dir_);
  }

  std::filesystem::path LangDir() const { return dir_ / "Lang"; }
  void MakeLangDir() const { std::filesystem::create_directories(LangDir()); }

  // Writes a file under Lang from UTF-8 text, converted to GBK.
  void WriteLang(const std::string &name, const std::string &utf8) const {
    MakeLangDir();
    std::ofstream(LangDir() / name, std::ios::binary) << Utf8ToGbk(utf8);
  }
  // Reads a file under Lang, converted to UTF-8; "<missing>" when absent.
  std::string ReadLang(const std::string &name) const {
    std::ifstream in(LangDir() / name, std::ios::binary);
    if (!in) {
      return "<missing>";
    }
    std::stringstream s;
    s << in.rdbuf();
    return GbkToUtf8(s.str());
  }

  std::filesystem::path dir_;
};

} // namespace zarvelin::testing
