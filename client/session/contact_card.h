#pragma once
// The contact card: a small frameless window beside the main window that
// shows the contact or web visitor under the pointer in the contact tree.
// It stands in for the full card window of the small-windows part of the
// client, with the same two entry points.
//
// Thread: UI thread.
#include "shared/protocol/session_records.h"

#include <QFrame>
#include <QPoint>
#include <QRect>
#include <QSize>

class QLabel;

namespace zarvelin {

class TWebUserPack;

// Where the card goes for a pointer at `cursor` (screen coordinates): its
// top is the pointer's y less half the card's height, never above 0; its
// left is the main window's left less the card's width when that is above
// 0, else the main window's right edge.
QPoint CardPosition(QPoint cursor, QSize card, QRect mainWindow);

class TCardForm final : public QFrame {
  Q_OBJECT
public:
  explicit TCardForm(QWidget *parent = nullptr);

  void ShowContact(const TUserItem &contact, const QImage &picture);
  void ShowWebUser(const TWebUserPack &visitor);

  // What the card shows now (tests).
  QString Title() const;
  QString Details() const;

private:
  QLabel *picture_ = nullptr;
  QLabel *title_ = nullptr;
  QLabel *details_ = nullptr;
};

} // namespace zarvelin
