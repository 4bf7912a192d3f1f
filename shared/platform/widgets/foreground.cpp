/*
 * Brings a window to the front and computes a left edge that keeps a window on screen; the two
 * functions share no state.
 */
#include "shared/platform/widgets/foreground.h"

#include <QWidget>

namespace zarvelin {

bool ForceForegroundWindow(QWidget *window) {
  if (window == nullptr) {
    return false;
  }
  if (window->isMinimized()) {
    // Only the minimised bit is cleared, so a window that was also maximised comes back maximised.
    window->setWindowState((window->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
  }
  if (window->isVisible() && window->isActiveWindow()) {
    return true;
  }
  window->show();
  window->raise();
  window->activateWindow();
  return window->isActiveWindow();
}

int LeftInsideScreen(int left, int width, int screenWidth) {
  if (left < 0) {
    return 10;
  }
  // With left 900, width 200 and screen width 1000 the right edge is 1100, so the result is 790.
  if (left + width > screenWidth) {
    return screenWidth - width - 10;
  }
  return left;
}

} // namespace zarvelin
