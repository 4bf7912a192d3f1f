// Datagrams per second on loopback with 1,300-byte datagrams: through
// ThxUDPSocket (SendTo, receive thread, hand-off to OnData, RecvFrom)
// against a plain sendto/recvfrom loop, and their ratio. Each side runs for
// a fixed time; the rate counts datagrams that arrived.
#include <arpa/inet.h>
#include <cstdlib>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "shared/media/udp_socket.h"

namespace {

using Clock = std::chrono::steady_clock;
// Both paths send datagrams of this size, and both receive buffers hold 2048 bytes, so a datagram
// is never cut short; a larger size needs larger buffers.
constexpr size_t kSize = 1300;
constexpr uint32_t kBuffer = 1 << 20;

struct Rate {
  double sent = 0;
  double received = 0;
};

// Measures the wrapper class. The callback adds to `received` while this thread sends, so the
// counter is atomic, and it is declared before `rx` so that it outlives the socket whose callback
// refers to it.
Rate ThroughSocket(double seconds) {
  std::atomic<uint64_t> received{0};
  zarvelin::ThxUDPSocket rx;
  rx.SetRecvBufSize(kBuffer);
  rx.SetOnData([&](zarvelin::ThxUDPSocket &s, zarvelin::TUDPPeer &) {
    uint8_t buf[2048];
    size_t n = 0;
    if (s.RecvFrom(buf, sizeof buf, &n)) {
      received.fetch_add(1, std::memory_order_relaxed);
    }
  });
  // The receiver goes active before the sender starts, because the send loop asks it for its local
  // port.
  rx.SetActive(true);
  zarvelin::ThxUDPSocket tx;
  tx.SetSendBufSize(kBuffer);
  tx.SetActive(true);
  std::vector<uint8_t> d(kSize, 0x5A);
  uint64_t sent = 0;
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  const auto start = Clock::now();
  while (Clock::now() < end) {
    // The clock is read once per 64 sends, which keeps its cost out of the rate. The overshoot
    // past `end` does no harm, since the divisor is the time really elapsed.
    for (int i = 0; i < 64; ++i) {
      sent += tx.SendTo(d.data(), d.size(), rx.LocalPort(), "127.0.0.1") ? 1 : 0;
    }
  }
  const double t = std::chrono::duration<double>(Clock::now() - start).count();
  // Taken as soon as sending ends, so datagrams still queued at that moment are not counted as
  // received.
  const uint64_t got = received.load();
  rx.SetActive(false);
  tx.SetActive(false);
  return {sent / t, got / t};
}

// Opens a loopback UDP socket. Port 0 in the zeroed address lets the kernel pick a free one, which
// getsockname reads back into `port`. The caller owns the descriptor and closes it.
int Bound(uint16_t *port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    std::abort();
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
  *port = ntohs(a.sin_port);
  const int size = kBuffer;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  return fd;
}

Rate Plain(double seconds) {
  uint16_t rx_port = 0, tx_port = 0;
  const int rx = Bound(&rx_port);
  const int tx = Bound(&tx_port);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> received{0};
  std::thread reader([&] {
    uint8_t buf[2048];
    while (!stop.load(std::memory_order_relaxed)) {
      pollfd p{rx, POLLIN, 0};
      // The 50 ms timeout lets the thread see `stop` when no more datagrams come; without it the
      // join below could wait forever.
      if (::poll(&p, 1, 50) != 1) {
        continue;
      }
      sockaddr_in from{};
      socklen_t len = sizeof from;
      if (::recvfrom(rx, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len) > 0) {
        received.fetch_add(1, std::memory_order_relaxed);
      }
    }
  });
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(rx_port);
  std::vector<uint8_t> d(kSize, 0x5A);
  uint64_t sent = 0;
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  const auto start = Clock::now();
  while (Clock::now() < end) {
    for (int i = 0; i < 64; ++i) {
      // With MSG_DONTWAIT a full send buffer fails at once instead of blocking. Such a datagram is
      // not counted as sent, and the loop goes on with the next.
      sent += ::sendto(tx, d.data(), d.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&to),
                       sizeof to) == static_cast<ssize_t>(kSize)
                  ? 1
                  : 0;
    }
  }
  const double t = std::chrono::duration<double>(Clock::now() - start).count();
  const uint64_t got = received.load();
  // The reader uses `rx` and locals of this function by reference, so it must be joined before the
  // descriptors are closed and the function returns.
  stop = true;
  reader.join();
  ::close(rx);
  ::close(tx);
  return {sent / t, got / t};
}

} // namespace

int main(int argc, char **argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  const Rate a = ThroughSocket(seconds);
  const Rate b = Plain(seconds);
  std::printf("%-24s %14s %14s\n", "1300-byte datagrams/s", "sent", "received");
  std::printf("%-24s %14.0f %14.0f\n", "ThxUDPSocket", a.sent, a.received);
  std::printf("%-24s %14.0f %14.0f\n", "sendto/recvfrom", b.sent, b.received);
  // Wrapper over plain: 0.900 means the class reached 90% of the plain loop's rate.
  std::printf("%-24s %14.3f %14.3f\n", "ratio", a.sent / b.sent, a.received / b.received);
  return 0;
}
