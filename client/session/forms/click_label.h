#pragma once
// A label that runs a function when clicked (the link-like labels of the
// small windows: web-mail sign-up, home page, a card's name).
//
// Thread: UI thread.
#include <QLabel>
#include <QMouseEvent>

#include <functional>

namespace zarvelin {

class TClickLabel : public QLabel {
public:
  using QLabel::QLabel;
  std::function<void()> OnClick;

protected:
  void mouseReleaseEvent(QMouseEvent *event) override {
    QLabel::mouseReleaseEvent(event);
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) &&
        OnClick) {
      OnClick();
    }
  }
};

} // namespace zarvelin
