// The built zarvelin-appserver program: it prints its port, serves the demo
// data or a fixture file, and ends on SIGTERM.
#include "app_server_test_util.h"
#include "shared/appserver/app_server_api.h"
#include "tests/support/temp_dir.h"
#include "tests/support/thread_limit.h"

#include <csignal>
#include <cstdio>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves it to the program to declare this variable. It is handed to posix_spawn so that the
// child inherits the test's environment.
extern char **environ;

namespace zarvelin::appserver {
namespace {

// The program with its stdout on a pipe.
class Program {
public:
  explicit Program(std::vector<std::string> args) {
    // The path becomes argv[0] and is also what gets spawned. It is inserted before the pointers
    // are taken below, since inserting moves the strings.
    args.insert(args.begin(), ZARVELIN_APPSERVER_PROGRAM);
    int out[2];
    if (::pipe(out) != 0) {
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // In the child, the write end of the pipe becomes descriptor 1, its stdout. The child has no
    // use for the read end.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<char *> argv;
    for (auto &a : args) {
      argv.push_back(a.data());
    }
    // The spawned program finds the end of its arguments by this null pointer.
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
      // After a failed spawn the pid is unspecified. Setting it to -1 keeps the destructor from
      // signalling some other process.
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // The parent gives up its write end first. Otherwise a program that exits without printing
    // would leave Line waiting forever for an end of file.
    out_ = ::fdopen(out[0], "r");
  }
  ~Program() {
    // Still positive when a test returned early from a failed ASSERT. The child is then killed and
    // reaped, so no process is left behind.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ != nullptr) {
      ::fclose(out_);
    }
  }
  // The first line of stdout, without its line end.
  std::string Line() {
    char line[256];
    // End of file without a line gives an empty string, which PortOf turns into 0.
    if (out_ == nullptr || std::fgets(line, sizeof line, out_) == nullptr) {
      return {};
    }
    std::string s(line);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) {
      s.pop_back();
    }
    return s;
  }
  // The exit status after `signal` (0: none sent).
  int Wait(int signal) {
    if (signal != 0) {
      ::kill(pid_, signal);
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // The pid is used up once it has been waited for, and the system may give it to another
    // process, so the destructor must not signal it.
    pid_ = -1;
    // Death by a signal maps to 128 plus its number, such as 143 for SIGTERM (15). A 0 therefore
    // proves that the program handled the signal and exited by itself.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

private:
  pid_t pid_ = -1;
  FILE *out_ = nullptr;
};

std::uint16_t PortOf(const std::string &line) {
  unsigned port = 0;
  // A line of another form gives 0, which the tests take as a program that didn't start.
  return std::sscanf(line.c_str(), "port %u", &port) == 1 ? static_cast<std::uint16_t>(port) : 0;
}

TEST(AppServerProgram, ServesTheDemoDataAndEndsOnSigterm) {
  Program p({"--port", "0"});
  const std::uint16_t port = PortOf(p.Line());
  ASSERT_NE(port, 0);
  TAppServerConnection c("127.0.0.1", port);
  test::LogIn(c, "alice", test::kAliceHash);
  EXPECT_EQ(AppServerApi(c).AnswerDataSet(10001).size(), 3u);
  EXPECT_EQ(p.Wait(SIGTERM), 0);
}

TEST(AppServerProgram, ServesAFixtureFile) {
  zarvelin::test::TempDir dir;
  zarvelin::test::WriteFileBytes(
      dir / "f.json",
      R"({"users":[{"id":5,"name":"e","password_md5":"e5"}],"answers":[{"id":8,"user":5,"issue":"a","answer":"b"}]})");
  Program p({"--port", "0", "--fixture", (dir / "f.json").string()});
  const std::uint16_t port = PortOf(p.Line());
  ASSERT_NE(port, 0);
  TAppServerConnection c("127.0.0.1", port);
  test::LogIn(c, "e", "e5");
  const auto rows = AppServerApi(c).AnswerDataSet(5);
  ASSERT_EQ(rows.size(), 1u);
  // The fixture's plain texts "a" and "b" are served as the hex of their bytes, 61 and 62.
  EXPECT_EQ(rows[0], (TAnswerRow{8, 5, "61", "62", 0}));
  EXPECT_EQ(p.Wait(SIGINT), 0);
}

TEST(AppServerProgram, RefusesABadFixtureOrArguments) {
  zarvelin::test::TempDir dir;
  zarvelin::test::WriteFileBytes(dir / "bad.json", R"({"answers":[{"id":"x"}]})");
  // With signal 0, Wait just waits for the program to give up by itself. A fixture that can't be
  // loaded ends with 1, bad arguments with 2.
  EXPECT_EQ(Program({"--port", "0", "--fixture", (dir / "bad.json").string()}).Wait(0), 1);
  EXPECT_EQ(Program({"--port", "0", "--fixture", (dir / "missing.json").string()}).Wait(0), 1);
  // 70000 is above 65535, the highest port number.
  EXPECT_EQ(Program({"--port", "70000"}).Wait(0), 2);
}

TEST(AppServerProgram, AThreadThatCannotBeMadeEndsWithStatusOneAndTheReason) {
  int err[2];
  ASSERT_EQ(::pipe(err), 0);
  // A plain fork is used instead of the Program class because the thread limit has to be set in
  // the child between fork and exec.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(err[1], 2);
    ::close(err[0]);
    ::close(err[1]);
    // No leak check: it needs a thread of its own at exit.
    ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    zarvelin::test::LimitThreadsInChild({});
    ::execl(ZARVELIN_APPSERVER_PROGRAM, ZARVELIN_APPSERVER_PROGRAM, "--port", "0",
            static_cast<char *>(nullptr));
    ::_exit(127);
  }
  ::close(err[1]);
  std::string text;
  char buf[512];
  // The pipe is read to its end before waitpid: a child blocked on a full pipe would never exit.
  // The end comes only because the parent has closed its own write end.
  for (ssize_t n; (n = ::read(err[0], buf, sizeof buf)) > 0;) {
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(err[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // An exception that nobody caught would abort the process and show up here as a signal, so this
  // is checked before the exit status is read.
  ASSERT_FALSE(WIFSIGNALED(status)) << "killed by signal " << WTERMSIG(status) << ":\n" << text;
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  // This is the system's text for EAGAIN, the error that thread creation gives when a limit is
  // reached.
  EXPECT_NE(text.find("zarvelin-appserver: Resource temporarily unavailable\n"), std::string::npos)
      << text;
}

} // namespace
} // namespace zarvelin::appserver
