#pragma once
// Sockets on 127.0.0.1 for the other end of a test: the peer, relay, flood
// or proxy a socket under test talks to. Header only and POSIX only, so that
// any test program may use it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace zarvelin {

// A new socket of `type` (SOCK_DGRAM, SOCK_STREAM) bound to a free port on
// 127.0.0.1, which goes to *port; a stream socket listens.
inline int BindLoopback(int type, std::uint16_t *port) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  if (type == SOCK_STREAM) {
    ::listen(fd, 4);
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// A datagram socket on a free loopback port.
class LoopbackUdp {
public:
  LoopbackUdp() { fd_ = BindLoopback(SOCK_DGRAM, &port_); }
  ~LoopbackUdp() { ::close(fd_); }
  LoopbackUdp(const LoopbackUdp &) = delete;
  LoopbackUdp &operator=(const LoopbackUdp &) = delete;

  std::uint16_t port() const { return port_; }
  int fd() const { return fd_; }

  void SendTo(std::uint16_t port, const std::vector<std::uint8_t> &data) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
  }

  // One datagram and the port it came from, or nothing within `timeoutMs`
  // (a guard for a failing test, never a measured time).
  std::optional<std::vector<std::uint8_t>> Receive(std::uint16_t *fromPort = nullptr,
                                                   int timeoutMs = 10000) const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) != 1) {
      return std::nullopt;
    }
    std::vector<std::uint8_t> buf(70000);
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n =
        ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr *>(&from), &len);
    if (n < 0) {
      return std::nullopt;
    }
    if (fromPort != nullptr) {
      *fromPort = ntohs(from.sin_port);
    }
    buf.resize(static_cast<std::size_t>(n));
    return buf;
  }

private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

} // namespace zarvelin
