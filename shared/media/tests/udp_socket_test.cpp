/*
 * Drives ThxUDPSocket over real loopback sockets, first directly, then through a scripted SOCKS5
 * proxy, and last through OpenAsync. Collector and the counting handlers record what arrives on
 * the receive thread, while two dispatchers let the test thread play the UI thread. Many checks
 * compare the process-wide count of receive threads with the baseline taken in SetUp, so a test
 * must let its threads end before the next begins. Objects that a handler refers to are declared
 * before the socket, so they outlive it.
 */
#include "shared/media/udp_socket.h"

#include "shared/media/tests/loopback_sockets.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "shared/base/lang_strings.h"
#include "shared/base/manual_ui_dispatcher.h"

namespace zarvelin {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// Guard for waits on another thread: a failure, never a measured time.
constexpr auto kGuard = 10s;

struct Arrival {
  Bytes data;
  std::string ip;
  uint16_t port = 0;
};

// A list that another thread adds to while the test waits for it to grow.
template <class T> class WaitableList {
public:
  void Add(T item) {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(item));
    cv_.notify_all();
  }
  // True once it holds `count` items; false after the guard time.
  bool WaitFor(size_t count) {
    std::unique_lock lock(mutex_);
    // The predicate is tested before sleeping and after each wake, so items added earlier count
    // and a spurious wake does no harm.
    return cv_.wait_for(lock, kGuard, [&] { return items_.size() >= count; });
  }
  std::vector<T> Items() {
    std::lock_guard lock(mutex_);
    // Returns a copy made under the lock, so the test can look through it while the other thread
    // goes on adding.
    return items_;
  }

private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<T> items_;
};

// An OnData handler that takes each datagram and keeps it.
class Collector {
public:
  ThxUDPSocket::DataHandler Handler() {
    // Captures this, so the Collector must outlive the socket that holds the handler.
    return [this](ThxUDPSocket &sender, TUDPPeer &peer) {
      // Larger than the biggest UDP payload, 65507 bytes, so no datagram is cut short.
      Bytes buf(70000);
      size_t n = 0;
      if (!sender.RecvFrom(buf.data(), buf.size(), &n)) {
        return;
      }
      buf.resize(n);
      arrivals_.Add({std::move(buf), peer.PeerIP, peer.PeerPort});
    };
  }
  bool WaitFor(size_t count) { return arrivals_.WaitFor(count); }
  std::vector<Arrival> Take() { return arrivals_.Items(); }

private:
  WaitableList<Arrival> arrivals_;
};

Bytes Pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) {
    // Pattern(3, 9) is 9, 16, 23. Patterns with different seeds differ at every position, so a
    // swapped datagram cannot pass for another of equal length.
    b[i] = static_cast<uint8_t>(seed + i * 7);
  }
  return b;
}

// Sends one datagram after another, from its own thread, to the port it was
// last aimed at, until it is destroyed.
class Flood {
public:
  explicit Flood(uint8_t seed) : data_(Pattern(1300, seed)) {
    // The thread starts in the constructor's body, when the members it uses are already set up.
    // Until Aim is called the target is port 0, and the failed sends are ignored.
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        udp_.SendTo(target_.load(), data_);
      }
    });
  }
  ~Flood() {
    // The flag has to be set before the join, because the loop ends on nothing else. The socket is
    // a member and is closed only after the thread is gone.
    stop_ = true;
    thread_.join();
  }
  void Aim(uint16_t port) { target_ = port; }

private:
  LoopbackUdp udp_;
  const Bytes data_;
  std::atomic<uint16_t> target_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Reads and drops the datagram waiting on `s`.
void DropOne(ThxUDPSocket &s) {
  // Enough for the flood's 1300-byte datagrams.
  uint8_t buf[1500];
  size_t n = 0;
  s.RecvFrom(buf, sizeof buf, &n);
}

// Waits until every receive thread that a test left behind has ended.
void WaitForThreads(int count) {
  // Spins without a time limit, so a thread that does not end shows as a hang and not as a failed
  // check.
  while (ThxUDPSocket::LiveReceiveThreads() > count) {
    std::this_thread::yield();
  }
}

class UdpSocketTest : public ::testing::Test {
protected:
  void SetUp() override {
    // Known texts, so that the tests can compare whole error messages, which are the text followed
    // by the decimal code.
    SetLangStrings({{"chushihuacuowu", "初始化套接字发生错误，错误码是"},
                    {"jieshoushujucuo", "接收数据出错。错误码是"},
                    {"wufalianjiefuwuqi", "无法连接到代理服务器，错误码是"},
                    {"dailishenfenyanzhengshibai", "代理服务器身份验证失败!错误码是"},
                    {"dailibuzhichi", "代理服务器不支持UDP!错误码是"}});
    // The count covers the whole process, so tests compare against this value and not against
    // zero.
    baseline_ = ThxUDPSocket::LiveReceiveThreads();
  }
  void TearDown() override {
    // Threads are waited for first, so that none still runs when the strings are taken away or
    // when the next test reads its baseline.
    WaitForThreads(baseline_);
    SetLangStrings({});
  }
  int baseline_ = 0;
};

