// The real program under a file size limit: the write that crosses it
// fails and the program ends with its own error code instead of being
// killed by the signal that the limit raises.
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Runs "zarvelin --remember-login alice" in `appDir` with the password on
// standard input and files limited to `limit` bytes; the wait status.
//
// The test process has threads, so the forked child makes only system calls
// (no allocation, no lock, nothing of the test's code) until it execs: the
// program's arguments and environment are built before the fork.
int RunUnderFileLimit(const std::filesystem::path &appDir, rlim_t limit) {
  const char *program = ZARVELIN_CLIENT_PROGRAM;
  std::vector<std::string> env;
  for (char **e = environ; *e != nullptr; ++e) {
    const std::string_view var(*e);
    if (!var.starts_with("ZARVELIN_APPDIR=") && !var.starts_with("ASAN_OPTIONS=")) {
      env.emplace_back(var);
    }
  }
  env.push_back("ZARVELIN_APPDIR=" + appDir.string());
  env.emplace_back("ASAN_OPTIONS=detect_leaks=0");
  std::vector<char *> envp;
  for (std::string &var : env) {
    envp.push_back(var.data());
  }
  envp.push_back(nullptr);
  std::string arg0 = program;
  std::string arg1 = "--remember-login";
  std::string arg2 = "alice";
  char *const argv[] = {arg0.data(), arg1.data(), arg2.data(), nullptr};
  const rlimit r{limit, limit};

  int in[2];
  if (::pipe(in) != 0) {
    return -1;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::close(in[0]);
    ::close(in[1]);
    // The default action, whatever the test process does with the signal.
    ::signal(SIGXFSZ, SIG_DFL);
    ::setrlimit(RLIMIT_FSIZE, &r);
    ::execve(program, argv, envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  const std::string password = "alice123\n";
  [[maybe_unused]] ssize_t n = ::write(in[1], password.data(), password.size());
  ::close(in[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

} // namespace

TEST(ProgramLimits, AFileSizeLimitFailsTheWriteInsteadOfKillingTheProgram) {
  zarvelin::test::TempDir dir("zv_fsize");
  // Too small for the database with its tables.
  const int status = RunUnderFileLimit(dir.path(), 4096);
  ASSERT_FALSE(WIFSIGNALED(status)) << "killed by signal " << WTERMSIG(status);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);

  // Without the limit the same run stores the login.
  zarvelin::test::TempDir free("zv_fsize_free");
  const int ok = RunUnderFileLimit(free.path(), RLIM_INFINITY);
  ASSERT_TRUE(WIFEXITED(ok));
  EXPECT_EQ(WEXITSTATUS(ok), 0);
}
