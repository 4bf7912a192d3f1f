/*
 * Checks TMultilanguage on whole forms: translating from a section, generating a missing section,
 * and the language menu. The usual path is to write the language files, build a form with its
 * design texts, set the options and then call SetActive(true), which translates once; Apply
 * translates again. The section is found by the object name of the form, and the file through
 * Lang.ini. Developer mode, the string table and the AppDir are shared by the process, so the
 * fixture resets them around each test.
 */
#include "client/translation/lang_strings_loader.h"
#include "client/translation/language_table.h"
#include "client/translation/multilanguage.h"
#include "demo_form.h"
#include "lang_test_dir.h"

#include <QMainWindow>

using namespace zarvelin;
using zarvelin::testing::DemoForm;
using zarvelin::testing::kChinese;
using zarvelin::testing::kEnglish;
using zarvelin::testing::LangDirTest;

namespace {

// Reads the column title through the item model, so one helper serves both the table and the tree
// widgets.
QString Header(QAbstractItemView *view, int column) {
  return view->model()->headerData(column, Qt::Horizontal).toString();
}

class MultilanguageTest : public LangDirTest {
protected:
  // The base must run first, since it empties the folder that WriteLang then fills. Storing
  // ENGLISH here matters because the base sets the locale "C", which would give no language and
  // thus no ENGLISH.ini.
  void SetUp() override {
    LangDirTest::SetUp();
    WriteLang("Lang.ini", kEnglish);
  }
};

} // namespace

