// The built client's --hand-off writes the keys that log the message
// manager in.
#include "morvane_rig.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zarvelin::morvane::test {
namespace {

// Runs `program` with `args` in an environment of the test's own: AppDir,
// key folder and runtime folder under `dir`; `input` on standard input.
// The exit code, or -1.
int RunProgram(const std::filesystem::path &dir, const char *program, std::vector<std::string> args,
               const std::string &input = {}) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) {
    return -1;
  }
  // The child turns into the program; the parent feeds its standard input and waits for it to end.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipeFds[0], 0);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    // Only the error output is dropped; standard output stays that of the test.
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    ::setenv("ZARVELIN_APPDIR", dir.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (dir / "run").c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // These pointers refer to the strings in `args`, which must stay alive and unchanged until
    // execv; execv also needs the closing null pointer.
    std::vector<char *> argv{const_cast<char *>(program)};
    for (std::string &a : args) {
      argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    ::execv(program, argv.data());
    ::_exit(127);
  }
  ::close(pipeFds[0]);
  // The input is written in one piece and has to fit into the pipe. Closing the write end
  // afterwards gives the program its end of file, at once when `input` is empty.
  if (!input.empty()) {
    (void)!::write(pipeFds[1], input.data(), input.size());
  }
  ::close(pipeFds[1]);
  int status = 0;
  // A failed fork and an end by a signal both give -1; a program that could not be executed gives
  // 127.
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
    return -1;
  }
  return WEXITSTATUS(status);
}

TEST_F(MorvaneTest, ClientHandOffLogsTheMessageManagerIn) {
  StartServer();
  std::filesystem::create_directories(dir / "run");
  // The two files name different ports: 1 here and the test server's in WebLogin.ini. The port
  // checked after the hand-off must still be the latter.
  zarvelin::test::WriteFileBytes(dir / "system.ini",
                                 "[Network]\r\nCurrentServer=127.0.0.1\r\nCurrentPort=1\r\n");
  zarvelin::test::WriteFileBytes(dir / "WebLogin.ini",
                                 "[WebLogin]\r\nPort=" + std::to_string(server->Port()) + "\r\n");
  ASSERT_EQ(
      RunProgram(dir.path(), ZARVELIN_CLIENT_PROGRAM, {"--remember-login", "alice"}, "alice123\n"),
      0);
  ASSERT_EQ(RunProgram(dir.path(), ZARVELIN_CLIENT_PROGRAM, {"--hand-off", "alice"}), 0);
  IniFile web(dir / "WebLogin.ini");
  EXPECT_EQ(web.ReadString("WebLogin", "Host", ""), "127.0.0.1");
  EXPECT_EQ(web.ReadString("WebLogin", "name", ""), "alice");
  // The default equals the refused value, so a missing key fails here too.
  EXPECT_NE(web.ReadString("WebLogin", "temppass", "zarvelin"), "zarvelin");
  EXPECT_EQ(web.ReadString("WebLogin", "temppass", "").find(AliceHash()), std::string::npos);
  EXPECT_EQ(web.ReadString("WebLogin", "Port", ""), std::to_string(server->Port()));

  TMorvaneOptions options = Options();
  // Options() points to a key file under "keys", but the client ran with its configuration folder
  // under "config". Both programs need the same key for the handed-over value to be readable.
  options.KeyFile = dir / "config" / "zarvelin" / "secret.key";
  TMorvaneApp app(options, prompter);
  ASSERT_TRUE(app.Start());
  ASSERT_TRUE(WaitIdle(*app.DataModule()));
  const auto login = FindLogged(server->Log(), "LoginDataSetProvider");
  ASSERT_TRUE(login);
  ASSERT_EQ(login->values.size(), 2u);
  EXPECT_EQ(login->values[0], appserver::Value::String("alice"));
  // rfind from position 0 matches only at the start, so this is a prefix test.
  EXPECT_EQ(login->values[1].text.rfind("hmac-sha256:", 0), 0u) << login->values[1].text;
  EXPECT_EQ(Column(app.MainForm()->Users(), 0), (std::vector<std::string>{"alice", "bob"}));

  // An unknown login hands nothing over.
  {
    // The marker replaces the value of the successful hand-off, so any write by the refused one
    // would show.
    IniFile before(dir / "WebLogin.ini");
    before.WriteString("WebLogin", "temppass", "marker");
    ASSERT_TRUE(before.UpdateFile());
  }
  EXPECT_NE(RunProgram(dir.path(), ZARVELIN_CLIENT_PROGRAM, {"--hand-off", "nobody"}), 0);
  EXPECT_EQ(IniFile(dir / "WebLogin.ini").ReadString("WebLogin", "temppass", ""), "marker");
}

} // namespace
} // namespace zarvelin::morvane::test
