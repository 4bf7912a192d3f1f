// The login dialog and the main window on the offscreen platform, logging
// in to the stand-in server through the Qt UI dispatcher.
#include "../main_window_rig.h"
#include "client/session/client_globals.h"
#include "client/session/forms/login_dialog.h"
#include "client/session/forms/main_form.h"
#include "client/session/forms/tray.h"
#include "client/session/session_core.h"
#include "servers/messaging/messaging_server.h"
#include "shared/base/clock.h"
#include "shared/base/ini_file.h"
#include "shared/base/qt_ui_dispatcher.h"
#include "shared/storage/client_database.h"
#include "tests/support/temp_dir.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <gtest/gtest.h>

using namespace zarvelin;

// Showing widgets loads the font configuration once per process; the
// library keeps that cache until exit on purpose.
extern "C" const char *__lsan_default_suppressions() {
  // LeakSanitizer finds this hook by its C name, so it must stay outside the unnamed namespace.
  // The pattern drops leaks whose call stack passes through that library; others are still
  // reported.
  return "leak:libfontconfig.so\n";
}

namespace {

// Runs Qt's events on the calling thread in slices of at most 5 ms until done() holds, and returns
// false once limitMs has passed. The condition is tested first, so if it already holds no event is
// processed.
bool ProcessUntil(const std::function<bool()> &done, int limitMs = 10000) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > limitMs) {
      return false;
    }
    QApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  return true;
}

// The main window of a test on its session core: no tray, no hot key, a
// quit that only counts.
struct TestWindow {
  // The window keeps using the objects passed in, so they must outlive it; the tests get this by
  // creating the rig first.
  TestWindow(ClientGlobals &globals, Database &db, UiDispatcher &ui, ManualClock &clock,
             TPointerProbe &pointer, int &quits)
      : parts(globals, &db, ui, clock, pointer, Config(clock, quits), Devices()),
        window(*parts.window) {}
  // The result holds the clock's address and a reference to quits, not copies.
  static TMainFormConfig Config(ManualClock &clock, int &quits) {
    TMainFormConfig c;
    c.Form.Time = &clock;
    c.HotKeys = [] { return CreateNoHotKey(); };
    c.UseTray = false;
    c.Quit = [&quits] { ++quits; };
    return c;
  }
  // Answers no for both devices, so the result does not depend on the machine's hardware.
  static TDeviceQueries Devices() {
    TDeviceQueries d;
    d.HasAudio = [] { return false; };
    d.HasVideo = [] { return false; };
    return d;
  }
  // Must be declared before window, which is bound to *parts.window while the members are
  // initialised in declaration order.
  zarvelin::testing::MainWindowOnCore parts;
  TfrmMainZarvelin &window;
};

// A program folder with its database and globals, and what a test window
// runs on.
struct LoginWindowRig {
  explicit LoginWindowRig(const char *folder) : dir(folder), db(OpenClientDatabase(dir.path())) {
    InitClientGlobals(globals, dir.path());
  }
  // Declared before db, which is opened inside this folder; in reverse order the database is then
  // closed before the folder is removed.
  test::TempDir dir;
  Database db;
  ClientGlobals globals;
  TFakePointerProbe pointer;
  QtUiDispatcher ui;
  ManualClock clock;
  int quits = 0;
};

} // namespace

