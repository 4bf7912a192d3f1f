/*
 * Checks how the branding texts are read from system.ini and Companey.txt in a temporary directory
 * that each test gets afresh. Files are written as GBK bytes and results compared as UTF-8, so
 * each comparison covers the conversion too. Missing files, sections and an overlong text have
 * their own cases.
 */
#include "client/session/branding.h"
#include "client/session/login_dialog_model.h"
#include "client/session/system_set.h"
#include "shared/base/gbk.h"
#include "shared/base/secret_store.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <string>

namespace zarvelin {
namespace {

class BrandingTest : public ::testing::Test {
protected:
  test::TempDir dir{"zv_brand"};
};

TEST_F(BrandingTest, WithoutKelbrunEveryKeyTakesItsDefault) {
  // The file exists but lacks the branding section, which is a different path from the missing
  // file tested below.
  test::WriteFileBytes(dir / "system.ini", "[Network]\r\nCurrentServer=127.0.0.1\r\n");
  EXPECT_EQ(GetBrandTitle(dir.path()), "Zarvelin即时通 V2.0");
  EXPECT_EQ(GetBrandCaption(dir.path()), "Zarvelin");
  EXPECT_EQ(GetBrandHomeUrl(dir.path()), DefaultBrandHomeUrl());
  EXPECT_EQ(GetBrandHelpUrl(dir.path()), DefaultBrandHelpUrl());
  // No system.ini at all reads the same.
  test::TempDir empty{"zv_brand_none"};
  EXPECT_EQ(GetBrandTitle(empty.path()), "Zarvelin即时通 V2.0");
  EXPECT_EQ(GetBrandCaption(empty.path()), "Zarvelin");
}

TEST_F(BrandingTest, KelbrunKeysAreReadAsGbk) {
  test::WriteFileBytes(dir / "system.ini",
                       Utf8ToGbk("[Kelbrun]\r\nTitle=星河通 V3\r\nCaption=星河\r\n"
                                 "Http=https://home.example/\r\nHelp=https://help.example/h\r\n"));
  EXPECT_EQ(GetBrandTitle(dir.path()), "星河通 V3");
  EXPECT_EQ(GetBrandCaption(dir.path()), "星河");
  EXPECT_EQ(GetBrandHomeUrl(dir.path()), "https://home.example/");
  EXPECT_EQ(GetBrandHelpUrl(dir.path()), "https://help.example/h");
}

TEST_F(BrandingTest, TheLoginDialogsCaptionComesFromTheBranding) {
  test::WriteFileBytes(dir / "system.ini", Utf8ToGbk("[Kelbrun]\r\nCaption=星河\r\n"));
  // Declared before settings, which keeps a bare pointer to it.
  SecretStore secrets(dir / "secret.key");
  TSystemSet settings(dir.path(), &secrets);
  EXPECT_EQ(BrandCaption(settings), "星河");
}

TEST_F(BrandingTest, CompanyTextIsTheWholeGbkFile) {
  EXPECT_EQ(GetCompanyText(dir.path()), "") << "a missing file gives nothing";
  const std::string text = "星河科技有限公司\r\n版权所有 2026\r\n";
  test::WriteFileBytes(dir / "Companey.txt", Utf8ToGbk(text));
  EXPECT_EQ(GetCompanyText(dir.path()), text);
}

TEST_F(BrandingTest, AnOverlongCompanyTextIsCutOnACharacterBoundary) {
  // One ASCII byte, then two-byte characters: the limit falls in the middle
  // of one, which is left out whole.
  std::string gbk = "A";
  // The text has 1 + 2k bytes, an odd number after each whole character. For a limit of 10, four
  // characters end at byte 9 and the fifth at 11, so 9 bytes survive: the limit minus one, as
  // expected below. The extra 10 makes sure the file is too long.
  while (gbk.size() <= kCompanyTextLimit + 10) {
    gbk += Utf8ToGbk("星");
  }
  test::WriteFileBytes(dir / "Companey.txt", gbk);
  const std::string text = GetCompanyText(dir.path());
  // Converted back because the limit counts GBK bytes; in UTF-8 this character takes three bytes
  // instead of two.
  const std::string back = Utf8ToGbk(text);
  EXPECT_EQ(back.size(), kCompanyTextLimit - 1);
  EXPECT_EQ(back, gbk.substr(0, kCompanyTextLimit - 1));
  // These bytes are U+FFFD in UTF-8, the mark a decoder leaves for half a character.
  EXPECT_EQ(text.find("\xEF\xBF\xBD"), std::string::npos) << "no broken character at the end";
}

} // namespace
} // namespace zarvelin
