/*
 * Turns the command line into settings, holds the stop signals back until the main thread asks for
 * them, and reports the listening port on stdout.
 */
#include "servers/messaging/server_program.h"

#include <cstdio>
#include <cstdlib>
#include <pthread.h>
#include <string_view>

namespace zarvelin::messaging {

std::optional<ServerCommandLine> ParseServerCommandLine(int argc, const char *const *argv,
                                                        std::uint16_t defaultPort) {
  ServerCommandLine line;
  line.port = defaultPort;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // A flag that comes last without its value fails the i + 1 < argc test and ends in the final
    // else, refused like an unknown word. A repeated flag overwrites the earlier value.
    if (arg == "--port" && i + 1 < argc) {
      const char *text = argv[++i];
      char *end = nullptr;
      const long port = std::strtol(text, &end, 10);
      // The first test catches text without digits, the second trailing characters as in 80x. The
      // range is checked on the long, because the cast below would turn 65536 into 0.
      if (end == text || *end != '\0' || port < 0 || port > 65535) {
        return std::nullopt;
      }
      line.port = static_cast<std::uint16_t>(port);
    } else if (arg == "--fixture" && i + 1 < argc) {
      line.fixturePath = argv[++i];
    } else {
      return std::nullopt;
    }
  }
  return line;
}

StopSignals::StopSignals() {
  sigemptyset(&set_);
  sigaddset(&set_, SIGINT);
  sigaddset(&set_, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set_, nullptr);
}

void StopSignals::Wait() const {
  int signal = 0;
  // The signals are blocked, so one that came before this call is still pending and makes sigwait
  // return at once.
  sigwait(&set_, &signal);
}

void AnnouncePort(std::uint16_t port) {
  std::printf("port %u\n", static_cast<unsigned>(port));
  std::fflush(stdout);
}

} // namespace zarvelin::messaging