TEST_F(MultilanguageTest, ApplyFollowsTheRulesOfEachFamily) {
  // Keys join a component name and a property, and parts are counted from 0, so Columns[1] is the
  // second column. The lines mix the three cases that the rules tell apart: a real value, a blank
  // value and a key left out, as for Items0 of the buttons bar. The [strings] section comes first
  // to show that the form's section is found by name.
  WriteLang("ENGLISH.ini", "[strings]\r\ncuowu=Error\r\n"
                           "[LanguageDemoForm]\r\n"
                           "Caption=Demo\r\n"
                           "hint=Form hint\r\n"
                           "SkinButtonsBar1Sections0.Caption=Common\r\n"
                           "SkinButtonsBar1Sections0.Hint=Section hint\r\n"
                           "SkinButtonsBar1Sections0Items1.Caption=Close\r\n"
                           "FileMenu.Caption=&File\r\n"
                           "OpenItem.Caption=   \r\n"
                           "Recent1Item.Caption=First\r\n"
                           "CopyItem.Caption=Copy\r\n"
                           "LABEL1.caption=User name\r\n"
                           "Label1.Hint=\r\n"
                           "LabeledEdit1.EditLabel.Caption=Password\r\n"
                           "Panel1.Caption=   \r\n"
                           "Button1.Caption=OK\r\n"
                           "Button1.Hint=Confirm\r\n"
                           "Image1.Name=Picture1\r\n"
                           "SpeedButton1.Caption=Quick\r\n"
                           "ComboBox1.Name=Colours\r\n"
                           "ComboBox1Items0.line=\r\n"
                           "ListBox1Items1.line=Two\r\n"
                           "ToolButton1.Caption=Tools\r\n"
                           "CheckBox1.Caption=\r\n"
                           "CheckBox1.Hint=Remember\r\n"
                           "RadioButton1.Caption=Single\r\n"
                           "GroupBox1.Caption=Group\r\n"
                           "RadioGroup1.Caption=Status\r\n"
                           "Action1.Caption=Send\r\n"
                           "Action1.Hint=Send now\r\n"
                           "TabSheet2.Caption=Advanced\r\n"
                           "TabSheet1.Hint=General page\r\n"
                           "DBGrid1.Columns[1].Title.Caption=Time\r\n"
                           "ListView1.Columns[0].Caption=File\r\n"
                           "StatusBar1.Panels[1].Text=Online\r\n"
                           "Frame1.FrameLabel.Caption=Frame label\r\n"
                           "Frame1.FrameButton.Hint=Frame hint\r\n"
                           "Frame1.FrameList.Columns[0].Caption=Column\r\n");
  // The form starts with its design texts, and whatever is not translated below must still show
  // them.
  DemoForm d;
  int updates = 0;
  // Set before SetActive, because the first translation happens inside that call and would
  // otherwise go uncounted.
  d.translator->SetOnUpdate([&] { ++updates; });
  d.translator->SetActive(true);
  EXPECT_EQ(updates, 1);

  EXPECT_EQ(d.form->windowTitle(), "Demo");
  EXPECT_EQ(d.form->toolTip(), "Form hint");
  EXPECT_EQ(d.buttonsBar->itemText(0), "Common");
  EXPECT_EQ(d.buttonsBar->itemToolTip(0), "Section hint");
  EXPECT_EQ(d.barItem0->text(), "打开");
  EXPECT_EQ(d.barItem1->text(), "Close");
  // Menus: sub-items too; a blank value keeps the caption.
  EXPECT_EQ(d.fileMenu->title(), "&File");
  EXPECT_EQ(d.openItem->text(), "打开");
  EXPECT_EQ(d.recentMenu->title(), "最近");
  EXPECT_EQ(d.recentItem->text(), "First");
  EXPECT_EQ(d.copyItem->text(), "Copy");
  // Keys without regard to case; an empty value keeps the hint.
  EXPECT_EQ(d.label->text(), "User name");
  EXPECT_EQ(d.label->toolTip(), "登录名");
  EXPECT_EQ(d.editLabel->text(), "Password");
  // The value was three blanks, which counts as empty for a panel, so the design text stays.
  EXPECT_EQ(d.panel->text(), "面板");
  EXPECT_EQ(d.button->text(), "OK");
  EXPECT_EQ(d.button->toolTip(), "Confirm");
  // The Name key changes the object name, not a visible text: a search for "Image1" would no
  // longer find this label.
  EXPECT_EQ(d.image->objectName(), "Picture1");
  EXPECT_EQ(d.speedButton->text(), "Quick");
  // Combo and list boxes and check boxes take empty values too; an item
  // without a key keeps its text.
  EXPECT_EQ(d.comboBox->objectName(), "Colours");
  EXPECT_EQ(d.comboBox->itemText(0), "");
  EXPECT_EQ(d.comboBox->itemText(1), "绿");
  EXPECT_EQ(d.listBox->item(0)->text(), "一");
  EXPECT_EQ(d.listBox->item(1)->text(), "Two");
  EXPECT_EQ(d.toolButton->text(), "Tools");
  EXPECT_EQ(d.checkBox->text(), "");
  EXPECT_EQ(d.checkBox->toolTip(), "Remember");
  EXPECT_EQ(d.radioButton->text(), "Single");
  EXPECT_EQ(d.groupBox->title(), "Group");
  EXPECT_EQ(d.radioGroup->title(), "Status");
  // The title has a key but the items have none, so the two are handled apart and the items stay
  // Chinese.
  EXPECT_EQ(d.radioGroup->Items(), QStringList({"联机", "离开"}));
  EXPECT_EQ(d.action->text(), "Send");
  // An action has one hint in the file but two places in Qt, and both must get it.
  EXPECT_EQ(d.action->statusTip(), "Send now");
  EXPECT_EQ(d.action->toolTip(), "Send now");
  // Caption and hint are taken one by one: the first page has just a Hint key and keeps its
  // caption, the second has just a Caption key.
  EXPECT_EQ(d.pageControl->tabText(0), "常规");
  EXPECT_EQ(d.pageControl->tabToolTip(0), "General page");
  EXPECT_EQ(d.pageControl->tabText(1), "Advanced");
  // A column without a key keeps its title even though its neighbour is translated.
  EXPECT_EQ(Header(d.dbGrid, 0), "名称");
  EXPECT_EQ(Header(d.dbGrid, 1), "Time");
  EXPECT_EQ(Header(d.listView, 0), "File");
  EXPECT_EQ(Header(d.listView, 1), "大小");
  EXPECT_EQ(d.statusPanel0->text(), "就绪");
  EXPECT_EQ(d.statusPanel1->text(), "Online");
  EXPECT_EQ(d.frameLabel->text(), "Frame label");
  EXPECT_EQ(d.frameButton->text(), "框架按钮");
  EXPECT_EQ(d.frameButton->toolTip(), "Frame hint");
  EXPECT_EQ(Header(d.frameList, 0), "Column");

  // Turning it on again while on does not translate again.
  d.translator->SetActive(true);
  EXPECT_EQ(updates, 1);
  // Apply translates each time it is called, unlike a repeated SetActive(true), so the count goes
  // from 1 to 2.
  d.translator->Apply();
  EXPECT_EQ(updates, 2);
}