TEST_F(UdpSocketTest, OpenBindsAnyPortAndSecondActivationDoesNothing) {
  ThxUDPSocket s;
  EXPECT_EQ(s.SendBufSize(), 8192u);
  EXPECT_EQ(s.RecvBufSize(), 8192u);
  s.SetActive(true);
  ASSERT_TRUE(s.Active());
  const uint16_t port = s.LocalPort();
  EXPECT_NE(port, 0);
  s.SetActive(true);
  EXPECT_EQ(s.LocalPort(), port);
  // Exactly one thread more, although SetActive(true) was called twice.
  EXPECT_EQ(ThxUDPSocket::LiveReceiveThreads(), baseline_ + 1);
  s.SetRecvBufSize(65536); // applied to the open socket
  EXPECT_EQ(s.RecvBufSize(), 65536u);

  // The port is taken: a second socket on it fails to open and stays closed.
  ThxUDPSocket t;
  t.SetLocalPort(port);
  try {
    t.SetActive(true);
    FAIL() << "bind on a taken port succeeded";
  } catch (const TUDPException &e) {
    EXPECT_EQ(e.Code(), EADDRINUSE);
    EXPECT_EQ(std::string(e.what()), "初始化套接字发生错误，错误码是" + std::to_string(EADDRINUSE));
  }
  // A failed open must leave the object closed, not half open.
  EXPECT_FALSE(t.Active());

  s.SetActive(false);
  EXPECT_FALSE(s.Active());
  EXPECT_EQ(ThxUDPSocket::LiveReceiveThreads(), baseline_) << "close joins the thread";
}

TEST_F(UdpSocketTest, DatagramsTravelBothWaysOnLoopback) {
  Collector got;
  ThxUDPSocket s;
  s.SetOnData(got.Handler());
  // 262144 bytes; the three datagrams are sent without waiting for the receiver and come to 66808
  // bytes of payload together.
  s.SetRecvBufSize(1 << 18); // room for the largest datagram
  s.SetActive(true);
  LoopbackUdp peer;

  // The smallest nonempty size, a typical packet, and the IPv4 maximum: 65535 less 20 bytes of IP
  // and 8 of UDP header.
  const size_t sizes[] = {1, 1300, 65507};
  for (size_t i = 0; i < std::size(sizes); ++i) {
    peer.SendTo(s.LocalPort(), Pattern(sizes[i], static_cast<uint8_t>(i)));
  }
  ASSERT_TRUE(got.WaitFor(std::size(sizes)));
  const auto arrivals = got.Take();
  ASSERT_EQ(arrivals.size(), std::size(sizes));
  for (size_t i = 0; i < std::size(sizes); ++i) {
    EXPECT_EQ(arrivals[i].data, Pattern(sizes[i], static_cast<uint8_t>(i)));
    EXPECT_EQ(arrivals[i].ip, "127.0.0.1");
    EXPECT_EQ(arrivals[i].port, peer.port());
  }

  const Bytes out = Pattern(1300, 9);
  ASSERT_TRUE(s.SendTo(out.data(), out.size(), peer.port(), "127.0.0.1"));
  uint16_t from = 0;
  const auto back = peer.Receive(&from);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, out);
  // Sending uses the bound socket, so the peer can answer to the port it sees.
  EXPECT_EQ(from, s.LocalPort());
}

TEST_F(UdpSocketTest, SendToTakesOnlyDottedIpv4AndAnOpenSocket) {
  ThxUDPSocket s;
  const Bytes out = Pattern(10, 1);
  // The same call that is valid on an open socket is refused here only because the socket is
  // closed.
  EXPECT_FALSE(s.SendTo(out.data(), out.size(), 9, "127.0.0.1")) << "closed";
  s.SetActive(true);
  for (const char *host :
       {"localhost", "", "127.0.0", "127.0.0.1.5", "::1", "300.1.1.1", " 127.0.0.1"}) {
    EXPECT_FALSE(s.SendTo(out.data(), out.size(), 9, host)) << host;
  }
  // One byte more than an IPv4 datagram can carry.
  const Bytes huge(65508);
  EXPECT_FALSE(s.SendTo(huge.data(), huge.size(), 9, "127.0.0.1"));
  EXPECT_FALSE(s.SendTo(nullptr, 5, 9, "127.0.0.1"));
}

TEST_F(UdpSocketTest, RecvFromWithNothingWaitingGivesFalse) {
  ThxUDPSocket s;
  s.SetActive(true);
  Bytes buf(100);
  // Starts at 99 so that the check for 0 proves that the length is written even when nothing was
  // received.
  size_t n = 99;
  EXPECT_FALSE(s.RecvFrom(buf.data(), buf.size(), &n));
  EXPECT_EQ(n, 0u);
}

