/*
 * Builds the main window with its session core on a temporary program folder and checks its start
 * settings, the contact tree, closing, tinting, the hot key, the showing of text from the server
 * and the switching of languages. A FormTest case first writes the client.ini or language files it
 * needs and then calls Make, which opens the database, fills the globals and creates the window on
 * them. Hot key registrations and quits are recorded instead of carried out. Two free tests check
 * text helpers without a main window.
 */
#include "client/session/forms/main_form.h"

#include "client/session/forms/theme_style.h"
#include "contact_list_test_support.h"
#include "main_window_rig.h"

#include "client/session/client_dispose.h"
#include "client/session/client_globals.h"
#include "client/session/client_ini.h"
#include "client/session/forms/contact_card.h"
#include "client/session/forms/login_dialog.h"
#include "client/session/forms/tray.h"
#include "client/session/main_form_controller.h"
#include "client/session/session_core.h"
#include "client/session/skin_tint.h"
#include "client/session/system_set.h"
#include "client/translation/lang_files.h"
#include "client/translation/multilanguage.h"
#include "shared/base/app_dir.h"
#include "shared/base/clock.h"
#include "shared/base/ini_file.h"
#include "shared/base/manual_ui_dispatcher.h"
#include "shared/storage/client_database.h"
#include "tests/support/temp_dir.h"

#include <QAbstractItemModel>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTreeView>

#include <gtest/gtest.h>

using namespace zarvelin;
using namespace zarvelin::testing;

namespace {

// Stands in for the system's hot keys: each registration is accepted and noted in a vector that
// belongs to the fixture and has to outlive this object. Unregister leaves no trace, so the vector
// keeps what was registered.
class RecordingHotKey : public TGlobalHotKey {
public:
  struct Registration {
    std::uint32_t id;
    Qt::KeyboardModifiers modifiers;
    std::int32_t key;
  };
  explicit RecordingHotKey(std::vector<Registration> *log) : log_(log) {}
  bool Register(std::uint32_t id, Qt::KeyboardModifiers m, std::int32_t key) override {
    log_->push_back({id, m, key});
    return true;
  }
  void Unregister(std::uint32_t) override {}

private:
  std::vector<Registration> *log_;
};

class FormTest : public ::testing::Test {
protected:
  // Changes one key in the case's own client.ini. Each call loads the file and writes it back, so
  // several calls add up. It belongs before Make, as the window takes its settings from the file
  // while it is built.
  void WriteIni(const std::string &section, const std::string &key, int value) {
    IniFile ini(dir.path() / "client.ini");
    ini.WriteInteger(section, key, value);
    ini.UpdateFile();
  }

  // Kept out of SetUp so that a case can prepare its files first. The database and the globals
  // come before the window because it is handed both.
  void Make() {
    db = std::make_unique<Database>(OpenClientDatabase(dir.path()));
    InitClientGlobals(globals, dir.path());
    globals.WindowsVersionText = "Linux 6.1";
    TMainFormConfig c;
    c.Form.Time = &clock;
    c.HotKeys = [this] { return std::make_unique<RecordingHotKey>(&hotKeys); };
    c.UseTray = false;
    c.DockingTimer = false;
    c.Quit = [this] { ++quits; };
    parts = std::make_unique<zarvelin::testing::MainWindowOnCore>(globals, db.get(), ui, clock,
                                                                  pointer, std::move(c));
    form = parts->window.get();
  }

  // The tree's rows as texts, children indented.
  std::vector<std::string> Rows() {
    // Read from the model rather than the view, so the rows of closed groups are listed too. Two
    // levels are enough: groups, then their contacts.
    std::vector<std::string> rows;
    QAbstractItemModel *m = form->VST->model();
    for (int r = 0; r < m->rowCount(); ++r) {
      const QModelIndex g = m->index(r, 0);
      rows.push_back(m->data(g).toString().toStdString());
      for (int c = 0; c < m->rowCount(g); ++c) {
        const QModelIndex child = m->index(c, 0, g);
        // The view finds its way up through parent(), so a child must name the very group it was
        // asked for under.
        EXPECT_EQ(m->parent(child), g);
        rows.push_back("  " + m->data(child).toString().toStdString());
      }
    }
    return rows;
  }

