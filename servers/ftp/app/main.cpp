// zarvelin-ftp: the stand-in FTP server as a program.
//
//   zarvelin-ftp --root DIR [--port N] [--user U --password P]
//
// Serves the files of DIR on 127.0.0.1:N (0 or no --port: any free port),
// prints "port N" on stdout once it listens, then one line per finished
// transfer ("RETR alice01.bmp 30054", "APPE x.bmpk 30054", "RNTO x.bmpk ->
// x.bmp"), and serves until SIGINT or SIGTERM. Without --user any account
// logs in.
#include "servers/ftp/ftp_stand_in.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

using zarvelin::ftp::FtpStandIn;
using zarvelin::ftp::FtpStandInConfig;

namespace {

int Usage() {
  std::fprintf(stderr, "usage: zarvelin-ftp --root DIR [--port N] [--user U --password P]\n");
  return 2;
}

} // namespace

int main(int argc, char **argv) {
  FtpStandInConfig config;
  bool havePassword = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--root" && i + 1 < argc) {
      config.Root = argv[++i];
    } else if (arg == "--port" && i + 1 < argc) {
      char *end = nullptr;
      const long port = std::strtol(argv[++i], &end, 10);
      if (end == argv[i] || *end != '\0' || port < 0 || port > 65535) {
        return Usage();
      }
      config.Port = static_cast<std::uint16_t>(port);
    } else if (arg == "--user" && i + 1 < argc) {
      config.User = argv[++i];
    } else if (arg == "--password" && i + 1 < argc) {
      config.Password = argv[++i];
      havePassword = true;
    } else {
      return Usage();
    }
  }
  if (config.Root.empty() || (config.User.empty() == havePassword && !config.User.empty())) {
    return Usage();
  }

  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  FtpStandIn server(config);
  server.OnTransfer = [](const std::string &line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  };
  std::string error;
  if (!server.Start(&error)) {
    std::fprintf(stderr, "zarvelin-ftp: %s\n", error.c_str());
    return 1;
  }
  std::printf("port %u\n", static_cast<unsigned>(server.Port()));
  std::fflush(stdout);

  int signal = 0;
  sigwait(&stopSignals, &signal);
  server.Stop();
  return 0;
}
