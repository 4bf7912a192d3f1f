// The real program when its start fails: a thread that cannot be made, a
// program folder that cannot be written, no X display. Each ends with exit
// status 1 and its reason on stderr, never with an abort and a core.
#include "tests/support/temp_dir.h"
#include "tests/support/thread_limit.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

struct Outcome {
  int status = -1;
  std::string err;
};

// Runs the client program with `env` set (an empty value unsets) and
// `inChild` run just before the exec; its wait status and stderr.
Outcome RunClient(const std::map<std::string, std::string> &env,
                  const std::function<void()> &inChild = {}) {
  Outcome outcome;
  int err[2];
  if (::pipe(err) != 0) {
    return outcome;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(err[1], 2);
    ::close(err[0]);
    ::close(err[1]);
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_LOGGING_RULES"}) {
      ::unsetenv(name);
    }
    for (const auto &[name, value] : env) {
      if (value.empty()) {
        ::unsetenv(name.c_str());
      } else {
        ::setenv(name.c_str(), value.c_str(), 1);
      }
    }
    if (inChild) {
      inChild();
    }
    // A box nobody closes would wait for ever; the alarm ends that run.
    ::alarm(120);
    const char *program = ZARVELIN_CLIENT_PROGRAM;
    ::execl(program, program, static_cast<char *>(nullptr));
    ::_exit(127);
  }
  ::close(err[1]);
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(err[0], buf, sizeof buf);
    if (n > 0) {
      outcome.err.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(err[0]);
  ::waitpid(pid, &outcome.status, 0);
  return outcome;
}

// A display number with no X server behind it.
std::string UnusedDisplay() {
  for (int n = 93;; ++n) {
    if (!fs::exists("/tmp/.X11-unix/X" + std::to_string(n))) {
      return ":" + std::to_string(n);
    }
  }
}

} // namespace

TEST(ProgramStart, FailuresToStartEndWithStatusOneAndTheReason) {
  zarvelin::test::TempDir temp("zv_start");
  const fs::path appDir = temp / "app";
  fs::create_directories(appDir);
  // A folder below a regular file cannot be made, even by root.
  zarvelin::test::WriteFileBytes(temp / "file", "not a folder");
  const std::string display = UnusedDisplay();

  struct Case {
    const char *what;
    std::map<std::string, std::string> env;
    std::function<void()> inChild;
    std::string expected; // on stderr
  };
  const std::vector<Case> cases = {
      {"a thread that cannot be made",
       // No leak check: it needs a thread of its own at exit.
       {{"QT_QPA_PLATFORM", "offscreen"},
        {"ZARVELIN_APPDIR", appDir.string()},
        {"ASAN_OPTIONS", "detect_leaks=0"}},
       [&] {
         zarvelin::test::LimitThreadsInChild({temp.path(), appDir});
       },
       "无法启动：Resource temporarily unavailable\n"},
      {"a program folder that cannot be written",
       {{"QT_QPA_PLATFORM", "offscreen"}, {"ZARVELIN_APPDIR", (temp / "file/app").string()}},
       {},
       "无法打开本地数据库：cannot create " + (temp / "file/app/data").string() +
           ": Not a directory\n"},
      {"no X display",
       {{"QT_QPA_PLATFORM", ""}, {"DISPLAY", display}, {"ZARVELIN_APPDIR", appDir.string()}},
       {},
       "zarvelin: cannot open the display " + display + "\n"},
      {"xcb named and no DISPLAY",
       {{"QT_QPA_PLATFORM", "xcb"}, {"ZARVELIN_APPDIR", appDir.string()}},
       {},
       "zarvelin: cannot open the display (DISPLAY is not set)\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome out = RunClient(c.env, c.inChild);
    ASSERT_FALSE(WIFSIGNALED(out.status)) << "killed by signal " << WTERMSIG(out.status) << ":\n"
                                          << out.err;
    ASSERT_TRUE(WIFEXITED(out.status));
    EXPECT_EQ(WEXITSTATUS(out.status), 1) << out.err;
    EXPECT_NE(out.err.find(c.expected), std::string::npos) << out.err;
  }
}
