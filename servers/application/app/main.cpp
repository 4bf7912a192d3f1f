// zarvelin-appserver: the stand-in application server as a program.
//
//   zarvelin-appserver [--port N] [--fixture FILE]
//
// Listens on 127.0.0.1:N (default 2193; 0: any free port), prints "port N"
// on stdout once it listens, and serves until SIGINT or SIGTERM. Without
// --fixture it serves the demo data (fixtures/demo.json).
#include "servers/application/application_server.h"
#include "servers/program/server_program.h"

#include <cstdio>
#include <string>

using zarvelin::appserver::ApplicationServer;
using zarvelin::appserver::DemoAppFixture;
using zarvelin::appserver::LoadAppFixtureFile;
using zarvelin::servers::FixtureOrDemo;
using zarvelin::servers::ParseServerCommandLine;
using zarvelin::servers::StopSignals;

namespace {

int Usage() {
  std::fprintf(stderr, "usage: zarvelin-appserver [--port N] [--fixture FILE]\n");
  return 2;
}

} // namespace

int main(int argc, char **argv) {
  const auto args = ParseServerCommandLine(argc, argv, 2193);
  if (!args) {
    return Usage();
  }
  auto fixture = FixtureOrDemo(
      "zarvelin-appserver", args->fixturePath,
      [](const std::string &path, std::string *error) { return LoadAppFixtureFile(path, error); },
      DemoAppFixture);
  if (!fixture) {
    return 1;
  }

  // Blocked before any thread starts, then waited for.
  const StopSignals stopSignals;

  return zarvelin::servers::RunServer("zarvelin-appserver", [&] {
    ApplicationServer server(std::move(*fixture));
    std::string error;
    if (!server.Start(args->port, &error)) {
      std::fprintf(stderr, "zarvelin-appserver: %s\n", error.c_str());
      return 1;
    }
    zarvelin::servers::AnnouncePort(server.Port());
    stopSignals.Wait();
    server.Stop();
    return 0;
  });
}