  // Members are destroyed from the last to the first: the window in `parts` goes while the clock,
  // the globals, the database and the hot key vector it was given still exist.
  test::TempDir dir;
  ManualClock clock{1000};
  ManualUiDispatcher ui;
  TFakePointerProbe pointer;
  ClientGlobals globals;
  std::unique_ptr<Database> db;
  std::vector<RecordingHotKey::Registration> hotKeys;
  int quits = 0;
  std::unique_ptr<zarvelin::testing::MainWindowOnCore> parts;
  TfrmMainZarvelin *form = nullptr;
};

// A contact entry that has a camera when its id is even.
TUserItem EvenIdCameraContact(std::int32_t id, const std::string &nick, std::int32_t group,
                              const std::string &state) {
  TUserItem u = Contact(id, nick, group, state);
  u.HasVideo = id % 2 == 0;
  return u;
}

// The message boxes that are open, in the order of the top-level widgets.
std::vector<QMessageBox *> OpenMessageBoxes() {
  std::vector<QMessageBox *> boxes;
  for (QWidget *w : QApplication::topLevelWidgets()) {
    if (auto *box = qobject_cast<QMessageBox *>(w)) {
      boxes.push_back(box);
    }
  }
  return boxes;
}

} // namespace

TEST_F(FormTest, CreationBuildsTheSessionOfflineWithSettingsFromClientIni) {
  WriteIni("Main", "tu", 28);
  Make();
  EXPECT_EQ(form->windowTitle(), "Zarvelin");
  EXPECT_FALSE(form->isVisible());
  EXPECT_EQ(form->Core().ClientUser().StateText, "断开");
  EXPECT_FALSE(globals.IsOnline);
  EXPECT_EQ(form->Tray().Hint(), " -- 未登录");
  EXPECT_FALSE(form->Tray().Available());
  // The one `tu` value sets both the model's picture size and the view's icon size.
  EXPECT_EQ(form->Controller().Tree().PictureSize(), 28);
  EXPECT_EQ(form->VST->iconSize(), QSize(28, 28));
  // The case writes no hot key to client.ini, so the one registered here comes from the defaults.
  ASSERT_EQ(hotKeys.size(), 1u);
  EXPECT_EQ(hotKeys[0].id, kMainHotKeyId);
  EXPECT_EQ(hotKeys[0].modifiers, Qt::ControlModifier | Qt::AltModifier);
  EXPECT_EQ(hotKeys[0].key, 68);
  // The room tree has its two fixed entries.
  QAbstractItemModel *rooms = form->KxTree->model();
  ASSERT_EQ(rooms->rowCount(), 2);
  EXPECT_EQ(rooms->data(rooms->index(0, 0)).toString(), "视频会议室");
  EXPECT_EQ(rooms->data(rooms->index(1, 0)).toString(), "我的收藏");
  EXPECT_FALSE(rooms->data(rooms->index(1, 0), Qt::DecorationRole).isNull());
}

TEST_F(FormTest, NoHotKeyWithoutAltAndCtrl) {
  WriteIni("Main", "HotKeyAlt", 0);
  WriteIni("Main", "HotKeyCtrl", 0);
  Make();
  // Both modifiers are on by default, as the case above shows; with neither of them no
  // registration is even tried.
  EXPECT_TRUE(hotKeys.empty());
}

