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
// makes it a double-click, which runs OnDoubleClick instead.
//
// Thread: UI thread.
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
  // `useTray` false keeps the icon away even where a tray exists.
  explicit TMainTray(bool useTray = true, QObject *parent = nullptr);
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

private:
  void Clicked();
  void ShowIcon(int index);

  std::unique_ptr<QSystemTrayIcon> icon_;
  QMenu *menu_ = nullptr;
  QTimer *singleClick_ = nullptr;
  QTimer *blink_ = nullptr;
  bool blinkPhase_ = false;
  int picture_ = 0;
  QString hint_;
};

} // namespace zarvelin
