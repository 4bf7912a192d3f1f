// Start-up of the message manager: one instance, the hand-off keys taken
// once, the login and the user list.
#include "companions/morvane/morvane_startup.h"
#include "morvane_rig.h"

#include <sys/stat.h>

namespace zarvelin::morvane::test {
namespace {

using appserver::Value;

class MorvaneStartup : public MorvaneTest {
protected:
  std::string Key(const char *key) {
    return IniFile(dir / "WebLogin.ini").ReadString("WebLogin", key, "<none>");
  }
  // True once the login call has reached the server, whether or not the server accepted it. A
  // refused login therefore counts too.
  bool LoggedIn() { return FindLogged(server->Log(), "LoginDataSetProvider").has_value(); }
};

TEST_F(MorvaneStartup, SecondInstanceIsRefusedBeforeAnythingConnects) {
  StartServer();
  WriteHandOff("alice", Protected(AliceHash(), KeyFile()));
  TInstanceLock::Outcome outcome{};
  std::string why;
  // The test plays the running instance itself: as long as `held` lives, the lock file in the test
  // folder is taken and a start with the same folder must fail.
  auto held = TInstanceLock::TryAcquire(dir / kInstanceLockFile, &outcome, &why);
  ASSERT_EQ(outcome, TInstanceLock::Outcome::Acquired) << why;

  TMorvaneApp app(Options(), prompter);
  EXPECT_FALSE(app.Start());
  EXPECT_NE(app.ExitCode(), 0);
  EXPECT_EQ(app.MainForm(), nullptr);
  ASSERT_EQ(prompter.errors.size(), 1u);
  EXPECT_EQ(prompter.errors[0].first, "客户会话记录管理");
  EXPECT_EQ(prompter.errors[0].second, "已经有一个程序在运行！");
  EXPECT_EQ(server->ConnectionCount(), 0u);
  EXPECT_TRUE(server->Log().empty());
  EXPECT_EQ(Key("name"), "alice"); // the hand-off is still there for the running one

  // With the lock released, the same untouched hand-off still starts a program, so the refusal
  // above came from the lock and from nothing else.
  held.reset();
  TMorvaneApp second(Options(), prompter);
  EXPECT_TRUE(second.Start());
  EXPECT_TRUE(WaitIdle(*second.DataModule()));
}

TEST_F(MorvaneStartup, HandOffLogsInResetsKeysAndListsUsers) {
  StartServer();
  auto app = StartAsAlice();
  const auto login = FindLogged(server->Log(), "LoginDataSetProvider");
  ASSERT_TRUE(login);
  EXPECT_EQ(login->paramNames, (std::vector<std::string>{"parLoginName", "parLoginPass"}));
  // The name, and the proof of the hash for the connection, never the hash.
  ASSERT_EQ(login->values.size(), 2u);
  EXPECT_EQ(login->values[0], Value::String("alice"));
  // rfind with position 0 matches only at the start of the text, so this checks the prefix and
  // leaves the proof itself open.
  EXPECT_EQ(login->values[1].text.rfind("hmac-sha256:", 0), 0u) << login->values[1].text;
  const auto info = FindLogged(server->Log(), "UserInfoDataSetProvider");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->values, (std::vector<Value>{Value::Integer(10001), Value::Integer(10001)}));

  // Both keys are overwritten after use. The next test shows that this pair of values no longer
  // counts as a hand-off, so a second start cannot reuse it.
  EXPECT_EQ(Key("name"), "zarvelin");
  EXPECT_EQ(Key("temppass"), "zarvelin");
  EXPECT_EQ(Key("Host"), "127.0.0.1"); // other keys are left alone

