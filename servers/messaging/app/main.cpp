// zarvelin-server: the stand-in messaging server as a program.
//
//   zarvelin-server [--port N] [--fixture FILE] [--ftp-port N]
//
// Listens on 127.0.0.1:N (0 or no --port: any free port), prints
// "port N" on stdout once it listens, and serves until SIGINT or SIGTERM.
// Without --fixture it serves the built-in demo accounts. With --ftp-port
// the accounts without an FTP host of their own get 127.0.0.1:N as their
// avatar FTP server (zarvelin-ftp).
//
// The web visitors have no control of their own here: what users send them
// is printed on stderr, one line per message ("visitor V from U: text"), so
// that a demo shows where it went.
#include "servers/messaging/messaging_server.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

using zarvelin::TWebChatMessage;
using zarvelin::messaging::DemoFixture;
using zarvelin::messaging::Fixture;
using zarvelin::messaging::LoadFixtureFile;
using zarvelin::messaging::MessagingServer;

namespace {

// The text on one line: line breaks become spaces.
std::string OneLine(std::string_view text) {
  std::string line(text);
  for (char &c : line) {
    if (c == '\n' || c == '\r') {
      c = ' ';
    }
  }
  return line;
}

int Usage() {
  std::fprintf(stderr, "usage: zarvelin-server [--port N] [--fixture FILE] [--ftp-port N]\n");
  return 2;
}

} // namespace

int main(int argc, char **argv) {
  long port = 0;
  std::string fixturePath;
  long ftpPort = 0;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      char *end = nullptr;
      port = std::strtol(argv[++i], &end, 10);
      if (end == argv[i] || *end != '\0' || port < 0 || port > 65535) {
        return Usage();
      }
    } else if (arg == "--ftp-port" && i + 1 < argc) {
      char *end = nullptr;
      ftpPort = std::strtol(argv[++i], &end, 10);
      if (end == argv[i] || *end != '\0' || ftpPort < 1 || ftpPort > 65535) {
        return Usage();
      }
    } else if (arg == "--fixture" && i + 1 < argc) {
      fixturePath = argv[++i];
    } else {
      return Usage();
    }
  }

  Fixture fixture = DemoFixture();
  if (!fixturePath.empty()) {
    std::string error;
    auto loaded = LoadFixtureFile(fixturePath, &error);
    if (!loaded) {
      std::fprintf(stderr, "zarvelin-server: %s\n", error.c_str());
      return 1;
    }
    fixture = std::move(*loaded);
  }
  fixture.ftpPort = static_cast<std::int32_t>(ftpPort);

  // Block the stop signals before any thread starts, then wait for one.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  MessagingServer server(std::move(fixture));
  server.SetVisitorInbox([](const TWebChatMessage &m) {
    std::fprintf(stderr, "visitor %d from %d: %s\n", m.ReceiverId, m.SenderId,
                 OneLine(m.Text).c_str());
  });
  std::string error;
  if (!server.Start(static_cast<std::uint16_t>(port), &error)) {
    std::fprintf(stderr, "zarvelin-server: %s\n", error.c_str());
    return 1;
  }
  std::printf("port %u\n", static_cast<unsigned>(server.Port()));
  std::fflush(stdout);

  int signal = 0;
  sigwait(&stopSignals, &signal);
  server.Stop();
  return 0;
}
