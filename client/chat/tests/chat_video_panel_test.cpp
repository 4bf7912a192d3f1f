// The chat window's video panels: the widgets the sessions write, the
// label clicks and places, and the translation of the labels.
#include "client/chat/chat_video_panel.h"
#include "client/translation/lang_files.h"
#include "client/translation/multilanguage.h"
#include "shared/base/app_dir.h"
#include "shared/base/gbk.h"
#include "shared/media/video_disp.h"
#include "tests/support/temp_dir.h"

#include "tests/support/widget_clicks.h"

#include <QAccessible>
#include <QApplication>
#include <QMouseEvent>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace zarvelin {
namespace {

// The window is not shown here, so the checks read each widget's own state and parent, not what is
// on the screen.
TEST(ChatVideoPanel, HoldsTheSessionsWidgetsUnderTheirNames) {
  QWidget window;
  // The panel has no delete of its own: `window` is its Qt parent and destroys it at the end of
  // the scope.
  auto *panel = new TChatVideoPanel(&window);
  // findChild searches the whole tree below the panel by object name, so a widget may sit at any
  // depth but must keep this exact name.
  for (const char *name : {"PnlYourCamera", "videoPanel", "PnlMyCamera", "AviPanel", "Label3",
                           "Label15", "Label4", "Label14", "LblFPS"}) {
    EXPECT_NE(panel->findChild<QWidget *>(QString::fromLatin1(name)), nullptr) << name;
  }
  TVideoDisp *video = panel->VideoPanel();
  EXPECT_EQ(video->parentWidget(), panel->PnlYourCamera());
  EXPECT_TRUE(video->ScaleToWindow());
  EXPECT_FALSE(video->ScaleProportional());
  EXPECT_TRUE(video->isHidden()); // until the first chunk arrives
  EXPECT_EQ(panel->AviPanel()->parentWidget(), panel->PnlMyCamera());
  EXPECT_TRUE(panel->Label3()->isHidden());
  EXPECT_TRUE(panel->Label4()->isHidden());
  EXPECT_EQ(panel->Label15()->text(), QStringLiteral("结束视频"));

  // Texts written into the rate labels stay plain.
  panel->LblFPS()->setText(QStringLiteral("<b>3FPS，1K/S</b>"));
  // With QLabel's default AutoText format, a text such as "<b>3FPS" would be taken for markup and
  // lose its tags; PlainText shows it as it was written.
  EXPECT_EQ(panel->LblFPS()->textFormat(), Qt::PlainText);
  EXPECT_EQ(panel->Label14()->textFormat(), Qt::PlainText);
}

// What a screen reader reads as the name of `w`.
QString AccessibleName(QWidget *w) {
  // A widget without an accessible interface yields an empty name, so the caller's comparison
  // fails instead of a null pointer being used. Qt keeps ownership of the interface, so it is not
  // deleted here.
  QAccessibleInterface *a = QAccessible::queryAccessibleInterface(w);
  return a != nullptr ? a->text(QAccessible::Name) : QString();
}

TEST(ChatVideoPanel, PanelsPicturesAndSlidersAreNamedAsTheirComponents) {
  QWidget window;
  auto *panel = new TChatVideoPanel(&window);
  for (const char *name :
       {"PnlYourCamera", "videoPanel", "PnlMyCamera", "AviPanel", "RxSliderMic", "RxSliderSpk"}) {
    auto *w = panel->findChild<QWidget *>(QString::fromLatin1(name));
    ASSERT_NE(w, nullptr) << name;
    EXPECT_EQ(AccessibleName(w), QString::fromLatin1(name)) << name;
  }
  // The labels are named by their texts, and follow them.
  for (QLabel *label : {panel->Label3(), panel->Label15(), panel->Label4()}) {
    // An accessible name set by hand would win over the text and go stale when the text changes.
    // Leaving it empty makes Qt fall back to the label's current text.
    EXPECT_TRUE(label->accessibleName().isEmpty()) << label->objectName().toStdString();
    EXPECT_EQ(AccessibleName(label), label->text()) << label->objectName().toStdString();
  }
  panel->SetLabel15(QStringLiteral("结束语音"), TChatVideoPanel::kLabel15LeftAlone);
  EXPECT_EQ(AccessibleName(panel->Label15()), QStringLiteral("结束语音"));
}

TEST(ChatVideoPanel, LabelsReportClicksAndLabel15MovesToItsPlace) {
  QWidget window;
  auto *panel = new TChatVideoPanel(&window);
  window.resize(182, 400);
  window.show();
  // Label3 starts out hidden, so it needs its own show() before it can be clicked.
  panel->Label3()->show();
  int accept = 0;
  int end = 0;
  int big = 0;
  panel->OnLabel3Click = [&] { ++accept; };
  panel->OnLabel15Click = [&] { ++end; };
  panel->OnLabel4Click = [&] { ++big; };
  // The labels get different numbers of clicks, 1, 2 and 0, so a callback wired to the wrong label
  // shows up in the counts.
  zarvelin::test::LeftClick(panel->Label3());
  zarvelin::test::LeftClick(panel->Label15());
  zarvelin::test::LeftClick(panel->Label15());
  EXPECT_EQ(accept, 1);
  EXPECT_EQ(end, 2);
  EXPECT_EQ(big, 0);

  // SetLabel15 sets text and left edge together: 79 with kLabel15LeftBeside, 12 with
  // kLabel15LeftAlone. Going to 79 and back to 12 shows that each call places the label anew.
  panel->SetLabel15(QStringLiteral("拒绝视频"), TChatVideoPanel::kLabel15LeftBeside);
  EXPECT_EQ(panel->Label15()->x(), 79);
  EXPECT_EQ(panel->Label15()->text(), QStringLiteral("拒绝视频"));
  panel->SetLabel15(QStringLiteral("取消视频"), TChatVideoPanel::kLabel15LeftAlone);
  EXPECT_EQ(panel->Label15()->x(), 12);
}

TEST(ChatVideoPanel, LabelsAreTranslatedWithTheChatWindow) {
  test::TempDir dir;
  const std::filesystem::path app = dir.path() / "app";
  std::filesystem::create_directories(app / "Lang");
  // The language files are written in GBK. Binary mode keeps "\r\n" as given on each platform, and
  // the temporary stream closes at the end of the statement, so the file is complete before it is
  // read.
  auto write = [&](const char *name, const std::string &utf8) {
    std::ofstream(app / "Lang" / name, std::ios::binary) << Utf8ToGbk(utf8);
  };
  write("Lang.ini", "[Default]\r\nLanguage=ENGLISH\r\n");
  write("ENGLISH.ini", "[ChatingForm]\r\ncaption=Chat\r\nLabel3.Caption=Accept video\r\n"
                       "Label15.Caption=End video\r\nLabel4.Caption=Big video\r\n");
  SetAppDirForTest(app);
  SetLangDeveloperMode(false);
  {
    // The inner scope destroys the form, with the panel and translator it owns, while the test's
    // application folder is still set.
    QWidget form;
    // The object name has to equal the section name [ChatingForm] in ENGLISH.ini; the keys inside
    // it then name the label and its property, as in Label3.Caption.
    form.setObjectName(QStringLiteral("ChatingForm"));
    auto *panel = new TChatVideoPanel(&form);
    auto *translator = new TMultilanguage(&form);
    panel->RegisterTranslation(*translator);
    translator->SetActive(true);
    EXPECT_EQ(panel->Label3()->text(), QStringLiteral("Accept video"));
    EXPECT_EQ(panel->Label15()->text(), QStringLiteral("End video"));
    EXPECT_EQ(panel->Label4()->text(), QStringLiteral("Big video"));
  }
  // The folder is shared by the whole process, so it is reset for later tests. The checks above
  // are EXPECTs, which do not leave the test early when they fail.
  SetAppDirForTest({});
}

} // namespace
} // namespace zarvelin
