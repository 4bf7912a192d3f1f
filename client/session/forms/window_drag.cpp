#include "client/session/forms/window_drag.h"

#include <QApplication>
#include <QMouseEvent>
#include <QWidget>

namespace zarvelin {

TWindowDragArea::TWindowDragArea(QWidget *area) : QObject(area), area_(area) {
  area->installEventFilter(this);
}

bool TWindowDragArea::eventFilter(QObject *watched, QEvent *event) {
  if (watched != area_) {
    return false;
  }
  switch (event->type()) {
  case QEvent::MouseButtonPress: {
    auto *mouse = static_cast<QMouseEvent *>(event);
    if (mouse->button() != Qt::LeftButton) {
      return false;
    }
    pressed_ = true;
    moving_ = false;
    pressAt_ = mouse->globalPosition().toPoint();
    // pos() of a top-level window is its frame's corner, which is what
    // move() places; with no window manager the two corners are the same.
    windowFrom_ = area_->window()->pos();
    return true;
  }
  case QEvent::MouseMove: {
    auto *mouse = static_cast<QMouseEvent *>(event);
    if (!pressed_ || !(mouse->buttons() & Qt::LeftButton)) {
      // The release went elsewhere (a popup took the pointer).
      End();
      return false;
    }
    const QPoint by = mouse->globalPosition().toPoint() - pressAt_;
    if (!moving_ && by.manhattanLength() < QApplication::startDragDistance()) {
      return true;
    }
    moving_ = true;
    area_->window()->move(windowFrom_ + by);
    return true;
  }
  case QEvent::MouseButtonRelease:
    if (static_cast<QMouseEvent *>(event)->button() == Qt::LeftButton && pressed_) {
      End();
      return true;
    }
    return false;
  case QEvent::Hide:
    End();
    return false;
  default:
    return false;
  }
}

void TWindowDragArea::End() {
  pressed_ = false;
  moving_ = false;
}

} // namespace zarvelin
