/*
 * Tests the launcher mostly from outside: the built program is spawned, and its exit code, its
 * standard error and the raw frames reaching a Unix socket are checked. FakeClientEndpoint answers
 * on a thread of its own, and the fixture points program and endpoint at the same temporary
 * folder. The endpoint must exist before the program runs, or the launcher tries to start a client
 * instead. The timeout case calls RunWebzv within the test process, since it needs options that
 * the command line does not offer.
 */
#include "companions/webzv/webzv.h"

#include "shared/base/gbk.h"
#include "shared/base/record.h"
#include "shared/base/socket_io.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace zarvelin::webzv {
namespace {

namespace fs = std::filesystem;

// A stand-in for the client's window endpoint that keeps every frame as raw
// bytes and answers after `replyDelayMs` (never when negative). A
// connection that closes before a header is a look for the window.
class FakeClientEndpoint {
public:
  // Binds and listens before the thread starts, so a launcher run right after construction finds
  // the socket. A failure throws while there is still no thread to join.
  FakeClientEndpoint(const fs::path &folder, int replyDelayMs) : replyDelayMs_(replyDelayMs) {
    fs::create_directories(folder);
    ::chmod(folder.c_str(), 0700);
    // The socket file carries the same name that the launcher passes to FindWindow.
    path_ = folder / kClientWindowClass;
    listen_.Reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The address starts out zeroed and the last byte is never written, so the path stays
    // terminated.
    std::strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
    if (::bind(listen_.Get(), reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0 ||
        ::listen(listen_.Get(), 8) != 0) {
      throw std::runtime_error("fake endpoint: " + std::string(std::strerror(errno)));
    }
    thread_ = std::thread([this] { Run(); });
  }
  // The signal ends the waits that take wake_, and the join makes sure that the thread is done
  // with the members. Removing the socket file lets the next endpoint in the same test bind the
  // same path.
  ~FakeClientEndpoint() {
    wake_.Signal();
    thread_.join();
    ::unlink(path_.c_str());
  }

  // Returns a copy made under the lock, because the thread may still be adding frames.
  std::vector<std::vector<std::uint8_t>> Frames() {
    std::lock_guard lock(m_);
    return frames_;
  }

private:
  // Serves one connection at a time and ends when the wait for the next one fails, which is how
  // the destructor stops it.
  void Run() {
    for (;;) {
      if (!WaitFd(listen_.Get(), POLLIN, kNoIoDeadline, wake_.Fd()).ok()) {
        return;
      }
      UniqueFd conn(::accept4(listen_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn.Valid()) {
        continue;
      }
      std::vector<std::uint8_t> frame(kWindowFrameHeaderSize);
      if (!RecvExact(conn.Get(), frame.data(), frame.size(), IoDeadlineIn(5000), wake_.Fd()).ok()) {
        continue; // a look for the window
      }
      // The header holds the length of the data at offset 16. In the golden frame 0x6C there means
      // 108, so 20 header bytes grow to 128 in all. The cap of 4096 keeps a wrong length from
      // asking for a huge buffer.
      const std::uint32_t length = ReadUInt32(frame, 16);
      frame.resize(kWindowFrameHeaderSize + std::min<std::uint32_t>(length, 4096));
      RecvExact(conn.Get(), frame.data() + kWindowFrameHeaderSize,
                frame.size() - kWindowFrameHeaderSize, IoDeadlineIn(5000), wake_.Fd());
      {
        // Stored before the reply is sent, so once the launcher has ended on a reply, Frames()
        // already holds its frame. The silent mode relies on this order too.
        std::lock_guard lock(m_);
        frames_.push_back(frame);
      }
      if (replyDelayMs_ < 0) {
        // Hold the connection without a word until the sender gives up.
        std::uint8_t byte = 0;
        RecvExact(conn.Get(), &byte, 1, IoDeadlineIn(30'000), wake_.Fd());
        continue;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(replyDelayMs_));
      // A launcher that receives these four bytes ends with exit code 0.
      const std::uint8_t reply[4] = {1, 0, 0, 0};
      SendAll(conn.Get(), reply, 4, IoDeadlineIn(5000));
    }
  }

  int replyDelayMs_;
  fs::path path_;
  UniqueFd listen_;
  WakeEvent wake_;
  std::thread thread_;
  std::mutex m_;
  std::vector<std::vector<std::uint8_t>> frames_;
};

struct ProgramRun {
  // Stays -1 when the program could not be started, a value that no finished run gives.
  int exitCode = -1;
  std::string stderrText;
};

// Runs the built webzv with `args` (after the program name) and the given
// environment additions; waits for its end.
ProgramRun RunWebzvProgram(const std::vector<std::string> &args,
                           const std::vector<std::string> &env, const fs::path &scratch) {
  // The vector of pointers refers to the strings in argStore, so the store must not change once
  // the pointers are taken. The same holds for envStore below.
  std::vector<std::string> argStore = {ZARVELIN_WEBZV_PROGRAM};
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (std::string &a : argStore) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  std::vector<std::string> envStore;
  // An inherited entry is dropped when its name, the part before '=', is also among the additions.
  // Otherwise XDG_RUNTIME_DIR could appear twice, and the program might read the user's own value.
  for (char **e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    bool replaced = false;
    for (const std::string &add : env) {
      if (entry.substr(0, entry.find('=')) == add.substr(0, add.find('='))) {
        replaced = true;
      }
    }
    if (!replaced) {
      envStore.push_back(entry);
    }
  }
  envStore.insert(envStore.end(), env.begin(), env.end());
  std::vector<char *> envp;
  for (std::string &e : envStore) {
    envp.push_back(e.data());
  }
  envp.push_back(nullptr);

  const fs::path errFile = scratch / "webzv.err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only standard error is redirected. The file is truncated on opening, so a second run in one
  // test does not see the first one's message.
  posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  pid_t pid = 0;
  ProgramRun run;
  const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    ADD_FAILURE() << "webzv did not start: " << std::strerror(rc);
    return run;
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // An end by signal becomes 128 plus its number, as in a shell: signal 9 gives 137. A crash
  // therefore cannot pass for exit code 0.
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.stderrText = test::ReadFileBytes(errFile);
  return run;
}

// Spells the bytes out instead of calling the launcher's encoder, so a change in the encoder shows
// up as a difference. User id 10025 is 0x2729, stored low byte first as 0x29, 0x27.
std::vector<std::uint8_t> GoldenFrame() {
  std::vector<std::uint8_t> frame = {0x4A, 0, 0,    0, 0, 0, 0,    0, 0, 0,
                                     0,    0, 0x16, 0, 0, 0, 0x6C, 0, 0, 0};
  std::vector<std::uint8_t> record = {0x29, 0x27, 0, 0, 0x04, 'n', 'i', 'c', 'k'};
  // The nick area is a length byte at offset 4 and 50 bytes of text, so the next area starts at 4
  // + 51 = 55. That one ends at 106, and two zero bytes fill the record up to 108.
  record.resize(55, 0);
  record.insert(record.end(), {0x02, 'h', 'i'});
  record.resize(108, 0);
  frame.insert(frame.end(), record.begin(), record.end());
  return frame;
}

// The folders are built from `dir` in the order of declaration, so `dir` must stay first. SetUp
// leaves `folder` out; FakeClientEndpoint creates it when a test needs one.
class WebzvTest : public ::testing::Test {
protected:
  test::TempDir dir{"zv_webzv"};
  // The launcher's default folder comes from XDG_RUNTIME_DIR.
  fs::path runtime = dir / "run";
  fs::path folder = runtime / "zarvelin";
  fs::path appDir = dir / "app";

  void SetUp() override {
    fs::create_directories(runtime);
    fs::create_directories(appDir);
  }
  // Both variables point into the temporary folder, so a run neither reaches a client the user has
  // open nor starts an installed one.
  std::vector<std::string> Env() {
    return {"XDG_RUNTIME_DIR=" + runtime.string(), "ZARVELIN_APPDIR=" + appDir.string()};
  }
  ProgramRun Run(const std::vector<std::string> &args) {
    return RunWebzvProgram(args, Env(), dir.path());
  }
  // The request record of the only frame sent.
  static std::vector<std::uint8_t> OnlyRecord(FakeClientEndpoint &client) {
    const auto frames = client.Frames();
    // The ASSERT macros return without a value, which a function with a result does not allow, so
    // the check is repeated below.
    EXPECT_EQ(frames.size(), 1u);
    if (frames.size() != 1 || frames[0].size() != kWindowFrameHeaderSize + 108) {
      ADD_FAILURE() << "no whole request";
      // Still 108 bytes long, so callers can index the whole record after a failure.
      return std::vector<std::uint8_t>(108);
    }
    return {frames[0].begin() + kWindowFrameHeaderSize, frames[0].end()};
  }
};

TEST_F(WebzvTest, SendsOneFrameWithTheGoldenRecordAndEndsAfterTheReply) {
  FakeClientEndpoint client(folder, 0);
  const ProgramRun run = Run({"x", "10025", "nick", "hi"});
  EXPECT_EQ(run.exitCode, 0) << run.stderrText;
  const auto frames = client.Frames();
  ASSERT_EQ(frames.size(), 1u);
  // Compares header and record together. The launcher's look for the window leaves no frame, so
  // the one entry is the request itself.
  EXPECT_EQ(frames[0], GoldenFrame());
}

TEST_F(WebzvTest, TextsAreGbkCutToFiftyBytesOnACharacterBoundary) {
  struct Case {
    const char *what;
    std::vector<std::string> args;
    std::vector<std::uint8_t> nick; // length byte and bytes
    std::vector<std::uint8_t> text;
  };
  const std::string sixty(60, 't');
  // 49 ASCII bytes and a two-byte character: 51 GBK bytes whose byte 50 is
  // the character's lead byte; the character is left out whole.
  const std::string fortyNine(49, 'a');
  // The expected values begin with the length byte, as in the record: 50 followed by fifty
  // letters.
  std::vector<std::uint8_t> fiftyT = {50};
  fiftyT.insert(fiftyT.end(), 50, 't');
  std::vector<std::uint8_t> fortyNineA = {49};
  fortyNineA.insert(fortyNineA.end(), 49, 'a');
  const Case cases[] = {
      {"a 60-byte text arrives as its first 50 bytes", {"x", "7", "n", sixty}, {1, 'n'}, fiftyT},
      {"only the id: both texts empty", {"x", "10025"}, {0}, {0}},
      {"a Chinese nick name in GBK", {"x", "7", "你好"}, {4, 0xC4, 0xE3, 0xBA, 0xC3}, {0}},
      {"a 51-byte GBK text whose byte 50 is a lead byte",
       {"x", "7", "", fortyNine + "你"},
       {0},
       fortyNineA},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // A new endpoint for each case starts with no frames, so OnlyRecord sees just this run. The
    // previous one has already freed the path.
    FakeClientEndpoint client(folder, 0);
    const ProgramRun run = Run(c.args);
    EXPECT_EQ(run.exitCode, 0) << run.stderrText;
    const std::vector<std::uint8_t> record = OnlyRecord(client);
    // Offset 4 holds the nick name's length byte and offset 55 that of the text.
    EXPECT_EQ(std::vector<std::uint8_t>(record.begin() + 4, record.begin() + 4 + c.nick.size()),
              c.nick);
    EXPECT_EQ(std::vector<std::uint8_t>(record.begin() + 55, record.begin() + 55 + c.text.size()),
              c.text);
    // Everything behind the texts is zero.
    for (std::size_t i = 4 + c.nick.size(); i < 55; ++i) {
      ASSERT_EQ(record[i], 0) << "nick area byte " << i;
    }
    for (std::size_t i = 55 + c.text.size(); i < 108; ++i) {
      ASSERT_EQ(record[i], 0) << "text area byte " << i;
    }
  }
}

TEST_F(WebzvTest, ABadOrMissingIdSendsNothingAndFails) {
  FakeClientEndpoint client(folder, 0);
  // 2147483648 is one above the largest accepted id, and the last case passes nothing but the
  // program name.
  const std::vector<std::vector<std::string>> cases = {{"x", "abc", "nick", "hi"},
                                                       {"x"},
                                                       {"x", "0"},
                                                       {"x", "2147483648"},
                                                       {"x", "-5"},
                                                       {"x", "12a"},
                                                       {"x", ""},
                                                       {}};
  for (const auto &args : cases) {
    SCOPED_TRACE(args.size() > 1 ? args[1] : "(no id)");
    const ProgramRun run = Run(args);
    EXPECT_NE(run.exitCode, 0);
    EXPECT_FALSE(run.stderrText.empty());
  }
  // One endpoint serves the whole loop, so this single check covers each run in it.
  EXPECT_TRUE(client.Frames().empty());
  // Both ends of the accepted range, next to the refused 0 and 2147483648 above.
  EXPECT_EQ(ParseUserId("2147483647"), 2147483647);
  EXPECT_EQ(ParseUserId("1"), 1);
}

TEST_F(WebzvTest, ALateReplyIsWaitedForAndNoReplyFailsAfterTheTimeout) {
  {
    // The reply comes 200 ms after the frame, so exit code 0 shows that the launcher waited for
    // it.
    FakeClientEndpoint client(folder, 200);
    const ProgramRun run = Run({"x", "10025", "nick", "hi"});
    EXPECT_EQ(run.exitCode, 0) << run.stderrText;
    EXPECT_EQ(client.Frames().size(), 1u);
  }
  FakeClientEndpoint silent(folder, -1);
  // The folders are set by hand because Env() only reaches spawned programs. The 300 ms timeout
  // keeps the test short.
  TWebzvOptions options;
  options.EndpointFolder = folder;
  options.AppDir = appDir;
  options.SendTimeoutMs = 300;
  testing::internal::CaptureStderr();
  const int rc = RunWebzv({"webzv", "x", "10025", "nick", "hi"}, options);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(rc, 0);
  EXPECT_NE(err.find("webzv:"), std::string::npos);
  EXPECT_EQ(silent.Frames().size(), 1u);
}

TEST_F(WebzvTest, WithoutAClientTheClientIsStartedOnceAndNothingIsSent) {
  const fs::path marker = appDir / "started";
  // The stub appends its argument count to the marker file, so the content shows both facts at
  // once: a second start would add a second line, and an argument would change the 0.
  test::WriteFileBytes(appDir / "zarvelin",
                       "#!/bin/sh\necho \"$#\" >>\"" + marker.string() + "\"\n");
  ::chmod((appDir / "zarvelin").c_str(), 0755);
  const ProgramRun run = Run({"x", "10025", "nick", "hi"});
  EXPECT_EQ(run.exitCode, 0) << run.stderrText;
  // The stub runs on its own; wait (bounded) until it has written.
  for (int i = 0; i < 500 && test::ReadFileBytes(marker).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(test::ReadFileBytes(marker), "0\n") << "started once, without arguments";
  EXPECT_FALSE(fs::exists(folder / kClientWindowClass)) << "nobody to send to";

  // With the stub gone the start itself fails, and the message must name the program it looked
  // for.
  fs::remove(appDir / "zarvelin");
  const ProgramRun missing = Run({"x", "10025", "nick", "hi"});
  EXPECT_NE(missing.exitCode, 0);
  EXPECT_NE(missing.stderrText.find("zarvelin"), std::string::npos) << missing.stderrText;
}

} // namespace
} // namespace zarvelin::webzv
