/*
 * Checks the horizontal placement rule with plain numbers, and the foreground helper with a real
 * minimised widget.
 */
#include "shared/platform/widgets/foreground.h"

#include <QWidget>

#include <gtest/gtest.h>

using namespace zarvelin;

TEST(LeftInsideScreen, BringsTheWindowBackHorizontally) {
  struct Case {
    int left;
    int width;
    int screen;
    int expected;
  };
  // A right edge exactly on the screen's edge still fits: 824 + 200 = 1024 stays, while 825 is
  // moved to 1024 - 200 - 10 = 814.
  const Case cases[] = {
      {-5, 200, 1024, 10},   {-500, 200, 1024, 10}, {0, 200, 1024, 0},
      {824, 200, 1024, 824}, {825, 200, 1024, 814}, {2000, 300, 1024, 714},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(LeftInsideScreen(c.left, c.width, c.screen), c.expected)
        << c.left << " " << c.width << " " << c.screen;
  }
}

TEST(ForceForegroundWindow, RestoresAMinimisedWindowAndShowsIt) {
  EXPECT_FALSE(ForceForegroundWindow(nullptr));
  QWidget window;
  window.showMinimized();
  ASSERT_TRUE(window.isMinimized());
  const bool active = ForceForegroundWindow(&window);
  EXPECT_FALSE(window.isMinimized());
  EXPECT_TRUE(window.isVisible());
  // The desktop may refuse activation, so the result only has to agree with the window's state.
  EXPECT_EQ(active, window.isActiveWindow());
}
