// zarvelin-server as a program: "port N" on stdout, serves a login, ends on
// SIGTERM; a bad fixture file stops it with a message.
#include "servers/messaging/tests/raw_client.h"
#include "shared/protocol/conversation_records.h"
#include "shared/protocol/session_records.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace zarvelin::messaging {
namespace {

struct Program {
  pid_t pid = -1;
  int out = -1; // the program's stdout and stderr
};

// The program folder: ZARVELIN_TEST_APPDIR, else bin/ beside the tests/
// folder that holds this test program.
std::string AppDir() {
  if (const char *appDir = std::getenv("ZARVELIN_TEST_APPDIR")) {
    return appDir;
  }
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
  return (self.parent_path().parent_path() / "bin").string();
}

Program Spawn(const std::vector<std::string> &args) {
  std::string path = AppDir() + "/zarvelin-server";
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    return {};
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
  std::vector<char *> argv{path.data()};
  std::vector<std::string> copy = args;
  for (std::string &a : copy) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  Program p;
  if (posix_spawn(&p.pid, path.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
    p.pid = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  p.out = pipeFds[0];
  return p;
}

// Reads one line of the program's output (blocking until it comes or the
// program ends).
std::string ReadLine(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') {
    line.push_back(c);
  }
  return line;
}

int WaitExit(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ServerProgram, PrintsItsPortServesALoginAndEndsOnSigterm) {
  Program p = Spawn({"--port", "0"});
  ASSERT_GT(p.pid, 0);
  std::string line = ReadLine(p.out);
  ASSERT_EQ(line.rfind("port ", 0), 0u) << line;
  const std::string visitorPort = ReadLine(p.out);
  EXPECT_EQ(visitorPort.rfind("visitor-port ", 0), 0u) << visitorPort;
  const std::string visitorUdpPort = ReadLine(p.out);
  EXPECT_EQ(visitorUdpPort.rfind("visitor-udp-port ", 0), 0u) << visitorUdpPort;
  int port = std::atoi(line.c_str() + 5);
  ASSERT_GT(port, 0);

  testing::RawClient client(static_cast<std::uint16_t>(port));
  client.SendRecord(cmdLogin, testing::LoginRequest("alice", "alice123"));
  auto reply = client.NextRecord<TLoginReply>(cmdLoginReply);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Result, Wire(TLoginResult::Ok));
  EXPECT_EQ(reply->UserId, 10001);

  // A message to the demo visitor shows on the program's output.
  TWebChatMessage toVisitor;
  toVisitor.SenderId = 10001;
  toVisitor.ReceiverId = 5001;
  SetWebChatText(toVisitor, "您好\n请问");
  client.SendRecord(cmdWebChatMessage, toVisitor);
  EXPECT_EQ(ReadLine(p.out), "visitor 5001 from 10001: 您好 请问");

  ::kill(p.pid, SIGTERM);
  EXPECT_EQ(WaitExit(p.pid), 0);
  ::close(p.out);
}

TEST(ServerProgram, BadFixtureOrArgumentsStopIt) {
  std::string path = ::testing::TempDir() + "/bad_fixture.json";
  std::ofstream(path) << R"({"accounts": [{"id": 1}]})";
  Program bad = Spawn({"--fixture", path});
  ASSERT_GT(bad.pid, 0);
  std::string message = ReadLine(bad.out);
  EXPECT_NE(message.find("accounts[0]"), std::string::npos) << message;
  EXPECT_EQ(WaitExit(bad.pid), 1);
  ::close(bad.out);

  Program usage = Spawn({"--port", "70000"});
  ASSERT_GT(usage.pid, 0);
  EXPECT_NE(ReadLine(usage.out).find("usage"), std::string::npos);
  EXPECT_EQ(WaitExit(usage.pid), 2);
  ::close(usage.out);
}

} // namespace
} // namespace zarvelin::messaging
