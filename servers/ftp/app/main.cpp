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
#include "servers/program/server_program.h"

#include <cstdio>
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
      const auto port = zarvelin::servers::ParsePort(argv[++i]);
      if (!port) {
        return Usage();
      }
      config.Port = *port;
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

  // Blocked before any thread starts, then waited for.
  const zarvelin::servers::StopSignals stopSignals;

  return zarvelin::servers::RunServer("zarvelin-ftp", [&] {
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
    zarvelin::servers::AnnouncePort(server.Port());
    stopSignals.Wait();
    server.Stop();
    return 0;
  });
}
