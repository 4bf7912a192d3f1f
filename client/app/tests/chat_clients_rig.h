#pragma once
// Several whole clients in one test process, each logged in to the stand-in
// messaging server on 127.0.0.1: per client its own temporary program
// folder (system.ini, database) and the whole client assembled on it
// (TZarvelinClient: globals, settings, session core, chat bundle, main
// window), with its own Qt dispatcher and ManualClock. Nothing
// process-wide is installed: no SetChatFormServices, no SetAppDirForTest;
// each client works on its own services. Still shared by the process: AppDir() for the pictures the
// chat view links (emoticons; read only), the one message-manager window, and the count of live
// readers that the main window's end waits for (so every session ends before the first window goes:
// ChatClientGroup).
//
// The test's thread is every client's UI thread: PumpUntil runs the Qt event
// loop (the readers hand their commands to it) until a condition holds; its
// deadline only guards against a broken build. The clocks of the chat
// windows and the session are the client's ManualClock, advanced by the
// test.
//
// Thread: the test's thread (the Qt main thread).
#include "client/app/client.h"
#include "client/app/tests/demo_accounts.h"
#include "client/chat/archive_store.h"
#include "client/chat/chat_client.h"
#include "client/chat/chat_form.h"
#include "client/chat/chat_form_dialogs.h"
#include "client/chat/chat_form_registry.h"
#include "client/chat/chat_form_windows.h"
#include "client/chat/chat_input_edit.h"
#include "client/chat/chat_view.h"
#include "client/link/link_tcp_client.h"
#include "client/link/socket_listen.h"
#include "client/session/client_globals.h"
#include "client/session/client_request.h"
#include "client/session/forms/main_form.h"
#include "client/session/login_controller.h"
#include "client/session/presence.h"
#include "client/session/session_core.h"
#include "client/session/system_set.h"
#include "servers/messaging/messaging_server.h"
#include "shared/base/clock.h"
#include "shared/base/gbk.h"
#include "shared/base/ini_file.h"
#include "shared/base/qt_ui_dispatcher.h"
#include "shared/base/secret_store.h"
#include "shared/deaudio/mixer_fake.h"
#include "shared/platform/hot_key.h"
#include "shared/protocol/command_codes.h"
#include "shared/protocol/conversation_records.h"
#include "shared/protocol/packet.h"
#include "shared/protocol/session_records.h"
#include "shared/storage/client_database.h"
#include "tests/support/qt_pump.h"
#include "tests/support/temp_dir.h"

#include <QApplication>
#include <QLabel>
#include <QMenu>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace zarvelin::test {

// Runs the Qt event loop until `done` holds; false when `limitMs` passed
// first (a guard, not a timing check).
inline bool PumpUntil(const std::function<bool()> &done, int limitMs = 20000) {
  return zarvelin::test::PumpQtUntil(done, std::chrono::milliseconds(limitMs));
}

inline TChatMembers Members(std::initializer_list<std::int32_t> ids) {
  return *MakeChatMembers(ids);
}

// The chat windows' dialogs: every message is recorded; the contact picker
// checks the offered contacts named in `pick`, in the offered order.
class ScriptedChatDialogs final : public TChatFormDialogs {
public:
  void ShowMessage(QWidget *, const std::string &text) override { messages.push_back(text); }
  void ShowInformation(QWidget *, const std::string &text, const std::string &) override {
    messages.push_back(text);
  }
  bool AskOkCancel(QWidget *, const std::string &text, const std::string &) override {
    messages.push_back(text);
    return true;
  }
  std::optional<std::vector<TContactChoice>>
  PickContacts(QWidget *, const TPickerAnchor &, bool,
               const std::vector<TContactChoice> &offered) override {
    ++picks;
    std::vector<TContactChoice> out;
    for (const TContactChoice &c : offered) {
      if (std::find(pick.begin(), pick.end(), c.UserId) != pick.end()) {
        out.push_back(c);
      }
    }
    return out;
  }
  std::optional<std::filesystem::path> ChooseFile(QWidget *, const std::string &) override {
    return std::nullopt;
  }

  std::vector<std::int32_t> pick;
  std::vector<std::string> messages;
  int picks = 0;
};