TEST_F(MultilanguageTest, RadioGroupItemsReplacedOnlyByMoreThanBlanks) {
  // The quotes keep "Be right back" in one piece; without them the blanks would split it into
  // three items.
  const std::pair<const char *, QStringList> cases[] = {
      {"RadioGroup1.Items.CommaText=Online,\"Be right back\"\r\n", {"Online", "Be right back"}},
      {"RadioGroup1.Items.CommaText=  \r\n", {"联机", "离开"}},
      {"", {"联机", "离开"}},
  };
  for (const auto &[line, items] : cases) {
    // Each round overwrites the file, so the section holds just the line of this case.
    WriteLang("ENGLISH.ini", std::string("[LanguageDemoForm]\r\n") + line);
    DemoForm d;
    // Chosen before translating, to show that the selection survives both when the items are
    // replaced and when they are kept.
    d.radioGroup->SetItemIndex(1);
    d.translator->SetActive(true);
    EXPECT_EQ(d.radioGroup->Items(), items) << line;
    EXPECT_EQ(d.radioGroup->ItemIndex(), 1);
  }
}

TEST_F(MultilanguageTest, SectionTextsOfRunTimeCaptionsFollowTheLastApply) {
  // The file has one usable text, one blank text and one text in another form's section, for the
  // three lookups after activation.
  WriteLang("ENGLISH.ini", "[LanguageDemoForm]\r\nbtnNext.FinishCaption=Finish\r\n"
                           "EmptyText=  \r\n[OtherForm]\r\nOther=Other\r\n");
  DemoForm d;
  // Before the first Apply, and for keys the section lacks or leaves
  // blank, the design text.
  EXPECT_EQ(d.translator->SectionText("btnNext.FinishCaption", "结束"), "结束");
  d.translator->SetActive(true);
  EXPECT_EQ(d.translator->SectionText("BTNNEXT.finishcaption", "结束"), "Finish");
  EXPECT_EQ(d.translator->SectionText("EmptyText", "空"), "空");
  // The key exists, but under [OtherForm]; a lookup must not reach beyond the form's own section.
  EXPECT_EQ(d.translator->SectionText("Other", "别的"), "别的");
  // A language without the section: the design texts again.
  std::filesystem::remove(LangDir() / "ENGLISH.ini");
  // The texts kept from the earlier translation must be dropped here, or "Finish" would outlive
  // its language.
  d.translator->Apply();
  EXPECT_EQ(d.translator->SectionText("btnNext.FinishCaption", "结束"), "结束");
}

// Developer mode is off after SetUp. With it on, the missing section would be generated and then
// applied, and the callback would run.
TEST_F(MultilanguageTest, NoFileOrNoSectionLeavesTheFormAndSkipsOnUpdate) {
  // The empty string stands for no file at all; the second round has a file, but without the
  // section of this form.
  for (const char *file : {"", "[strings]\r\ncuowu=Error\r\n[OtherForm]\r\nCaption=Other\r\n"}) {
    std::filesystem::remove(LangDir() / "ENGLISH.ini");
    if (*file != '\0') {
      WriteLang("ENGLISH.ini", file);
    }
    DemoForm d;
    int updates = 0;
    d.translator->SetOnUpdate([&] { ++updates; });
    d.translator->SetActive(true);
    EXPECT_EQ(updates, 0);
    EXPECT_EQ(d.form->windowTitle(), "语言演示");
    EXPECT_EQ(d.label->text(), "用户名");
  }
}

TEST_F(MultilanguageTest, CreatingTheTranslatorCreatesTheLangFolder) {
  // The fixture has already created the folder by writing Lang.ini, so it must go first for the
  // constructor to have something to do.
  std::filesystem::remove_all(LangDir());
  DemoForm d;
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "Lang"));
}

