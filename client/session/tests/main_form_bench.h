/*
 * Puts a real main window controller and session core together inside a test process, and lets
 * what they ask of the outside end up in vectors and counters that a test reads afterwards.
 * MainFormBench owns both the real parts and the recorders and passes raw pointers to them into
 * the controller and the core. Input arrives either as a server command through Dispatch or as
 * prepared user data through LogIn. One manual clock serves both sides, so a test decides when
 * time passes. Building order matters because later objects point to earlier ones, and the
 * destructor takes the links apart before it frees anything.
 */
#pragma once
// A main window controller on a test bench: a session core with a
// temporary AppDir and database, a ManualClock and a ManualUiDispatcher,
// and recording stand-ins for the chat windows, the question windows, the
// meeting rooms and the requests.
#include "client/link/socket_listen.h"
#include "client/session/client_globals.h"
#include "client/session/contact_cache.h"
#include "client/session/main_form_controller.h"
#include "client/session/session_core.h"
#include "client/session/system_set.h"
#include "shared/base/clock.h"
#include "shared/base/ini_file.h"
#include "shared/base/manual_ui_dispatcher.h"
#include "shared/storage/client_database.h"
#include "tests/support/temp_dir.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zarvelin::testing {

// Each question is answered inside the call that asks it, from a field the test sets beforehand,
// so no event loop is needed. The optional answers start empty, which the caller sees as a
// cancelled dialog; a test that expects a request must set an answer first.
class RecordingDialogs : public TMainFormDialogs {
public:
  void AskGroupName(const std::string &initial,
                    std::function<void(std::optional<std::string>)> done) override {
    groupNameAsked.push_back(initial);
    done(groupNameAnswer);
  }
  void AskRemarkName(const std::string &initial,
                     std::function<void(std::optional<std::string>)> done) override {
    remarkAsked.push_back(initial);
    done(remarkAnswer);
  }
  void AskCustomState(std::function<void(std::optional<std::string>)> done) override {
    ++customStateAsked;
    done(customStateAnswer);
  }
  void AskValidation(const std::string &nickname, const std::vector<std::string> &groups,
                     std::function<void(std::optional<TValidationAnswer>)> done) override {
    validationAsked.push_back(nickname);
    // Overwritten by each question, whereas the nicknames accumulate, so a test sees just the
    // groups offered last.
    validationGroups = groups;
    done(validationAnswer);
  }
  void AskYesNo(const std::string &text, std::function<void(bool)> done) override {
    questions.push_back(text);
    done(yes);
  }
  void ShowFindWindow(int page) override { findPages.push_back(page); }
  void ShowUserInfo(std::int32_t userId, int page) override { userInfo.push_back({userId, page}); }
  void BringMainWindowToFront() override { ++fronts; }

  std::optional<std::string> groupNameAnswer;
  std::vector<std::string> groupNameAsked;
  std::optional<std::string> remarkAnswer;
  std::vector<std::string> remarkAsked;
  std::optional<std::string> customStateAnswer;
  int customStateAsked = 0;
  std::optional<TValidationAnswer> validationAnswer;
  std::vector<std::string> validationAsked;
  std::vector<std::string> validationGroups;
  bool yes = false;
  std::vector<std::string> questions;
  std::vector<int> findPages;
  std::vector<std::pair<std::int32_t, int>> userInfo;
  int fronts = 0;
};

class RecordingRooms : public TMeetingRooms {
public:
  void EnterMeetingRoom(std::int32_t roomId) override { entered.push_back(roomId); }
  void NotifyMeetingRoomExit() override { ++exits; }
  std::vector<std::int32_t> entered;
  int exits = 0;
};

// Keeps a copy of each request record, so a test can compare fields, or encode the record itself
// to check the packet size, with no connection in place.
class RecordingRequests : public TMainFormRequests {
public:
  void FriendOperation(const TFriendOperation &r) override { friendOps.push_back(r); }
  void AddFriend(const TAddFriendRequest &r) override { addFriends.push_back(r); }
  void GroupOperation(const TGroupItem &r) override { groupOps.push_back(r); }
  void AskAboutVisitor(std::uint8_t code, std::int32_t id) override {
    lookups.push_back({code, id});
  }
  std::vector<TFriendOperation> friendOps;
  std::vector<TAddFriendRequest> addFriends;
  std::vector<TGroupItem> groupOps;
  // Pairs of command code and visitor id, in the order asked.
  std::vector<std::pair<std::uint8_t, std::int32_t>> lookups;
};

class RecordingMainView : public TMainWindowView {
public:
  void ShowMainWindow() override { ++shows; }
  void ShowMessage(const std::string &t) override { messages.push_back(t); }
  int shows = 0;
  std::vector<std::string> messages;
};