TEST_F(FormTest, TreeShowsTheModelAndKeepsOpenGroupsAndSelectionAcrossChanges) {
  Make();
  form->Controller().BuildTrees({Group(1, "我的好友"), Group(10, "同事")},
                                {EvenIdCameraContact(2, "乙", 1, "断开"),
                                 EvenIdCameraContact(3, "丙", 1, "联机"),
                                 EvenIdCameraContact(4, "丁", 10, "隐身")});
  // A group's text counts its online contacts and all of them: 丙 is online and 乙 is not, hence
  // 1/2. 丙 also moves ahead of 乙, though given after it. 丁, in state 隐身, counts as not online,
  // hence 0/1.
  EXPECT_EQ(Rows(),
            (std::vector<std::string>{"我的好友(1/2)", "  丙", "  乙", "同事(0/1)", "  丁"}));
  QAbstractItemModel *m = form->VST->model();
  EXPECT_EQ(m->columnCount(), 2);
  const QModelIndex friends = m->index(0, 0);
  // Column 1 carries the camera picture. 丁 has the even id 4 and gets one; the first friend's row
  // is 丙 with id 3 and stays without.
  const QModelIndex colleague = m->index(0, 1, m->index(1, 0));
  EXPECT_FALSE(m->data(colleague, Qt::DecorationRole).isNull()) << "丁 has a camera";
  EXPECT_TRUE(m->data(m->index(0, 1, friends), Qt::DecorationRole).isNull());
  EXPECT_EQ(m->data(m->index(0, 0, friends), Qt::SizeHintRole).toSize().height(), 22);

  // Groups start open; closing one changes its picture and survives the
  // next change, as does the selection.
  EXPECT_TRUE(form->VST->isExpanded(friends));
  // Closed through the view, so the change has to travel back into the node's own Expanded flag.
  form->VST->setExpanded(m->index(1, 0), false);
  EXPECT_FALSE(form->Controller().Tree().GroupEntry(10)->Node->Expanded);
  form->SelectNode(form->Controller().Tree().FindContactEntry(2)->Node);
  form->Controller().AddContactEntry(EvenIdCameraContact(5, "戊", 1, "联机"));
  // The indexes are fetched anew, because a QModelIndex taken before the change, such as
  // `friends`, may no longer be valid.
  EXPECT_TRUE(form->VST->isExpanded(form->VST->model()->index(0, 0)));
  EXPECT_FALSE(form->VST->isExpanded(form->VST->model()->index(1, 0)));
  ASSERT_NE(form->SelectedNode(), nullptr);
  EXPECT_EQ(form->SelectedNode()->Contact->User.UserId, 2);
  // The newcomer lands above 丙, so the friends' rows shift while the selection stays with contact
  // 2 rather than with a row number.
  EXPECT_EQ(Rows()[1], "  戊");
}

TEST_F(FormTest, ClosingOnlyHidesAndKeepsTheBounds) {
  WriteIni("Main", "MainFormLeft", 40);
  WriteIni("Main", "MainFormTop", 50);
  WriteIni("Main", "MainFormwidth", 230);
  WriteIni("Main", "MainFormheight", 420);
  Make();
  form->ShowMainWindow();
  EXPECT_TRUE(form->isVisible());
  EXPECT_EQ(form->size(), QSize(230, 420));
  // Moved away from the stored 40, 50, so the 60, 70 read back below must have been written since.
  form->move(60, 70);
  form->close();
  // No tray here: the window is minimised, never closed.
  EXPECT_TRUE(form->isMinimized());
  EXPECT_EQ(quits, 0);
  EXPECT_EQ(ReadMainFormBounds(dir.path()).topLeft(), QPoint(60, 70));
}

TEST_F(FormTest, OwnStateShowsInLabelAndTray) {
  // Wide enough for the label to hold the whole nickname, which is compared uncut below.
  WriteIni("Main", "MainFormwidth", 600);
  Make();
  form->ShowMainWindow();
  TStateDisplay d;
  d.NicknameLabel = "爱丽丝(忙碌)";
  d.TrayPicture = 2;
  d.TrayHint = "忙碌";
  form->ShowOwnState(d);
  EXPECT_EQ(form->lblNickname->text(), "爱丽丝(忙碌)");
  EXPECT_EQ(form->Tray().Picture(), 2);
  EXPECT_EQ(form->Tray().Hint(), "忙碌");
  EXPECT_GT(form->xialalabel->x(), form->lblNickname->x());
}

