// zarvelin-web: the stand-in web server as a program.
//
//   zarvelin-web --root DIR [--port N] [--visitor-server HOST:PORT]
//
// With --visitor-server (zarvelin-server's visitor port) it is also the
// site's chat for its visitors: POST /chat/say, GET /chat/heard.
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
  std::fprintf(stderr, "usage: zarvelin-web --root DIR [--port N] [--visitor-server HOST:PORT]\n");
  return 2;
}

} // namespace

int main(int argc, char **argv) {
  std::uint16_t port = 0;
  std::string root;
  std::string visitorHost;
  std::uint16_t visitorServerPort = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      const auto value = zarvelin::servers::ParsePort(argv[++i]);
      if (!value) {
        return Usage();
      }
      port = *value;
    } else if (arg == "--visitor-server" && i + 1 < argc) {
      const std::string value = argv[++i];
      const std::size_t colon = value.rfind(':');
      const auto visitorPort = colon == std::string::npos
                                   ? std::nullopt
                                   : zarvelin::servers::ParsePort(value.substr(colon + 1).c_str());
      if (!visitorPort || *visitorPort == 0 || colon == 0) {
        return Usage();
      }
      visitorHost = value.substr(0, colon);
      visitorServerPort = *visitorPort;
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
    if (visitorServerPort != 0) {
      server.SetVisitorServer(visitorHost, visitorServerPort);
    }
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
