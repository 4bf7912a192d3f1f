#pragma once
// TLoginController: the session's life cycle as the user sees it, without
// widgets. Login at start and automatic login, what follows each login
// outcome, the login timeout, the keepalive, the idle-away check, the
// own-state menu with relogin, automatic reconnection after a lost link,
// and the ways out (exit, change of user, update).
//
// Its four timers run from the session's TimerService:
//   login timer     1000 ms   the 21st tick without a reply is a timeout
//   keepalive     30000 ms   marker, code 99 and the own user id
//   idle timer     1000 ms   idle-away and the contact card check
//   reconnect    120000 ms   silent login while the link is down
//
// The main window's messages (login failed, go offline, close client) are
// posted through the UI dispatcher, so they run after the handler that
// posted them, as queued window messages did.
//
// Thread: UI thread.
#include "client/session/client_request.h"
#include "client/session/presence.h"
#include "shared/base/clock.h"
#include "shared/protocol/session_records.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace zarvelin {

struct ClientGlobals;
class TClientUser;
class TContactTreeView;
class TDesktop;
class TLoginUsers;
class TMainWindowView;
class TNoticeWindows;
class TPointerProbe;
class TSystemSet;
class UiDispatcher;

// A timer that is either running or not, as the form timers were: starting
// a running timer changes nothing, Tag counts what its owner wants.
class TSessionTimer {
public:
  TSessionTimer(TimerService &service, Millis intervalMs, std::function<void()> onTick);
  ~TSessionTimer();
  TSessionTimer(const TSessionTimer &) = delete;
  TSessionTimer &operator=(const TSessionTimer &) = delete;

  void Start();
  void Stop();
  bool Running() const { return id_ != 0; }
  int Tag = 0;

private:
  TimerService &service_;
  Millis interval_;
  std::function<void()> onTick_;
  TimerId id_ = 0;
};

// The login request of the login dialog and of automatic login: the name
// without trailing blanks (cut to 20), the lower-case hex MD5 of the
// password's GBK bytes without trailing blanks, "隐身" or "联机", the device
// flags and the client version. The Windows version text is added by
// TClientRequest::Login.
TLoginRequest BuildLoginRequest(const std::string &loginName, const std::string &password,
                                bool invisible, const TClientUser &clientUser);

// What the controller uses of the session.
struct TLoginControllerDeps {
  std::filesystem::path AppDir;
  ClientGlobals &Globals;
  TSystemSet &SystemSet;
  TClientUser &ClientUser;
  TClientRequest &ClientRequest;
  TLoginUsers &LoginUsers;
  UiDispatcher &Ui;
  TimerService &Timers;
  TPointerProbe *Pointer; // null: the idle check sees no pointer
  TMainWindowView &MainWindow;
  TContactTreeView &ContactTree;
  TNoticeWindows &Notices;
  TDesktop &Desktop;
  // The session's tear-down (exit, change of user, a cancelled dialog).
  std::function<void()> Shutdown;
};

class TLoginController final : public TLoginSteps {
public:
  static constexpr Millis kLoginTickMs = 1000;
  static constexpr int kLoginTimeoutTicks = 20; // timeout on the tick after this many
  static constexpr Millis kKeepAliveMs = 30000;
  static constexpr Millis kIdleTickMs = 1000;
  static constexpr Millis kReconnectMs = 120000;

  explicit TLoginController(TLoginControllerDeps deps);
  ~TLoginController() override;
  TLoginController(const TLoginController &) = delete;
  TLoginController &operator=(const TLoginController &) = delete;

  // Login at start: AutoLogin when [Common] IsLoginSelf is on, else the
  // login dialog (cancel ends the program).
  void StartAtLaunch();
  // Logs in with the newest remembered login; without one nothing (the tray
  // icon stays) or, where there is no tray icon, the login dialog.
  void AutoLogin();
  // Sends a login request (dialog, automatic, relogin, reconnect).
  void Login(const TLoginRequest &request);

  // TLoginSteps
  void LoginSent() override;
  void LoginNotConnected() override;

  // The window messages, posted and handled.
  void PostLoginFailed(bool timeout);
  void PostGoOffline();
  void PostCloseClient(bool startUpdater);
  void LoginFailed(bool timeout);
  void CloseClient(bool startUpdater);

  void GoOffline();
  void GoOnline();
  void RefreshStateDisplay();
  // The state items' click (tags of presence.h).
  void ChangeStatelick(int tag);
  // "自定义": `text` (cut to 20 characters) goes out as the own state text
  // and is shown; nothing while offline.
  void ChangeCustomState(const std::string &text);
  // "退出": ends the session and the program.
  void Exit();
  // "更改用户登陆": automatic login off, then the program starts again.
  void ChangeUser();

  // The link lost its connection (the reader's report).
  void ConnectionLost();

  // Timer ticks, public for the timers only.
  void Timer2Timer();
  void ActiveTimerTimer();
  void LeaveTimerTimer();
  void Timer3Timer();

  TSessionTimer &LoginTimer() { return loginTimer_; }
  TSessionTimer &KeepAliveTimer() { return keepAliveTimer_; }
  TSessionTimer &IdleTimer() { return idleTimer_; }
  TSessionTimer &ReconnectTimer() { return reconnectTimer_; }

  // The state text last shown other than "断开".
  const std::string &LastStateText() const { return lastStateText_; }

  // Tear-down of the main window's session part, once (TSessionCore).
  void StopAllTimers();

private:
  void SendOwnState(const std::string &state);
  void Post(std::function<void()> work);
  // The digest of a remembered login: of its kept password, else the
  // session's PasswordHash.
  std::string RememberedDigest(const std::string &loginName);
  // Shows the login dialog unless it is up; OK logs in, cancel ends the
  // program (after the session's tear-down when `shutDownOnCancel`).
  void ShowLoginDialog(bool shutDownOnCancel);

  TLoginControllerDeps deps_;
  TSessionTimer loginTimer_;
  TSessionTimer keepAliveTimer_;
  TSessionTimer idleTimer_;
  TSessionTimer reconnectTimer_;
  TIdleAway idle_;
  std::string lastStateText_;
  bool loginDialogOpen_ = false;
  // A reconnect's login is waiting for its connect.
  bool reconnecting_ = false;
  // Posted work holds a weak reference, so work still queued when the
  // controller is gone does nothing.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

} // namespace zarvelin