TEST_F(UdpSocketTest, UnreadDatagramsAreDroppedNotRepeated) {
  // A handler that does not read: each arrival is handed off once.
  std::atomic<int> calls{0};
  ThxUDPSocket s;
  s.SetOnData([&](ThxUDPSocket &, TUDPPeer &) { calls.fetch_add(1); });
  s.SetActive(true);
  LoopbackUdp peer;
  for (int i = 0; i < 3; ++i) {
    peer.SendTo(s.LocalPort(), Pattern(20, 1));
  }
  // Waits for all three before closing, since closing could otherwise drop datagrams still waiting
  // in the socket.
  while (calls.load() < 3) {
    std::this_thread::yield();
  }
  s.SetActive(false);
  // Read after the close has joined the receive thread, so the count is final; an unread datagram
  // offered twice would have pushed it past 3.
  EXPECT_EQ(calls.load(), 3);
}

TEST_F(UdpSocketTest, ClosingWhileDatagramsFloodInNeverRunsAHandlerAfterwards) {
  ThxUDPSocket s;
  std::atomic<bool> closed{false};
  std::atomic<int> late{0};
  std::atomic<int> handled{0};
  s.SetOnData([&](ThxUDPSocket &sender, TUDPPeer &) {
    // The flag is set only after SetActive(false) has returned, so a handler that sees it true ran
    // after the close.
    if (closed.load()) {
      late.fetch_add(1);
    }
    DropOne(sender);
    handled.fetch_add(1);
  });
  Flood flood(3);
  for (int round = 0; round < 20; ++round) {
    // Reset before the socket reopens; otherwise the new round's handlers would be counted as
    // late.
    closed = false;
    handled = 0;
    s.SetActive(true);
    flood.Aim(s.LocalPort());
    // Five handled datagrams show that the flood is arriving, so the close below happens in the
    // middle of traffic.
    while (handled.load() < 5) {
      std::this_thread::yield();
    }
    s.SetActive(false);
    closed = true;
    EXPECT_EQ(ThxUDPSocket::LiveReceiveThreads(), baseline_);
  }
  EXPECT_EQ(late.load(), 0);
}

// A stand-in for the UI thread: hand-offs queue until the test thread runs
// them; Stop cancels what waits.
class QueueDispatcher : public UiDispatcher {
public:
  Result Invoke(std::function<void()> work) override {
    // Shared between the queued work, which answers true, and the cancel list, through which Stop
    // answers false.
    auto done = std::make_shared<std::promise<bool>>();
    auto future = done->get_future();
    {
      std::lock_guard lock(mutex_);
      if (stopping_) {
        return Result::Cancelled;
      }
      queue_.push_back([work = std::move(work), done] {
        work();
        done->set_value(true);
      });
      cancels_.push_back(done);
    }
    // Waits outside the lock, because RunPending and Stop need the mutex to give the answer. The
    // caller must not be the thread that runs the queue, or it would wait for itself.
    return future.get() ? Result::Done : Result::Cancelled;
  }
  void Post(std::function<void()> work) override {
    std::lock_guard lock(mutex_);
    if (!stopping_) {
      queue_.push_back(std::move(work));
    }
  }
  void Stop() override {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (auto &c : cancels_) {
      try {
        // set_value throws on a promise that already has its answer; catching it lets the
        // remaining waiters be released too.
        c->set_value(false);
      } catch (const std::future_error &) {
      }
    }
    cancels_.clear();
    queue_.clear();
  }
  bool Stopping() const override {
    std::lock_guard lock(mutex_);
    return stopping_;
  }
  // Runs what is queued; returns how many ran.
  int RunPending() {
    std::deque<std::function<void()>> q;
    {
      std::lock_guard lock(mutex_);
      // The work is taken under the lock and run without it, so it may use the dispatcher itself;
      // what it queues waits for the next call.
      q.swap(queue_);
      // What has been taken will run, so Stop may no longer answer for it.
      cancels_.clear();
    }
    for (auto &w : q) {
      w();
    }
    return static_cast<int>(q.size());
  }

private:
  mutable std::mutex mutex_;
  bool stopping_ = false;
  std::deque<std::function<void()>> queue_;
  std::vector<std::shared_ptr<std::promise<bool>>> cancels_;
};

TEST_F(UdpSocketTest, WithADispatcherHandlersRunOnTheUiThreadAndNeverAfterClose) {
  QueueDispatcher ui;
  ThxUDPSocket s;
  s.SetDispatcher(&ui);
  const auto ui_thread = std::this_thread::get_id();
  // Plain variables are enough because the handler is expected on the test thread; wrong_thread
  // checks that expectation.
  bool closed = false;
  int late = 0;
  int handled = 0;
  int wrong_thread = 0;
  s.SetOnData([&](ThxUDPSocket &sender, TUDPPeer &) {
    if (std::this_thread::get_id() != ui_thread) {
      ++wrong_thread;
    }
    if (closed) {
      ++late;
    }
    DropOne(sender);
    ++handled;
  });
  Flood flood(5);
  for (int round = 0; round < 10; ++round) {
    closed = false;
    handled = 0;
    s.SetActive(true);
    flood.Aim(s.LocalPort());
    while (handled < 5) {
      // Handlers run only in here, so the loop has to pump and not just wait for the count to
      // rise.
      ui.RunPending();
    }
    // Close on the UI thread while the receive thread waits for it.
    s.SetActive(false);
    closed = true;
    // The receive thread may still sit in Invoke with a hand-off in the queue. Pumping releases
    // it, where WaitForThreads would spin for ever, and that hand-off must no longer reach the
    // handler: it would be counted as late.
    while (ThxUDPSocket::LiveReceiveThreads() > baseline_) {
      ui.RunPending();
    }
  }
  EXPECT_EQ(late, 0);
  EXPECT_EQ(wrong_thread, 0);
  ui.Stop();
}

