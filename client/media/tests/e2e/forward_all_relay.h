/*
 * Runs a small UDP relay on a loopback socket, with one thread that handles a datagram at a time.
 * Each one passes a length and marker check and is then answered to its sender, sent on to the
 * address in its body, or dropped. The socket is bound before the thread starts and closed after
 * it has ended; between those points the threads share just atomics and values that no longer
 * change.
 */
#pragma once
// A relay for media tests that forwards every relayed datagram to the
// destination its body names, whoever sent it: the worst relay a client may
// meet. It answers registrations (171) with the address it saw and echoes
// bandwidth probes (233), as the messaging server does.
//
// Thread: its own thread reads and forwards; Port and Forwarded from any
// thread.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <thread>

#include "shared/protocol/media_datagrams.h"

namespace zarvelin::testing {

// A UDP socket bound to `ip` (port of the system's choice), or -1.
inline int BindUdp(const char *ip, std::uint16_t &port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // The zeroed port asks the system to pick one; getsockname then tells which. On failure port
  // keeps the caller's value.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    if (fd >= 0) {
      ::close(fd);
    }
    return -1;
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

inline void SendUdp(int fd, std::span<const std::uint8_t> bytes, const std::string &ip,
                    std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof a);
}

class ForwardAllRelay {
public:
  ForwardAllRelay() {
    fd_ = BindUdp("127.0.0.1", port_);
    // Started once fd_ and port_ are set, since Run uses the socket at once. After a failed bind,
    // poll ignores the negative descriptor and the thread idles until stop_.
    thread_ = std::thread([this] { Run(); });
  }
  ~ForwardAllRelay() {
    // Stop, join, then close: closing first could let the descriptor's number be reused while Run
    // still reads from it.
    stop_ = true;
    thread_.join();
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  ForwardAllRelay(const ForwardAllRelay &) = delete;
  ForwardAllRelay &operator=(const ForwardAllRelay &) = delete;

  bool Ok() const { return fd_ >= 0; }
  std::uint16_t Port() const { return port_; }
  int Forwarded(std::uint8_t code) const { return forwarded_[code].load(); }

private:
  void Run() {
    std::array<std::uint8_t, 4096> buffer{};
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 20 ms limit bounds how long an idle thread takes to notice stop_.
      if (::poll(&p, 1, 20) <= 0) {
        continue;
      }
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), 0,
                                   reinterpret_cast<sockaddr *>(&from), &len);
      // The cast keeps the comparison signed, so the -1 of a failed recvfrom counts as too short.
      // It also keeps the body length below from wrapping.
      if (n < static_cast<ssize_t>(kPacketHeadSize) ||
          std::memcmp(buffer.data(), PacketMarker.data(), kPacketMarkerSize) != 0) {
        continue;
      }
      char text[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
      const std::string ip = text;
      const std::uint16_t port = ntohs(from.sin_port);
      const std::uint8_t code = buffer[kPacketMarkerSize];
      std::span<const std::uint8_t> body(buffer.data() + kPacketHeadSize,
                                         static_cast<std::size_t>(n) - kPacketHeadSize);
      if (code == cmdUdpRegister) {
        auto r = TryDecodeRecord<TUdpRegistration>(body);
        if (r) {
          // The observed address replaces whatever the sender wrote in these fields.
          r->PublicIP = ip;
          r->PublicPort = port;
          SendUdp(fd_, FrameDatagram(MediaForm::Direct, code, EncodeRecord(*r)), ip, port);
        }
        continue;
      }
      if (code == cmdBandwidthProbe) {
        SendUdp(fd_, FrameDatagram(MediaForm::Direct, code, body), ip, port);
        continue;
      }
      const MediaKind *kind = FindMediaKind(code);
      if (kind == nullptr || !kind->HasDestination()) {
        continue;
      }
      const MediaDestination to = ReadDestination(*kind, body);
      // The range check comes before the narrowing cast: 65536 would otherwise become port 0.
      if (to.ip.empty() || to.port <= 0 || to.port > 65535) {
        continue;
      }
      SendUdp(fd_, FrameDatagram(MediaForm::Direct, code, body), to.ip,
              static_cast<std::uint16_t>(to.port));
      // Counted after the send, so a receiver may hold the datagram a moment before Forwarded
      // shows it. Registrations and probes never get here.
      ++forwarded_[code];
    }
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::array<std::atomic<int>, 256> forwarded_{};
  std::thread thread_;
};

} // namespace zarvelin::testing
