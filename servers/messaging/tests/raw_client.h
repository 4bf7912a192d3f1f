#pragma once
// A bare client of the stand-in server for its tests: sends packets and reads
// the server's commands one at a time, with a time-out that only matters
// when a test fails.
#include "servers/messaging/tcp_socket.h"
#include "shared/base/md5.h"
#include "shared/protocol/command_codes.h"
#include "shared/protocol/frame_reader.h"
#include "shared/protocol/packet.h"
#include "shared/protocol/session_records.h"

#include <chrono>
#include <deque>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <vector>

namespace zarvelin::messaging::testing {

struct Command {
  std::uint8_t code = 0;
  std::vector<std::uint8_t> body;
};

// The login request of a test account.
inline TLoginRequest LoginRequest(const std::string &name, const std::string &password,
                                  const std::string &state = "联机", std::int32_t version = 100) {
  TLoginRequest r;
  r.LoginName = name;
  r.PasswordDigest = Md5HexLower(password);
  r.State = state;
  r.ClientVersion = version;
  return r;
}

class RawClient {
public:
  explicit RawClient(std::uint16_t port) : fd_(ConnectLoopback(port)) {}
  // A link whose commands are framed as `from` sends them (the web
  // visitor's control reads Direction::ServerToVisitor).
  RawClient(std::uint16_t port, Direction from) : fd_(ConnectLoopback(port)), reader_(from) {}

  bool Connected() const { return fd_.Valid(); }

  bool SendRaw(std::span<const std::uint8_t> bytes) {
    return SendAll(fd_.Get(), bytes.data(), bytes.size(), kNoIoDeadline).ok();
  }
  bool Send(std::uint8_t code, std::span<const std::uint8_t> record) {
    return SendRaw(BuildClientPacket(code, record));
  }
  template <class R> bool SendRecord(std::uint8_t code, const R &record) {
    return SendRaw(BuildClientPacket(code, record));
  }
  // A name check, which the server always answers (cmdCheckNameReply). It
  // handles one connection's packets in order, so what comes before that
  // answer is all that the packets sent before the probe caused.
  bool SendProbe() {
    TNameCheck probe;
    probe.LoginName = "probe";
    return SendRecord(cmdCheckName, probe);
  }

  // The next command from the server; nothing on time-out or close.
  std::optional<Command> Next(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (frames_.empty()) {
      if (!ReadMore(until)) {
        return std::nullopt;
      }
    }
    Command c = std::move(frames_.front());
    frames_.pop_front();
    return c;
  }

  // The next command, which must have `code`, decoded as R.
  template <class R> std::optional<R> NextRecord(std::uint8_t code) {
    auto c = Next();
    if (!c || c->code != code) {
      return std::nullopt;
    }
    return TryDecodeRecord<R>(std::span<const std::uint8_t>(c->body));
  }

  // True once the server has closed the connection (commands still in
  // flight are read and dropped).
  bool WaitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (!closed_) {
      if (!ReadMore(until) && !closed_) {
        return false;
      }
    }
    return true;
  }

  void Close() { fd_.Reset(); }

private:
  bool ReadMore(std::chrono::steady_clock::time_point until) {
    if (closed_ || !fd_.Valid()) {
      return false;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    until - std::chrono::steady_clock::now())
                    .count();
    pollfd p{fd_.Get(), POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) {
      return false;
    }
    std::uint8_t buffer[65536];
    ssize_t n = ::recv(fd_.Get(), buffer, sizeof buffer, 0);
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    reader_.Feed(std::span<const std::uint8_t>(buffer, static_cast<std::size_t>(n)),
                 [this](const FrameReader::Frame &f) {
                   frames_.push_back({f.code, {f.body.begin(), f.body.end()}});
                 });
    return true;
  }

  UniqueFd fd_;
  FrameReader reader_{Direction::ServerToClient};
  std::deque<Command> frames_;
  bool closed_ = false;
};

} // namespace zarvelin::messaging::testing
