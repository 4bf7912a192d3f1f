#include "client/session/session_core.h"

#include "client/session/client_globals.h"
#include "client/session/rela_remark.h"
#include "client/session/system_queries.h"
#include "client/session/system_set.h"
#include "shared/storage/client_database.h"
#include "shared/storage/database_worker.h"

#include <QDebug>
#include <stdexcept>

namespace zarvelin {

// The do-nothing stand-ins for interfaces the configuration left out.
struct TSessionCore::Defaults {
  TContactCache contactCache;
  TNoticeWindows notices;
  TFindWindow findWindow;
  TRegistrationWindows registration;
  TUpdateWindow update;
  TAvatarQueue avatars;
  TDesktop desktop;
};

// The attached main window's side, or nothing. The session's parts keep
// references to this one object, so a window may come and go.
class TSessionCore::WindowSlot final : public TMainWindowView, public TContactTreeView {
public:
  // Neither pointer is owned. A window that is about to go must be detached through AttachWindow
  // first, or later calls would reach a dead object.
  TMainWindowView *View = nullptr;
  TContactTreeView *Tree = nullptr;

  // ---- TMainWindowView ----
  void ShowMainWindow() override { Call(&TMainWindowView::ShowMainWindow); }
  void HideMainWindow() override { Call(&TMainWindowView::HideMainWindow); }
  void ShowLoggingInPanel() override { Call(&TMainWindowView::ShowLoggingInPanel); }
  void ShowOwnState(const TStateDisplay &d) override { Call(&TMainWindowView::ShowOwnState, d); }
  void ShowNicknameLabel(const std::string &t) override {
    Call(&TMainWindowView::ShowNicknameLabel, t);
  }
  void ShowSignature(const std::string &t) override { Call(&TMainWindowView::ShowSignature, t); }
  void ShowOwnPicture(const std::filesystem::path &f) override {
    Call(&TMainWindowView::ShowOwnPicture, f);
  }
  void SetTrayHint(const std::string &h) override { Call(&TMainWindowView::SetTrayHint, h); }
  void RefreshTint() override { Call(&TMainWindowView::RefreshTint); }
  void ShowMessage(const std::string &t) override { Call(&TMainWindowView::ShowMessage, t); }
  void RunLoginDialog(LoginDialogDone done) override {
    if (View != nullptr) {
      View->RunLoginDialog(std::move(done));
    } else {
      // The caller waits for an answer, so without a window it gets an empty one at once, within
      // this call.
      done(std::nullopt);
    }
  }
  void PutLoginNameInDialog(const std::string &n) override {
    Call(&TMainWindowView::PutLoginNameInDialog, n);
  }
  void QuitApplication() override { Call(&TMainWindowView::QuitApplication); }
  bool HasTrayIcon() const override { return View != nullptr && View->HasTrayIcon(); }