TEST_F(UdpSocketTest, HandlerMayCloseOrDestroyItsOwnSocket) {
  LoopbackUdp peer;
  {
    ThxUDPSocket s;
    std::atomic<int> calls{0};
    s.SetOnData([&](ThxUDPSocket &sender, TUDPPeer &) {
      calls.fetch_add(1);
      // Closes from inside the handler, where the receive thread cannot join itself. The test
      // therefore waits for the thread count and does not expect the thread to be gone when
      // SetActive returns.
      sender.SetActive(false);
    });
    s.SetActive(true);
    peer.SendTo(s.LocalPort(), Pattern(10, 1));
    WaitForThreads(baseline_);
    EXPECT_EQ(calls.load(), 1);
    EXPECT_FALSE(s.Active());
    s.SetActive(true); // usable again
    EXPECT_TRUE(s.Active());
  }
  WaitForThreads(baseline_);

  // The port is chosen before the thread starts: once it runs, the socket
  // belongs to its handler.
  uint16_t port;
  {
    // Borrows a free port from the system and gives it back at the end of the block, so the socket
    // below can bind it.
    LoopbackUdp probe;
    port = probe.port();
  }
  auto owned = std::make_unique<ThxUDPSocket>();
  owned->SetLocalPort(port);
  std::atomic<bool> destroyed{false};
  owned->SetOnData([&](ThxUDPSocket &, TUDPPeer &) {
    owned.reset();
    // Reached only if destroying the socket from its own handler returns and does not wait for the
    // thread it runs on.
    destroyed = true;
  });
  owned->SetActive(true);
  peer.SendTo(port, Pattern(10, 2));
  WaitForThreads(baseline_);
  EXPECT_TRUE(destroyed.load());
}

// ---------------------------------------------------------------------------
// A small SOCKS5 proxy with a UDP relay, scripted per test.

struct ProxyScript {
  uint8_t method_reply = 0;       // what the proxy picks
  uint8_t auth_status = 0;        // RFC 1929 status
  uint8_t reply_code = 0;         // ASSOCIATE reply
  uint8_t address_type = 1;       // of the ASSOCIATE reply
  bool reply_any_address = false; // answer 0.0.0.0 instead of 127.0.0.1
};

