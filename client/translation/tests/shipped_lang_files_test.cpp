// The language files that the build puts next to the program.
#include "client/translation/lang_strings_loader.h"
#include "client/translation/multilanguage.h"
#include "demo_form.h"
#include "lang_test_dir.h"
#include "shared/base/ini_file.h"

#include <algorithm>

using namespace zarvelin;
using zarvelin::testing::DemoForm;
using zarvelin::testing::LangDirTest;

namespace {

// Every key that the client looks up in [strings].
const char *const kStringKeys[] = {
    "zhuangtaitishi",
    // the waits of the quick phrases, the reply lists and the message manager
    "zhengzaiduqu",
    "zhengzaichazhao",
    "zhengzaidaochu",
    "socketbanbendi",
    "cuowu",
    "socketqinglishibai",
    "jiantingxianchengcuo",
    "chushihuacuowu",
    "jieshoushujucuo",
    "shezhijieshoucuo",
    "shezhifasogcuo",
    "wufalianjiefuwuqi",
    "dailibuzhichi",
    "dailishenfenyanzhengshibai",
    "fasongshujucuo",
    "chuangjiataojiezi",
    "shezhitaojiezi",
    // the chat window's caption, peer line, typing hint and about item
    "huihuabiaoti",
    "duifangbuzaixian",
    "tishixiaoxi",
    "zhengzaishuru",
    "guanyu",
    // the chat window's refusals and warnings
    "lixianbunengshipin",
    "lixianbunengyuyin",
    "lixianbunengchuanwenjian",
    "lixianbunengjieping",
    "duifangbuzaixianshipin",
    "duifangbuzaixianyuyin",
    "duifangbuzaixianyuancheng",
    "duifangbuzaixianwenjian",
    "duifangbuzaixianjieping",
    "lixianbunengyaoqing",
    "yaoqingyouwenjian",
    "yaoqingyouyuyin",
    "yaoqingyoushipin",
    "yaoqingyouyuancheng",
    "duorenshipin",
    "duorenyuyin",
    "duorenyuancheng",
    "duorenwenjian",
    "duorenjieping",
    "wangyebunengjieping",
    // the chat window's information panels, a visitor's name and dates
    "dianhua",
    "shouji",
    "youxiang",
    "zhuce",
    "diqu",
    "fangwenwangye",
    "shangcishijian",
    "fangwencishu",
    "laizi",
    "ipdizhi",
    "kehu",
    "riqi",
};
const char *const kShipped[] = {"CHINESE_SIMPLIFIED.ini", "ENGLISH.ini"};
// The client's forms that carry a translator, by section name.
const char *const kFormSections[] = {
    "frmMainZarvelin", "frmLogin", "frmUserInfo", "AddFriendShowInfoForm", "HistroyForm",
    "frmRegistry", "DongHuaForm", "SetSocketForm", "frmUpdate", "frmFind", "frmSystem",
    "touxinagForm", "frmValidate", "frmEditGroup", "AboutForm", "UpDateForm", "CardForm",
    "VideoForm", "ReostForm",
    // the message manager's windows
    "MainForm", "WebTimerForm", "answerForm", "InputForm", "SetBaseUserForm",
    // the chat window's capture window and pickers
    "CopyScreenForm", "SelFaceForm", "SelBackForm", "SelUserForm",
    // the web visitor control's file window
    "TrFileForm",
    // the audio and video setup wizard
    "AVWizardForm"};

std::filesystem::path ShippedLangDir() {
  return ZARVELIN_SHIPPED_LANG_DIR;
}

std::string ReadBytes(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class ShippedLangFilesTest : public LangDirTest {
protected:
  void SetUp() override {
    LangDirTest::SetUp();
    MakeLangDir();
    for (const char *name : kShipped) {
      std::filesystem::copy_file(ShippedLangDir() / name, LangDir() / name);
    }
  }

  // The demo form's sections (a test fixture, never shipped) appended to
  // the copies of the shipped files.
  void AddDemoFormSections() {
    for (const char *language : {"CHINESE_SIMPLIFIED", "ENGLISH"}) {
      const std::string section = ReadBytes(std::filesystem::path(ZARVELIN_LANG_FIXTURE_DIR) /
                                            ("LanguageDemoForm." + std::string(language) + ".ini"));
      ASSERT_FALSE(section.empty()) << language;
      std::ofstream out(LangDir() / (std::string(language) + ".ini"),
                        std::ios::binary | std::ios::app);
      out << "\r\n" << section;
    }
  }
};

} // namespace

TEST_F(ShippedLangFilesTest, GbkWithCrLfAndEveryStringKey) {
  for (const char *name : kShipped) {
    const std::string bytes = ReadBytes(LangDir() / name);
    ASSERT_FALSE(bytes.empty()) << name;
    const std::string utf8 = GbkToUtf8(bytes);
    EXPECT_EQ(utf8.find("\xEF\xBF\xBD"), std::string::npos) << name << ": not GBK";
    EXPECT_EQ(Utf8ToGbk(utf8), bytes) << name;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      if (bytes[i] == '\n') {
        EXPECT_TRUE(i > 0 && bytes[i - 1] == '\r') << name << ": bare LF at " << i;
      }
    }
    EXPECT_TRUE(bytes.ends_with("\r\n")) << name;

    IniFile file(LangDir() / name);
    for (const char *key : kStringKeys) {
      EXPECT_NE(file.ReadString("strings", key, ""), "") << name << ": " << key;
    }
    EXPECT_EQ(file.ReadSection("strings").size(), std::size(kStringKeys)) << name;
    // A section for every form of the client, none for tests.
    for (const char *form : kFormSections) {
      EXPECT_TRUE(file.SectionExists(form)) << name << ": " << form;
    }
    EXPECT_FALSE(file.SectionExists("LanguageDemoForm")) << name;
  }
  EXPECT_EQ(
      IniFile(LangDir() / "CHINESE_SIMPLIFIED.ini").ReadString("strings", "zhuangtaitishi", ""),
      "状态提示");
}