class MainFormBench {
public:
  // `prepare` may put files into the AppDir before the controller opens
  // them.
  explicit MainFormBench(bool withRequests = true,
                         const std::function<void(const std::filesystem::path &)> &prepare = {}) {
    // Runs while the directory is still untouched. The default is an empty function, and calling
    // an empty std::function would throw, hence the test.
    if (prepare) {
      prepare(dir.path());
    }
    db = std::make_unique<Database>(OpenClientDatabase(dir.path()));
    InitClientGlobals(globals, dir.path());
    globals.WindowsVersionText = "Linux 6.1";
    {
      // The inner block writes and closes the ini file before TSystemSet is constructed on the
      // same directory, so the settings object finds the values already on disk.
      IniFile ini(dir.path() / "system.ini");
      ini.WriteString("Network", "CurrentServer", "127.0.0.1");
      ini.WriteInteger("Network", "CurrentPort", 0);
      ini.WriteInteger("Network", "ProxyType", 1);
      ini.UpdateFile();
    }
    settings = std::make_unique<TSystemSet>(dir.path(), nullptr);
    cache = std::make_unique<TLocalContactCache>(db.get());

    TMainFormServices services;
    services.Chats = &chats;
    services.Dialogs = &dialogs;
    services.Rooms = &rooms;
    // A null pointer here lets a test run the controller with no request service at all.
    services.Requests = withRequests ? &requests : nullptr;
    // Returns a copy of `recent` whatever the owner is, and notes the owner separately. These
    // lambdas capture `this`, so the bench must stay where it was built; the declared destructor
    // and the unique_ptr members already rule out moving and copying it.
    services.RecentContacts = [this](std::int32_t owner) {
      recentOwners.push_back(owner);
      return recent;
    };
    services.TouchRecentContact = [this](std::int32_t owner, std::int32_t id) {
      touched.push_back({owner, id});
    };
    // Records the owner and also forwards to the real cache, so a test can check the call while
    // the cache still does its part.
    services.ListComplete = [this](std::int32_t owner) {
      listCompleted.push_back(owner);
      cache->ContactListComplete(owner);
    };
    services.Time = &clock;
    controller = std::make_unique<TMainFormController>(globals, std::move(services));

    TSessionConfig c;
    c.Globals = &globals;
    c.SystemSet = settings.get();
    c.Db = db.get();
    c.Ui = &ui;
    c.Timers = &clock;
    c.Services.MainWindow = &view;
    c.Services.ContactTree = controller.get();
    c.Services.ContactCache = cache.get();
    c.Devices.HasAudio = [] { return false; };
    c.Devices.HasVideo = [] { return false; };
    c.Devices.HostIPv4 = [] { return std::vector<std::string>{"127.0.0.1"}; };
    c.CipherKey = "Kwopjurt";
    c.PostConnectPauseMs = 0;
    core = std::make_unique<TSessionCore>(std::move(c));
    // The two objects need each other: the core's configuration takes the controller as its
    // contact tree, so the controller is built first and learns of the core only here.
    controller->AttachSession(*core);
  }

  // The controller lets go of the core before the core shuts down, and listening sockets get up to
  // ten seconds to end while the core still exists. The core is freed before the controller
  // because it was given a raw pointer to the controller.
  ~MainFormBench() {
    controller->DetachSession();
    core->Shutdown();
    ui.Stop();
    TSocketListen::WaitAllEnded(std::chrono::seconds(10));
    core.reset();
    controller.reset();
  }

  // Runs a server command through the link's dispatch table.
  template <typename R> bool Dispatch(std::uint8_t code, const R &record) {
    // The span passed on views this local buffer, so the bytes are valid only until Dispatch
    // returns.
    const auto body = EncodeRecord(record);
    return Handlers().Dispatch(code, std::span<const std::uint8_t>(body));
  }
  TDispatchTable &Handlers() { return core->ClientRequest().Link().Handlers(); }

  // Logged in as `id` with the given lists, trees built.
  void LogIn(std::int32_t id, const std::vector<TGroupItem> &groups,
             const std::vector<TUserItem> &users) {
    // Fills the core's user directly, with no server taking part. Nothing here clears the lists
    // first, so a second call would add to them. The lists and the online flag are set before
    // BuildTrees, which receives snapshots of the lists.
    TClientUser &u = core->ClientUser();
    u.UserID = id;
    u.LoginName = "alice";
    u.Nickname = "爱丽丝";
    u.Province = "广东";
    u.City = "深圳";
    u.SetStateText("联机");
    for (const TGroupItem &g : groups) {
      u.GroupList.AddGroup(g);
    }
    for (const TUserItem &c : users) {
      u.UserList.PutItem(c);
    }
    globals.IsOnline = true;
    controller->BuildTrees(u.GroupList.Snapshot(), u.UserList.Snapshot());
  }

  // Members are destroyed in reverse order of declaration, so the directory, clock, globals and
  // database outlive the controller and the core that point to them. Keep those two last.
  test::TempDir dir;
  // The start value is visible to tests: a double-click made before time is advanced is stamped
  // 5000.
  ManualClock clock{5000};
  ManualUiDispatcher ui;
  ClientGlobals globals;
  std::unique_ptr<Database> db;
  std::unique_ptr<TSystemSet> settings;
  // The local contact cache on the bench's database.
  std::unique_ptr<TLocalContactCache> cache;
  RecordingMainView view;
  TRecordedChatWindows chats;
  RecordingDialogs dialogs;
  RecordingRooms rooms;
  RecordingRequests requests;
  // What the recent contacts service will return; a test sets it before the action that reads it.
  std::vector<std::int32_t> recent;
  std::vector<std::int32_t> recentOwners;
  std::vector<std::pair<std::int32_t, std::int32_t>> touched;
  std::vector<std::int32_t> listCompleted;
  std::unique_ptr<TMainFormController> controller;
  std::unique_ptr<TSessionCore> core;
};

} // namespace zarvelin::testing
