// Connecting off the UI thread and sending with a bound: a server address
// that never answers leaves the UI thread's timers running through both
// attempts, a second request joins the running connect, the link can go
// away while its worker still waits, and the writer: a server that stops
// reading makes the link count as lost once, and a disconnect sends what
// was queued first.
#include "client/link/link_tcp_client.h"
#include "client/link/tests/link_test_util.h"
#include "shared/base/qt_timer_service.h"
#include "shared/base/qt_ui_dispatcher.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <future>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace zarvelin {
namespace {

using testing::PumpUntil;

// A loopback listener. With `fillBacklog`, it never accepts and its backlog
// is filled first, so a further connection attempt gets no answer at all
// (the kernel drops its SYN) and runs into the connect bound.
class LoopbackListener {
public:
  explicit LoopbackListener(bool fillBacklog, int receiveBuffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receiveBuffer > 0) {
      // Taken over by the accepted connection: the server's side holds
      // little of what the link sends.
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, fillBacklog ? 0 : 8), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    if (fillBacklog) {
      Fill(addr);
    }
  }
  ~LoopbackListener() {
    for (int fd : fillers_) {
      ::close(fd);
    }
    if (accepted_ >= 0) {
      ::close(accepted_);
    }
    ::close(fd_);
  }

  std::uint16_t Port() const { return port_; }
  bool Full() const { return full_; }

  // Takes the link's connection and never reads from it.
  bool AcceptAndIgnore() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) {
      return false;
    }
    accepted_ = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    return accepted_ >= 0;
  }

  // Reads the accepted connection until the link closes it.
  std::vector<std::uint8_t> ReadUntilClosed() {
    std::vector<std::uint8_t> all;
    std::uint8_t buffer[65536];
    for (;;) {
      pollfd p{accepted_, POLLIN, 0};
      if (::poll(&p, 1, 10000) != 1) {
        return all;
      }
      ssize_t n = ::recv(accepted_, buffer, sizeof buffer, 0);
      if (n <= 0) {
        return all;
      }
      all.insert(all.end(), buffer, buffer + n);
    }
  }

private:
  // Connects until one attempt stays unanswered: from then on the queue
  // takes nobody.
  void Fill(const sockaddr_in &addr) {
    for (int i = 0; i < 64 && !full_; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      fillers_.push_back(fd);
      if (::connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0) {
        continue;
      }
      if (errno != EINPROGRESS) {
        return;
      }
      pollfd p{fd, POLLOUT, 0};
      full_ = ::poll(&p, 1, 300) == 0;
    }
  }

  int fd_ = -1;
  int accepted_ = -1;
  std::uint16_t port_ = 0;
  bool full_ = false;
  std::vector<int> fillers_;
};

TNetwork Direct(std::uint16_t port) {
  TNetwork net;
  net.CurrentServer = "127.0.0.1";
  net.CurrentPort = port;
  net.ProxyType = 1;
  return net;
}

bool WaitNoConnectWorkers() {
  for (int i = 0; i < 10000 && TMyIdTCPClient::LiveConnectWorkers() != 0; ++i) {
    ::usleep(1000);
  }
  return TMyIdTCPClient::LiveConnectWorkers() == 0;
}

TEST(LinkConnect, AnAddressThatNeverAnswersLeavesTheUiThreadRunningThroughBothAttempts) {
  int argc = 1;
  char name[] = "link_connect_test";
  char *argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);
  LoopbackListener silent(true);
  ASSERT_TRUE(silent.Full()) << "the listener's backlog did not fill";

  QtUiDispatcher ui;
  QtTimerService timers;
  {
    TMyIdTCPClient link(ui, [&] { return Direct(silent.Port()); });
    link.SetConnectTimeoutMs(300);
    link.SetPostConnectPauseMs(0);
    std::atomic<int> attempt{0};
    std::atomic<int> attemptsStarted{0};
    link.SetAttemptHook([&](int n) {
      attempt.store(n);
      attemptsStarted.fetch_add(1);
    });

    // A UI-thread timer: its ticks while the connect runs, per attempt.
    int ticksInAttempt[3] = {0, 0, 0};
    timers.Start(10, true, [&] {
      if (link.Connecting()) {
        ++ticksInAttempt[attempt.load()];
      }
    });

    QEventLoop loop;
    std::vector<bool> outcomes;
    auto done = [&](bool connected) {
      outcomes.push_back(connected);
      if (outcomes.size() == 2) {
        loop.quit();
      }
    };
    link.Connect(done);
    EXPECT_TRUE(link.Connecting()) << "Connect waited for the outcome";
    link.Connect(done);                                  // joins the running connect
    QTimer::singleShot(20000, &loop, &QEventLoop::quit); // a safety net only
    loop.exec();

    EXPECT_EQ(outcomes, (std::vector<bool>{false, false}));
    EXPECT_FALSE(link.Connected());
    EXPECT_EQ(link.LastAttempts(), TMyIdTCPClient::kConnectAttempts);
    EXPECT_EQ(attemptsStarted.load(), TMyIdTCPClient::kConnectAttempts);
    EXPECT_GT(ticksInAttempt[1], 0) << "the UI thread stood still in the first attempt";
    EXPECT_GT(ticksInAttempt[2], 0) << "the UI thread stood still in the second attempt";
    EXPECT_EQ(link.LastError(), "connect: timed out");
  }
  ui.Stop();
  EXPECT_TRUE(WaitNoConnectWorkers());
}