// The chat windows' dialogs of one client: the file to send, where to save
// a received one, and every box and question recorded.
class FileDialogs final : public TChatFormDialogs {
public:
  void ShowMessage(QWidget *, const std::string &text) override { messages.push_back(text); }
  void ShowInformation(QWidget *, const std::string &text, const std::string &) override {
    messages.push_back(text);
  }
  bool AskOkCancel(QWidget *, const std::string &text, const std::string &) override {
    messages.push_back(text);
    return true;
  }
  std::optional<std::vector<TContactChoice>>
  PickContacts(QWidget *, const TPickerAnchor &, bool,
               const std::vector<TContactChoice> &) override {
    return std::nullopt;
  }
  std::optional<std::filesystem::path> ChooseFile(QWidget *, const std::string &) override {
    return sendPath;
  }
  bool AskYesNo(QWidget *, const std::string &text, const std::string &) override {
    questions.push_back(text);
    return answerYes;
  }
  void ShowError(QWidget *, const std::string &text, const std::string &) override {
    errors.push_back(text);
  }
  std::optional<std::filesystem::path> ChooseSaveFile(QWidget *,
                                                      const std::filesystem::path &suggested,
                                                      const std::string &suffix) override {
    saveSuggested.push_back(suggested);
    saveSuffixes.push_back(suffix);
    return savePath;
  }

  bool answerYes = false;
  std::optional<std::filesystem::path> sendPath;
  std::optional<std::filesystem::path> savePath;
  std::vector<std::filesystem::path> saveSuggested;
  std::vector<std::string> saveSuffixes;
  std::vector<std::string> messages;
  std::vector<std::string> questions;
  std::vector<std::string> errors;
};

// One client: its own program folder and the client assembled on it
// (globals, database, settings, session core, chat bundle, main window).
class ChatTestClient {
public:
  // `desktop`: starts the session's programs (null: the Qt one).
  // `configure`: changes the client's configuration before it is built.
  ChatTestClient(messaging::MessagingServer &server, std::int32_t id, TDesktop *desktop = nullptr,
                 const std::function<void(TZarvelinClientConfig &)> &configure = {})
      : ChatTestClient(server, DemoLoginOf(id), desktop, configure) {}
  // A client of an account that is not one of the demo four (one the test
  // added to the fixture, or one still to be registered).
  ChatTestClient(messaging::MessagingServer &server, DemoLogin account, TDesktop *desktop = nullptr,
                 const std::function<void(TZarvelinClientConfig &)> &configure = {})
      : login(std::move(account)), dir("zv_chat_" + login.Name), secrets(dir.path() / "secret.key"),
        client(Build(server, desktop, configure)), globals(client->Globals()), db(&client->Db()),
        window(&client->MainWindow()), chat(&client->Chat()) {
    chat->Services().PlaySound = [this](const std::string &file) { sounds.push_back(file); };
    chat->Services().FlashWindow = [](QWidget *) {};
  }

  ~ChatTestClient() { client.reset(); }

  // Ends the session (it closes the chat windows and frees the parked
  // messages) and stops the dispatcher, so that the reader, which may wait
  // for this UI thread, ends. The client's destruction waits for every
  // reader of the process: end the sessions of all clients before the
  // first client goes (ChatClientGroup does).
  void EndSession() {
    if (client) {
      client->EndSession();
    }
  }

  ChatTestClient(const ChatTestClient &) = delete;
  ChatTestClient &operator=(const ChatTestClient &) = delete;

  TSessionCore &Core() { return client->Core(); }
  TClientUser &User() { return Core().ClientUser(); }
  TChatFormServices &Services() { return chat->Services(); }
  std::int32_t Id() const { return login.Id; }

  // Logs in and waits until the lists are in.
  bool LogIn() {
    const int ends = listEnds;
    globals.SilentLogin = false;
    Core().LoginController().Login(
        BuildLoginRequest(login.Name, login.Password, false, Core().ClientUser()));
    return PumpUntil([&] { return globals.IsOnline && listEnds > ends; });
  }

  bool IsContact(std::int32_t id) { return FindContact(User().UserList, id).has_value(); }

  // The window of a member set, or nullptr.
  TChatingForm *Window(std::initializer_list<std::int32_t> ids) {
    return FindChatForm(Services(), Members(ids));
  }
  // Opens (and shows) the window of a member set as a double-click does.
  TChatingForm *Open(std::initializer_list<std::int32_t> ids) {
    chat->Windows().OpenChat(std::vector<std::int32_t>(ids), false);
    return Window(ids);
  }

  // Types `text` into the window's input one character at a time.
  static void Type(TChatingForm &form, const QString &text) {
    for (QChar c : text) {
      form.InputEdit()->insertPlainText(QString(c));
    }
  }
  // Types and presses the send button.
  static void Send(TChatingForm &form, const QString &text) {
    Type(form, text);
    emit form.SendClicked();
  }
  static QString ViewText(const TChatingForm *form) {
    return form == nullptr ? QString() : form->MsgContent()->Document().BodyText();
  }
  // The window of `ids` exists and its view holds `text`.
  bool Shows(std::initializer_list<std::int32_t> ids, const QString &text) {
    return ViewText(Window(ids)).contains(text);
  }