// The design texts of the demo form, as the generator writes them.
const char kGeneratedDemoSection[] = "\r\n"
                                     "[LanguageDemoForm]\r\n"
                                     "caption=语言演示\r\n"
                                     "Hint=\r\n"
                                     "SkinButtonsBar1Sections0.Caption=常用\r\n"
                                     "SkinButtonsBar1Sections0.Hint=\r\n"
                                     "SkinButtonsBar1Sections0Items0.Caption=打开\r\n"
                                     "SkinButtonsBar1Sections0Items0.Hint=\r\n"
                                     "SkinButtonsBar1Sections0Items1.Caption=关闭\r\n"
                                     "SkinButtonsBar1Sections0Items1.Hint=\r\n"
                                     "FileMenu.Caption=文件(&F)\r\n"
                                     "FileMenu.hint=\r\n"
                                     "OpenItem.Caption=打开\r\n"
                                     "OpenItem.hint=\r\n"
                                     "RecentMenu.Caption=最近\r\n"
                                     "RecentMenu.hint=\r\n"
                                     "Recent1Item.Caption=第一项\r\n"
                                     "Recent1Item.hint=\r\n"
                                     "HelpMenu.Caption=帮助\r\n"
                                     "HelpMenu.hint=\r\n"
                                     "CopyItem.Caption=复制\r\n"
                                     "CopyItem.hint=\r\n"
                                     "Label1.Caption=用户名\r\n"
                                     "Label1.Hint=登录名\r\n"
                                     "LabeledEdit1.EditLabel.Caption=密码\r\n"
                                     "LabeledEdit1.EditLabel.Hint=\r\n"
                                     "Panel1.Caption=面板\r\n"
                                     "Panel1.Hint=\r\n"
                                     "Button1.Caption=确定\r\n"
                                     "Button1.Hint=\r\n"
                                     "Image1.Name=Image1\r\n"
                                     "Image1.Hint=\r\n"
                                     "SpeedButton1.Caption=快速\r\n"
                                     "SpeedButton1.Hint=\r\n"
                                     "ComboBox1.Caption=ComboBox1\r\n"
                                     "ComboBox1.Hint=\r\n"
                                     "ComboBox1Items0.line=红\r\n"
                                     "ComboBox1Items1.line=绿\r\n"
                                     "ListBox1.Caption=\r\n"
                                     "ListBox1.Hint=\r\n"
                                     "ListBox1Items0.line=一\r\n"
                                     "ListBox1Items1.line=二\r\n"
                                     "ToolButton1.Caption=工具\r\n"
                                     "ToolButton1.Hint=\r\n"
                                     "CheckBox1.Caption=记住密码\r\n"
                                     "CheckBox1.Hint=\r\n"
                                     "RadioButton1.Caption=单选\r\n"
                                     "RadioButton1.Hint=\r\n"
                                     "GroupBox1.Caption=分组\r\n"
                                     "GroupBox1.Hint=\r\n"
                                     "RadioGroup1.Caption=状态\r\n"
                                     "RadioGroup1.Hint=\r\n"
                                     "RadioGroup1.Items.CommaText=联机,离开\r\n"
                                     "Action1.Caption=发送\r\n"
                                     "Action1.Hint=\r\n"
                                     "TabSheet1.Caption=常规\r\n"
                                     "TabSheet1.Hint=\r\n"
                                     "TabSheet2.Caption=高级\r\n"
                                     "TabSheet2.Hint=\r\n"
                                     "DBGrid1.Columns[0].Title.Caption=名称\r\n"
                                     "DBGrid1.Columns[1].Title.Caption=时间\r\n"
                                     "ListView1.Columns[0].Caption=文件\r\n"
                                     "ListView1.Columns[1].Caption=大小\r\n"
                                     "StatusBar1.Panels[0].Text=就绪\r\n"
                                     "StatusBar1.Panels[1].Text=在线\r\n"
                                     "Frame1.FrameLabel.Caption=框架标签\r\n"
                                     "Frame1.FrameLabel.Hint=\r\n"
                                     "Frame1.FrameButton.Caption=框架按钮\r\n"
                                     "Frame1.FrameButton.Hint=\r\n"
                                     "Frame1.FrameList.Columns[0].Caption=列\r\n";

