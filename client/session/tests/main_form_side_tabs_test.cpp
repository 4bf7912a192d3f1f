/*
 * Drives a main window on a hand-moved clock and checks where its side tabs lead and how its menus
 * follow the session. SetUp puts Menu.ini and its icons into a temporary program folder before the
 * window is built; LogIn then fills in the user, the grants and the trees by hand, after which the
 * menu's tabs stand behind the fixed ones. Clicks are calls of the window's methods, and addresses
 * handed to the desktop's browser end up in `desktop.opened`.
 */
#include "client/session/forms/main_form.h"

#include "contact_list_test_support.h"
#include "desktop_test_support.h"
#include "main_window_rig.h"
#include "test_artifacts.h"

#include "client/session/client_globals.h"
#include "client/session/forms/tray.h"
#include "client/session/main_form_commands.h"
#include "client/session/session_core.h"
#include "shared/base/clock.h"
#include "shared/base/ini_file.h"
#include "shared/base/manual_ui_dispatcher.h"
#include "shared/storage/client_database.h"
#include "tests/support/temp_dir.h"

#include <QAction>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QTreeView>

#include <gtest/gtest.h>

using namespace zarvelin;
using namespace zarvelin::testing;

namespace {

// Grants each registration without asking the system, so a test run takes no key combination from
// the desktop.
class NoHotKey : public TGlobalHotKey {
public:
  bool Register(std::uint32_t, Qt::KeyboardModifiers, std::int32_t) override { return true; }
  void Unregister(std::uint32_t) override {}
};

// Writes a 24 x 24 BMP, a white 12 x 12 square centred on `color` (6 + 12 + 6 = 24). A failed save
// ends just this helper, because ASSERT_TRUE returns from the function it stands in; SetUp goes on
// with the test marked as failed.
void WriteIcon(const std::filesystem::path &file, const QColor &color) {
  QImage icon(24, 24, QImage::Format_RGB32);
  icon.fill(color);
  QPainter p(&icon);
  p.fillRect(6, 6, 12, 12, Qt::white);
  p.end();
  ASSERT_TRUE(icon.save(QString::fromStdString(file.string()), "BMP"));
}

class SideTabsTest : public ::testing::Test {
protected:
  void SetUp() override {
    const std::filesystem::path menu = dir.path() / "menu";
    std::filesystem::create_directories(menu);
    WriteIcon(menu / "a.bmp", QColor(0x30, 0x90, 0x60));
    WriteIcon(menu / "c.bmp", QColor(0x90, 0x40, 0x30));
    IniFile ini(menu / "Menu.ini");
    ini.WriteString("pages", "URL", "http://example.test/a");
    ini.WriteString("pages", "ICO", "a.bmp");
    // No b.bmp is written above, so this section gets no tab: three sections give two tabs, and
    // "rooms" takes Tag 101 right after "pages" with 100.
    ini.WriteString("gone", "URL", "http://example.test/b");
    ini.WriteString("gone", "ICO", "b.bmp");
    // Not a web address: a click on this tab brings KxTree to the front instead of the web panel.
    ini.WriteString("rooms", "URL", "kxkx");
    ini.WriteString("rooms", "ICO", "c.bmp");
    ASSERT_TRUE(ini.UpdateFile());

    db = std::make_unique<Database>(OpenClientDatabase(dir.path()));
    InitClientGlobals(globals, dir.path());
    TMainFormConfig c;
    c.Form.Time = &clock;
    c.HotKeys = [] { return std::make_unique<NoHotKey>(); };
    c.UseTray = false;
    c.DockingTimer = false;
    // The desktop's browser, as where Qt WebEngine cannot run; the pages in
    // the window are tests/web's.
    c.WebTabsInWindow = false;
    c.Quit = [] {};
    parts = std::make_unique<zarvelin::testing::MainWindowOnCore>(
        globals, db.get(), ui, clock, pointer, std::move(c), TDeviceQueries{}, &desktop);
    form = parts->window.get();
  }

  // The session ends offline: no "断开" goes to the unconnected link (whose
  // message box would outlive the test).
  void TearDown() override {
    globals.IsOnline = false;
    parts.reset();
  }

  // Puts the window in the state after a login, with no server. The ids are set before BuildTrees
  // because they go into the menu tabs' addresses.
  void LogIn() {
    TClientUser &u = form->Core().ClientUser();
    u.UserID = 10001;
    u.BaseID = "B9";
    u.Nickname = "爱丽丝";
    u.SetStateText("联机");
    form->Core().Grants.SideTabUrl1 = "javascript:alert(1)";
    form->Core().Grants.SideTabUrl2 = "file:///etc/passwd";
    globals.IsOnline = true;
    // Id and name aside, the contacts differ in the last argument, 1 against 0; the menu test sees
    // N10 offer to allow messages from the first and to block them from the second.
    form->Controller().BuildTrees(
        {Group(1, "我的好友"), Group(3, "最近联系人")},
        {Contact(20001, "小王", 1, "联机", 1), Contact(20002, "小李", 1, "联机", 0)});
  }

  test::TempDir dir;
  ManualClock clock{1000};
  ManualUiDispatcher ui;
  TFakePointerProbe pointer;
  ClientGlobals globals;
  RecordingBrowser desktop;
  // Declared before `parts`, which is given a plain pointer to it, so it is destroyed later.
  std::unique_ptr<Database> db;
  std::unique_ptr<zarvelin::testing::MainWindowOnCore> parts;
  TfrmMainZarvelin *form = nullptr;
};

} // namespace

