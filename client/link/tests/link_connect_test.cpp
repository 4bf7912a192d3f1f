// Connecting off the UI thread and sending with a bound: a server address
// that never answers leaves the UI thread's timers running through both
// attempts, a second request joins the running connect, the link can go
// away while its worker still waits, and a server that stops reading makes
// the link count as lost once.
#include "client/link/link_tcp_client.h"
#include "client/link/tests/link_test_util.h"
#include "shared/base/qt_timer_service.h"
#include "shared/base/qt_ui_dispatcher.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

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
  explicit LoopbackListener(bool fillBacklog) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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

TEST(LinkConnect, AServerThatStopsReadingMakesTheSendReturnAndTheLinkLostOnce) {
  LoopbackListener server(false);
  ManualUiDispatcher ui;
  int lost = 0;
  int clientDisconnected = 0;
  {
    TMyIdTCPClient link(ui, [&] { return Direct(server.Port()); });
    link.SetPostConnectPauseMs(0);
    link.SetSendTimeoutMs(200);
    TLinkEvents events;
    events.ConnectionLost = [&] { ++lost; };
    events.ClientDisconnected = [&] { ++clientDisconnected; };
    link.SetEvents(std::move(events));
    ASSERT_TRUE(testing::ConnectNow(ui, link));
    ASSERT_TRUE(server.AcceptAndIgnore());
    auto reader = link.Listen();

    // Far more than the socket buffers of both ends hold.
    std::vector<std::uint8_t> packet(64u << 20, 0x5A);
    link.SendBuffer(packet.data(), packet.size());
    EXPECT_FALSE(link.Connected());
    link.SendBuffer(packet.data(), 16); // nothing more goes out

    ASSERT_TRUE(PumpUntil(ui, [&] { return lost > 0; }));
    ASSERT_TRUE(testing::PumpUntilEnded(ui, *reader));
    ui.RunPending();
    EXPECT_EQ(lost, 1);
    EXPECT_EQ(clientDisconnected, 1);
  }
  ui.Stop();
  EXPECT_TRUE(TSocketListen::WaitAllEnded(std::chrono::seconds(10)));
}

} // namespace
} // namespace zarvelin
