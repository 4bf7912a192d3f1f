/*
 * Drives a desktop tray icon from a small state of picture, blink phase and hint, which is kept up
 * to date even when no icon exists. Left clicks go through the click rule, which decides whether
 * the menu pops up, while a context click pops it up directly. Blinking swaps the shown picture on
 * a timer and leaves the chosen one untouched, so it can be put back afterwards.
 */
#include "client/session/forms/tray.h"

#include "client/session/contact_picture.h"
#include "shared/base/qt_timer_service.h"

#include <QCursor>
#include <QIcon>
#include <QMenu>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QTextDocument>
#include <QTimer>

namespace zarvelin {

QString PlainToolTip(const QString &text) {
  // Escaping is applied only to text that looks like markup: "<b>Tom</b>" is escaped and shows its
  // tags, while "Tom" passes through unchanged.
  return Qt::mightBeRichText(text) ? Qt::convertFromPlainText(text, Qt::WhiteSpaceNormal) : text;
}

namespace {
constexpr int kTrayPictureSize = 22;
constexpr int kBlinkIntervalMs = 500;
// Index 3 of the tray pictures is free: the blink's empty phase.
constexpr int kBlinkPicture = 3;
} // namespace

TMainTray::TMainTray(bool useTray, QObject *parent, const Clock *clock, TimerService *timers)
    : QObject(parent) {
  if (timers == nullptr) {
    ownTimers_ = std::make_unique<QtTimerService>();
    timers = ownTimers_.get();
  }
  clicks_ = std::make_unique<TTrayClickRule>(clock != nullptr ? *clock : SystemClock(), *timers);
  clicks_->PopUp = [this](const QPoint &pos) { PopUpMenu(pos); };
  blink_ = new QTimer(this);
  blink_->setInterval(kBlinkIntervalMs);
  connect(blink_, &QTimer::timeout, this, [this] {
    // The phase flips before drawing, so the first tick after a start shows the empty picture.
    // picture_ is read at each tick and may change during a blink.
    blinkPhase_ = !blinkPhase_;
    ShowIcon(blinkPhase_ ? kBlinkPicture : picture_);
  });
  if (useTray && QSystemTrayIcon::isSystemTrayAvailable()) {
    icon_ = std::make_unique<QSystemTrayIcon>();
    connect(icon_.get(), &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
              if (reason == QSystemTrayIcon::Trigger) {
                Click(QCursor::pos());
              } else if (reason == QSystemTrayIcon::DoubleClick) {
                // Where the desktop reports the second press only as a
                // double-click, it still cancels the first one's menu.
                Click(QCursor::pos());
                if (OnDoubleClick) {
                  OnDoubleClick();
                }
              } else if (reason == QSystemTrayIcon::Context) {
                PopUpMenu(QCursor::pos());
              }
            });
    // The picture is set before show(), because Qt expects a tray icon to have one when it becomes
    // visible.
    SetPicture(picture_);
    icon_->show();
  }
}

TMainTray::~TMainTray() {
  // The rule's timer goes before the timer service that runs it.
  clicks_.reset();
}

void TMainTray::Click(const QPoint &pos) {
  clicks_->Click(pos);
}

void TMainTray::PopUpMenu(const QPoint &pos) {
  // Counted even when no menu is set.
  ++popups_;
  if (OnMenuPopup) {
    OnMenuPopup();
  }
  if (menu_ != nullptr) {
    menu_->popup(pos);
  }
}

void TMainTray::SetPicture(int index) {
  picture_ = index;
  // In the empty phase the new picture is only remembered; the next tick, or the end of the
  // blinking, draws it.
  if (!blinkPhase_) {
    ShowIcon(index);
  }
}

void TMainTray::ShowIcon(int index) {
  if (icon_) {
    icon_->setIcon(QIcon(QPixmap::fromImage(DrawTrayPicture(index, kTrayPictureSize))));
  }
}

void TMainTray::SetBlinking(bool on) {
  // A repeated request changes nothing; calling start() on the running timer would begin its
  // interval anew and delay the next flip.
  if (on == blink_->isActive()) {
    return;
  }
  if (on) {
    blink_->start();
    return;
  }
  blink_->stop();
  // Blinking may stop in the empty phase, so the phase is reset and the real picture drawn again.
  blinkPhase_ = false;
  ShowIcon(picture_);
}

bool TMainTray::Blinking() const {
  return blink_->isActive();
}

void TMainTray::SetHint(const QString &hint) {
  // Hint() gives back the text as it was set; the escaped form goes only to the icon.
  hint_ = hint;
  if (icon_) {
    icon_->setToolTip(PlainToolTip(hint));
  }
}

void TMainTray::SetMenu(QMenu *menu) {
  menu_ = menu;
}

} // namespace zarvelin
