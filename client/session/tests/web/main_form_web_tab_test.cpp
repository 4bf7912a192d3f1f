// The main window's web side tabs show their page in the window (Qt
// WebEngine): made at the first web tab, http and https only, new windows
// from a person's click to the desktop's browser.
#include "client/session/forms/main_form.h"
#include "client/session/forms/web_tab_view.h"

#include "../desktop_test_support.h"
#include "../main_window_rig.h"

#include "client/session/client_globals.h"
#include "servers/web/web_server.h"
#include "shared/base/clock.h"
#include "shared/base/manual_ui_dispatcher.h"
#include "shared/storage/client_database.h"
#include "tests/support/qt_pump.h"
#include "tests/support/temp_dir.h"

#include <QApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QWebEngineView>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>

using namespace zarvelin;
using namespace zarvelin::testing;
using namespace std::chrono_literals;

namespace {

// Qt WebEngine shares its contexts with the widgets only when asked before
// the application object exists.
[[maybe_unused]] const bool kShareContexts = [] {
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  return true;
}();

// A person's click of the left button at `at` in `w`.
void Click(QWidget *w, QPoint at) {
  const QPointF p(at);
  QMouseEvent press(QEvent::MouseButtonPress, p, w->mapToGlobal(p), Qt::LeftButton, Qt::LeftButton,
                    Qt::NoModifier);
  QMouseEvent release(QEvent::MouseButtonRelease, p, w->mapToGlobal(p), Qt::LeftButton,
                      Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(w, &press);
  QApplication::sendEvent(w, &release);
}

class NoHotKey : public TGlobalHotKey {
public:
  bool Register(std::uint32_t, Qt::KeyboardModifiers, std::int32_t) override { return true; }
  void Unregister(std::uint32_t) override {}
};

class WebTabTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::ofstream(web.path() / "tab.html")
        << "<html><head><title>第一页</title></head><body style='margin:0'>"
           "<a id=out href='/new.html' target=_blank "
           "style='display:block;width:300px;height:200px;background:#0c0'>新窗口</a>"
           "</body></html>";
    std::ofstream(web.path() / "new.html") << "<html><body>new</body></html>";
    ASSERT_TRUE(server.Start(0));
    db = std::make_unique<Database>(OpenClientDatabase(dir.path()));
    InitClientGlobals(globals, dir.path());
  }
  void TearDown() override {
    globals.IsOnline = false;
    parts.reset();
    server.Stop();
  }

  TfrmMainZarvelin *MakeForm() {
    TMainFormConfig c;
    c.Form.Time = &clock;
    c.HotKeys = [] { return std::make_unique<NoHotKey>(); };
    c.UseTray = false;
    c.DockingTimer = false;
    c.Quit = [] {};
    parts = std::make_unique<MainWindowOnCore>(globals, db.get(), ui, clock, pointer, std::move(c),
                                               TDeviceQueries{}, &desktop);
    TfrmMainZarvelin *form = parts->window.get();
    TClientUser &u = form->Core().ClientUser();
    u.UserID = 10001;
    u.BaseID = "B9";
    u.Nickname = "爱丽丝";
    form->Core().Grants.SideTabUrl1 = server.Url("/tab.html");
    form->Core().Grants.SideTabUrl2 = "javascript:document.title='x'";
    globals.IsOnline = true;
    form->Controller().BuildTrees({}, {});
    form->resize(320, 560);
    form->show();
    // Showing the window draws the offline state; the tabs act online only.
    globals.IsOnline = true;
    return form;
  }

  test::TempDir dir{"webtab"};
  test::TempDir web{"webtab-site"};
  web::WebServer server{web.path()};
  ManualClock clock{1000};
  ManualUiDispatcher ui;
  TFakePointerProbe pointer;
  ClientGlobals globals;
  RecordingBrowser desktop;
  std::unique_ptr<Database> db;
  std::unique_ptr<MainWindowOnCore> parts;
};

