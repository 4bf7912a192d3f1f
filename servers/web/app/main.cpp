// zarvelin-web: the stand-in web server as a program.
//
//   zarvelin-web --root DIR [--port N]
//
// Serves the plain files under DIR on 127.0.0.1:N (0 or no --port: any free
// port), prints "port N" on stdout once it listens, and serves until SIGINT
// or SIGTERM; then it prints the requests it served on stderr.
#include "servers/web/web_server.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

int Usage() {
  std::fprintf(stderr, "usage: zarvelin-web --root DIR [--port N]\n");
  return 2;
}

} // namespace

int main(int argc, char **argv) {
  long port = 0;
  std::string root;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      char *end = nullptr;
      port = std::strtol(argv[++i], &end, 10);
      if (end == argv[i] || *end != '\0' || port < 0 || port > 65535) {
        return Usage();
      }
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

  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  zarvelin::web::WebServer server(root);
  std::string error;
  if (!server.Start(static_cast<std::uint16_t>(port), &error)) {
    std::fprintf(stderr, "zarvelin-web: %s\n", error.c_str());
    return 1;
  }
  std::printf("port %u\n", static_cast<unsigned>(server.Port()));
  std::fflush(stdout);

  int signal = 0;
  sigwait(&stopSignals, &signal);
  server.Stop();
  for (const std::string &line : server.RequestLog()) {
    std::fprintf(stderr, "%s\n", line.c_str());
  }
  return 0;
}
