// The real datagram port under a media socket: what waits when the UI
// thread comes round is handed over in arrival order, every datagram once,
// and a receiver that frees the port stops the hand-off at once.
#include <QCoreApplication>
#include <QEventLoop>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "client/media/media_port.h"
#include "client/media/tests/e2e/loopback_test_support.h"
#include "shared/base/qt_ui_dispatcher.h"
#include "shared/media/udp_socket.h"

namespace zarvelin::testing {
namespace {

// A plain datagram socket on loopback that sends numbered datagrams of a
// chosen size to the port.
class Blaster {
public:
  explicit Blaster(std::uint16_t to) : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    to_.sin_family = AF_INET;
    to_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to_.sin_port = htons(to);
  }
  ~Blaster() { ::close(fd_); }
  Blaster(const Blaster &) = delete;
  Blaster &operator=(const Blaster &) = delete;

  void Send(std::uint32_t number, std::size_t size) {
    std::vector<std::uint8_t> d(size, static_cast<std::uint8_t>(number));
    std::memcpy(d.data(), &number, sizeof number);
    ASSERT_EQ(
        ::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<const sockaddr *>(&to_), sizeof to_),
        static_cast<ssize_t>(d.size()));
  }

private:
  int fd_;
  sockaddr_in to_{};
};

struct Arrival {
  std::uint32_t number = 0;
  std::size_t size = 0;
  bool intact = false;
};

class MediaPortHandOffTest : public ::testing::Test {
protected:
  void TearDown() override {
    port.reset();
    EXPECT_TRUE(PumpUntil([] { return ThxUDPSocket::LiveReceiveThreads() == 0; }, 5000));
  }

  void Open(TMediaPort::Receiver receiver) {
    port = std::make_unique<TUdpMediaPort>(ui);
    bool opened = false;
    port->Open({}, std::move(receiver), [&](const std::string &error) {
      EXPECT_EQ(error, "");
      opened = true;
    });
    ASSERT_TRUE(PumpUntil([&] { return opened; }));
  }

  static Arrival Read(std::span<const std::uint8_t> d) {
    Arrival a;
    a.size = d.size();
    if (d.size() >= sizeof a.number) {
      std::memcpy(&a.number, d.data(), sizeof a.number);
      a.intact = true;
      for (std::size_t i = sizeof a.number; i < d.size(); ++i) {
        a.intact = a.intact && d[i] == static_cast<std::uint8_t>(a.number);
      }
    }
    return a;
  }

  QtUiDispatcher ui;
  std::unique_ptr<TUdpMediaPort> port;
};

TEST_F(MediaPortHandOffTest, QueuedDatagramsArriveInOrderEachOnce) {
  std::vector<Arrival> got;
  Open([&](std::span<const std::uint8_t> d, const std::string &ip, std::uint16_t) {
    EXPECT_EQ(ip, "127.0.0.1");
    got.push_back(Read(d));
  });
  // Sent while the UI thread is not dispatching, so that they queue up:
  // more than one hand-off takes at once, in sizes of every media kind and
  // one longer than a media datagram (it shows as longer).
  const std::vector<std::size_t> sizes = {1449, 665, 137, 17, 2049, 1041, 4};
  constexpr std::uint32_t kCount = 100;
  Blaster b(port->LocalPort());
  for (std::uint32_t i = 0; i < kCount; ++i) {
    b.Send(i, sizes[i % sizes.size()]);
  }
  ASSERT_TRUE(PumpUntil([&] { return got.size() >= kCount; }));
  PumpUntil([] { return false; }, 100); // nothing more comes
  ASSERT_EQ(got.size(), kCount);
  for (std::uint32_t i = 0; i < kCount; ++i) {
    EXPECT_EQ(got[i].number, i);
    EXPECT_EQ(got[i].size, sizes[i % sizes.size()]);
    EXPECT_TRUE(got[i].intact) << i;
  }
}

TEST_F(MediaPortHandOffTest, ReceiverThatFreesThePortEndsTheHandOff) {
  int calls = 0;
  Open([&](std::span<const std::uint8_t>, const std::string &, std::uint16_t) {
    if (++calls == 3) {
      port.reset(); // the session ends on this datagram
    }
  });
  Blaster b(port->LocalPort());
  for (std::uint32_t i = 0; i < 40; ++i) {
    b.Send(i, 137);
  }
  ASSERT_TRUE(PumpUntil([&] { return port == nullptr; }));
  PumpUntil([] { return false; }, 200);
  EXPECT_EQ(calls, 3);
}

} // namespace
} // namespace zarvelin::testing