  const QTreeWidget *users = app->MainForm()->Users();
  EXPECT_EQ(Column(users, 0), (std::vector<std::string>{"alice", "bob"}));
  EXPECT_EQ(Column(users, 1), (std::vector<std::string>{"爱丽丝", "鲍勃"}));
  EXPECT_EQ(Column(users, 2), (std::vector<std::string>{"北京北京", "上海上海"}));
  EXPECT_EQ(Column(users, 3)[0], "alice@example.test");
  const TMorvaneSession &s = app->MainForm()->Controller().Session();
  EXPECT_EQ(s.UserID, 10001);
  EXPECT_EQ(s.BaseID, 9);
  EXPECT_FALSE(app->Ended());
  EXPECT_TRUE(prompter.messages.empty());
  EXPECT_TRUE(prompter.errors.empty());
}

TEST_F(MorvaneStartup, WithoutAFreshHandOffTheProgramEndsWithoutLogin) {
  StartServer();
  // A key file in another folder gives well-formed hex that KeyFile() cannot open, which separates
  // this case from the one that is not hex at all.
  SecretStore otherKey(dir / "other" / "secret.key");
  const std::string foreign = BytesToHex(otherKey.Protect(AliceHash()));
  struct Case {
    const char *what;
    std::string name, tempPass;
  };
  const Case cases[] = {{"both keys zarvelin", "zarvelin", "zarvelin"},
                        {"another user's key", "alice", foreign},
                        {"no hex", "alice", "not hex"},
                        {"the plain hash", "alice", AliceHash()}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one server. Without this, a login made by one case would still be found in
    // the log by the next.
    server->ClearLog();
    WriteHandOff(c.name, c.tempPass);
    TMorvaneApp app(Options(), prompter);
    // Start() succeeds even without a usable hand-off. The program ends later, from the event
    // loop, so the test has to pump events until Ended() is true.
    ASSERT_TRUE(app.Start());
    ASSERT_TRUE(PumpUntil([&] { return app.Ended(); }));
    EXPECT_FALSE(LoggedIn());
    EXPECT_EQ(app.MainForm()->Users()->topLevelItemCount(), 0);
    EXPECT_EQ(Key("temppass"), "zarvelin");
    EXPECT_TRUE(prompter.messages.empty());
  }
}

TEST_F(MorvaneStartup, UnreachableServerIsReportedKeysResetAndProgramEnds) {
  StartServer();
  // The port is taken while the server is running, so the hand-off names a real port on which
  // nobody answers after the stop.
  const std::uint16_t port = server->Port();
  server->Stop(); // nothing listens there any more
  WriteHandOff("alice", Protected(AliceHash(), KeyFile()), port);
  TMorvaneApp app(Options(), prompter);
  ASSERT_TRUE(app.Start());
  ASSERT_TRUE(PumpUntil([&] { return app.Ended(); }));
  EXPECT_EQ(prompter.messages, (std::vector<std::string>{"连接服务器失败！"}));
  EXPECT_EQ(Key("name"), "zarvelin");
  EXPECT_EQ(Key("temppass"), "zarvelin");
  EXPECT_EQ(app.MainForm()->Users()->topLevelItemCount(), 0);
  EXPECT_NE(app.ExitCode(), 0);
}

TEST_F(MorvaneStartup, WrongPasswordHashGivesAnEmptyListAndNoMessage) {
  StartServer();
  // The hash is wrong but protected with the right key, so the hand-off is accepted and only the
  // server turns the login down. Unlike a bad hand-off, this leaves the program running.
  WriteHandOff("alice", Protected("00000000000000000000000000000000", KeyFile()));
  TMorvaneApp app(Options(), prompter);
  ASSERT_TRUE(app.Start());
  ASSERT_TRUE(WaitIdle(*app.DataModule()));
  EXPECT_TRUE(LoggedIn());
  EXPECT_EQ(app.MainForm()->Users()->topLevelItemCount(), 0);
  EXPECT_FALSE(app.Ended());
  EXPECT_TRUE(prompter.messages.empty());
  EXPECT_TRUE(prompter.errors.empty());
}

TEST_F(MorvaneStartup, RuntimeFolderIsPrivate) {
  const char *old = std::getenv("XDG_RUNTIME_DIR");
  // The value is copied because setenv may invalidate the pointer that getenv returned. After
  // this, `old` only tells whether the variable was set.
  const std::string saved = old ? old : "";
  ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
  std::string error;
  const auto folder = UserRuntimeFolder(&error);
  // The environment is restored before the first ASSERT, since a failing ASSERT leaves the test at
  // once and later tests would inherit the changed folder.
  if (old) {
    ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
  } else {
    ::unsetenv("XDG_RUNTIME_DIR");
  }
  ASSERT_EQ(folder, dir / "zarvelin") << error;
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

} // namespace
} // namespace zarvelin::morvane::test