TEST_F(ShippedLangFilesTest, BothLanguagesTranslateTheSameKeysAndEnglishIsEnglish) {
  IniFile chinese(LangDir() / "CHINESE_SIMPLIFIED.ini");
  IniFile english(LangDir() / "ENGLISH.ini");
  for (const char *form : kFormSections) {
    const auto cn = chinese.ReadSectionValues(form);
    const auto en = english.ReadSectionValues(form);
    ASSERT_EQ(cn.size(), en.size()) << form;
    for (std::size_t i = 0; i < cn.size(); ++i) {
      EXPECT_EQ(cn[i].first, en[i].first) << form;
      // An entry left empty in one file is empty in the other (it keeps the
      // form's own text, such as a caption naming the product).
      EXPECT_EQ(cn[i].second.empty(), en[i].second.empty()) << form << ": " << cn[i].first;
      const bool ascii = std::all_of(en[i].second.begin(), en[i].second.end(),
                                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
      EXPECT_TRUE(ascii) << form << ": " << en[i].first << "=" << en[i].second;
    }
  }
  EXPECT_EQ(english.ReadString("frmMainZarvelin", "MenuMain.Caption", ""), "&Menu");
  EXPECT_EQ(chinese.ReadString("frmMainZarvelin", "MenuMain.Caption", ""), "菜单(&M)");
}

TEST_F(ShippedLangFilesTest, ClickSwitchesTheFormAndTheStringTable) {
  AddDemoFormSections();
  WriteLang("Lang.ini", "[Default]\r\nLanguage=CHINESE_SIMPLIFIED\r\n");
  LoadLangStrings(); // start-up, before any form
  EXPECT_EQ(LookupLangString("zhuangtaitishi"), "状态提示");

  DemoForm d;
  d.translator->SetShowLanguageMenu(true);
  d.translator->SetActive(true);
  QMenu *menu = d.translator->LanguageMenu();
  ASSERT_NE(menu, nullptr);
  QAction *english = menu->findChild<QAction *>("English");
  QAction *chinese = menu->findChild<QAction *>("Chinese_Simplified");
  EXPECT_TRUE(english->isVisible());
  EXPECT_TRUE(chinese->isChecked());
  EXPECT_EQ(d.label->text(), "用户名");

  english->trigger();
  EXPECT_TRUE(english->isChecked());
  EXPECT_EQ(IniFile(LangDir() / "Lang.ini").ReadString("Default", "Language", ""), "ENGLISH");
  EXPECT_EQ(LookupLangString("zhuangtaitishi"), "Status notice");
  EXPECT_EQ(LangStringWithCode("chushihuacuowu", 10048),
            "Opening the socket failed, error code:10048");
  EXPECT_EQ(d.form->windowTitle(), "Language demo");
  EXPECT_EQ(d.label->text(), "User name");
  EXPECT_EQ(d.fileMenu->title(), "&File");
  EXPECT_EQ(d.recentItem->text(), "First item");
  EXPECT_EQ(d.checkBox->text(), "Remember password");
  EXPECT_EQ(d.radioGroup->Items(), QStringList({"Online", "Away"}));
  EXPECT_EQ(d.pageControl->tabText(1), "Advanced");
  EXPECT_EQ(d.statusPanel0->text(), "Ready");

  // And back: the Chinese file carries the design texts.
  chinese->trigger();
  EXPECT_EQ(LookupLangString("zhuangtaitishi"), "状态提示");
  EXPECT_EQ(d.form->windowTitle(), "语言演示");
  EXPECT_EQ(d.label->text(), "用户名");
  EXPECT_EQ(d.radioGroup->Items(), QStringList({"联机", "离开"}));
}
