// The one SOCKS5 greeting and login, both sides against each other over a
// socket pair, and the bounded reads and writes under it.
#include "shared/base/socket_io.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace zarvelin {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Two connected stream sockets, one for each side. Both ends close with the Pair, so it must
// outlive any Socks5Io built on its descriptors.
struct Pair {
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    client.Reset(fds[0]);
    proxy.Reset(fds[1]);
  }
  UniqueFd client;
  UniqueFd proxy;
};

// Borrows the descriptor without owning it. Every call gets a new deadline, so the limit applies
// to each transfer and not to the whole exchange.
Socks5Io IoOn(int fd) {
  Socks5Io io;
  io.Send = [fd](const void *data, std::size_t size) {
    return SendAll(fd, data, size, IoDeadlineIn(5000)).ok();
  };
  io.Recv = [fd](void *buffer, std::size_t size) {
    return RecvExact(fd, buffer, size, IoDeadlineIn(5000)).ok();
  };
  return io;
}

TEST(Socks5Greeting, BothSidesAgreeByTheBlankUserNameRule) {
  struct Case {
    const char *name;
    std::string user, password;
    std::uint8_t pick;      // the proxy's choice
    std::uint8_t loginSays; // the proxy's answer to a login
    Bytes offered;
    bool loginSent;
    Socks5Step failed;
    // The byte the proxy refused with: the login status, or 0xFF when no method was acceptable. It
    // stays 0 on success, and also when the proxy skips the login that an account calls for, which
    // counts as a failed greeting.
    int replyCode;
  };
  const Case cases[] = {
      {"empty user: no authentication only", "", "", 0x00, 0, {0x00}, false, Socks5Step::None, 0},
      {"blank user: no authentication only",
       " \t ",
       "x",
       0x00,
       0,
       {0x00},
       false,
       Socks5Step::None,
       0},
      {"account: both methods, login",
       "zhao",
       "pw",
       0x02,
       0x00,
       {0x00, 0x02},
       true,
       Socks5Step::None,
       0},
      {"account: login refused",
       "zhao",
       "bad",
       0x02,
       0x01,
       {0x00, 0x02},
       true,
       Socks5Step::Login,
       1},
      {"account: the proxy waives it",
       "zhao",
       "pw",
       0x00,
       0,
       {0x00, 0x02},
       false,
       Socks5Step::Greeting,
       0},
      {"no acceptable method", "", "", 0xFF, 0, {0x00}, false, Socks5Step::Greeting, 0xFF},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    std::optional<std::vector<std::uint8_t>> offered;
    std::optional<Socks5Login> login;
    // The proxy side needs its own thread, because each side blocks until the other has answered.
    std::thread proxy([&] {
      Socks5Io io = IoOn(p.proxy.Get());
      offered = Socks5ReadGreeting(io);
      // The method reply starts with the SOCKS version, 5, but the login reply below starts with
      // the login protocol's own version, 1.
      const std::uint8_t pick[2] = {0x05, c.pick};
      io.Send(pick, 2);
      if (c.pick == 0x02) {
        login = Socks5ReadLogin(io);
        const std::uint8_t status[2] = {0x01, c.loginSays};
        io.Send(status, 2);
      }
    });
    const Socks5Result r = Socks5Greet(IoOn(p.client.Get()), c.user, c.password);
    // offered and login are written by the proxy thread, so they may be read only after this join.
    proxy.join();
    EXPECT_EQ(r.failed, c.failed) << r.reason;
    // A refusal arrives over a working connection, so it must not be reported as a transport
    // failure.
    EXPECT_FALSE(r.transport);
    EXPECT_EQ(r.replyCode, c.replyCode);
    ASSERT_TRUE(offered.has_value());
    EXPECT_EQ(*offered, c.offered);
    EXPECT_EQ(login.has_value(), c.loginSent);
    if (login) {
      EXPECT_EQ(login->user, c.user);
      EXPECT_EQ(login->password, c.password);
    }
  }
}

TEST(Socks5Greeting, ASilentProxyEndsAtTheDeadlineAsATransportFailure) {
  Pair p;
  int error = 0;
  Socks5Io io;
  // One deadline is shared by all calls, so it limits the whole greeting. The proxy end stays open
  // and unread: the send succeeds and the wait for the reply runs out.
  const IoDeadline deadline = IoDeadlineIn(100);
  io.Send = [&](const void *data, std::size_t size) {
    return SendAll(p.client.Get(), data, size, deadline).ok();
  };
  io.Recv = [&](void *buffer, std::size_t size) {
    const IoResult r = RecvExact(p.client.Get(), buffer, size, deadline);
    // Socks5Io passes on only success or failure, so the error code is kept here for the check
    // below.
    error = r.error;
    return r.ok();
  };
  const Socks5Result r = Socks5Greet(io, "", "");
  EXPECT_EQ(r.failed, Socks5Step::Greeting);
  EXPECT_TRUE(r.transport);
  EXPECT_EQ(error, ETIMEDOUT);
}

TEST(SocketIo, AWakeEventEndsAWaitAndAClosedPeerEndsARead) {
  Pair p;
  WakeEvent wake;
  std::uint8_t byte;
  std::thread waker([&] { wake.Signal(); });
  // With no deadline, only the wake event can end this read. The signal may come before or after
  // the wait begins, and both must work.
  const IoResult woken = RecvExact(p.client.Get(), &byte, 1, kNoIoDeadline, wake.Fd());
  waker.join();
  EXPECT_EQ(woken.status, IoStatus::Woken);
  EXPECT_TRUE(wake.Signalled());

  const std::uint8_t two[2] = {7, 8};
  ASSERT_TRUE(SendAll(p.proxy.Get(), two, 2, kNoIoDeadline).ok());
  p.proxy.Reset();
  std::uint8_t three[3];
  // Two bytes are still delivered after the close, but three were asked for, so the read ends as
  // Closed instead of reporting a short success.
  const IoResult closed = RecvExact(p.client.Get(), three, 3, kNoIoDeadline);
  EXPECT_EQ(closed.status, IoStatus::Closed);
  EXPECT_EQ(closed.error, ECONNRESET);
}

TEST(SocketIo, AClearedWakeEventWakesAgainOnlyWhenSignalledAgain) {
  Pair p;
  WakeEvent wake;
  wake.Signal();
  wake.Signal();
  // One Clear takes back both signals, so they do not add up. The next wait must then reach its
  // deadline.
  wake.Clear();
  EXPECT_FALSE(wake.Signalled());
  std::uint8_t byte;
  EXPECT_EQ(RecvExact(p.client.Get(), &byte, 1, IoDeadlineIn(50), wake.Fd()).status,
            IoStatus::TimedOut);
  wake.Signal();
  EXPECT_EQ(RecvExact(p.client.Get(), &byte, 1, IoDeadlineIn(5000), wake.Fd()).status,
            IoStatus::Woken);
}

} // namespace
} // namespace zarvelin