TEST(FitLabelText, CutsWholeCharactersAndMarksTheCut) {
  QLabel label;
  label.setFixedWidth(1000);
  const int wide = FitLabelText(&label, "阿明(联机)");
  EXPECT_EQ(label.text(), "阿明(联机)");
  EXPECT_GT(wide, 0);
  label.setFixedWidth(80);
  const int narrow = FitLabelText(&label, "一个很长很长很长很长很长的名字(联机)");
  EXPECT_TRUE(label.text().endsWith("...")) << label.text().toStdString();
  // The full text has 19 characters. Fewer than 21 with the three dots means that at most 17 of
  // them are left, so something was really cut.
  EXPECT_LT(label.text().size(), 21);
  // The result is the width of what is shown, dots included, not that of the full text.
  EXPECT_EQ(narrow, label.fontMetrics().horizontalAdvance(label.text()));
}

TEST_F(FormTest, TintFollowsTheThemeColour) {
  // The stored number has red in its lowest byte: 0x0000FF becomes QColor(255, 0, 0), and the
  // 0xFF0000 of the next case becomes blue.
  WriteIni("DefaultColor", "DefaultColor", 0x0000FF);
  Make();
  form->RefreshTint();
  EXPECT_EQ(globals.ThemeColor, QColor(255, 0, 0));
  EXPECT_EQ(form->styleSheet(), ThemeStyleSheet(QColor(255, 0, 0)));
}

TEST_F(FormTest, TwoClientsInOneProcessKeepTheirOwnColours) {
  WriteIni("DefaultColor", "DefaultColor", 0x0000FF);
  Make();
  form->RefreshTint();

  test::TempDir otherDir;
  {
    IniFile ini(otherDir.path() / "client.ini");
    ini.WriteInteger("DefaultColor", "DefaultColor", 0xFF0000);
    ini.UpdateFile();
  }
  // The second client has a folder, globals and a database of its own; the clock, the dispatcher,
  // the pointer probe and the hot key vector are shared with the first.
  ClientGlobals otherGlobals;
  auto otherDb = std::make_unique<Database>(OpenClientDatabase(otherDir.path()));
  InitClientGlobals(otherGlobals, otherDir.path());
  TMainFormConfig c;
  c.Form.Time = &clock;
  c.HotKeys = [this] { return std::make_unique<RecordingHotKey>(&hotKeys); };
  c.UseTray = false;
  c.DockingTimer = false;
  auto other = std::make_unique<zarvelin::testing::MainWindowOnCore>(
      otherGlobals, otherDb.get(), ui, clock, pointer, std::move(c));
  other->window->RefreshTint();

  // Checked after the second window was tinted: a colour or style sheet kept for the whole process
  // would by now be blue for both.
  EXPECT_EQ(globals.ThemeColor, QColor(255, 0, 0));
  EXPECT_EQ(otherGlobals.ThemeColor, QColor(0, 0, 255));
  EXPECT_EQ(form->styleSheet(), ThemeStyleSheet(QColor(255, 0, 0)));
  EXPECT_EQ(other->window->styleSheet(), ThemeStyleSheet(QColor(0, 0, 255)));
  other.reset();
}

TEST_F(FormTest, HotKeyAsksForTheNextUnreadChat) {
  Make();
  form->HotKeyPressed(kMainHotKeyId);
  // Not the main hot key's id, so it must add no request: two presses, one record.
  form->HotKeyPressed(12345);
  ASSERT_EQ(form->RecordedChats().Requests.size(), 1u);
  EXPECT_EQ(form->RecordedChats().Requests[0].What, TChatRequestRecord::Kind::NextUnread);
  // No chat waits: the window comes forward.
  EXPECT_TRUE(form->isVisible());
}

