// The main window's docking at a screen edge, its stay-on-top switch and
// the drag by its title panel, on the offscreen platform: the window must
// keep the place the docking or the user gave it whenever its stay-on-top
// hint changes.
#include "client/session/forms/main_form.h"

#include "main_window_rig.h"

#include "client/session/client_globals.h"
#include "client/session/client_ini.h"
#include "client/session/forms/settings_form.h"
#include "client/session/forms/window_drag.h"
#include "client/session/session_core.h"
#include "client/session/system_set.h"
#include "shared/base/clock.h"
#include "shared/base/ini_file.h"
#include "shared/base/manual_ui_dispatcher.h"
#include "shared/storage/client_database.h"
#include "tests/support/temp_dir.h"

#include <QApplication>
#include <QCheckBox>
#include <QCursor>
#include <QLabel>
#include <QMouseEvent>
#include <QScreen>

#include <gtest/gtest.h>

using namespace zarvelin;
using namespace zarvelin::testing;

namespace {

class DockTestHotKey : public TGlobalHotKey {
public:
  bool Register(std::uint32_t, Qt::KeyboardModifiers, std::int32_t) override { return true; }
  void Unregister(std::uint32_t) override {}
};

// Sends a mouse event to `w` at `local` as QApplication delivers it (a
// press a widget ignores goes on to its parents).
void SendMouse(QWidget *w, QEvent::Type type, const QPoint &local, Qt::MouseButton button,
               Qt::MouseButtons buttons) {
  QMouseEvent e(type, QPointF(local), QPointF(w->mapToGlobal(local)), button, buttons,
                Qt::NoModifier);
  QApplication::sendEvent(w, &e);
}

// The main window shown at its stored bounds (300, 150, 200 x 400), far
// from both screen edges, with system.ini's stay-on-top `front`; each case
// gets a program folder and session of its own.
class DockedWindowRig {
public:
  explicit DockedWindowRig(bool front) {
    WriteMainFormBounds(dir.path(), QRect(300, 150, 200, 400));
    db = std::make_unique<Database>(OpenClientDatabase(dir.path()));
    InitClientGlobals(globals, dir.path());
    globals.WindowsVersionText = "Linux 6.1";
    IniFile ini(dir.path() / "system.ini");
    ini.WriteBool("Common", "IsFront", front);
    ini.UpdateFile();
    TMainFormConfig c;
    c.Form.Time = &clock;
    c.HotKeys = [] { return std::make_unique<DockTestHotKey>(); };
    c.UseTray = false;
    c.DockingTimer = false; // the test ticks
    c.Quit = [] {};
    c.AutostartDir = dir.path() / "autostart";
    parts = std::make_unique<MainWindowOnCore>(globals, db.get(), ui, clock, pointer, std::move(c));
    form = parts->window.get();
    form->ShowMainWindow();
    screen = form->screen()->geometry();
    native = form->winId();
    frameWidth = form->frameGeometry().width();
  }

  // Ticks Timer1 with the pointer at `cursor` until the window's left edge
  // stops changing; returns the left edges it took (the last one once).
  std::vector<int> TickUntilStill(const QPoint &cursor) {
    QCursor::setPos(cursor);
    std::vector<int> lefts;
    for (int i = 0; i < 40; ++i) {
      form->Timer1Tick();
      const int left = form->frameGeometry().left();
      if (!lefts.empty() && lefts.back() == left) {
        break;
      }
      lefts.push_back(left);
    }
    return lefts;
  }

  // A point well away from the window and from the screen's edges.
  QPoint Away() const { return {screen.center().x() + 150, screen.bottom() - 5}; }

  bool Topmost() const { return form->windowFlags().testFlag(Qt::WindowStaysOnTopHint); }

  // The window is still the one first shown, visible, its frame's corner
  // at (left, 150), its size unchanged.
  void ExpectSameWindowAt(int left) const {
    EXPECT_TRUE(form->isVisible());
    EXPECT_EQ(form->winId(), native) << "the native window was re-created";
    EXPECT_EQ(form->pos(), QPoint(left, 150));
    EXPECT_EQ(form->size(), QSize(200, 400));
  }

