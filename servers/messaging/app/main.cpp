// zarvelin-server: the stand-in messaging server as a program.
//
//   zarvelin-server [--host ADDR] [--port N] [--fixture FILE] [--udp-log FILE]
//                   [--ftp-port N] [--bulk CONTACTS] [--update-url URL]
//                   [--visitor-port N] [--visitor-udp-port N]
//
// Listens on ADDR:N, TCP and UDP (127.0.0.1 without --host; 0 or no
// --port: any free port), prints "port N" on stdout once it listens, and
// serves until SIGINT or SIGTERM. Without --fixture it serves the built-in
// demo accounts. --udp-log writes one line per forwarded media datagram:
// "from A:P to B:Q code C size S". With --ftp-port the accounts without an
// FTP host of their own get 127.0.0.1:N as their avatar FTP server
// (zarvelin-ftp). --bulk adds the account "bulk" (password "bulk123") with
// CONTACTS contacts in 20 groups, for trying the client with a large
// contact list. With --update-url every login is answered with result 1
// (update required) and that address.
//
// The web visitor's control logs in on its own ports (--visitor-port for
// TCP, --visitor-udp-port for UDP; 0 or none: any free port), printed as
// "visitor-port N" and "visitor-udp-port N" after "port N". What users send
// visitors is printed on stderr, one line per message ("visitor V from U:
// text", with "(delivered to the visitor's link)" when the visitor's control
// is logged in), so that a demo shows where it went.
#include "servers/messaging/messaging_server.h"
#include "servers/program/server_program.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

using zarvelin::TWebChatMessage;
using zarvelin::messaging::AddBulkAccount;
using zarvelin::messaging::DemoFixture;
using zarvelin::messaging::Fixture;
using zarvelin::messaging::LoadFixtureFile;
using zarvelin::messaging::MessagingServer;
using zarvelin::servers::FixtureOrDemo;
using zarvelin::servers::ParseNumber;
using zarvelin::servers::ParsePort;
using zarvelin::servers::StopSignals;

namespace {

constexpr std::int32_t kBulkAccountId = 30000;
constexpr int kBulkGroups = 20;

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
  std::fprintf(stderr, "usage: zarvelin-server [--host ADDR] [--port N] [--fixture FILE] "
                       "[--udp-log FILE] [--ftp-port N] [--bulk CONTACTS] [--update-url URL] "
                       "[--visitor-port N] [--visitor-udp-port N]\n");
  return 2;
}

} // namespace

int main(int argc, char **argv) {
  std::uint16_t port = 0;
  std::string fixturePath;
  long bulk = -1;
  std::string updateUrl;
  std::string host = "127.0.0.1";
  std::string udpLogPath;
  std::int32_t ftpPort = 0;
  std::uint16_t visitorPort = 0;
  std::uint16_t visitorUdpPort = 0;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      const auto value = ParsePort(argv[++i]);
      if (!value) {
        return Usage();
      }
      port = *value;
    } else if (arg == "--ftp-port" && i + 1 < argc) {
      const auto value = ParseNumber(argv[++i], 1, 65535);
      if (!value) {
        return Usage();
      }
      ftpPort = static_cast<std::int32_t>(*value);
    } else if ((arg == "--visitor-port" || arg == "--visitor-udp-port") && i + 1 < argc) {
      const auto value = ParsePort(argv[++i]);
      if (!value) {
        return Usage();
      }
      (arg == "--visitor-port" ? visitorPort : visitorUdpPort) = *value;
    } else if (arg == "--fixture" && i + 1 < argc) {
      fixturePath = argv[++i];
    } else if (arg == "--bulk" && i + 1 < argc) {
      const auto value = ParseNumber(argv[++i], 0, 1000000);
      if (!value) {
        return Usage();
      }
      bulk = *value;
    } else if (arg == "--update-url" && i + 1 < argc) {
      updateUrl = argv[++i];
    } else if (arg == "--host" && i + 1 < argc) {
      host = argv[++i];
    } else if (arg == "--udp-log" && i + 1 < argc) {
      udpLogPath = argv[++i];
    } else {
      return Usage();
    }
  }

  auto loaded = FixtureOrDemo("zarvelin-server", fixturePath, LoadFixtureFile, DemoFixture);
  if (!loaded) {
    return 1;
  }
  Fixture fixture = std::move(*loaded);
  fixture.ftpPort = ftpPort;
  if (bulk >= 0) {
    AddBulkAccount(fixture, "bulk", kBulkAccountId, static_cast<int>(bulk), kBulkGroups);
  }
  if (!updateUrl.empty()) {
    // Every login is told to update from this address.
    fixture.updateUrl = updateUrl;
    fixture.minClientVersion = std::numeric_limits<std::int32_t>::max();
  }

  // Blocked before any thread starts, then waited for.
  const StopSignals stopSignals;

  std::FILE *udpLog = nullptr;
  if (!udpLogPath.empty()) {
    udpLog = std::fopen(udpLogPath.c_str(), "w");
    if (udpLog == nullptr) {
      std::fprintf(stderr, "zarvelin-server: cannot write %s: %s\n", udpLogPath.c_str(),
                   std::strerror(errno));
      return 1;
    }
  }

  return zarvelin::servers::RunServer("zarvelin-server", [&] {
    MessagingServer server(std::move(fixture));
    server.SetHost(host);
    if (udpLog != nullptr) {
      // One UDP thread calls it; each line is out at once for the readers.
      server.Media().SetForwardObserver([udpLog](const zarvelin::messaging::RelayRecord &r) {
        std::fprintf(udpLog, "from %s to %s code %u size %zu\n", r.from.Text().c_str(),
                     r.to.Text().c_str(), static_cast<unsigned>(r.code), r.size);
        std::fflush(udpLog);
      });
    }
    server.SetVisitorPorts(visitorPort, visitorUdpPort);
    server.SetVisitorInbox([&server](const TWebChatMessage &m) {
      const bool linked = server.IsOnline(m.ReceiverId);
      std::fprintf(stderr, "visitor %d from %d: %s%s\n", m.ReceiverId, m.SenderId,
                   OneLine(m.Text).c_str(), linked ? " (delivered to the visitor's link)" : "");
    });
    std::string error;
    if (!server.Start(port, &error)) {
      std::fprintf(stderr, "zarvelin-server: %s\n", error.c_str());
      return 1;
    }
    zarvelin::servers::AnnouncePort(server.Port());
    std::printf("visitor-port %u\nvisitor-udp-port %u\n",
                static_cast<unsigned>(server.VisitorPort()),
                static_cast<unsigned>(server.VisitorUdpPort()));
    std::fflush(stdout);
    stopSignals.Wait();
    server.Stop();
    if (udpLog != nullptr) {
      std::fclose(udpLog);
    }
    return 0;
  });
}