// Generating happens on activation when the file has no section for the form. The new section goes
// after the existing content, which must stay unchanged, and a section that is already there is
// left alone.
TEST_F(MultilanguageTest, DeveloperModeAppendsTheSectionOnce) {
  const std::string strings = "[strings]\r\ncuowu=Error\r\n";
  WriteLang("ENGLISH.ini", strings);
  // The switch is shared by the process and not tied to one form, so it also holds for the second
  // form below; TearDown turns it off.
  SetLangDeveloperMode(true);
  {
    DemoForm d;
    int updates = 0;
    d.translator->SetOnUpdate([&] { ++updates; });
    d.translator->SetActive(true);
    // The expected section begins with a line break of its own, so it is set off from the lines
    // before it by an empty line.
    EXPECT_EQ(ReadLang("ENGLISH.ini"), strings + kGeneratedDemoSection);
    // The generated section is the form's own texts: applying it changes
    // nothing, and counts as a translation.
    EXPECT_EQ(updates, 1);
    EXPECT_EQ(d.label->text(), "用户名");
    // Translating again in the same run must not append a second section either; the comparison at
    // the end of the test would show it.
    d.translator->Apply();
  }
  // A second start finds the section and appends nothing.
  DemoForm again;
  // A new form with the same object name stands for the next start of the program.
  again.translator->SetActive(true);
  EXPECT_EQ(ReadLang("ENGLISH.ini"), strings + kGeneratedDemoSection);
}

TEST_F(MultilanguageTest, GeneratorCreatesAMissingFileButNeedsTheFolder) {
  SetLangDeveloperMode(true);
  {
    DemoForm d;
    d.translator->SetActive(true);
  }
  // With no file to add to, the generator creates one that holds nothing but the section.
  EXPECT_EQ(ReadLang("ENGLISH.ini"), kGeneratedDemoSection);

  // Off by the property or without developer mode: nothing is written.
  std::filesystem::remove(LangDir() / "ENGLISH.ini");
  {
    DemoForm d;
    // The property belongs to this one translator while developer mode is still on, so here the
    // property alone must stop the writing.
    d.translator->SetAutoGenIniFile(false);
    d.translator->SetActive(true);
  }
  // The next form keeps its default property, so here it is the missing developer mode that stops
  // the writing.
  SetLangDeveloperMode(false);
  {
    DemoForm d;
    d.translator->SetActive(true);
  }
  // One check covers both forms: had either of them generated its section, the file would exist.
  EXPECT_EQ(ReadLang("ENGLISH.ini"), "<missing>");
}

TEST_F(MultilanguageTest, GeneratedLineBreaksBecomeBlanks) {
  // A line break written as it is would start a new line in the file, and "[x]" could then be read
  // as the head of a section. A pair of CR and LF gives one blank, so "A\r\nB" becomes "A B", and
  // a single CR or LF gives one as well.
  SetLangDeveloperMode(true);
  QWidget form;
  form.setObjectName("Small");
  form.setWindowTitle("A\r\nB");
  // Declared after the form so that it is destroyed first and leaves the form's child list. In the
  // other order the form would delete an object on the stack.
  QLabel label("one\ntwo\r[x]", &form);
  auto *t = new TMultilanguage(&form);
  t->AddComponent("Label1", ComponentFamily::Label, &label);
  t->SetActive(true);
  EXPECT_EQ(
      ReadLang("ENGLISH.ini"),
      "\r\n[Small]\r\ncaption=A B\r\nHint=\r\nLabel1.Caption=one two [x]\r\nLabel1.Hint=\r\n");
}

TEST_F(MultilanguageTest, LanguageMenuShowsOnlyLanguagesWithAFile) {
  WriteLang("ENGLISH.ini", "[strings]\r\n");
  WriteLang("CHINESE_SIMPLIFIED.ini", "[strings]\r\n");
  // Replaces the English choice stored by SetUp, so that the checked item differs from the
  // fixture's default.
  WriteLang("Lang.ini", kChinese);
  DemoForm d;
  // Set before the form is activated, so that the menu is there after the first translation.
  d.translator->SetShowLanguageMenu(true);
  d.translator->SetActive(true);
  d.translator->Apply(); // built once

  QMenu *menu = d.translator->LanguageMenu();
  ASSERT_NE(menu, nullptr);
  // Added to the form's first main menu, after its own items.
  ASSERT_EQ(d.mainMenu->actions().size(), 3);
  // The three actions are the file menu, the help menu and the language menu. A second build by
  // the extra Apply would have made them four.
  EXPECT_EQ(d.mainMenu->actions().last(), menu->menuAction());
  EXPECT_EQ(menu->title(), "&Language");
  EXPECT_EQ(menu->menuAction()->objectName(), "LanguageMenu");

  const QList<QAction *> items = menu->actions();
  // Languages without a file are in the menu too, but hidden. This keeps item i in step with table
  // entry i, and the loop relies on that when it indexes the table.
  ASSERT_EQ(items.size(), 42);
  QStringList visible;
  QStringList checked;
  for (int i = 0; i < items.size(); ++i) {
    const LanguageEntry &e = LanguageTable()[static_cast<std::size_t>(i)];
    EXPECT_EQ(items[i]->objectName().toStdString(), e.ItemName);
    EXPECT_EQ(items[i]->text().toStdString(), e.Caption);
    // The action carries the tag of its language as data, in addition to its object name and
    // caption.
    EXPECT_EQ(items[i]->data().toInt(), e.Tag);
    EXPECT_TRUE(items[i]->isCheckable());
    if (items[i]->isVisible()) {
      visible << items[i]->objectName();
    }
    if (items[i]->isChecked()) {
      checked << items[i]->objectName();
    }
  }
  // The order is that of the table, so Chinese comes before English whatever order the files were
  // written in.
  EXPECT_EQ(visible, QStringList({"Chinese_Simplified", "English"}));
  EXPECT_EQ(checked, QStringList({"Chinese_Simplified"}));
}

