#pragma once
// A session core on a test bench: a temporary AppDir with its database, a
// ManualClock for every timer, a ManualUiDispatcher whose queue the test
// runs, and recording fakes behind every window interface.
#include "client/link/socket_listen.h"
#include "client/session/client_globals.h"
#include "client/session/session_core.h"
#include "client/session/system_set.h"
#include "shared/base/clock.h"
#include "shared/base/ini_file.h"
#include "shared/base/manual_ui_dispatcher.h"
#include "shared/base/secret_store.h"
#include "shared/storage/client_database.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace zarvelin::testing {

namespace fs = std::filesystem;

// The defaulted comparison lets tests compare whole vectors of notices in one check.
struct Notice {
  std::string title;
  std::string text;
  bool operator==(const Notice &) const = default;
};

// Show, hide and logging-in go into calls in the order they happen, and messages are all kept.
// State, labels, picture and tray hint keep just their latest value.
class RecordingView : public TMainWindowView {
public:
  void ShowMainWindow() override {
    visible = true;
    calls.push_back("show");
  }
  void HideMainWindow() override {
    visible = false;
    calls.push_back("hide");
  }
  void ShowLoggingInPanel() override { calls.push_back("logging-in"); }
  void ShowOwnState(const TStateDisplay &d) override { state = d; }
  void ShowNicknameLabel(const std::string &t) override { nicknameLabel = t; }
  void ShowSignature(const std::string &t) override { signature = t; }
  void ShowOwnPicture(const fs::path &p) override { picture = p; }
  void SetTrayHint(const std::string &h) override { trayHint = h; }
  void ShowMessage(const std::string &t) override { messages.push_back(t); }
  // No dialog runs. The callback is parked until AnswerDialog, so the test decides when and how
  // the user answers; a second request before that replaces the first callback.
  void RunLoginDialog(LoginDialogDone done) override {
    ++dialogsShown;
    pendingDialog = std::move(done);
  }
  void PutLoginNameInDialog(const std::string &n) override { dialogName = n; }
  void QuitApplication() override { ++quits; }
  bool HasTrayIcon() const override { return trayIcon; }

  // Answers the open login dialog.
  void AnswerDialog(std::optional<TLoginRequest> request) {
    // A failed ASSERT leaves this function only; the calling test goes on.
    ASSERT_TRUE(pendingDialog) << "no login dialog is open";
    // The callback is moved out and the member emptied before the call, because the callback may
    // open the next dialog. Clearing the member afterwards would throw that new request away.
    auto done = std::move(pendingDialog);
    pendingDialog = nullptr;
    done(std::move(request));
  }

  bool visible = false;
  std::vector<std::string> calls;
  TStateDisplay state;
  std::string nicknameLabel;
  std::string signature;
  fs::path picture;
  std::string trayHint;
  std::vector<std::string> messages;
  int dialogsShown = 0;
  LoginDialogDone pendingDialog;
  std::string dialogName;
  int quits = 0;
  bool trayIcon = true;
};

class RecordingNotices : public TNoticeWindows {
public:
  // The number in the third parameter is not recorded, so tests cannot check it here.
  void ShowNotice(const std::string &title, const std::string &text, std::int32_t) override {
    notices.push_back({title, text});
  }
  void ShowToast(const std::string &t) override { toasts.push_back(t); }
  void ShowSystemMessage(const std::string &title, const std::string &text) override {
    systemMessages.push_back({title, text});
  }
  void ShowWebNotice(const std::string &url, int w, int h) override {
    webNotices.push_back({url, w, h});
  }
  struct Web {
    std::string url;
    int width = 0;
    int height = 0;
    bool operator==(const Web &) const = default;
  };
  std::vector<Notice> notices;
  std::vector<std::string> toasts;
  std::vector<Notice> systemMessages;
  std::vector<Web> webNotices;
};

class RecordingDesktop : public TDesktop {
public:
  void OpenWebUrl(const std::string &url) override { opened.push_back(url); }
  // Reports success for any program, so the session follows its path for a started program.
  bool StartProgram(const fs::path &program, const std::vector<std::string> &args) override {
    started.push_back(program);
    startArgs.push_back(args);
    return true;
  }
  fs::path OwnProgram() const override { return "/opt/zarvelin/zarvelin"; }
  std::vector<std::string> opened;
  std::vector<fs::path> started;
  std::vector<std::vector<std::string>> startArgs;
};