  // Runs `job` on the archive's database worker, after the rows handed to
  // it, and turns the event loop until its answer is posted back.
  template <typename R> R AskArchive(std::function<R(ArchiveReader &)> job) {
    std::optional<R> answer;
    AnswerScope scope;
    chat->Archive()->Ask<R>(std::move(job), scope.token(),
                            [&answer](R r) { answer = std::move(r); });
    EXPECT_TRUE(PumpUntil([&answer] { return answer.has_value(); }, 30000));
    return answer ? std::move(*answer) : R{};
  }
  // The archived rows between the user and `peer`, in either direction.
  std::vector<ArchivedMessage> Rows(std::int32_t peer) {
    return AskArchive<std::vector<ArchivedMessage>>([own = Id(), peer](ArchiveReader &reader) {
      return reader.ReadRows(reader.OpenConversation(own, peer), 0, 1000);
    });
  }
  std::int64_t RowCount() {
    return AskArchive<std::int64_t>([](ArchiveReader &reader) {
      Statement st = reader.Db().Prepare("SELECT COUNT(*) FROM Messages");
      st.Step();
      return st.ColumnInt64(0);
    });
  }
  static std::string RowText(const ArchivedMessage &row) {
    return GbkToUtf8(ArchivedPlainGbk(row));
  }

  // Sends a search request that the server logs and waits (on this thread)
  // until the server has read it: everything this client sent before has
  // been handled by then.
  bool Sentinel(messaging::MessagingServer &server) {
    const std::string mark = "sentinel-" + std::to_string(++sentinels_);
    TFindRequest find;
    find.Name = mark;
    Core().ClientRequest().Send(cmdFindUsers, find);
    return server
        .WaitForPacket([mark](const messaging::ReceivedPacket &p) {
          if (p.code != cmdFindUsers) {
            return false;
          }
          auto r = TryDecodeRecord<TFindRequest>(p.record);
          return r && r->Name == mark;
        })
        .has_value();
  }

  DemoLogin login;
  test::TempDir dir;
  ManualClock clock{1'000'000};
  QtUiDispatcher ui;
  TFakePointerProbe pointer;
  SecretStore secrets;
  FakeMixerBackend mixer;
  ScriptedChatDialogs dialogs;
  TMainFormDialogs formDialogs; // answers nothing, opens nothing
  std::vector<std::string> sounds;
  int listEnds = 0;
  int quits = 0;
  std::unique_ptr<TZarvelinClient> client;
  // The client's parts.
  ClientGlobals &globals;
  Database *db;
  TfrmMainZarvelin *window;
  TChatClient *chat;

private:
  // The program folder pointed at the server, and the client on it.
  std::unique_ptr<TZarvelinClient>
  Build(messaging::MessagingServer &server, TDesktop *desktop,
        const std::function<void(TZarvelinClientConfig &)> &configure) {
    {
      IniFile ini(dir.path() / "system.ini");
      ini.WriteString("Network", "CurrentServer", "127.0.0.1");
      ini.WriteInteger("Network", "CurrentPort", server.Port());
      ini.WriteInteger("Network", "ProxyType", 1);
      ini.WriteBool("Sound", "IsOpen", false);
      ini.UpdateFile();
    }
    std::filesystem::create_directories(dir.path() / "menu"); // the server's menu file lands there
    TZarvelinClientConfig c;
    c.AppDir = dir.path();
    c.Ui = &ui;
    c.Timers = &clock;
    c.Time = &clock;
    c.Pointer = &pointer;
    c.Secrets = &secrets;
    c.Mixer = &mixer;
    c.HotKeys = [] { return CreateNoHotKey(); };
    c.UseTray = false;
    c.Quit = [this] { ++quits; };
    c.Devices.HasAudio = [] { return false; };
    c.Devices.HasVideo = [] { return false; };
    c.PostConnectPauseMs = 0;
    c.ChatDialogs = &dialogs;
    c.FormDialogs = &formDialogs;
    c.ListComplete = [this](std::int32_t) { ++listEnds; };
    c.Desktop = desktop;
    if (configure) {
      configure(c);
    }
    return std::make_unique<TZarvelinClient>(std::move(c));
  }

  int sentinels_ = 0;
};

// The stand-in server on a fixture and the clients logged in to it. The
// destruction ends every client's session first, then frees the clients,
// stops the server and waits for the readers.
class ChatClientGroup {
public:
  explicit ChatClientGroup(messaging::Fixture fixture) : server(std::move(fixture)) {}
  ~ChatClientGroup() {
    for (auto &c : clients_) {
      c->EndSession();
    }
    clients_.clear();
    server.Stop();
    TSocketListen::WaitAllEnded(std::chrono::seconds(10));
  }
  ChatClientGroup(const ChatClientGroup &) = delete;
  ChatClientGroup &operator=(const ChatClientGroup &) = delete;