  // ---- TContactTreeView ----
  void BuildTrees(const std::vector<TGroupItem> &g, const std::vector<TUserItem> &u) override {
    if (Tree != nullptr) {
      Tree->BuildTrees(g, u);
    }
  }
  void AddGroupNode(const TGroupItem &g) override {
    if (Tree != nullptr) {
      Tree->AddGroupNode(g);
    }
  }
  void AddContactEntry(const TUserItem &u) override {
    if (Tree != nullptr) {
      Tree->AddContactEntry(u);
    }
  }
  void ContactCardCheck() override {
    if (Tree != nullptr) {
      Tree->ContactCardCheck();
    }
  }

private:
  // Two packs are needed because the method's parameter types, such as const std::string &, differ
  // from the types deduced for the arguments. It works on View; the tree methods above test Tree
  // themselves, as either may be attached without the other.
  template <typename... P, typename... A> void Call(void (TMainWindowView::*f)(P...), A &&...a) {
    if (View != nullptr) {
      (View->*f)(std::forward<A>(a)...);
    }
  }
};

namespace {

template <typename T> T *Or(T *given, T &fallback) {
  return given != nullptr ? given : &fallback;
}

// A function, because the initializer list needs the globals and has no room for an if statement.
ClientGlobals &RequireGlobals(ClientGlobals *globals) {
  if (globals == nullptr) {
    throw std::invalid_argument("session core without globals, settings, dispatcher or timers");
  }
  return *globals;
}

// What the tray shows before the first login: the application title (empty
// at start) and the words "not logged in".
constexpr const char *kNotLoggedInHint = " -- 未登录";

} // namespace

TSessionCore::TSessionCore(TSessionConfig config)
    : appDir_(RequireGlobals(config.Globals).Folders.Program), globals_(*config.Globals),
      systemSet_(*config.SystemSet), ui_(*config.Ui), timers_(*config.Timers),
      pointer_(config.Pointer), cipherKey_(std::move(config.CipherKey)),
      defaults_(std::make_unique<Defaults>()), window_(std::make_unique<WindowSlot>()) {
  if (config.SystemSet == nullptr || config.Ui == nullptr || config.Timers == nullptr) {
    throw std::invalid_argument("session core without globals, settings, dispatcher or timers");
  }
  const TSessionServices &s = config.Services;
  window_->View = s.MainWindow;
  window_->Tree = s.ContactTree;
  services_.MainWindow = window_.get();
  services_.ContactTree = window_.get();
  services_.ContactCache = Or(s.ContactCache, defaults_->contactCache);
  services_.Notices = Or(s.Notices, defaults_->notices);
  services_.FindWindow = Or(s.FindWindow, defaults_->findWindow);
  services_.Registration = Or(s.Registration, defaults_->registration);
  services_.Update = Or(s.Update, defaults_->update);
  services_.Avatars = Or(s.Avatars, defaults_->avatars);
  services_.Desktop = Or(s.Desktop, defaults_->desktop);
  // A configured key wins over the one derived from the program folder. This has to be settled
  // before TLoginUsers receives the key below.
  if (cipherKey_.empty()) {
    cipherKey_ = StringCipherKey(appDir_);
  }

  // A text that is already set is kept. Failing to read the version is logged and does not stop
  // the session from being built.
  if (globals_.WindowsVersionText.empty()) {
    try {
      globals_.WindowsVersionText = GetWindowsVersionText("");
    } catch (const std::exception &e) {
      qDebug() << "system version text:" << e.what();
    }
  }

  db_ = config.Db;
  loginUsers_ = std::make_unique<TLoginUsers>(config.Db, cipherKey_);
  clientUser_ = std::make_unique<TClientUser>(appDir_, config.Db, std::move(config.Devices));
  worker_ = config.Worker;
  // Without a configured worker these two stay without one; the worker that DatabaseJobs makes
  // later is not attached to them.
  if (worker_ != nullptr) {
    loginUsers_->AttachWorker(worker_);
    clientUser_->FindUsersList.AttachWorker(worker_);
  }

  // Network settings and the silent-login flag are fetched through callbacks, so the link sees
  // their values at the time it asks, not those of now. The link is set up before it moves into
  // the request; from then on it is reached through clientRequest_->Link().
  auto link = std::make_unique<TMyIdTCPClient>(ui_, [this] { return systemSet_.Network; });
  link->SetPostConnectPauseMs(config.PostConnectPauseMs);
  link->Handlers().SetSilentLogin([this] { return globals_.SilentLogin; });
  clientRequest_ =
      std::make_unique<TClientRequest>(std::move(link), globals_, *clientUser_, MainWindow());

  login_ = std::make_unique<TLoginController>(TLoginControllerDeps{
      appDir_, globals_, systemSet_, *clientUser_, *clientRequest_, *loginUsers_, ui_, timers_,
      pointer_, MainWindow(), ContactTree(), Notices(), Desktop(), [this] { Shutdown(); }});
  // The controller needs the request and the request needs the controller, so the request is built
  // first and gets its login steps here.
  clientRequest_->SetLoginSteps(login_.get());
  clientDispose_ = std::make_unique<TClientDispose>(
      TClientDisposeDeps{appDir_, globals_, systemSet_, *clientUser_, Grants, *loginUsers_,
                         PendingPassword, *login_, MainWindow(), ContactTree(), ContactCache(),
                         Notices(), FindWindow(), Registration(), Update(), Avatars(), Desktop()});
  clientDispose_->Register(clientRequest_->Link().Handlers());
  // The callbacks use login_ without a check, so they are set only after it exists. Disconnected
  // merely clears the online flag, while the other two also go through the login controller.
  TLinkEvents events;
  events.ClientDisconnected = [this] { login_->GoOffline(); };
  events.ConnectionLost = [this] {
    services_.ContactCache->AbandonContactList();
    login_->ConnectionLost();
  };
  events.Disconnected = [this] { globals_.IsOnline = false; };
  clientRequest_->Link().SetEvents(std::move(events));

  // Comes last because the controller holds references to the request, the window slot and the
  // other parts, which are now all in place.
  login_->GoOffline();
  MainWindow().SetTrayHint(kNotLoggedInHint);
}

TSessionCore::~TSessionCore() {
  Shutdown();
}

void TSessionCore::Start() {
  login_->StartAtLaunch();
}

void TSessionCore::AttachWindow(TMainWindowView *view, TContactTreeView *tree) {
  // Nothing is replayed: a newly attached window receives the calls made from now on, not the
  // state shown earlier.
  window_->View = view;
  window_->Tree = tree;
}

void TSessionCore::Shutdown() {
  if (shutDown_) {
    return;
  }
  // Set before the work, so that a call arriving during the steps below, or later from the
  // destructor, returns at once. Each step has its own try block: a failure in one does not skip
  // the next, and a standard exception does not escape into the destructor, where it would end the
  // program.
  shutDown_ = true;
  try {
    globals_.AutoReconnect = false;
    login_->StopAllTimers();
    if (globals_.IsOnline) {
      // Tells the server "断开".
      login_->ChangeStatelick(kStateTagOffline);
    }
    globals_.IsOnline = false;
  } catch (const std::exception &e) {
    qDebug() << "going offline at the end:" << e.what();
  }
  try {
    FreeAllSessions(globals_, {});
  } catch (const std::exception &e) {
    qDebug() << "ending sessions:" << e.what();
  }
  try {
    // The windows are going away: the link tells nobody about its end.
    TMyIdTCPClient &link = clientRequest_->Link();
    // With the events emptied first, the Disconnect below cannot call back into the login
    // controller or the contact cache.
    link.SetEvents({});
    if (link.Connected()) {
      link.Disconnect();
    }
  } catch (const std::exception &e) {
    qDebug() << "disconnect at the end:" << e.what();
  }
}

} // namespace zarvelin

namespace zarvelin {

DatabaseWorker &TSessionCore::DatabaseJobs() {
  if (worker_ == nullptr) {
    // The opening function captures a copy of the path, so it does not depend on this object when
    // the worker calls it.
    std::filesystem::path appDir = appDir_;
    ownWorker_ =
        std::make_unique<DatabaseWorker>(ui_, [appDir] { return OpenClientDatabase(appDir); });
    // worker_ is the pointer used in both cases; ownWorker_ is set only when the session made the
    // worker itself and must delete it.
    worker_ = ownWorker_.get();
  }
  return *worker_;
}

TRemarkStore &TSessionCore::Remarks() {
  if (!remarks_) {
    // The store keeps a reference to the worker, so the worker has to outlive it. The first call
    // may also create that worker.
    remarks_ = std::make_unique<TRemarkWorker>(DatabaseJobs());
  }
  return *remarks_;
}

} // namespace zarvelin