  test::TempDir dir;
  ManualClock clock{1000};
  ManualUiDispatcher ui;
  TFakePointerProbe pointer;
  ClientGlobals globals;
  std::unique_ptr<Database> db;
  std::unique_ptr<MainWindowOnCore> parts;
  TfrmMainZarvelin *form = nullptr;
  QRect screen;
  WId native = 0;
  // The docking measures the frame, which is as wide as the window where
  // nothing draws a frame (an X server without a window manager), a few
  // pixels wider on the offscreen platform.
  int frameWidth = 0;
};

// The pointer goes back where it was when the case ends.
class DockingFormTest : public ::testing::Test {
protected:
  void TearDown() override { QCursor::setPos(cursorBefore_); }

private:
  QPoint cursorBefore_ = QCursor::pos();
};

} // namespace

// Slid out at the left edge the window becomes topmost without going back
// to its stored bounds, and comes back under the pointer; with stay-on-top
// off it is no longer topmost once back, with it on it stays so.
TEST_F(DockingFormTest, SlidesOutAndBackAtTheLeftEdgeKeepingItsPlace) {
  for (const bool front : {false, true}) {
    SCOPED_TRACE(front ? "stay-on-top on" : "stay-on-top off");
    DockedWindowRig rig(front);
    ASSERT_EQ(rig.form->SystemSet().IsFront, front);
    rig.ExpectSameWindowAt(300);
    ASSERT_GE(rig.frameWidth, 200);
    ASSERT_LE(rig.frameWidth, 205);
    EXPECT_EQ(rig.Topmost(), front);
    rig.form->move(0, 150);
    // 50 a tick until 5 pixels of the frame stay on the screen.
    const int out = 5 - rig.frameWidth;
    EXPECT_EQ(rig.TickUntilStill(rig.Away()), (std::vector<int>{-50, -100, -150, -200, out}));
    rig.ExpectSameWindowAt(out);
    EXPECT_TRUE(rig.Topmost());
    EXPECT_EQ(rig.form->DockedFlag(), 1);

    // The pointer touches the 5 visible pixels: back by 100 a tick.
    EXPECT_EQ(rig.TickUntilStill(QPoint(1, 300)), (std::vector<int>{out + 100, 0}));
    rig.ExpectSameWindowAt(0);
    EXPECT_EQ(rig.Topmost(), front);
    EXPECT_EQ(rig.form->DockedFlag(), front ? 1 : 0);
  }
}

TEST_F(DockingFormTest, SlidesOutAtTheRightEdgeKeepingItsPlace) {
  DockedWindowRig rig(false);
  const int right = rig.screen.right() + 1;
  const int fits = right - rig.frameWidth; // the left edge of a window just inside
  rig.form->move(fits + 1, 150);
  const std::vector<int> lefts = rig.TickUntilStill(QPoint(rig.screen.center().x() - 150, 5));
  ASSERT_FALSE(lefts.empty());
  EXPECT_EQ(lefts.front(), fits + 51) << "50 pixels out on the first tick";
  EXPECT_EQ(lefts.back(), right - 5);
  rig.ExpectSameWindowAt(right - 5);
  EXPECT_TRUE(rig.Topmost());
  EXPECT_EQ(rig.TickUntilStill(QPoint(right - 2, 300)), (std::vector<int>{right - 105, fits}));
  rig.ExpectSameWindowAt(fits);
  EXPECT_FALSE(rig.Topmost());
}

