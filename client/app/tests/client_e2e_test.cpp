// The client against the stand-in messaging server on loopback: logged in
// automatically as alice, the trees fill from the server's lists, visitors
// and rooms; the exit sends "断开", frees the sessions, closes the link and
// ends the program with code 0. Once in this process through the program
// block, once as the real program ended by SIGTERM.
#include "client/app/client.h"
#include "client/app/program.h"
#include "client/app/tests/demo_accounts.h"
#include "client/app/tests/demo_server_test.h"
#include "client/chat/chat_client.h"
#include "client/chat/chat_form.h"
#include "client/chat/chat_form_registry.h"
#include "client/chat/chat_form_windows.h"
#include "client/chat/chat_input_edit.h"
#include "client/session/client_globals.h"
#include "client/session/login_users.h"
#include "client/session/session_core.h"
#include "servers/messaging/messaging_server.h"
#include "shared/base/app_dir.h"
#include "shared/base/ini_file.h"
#include "shared/storage/client_database.h"
#include "tests/support/temp_dir.h"

#include <QApplication>
#include <QCoreApplication>
#include <QMessageBox>
#include <QTimer>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

using namespace zarvelin;
using namespace zarvelin::messaging;
using namespace zarvelin::test;

namespace {

class ClientE2E : public test::DemoServerTest {
protected:
  // A "断开" state record from alice arrived.
  bool AliceSaidOffline() {
    return server
        ->WaitForPacket([](const ReceivedPacket &p) {
          if (p.code != cmdChangeState || p.user != kAlice) {
            return false;
          }
          auto r = TryDecodeRecord<TStateChange>(p.record);
          return r && r->State == "断开";
        })
        .has_value();
  }
};

// The contact tree as text, children indented.
std::vector<std::string> TreeRows(TContactTreeModel &tree) {
  std::vector<std::string> rows;
  for (const auto &root : tree.Roots()) {
    rows.push_back(tree.VSTGetText(*root, 0));
    for (const auto &child : root->Children) {
      rows.push_back("  " + tree.VSTGetText(*child, 0));
    }
  }
  return rows;
}

} // namespace

TEST_F(ClientE2E, LogsInFillsTheTreesAndExitsCleanly) {
  {
    Database db = OpenClientDatabase(dir.path());
    TLoginUsers(&db, "Kwopjurt").Remember("alice", "alice123", false, true);
  }
  SetAppDirForTest(dir.path());

  TfrmMainZarvelin *form = nullptr;
  std::size_t webUsersAtEnd = 1;
  bool onlineAtEnd = true;
  std::vector<std::string> rows;
  std::vector<std::string> rooms;
  bool timedOut = false;
  QTimer poll;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (form == nullptr) {
      return;
    }
    TMainFormController &c = form->Controller();
    // Filled once the last of the pushes after the login has come: the
    // offline visitor's presence, which moves him below the online ones.
    const auto *visitors = c.Tree().GroupEntry(kWebVisitorGroupId);
    const bool filled = c.Tree().FindContactEntry(10004) != nullptr && visitors != nullptr &&
                        visitors->Node->Children.size() == 3 &&
                        visitors->Node->Children.back()->WebUser != nullptr &&
                        visitors->Node->Children.back()->WebUser->Record.VisitorId == 1000001 &&
                        c.Rooms().Entries().size() == 4;
    if (filled) {
      poll.stop();
      rows = TreeRows(c.Tree());
      for (const auto &e : c.Rooms().Entries()) {
        rooms.push_back(e->RoomName);
      }
      form->Core().LoginController().Exit();
    } else if (std::chrono::steady_clock::now() > deadline) {
      poll.stop();
      timedOut = true;
      rows = TreeRows(c.Tree());
      QCoreApplication::exit(3);
    }
  });
  poll.start(20);

  TClientProgramHooks hooks;
  hooks.Started = [&](TZarvelinClient &client) { form = &client.MainWindow(); };
  hooks.Ended = [&](TZarvelinClient &client) {
    webUsersAtEnd = client.Globals().WebUsers.Count();
    onlineAtEnd = client.Globals().IsOnline;
    form = nullptr;
  };
  const int rc = RunClientProgram(hooks);
  SetAppDirForTest({});

  ASSERT_FALSE(timedOut) << ::testing::PrintToString(rows);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(rows,
            (std::vector<std::string>{"我的好友(0/1)", "  卡萝", "同事(0/1)", "  鲍勃(周五发布)",
                                      "同学(0/1)", "  大卫", "陌生人(0/0)", "最近联系人(0/0)",
                                      "网站访客(2/3)", "  客户5001", "  王先生", "  客户1000001"}));
  EXPECT_EQ(rooms, (std::vector<std::string>{"视频会议室", "我的收藏", "产品评审会", "技术交流"}));
  EXPECT_TRUE(AliceSaidOffline());
  EXPECT_TRUE(server->WaitForConnections(0));
  EXPECT_EQ(webUsersAtEnd, 0u) << "the visitor entries are freed with the sessions";
  EXPECT_FALSE(onlineAtEnd);
}

