#pragma once
// TSessionCore: the session machinery that the main window builds at its
// creation and ends at its destruction, without any widget: the session
// model (ClientUser), the request object with the server link
// (ClientRequest), the reply handlers (ClientDispose), the login, presence
// and reconnection controller, and the remembered logins.
//
// The client (client/app) builds one before any window, with a Qt UI
// dispatcher and Qt timers; the end-to-end tests build one with a
// ManualUiDispatcher and a ManualClock and run it against the stand-in
// server on loopback.
//
// Thread: UI thread. The link's reader thread reaches the core only through
// the UI dispatcher.
#include "client/session/client_dispose.h"
#include "client/session/client_request.h"
#include "client/session/login_controller.h"
#include "client/session/login_users.h"
#include "client/session/session_model.h"
#include "client/session/session_services.h"
#include "shared/storage/database_worker.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace zarvelin {

struct ClientGlobals;
class Database;
class DatabaseWorker;
class TimerService;
class TSystemSet;
class UiDispatcher;
class TRemarkStore;

// The addresses and grants of the last successful login reply, kept for the
// rest of the program (avatar thread, side tabs, find page).
struct TLoginGrants {
  std::int32_t SearchRight = 0;
  std::string FtpHost;
  std::int32_t FtpPort = 0;
  std::string FtpUserCipher;     // raw cipher bytes
  std::string FtpPasswordCipher; // raw cipher bytes
  std::string SideTabUrl1;
  std::string SideTabUrl2;
  std::string AdvertClickUrl;
  std::string FindPageUrl;
};

struct TSessionConfig {
  // The client's globals; their program folder is the session's AppDir.
  ClientGlobals *Globals = nullptr;
  TSystemSet *SystemSet = nullptr;
  Database *Db = nullptr; // the local database; may be null
  // The client's database worker: with it the session runs no statement on
  // the UI thread after start-up (Db is read only while the core is built).
  DatabaseWorker *Worker = nullptr;
  UiDispatcher *Ui = nullptr;
  TimerService *Timers = nullptr;
  TPointerProbe *Pointer = nullptr; // null: the idle check sees no pointer
  // MainWindow and ContactTree may stay null: the main window attaches
  // itself once it is built (AttachWindow).
  TSessionServices Services;
  TDeviceQueries Devices;
  // The installation's string cipher key (StringCipherKey of system.ini).
  std::string CipherKey;
  // The pause after each connect attempt; the tests set 0.
  std::int64_t PostConnectPauseMs = TMyIdTCPClient::kPostConnectPauseMs;
};

class TSessionCore {
public:
  // Builds the settings-dependent parts, takes the Windows version text,
  // and leaves the session offline ("断开", tray hint "... -- 未登录").
  explicit TSessionCore(TSessionConfig config);
  ~TSessionCore();
  TSessionCore(const TSessionCore &) = delete;
  TSessionCore &operator=(const TSessionCore &) = delete;

  // Login at start: automatic login or the login dialog.
  void Start();
  // The main window and its contact tree: the core is built before any
  // window and outlives them, so the window attaches itself when it is
  // built and detaches (nullptr, nullptr) when it goes. Until then, and
  // afterwards, the session shows nothing and a login dialog counts as
  // cancelled. The references that MainWindow() and ContactTree() give stay
  // valid for the core's whole life.
  void AttachWindow(TMainWindowView *view, TContactTreeView *tree);
  // The session part of the main window's destruction: reconnection off,
  // timers stopped, "断开" sent when online, sessions and windows ended, the
  // link closed. Idempotent.
  void Shutdown();

  ClientGlobals &Globals() { return globals_; }
  TSystemSet &SystemSet() { return systemSet_; }
  UiDispatcher &Ui() { return ui_; }
  TimerService &Timers() { return timers_; }
  TPointerProbe *Pointer() { return pointer_; }
  const std::filesystem::path &AppDir() const { return appDir_; }
  const std::string &CipherKey() const { return cipherKey_; }
  // The local database; may be null.
  Database *LocalDatabase() const { return db_; }
  // The client's database worker; null in rigs without one.
  DatabaseWorker *Worker() const { return worker_; }
  // The client's database worker, or in rigs without one a worker of the
  // core's own on the program folder's database, made at the first call.
  DatabaseWorker &DatabaseJobs();

  TClientUser &ClientUser() { return *clientUser_; }
  TClientRequest &ClientRequest() { return *clientRequest_; }
  TClientDispose &ClientDispose() { return *clientDispose_; }
  TLoginController &LoginController() { return *login_; }
  TLoginUsers &LoginUsers() { return *loginUsers_; }

  // The interfaces, never null (do-nothing defaults stand in).
  TMainWindowView &MainWindow() { return *services_.MainWindow; }
  TContactTreeView &ContactTree() { return *services_.ContactTree; }
  TContactCache &ContactCache() { return *services_.ContactCache; }
  TNoticeWindows &Notices() { return *services_.Notices; }
  TFindWindow &FindWindow() { return *services_.FindWindow; }
  TRegistrationWindows &Registration() { return *services_.Registration; }
  TUpdateWindow &Update() { return *services_.Update; }
  TAvatarQueue &Avatars() { return *services_.Avatars; }
  TDesktop &Desktop() { return *services_.Desktop; }

  // The note store of the user-information window, made at its first use
  // (its thread and connection then live until the core goes).
  TRemarkStore &Remarks();

  TLoginGrants Grants;
  // The new password typed in the settings dialog, kept until the server
  // confirms the change.
  std::string PendingPassword;

private:
  struct Defaults;
  class WindowSlot;

  std::filesystem::path appDir_;
  ClientGlobals &globals_;
  TSystemSet &systemSet_;
  UiDispatcher &ui_;
  TimerService &timers_;
  TPointerProbe *pointer_;
  std::string cipherKey_;
  Database *db_ = nullptr;
  DatabaseWorker *worker_ = nullptr;
  // Rigs without the client's worker: one of its own for the notes and the
  // settings' reply lists.
  std::unique_ptr<DatabaseWorker> ownWorker_;
  std::unique_ptr<Defaults> defaults_;
  std::unique_ptr<WindowSlot> window_;
  TSessionServices services_;

  std::unique_ptr<TLoginUsers> loginUsers_;
  std::unique_ptr<TClientDispose> clientDispose_;
  std::unique_ptr<TClientUser> clientUser_;
  std::unique_ptr<TClientRequest> clientRequest_;
  std::unique_ptr<TLoginController> login_;
  std::unique_ptr<TRemarkStore> remarks_;
  bool shutDown_ = false;
};

} // namespace zarvelin
