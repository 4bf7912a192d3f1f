/*
 * Ends in QApplication::alert for an inactive window; a null pointer does nothing.
 */
#include "client/session/forms/window_alert.h"

#include <QApplication>
#include <QWidget>

namespace zarvelin {

void FlashIfInactive(QWidget *window) {
  if (window != nullptr && !window->isActiveWindow()) {
    QApplication::alert(window);
  }
}

} // namespace zarvelin
