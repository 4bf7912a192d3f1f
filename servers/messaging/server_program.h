#pragma once
// What the stand-in server programs (zarvelin-server, zarvelin-appserver)
// share around their main(): the command line "[--port N] [--fixture FILE]"
// and the stop signals they serve until.
//
// Thread: the main thread; StopSignals must be made before any other thread
// starts, so that every thread inherits the blocked signals and only the
// waiting main thread takes them.
#include <csignal>
#include <cstdint>
#include <optional>
#include <string>

namespace zarvelin::messaging {

struct ServerCommandLine {
  std::uint16_t port = 0;
  std::string fixturePath; // empty: the built-in demo data
};

// Reads "[--port N] [--fixture FILE]" (N from 0 to 65535); nothing on any
// other word or a bad number.
std::optional<ServerCommandLine> ParseServerCommandLine(int argc, const char *const *argv,
                                                        std::uint16_t defaultPort);

// Blocks SIGINT and SIGTERM for the calling thread and the threads it
// starts afterwards.
class StopSignals {
public:
  StopSignals();
  // Waits until one of them arrives.
  void Wait() const;

private:
  sigset_t set_{};
};

// Prints "port N" on a line of its own on stdout, at once: the scripts and
// the program tests wait for it to learn where the server listens.
void AnnouncePort(std::uint16_t port);

} // namespace zarvelin::messaging
