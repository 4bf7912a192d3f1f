/*
 * Opens IPv4 sockets and runs the receive loop that feeds a MediaRelay. AddSocket stores each
 * descriptor and its bound port at the same index, and that index is the socket number the relay
 * gets in Handle and names in its outputs. One thread polls the UDP sockets together with a stop
 * event, passes each datagram to the relay and sends what comes back before it reads the next. The
 * socket list has no lock, so it must be complete before Start. ListenTcpOn shares the address
 * parsing but does not touch the relay.
 */
#include "servers/messaging/media_relay_socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>

namespace zarvelin::messaging {

namespace {

// inet_pton takes dotted IPv4 only, so a host name such as localhost fails here and no lookup is
// made.
bool ParseHost(const std::string &host, in_addr *out) {
  return ::inet_pton(AF_INET, host.c_str(), out) == 1;
}

std::string AddressText(const sockaddr_in &a) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
  return text;
}

} // namespace

int ListenTcpOn(const std::string &host, std::uint16_t port, std::uint16_t *boundPort,
                std::string *error) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  if (!ParseHost(host, &addr.sin_addr)) {
    *error = "not an IPv4 address: " + host;
    return -1;
  }
  ::zarvelin::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) {
    *error = std::string("socket: ") + std::strerror(errno);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  addr.sin_port = htons(port);
  if (::bind(fd.Get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
    *error = std::string("bind: ") + std::strerror(errno);
    return -1;
  }
  if (::listen(fd.Get(), 64) != 0) {
    *error = std::string("listen: ") + std::strerror(errno);
    return -1;
  }
  // With port 0 the kernel picks the number in bind, and only getsockname tells which; it
  // overwrites addr.
  socklen_t len = sizeof addr;
  ::getsockname(fd.Get(), reinterpret_cast<sockaddr *>(&addr), &len);
  if (boundPort != nullptr) {
    *boundPort = ntohs(addr.sin_port);
  }
  // Ownership of the descriptor passes to the caller here; on the failure paths above it stays
  // with fd.
  return fd.Release();
}

MediaRelaySockets::MediaRelaySockets(MediaRelay &relay) : relay_(relay) {}

MediaRelaySockets::~MediaRelaySockets() {
  Stop();
}

std::optional<std::size_t> MediaRelaySockets::AddSocket(const std::string &host, std::uint16_t port,
                                                        std::string *error) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  if (!ParseHost(host, &addr.sin_addr)) {
    *error = "not an IPv4 address: " + host;
    return std::nullopt;
  }
  ::zarvelin::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.Valid()) {
    *error = std::string("udp socket: ") + std::strerror(errno);
    return std::nullopt;
  }
  addr.sin_port = htons(port);
  if (::bind(fd.Get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
    *error = std::string("udp bind: ") + std::strerror(errno);
    return std::nullopt;
  }
  // Room for bursts of video chunks from several peers.
  int size = 1 << 20;
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  socklen_t len = sizeof addr;
  ::getsockname(fd.Get(), reinterpret_cast<sockaddr *>(&addr), &len);
  // Both vectors grow together and only on success, so a failed call uses up no index.
  sockets_.push_back(std::move(fd));
  ports_.push_back(ntohs(addr.sin_port));
  return sockets_.size() - 1;
}

std::uint16_t MediaRelaySockets::Port(std::size_t socket) const {
  return socket < ports_.size() ? ports_[socket] : 0;
}

void MediaRelaySockets::Start() {
  // A second call while the thread runs does nothing, and neither does a call with no sockets.
  if (!thread_.joinable() && !sockets_.empty()) {
    thread_ = std::thread([this] { Loop(); });
  }
}

void MediaRelaySockets::Stop() {
  // The loop polls without a timeout, so the signal must come before the join or the join could
  // wait forever.
  stop_.Signal();
  if (thread_.joinable()) {
    thread_.join();
  }
}

void MediaRelaySockets::Loop() {
  std::vector<pollfd> fds;
  for (const auto &s : sockets_) {
    fds.push_back(pollfd{s.Get(), POLLIN, 0});
  }
  // The stop event goes last so that fds[i] matches sockets_[i]; the read loop below stops one
  // short of the end to leave it out.
  fds.push_back(pollfd{stop_.Fd(), POLLIN, 0});
  // An IPv4 UDP payload is at most 65507 bytes, so no datagram is cut short.
  std::array<std::uint8_t, 65536> buffer;
  std::vector<RelayOutput> out;
  for (;;) {
    for (pollfd &p : fds) {
      p.revents = 0;
    }
    const int r = ::poll(fds.data(), fds.size(), -1);
    if (r < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;
    }
    if (fds.back().revents != 0) {
      return;
    }
    for (std::size_t i = 0; i + 1 < fds.size(); ++i) {
      if (fds[i].revents == 0) {
        continue;
      }
      // Drain what waits on this socket, a bounded batch at a time.
      for (int batch = 0; batch < 64; ++batch) {
        sockaddr_in from{};
        // recvfrom overwrites the length, so it is set again for each call.
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(fds[i].fd, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr *>(&from), &len);
        // Negative usually means the socket is drained, and poll reports it again when more
        // arrives. Zero is an empty datagram and still goes to the relay.
        if (n < 0) {
          break;
        }
        // Handle appends, so leftovers from the previous datagram would be sent twice.
        out.clear();
        relay_.Handle(i, UdpEndpoint{AddressText(from), ntohs(from.sin_port)},
                      std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)),
                      &out);
        for (const RelayOutput &o : out) {
          if (o.socket >= sockets_.size()) {
            continue;
          }
          sockaddr_in to{};
          to.sin_family = AF_INET;
          if (!ParseHost(o.to.ip, &to.sin_addr)) {
            continue;
          }
          to.sin_port = htons(o.to.port);
          // A full buffer loses the datagram, as the network may.
          ::sendto(sockets_[o.socket].Get(), o.bytes.data(), o.bytes.size(),
                   MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&to), sizeof to);
        }
      }
    }
  }
}

} // namespace zarvelin::messaging