TEST_F(FormTest, DestructionWithVisitorsAndRoomsFreesEverything) {
  Make();
  TClientUser &u = form->Core().ClientUser();
  u.UserID = 10001;
  form->Controller().BuildTrees({Group(1, "我的好友")}, {EvenIdCameraContact(2, "乙", 1, "联机")});
  TWebUserRecord v;
  v.VisitorId = 42;
  form->Controller().HandleWebUserOnline(v);
  TRoomItem room;
  room.RoomId = 5;
  room.RoomName = "大厅";
  form->Controller().HandleRoomItem(room);
  EXPECT_EQ(globals.WebUsers.Count(), 1u);
  // Destroys the window alone and leaves the globals standing, so the visitor list can still be
  // read afterwards.
  parts->window.reset();
  form = nullptr;
  EXPECT_EQ(globals.WebUsers.Count(), 0u) << "freed with the sessions";
}

TEST_F(FormTest, ServerTextShowsAsWrittenInMessageBoxesLabelsAndTheTray) {
  Make();
  const std::string link = "<a href=\"file:///etc/passwd\">x</a>";
  // A server's reason for a failed registration, with the name it echoes.
  TRegisterReply reply;
  reply.Success = false;
  reply.LoginName = "<b>bob</b>";
  reply.Reason = link;
  // Returns with its box still open, as does HandleRoomInvite below, so both boxes can be
  // inspected together.
  form->Core().ClientDispose().HandleRegisterReply(reply);
  // A room invitation names the inviter and the room.
  TRoomInvite invite;
  invite.InviterName = "<h1><font color=red>BOB</font></h1>";
  invite.RoomId = 3;
  invite.RoomName = "<img src=/dev/zero>";
  form->Controller().HandleRoomInvite(invite);

  const std::vector<QMessageBox *> boxes = OpenMessageBoxes();
  ASSERT_EQ(boxes.size(), 2u);
  std::vector<std::string> texts;
  for (QMessageBox *box : boxes) {
    texts.push_back(box->text().toStdString());
    // With Qt's default, AutoText, a text that looks like markup would be rendered as rich text
    // instead of shown as written.
    EXPECT_EQ(box->textFormat(), Qt::PlainText);
    // The box draws its text in this inner label, found by the object name Qt gives it, so the
    // format has to arrive there as well.
    const auto *label = box->findChild<QLabel *>("qt_msgbox_label");
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->textFormat(), Qt::PlainText);
    EXPECT_EQ(label->text(), box->text());
  }
  // QApplication::topLevelWidgets promises no order, so the texts are sorted before they are
  // compared.
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts,
            (std::vector<std::string>{RoomInviteText(invite), "注册用户<b>bob</b>失败," + link}));
  for (QMessageBox *box : boxes) {
    // Deleted here so that a later case listing the top-level widgets does not find them.
    delete box;
  }

  // The own nickname and signature as the server sent them.
  form->ShowNicknameLabel("<b><font size=7>SYSTEM</font></b>");
  form->ShowSignature(link);
  EXPECT_EQ(form->lblNickname->textFormat(), Qt::PlainText);
  EXPECT_EQ(form->Label7->textFormat(), Qt::PlainText);
  // The signature shows as written, cut to the title's width once shown.
  const QString shown = form->Label7->text();
  // Whether the link fits depends on the font. If it was cut, taking off the three dots must leave
  // a beginning of the original text.
  EXPECT_TRUE(shown.toStdString() == link ||
              (shown.endsWith("...") && QString::fromStdString(link).startsWith(shown.chopped(3))))
      << shown.toStdString();
}

