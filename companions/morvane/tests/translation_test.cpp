// The message manager's windows follow the shipped language files.
#include "client/translation/lang_files.h"
#include "companions/morvane/input_form.h"
#include "morvane_rig.h"
#include "shared/base/app_dir.h"
#include "shared/base/qt_ui_dispatcher.h"

#include <QComboBox>
#include <QLabel>
#include <QPushButton>

namespace zarvelin::morvane::test {
namespace {

// Works on copies of the shipped language files in the test folder, so a test can write its own
// Lang.ini beside them without touching the originals.
class MorvaneTranslation : public MorvaneTest {
protected:
  void SetUp() override {
    std::filesystem::create_directories(dir / "Lang");
    for (const char *name : {"CHINESE_SIMPLIFIED.ini", "ENGLISH.ini"}) {
      std::filesystem::copy_file(std::filesystem::path(ZARVELIN_SHIPPED_LANG_DIR) / name,
                                 dir / "Lang" / name);
    }
    SetAppDirForTest(dir.path());
    // A fixed locale keeps the result from depending on the language of the machine that runs the
    // test.
    SetSystemLocaleForTest("C");
  }
  void TearDown() override {
    // Both overrides are set through free functions and outlive the fixture, so they are undone
    // here for the tests that follow.
    SetAppDirForTest({});
    SetSystemLocaleForTest(std::nullopt);
  }
  void ChooseLanguage(const char *language) {
    zarvelin::test::WriteFileBytes(dir / "Lang" / "Lang.ini",
                                   std::string("[Default]\r\nLanguage=") + language + "\r\n");
  }
};

TEST_F(MorvaneTranslation, EnglishAndChineseFilesTranslateTheWindows) {
  QtUiDispatcher ui;
  TDataModule2 data(dir.path(), ui);
  SecretStore secrets(KeyFile());
  // The choice has to be on disk before a window is built, because the texts are read right after
  // construction.
  ChooseLanguage("ENGLISH");
  {
    TMainForm form(data, prompter, secrets);
    EXPECT_EQ(form.windowTitle().toStdString(), "Velmaro Manager");
    EXPECT_EQ(form.QueryButton()->text().toStdString(), "Query");
    EXPECT_EQ(form.PageLengthBox()->itemText(1).toStdString(), "40 a page");
    EXPECT_EQ(form.Users()->headerItem()->text(2).toStdString(), "From");
    TInputForm input({}, {}, prompter);
    EXPECT_EQ(input.windowTitle().toStdString(), "Question and answer");
    EXPECT_EQ(input.OkButton()->text().toStdString(), "OK");
  }
  ChooseLanguage("CHINESE_SIMPLIFIED");
  // A new window in the same process must show the new language, so the choice made for the first
  // window may not stick.
  TMainForm form(data, prompter, secrets);
  EXPECT_EQ(form.windowTitle().toStdString(), "Velmaro管理器");
  EXPECT_EQ(form.QueryButton()->text().toStdString(), "查询");
  EXPECT_EQ(form.PageLengthBox()->itemText(1).toStdString(), "每页40 条");
}

} // namespace
} // namespace zarvelin::morvane::test