TEST_F(WebTabTest, TabPagesShowInTheWindowOverHttpOnly) {
  TfrmMainZarvelin *form = MakeForm();
  // No engine before the first web tab.
  EXPECT_EQ(form->WebTab, nullptr);
  EXPECT_TRUE(form->findChildren<QWebEngineView *>().isEmpty());

  form->Image12Click(2);
  ASSERT_NE(form->WebTab, nullptr);
  EXPECT_EQ(form->FrontPage(), form->pnlWeb);
  QLabel *connecting = form->WebTab->Connecting();
  EXPECT_EQ(connecting->text(), "正在连接.");
  EXPECT_TRUE(connecting->isVisible());
  QWebEngineView *view = form->WebTab->View();
  ASSERT_TRUE(test::PumpQtUntil([&] { return view->title() == "第一页"; }, 60s))
      << view->title().toStdString();
  ASSERT_TRUE(test::PumpQtUntil([&] { return !connecting->isVisible(); }, 20s));
  EXPECT_TRUE(desktop.opened.empty());

  // A person's click on a link to a new window reaches the desktop's
  // browser; a script's window.open does not.
  // The script's window.open has run before the click: a click's activation
  // would let a script open a window right after it.
  bool scripted = false;
  view->page()->runJavaScript("window.open('/script.html'); true",
                              [&](const QVariant &) { scripted = true; });
  ASSERT_TRUE(test::PumpQtUntil([&] { return scripted; }, 20s));
  QWidget *surface = view->focusProxy();
  ASSERT_NE(surface, nullptr);
  ASSERT_TRUE(test::PumpQtUntil([&] { return surface->isVisible(); }, 20s));
  Click(surface, QPoint(100, 100));
  ASSERT_TRUE(test::PumpQtUntil([&] { return !desktop.opened.empty(); }, 20s));
  EXPECT_EQ(desktop.opened, std::vector<std::string>{server.Url("/new.html")});

  // javascript: and file: addresses load nothing: the page stays as it was
  // and the panel shows the address as text.
  form->Image12Click(3);
  EXPECT_FALSE(form->WebTab->isVisible());
  EXPECT_EQ(form->WebPanelAddress(), "javascript:document.title='x'");
  form->Core().Grants.SideTabUrl2 = "file:///etc/hostname";
  form->Image12Click(3);
  form->Image12Click(1);
  form->Image12Click(2);
  EXPECT_TRUE(form->WebTab->isVisible());
  test::PumpQtUntil([&] { return !connecting->isVisible(); }, 20s);
  EXPECT_EQ(view->title(), "第一页");
  EXPECT_EQ(view->url().scheme(), "http");
  // A navigation of the page itself to a file: address is refused too.
  view->page()->runJavaScript("location.href = 'file:///etc/hostname'");
  test::PumpQtUntil([] { return false; }, 300ms); // what a refused navigation would have shown
  EXPECT_EQ(view->url().scheme(), "http");
  EXPECT_EQ(desktop.opened.size(), 1u);
  form->hide();
}

TEST_F(WebTabTest, AsRootWithoutTheSandboxVariableTheDesktopsBrowserOpensThePage) {
  if (geteuid() != 0) {
    EXPECT_TRUE(WebEngineUsable());
    GTEST_SKIP() << "not root: Qt WebEngine runs with its sandbox";
  }
  const char *kept = std::getenv("QTWEBENGINE_DISABLE_SANDBOX");
  const std::optional<std::string> saved = kept ? std::optional<std::string>(kept) : std::nullopt;
  unsetenv("QTWEBENGINE_DISABLE_SANDBOX");
  EXPECT_FALSE(WebEngineUsable());
  TfrmMainZarvelin *form = MakeForm();
  form->Image12Click(2);
  EXPECT_EQ(form->WebTab, nullptr);
  EXPECT_EQ(desktop.opened, std::vector<std::string>{server.Url("/tab.html")});
  if (saved)
    setenv("QTWEBENGINE_DISABLE_SANDBOX", saved->c_str(), 1);
  form->hide();
}

} // namespace