TEST(LinkConnect, TheLinkGoesAwayWithoutWaitingForItsConnectWorker) {
  LoopbackListener silent(true);
  ASSERT_TRUE(silent.Full());
  ManualUiDispatcher ui;
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  bool called = false;
  {
    TMyIdTCPClient link(ui, [&] { return Direct(silent.Port()); });
    link.SetAttemptHook([&entered, released](int n) {
      if (n == 1) {
        entered.set_value();
        released.wait(); // the worker is busy outside when the link goes
      }
    });
    link.Connect([&](bool) { called = true; });
    entered.get_future().wait();
  } // the destructor returns while its worker is still held
  EXPECT_EQ(TMyIdTCPClient::LiveConnectWorkers(), 1);
  release.set_value();
  EXPECT_TRUE(WaitNoConnectWorkers());
  ui.RunPending();
  EXPECT_FALSE(called);
  EXPECT_EQ(ui.PendingCount(), 0u);
}

// A server that stops reading: the sends return at once, and the link ends
// from its writer, once, either when a packet is not out within the send
// bound or when the queue passes its limit.
TEST(LinkConnect, AServerThatStopsReadingEndsTheLinkFromTheWriterOnce) {
  struct Case {
    const char *name;
    std::int64_t sendTimeoutMs;
    std::size_t maxQueuedBytes;
  };
  const Case cases[] = {
      // 12.5 MiB, far more than the socket buffers of both ends hold, under
      // a queue limit that is never reached: only the bound ends the link.
      {"the send bound", 2000, std::size_t{1} << 30},
      // The same under the usual limit: what the buffers cannot take passes
      // it, under a bound no test waits for.
      {"the queue limit", 600000, TMyIdTCPClient::kMaxQueuedBytes},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackListener server(false, 4096);
    ManualUiDispatcher ui;
    int lost = 0;
    int clientDisconnected = 0;
    {
      TMyIdTCPClient link(ui, [&] { return Direct(server.Port()); });
      link.SetPostConnectPauseMs(0);
      link.SetSendTimeoutMs(c.sendTimeoutMs);
      link.SetMaxQueuedBytes(c.maxQueuedBytes);
      TLinkEvents events;
      events.ConnectionLost = [&] { ++lost; };
      events.ClientDisconnected = [&] { ++clientDisconnected; };
      link.SetEvents(std::move(events));
      ASSERT_TRUE(testing::ConnectNow(ui, link));
      ASSERT_TRUE(server.AcceptAndIgnore());
      auto reader = link.Listen();

      std::vector<std::uint8_t> packet(128u << 10, 0x5A);
      for (int i = 0; i < 100; ++i) {
        link.SendBuffer(packet.data(), packet.size());
      }
      // Every call only queued: under the bound the link is still up; past
      // the limit it is already closing.
      EXPECT_EQ(link.Connected(), c.maxQueuedBytes > (std::size_t{1} << 29));
      EXPECT_EQ(lost, 0); // reported on the UI thread, never from the send

      ASSERT_TRUE(PumpUntil(
          ui, [&] { return lost > 0; }, std::chrono::seconds(30)));
      EXPECT_FALSE(link.Connected());
      link.SendBuffer(packet.data(), 16); // nothing more goes out
      ASSERT_TRUE(testing::PumpUntilEnded(ui, *reader));
      ASSERT_TRUE(LinkWriter::WaitAllEnded(std::chrono::seconds(10)));
      ui.RunPending();
      EXPECT_EQ(lost, 1);
      EXPECT_EQ(clientDisconnected, 1);
    }
    ui.Stop();
    EXPECT_TRUE(TSocketListen::WaitAllEnded(std::chrono::seconds(10)));
  }
}

// Disconnect returns at once, and what was queued before it (a logout
// behind a large packet still on its way) reaches the server before the
// connection closes.
TEST(LinkConnect, ALogoutQueuedBeforeDisconnectArrives) {
  LoopbackListener server(false, 4096);
  ManualUiDispatcher ui;
  int disconnected = 0;
  int lost = 0;
  {
    TMyIdTCPClient link(ui, [&] { return Direct(server.Port()); });
    link.SetPostConnectPauseMs(0);
    TLinkEvents events;
    events.Disconnected = [&] { ++disconnected; };
    events.ConnectionLost = [&] { ++lost; };
    link.SetEvents(std::move(events));
    ASSERT_TRUE(testing::ConnectNow(ui, link));
    ASSERT_TRUE(server.AcceptAndIgnore());

    std::vector<std::uint8_t> big(3u << 20, 0x11);
    const std::vector<std::uint8_t> logout = {0x02, 0xAA, 0xBB, 0xCC};
    link.SendBuffer(big.data(), big.size());
    link.SendBuffer(logout.data(), logout.size());
    link.Disconnect();
    EXPECT_EQ(disconnected, 1);
    EXPECT_FALSE(link.Connected());
    link.SendBuffer(logout.data(), logout.size()); // after the disconnect: dropped

    const std::vector<std::uint8_t> got = server.ReadUntilClosed();
    ASSERT_EQ(got.size(), big.size() + logout.size());
    EXPECT_TRUE(std::equal(logout.begin(), logout.end(), got.end() - 4));
    EXPECT_TRUE(std::all_of(got.begin(), got.end() - 4, [](std::uint8_t b) { return b == 0x11; }));
  }
  EXPECT_TRUE(LinkWriter::WaitAllEnded(std::chrono::seconds(10)));
  ui.RunPending();
  EXPECT_EQ(lost, 0);
  ui.Stop();
  EXPECT_TRUE(TSocketListen::WaitAllEnded(std::chrono::seconds(10)));
}

} // namespace
} // namespace zarvelin
