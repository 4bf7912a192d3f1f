// zarvelin-server: the stand-in messaging server as a program.
//
//   zarvelin-server [--port N] [--fixture FILE]
//
// Listens on 127.0.0.1:N (0 or no --port: any free port), prints
// "port N" on stdout once it listens, and serves until SIGINT or SIGTERM.
// Without --fixture it serves the built-in demo accounts.
//
// The web visitors have no control of their own here: what users send them
// is printed on stderr, one line per message ("visitor V from U: text"), so
// that a demo shows where it went.
#include "servers/messaging/messaging_server.h"
#include "servers/messaging/server_program.h"

#include <cstdio>
#include <string>
#include <string_view>

using zarvelin::TWebChatMessage;
using zarvelin::messaging::DemoFixture;
using zarvelin::messaging::Fixture;
using zarvelin::messaging::LoadFixtureFile;
using zarvelin::messaging::MessagingServer;
using zarvelin::messaging::ParseServerCommandLine;
using zarvelin::messaging::StopSignals;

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
  std::fprintf(stderr, "usage: zarvelin-server [--port N] [--fixture FILE]\n");
  return 2;
}

} // namespace

int main(int argc, char **argv) {
  const auto args = ParseServerCommandLine(argc, argv, 0);
  if (!args) {
    return Usage();
  }
  const std::string &fixturePath = args->fixturePath;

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

  // Blocked before any thread starts, then waited for.
  const StopSignals stopSignals;

  MessagingServer server(std::move(fixture));
  server.SetVisitorInbox([](const TWebChatMessage &m) {
    std::fprintf(stderr, "visitor %d from %d: %s\n", m.ReceiverId, m.SenderId,
                 OneLine(m.Text).c_str());
  });
  std::string error;
  if (!server.Start(args->port, &error)) {
    std::fprintf(stderr, "zarvelin-server: %s\n", error.c_str());
    return 1;
  }
  zarvelin::messaging::AnnouncePort(server.Port());
  stopSignals.Wait();
  server.Stop();
  return 0;
}
