// Alice's whole client logs in to the stand-in messaging server; the
// hand-off after her login starts fennick from her program folder, which
// copies her answers from the stand-in application server; then a web
// visitor's greeting gets the stored answer.
#include "client/app/tests/chat_clients_rig.h"
#include "servers/application/application_server.h"
#include "servers/messaging/fixture.h"
#include "shared/storage/auto_answer_store.h"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

extern char **environ;

// Showing widgets loads the font configuration once per process; the
// library keeps that cache until exit on purpose.
extern "C" const char *__lsan_default_suppressions() {
  return "leak:libfontconfig.so\n";
}

namespace zarvelin {
namespace {

using namespace zarvelin::test;
namespace fs = std::filesystem;

// Starts programs as an installation would: the program's own folder is its
// AppDir (named in the environment, as the program here is a link to the
// built file). Remembers the children so the test can wait for them.
class SpawningDesktop final : public TDesktop {
public:
  bool StartProgram(const fs::path &program, const std::vector<std::string> &args) override {
    started.push_back(program);
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; ++e) {
      if (std::string_view(*e).rfind("ZARVELIN_APPDIR=", 0) != 0 &&
          std::string_view(*e).rfind("XDG_CONFIG_HOME=", 0) != 0) {
        env.emplace_back(*e);
      }
    }
    env.push_back("ZARVELIN_APPDIR=" + program.parent_path().string());
    // The user's key folder: the program folder's, as in the test.
    env.push_back("XDG_CONFIG_HOME=" + (program.parent_path() / "config").string());
    std::vector<std::string> argv = {program.filename().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto pointers = [](std::vector<std::string> &v) {
      std::vector<char *> p;
      for (auto &s : v) {
        p.push_back(s.data());
      }
      p.push_back(nullptr);
      return p;
    };
    auto argp = pointers(argv);
    auto envp = pointers(env);
    pid_t pid = 0;
    if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argp.data(), envp.data()) != 0) {
      return false;
    }
    children.push_back(pid);
    return true;
  }
  // The exit code of the first child (-1 when none or killed).
  int WaitFirst() {
    if (children.empty()) {
      return -1;
    }
    int status = 0;
    if (::waitpid(children.front(), &status, 0) != children.front() || !WIFEXITED(status)) {
      return -1;
    }
    children.erase(children.begin());
    return WEXITSTATUS(status);
  }
  ~SpawningDesktop() override {
    for (pid_t pid : children) {
      ::waitpid(pid, nullptr, 0);
    }
  }

  std::vector<fs::path> started;
  std::vector<pid_t> children;
};

TEST(LoginSyncAnswerE2E, FennickAfterLoginStoresTheAnswerThatAVisitorThenGets) {
  std::string error;
  auto fixture = messaging::LoadFixtureFile(ZARVELIN_DEMO_FIXTURE, &error);
  ASSERT_TRUE(fixture) << error;
  messaging::MessagingServer server(std::move(*fixture));
  ASSERT_TRUE(server.Start(0, &error)) << error;
  appserver::ApplicationServer appServer(appserver::DemoAppFixture());
  ASSERT_TRUE(appServer.Start(0, &error)) << error;

  SpawningDesktop desktop;
  auto alice = std::make_unique<ChatTestClient>(server, kAlice, &desktop);
  const fs::path dir = alice->dir.path();
  fs::create_symlink(ZARVELIN_FENNICK_PROGRAM, dir / "fennick");
  // Fennick is the same user as the client: it finds the client's key in
  // its key folder.
  fs::create_directories(dir / "config" / "zarvelin");
  fs::permissions(dir / "config" / "zarvelin", fs::perms::owner_all);
  fs::copy_file(alice->secrets.KeyFilePath(), dir / "config" / "zarvelin" / "secret.key");
  fs::permissions(dir / "config" / "zarvelin" / "secret.key",
                  fs::perms::owner_read | fs::perms::owner_write);
  {
    IniFile web(dir / "WebLogin.ini");
    web.WriteInteger("WebLogin", "Port", appServer.Port());
    ASSERT_TRUE(web.UpdateFile());
  }

  ASSERT_TRUE(alice->LogIn());
  ASSERT_TRUE(PumpUntil([&] { return !desktop.started.empty(); }));
  EXPECT_EQ(desktop.started, std::vector<fs::path>{dir / "fennick"});
  EXPECT_EQ(desktop.WaitFirst(), 0);

  // Her hand-off kept the port and added her id and her login; fennick
  // logged in as her, asked for her and took the login key.
  const IniFile web(dir / "WebLogin.ini");
  EXPECT_EQ(web.ReadInteger("WebLogin", "MeID", 0), kAlice);
  EXPECT_EQ(web.ReadInteger("WebLogin", "Port", 0), appServer.Port());
  EXPECT_EQ(web.ReadString("WebLogin", "fennickpass", ""), "zarvelin");
  const auto log = appServer.Log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].name, "LoginDataSetProvider");
  EXPECT_EQ(log[1].values, std::vector<appserver::Value>{appserver::Value::Integer(kAlice)});
  TAutoAnswerStore store(*alice->db);
  EXPECT_EQ(store.OwnerRows(kAlice).size(), 3u);

  ASSERT_TRUE(PumpUntil([&] {
    auto v = alice->Services().FindVisitor(kVisitor);
    return v && v->State != 0;
  }));
  const std::string answer = "您好，请问有什么可以帮您？";
  ASSERT_TRUE(server.VisitorSays(messaging::VisitorChatMessage(kVisitor, kAlice, "你好")));
  ASSERT_TRUE(PumpUntil([&] { return !server.VisitorMessages().empty(); }));
  ASSERT_TRUE(alice->Sentinel(server));
  const auto toVisitor = server.VisitorMessages();
  ASSERT_EQ(toVisitor.size(), 1u);
  EXPECT_EQ(toVisitor[0].SenderId, kAlice);
  EXPECT_EQ(toVisitor[0].ReceiverId, kVisitor);
  EXPECT_EQ(toVisitor[0].Text, answer);
  std::vector<std::size_t> packets;
  for (const auto &p : server.Packets()) {
    if (p.code == cmdWebChatMessage && p.user == kAlice) {
      packets.push_back(8 + 1 + p.record.size()); // marker, code, record
    }
  }
  EXPECT_EQ(packets, std::vector<std::size_t>{573});

  alice->EndSession();
  alice.reset();
  server.Stop();
  appServer.Stop();
  TSocketListen::WaitAllEnded(std::chrono::seconds(10));
}

} // namespace
} // namespace zarvelin