// The settings window's stay-on-top switch takes effect on OK; the main
// window, docked or not, stays where it is.
TEST_F(DockingFormTest, StayOnTopSwitchKeepsTheWindowWhereItIs) {
  struct Case {
    bool front;  // system.ini before
    int left;    // the window's left edge before
    bool docked; // slid out by the docking before OK
  };
  for (const Case &c :
       {Case{false, 40, false}, Case{true, 40, false}, Case{false, 0, true}, Case{true, 0, true}}) {
    SCOPED_TRACE(::testing::Message() << "front " << c.front << ", docked " << c.docked);
    DockedWindowRig rig(c.front);
    rig.form->move(c.left, 150);
    int left = c.left;
    if (c.docked) {
      left = rig.TickUntilStill(rig.Away()).back();
      ASSERT_EQ(left, 5 - rig.frameWidth);
    }
    rig.form->Settings().Open(2);
    TfrmSystem *settings = rig.form->Settings().Window();
    ASSERT_NE(settings, nullptr);
    ASSERT_EQ(settings->CBFront->isChecked(), c.front);
    settings->CBFront->setChecked(!c.front);
    settings->Ok();
    rig.clock.Advance(10000); // the OK's steps run one after another
    EXPECT_EQ(rig.form->SystemSet().IsFront, !c.front);
    EXPECT_EQ(rig.Topmost(), !c.front);
    rig.ExpectSameWindowAt(left);
  }
}

// A press on the title panel away from the own picture and nickname, a drag
// and a release move the window by the pointer's way; the docking leaves it
// alone until the release.
TEST_F(DockingFormTest, TitleDragMovesTheWindowAndHoldsTheDocking) {
  DockedWindowRig rig(false);
  TfrmMainZarvelin *form = rig.form;
  QLabel *signature = form->Label7;
  ASSERT_TRUE(form->pnlTitle->isAncestorOf(signature));
  ASSERT_GT(signature->height(), 0);
  const QPoint at(signature->width() / 2, signature->height() / 2);
  const QPoint from = signature->mapToGlobal(at);
  QCursor::setPos(from);

  // A right-button press, or a left click that hardly moves, is no drag.
  SendMouse(signature, QEvent::MouseButtonPress, at, Qt::RightButton, Qt::RightButton);
  EXPECT_FALSE(form->TitleDrag().Pressed());
  SendMouse(signature, QEvent::MouseButtonRelease, at, Qt::RightButton, Qt::NoButton);
  SendMouse(signature, QEvent::MouseButtonPress, at, Qt::LeftButton, Qt::LeftButton);
  EXPECT_TRUE(form->TitleDrag().Pressed());
  SendMouse(signature, QEvent::MouseMove, at + QPoint(1, 0), Qt::NoButton, Qt::LeftButton);
  EXPECT_FALSE(form->TitleDrag().Moving());
  EXPECT_EQ(form->pos(), QPoint(300, 150));
  SendMouse(signature, QEvent::MouseButtonRelease, at + QPoint(1, 0), Qt::LeftButton, Qt::NoButton);
  EXPECT_FALSE(form->TitleDrag().Pressed());

  // Dragged until the window's left edge is past the screen's: it follows
  // the pointer, and while the button is down no tick pulls it back.
  SendMouse(signature, QEvent::MouseButtonPress, at, Qt::LeftButton, Qt::LeftButton);
  const QPoint way(-340, -100);
  for (int step = 1; step <= 4; ++step) {
    const QPoint by = way * step / 4;
    SendMouse(signature, QEvent::MouseMove, signature->mapFromGlobal(from + by), Qt::NoButton,
              Qt::LeftButton);
    EXPECT_EQ(form->pos(), QPoint(300, 150) + by);
  }
  EXPECT_TRUE(form->TitleDrag().Moving());
  QCursor::setPos(from + way);
  form->Timer1Tick();
  EXPECT_EQ(form->pos(), QPoint(-40, 50));
  SendMouse(signature, QEvent::MouseButtonRelease, signature->mapFromGlobal(from + way),
            Qt::LeftButton, Qt::NoButton);
  EXPECT_FALSE(form->TitleDrag().Pressed());

  // Released with the pointer over it: the window comes into the screen,
  // then slides out once the pointer goes away.
  EXPECT_EQ(rig.TickUntilStill(from + way), (std::vector<int>{0}));
  EXPECT_EQ(rig.TickUntilStill(rig.Away()).back(), 5 - rig.frameWidth);
  EXPECT_EQ(form->pos(), QPoint(5 - rig.frameWidth, 50));
}