// A termination signal while a message box of a chat window runs its own
// event loop: the program's exit runs from inside that loop, the box closes,
// the program ends with code 0 and the archive keeps the row written before.
TEST_F(ClientE2E, TerminationWithAMessageBoxOpenInAChatWindowEndsCleanly) {
  {
    Database db = OpenClientDatabase(dir.path());
    TLoginUsers(&db, "Kwopjurt").Remember("alice", "alice123", false, true);
  }
  SetAppDirForTest(dir.path());

  TZarvelinClient *client = nullptr;
  bool boxOpen = false;
  bool returnedFromBox = false;
  bool timedOut = false;
  QTimer poll;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (client == nullptr) {
      return;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      poll.stop();
      timedOut = true;
      QCoreApplication::exit(3);
      return;
    }
    if (!client->Globals().IsOnline ||
        !FindContact(client->Core().ClientUser().UserList, kBob).has_value()) {
      return;
    }
    poll.stop();
    client->Chat().Windows().OpenChat({kBob, kAlice}, false);
    TChatingForm *chat = FindChatForm(client->Chat().Services(), *MakeChatMembers({kAlice, kBob}));
    if (chat == nullptr) {
      QCoreApplication::exit(4);
      return;
    }
    chat->InputEdit()->insertPlainText(QStringLiteral("written before the end"));
    emit chat->SendClicked();
    // Inside the box's loop: the signal, handled there.
    QTimer::singleShot(0, [&] {
      boxOpen = qobject_cast<QMessageBox *>(QApplication::activeModalWidget()) != nullptr;
      ::kill(::getpid(), SIGTERM);
    });
    emit chat->SendClicked(); // nothing typed: "消息内容不能为空！"
    returnedFromBox = true;
  });
  poll.start(20);

  TClientProgramHooks hooks;
  hooks.Started = [&](TZarvelinClient &c) { client = &c; };
  hooks.Ended = [&](TZarvelinClient &) { client = nullptr; };
  const int rc = RunClientProgram(hooks);
  SetAppDirForTest({});

  ASSERT_FALSE(timedOut);
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(boxOpen);
  EXPECT_TRUE(returnedFromBox);
  EXPECT_TRUE(AliceSaidOffline());
  Database db = OpenClientDatabase(dir.path());
  Statement st = db.Prepare("SELECT COUNT(*) FROM Messages");
  ASSERT_TRUE(st.Step());
  EXPECT_EQ(st.ColumnInt64(0), 1);
}

namespace {

struct Spawned {
  pid_t pid = -1;
  int in = -1;
};

Spawned SpawnClient(const std::vector<std::string> &args, const std::filesystem::path &appDir) {
  std::string path = ZARVELIN_CLIENT_PROGRAM;
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    return {};
  }
  std::vector<std::string> env;
  for (char **e = environ; *e != nullptr; ++e) {
    const std::string var = *e;
    if (var.rfind("ZARVELIN_APPDIR=", 0) != 0 && var.rfind("QT_QPA_PLATFORM=", 0) != 0 &&
        var.rfind("ASAN_OPTIONS=", 0) != 0) {
      env.push_back(var);
    }
  }
  env.push_back("ZARVELIN_APPDIR=" + appDir.string());
  env.push_back("QT_QPA_PLATFORM=offscreen");
  env.push_back("ASAN_OPTIONS=detect_leaks=0");
  std::vector<char *> envp;
  for (std::string &v : env) {
    envp.push_back(v.data());
  }
  envp.push_back(nullptr);
  std::vector<std::string> copy = args;
  std::vector<char *> argv{path.data()};
  for (std::string &a : copy) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[0], 0);
  Spawned s;
  if (posix_spawn(&s.pid, path.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
    s.pid = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[0]);
  s.in = pipeFds[1];
  return s;
}

int WaitExit(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

TEST_F(ClientE2E, TheProgramRemembersTheLoginLogsInAndEndsOnTermination) {
  Spawned remember = SpawnClient({"--remember-login", "alice"}, dir.path());
  ASSERT_GT(remember.pid, 0);
  const std::string password = "alice123\n";
  ASSERT_EQ(::write(remember.in, password.data(), password.size()),
            static_cast<ssize_t>(password.size()));
  ::close(remember.in);
  ASSERT_EQ(WaitExit(remember.pid), 0);

  Spawned client = SpawnClient({}, dir.path());
  ASSERT_GT(client.pid, 0);
  ::close(client.in);
  const bool online = server->WaitForOnline(kAlice, true, std::chrono::seconds(60));
  // A message from a visitor the client does not know makes it ask the
  // server about him; the question comes after the client has handled its
  // login reply (the link hands commands over in order), so the client sees
  // itself online when the signal comes.
  std::vector<std::uint8_t> message(564, 0);
  WriteInt32(message, 0, 7777);
  WriteInt32(message, 4, kAlice);
  const bool pushed = online && server->Push(kAlice, cmdWebChatMessage, message);
  const bool asked = pushed && server
                                   ->WaitForPacket(
                                       [](const ReceivedPacket &p) {
                                         return p.code == cmdWebUserInfo && p.user == kAlice &&
                                                TryDecodeRecord<TIdBody>(p.record) == TIdBody{7777};
                                       },
                                       std::chrono::seconds(60))
                                   .has_value();
  ::kill(client.pid, SIGTERM);
  const int rc = WaitExit(client.pid);
  ASSERT_TRUE(online);
  ASSERT_TRUE(asked);
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(AliceSaidOffline());
  EXPECT_TRUE(server->WaitForConnections(0));
}