class RecordingTree : public TContactTreeView {
public:
  // Keeps the sizes from the latest build, not the items; builds tells how often it happened.
  void BuildTrees(const std::vector<TGroupItem> &g, const std::vector<TUserItem> &u) override {
    ++builds;
    builtGroups = g.size();
    builtUsers = u.size();
  }
  void AddGroupNode(const TGroupItem &g) override { groupNodes.push_back(g.GroupId); }
  void AddContactEntry(const TUserItem &u) override { contactEntries.push_back(u.UserId); }
  void ContactCardCheck() override { ++cardChecks; }
  int builds = 0;
  std::size_t builtGroups = 0;
  std::size_t builtUsers = 0;
  std::vector<std::int32_t> groupNodes;
  std::vector<std::int32_t> contactEntries;
  int cardChecks = 0;
};

class RecordingAvatars : public TAvatarQueue {
public:
  void AddUpload(const std::string &n) override { uploads.push_back(n); }
  void AddDownload(const std::string &n) override { downloads.push_back(n); }
  // A test sets storedAdvert to pretend that some version is already on disk, then looks at
  // advertRequests.
  std::int32_t StoredAdvertVersion() const override { return storedAdvert; }
  void RequestAdvert(std::int32_t v) override { advertRequests.push_back(v); }
  std::vector<std::string> uploads;
  std::vector<std::string> downloads;
  std::int32_t storedAdvert = 0;
  std::vector<std::int32_t> advertRequests;
};

class RecordingUpdate : public TUpdateWindow {
public:
  void ShowUpdate(const std::string &url) override { shown.push_back(url); }
  std::vector<std::string> shown;
};

class RecordingRegistration : public TRegistrationWindows {
public:
  void ShowRegistration() override { ++shown; }
  void CloseRegistration() override { ++closed; }
  void CloseRegistrationAnimation() override { ++animationsClosed; }
  // Empty unless the test fills networkAnswer beforehand.
  std::optional<TNetworkFormValues> RunNetworkSettings() override { return networkAnswer; }
  int shown = 0;
  int closed = 0;
  int animationsClosed = 0;
  std::optional<TNetworkFormValues> networkAnswer;
};

class RecordingFindWindow : public TFindWindow {
public:
  bool IsOpen() const override { return open; }
  // Records the call whatever open says, so shows also reveals results sent to a window that
  // counts as closed.
  void ShowResults(int pageSize, const std::vector<TFindUsersRow> &rows) override {
    lastPageSize = pageSize;
    lastRows = rows.size();
    ++shows;
  }
  bool open = false;
  int lastPageSize = 0;
  std::size_t lastRows = 0;
  int shows = 0;
};

// The whole bench. Build it on the test's thread: that thread plays the UI
// thread (it runs the dispatcher's queue and advances the clock).
// Counts the lists let go because the link went down before their end.
struct RecordingContactCache : TContactCache {
  int abandoned = 0;
  void AbandonContactList() override { ++abandoned; }
};

class SessionRig {
public:
  // These values are written to system.ini before the settings are read, so they must be chosen
  // when the rig is built.
  struct Options {
    std::string server = "127.0.0.1";
    std::int32_t port = 0;
    bool loginSelf = false;
    std::int32_t waitTime = 5;
  };