// Serves a single control connection on its own thread and records what the client sent. The relay
// and the recorded messages are shared with the test thread, the messages under mutex_; the
// eventfd ends each wait when the proxy is destroyed.
class TestSocks5Proxy {
public:
  explicit TestSocks5Proxy(ProxyScript script) : script_(script) {
    listen_fd_ = BindLoopback(SOCK_STREAM, &port_);
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
    // Started last, once both descriptors exist, because Run polls them at once.
    thread_ = std::thread([this] { Run(); });
  }
  ~TestSocks5Proxy() {
    const uint64_t one = 1;
    // Nothing reads the eventfd, so after this one write it stays readable and each later poll
    // returns at once. The descriptors are closed only after the join.
    [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
    thread_.join();
    ::close(listen_fd_);
    ::close(wake_fd_);
  }
  uint16_t port() const { return port_; }
  uint16_t relay_port() const { return relay_.port(); }

  Bytes greeting() {
    std::lock_guard lock(mutex_);
    return greeting_;
  }
  Bytes auth() {
    std::lock_guard lock(mutex_);
    return auth_;
  }
  Bytes request() {
    std::lock_guard lock(mutex_);
    return request_;
  }
  // Datagrams the relay took from the client: whole, header included.
  bool WaitForRelayed(size_t count) { return relayed_.WaitFor(count); }
  std::vector<Bytes> relayed() { return relayed_.Items(); }
  // Sends raw bytes from the relay's socket to the client.
  void SendRawToClient(const Bytes &d) { relay_.SendTo(ClientPort(), d); }
  uint16_t ClientPort() {
    std::lock_guard lock(mutex_);
    // The last two bytes of the ASSOCIATE request, high byte first: 0x1F, 0x90 is 8080. Gives 0
    // until the request has been read.
    return request_.size() == 10 ? static_cast<uint16_t>((request_[8] << 8) | request_[9]) : 0;
  }

private:
  bool ReadN(int fd, uint8_t *out, size_t n) {
    // TCP may deliver a message in pieces, so reading goes on until n bytes are there. A length of
    // 0 succeeds at once, which an empty password needs; a wake-up, a closed connection or an
    // error gives false.
    size_t done = 0;
    while (done < n) {
      pollfd p[2] = {{fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      if (::poll(p, 2, -1) <= 0 || p[1].revents != 0) {
        return false;
      }
      const ssize_t r = ::recv(fd, out + done, n - done, 0);
      if (r <= 0) {
        return false;
      }
      done += static_cast<size_t>(r);
    }
    return true;
  }
  // MSG_NOSIGNAL keeps a client that has already hung up from killing the test program with
  // SIGPIPE.
  void Write(int fd, const Bytes &d) { ::send(fd, d.data(), d.size(), MSG_NOSIGNAL); }

  void Run() {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    // Also ends the thread when the proxy is destroyed before a client has connected.
    if (::poll(p, 2, -1) <= 0 || p[1].revents != 0) {
      return;
    }
    const int conn = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      return;
    }
    Session(conn);
    ::close(conn);
  }

  void Session(int conn) {
    uint8_t head[2];
    if (!ReadN(conn, head, 2)) {
      return;
    }
    Bytes greeting(head, head + 2);
    // The second byte counts the offered methods: 5, 2, 0, 2 has two of them and is four bytes
    // long.
    greeting.resize(2 + head[1]);
    if (!ReadN(conn, greeting.data() + 2, head[1])) {
      return;
    }
    {
      // Stored before the reply goes out, here and in the later steps, so the test finds the
      // message as soon as the client's open has returned or failed.
      std::lock_guard lock(mutex_);
      greeting_ = greeting;
    }
    Write(conn, {5, script_.method_reply});
    if (script_.method_reply == 0xFF) {
      return;
    }
    if (script_.method_reply == 2) {
      Bytes auth(2);
      if (!ReadN(conn, auth.data(), 2)) {
        return;
      }
      const size_t ulen = auth[1];
      // Makes room for the name and the password's length byte, read together. For zhao and pw1
      // the message grows from 2 to 7 bytes, then to 10, with the password starting at 3 + 4 = 7.
      auth.resize(2 + ulen + 1);
      if (!ReadN(conn, auth.data() + 2, ulen + 1)) {
        return;
      }
      const size_t plen = auth.back();
      auth.resize(auth.size() + plen);
      if (!ReadN(conn, auth.data() + 3 + ulen, plen)) {
        return;
      }
      {
        std::lock_guard lock(mutex_);
        auth_ = auth;
      }
      Write(conn, {1, script_.auth_status});
      if (script_.auth_status != 0) {
        return;
      }
    }
    // Ten bytes is the IPv4 form of the request, the one form this proxy reads.
    Bytes request(10);
    if (!ReadN(conn, request.data(), 10)) {
      return;
    }
    {
      std::lock_guard lock(mutex_);
      request_ = request;
    }
    const uint16_t rp = relay_.port();
    if (script_.address_type == 4) {
      Bytes reply = {5, script_.reply_code, 0, 4};
      // An IPv6 reply has a 16-byte address, here all zero, between the four leading bytes and the
      // port: 22 bytes in all.
      reply.resize(4 + 16, 0);
      reply.push_back(static_cast<uint8_t>(rp >> 8));
      reply.push_back(static_cast<uint8_t>(rp));
      Write(conn, reply);
    } else {
      const uint8_t host = script_.reply_any_address ? 0 : 127;
      const uint8_t last = script_.reply_any_address ? 0 : 1;
      Write(conn, {5, script_.reply_code, 0, script_.address_type, host, 0, 0, last,
                   static_cast<uint8_t>(rp >> 8), static_cast<uint8_t>(rp)});
    }
    // Returning makes Run close the connection after a refusal, and no relay starts.
    if (script_.reply_code != 0) {
      return;
    }
    Relay(conn);
  }

  // Forwards until told to stop or the control connection closes.
  void Relay(int conn) {
    // Cannot be 0 for a client that named its port, since the session has already stored the
    // request.
    const uint16_t client = ClientPort();
    for (;;) {
      pollfd p[3] = {{relay_.fd(), POLLIN, 0}, {conn, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      // The client sends nothing more on the control connection, so readable there is taken to
      // mean closed, and the relay ends with it.
      if (::poll(p, 3, -1) <= 0 || p[1].revents != 0 || p[2].revents != 0) {
        return;
      }
      Bytes buf(70000);
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(relay_.fd(), buf.data(), buf.size(), 0,
                                   reinterpret_cast<sockaddr *>(&from), &len);
      if (n < 0) {
        return;
      }
      buf.resize(static_cast<size_t>(n));
      // The source port tells the direction: datagrams from the client are unwrapped and sent on,
      // those from other ports are wrapped for the client.
      if (ntohs(from.sin_port) == client) {
        relayed_.Add(buf);
        Ipv4Endpoint dest;
        if (ParseRelayHeader(buf.data(), buf.size(), &dest)) {
          relay_.SendTo(dest.port, Bytes(buf.begin() + kRelayHeaderSize, buf.end()));
        }
      } else {
        uint8_t header[kRelayHeaderSize];
        // Names the original sender, so the client can learn who wrote although the datagram comes
        // from the relay's port.
        BuildRelayHeader({ntohl(from.sin_addr.s_addr), ntohs(from.sin_port)}, header);
        Bytes wrapped(header, header + kRelayHeaderSize);
        wrapped.insert(wrapped.end(), buf.begin(), buf.end());
        relay_.SendTo(client, wrapped);
      }
    }
  }

  ProxyScript script_;
  int listen_fd_ = -1;
  int wake_fd_ = -1;
  uint16_t port_ = 0;
  LoopbackUdp relay_;
  std::mutex mutex_;
  Bytes greeting_, auth_, request_;
  WaitableList<Bytes> relayed_;
  std::thread thread_;
};

void UseProxy(ThxUDPSocket &s, uint16_t port, const std::string &user = "",
              const std::string &password = "") {
  // These are settings only; they are called before the open, which is when the proxy is
  // contacted.
  s.SetProxyEnabled(true);
  s.SetProxyHost("127.0.0.1");
  s.SetProxyPort(port);
  s.SetProxyUser(user);
  s.SetProxyPassword(password);
}

TEST_F(UdpSocketTest, Socks5NegotiationTable) {
  struct Case {
    const char *name;
    ProxyScript script;
    std::string user, password;
    Bytes want_greeting;
    Bytes want_auth;
    std::string want_error; // empty: success
  };
  const Bytes user_auth = {1, 4, 'z', 'h', 'a', 'o', 3, 'p', 'w', '1'};
  // The script values go by position: {0, 0, 7} picks no authentication, leaves the login status
  // at 0 and refuses ASSOCIATE with 7. The number that ends an expected message is the proxy's
  // byte, except for the IPv6 relay, which gives a system error.
  const Case cases[] = {
      {"no user name", {}, "", "", {5, 1, 0}, {}, ""},
      {"blank user name", {}, "   ", "x", {5, 1, 0}, {}, ""},
      {"user name and password", {2, 0}, "zhao", "pw1", {5, 2, 0, 2}, user_auth, ""},
      {"relay at 0.0.0.0", {0, 0, 0, 1, true}, "", "", {5, 1, 0}, {}, ""},
      {"proxy refuses every method",
       {0xFF},
       "",
       "",
       {5, 1, 0},
       {},
       "代理服务器身份验证失败!错误码是255"},
      {"no authentication although an account is set",
       {0},
       "zhao",
       "pw1",
       {5, 2, 0, 2},
       {},
       "代理服务器身份验证失败!错误码是0"},
      {"wrong password",
       {2, 1},
       "zhao",
       "pw1",
       {5, 2, 0, 2},
       user_auth,
       "代理服务器身份验证失败!错误码是1"},
      {"ASSOCIATE refused", {0, 0, 7}, "", "", {5, 1, 0}, {}, "代理服务器不支持UDP!错误码是7"},
      {"IPv6 relay",
       {0, 0, 0, 4},
       "",
       "",
       {5, 1, 0},
       {},
       "代理服务器不支持UDP!错误码是" + std::to_string(EAFNOSUPPORT)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a fresh proxy, because one serves a single connection.
    TestSocks5Proxy proxy(c.script);
    ThxUDPSocket s;
    UseProxy(s, proxy.port(), c.user, c.password);
    std::string error;
    try {
      s.SetActive(true);
    } catch (const TUDPException &e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.want_error);
    EXPECT_EQ(proxy.greeting(), c.want_greeting);
    // Stays empty when the proxy did not pick method 2, so this also shows that the account was
    // not sent unasked.
    EXPECT_EQ(proxy.auth(), c.want_auth);
    if (c.want_error.empty()) {
      ASSERT_TRUE(s.Active());
      const Bytes request = proxy.request();
      ASSERT_EQ(request.size(), 10u);
      EXPECT_EQ(Bytes(request.begin(), request.begin() + 8), (Bytes{5, 3, 0, 1, 0, 0, 0, 0}));
      // The request carries the client's own UDP port, so the socket must be bound before the
      // proxy is asked.
      EXPECT_EQ((request[8] << 8) | request[9], s.LocalPort());
      // 0.0.0.0 in the reply means the proxy's own address.
      EXPECT_EQ(s.RelayEndpoint(), (Ipv4Endpoint{0x7F000001, proxy.relay_port()}));
    } else {
      EXPECT_FALSE(s.Active());
    }
    s.SetActive(false);
  }
}

TEST_F(UdpSocketTest, UnreachableProxyFailsTheOpen) {
  uint16_t port;
  {
    TestSocks5Proxy gone({});
    // Keeps the port number after the proxy is gone, so that the connection is refused at once and
    // does not run into the timeout.
    port = gone.port();
  } // closed: nothing listens there now
  ThxUDPSocket s;
  UseProxy(s, port);
  try {
    s.SetActive(true);
    FAIL() << "opened without a proxy";
  } catch (const TUDPException &e) {
    EXPECT_EQ(std::string(e.what()),
              "无法连接到代理服务器，错误码是" + std::to_string(ECONNREFUSED));
  }
  EXPECT_FALSE(s.Active());
  EXPECT_EQ(ThxUDPSocket::LiveReceiveThreads(), baseline_);

  s.SetProxyHost("proxy.example");
  EXPECT_THROW(s.SetActive(true), TUDPException) << "names are not resolved";
}

TEST_F(UdpSocketTest, RelayAddsTheTenByteHeaderAndStripsItOnTheWayBack) {
  TestSocks5Proxy proxy({});
  Collector got;
  ThxUDPSocket s;
  UseProxy(s, proxy.port());
  s.SetOnData(got.Handler());
  s.SetActive(true);
  LoopbackUdp peer;

  // The empty datagram is included: through the relay it is a bare ten-byte header and must still
  // be delivered.
  const size_t sizes[] = {0, 1, 1300};
  for (size_t i = 0; i < std::size(sizes); ++i) {
    const Bytes d = Pattern(sizes[i], static_cast<uint8_t>(i));
    // For the empty pattern the data pointer may be null, which is allowed with length 0.
    ASSERT_TRUE(s.SendTo(d.data(), d.size(), peer.port(), "127.0.0.1"));
  }
  ASSERT_TRUE(proxy.WaitForRelayed(std::size(sizes)));
  const auto relayed = proxy.relayed();
  for (size_t i = 0; i < std::size(sizes); ++i) {
    ASSERT_EQ(relayed[i].size(), sizes[i] + 10);
    const Bytes header(relayed[i].begin(), relayed[i].begin() + 10);
    EXPECT_EQ(header, (Bytes{0, 0, 0, 1, 127, 0, 0, 1, static_cast<uint8_t>(peer.port() >> 8),
                             static_cast<uint8_t>(peer.port())}));
    EXPECT_EQ(Bytes(relayed[i].begin() + 10, relayed[i].end()),
              Pattern(sizes[i], static_cast<uint8_t>(i)));
  }
  // The peer saw the payloads (the empty one included) from the relay.
  for (size_t i = 0; i < std::size(sizes); ++i) {
    uint16_t from = 0;
    const auto d = peer.Receive(&from);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->size(), sizes[i]);
    // Seeing the relay's port and not the socket's own shows that the payload did not take the
    // direct way.
    EXPECT_EQ(from, proxy.relay_port());
  }

  // The way back: the header names the peer, not the relay.
  const Bytes answer = Pattern(1300, 42);
  // Sent to the relay's port, not to the socket, so that the proxy wraps it and the receiver has a
  // header to strip.
  peer.SendTo(proxy.relay_port(), answer);
  ASSERT_TRUE(got.WaitFor(1));
  const auto arrivals = got.Take();
  EXPECT_EQ(arrivals[0].data, answer);
  EXPECT_EQ(arrivals[0].ip, "127.0.0.1");
  EXPECT_EQ(arrivals[0].port, peer.port());
}

TEST_F(UdpSocketTest, ShortForeignOrFragmentedRelayDatagramsAreDropped) {
  TestSocks5Proxy proxy({});
  Collector got;
  ThxUDPSocket s;
  UseProxy(s, proxy.port());
  s.SetOnData(got.Handler());
  s.SetActive(true);

  uint8_t header[kRelayHeaderSize];
  BuildRelayHeader({0x7F000001, 4000}, header);
  Bytes valid(header, header + kRelayHeaderSize);
  // The payload 'x' marks the datagrams that must be dropped; the one that must arrive carries
  // 'y'.
  valid.push_back('x');

  proxy.SendRawToClient({0, 0, 0, 1, 127}); // shorter than the header
  Bytes fragment = valid;
  // A nonzero third byte marks a fragment.
  fragment[2] = 1;
  proxy.SendRawToClient(fragment);
  Bytes domain = valid;
  // Address type 3 is a domain name, which the ten-byte IPv4 header cannot hold.
  domain[3] = 3;
  proxy.SendRawToClient(domain);
  LoopbackUdp stranger; // a well-formed datagram, but not from the relay
  stranger.SendTo(s.LocalPort(), valid);

  Bytes last = valid;
  last.back() = 'y';
  // Sent after the bad ones, so that its arrival shows they have been dealt with. One of them let
  // through would be in the list before it.
  proxy.SendRawToClient(last);
  ASSERT_TRUE(got.WaitFor(1));
  const auto arrivals = got.Take();
  ASSERT_EQ(arrivals.size(), 1u);
  EXPECT_EQ(arrivals[0].data, Bytes{'y'});
  // The port comes from the header; no socket in this test sends from 4000.
  EXPECT_EQ(arrivals[0].port, 4000);
}

TEST(RelayHeader, ParseTable) {
  struct Case {
    Bytes data;
    bool ok;
    // Compared only for accepted headers. Each refused row breaks one thing: the length, a
    // reserved byte, the fragment number or the address type. The second row shows that payload
    // after the header is ignored.
    Ipv4Endpoint sender;
  } cases[] = {
      {{0, 0, 0, 1, 10, 1, 2, 3, 0x1F, 0x90}, true, {0x0A010203, 8080}},
      {{0, 0, 0, 1, 10, 1, 2, 3, 0x1F, 0x90, 'a', 'b'}, true, {0x0A010203, 8080}},
      {{0, 0, 0, 1, 10, 1, 2, 3, 0x1F}, false, {}},
      {{1, 0, 0, 1, 10, 1, 2, 3, 0x1F, 0x90}, false, {}},
      {{0, 1, 0, 1, 10, 1, 2, 3, 0x1F, 0x90}, false, {}},
      {{0, 0, 2, 1, 10, 1, 2, 3, 0x1F, 0x90}, false, {}},
      {{0, 0, 0, 4, 10, 1, 2, 3, 0x1F, 0x90}, false, {}},
  };
  for (const Case &c : cases) {
    Ipv4Endpoint e;
    EXPECT_EQ(ParseRelayHeader(c.data.data(), c.data.size(), &e), c.ok);
    if (c.ok) {
      EXPECT_EQ(e, c.sender);
    }
  }
  uint8_t out[kRelayHeaderSize];
  // The opposite direction: port 0x1234 has to come out as 0x12, 0x34, high byte first.
  BuildRelayHeader({0xC0A80001, 0x1234}, out);
  EXPECT_EQ(Bytes(out, out + kRelayHeaderSize), (Bytes{0, 0, 0, 1, 192, 168, 0, 1, 0x12, 0x34}));
}

// ---------------------------------------------------------------------------
// Opening without waiting on the proxy.

// A proxy that takes the connection and never answers.
class SilentProxy {
public:
  // Nothing calls accept. The listening socket's backlog completes the connection, so the client
  // connects, sends its greeting and then waits in vain.
  SilentProxy() { fd_ = BindLoopback(SOCK_STREAM, &port_); }
  ~SilentProxy() { ::close(fd_); }
  uint16_t port() const { return port_; }

private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Runs the UI queue until `done` holds (kGuard is a safety net only).
bool PumpUntil(ManualUiDispatcher &ui, const std::function<bool()> &done) {
  const auto until = std::chrono::steady_clock::now() + kGuard;
  while (!done() && std::chrono::steady_clock::now() < until) {
    // The result of an open is delivered through this queue, so sleeping alone would not bring it.
    ui.RunPending();
    std::this_thread::sleep_for(1ms);
  }
  return done();
}

TEST_F(UdpSocketTest, OpenAsyncAgainstASilentProxyReturnsAtOnceAndFailsWithinItsBound) {
  SilentProxy proxy;
  ManualUiDispatcher ui;
  ThxUDPSocket s;
  UseProxy(s, proxy.port());
  s.SetProxyTimeoutMs(300);
  // Tells three states apart: empty is not reported yet, a null pointer inside is success, and an
  // exception is failure.
  std::optional<std::exception_ptr> outcome;
  s.OpenAsync(ui, [&](std::exception_ptr error) { outcome = error; });
  // These checks run before the queue is pumped: the call has returned with the open still under
  // way and nothing reported.
  EXPECT_TRUE(s.Opening());
  EXPECT_FALSE(s.Active());
  EXPECT_FALSE(outcome.has_value());

  ASSERT_TRUE(PumpUntil(ui, [&] { return outcome.has_value(); }));
  ASSERT_TRUE(*outcome);
  try {
    std::rethrow_exception(*outcome);
  } catch (const TUDPException &e) {
    // The greeting's answer never came: the bound of the whole set-up.
    EXPECT_EQ(std::string(e.what()), LangStringWithCode("dailishenfenyanzhengshibai", ETIMEDOUT));
  }
  EXPECT_FALSE(s.Active());
  EXPECT_FALSE(s.Opening());
  EXPECT_EQ(ThxUDPSocket::LiveReceiveThreads(), baseline_);
}

TEST_F(UdpSocketTest, OpenAsyncThroughTheProxyOpensTheRelayOnTheUiThread) {
  TestSocks5Proxy proxy({});
  ManualUiDispatcher ui;
  ThxUDPSocket s;
  UseProxy(s, proxy.port());
  int calls = 0;
  std::exception_ptr error;
  s.OpenAsync(ui, [&](std::exception_ptr e) {
    ++calls;
    error = e;
  });
  s.OpenAsync(ui, [&](std::exception_ptr) { ++calls; }); // joins the open under way
  // Both callbacks must run, though one open serves them: the proxy takes only a single
  // connection.
  ASSERT_TRUE(PumpUntil(ui, [&] { return calls == 2; }));
  EXPECT_FALSE(error);
  EXPECT_TRUE(s.Active());
  EXPECT_EQ(s.RelayEndpoint(), (Ipv4Endpoint{0x7F000001, proxy.relay_port()}));
  EXPECT_EQ(proxy.greeting(), (Bytes{5, 1, 0}));
  s.SetActive(false);
}

TEST_F(UdpSocketTest, ClosingWhileOpeningDropsTheOpen) {
  SilentProxy proxy;
  ManualUiDispatcher ui;
  bool called = false;
  {
    ThxUDPSocket s;
    UseProxy(s, proxy.port());
    s.SetProxyTimeoutMs(200);
    s.OpenAsync(ui, [&](std::exception_ptr) { called = true; });
    ASSERT_TRUE(s.Opening());
    // Closing withdraws the open, so its callback must not run even though the worker is still
    // waiting for the proxy.
    s.SetActive(false);
    EXPECT_FALSE(s.Opening());
  }
  // The worker ends by itself at its bound and posts nothing for a socket
  // that is gone.
  const auto until = std::chrono::steady_clock::now() + kGuard;
  while (ThxUDPSocket::LiveOpenWorkers() != 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(ThxUDPSocket::LiveOpenWorkers(), 0);
  // Pumped once the worker has ended, so that anything it might have posted would run now and set
  // `called`.
  ui.RunPending();
  EXPECT_FALSE(called);
}

} // namespace
} // namespace zarvelin