  // Starts the server and logs the clients in, in order; false (with the
  // test failure added) when something did not come up.
  bool Start(std::initializer_list<std::int32_t> ids) {
    std::string error;
    if (!server.Start(0, &error)) {
      ADD_FAILURE() << error;
      return false;
    }
    for (std::int32_t id : ids) {
      std::function<void(TZarvelinClientConfig &)> configure;
      if (Configure) {
        configure = [this, id](TZarvelinClientConfig &c) { Configure(id, c); };
      }
      clients_.push_back(std::make_unique<ChatTestClient>(server, id, nullptr, configure));
      if (!clients_.back()->LogIn()) {
        ADD_FAILURE() << "no login for " << id;
        return false;
      }
    }
    // A later login reaches the earlier clients as a state change (10);
    // until each has handled it, the peer still counts as offline there
    // (no typing notice, no nudge). Wait until every client sees every
    // other started client that is his contact as reachable.
    const bool settled = PumpUntil([this] {
      for (auto &c : clients_) {
        for (auto &other : clients_) {
          if (other == c) {
            continue;
          }
          std::optional<TUserItem> contact =
              FindContact(c->Core().ClientUser().UserList, other->Id());
          if (contact && !IsReachableState(contact->State)) {
            return false;
          }
        }
      }
      return true;
    });
    if (!settled) {
      ADD_FAILURE() << "the clients did not see each other online";
    }
    return settled;
  }

  // Adds a client of `account` to the started server, logged in when
  // `logIn` (else built, not started); null (with the test failure added)
  // when the login failed.
  ChatTestClient *Add(DemoLogin account, bool logIn = true) {
    std::function<void(TZarvelinClientConfig &)> configure;
    if (Configure) {
      configure = [this, id = account.Id](TZarvelinClientConfig &c) { Configure(id, c); };
    }
    clients_.push_back(
        std::make_unique<ChatTestClient>(server, std::move(account), nullptr, configure));
    if (logIn && !clients_.back()->LogIn()) {
      ADD_FAILURE() << "no login for " << clients_.back()->login.Name;
      return nullptr;
    }
    return clients_.back().get();
  }

  ChatTestClient &Client(std::int32_t id) {
    for (auto &c : clients_) {
      if (c->Id() == id) {
        return *c;
      }
    }
    throw std::logic_error("no client " + std::to_string(id));
  }

  messaging::MessagingServer server;
  // Changes each client's configuration before it is built (Start).
  std::function<void(std::int32_t id, TZarvelinClientConfig &)> Configure;

private:
  std::vector<std::unique_ptr<ChatTestClient>> clients_;
};

// ---- what the server received ----

inline std::vector<TChatMessage> ChatMessagesFrom(const messaging::MessagingServer &server,
                                                  std::int32_t user) {
  std::vector<TChatMessage> out;
  for (const messaging::ReceivedPacket &p : server.Packets()) {
    if (p.code == cmdChatMessage && p.user == user) {
      auto decoded = DecodeChatMessageBody(p.record);
      if (decoded.ok()) {
        out.push_back(decoded.Record);
      }
    }
  }
  return out;
}

inline std::vector<TChatNotice> ChatNoticesFrom(const messaging::MessagingServer &server,
                                                std::int32_t user, std::uint8_t kind) {
  std::vector<TChatNotice> out;
  for (const messaging::ReceivedPacket &p : server.Packets()) {
    if (p.code == cmdChatNotice && p.user == user) {
      auto decoded = DecodeChatNotice(p.record);
      if (decoded.ok() && decoded.Record.Kind == kind) {
        out.push_back(decoded.Record);
      }
    }
  }
  return out;
}

// The kind-7 questions `user` asked about other users, in order.
inline std::vector<std::int32_t> QuestionsFrom(const messaging::MessagingServer &server,
                                               std::int32_t user) {
  std::vector<std::int32_t> out;
  for (const messaging::ReceivedPacket &p : server.Packets()) {
    if (p.code != cmdFriendOperation || p.user != user) {
      continue;
    }
    auto op = TryDecodeRecord<TFriendOperation>(p.record);
    if (op && op->Kind == Wire(TFriendOpKind::AskAboutUser) && op->UserId == user) {
      out.push_back(op->OtherUserId);
    }
  }
  return out;
}

// The plain text of a chat record, deciphered with `key`.
inline std::string PlainText(const TChatMessage &m, const std::string &key) {
  return GbkToUtf8(DecipherChatText(m, key));
}

} // namespace zarvelin::test