  // A separate constructor is used because a default argument of Options{} would need the nested
  // struct's member initialisers before the enclosing class is complete, which the language does
  // not allow.
  SessionRig() : SessionRig(Options{}) {}
  explicit SessionRig(Options options) {
    db = std::make_unique<Database>(OpenClientDatabase(dir.path()));
    InitClientGlobals(globals, dir.path());
    globals.WindowsVersionText = "Linux 6.1";
    {
      // The file has to be written before TSystemSet is built from the same folder below.
      IniFile ini(dir.path() / "system.ini");
      ini.WriteString("Network", "CurrentServer", options.server);
      ini.WriteInteger("Network", "CurrentPort", options.port);
      ini.WriteInteger("Network", "ProxyType", 1);
      ini.WriteBool("Common", "IsLoginSelf", options.loginSelf);
      ini.WriteInteger("State", "WaitTime", options.waitTime);
      ini.UpdateFile();
    }
    settings = std::make_unique<TSystemSet>(dir.path(), &secrets);

    // The configuration holds plain pointers to the rig's members, so these have to live as long
    // as the core does.
    TSessionConfig c;
    c.Globals = &globals;
    c.SystemSet = settings.get();
    c.Db = db.get();
    c.Ui = &ui;
    c.Timers = &clock;
    c.Pointer = &pointer;
    c.Services.MainWindow = &view;
    c.Services.ContactTree = &tree;
    c.Services.Notices = &notices;
    c.Services.ContactCache = &contactCache;
    c.Services.FindWindow = &findWindow;
    c.Services.Registration = &registration;
    c.Services.Update = &update;
    c.Services.Avatars = &avatars;
    c.Services.Desktop = &desktop;
    // Fixed answers keep the tests independent of the machine's own devices and addresses. From
    // the list below PickLocalIP would take 192.168.5.7.
    c.Devices.HasAudio = [] { return true; };
    c.Devices.HasVideo = [] { return false; };
    c.Devices.HostIPv4 = [] { return std::vector<std::string>{"127.0.0.1", "192.168.5.7"}; };
    c.CipherKey = "Kwopjurt";
    c.PostConnectPauseMs = 0;
    core = std::make_unique<TSessionCore>(std::move(c));
  }

  // The order matters. Shutdown comes first, Stop then frees readers blocked on the UI thread, and
  // the wait lets them end; before Stop they could not. The core is freed last, so those threads
  // do not outlive what they use.
  ~SessionRig() {
    if (core) {
      core->Shutdown();
    }
    // Readers still waiting for the UI thread give up, then end.
    ui.Stop();
    TSocketListen::WaitAllEnded(std::chrono::seconds(10));
    core.reset();
  }

  // Runs the UI queue until `done` holds or `limit` passes (a safety net for
  // a broken build, not a timing check).
  bool PumpUntil(const std::function<bool()> &done,
                 std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    // Measured in real time, not on the ManualClock, because the awaited work runs on other
    // threads.
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // The queue runs before the first check, so work already posted can satisfy the condition
      // without a sleep, and the condition is tested at least once even with a limit of 0.
      ui.RunPending();
      if (done()) {
        return true;
      }
      if (std::chrono::steady_clock::now() > end) {
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  // Runs what is queued now (posted window messages), after the outcome of
  // a connect that is running off the UI thread.
  void RunPosted() {
    // Settling first means that whatever the connect's outcome posts is run here too.
    SettleConnect();
    ui.RunPending();
  }

  // Advances the clock in steps of `step`, running the UI queue between
  // (and letting a connect that a step started come to its outcome).
  void Advance(Millis total, Millis step = 1000) {
    // The step must be above 0, or the loop would not end. Advance(2500) moves the clock by 1000,
    // 1000 and 500: std::min keeps the last step from overshooting. Small steps let a timer
    // started by queued work fire within the same call.
    for (Millis done = 0; done < total; done += step) {
      clock.Advance(std::min(step, total - done));
      SettleConnect();
      ui.RunPending();
    }
  }

  // Runs the UI queue until no connect is under way.
  void SettleConnect() {
    // Without a core there is no connect to wait for, so RunPosted and Advance still work after a
    // test has reset it.
    if (core) {
      PumpUntil([this] { return !core->ClientRequest().Link().Connecting(); });
    }
  }

  TClientUser &User() { return core->ClientUser(); }
  TLoginController &Login() { return core->LoginController(); }

  // Declared first and so destroyed last: the database, the key store and the settings are all
  // opened in this folder.
  test::TempDir dir{"zv_session"};
  // The user's key, in the test's folder.
  SecretStore secrets{dir.path() / "keys" / "secret.key"};
  ManualClock clock;
  ManualUiDispatcher ui;
  ClientGlobals globals;
  std::unique_ptr<Database> db;
  std::unique_ptr<TSystemSet> settings;
  TFakePointerProbe pointer;
  RecordingView view;
  RecordingTree tree;
  RecordingNotices notices;
  RecordingContactCache contactCache;
  RecordingFindWindow findWindow;
  RecordingRegistration registration;
  RecordingUpdate update;
  RecordingAvatars avatars;
  RecordingDesktop desktop;
  // Declared last because it is built from pointers to the members above.
  std::unique_ptr<TSessionCore> core;
};

} // namespace zarvelin::testing
