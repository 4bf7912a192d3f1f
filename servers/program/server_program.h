#pragma once
// What the stand-in server programs (zarvelin-server, zarvelin-appserver,
// zarvelin-ftp, zarvelin-web) share around their main(): numbers on the
// command line, "[--port N] [--fixture FILE]", the stop signals they serve
// until, the line that tells where they listen, and the end of a run that
// failed. Header only, so that a
// program with no other server library needs nothing more to link.
//
// Thread: the main thread; StopSignals must be made before any other thread
// starts, so that every thread inherits the blocked signals and only the
// waiting main thread takes them.
#include <pthread.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace zarvelin::servers {

// A whole decimal number from `lo` to `hi`; nothing for anything else (an
// empty word, a sign alone, trailing characters, a number out of range).
inline std::optional<long> ParseNumber(const char *text, long lo, long hi) {
  char *end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value < lo || value > hi) {
    return std::nullopt;
  }
  return value;
}

// A port number, 0 (any free port) to 65535.
inline std::optional<std::uint16_t> ParsePort(const char *text) {
  const auto port = ParseNumber(text, 0, 65535);
  if (!port) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(*port);
}

struct ServerCommandLine {
  std::uint16_t port = 0;
  std::string fixturePath; // empty: the built-in demo data
};

// Reads "[--port N] [--fixture FILE]" (N from 0 to 65535); nothing on any
// other word or a bad number.
inline std::optional<ServerCommandLine> ParseServerCommandLine(int argc, const char *const *argv,
                                                               std::uint16_t defaultPort) {
  ServerCommandLine line;
  line.port = defaultPort;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      const auto port = ParsePort(argv[++i]);
      if (!port) {
        return std::nullopt;
      }
      line.port = *port;
    } else if (arg == "--fixture" && i + 1 < argc) {
      line.fixturePath = argv[++i];
    } else {
      return std::nullopt;
    }
  }
  return line;
}

// The fixture in `path` as `load(path, &error)` reads it, or `demo()` when
// no path was given. A file that cannot be read is told on stderr as
// "program: why" and gives nothing.
template <class Load, class Demo>
auto FixtureOrDemo(const char *program, const std::string &path, Load load, Demo demo)
    -> std::optional<decltype(demo())> {
  if (path.empty()) {
    return demo();
  }
  std::string error;
  auto loaded = load(path, &error);
  if (!loaded) {
    std::fprintf(stderr, "%s: %s\n", program, error.c_str());
    return std::nullopt;
  }
  return std::move(*loaded);
}

// Blocks SIGINT and SIGTERM for the calling thread and the threads it
// starts afterwards.
class StopSignals {
public:
  StopSignals() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
  }
  // Waits until one of them arrives.
  void Wait() const {
    int signal = 0;
    sigwait(&set_, &signal);
  }

private:
  sigset_t set_{};
};

// Runs what `main` does from building the server to its end and gives its
// result. A failure there that throws (a thread that cannot be made) gives
// exit status 1 and "program: why" on stderr instead of std::terminate's
// abort and core.
template <typename Body> int RunServer(const char *program, Body &&body) {
  try {
    return std::forward<Body>(body)();
  } catch (const std::exception &e) {
    std::fprintf(stderr, "%s: %s\n", program, e.what());
  } catch (...) {
    std::fprintf(stderr, "%s: unknown error\n", program);
  }
  return 1;
}

// Prints "port N" on a line of its own on stdout, at once: the scripts and
// the program tests wait for it to learn where the server listens.
inline void AnnouncePort(std::uint16_t port) {
  std::printf("port %u\n", static_cast<unsigned>(port));
  std::fflush(stdout);
}

} // namespace zarvelin::servers