// Image12Click takes a tab's Tag: 1 to 3 for the fixed tabs, 100 upwards for those of Menu.ini.
TEST_F(SideTabsTest, MenuIniTabsFollowTheFixedOnesAndLeadWhereTheirAddressSays) {
  ASSERT_EQ(form->SideTabs().size(), 3u) << "no menu tabs before a login";
  LogIn();
  const std::vector<TSideTab> &tabs = form->SideTabs();
  ASSERT_EQ(tabs.size(), 5u);
  EXPECT_EQ(tabs[3].Tag, 100);
  // The next tab's top is 36 lower (108 + 36 = 144) while this background is 43 high, so it
  // reaches 7 pixels into the next one. The icon sits 3 right of and 5 below the background's
  // corner.
  EXPECT_EQ(tabs[3].Background->geometry(), QRect(5, 108, 28, 43));
  EXPECT_EQ(tabs[3].Icon->geometry(), QRect(8, 113, 24, 24));
  EXPECT_EQ(tabs[3].Address, "http://example.test/a?UserID=10001&BaseID=B9");
  EXPECT_EQ(tabs[4].Tag, 101);
  EXPECT_EQ(tabs[4].Background->geometry().top(), 144);
  EXPECT_EQ(tabs[4].Address, "kxkx?UserID=10001&BaseID=B9");
  EXPECT_FALSE(tabs[4].Icon->pixmap().isNull());

  // The next building of the trees keeps the tabs as they are.
  form->Controller().BuildTrees({Group(1, "我的好友")}, {});
  // Added a second time, the two menu tabs would make 7.
  EXPECT_EQ(form->SideTabs().size(), 5u);

  form->Image12Click(100);
  EXPECT_EQ(form->FrontPage(), form->pnlWeb);
  EXPECT_EQ(form->WebPanelAddress().toStdString(), tabs[3].Address);
  form->Image12Click(101);
  EXPECT_EQ(form->FrontPage(), form->KxTree);
  // Only http and https reach the browser; the panel shows the address.
  form->Image12Click(2);
  EXPECT_EQ(form->FrontPage(), form->pnlWeb);
  EXPECT_EQ(form->WebPanelAddress(), "javascript:alert(1)");
  form->Image12Click(3);
  EXPECT_EQ(form->WebPanelAddress(), "file:///etc/passwd");
  form->Image12Click(1);
  EXPECT_EQ(form->FrontPage(), form->VST);
  // Of the five clicks just the first reached the browser: 101 and 1 show trees, 2 and 3 were held
  // back by their scheme.
  EXPECT_EQ(desktop.opened, (std::vector<std::string>{tabs[3].Address}));

  // Offline the tabs do nothing.
  globals.IsOnline = false;
  // Online this click brings KxTree forward, as above, so VST staying in front shows that it was
  // ignored.
  form->Image12Click(101);
  EXPECT_EQ(form->FrontPage(), form->VST);
  globals.IsOnline = true;

  // The picture of the window with its side tabs, a menu tab selected.
  form->Image12Click(100);
  form->Image12Click(1);
  form->resize(240, 520);
  form->show();
  // A signature wider than the title is cut with "..." once shown.
  form->ShowSignature(std::string(200, 'w'));
  EXPECT_TRUE(form->Label7->text().endsWith("..."));
  EXPECT_LT(form->Label7->text().size(), 200);
  form->ShowSignature("今天也要加油");
  EXPECT_EQ(form->Label7->text(), "今天也要加油");
  EXPECT_TRUE(zarvelin::testing::SaveWindowPicture(*form, "main_window_side_tabs"));
  form->hide();
}

TEST_F(SideTabsTest, PopupTrayAndStateMenusFollowTheSession) {
  LogIn();
  auto item = [this](const char *name) { return form->findChild<QAction *>(name); };
  TContactTreeModel &tree = form->Controller().Tree();
  form->SelectNode(tree.FindContactEntry(20001)->Node);
  // The menu is set up for the node selected at this moment, so each new selection needs another
  // call before the items are read.
  form->PrepareVSTMenu();
  EXPECT_EQ(item("N10")->text(), "允许该联系人消息");
  EXPECT_EQ(item("N43")->text(), "显示大头像");
  EXPECT_FALSE(item("N4")->isVisible());
  EXPECT_TRUE(item("N31")->isEnabled());
  EXPECT_TRUE(form->N38->isEnabled());
  form->SelectNode(tree.FindContactEntry(20002)->Node);
  form->PrepareVSTMenu();
  EXPECT_EQ(item("N10")->text(), "阻止该联系人的消息");
  form->SelectNode(tree.GroupEntry(1)->Node);
  form->PrepareVSTMenu();
  EXPECT_FALSE(item("N31")->isEnabled());
  EXPECT_FALSE(item("N34")->isEnabled()) << "group 1 is not the user's own";
  EXPECT_TRUE(item("N33")->isEnabled());

  // A single click on the tray shows its menu 300 ms later, with the
  // session's items on while online.
  form->Tray().Click(QPoint(50, 50));
  // One millisecond short of the delay, then the last one: 299 + 1 pins it to exactly 300.
  clock.Advance(299);
  EXPECT_EQ(form->Tray().MenuPopups(), 0);
  clock.Advance(1);
  EXPECT_EQ(form->Tray().MenuPopups(), 1);
  EXPECT_TRUE(item("ge1")->isEnabled());
  form->PopupMenu1->close();
  globals.IsOnline = false;
  form->PrepareTrayMenu();
  EXPECT_FALSE(item("ge1")->isEnabled());
  EXPECT_FALSE(item("N26")->isEnabled());

  // Window message 5129: the state menu a second later.
  form->PopStateMenuLater();
  clock.Advance(999);
  EXPECT_FALSE(form->PMState->isVisible());
  clock.Advance(1);
  EXPECT_TRUE(form->PMState->isVisible());
  form->PMState->close();
}
