#pragma once
// A person's left click on a widget, sent as the two mouse events a click
// is made of.
#include <QApplication>
#include <QMouseEvent>
#include <QPointF>
#include <QWidget>

namespace zarvelin::test {

// A left click at `at` in `w` (near its top left corner by default).
inline void LeftClick(QWidget *w, QPointF at = {2, 2}) {
  QMouseEvent press(QEvent::MouseButtonPress, at, w->mapToGlobal(at), Qt::LeftButton,
                    Qt::LeftButton, Qt::NoModifier);
  QMouseEvent release(QEvent::MouseButtonRelease, at, w->mapToGlobal(at), Qt::LeftButton,
                      Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(w, &press);
  QApplication::sendEvent(w, &release);
}

} // namespace zarvelin::test