TEST(LoginWindowE2E, FilledDialogLogsInAndTheMainWindowGoesOnline) {
  messaging::MessagingServer server(messaging::DemoFixture());
  ASSERT_TRUE(server.Start(0));
  LoginWindowRig rig("zv_loginwin");
  {
    // The server's port is known only after Start(0), so the settings are written here, before the
    // window and its core exist. The inner block ends the IniFile's use before they read the file.
    IniFile ini(rig.dir.path() / "system.ini");
    ini.WriteString("Network", "CurrentServer", "127.0.0.1");
    ini.WriteInteger("Network", "CurrentPort", server.Port());
    ini.WriteInteger("Network", "ProxyType", 1);
    ini.UpdateFile();
  }

  {
    // The window lives in its own block so that the checks after it can see what its destruction
    // does to the session.
    TestWindow test(rig.globals, rig.db, rig.ui, rig.clock, rig.pointer, rig.quits);
    TfrmMainZarvelin &window = test.window;
    TSessionCore *core = &window.Core();
    core->Start();

    TfrmLogin *dialog = window.LoginDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(dialog->windowTitle(), "Zarvelin登陆");
    EXPECT_FALSE(window.isVisible());

    dialog->CBLoginName->setEditText("alice");
    dialog->edtPassword->setText("alice123");
    dialog->CBSaveAccount->setChecked(true);
    dialog->btnOK->click();

    // Clicking OK only begins the login; the replies arrive through the UI dispatcher, so events
    // must run until the label shows the nickname and state.
    ASSERT_TRUE(ProcessUntil([&] { return window.lblNickname->text() == "爱丽丝(联机)"; }))
        << window.lblNickname->text().toStdString();
    EXPECT_TRUE(window.isVisible());
    EXPECT_TRUE(rig.globals.IsOnline);
    // The tray keeps its picture number even though UseTray is false here.
    EXPECT_EQ(window.Tray().Picture(), 1);
    EXPECT_EQ(window.Label7->text(), "你好");
    EXPECT_TRUE(server.IsOnline(10001));
    // The dialog is let go through the event loop and may still exist when the label changes.
    ASSERT_TRUE(ProcessUntil([&] { return window.LoginDialog() == nullptr; }));

    // The login was remembered with its password.
    auto row = core->LoginUsers().Find("alice");
    ASSERT_TRUE(row);
    EXPECT_TRUE(row->IsSave);
    EXPECT_EQ(core->LoginUsers().Password(*row), "alice123");

    // The state menu of the window sends the state.
    window.PMState->findChild<QAction *>("PMBusy")->trigger();
    // The label changes at once on the click, while the server learns the state later and has to
    // be waited for.
    EXPECT_EQ(window.lblNickname->text(), "爱丽丝(忙碌)");
    ASSERT_TRUE(ProcessUntil([&] { return server.StateText(10001) == "忙碌"; }));
  }
  // The window's end ended the session.
  EXPECT_TRUE(server.WaitForOnline(10001, false));
  // Stops the dispatcher and then gives the socket listeners up to ten seconds to end, before the
  // rig and the server are destroyed.
  rig.ui.Stop();
  TSocketListen::WaitAllEnded(std::chrono::seconds(10));
  EXPECT_EQ(rig.quits, 0);
}

// A name of blanks counts as empty: the dialog stays open, nothing is remembered and the program
// goes on. Cancel then calls Quit exactly once, and the dialog disappears as events are processed.
TEST(LoginWindowE2E, EmptyNameIsRefusedAndCancelEndsTheProgram) {
  LoginWindowRig rig("zv_loginwin2");
  TestWindow test(rig.globals, rig.db, rig.ui, rig.clock, rig.pointer, rig.quits);
  TfrmMainZarvelin &window = test.window;
  TSessionCore *core = &window.Core();
  core->Start();

  TfrmLogin *dialog = window.LoginDialog();
  ASSERT_NE(dialog, nullptr);
  dialog->CBLoginName->setEditText("  ");
  dialog->btnOK->click();
  EXPECT_TRUE(dialog->isVisible());
  EXPECT_EQ(rig.quits, 0);
  EXPECT_TRUE(core->LoginUsers().Names().empty());

  dialog->btnCancel->click();
  EXPECT_EQ(rig.quits, 1);
  ASSERT_TRUE(ProcessUntil([&] { return window.LoginDialog() == nullptr; }));
}

TEST(LoginWindowE2E, MainWindowGoingWithTheDialogOpenEndsQuietly) {
  LoginWindowRig rig("zv_loginwin3");
  // A QPointer turns null when its object is destroyed, so it can still be tested after the window
  // is gone; a plain pointer would dangle.
  QPointer<TfrmLogin> dialog;
  {
    TestWindow test(rig.globals, rig.db, rig.ui, rig.clock, rig.pointer, rig.quits);
    TfrmMainZarvelin &window = test.window;
    window.Core().Start();
    dialog = window.LoginDialog();
    ASSERT_TRUE(dialog);
  }
  // The dialog must go with the window, and unlike Cancel this must not call Quit.
  EXPECT_FALSE(dialog);
  EXPECT_EQ(rig.quits, 0);
}
