/*
 * Shows the tray icon and sorts its activations into a delayed menu, an immediate menu and the
 * double-click callback. A plain click just starts a one-shot timer; the menu opens when it runs
 * out, unless a double-click stops it first. Picture and hint are stored before the icon is
 * touched, so the getters answer the same without an icon.
 */
#include "client/session/tray.h"

#include "client/session/contact_picture.h"

#include <QCursor>
#include <QIcon>
#include <QMenu>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QTimer>

namespace zarvelin {

namespace {
constexpr int kTrayPictureSize = 22;
constexpr int kSingleClickDelayMs = 300;
} // namespace

TMainTray::TMainTray(bool useTray, QObject *parent) : QObject(parent) {
  singleClick_ = new QTimer(this);
  singleClick_->setSingleShot(true);
  singleClick_->setInterval(kSingleClickDelayMs);
  connect(singleClick_, &QTimer::timeout, this, [this] {
    if (menu_ != nullptr) {
      menu_->popup(QCursor::pos());
    }
  });
  if (useTray && QSystemTrayIcon::isSystemTrayAvailable()) {
    icon_ = std::make_unique<QSystemTrayIcon>();
    connect(icon_.get(), &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
              if (reason == QSystemTrayIcon::Trigger) {
                Clicked();
              } else if (reason == QSystemTrayIcon::DoubleClick) {
                singleClick_->stop();
                if (OnDoubleClick) {
                  OnDoubleClick();
                }
              } else if (reason == QSystemTrayIcon::Context && menu_ != nullptr) {
                menu_->popup(QCursor::pos());
              }
            });
    // The icon gets its picture before show(); picture_ still holds its initial 0 here.
    SetPicture(picture_);
    icon_->show();
  }
}

// Defined here because unique_ptr needs the complete QSystemTrayIcon, which the header just
// forward-declares.
TMainTray::~TMainTray() = default;

void TMainTray::Clicked() {
  // Starting a running timer begins the wait again: clicks at 0 and 200 ms open the menu once, at
  // 500 ms.
  singleClick_->start();
}

void TMainTray::SetPicture(int index) {
  picture_ = index;
  if (icon_) {
    icon_->setIcon(QIcon(QPixmap::fromImage(DrawTrayPicture(index, kTrayPictureSize))));
  }
}

void TMainTray::SetHint(const QString &hint) {
  hint_ = hint;
  if (icon_) {
    icon_->setToolTip(hint);
  }
}

void TMainTray::SetMenu(QMenu *menu) {
  menu_ = menu;
}

} // namespace zarvelin