// A tool tip has no text format to set; Qt judges by the text itself. A hint that looks like
// markup is therefore escaped and wrapped in a paragraph, which Qt then renders back to the
// characters as written. In the cases here the angle brackets become entities and the quotes stay.
TEST(TrayHint, MarkupIsEscapedPlainTextIsKept) {
  struct Case {
    QString hint;
    QString shown;
  };
  const Case cases[] = {
      {"爱丽丝(联机)", "爱丽丝(联机)"},
      {" -- 未登录", " -- 未登录"},
      {"<b>x</b>(联机)", "<p>&lt;b&gt;x&lt;/b&gt;(联机)</p>"},
      {"<a href=\"file:///etc/passwd\">x</a>",
       "<p>&lt;a href=\"file:///etc/passwd\"&gt;x&lt;/a&gt;</p>"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(PlainToolTip(c.hint).toStdString(), c.shown.toStdString());
  }
}

TEST_F(FormTest, LanguageMenuTranslatesTheOpenWindowAtOnce) {
  // The shipped language files in the program folder, Chinese current.
  std::filesystem::create_directories(dir.path() / "Lang");
  // Just these two languages are present, which is why the menu's German entry is hidden below.
  for (const char *file : {"CHINESE_SIMPLIFIED.ini", "ENGLISH.ini"}) {
    std::filesystem::copy_file(std::filesystem::path(ZARVELIN_SHIPPED_LANG_DIR) / file,
                               dir.path() / "Lang" / file);
  }
  {
    // Lang.ini names the current language and has to be in place before Make creates the window.
    IniFile lang(dir.path() / "Lang" / "Lang.ini");
    lang.WriteString("Default", "Language", "CHINESE_SIMPLIFIED");
    ASSERT_TRUE(lang.UpdateFile());
  }
  SetAppDirForTest(dir.path());
  // Undone by a destructor because a failing ASSERT leaves the function at once, and the program
  // folder, a setting of the whole process, would otherwise carry over to the next case.
  struct Restore {
    ~Restore() { SetAppDirForTest({}); }
  } restore;
  Make();
  // Reads the texts afresh on each call from six places: the menu bar, the state, contact and tray
  // menus, a label and a tool tip.
  auto texts = [this] {
    return std::vector<std::string>{
        form->menuBar()->actions().at(0)->text().toStdString(),
        form->PMState->actions().at(0)->text().toStdString(),
        form->VSTMenu->findChild<QAction *>("N28")->text().toStdString(),
        form->PopupMenu1->actions().back()->text().toStdString(),
        form->Label5->text().toStdString(),
        form->Image5->toolTip().toStdString()};
  };
  const std::vector<std::string> chinese{"菜单(&M)", "上线",     "开始对话",
                                         "退出",     "正在登陆", "个人设置"};
  EXPECT_EQ(texts(), chinese);
  EXPECT_EQ(form->windowTitle(), "Zarvelin") << "the caption names the product";

  QMenu *menu = form->Translator().LanguageMenu();
  ASSERT_NE(menu, nullptr);
  QAction *english = menu->findChild<QAction *>("English");
  QAction *simplified = menu->findChild<QAction *>("Chinese_Simplified");
  ASSERT_TRUE(english != nullptr && simplified != nullptr);
  EXPECT_TRUE(english->isVisible());
  EXPECT_FALSE(menu->findChild<QAction *>("German")->isVisible());
  EXPECT_TRUE(simplified->isChecked());

  english->trigger();
  EXPECT_EQ(texts(), (std::vector<std::string>{"&Menu", "Online", "Start a conversation", "Exit",
                                               "Logging in", "Personal settings"}));
  EXPECT_EQ(form->windowTitle(), "Zarvelin");
  // A new IniFile reads from the disk, so this shows that the choice was saved and not just
  // applied.
  EXPECT_EQ(IniFile(dir.path() / "Lang" / "Lang.ini").ReadString("Default", "Language", ""),
            "ENGLISH");

  // And back, which also puts the process's string table back.
  simplified->trigger();
  EXPECT_EQ(texts(), chinese);
}

TEST_F(FormTest, TrayOpenItemNamesTheProductInEachLanguage) {
  std::filesystem::create_directories(dir.path() / "Lang");
  for (const char *file : {"CHINESE_SIMPLIFIED.ini", "ENGLISH.ini"}) {
    std::filesystem::copy_file(std::filesystem::path(ZARVELIN_SHIPPED_LANG_DIR) / file,
                               dir.path() / "Lang" / file);
  }
  SetAppDirForTest(dir.path());
  struct Restore {
    ~Restore() {
      // The language is put back first, while the program folder is still the test's own.
      WriteCurrentLanguage("CHINESE_SIMPLIFIED");
      SetAppDirForTest({});
    }
  } restore;
  ASSERT_TRUE(WriteCurrentLanguage("CHINESE_SIMPLIFIED"));
  Make();
  // The same action is read before and after each switch, so the translation has to change it in
  // place and keep the product's name in the new text.
  QAction *open = form->PopupMenu1->findChild<QAction *>("N59");
  ASSERT_NE(open, nullptr);
  EXPECT_EQ(open->text().toStdString(), "打开 Zarvelin");
  form->Translator().LanguageMenu()->findChild<QAction *>("English")->trigger();
  EXPECT_EQ(open->text().toStdString(), "Open Zarvelin");
  form->Translator().LanguageMenu()->findChild<QAction *>("Chinese_Simplified")->trigger();
  EXPECT_EQ(open->text().toStdString(), "打开 Zarvelin");
}

TEST_F(FormTest, LoginDialogOffersTheLanguageMenu) {
  std::filesystem::create_directories(dir.path() / "Lang");
  for (const char *file : {"CHINESE_SIMPLIFIED.ini", "ENGLISH.ini"}) {
    std::filesystem::copy_file(std::filesystem::path(ZARVELIN_SHIPPED_LANG_DIR) / file,
                               dir.path() / "Lang" / file);
  }
  SetAppDirForTest(dir.path());
  struct Restore {
    ~Restore() {
      WriteCurrentLanguage("CHINESE_SIMPLIFIED");
      SetAppDirForTest({});
    }
  } restore;
  ASSERT_TRUE(WriteCurrentLanguage("CHINESE_SIMPLIFIED"));
  Make();
  // The outer optional is empty until the callback runs, the inner one when it brings no request.
  // The callback writes here by reference, so the variable must live as long as the dialog can
  // still answer.
  std::optional<std::optional<TLoginRequest>> answer;
  form->RunLoginDialog([&](std::optional<TLoginRequest> r) { answer = std::move(r); });
  // RunLoginDialog returns while the dialog is open. The QPointer turns null by itself once the
  // dialog is deleted.
  QPointer<TfrmLogin> dialog = form->LoginDialog();
  ASSERT_TRUE(dialog);
  auto *menu = dialog->findChild<QMenu *>("LanguageMenu");
  ASSERT_NE(menu, nullptr);
  EXPECT_EQ(dialog->Label1->text().toStdString(), "用户:");
  menu->findChild<QAction *>("English")->trigger();
  EXPECT_EQ(dialog->Label1->text().toStdString(), "User:");
  EXPECT_EQ(dialog->btnOK->text().toStdString(), "OK");
  EXPECT_EQ(GetCurrentLanguage(), "ENGLISH");
  // The main window, not shown yet, follows too.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::LanguageChange);
  // No event loop runs in the test, so the posted language change had to be delivered by hand
  // before this text is read.
  EXPECT_EQ(form->menuBar()->actions().at(0)->text().toStdString(), "&Menu");
  dialog->close();
  // Deferred deletes wait for an event loop; sent by hand, they remove the closed dialog now,
  // while `answer` still exists.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}
