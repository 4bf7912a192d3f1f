// zarvelin-appserver: the stand-in application server as a program.
//
//   zarvelin-appserver [--port N] [--fixture FILE]
//
// Listens on 127.0.0.1:N (default 2193; 0: any free port), prints "port N"
// on stdout once it listens, and serves until SIGINT or SIGTERM. Without
// --fixture it serves the demo data (fixtures/demo.json).
#include "servers/application/application_server.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

using zarvelin::appserver::AppFixture;
using zarvelin::appserver::ApplicationServer;
using zarvelin::appserver::DemoAppFixture;
using zarvelin::appserver::LoadAppFixtureFile;

namespace {

int Usage() {
  std::fprintf(stderr, "usage: zarvelin-appserver [--port N] [--fixture FILE]\n");
  return 2;
}

} // namespace

int main(int argc, char **argv) {
  long port = 2193;
  std::string fixturePath;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      char *end = nullptr;
      port = std::strtol(argv[++i], &end, 10);
      if (end == argv[i] || *end != '\0' || port < 0 || port > 65535) {
        return Usage();
      }
    } else if (arg == "--fixture" && i + 1 < argc) {
      fixturePath = argv[++i];
    } else {
      return Usage();
    }
  }

  AppFixture fixture;
  if (fixturePath.empty()) {
    fixture = DemoAppFixture();
  } else {
    std::string error;
    auto loaded = LoadAppFixtureFile(fixturePath, &error);
    if (!loaded) {
      std::fprintf(stderr, "zarvelin-appserver: %s\n", error.c_str());
      return 1;
    }
    fixture = std::move(*loaded);
  }

  // Block the stop signals before any thread starts, then wait for one.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  ApplicationServer server(std::move(fixture));
  std::string error;
  if (!server.Start(static_cast<std::uint16_t>(port), &error)) {
    std::fprintf(stderr, "zarvelin-appserver: %s\n", error.c_str());
    return 1;
  }
  std::printf("port %u\n", static_cast<unsigned>(server.Port()));
  std::fflush(stdout);

  int signal = 0;
  sigwait(&stopSignals, &signal);
  server.Stop();
  return 0;
}
