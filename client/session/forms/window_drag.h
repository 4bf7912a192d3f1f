#pragma once
// TWindowDragArea: lets the user move a top-level window by pressing the left
// button on one of its own widgets (a caption or title panel) and dragging.
//
// The window moves itself: from the press on, its frame follows the pointer
// by the distance the pointer went since the press, once that distance
// reaches the platform's drag threshold (a plain click stays a click). No
// window manager is asked, so the drag works the same under any manager and
// on an X server that has none, where the window has no title bar of its
// own to drag.
//
// Presses that a child of the area takes for itself (a button, a label that
// pops a menu up and accepts the press) never reach the area and start no
// drag; presses on plain labels and on the area's background do.
//
// Thread: UI thread.
#include <QObject>
#include <QPoint>
#include <QPointer>

class QWidget;

namespace zarvelin {

class TWindowDragArea : public QObject {
public:
  // Watches `area`; the window of `area` is the one that moves. Lives as a
  // child of `area`.
  explicit TWindowDragArea(QWidget *area);

  // The left button went down on the area and has not come up yet.
  bool Pressed() const { return pressed_; }
  // The window follows the pointer (the press moved past the threshold).
  bool Moving() const { return moving_; }

protected:
  bool eventFilter(QObject *watched, QEvent *event) override;

private:
  void End();

  QPointer<QWidget> area_;
  bool pressed_ = false;
  bool moving_ = false;
  QPoint pressAt_;    // the pointer at the press, screen coordinates
  QPoint windowFrom_; // the window's frame position at the press
};

} // namespace zarvelin
