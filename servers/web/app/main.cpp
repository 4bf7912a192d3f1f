// zarvelin-web: the stand-in web server as a program.
//
//   zarvelin-web --root DIR [--port N]
//
// Serves the plain files under DIR on 127.0.0.1:N (0 or no --port: any free
// port), prints "port N" on stdout once it listens, and serves until SIGINT
// or SIGTERM; then it prints the requests it served on stderr.
#include "servers/program/server_program.h"
#include "servers/web/web_server.h"

#include <cstdio>
#include <filesystem>
#include <string>

namespace {

int Usage() {
  std::fprintf(stderr, "usage: zarvelin-web --root DIR [--port N]\n");
  return 2;
}

} // namespace

int main(int argc, char **argv) {
  std::uint16_t port = 0;
  std::string root;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      const auto value = zarvelin::servers::ParsePort(argv[++i]);
      if (!value) {
        return Usage();
      }
      port = *value;
    } else if (arg == "--root" && i + 1 < argc) {
      root = argv[++i];
    } else {
      return Usage();
    }
  }
  std::error_code ec;
  if (root.empty() || !std::filesystem::is_directory(root, ec)) {
    return Usage();
  }

  // Blocked before any thread starts, then waited for.
  const zarvelin::servers::StopSignals stopSignals;

  return zarvelin::servers::RunServer("zarvelin-web", [&] {
    zarvelin::web::WebServer server(root);
    std::string error;
    if (!server.Start(port, &error)) {
      std::fprintf(stderr, "zarvelin-web: %s\n", error.c_str());
      return 1;
    }
    zarvelin::servers::AnnouncePort(server.Port());
    stopSignals.Wait();
    server.Stop();
    for (const std::string &line : server.RequestLog()) {
      std::fprintf(stderr, "%s\n", line.c_str());
    }
    return 0;
  });
}
