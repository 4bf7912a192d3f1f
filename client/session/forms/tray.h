#pragma once
// TMainTray: the main window's tray icon, with its picture (by index in the
// tray picture list), hint and menu.
//
// Where the desktop has no tray (no status notifier host, the offscreen
// platform of the tests) the icon is never created and every call only
// keeps the state, without a warning: the client then works from its main
// window alone, which stays reachable in the task bar (main_form.h).
//
// A single click pops the tray menu up after 300 ms unless a second click
// within 1000 ms makes it a double-click (TTrayClickRule,
// main_form_commands.h); the desktop's double-click runs OnDoubleClick.
//
// Thread: UI thread.
#include "client/session/main_form_commands.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class QMenu;
class QSystemTrayIcon;
class QTimer;

namespace zarvelin {

// A tool tip renders markup whenever its text looks like markup; a text that
// comes from the server (the own nickname and state) is escaped so that it
// shows as written.
QString PlainToolTip(const QString &text);

class TMainTray : public QObject {
  Q_OBJECT
public:
  // `useTray` false keeps the icon away even where a tray exists. The click
  // rule takes its time from `clock` and `timers` (null: the machine's
  // clock and Qt timers).
  explicit TMainTray(bool useTray = true, QObject *parent = nullptr, const Clock *clock = nullptr,
                     TimerService *timers = nullptr);
  ~TMainTray() override;

  // Whether an icon shows in a tray.
  bool Available() const { return icon_ != nullptr; }

  void SetPicture(int index);
  int Picture() const { return picture_; }
  void SetHint(const QString &hint);
  QString Hint() const { return hint_; }
  // The menu of a single click (not owned).
  void SetMenu(QMenu *menu);
  // The blinking of unread chat windows: the picture alternates with an
  // empty one every 500 ms until it is switched off.
  void SetBlinking(bool on);
  bool Blinking() const;

  std::function<void()> OnDoubleClick;
  // Runs before the tray menu pops up (its items follow the session).
  std::function<void()> OnMenuPopup;

  // A click on the icon at `pos` (the desktop's, or a test's).
  void Click(const QPoint &pos);
  // How often the tray menu popped up.
  int MenuPopups() const { return popups_; }

private:
  void PopUpMenu(const QPoint &pos);
  void ShowIcon(int index);

  std::unique_ptr<QSystemTrayIcon> icon_;
  QMenu *menu_ = nullptr;
  std::unique_ptr<TimerService> ownTimers_;
  std::unique_ptr<TTrayClickRule> clicks_;
  int popups_ = 0;
  QTimer *blink_ = nullptr;
  bool blinkPhase_ = false;
  int picture_ = 0;
  QString hint_;
};

} // namespace zarvelin
