/*
 * Checks what ShowAfterUnreadChats does to a hidden main window whose tray is blinking. The window
 * becomes visible, the blinking ends and the tray picture is refreshed; a window pushed past the
 * left or right edge comes back to 10 pixels inside it. The rig builds the window and its core
 * over a temporary folder, with a clock and a dispatcher run by the test.
 */
#include "main_window_rig.h"

#include "client/session/client_globals.h"
#include "client/session/forms/main_form.h"
#include "client/session/forms/tray.h"
#include "client/session/session_core.h"
#include "shared/base/clock.h"
#include "shared/base/manual_ui_dispatcher.h"
#include "shared/platform/hot_key.h"
#include "shared/storage/client_database.h"
#include "tests/support/temp_dir.h"

#include <QScreen>

#include <gtest/gtest.h>

using namespace zarvelin;

namespace {

class RecordingHotKeys : public TGlobalHotKey {
public:
  bool Register(std::uint32_t, Qt::KeyboardModifiers, std::int32_t) override { return true; }
  void Unregister(std::uint32_t) override {}
};

} // namespace

TEST(MainWindowAfterUnreadChats, ComesBackIntoTheScreenShownWithTheTrayStill) {
  test::TempDir dir{"zv_unread"};
  ManualClock clock{1000};
  ManualUiDispatcher ui;
  TFakePointerProbe pointer;
  ClientGlobals globals;
  InitClientGlobals(globals, dir.path());
  globals.WindowsVersionText = "Linux 6.1";
  auto db = std::make_unique<Database>(OpenClientDatabase(dir.path()));
  TMainFormConfig c;
  c.Form.Time = &clock;
  c.HotKeys = [] { return std::make_unique<RecordingHotKeys>(); };
  c.UseTray = false;
  c.Quit = [] {};
  {
    // The inner block ends the rig, whose destructor stops the dispatcher, while the dispatcher,
    // clock and database declared outside still exist.
    zarvelin::testing::MainWindowOnCore parts(globals, db.get(), ui, clock, pointer, std::move(c));
    TfrmMainZarvelin &form = *parts.window;
    form.Core().ClientUser().Nickname = "爱丽丝";
    // Picture 1 differs from the 4 expected below, so the later check proves a refresh.
    form.Tray().SetPicture(1);
    form.Tray().SetBlinking(true);
    ASSERT_TRUE(form.Tray().Blinking());
    ASSERT_FALSE(form.isVisible());

    form.ShowAfterUnreadChats();
    EXPECT_TRUE(form.isVisible());
    EXPECT_FALSE(form.Tray().Blinking());
    // The own-state display was refreshed: the tray shows the offline
    // picture of a session that is not logged in.
    EXPECT_EQ(form.Tray().Picture(), 4);

    // Off the screen to the left, then to the right.
    form.move(-300, 40);
    form.ShowAfterUnreadChats();
    EXPECT_EQ(form.frameGeometry().left(), 10);
    const int screenWidth = form.screen()->geometry().width();
    // Leaves 20 pixels visible. On a screen 800 wide with a frame of 300, left goes from 780 to
    // 800 - 300 - 10 = 490.
    form.move(screenWidth - 20, 40);
    form.ShowAfterUnreadChats();
    EXPECT_EQ(form.frameGeometry().left(), screenWidth - form.frameGeometry().width() - 10);
    form.Core().Shutdown();
  }
  ui.Stop();
}
