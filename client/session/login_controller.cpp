/*
 * Drives a session from launch to exit: it builds login requests, waits for the outcome, keeps the
 * online session alive and reconnects silently. Every login goes through Login, whose result comes
 * back as LoginSent or LoginNotConnected; LoginSent starts the timeout count, and failures are
 * posted so that the dialog opens after the current handler ends. IsOnline, SilentLogin and
 * AutoReconnect in the shared globals decide what a tick, a menu click or a failed connect may do.
 * The own state text lives in the client user and must be set before RefreshStateDisplay, which
 * derives the display and the reconnect state from it.
 */
#include "client/session/login_controller.h"

#include "client/session/client_globals.h"
#include "client/session/login_users.h"
#include "client/session/safe_names.h"
#include "client/session/session_model.h"
#include "client/session/session_services.h"
#include "client/session/system_set.h"
#include "shared/base/blanks.h"
#include "shared/base/gbk.h"
#include "shared/base/md5.h"
#include "shared/base/ui_dispatcher.h"

#include <QDebug>
#include <QString>
#include <utility>

namespace zarvelin {

namespace {

constexpr const char *kLoginFailedTitle = "登陆失败";
constexpr const char *kLoginTimeoutText = "登陆超时！";
constexpr std::size_t kIpCapacity = 20;
// Characters of a custom state text.
constexpr int kCustomStateLength = 20;

// The order matters for the digest: trailing blanks go first, then the text becomes GBK, and only
// those bytes are hashed. Both the dialog's and the remembered logins pass through here, so the
// same password gives the same digest.
std::string PasswordDigest(const std::string &password) {
  return Md5HexLower(Utf8ToGbk(TrimTrailingBlanks(password)));
}

} // namespace

// ---- TSessionTimer ----

TSessionTimer::TSessionTimer(TimerService &service, Millis intervalMs, std::function<void()> onTick)
    : service_(service), interval_(intervalMs), onTick_(std::move(onTick)) {}

// The service's callback captures this object, so the timer must be stopped before the object
// goes.
TSessionTimer::~TSessionTimer() {
  Stop();
}

// An id of 0 means not running. Starting a running timer keeps its current phase; it does not
// restart the interval.
void TSessionTimer::Start() {
  if (id_ != 0) {
    return;
  }
  id_ = service_.Start(interval_, true, [this] { onTick_(); });
}

void TSessionTimer::Stop() {
  if (id_ == 0) {
    return;
  }
  service_.Stop(id_);
  id_ = 0;
}

// ---- BuildLoginRequest ----

TLoginRequest BuildLoginRequest(const std::string &loginName, const std::string &password,
                                bool invisible, const TClientUser &clientUser) {
  TLoginRequest r;
  // Blanks are trimmed before the cut, so trailing ones do not use up the name's capacity.
  r.LoginName =
      CutToGbkCapacity(std::string(TrimTrailingBlanks(loginName)), TClientUser::kLoginNameCapacity);
  r.PasswordDigest = PasswordDigest(password);
  r.State = std::string(invisible ? StateInvisible : StateOnline);
  r.HasAudio = clientUser.HasAudioDevice();
  r.HasVideo = clientUser.HasVideoDevice();
  r.ClientVersion = clientUser.ClientVersion();
  return r;
}

// ---- TLoginController ----

TLoginController::TLoginController(TLoginControllerDeps deps)
    : deps_(std::move(deps)), loginTimer_(deps_.Timers, kLoginTickMs, [this] { Timer2Timer(); }),
      keepAliveTimer_(deps_.Timers, kKeepAliveMs, [this] { ActiveTimerTimer(); }),
      idleTimer_(deps_.Timers, kIdleTickMs, [this] { LeaveTimerTimer(); }),
      reconnectTimer_(deps_.Timers, kReconnectMs, [this] { Timer3Timer(); }) {}

// Members are destroyed in reverse order: alive_ is declared last and goes first, which turns
// queued work into no-ops, and then each timer stops itself.
TLoginController::~TLoginController() = default;

void TLoginController::Post(std::function<void()> work) {
  std::weak_ptr<int> alive = alive_;
  deps_.Ui.Post([alive, work = std::move(work)] {
    if (alive.lock()) {
      work();
    }
  });
}

void TLoginController::StartAtLaunch() {
  if (deps_.SystemSet.IsLoginSelf) {
    AutoLogin();
    return;
  }
  ShowLoginDialog(false);
}

// The open flag keeps a second failure from stacking another dialog. The callback clears it before
// it does anything else, so a login that fails later can open the dialog again.
void TLoginController::ShowLoginDialog(bool shutDownOnCancel) {
  if (loginDialogOpen_) {
    // The dialog is already up: it logs in on OK.
    return;
  }
  loginDialogOpen_ = true;
  deps_.MainWindow.RunLoginDialog([this, shutDownOnCancel](std::optional<TLoginRequest> request) {
    loginDialogOpen_ = false;
    if (!request) {
      if (shutDownOnCancel) {
        deps_.Shutdown();
      }
      deps_.MainWindow.QuitApplication();
      return;
    }
    // A login the user asked for must report its failure, even if the previous one was a silent
    // reconnect.
    deps_.Globals.SilentLogin = false;
    Login(*request);
  });
}

void TLoginController::AutoLogin() {
  auto row = deps_.LoginUsers.Newest();
  if (!row) {
    // Nothing to log in with: the tray icon waits for the user, and where
    // there is none the dialog must show, or the client would leave no
    // window at all.
    if (!deps_.MainWindow.HasTrayIcon()) {
      ShowLoginDialog(true);
    }
    return;
  }
  const std::optional<std::string> password = deps_.LoginUsers.Password(*row);
  if (!password) {
    // Only logins whose password the user chose to keep can log in alone;
    // for the others the dialog asks (it shows the newest name).
    ShowLoginDialog(true);
    return;
  }
  TClientUser &user = deps_.ClientUser;
  TLoginRequest r;
  r.LoginName = row->UserName;
  r.PasswordDigest = PasswordDigest(*password);
  // A stored state that matches neither constant leaves r.State as the request was created.
  if (row->LoginState == kLoginStateInvisible) {
    r.State = std::string(StateInvisible);
  } else if (row->LoginState == kLoginStateOnline) {
    r.State = std::string(StateOnline);
  }
  r.HasAudio = user.HasAudioDevice();
  r.HasVideo = user.HasVideoDevice();
  r.ClientVersion = user.ClientVersion();
  deps_.Globals.SilentLogin = false;
  Login(r);
}

void TLoginController::Login(const TLoginRequest &request) {
  deps_.ClientRequest.Login(request);
}

// The connect has succeeded, so the reconnect mark is dropped and the wait for the reply begins.
// Setting Tag to 0 gives this login the full count even when the timer is still running and Start
// changes nothing.
void TLoginController::LoginSent() {
  reconnecting_ = false;
  if (!deps_.Globals.ListsLoaded) {
    deps_.MainWindow.ShowLoggingInPanel();
  }
  loginTimer_.Tag = 0;
  loginTimer_.Start();
  deps_.MainWindow.ShowMainWindow();
}

void TLoginController::LoginNotConnected() {
  // The exchange clears the mark on every path, so one failed connect restarts the timer at most
  // once. This must come before the silent return below, since a reconnect is a silent login and
  // would otherwise never be tried again.
  if (std::exchange(reconnecting_, false) && deps_.Globals.AutoReconnect) {
    // While the link stays down, keep trying every interval.
    reconnectTimer_.Start();
  }
  if (deps_.Globals.SilentLogin) {
    return;
  }
  deps_.Notices.ShowNotice(kLoginFailedTitle, kNotConnectedText, 0);
  PostLoginFailed(false);
}

void TLoginController::PostLoginFailed(bool timeout) {
  Post([this, timeout] { LoginFailed(timeout); });
}

void TLoginController::PostGoOffline() {
  Post([this] { GoOffline(); });
}

void TLoginController::PostCloseClient(bool startUpdater) {
  Post([this, startUpdater] { CloseClient(startUpdater); });
}

// Only the timeout shows its notice here; LoginNotConnected has shown its own before it posts. The
// login timer stops first, so no timeout can follow while the dialog is open.
void TLoginController::LoginFailed(bool timeout) {
  deps_.MainWindow.HideMainWindow();
  loginTimer_.Stop();
  if (timeout) {
    deps_.Notices.ShowNotice(kLoginFailedTitle, kLoginTimeoutText, 0);
  }
  ShowLoginDialog(true);
}

// A tear-down that throws is logged and passed over, so the program still quits and the updater
// still starts.
void TLoginController::CloseClient(bool startUpdater) {
  try {
    deps_.Shutdown();
  } catch (const std::exception &e) {
    qDebug() << "close client:" << e.what();
  }
  deps_.MainWindow.QuitApplication();
  if (startUpdater) {
    deps_.Desktop.StartProgram(deps_.AppDir / kUpdaterProgram, {});
  }
}

// The reconnect timer is left alone, because it has to go on while the session is offline. The
// state text is set before the refresh, which computes the display from it.
void TLoginController::GoOffline() {
  keepAliveTimer_.Stop();
  idleTimer_.Stop();
  loginTimer_.Stop();
  deps_.ClientUser.SetStateText(std::string(StateOffline));
  deps_.Globals.IsOnline = false;
  RefreshStateDisplay();
}

void TLoginController::GoOnline() {
  keepAliveTimer_.Start();
  idleTimer_.Start();
  deps_.Globals.IsOnline = true;
  deps_.MainWindow.RefreshTint();
}

void TLoginController::RefreshStateDisplay() {
  TClientUser &user = deps_.ClientUser;
  const std::filesystem::path picture = deps_.Globals.Folders.UserPicture / (user.Picture + ".bmp");
  std::error_code ec;
  // The name is checked before the path built from it touches the disk. The error_code overload
  // makes a failed lookup count as no picture instead of throwing.
  if (!user.Picture.empty() && IsSafePictureName(user.Picture) &&
      std::filesystem::exists(picture, ec)) {
    deps_.MainWindow.ShowOwnPicture(picture);
  }
  TStateDisplay d = ComputeStateDisplay(user.Nickname, user.StateText);
  if (d.Offline) {
    deps_.Globals.IsOnline = false;
  } else {
    // Offline is not recorded, so Timer3Timer can log in again with the state the user had before
    // the link went down.
    lastStateText_ = user.StateText;
  }
  deps_.MainWindow.ShowOwnState(d);
}

// Only tells the server. Callers then set the own state text and call RefreshStateDisplay
// themselves.
void TLoginController::SendOwnState(const std::string &state) {
  TClientUser &user = deps_.ClientUser;
  TStateChange change;
  change.UserId = user.UserID;
  change.Ip = CutToGbkCapacity(user.LocalIP(), kIpCapacity);
  change.State = state;
  change.HasAudio = user.HasAudioDevice();
  change.HasVideo = user.HasVideoDevice();
  deps_.ClientRequest.ChangeState(change);
}

std::string TLoginController::RememberedDigest(const std::string &loginName) {
  if (auto row = deps_.LoginUsers.Find(loginName)) {
    if (auto password = deps_.LoginUsers.Password(*row)) {
      return PasswordDigest(*password);
    }
  }
  // No password kept for this name: the digest the server gave at login.
  return deps_.ClientUser.PasswordHash;
}

// A tag without a state text does nothing. Choosing another state while offline becomes a new
// login, and this case has to be tested before IsOnline, which is false then and would swallow the
// click. Choosing offline while already offline ends at that check.
void TLoginController::ChangeStatelick(int tag) {
  const std::optional<std::string> text = StateTextOfTag(tag);
  if (!text) {
    return;
  }
  TClientUser &user = deps_.ClientUser;
  ClientGlobals &g = deps_.Globals;
  if (user.StateText == StateOffline && tag != kStateTagOffline) {
    // Relogin from the offline state; SilentLogin keeps its value.
    TLoginRequest r;
    r.LoginName = user.LoginName;
    r.PasswordDigest = RememberedDigest(user.LoginName);
    r.State = *text;
    r.HasAudio = user.HasAudioDevice();
    r.HasVideo = user.HasVideoDevice();
    r.ClientVersion = user.ClientVersion();
    Login(r);
    return;
  }
  if (!g.IsOnline) {
    return;
  }
  // Going offline by choice must last: with AutoReconnect off, Timer3Timer returns without logging
  // in.
  if (tag == kStateTagOffline) {
    g.AutoReconnect = false;
  }
  SendOwnState(*text);
  user.SetStateText(*text);
  RefreshStateDisplay();
}

void TLoginController::ChangeCustomState(const std::string &text) {
  if (!deps_.Globals.IsOnline) {
    return;
  }
  // At most 20 characters, whole characters only.
  const QString typed = QString::fromStdString(text);
  QString cut;
  int count = 0;
  // Counts characters, not UTF-16 units: a surrogate pair advances i by 2 but count by 1. With 19
  // simple characters followed by an emoji, count reaches 20 and cut holds 21 units, the pair
  // unbroken.
  for (int i = 0; i < typed.size() && count < kCustomStateLength; ++count) {
    const int step = typed.at(i).isHighSurrogate() && i + 1 < typed.size() ? 2 : 1;
    cut += typed.mid(i, step);
    i += step;
  }
  const std::string state = cut.toStdString();
  SendOwnState(state);
  deps_.ClientUser.SetStateText(state);
  RefreshStateDisplay();
}

// Stops the ticks only; work already posted to the dispatcher still runs while the controller
// lives.
void TLoginController::StopAllTimers() {
  reconnectTimer_.Stop();
  loginTimer_.Stop();
  keepAliveTimer_.Stop();
  idleTimer_.Stop();
}

void TLoginController::Exit() {
  // Cleared before the tear-down, so a reconnect tick cannot log in again while the session is
  // closing.
  deps_.Globals.AutoReconnect = false;
  try {
    deps_.Shutdown();
  } catch (const std::exception &e) {
    qDebug() << "exit:" << e.what();
  }
  deps_.MainWindow.QuitApplication();
}

// The switched-off automatic login is saved before the new program starts, so that StartAtLaunch
// there shows the dialog. Without a known program path the client just quits.
void TLoginController::ChangeUser() {
  deps_.SystemSet.IsLoginSelf = false;
  deps_.SystemSet.SaveCommon();
  deps_.Globals.AutoReconnect = false;
  try {
    deps_.Shutdown();
  } catch (const std::exception &e) {
    qDebug() << "change user:" << e.what();
  }
  deps_.MainWindow.QuitApplication();
  const std::filesystem::path self = deps_.Desktop.OwnProgram();
  if (!self.empty()) {
    deps_.Desktop.StartProgram(self, {});
  }
}

// Reports while not online change nothing, so a repeated report is harmless and a login still
// waiting for its reply is left to its timeout.
void TLoginController::ConnectionLost() {
  if (deps_.Globals.IsOnline) {
    deps_.ClientUser.SetStateText(std::string(StateOffline));
    GoOffline();
  }
}

// Tag is raised before the test, so ticks 1 to 20 pass and tick 21, about 21 seconds after
// LoginSent, fails the login. The timer stops before posting, so the failure is posted once.
void TLoginController::Timer2Timer() {
  ++loginTimer_.Tag;
  if (loginTimer_.Tag > kLoginTimeoutTicks) {
    loginTimer_.Stop();
    PostLoginFailed(true);
  }
}

void TLoginController::ActiveTimerTimer() {
  deps_.ClientRequest.KeepAlive(deps_.ClientUser.UserID);
}

// The contact card check shares this tick and runs first; if it throws, the idle check is skipped
// until the next tick. Without a probe the pointer stays empty.
void TLoginController::LeaveTimerTimer() {
  try {
    deps_.ContactTree.ContactCardCheck();
    std::optional<TPointerPos> pointer;
    if (TPointerProbe *probe = deps_.Pointer) {
      pointer = probe->PointerPos();
    }
    TClientUser &user = deps_.ClientUser;
    const TSystemSet &set = deps_.SystemSet;
    // Tick only decides. Each change is sent, stored and shown here, in the same order as a change
    // from the menu.
    switch (idle_.Tick(pointer, user.StateText, set.WaitTime, set.IsLeaveSelf)) {
    case TIdleAway::Action::BackOnline:
      SendOwnState(std::string(StateOnline));
      user.SetStateText(std::string(StateOnline));
      RefreshStateDisplay();
      break;
    case TIdleAway::Action::GoAway:
      SendOwnState(std::string(StateAwayIdle));
      user.SetStateText(std::string(StateAwayIdle));
      RefreshStateDisplay();
      break;
    case TIdleAway::Action::None:
      break;
    }
  } catch (const std::exception &e) {
    qDebug() << "idle check:" << e.what();
  }
}

void TLoginController::Timer3Timer() {
  ClientGlobals &g = deps_.Globals;
  if (!g.AutoReconnect) {
    return;
  }
  TClientRequest &request = deps_.ClientRequest;
  // The timer keeps running here, so a later loss is noticed at one of its next ticks. A connected
  // link without an online session still goes on to a new login.
  if (request.Link().Connected() && g.IsOnline) {
    return;
  }
  loginTimer_.Stop();
  // One attempt at a time: the timer rests until the outcome of this login starts it again.
  reconnectTimer_.Stop();
  try {
    TClientUser &user = deps_.ClientUser;
    TLoginRequest r;
    r.LoginName = user.LoginName;
    // Uses the session's own digest, so reconnecting works even when no password was kept on this
    // machine.
    r.PasswordDigest = user.PasswordHash;
    r.State = lastStateText_;
    r.HasAudio = user.HasAudio != 0;
    r.HasVideo = user.HasVideo != 0;
    r.ClientVersion = user.ClientVersion();
    g.SilentLogin = true;
    // The connect runs off the UI thread: when it fails, LoginNotConnected
    // starts this timer again; a login reply starts it otherwise.
    reconnecting_ = true;
    Login(r);
  } catch (const std::exception &e) {
    qDebug() << "reconnect:" << e.what();
    // Login threw, so the timer is restarted here, and the cleared mark keeps a later failed
    // connect from being taken for this attempt.
    reconnecting_ = false;
    if (g.AutoReconnect) {
      reconnectTimer_.Start();
    }
  }
}

} // namespace zarvelin