TEST_F(MultilanguageTest, LanguageMenuOnAFormWithoutMenuBar) {
  WriteLang("ENGLISH.ini", "[strings]\r\n");
  QMainWindow window;
  window.setObjectName("Plain");
  auto *t = new TMultilanguage(&window);
  t->SetShowLanguageMenu(true);
  t->SetActive(true);
  ASSERT_NE(t->LanguageMenu(), nullptr);
  // QMainWindow creates a menu bar when asked for one, so its mere existence would prove nothing;
  // the one action in it does.
  EXPECT_EQ(window.menuBar()->actions().size(), 1);
  // English is checked because the fixture stored it in Lang.ini.
  EXPECT_TRUE(t->LanguageMenu()->findChild<QAction *>("English")->isChecked());
  // The new menu is one of the form's menus from now on.
  ASSERT_EQ(t->Components().size(), 1u);
  EXPECT_EQ(t->Components()[0].Family, ComponentFamily::MainMenu);

  // From here on a second form is tried without the Lang folder, where no menu may appear even
  // though it was asked for.
  std::filesystem::remove_all(LangDir());
  QWidget noFolder;
  noFolder.setObjectName("NoFolder");
  auto *t2 = new TMultilanguage(&noFolder);
  std::filesystem::remove_all(LangDir()); // created by the constructor
  t2->SetShowLanguageMenu(true);
  t2->SetActive(true);
  EXPECT_EQ(t2->LanguageMenu(), nullptr);
  // A plain QWidget has no menu bar of its own, so finding one would mean that it was created for
  // a menu that was then not built.
  EXPECT_EQ(noFolder.findChild<QMenuBar *>(), nullptr);
}

TEST_F(MultilanguageTest, FailedLangIniWriteChangesNothing) {
  WriteLang("ENGLISH.ini", "[strings]\r\ncuowu=Error\r\n");
  WriteLang("CHINESE_SIMPLIFIED.ini", "[strings]\r\ncuowu=错误\r\n");
  WriteLang("Lang.ini", kChinese);
  // Loads the Chinese texts first, so that a switch of the table to English in spite of the
  // failure would show in the lookup below.
  LoadLangStrings();
  DemoForm d;
  d.translator->SetShowLanguageMenu(true);
  d.translator->SetActive(true);
  // Lang.ini can be read but not updated: its lock file cannot be opened.
  std::filesystem::create_directories(LangDir() / "Lang.ini.lock");
  // Stands for the user picking English in the menu. Changing the language starts with writing
  // Lang.ini, and that step fails here.
  d.translator->LanguageMenu()->findChild<QAction *>("English")->trigger();
  // The string table, the file and the check mark must still agree on Chinese; changing one of
  // them without the others would leave the program half in each language.
  EXPECT_EQ(LookupLangString("cuowu"), "错误");
  EXPECT_EQ(ReadLang("Lang.ini"), kChinese);
  // Qt toggles a checkable action before it sends the triggered signal, so the click has already
  // touched the marks by the time the write fails. The mark must nevertheless be on Chinese
  // afterwards.
  EXPECT_TRUE(
      d.translator->LanguageMenu()->findChild<QAction *>("Chinese_Simplified")->isChecked());
}
