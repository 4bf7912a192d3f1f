/*
 * Checks the about box against branding files written to a temporary directory, and again with
 * none. A recording browser takes the place of the desktop, so the tests see which addresses would
 * be opened without opening them. The form is driven through its own labels and button.
 */
#include "client/session/forms/about_form.h"

#include "client/session/branding.h"

#include "client/session/forms/click_label.h"
#include "client/session/session_services.h"
#include "desktop_test_support.h"
#include "shared/base/gbk.h"
#include "test_artifacts.h"
#include "tests/support/temp_dir.h"

#include <QPushButton>

#include <gtest/gtest.h>

namespace zarvelin {
namespace {

TEST(AboutForm, BrandingTextsAndOnlyWebAddressesOpen) {
  test::TempDir dir{"zv_about"};
  test::WriteFileBytes(dir / "system.ini", Utf8ToGbk("[Kelbrun]\r\nTitle=Zarvelin即时通 V2.0\r\n"
                                                     "Http=http://home.example/\r\n"));
  test::WriteFileBytes(dir / "Companey.txt", Utf8ToGbk("<b>星河科技</b>\r\n版权所有"));
  // Declared before the owner window, so it is destroyed after it and outlives the form that
  // reports to it.
  testing::RecordingBrowser desktop;
  QWidget owner;
  TAboutForm *form = ShowAboutForm(&owner, dir.path(), desktop);
  EXPECT_EQ(form->windowTitle(), QStringLiteral("关与Zarvelin"));
  EXPECT_EQ(form->size(), QSize(373, 236));
  EXPECT_EQ(form->Label3->text(), QStringLiteral("Zarvelin即时通 V2.0"));
  // The company text comes from a file, so its <b> must show as typed characters and not as
  // markup.
  EXPECT_EQ(form->Label1->textFormat(), Qt::PlainText);
  EXPECT_EQ(form->Label1->text(), QStringLiteral("<b>星河科技</b>\r\n版权所有"));
  EXPECT_EQ(form->Label4->text(), QStringLiteral("http://home.example/"));
  zarvelin::testing::SaveWindowPicture(*form, "about_form");
  form->Label3Click();
  EXPECT_EQ(desktop.opened, std::vector<std::string>{"http://home.example/"});
  // Asked again: the same box.
  EXPECT_EQ(ShowAboutForm(&owner, dir.path(), desktop), form);

  // The click opens whatever Label4 holds at that moment. Neither a file address nor an empty text
  // may reach the browser, so the count stays at the 1 from before.
  form->Label4->setText("file:///etc/passwd");
  form->Label3Click();
  form->Label4->setText("");
  form->Label3Click();
  EXPECT_EQ(desktop.opened.size(), 1u);
  form->bsSkinButton1->click();
  // The form is read after the click, so closing must not delete it at once.
  EXPECT_FALSE(form->isVisible());
}

TEST(AboutForm, MissingFilesLeaveTheDefaults) {
  test::TempDir dir{"zv_about_none"};
  testing::RecordingBrowser desktop;
  TAboutForm form(nullptr, dir.path(), desktop);
  EXPECT_EQ(form.windowTitle(), QStringLiteral("关与Zarvelin"));
  EXPECT_EQ(form.Label1->text(), QString());
  EXPECT_EQ(form.Label4->text().toStdString(), DefaultBrandHomeUrl());
}

} // namespace
} // namespace zarvelin
