// The proxy handshakes byte for byte, against a scripted proxy on the other
// end of a socket pair.
#include "client/link/link_proxy.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace zarvelin {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The bytes go in one at a time, as they would off a socket, so the count at the break shows
// exactly which byte closed the header. With two bare LFs after the 15-byte status line that is
// byte 17, and "DATA" is left unfed.
TEST(HttpHeaderEnd, EndsAtTheFirstEmptyLineWhateverTheLineEnds) {
  struct Case {
    std::string text;
    std::size_t endsAfter; // bytes fed when it ends; 0: never
  };
  for (const Case &c : std::vector<Case>{
           {"HTTP/1.1 200 OK\r\n\r\nDATA", 19},
           {"HTTP/1.1 200 OK\n\nDATA", 17},
           {"HTTP/1.1 200 OK\r\nVia: x\n\r\nDATA", 26},
           {"HTTP/1.1 200 OK\n\r\n", 18},
           {"HTTP/1.1 200 OK\r\r\n", 0}, // CR CR LF is no empty line
           {"HTTP/1.1 200 OK\r\nX: \r y\r\n", 0},
       }) {
    HttpHeaderEnd end;
    std::size_t fed = 0;
    for (char ch : c.text) {
      ++fed;
      if (end.Feed(static_cast<std::uint8_t>(ch))) {
        break;
      }
    }
    // A text that runs out without ending the header counts as 0, whatever was fed, which keeps it
    // apart from one that ends on its last byte.
    EXPECT_EQ(end.Ended() ? fed : 0u, c.endsAfter) << c.text;
  }
}

// The code must be exactly three digits: "20" and "2000" both give -1, as do a line of another
// protocol and an empty one. A trailing CR or a missing reason phrase does no harm.
TEST(HttpStatusCode, ReadsTheStatusOfAStatusLine) {
  EXPECT_EQ(HttpStatusCode("HTTP/1.1 200 Connection established\r"), 200);
  EXPECT_EQ(HttpStatusCode("HTTP/1.0 204"), 204);
  EXPECT_EQ(HttpStatusCode("HTTP/1.1 407 Proxy Authentication Required"), 407);
  EXPECT_EQ(HttpStatusCode("HTTP/1.1 20"), -1);
  EXPECT_EQ(HttpStatusCode("HTTP/1.1 2000 x"), -1);
  EXPECT_EQ(HttpStatusCode("SSH-2.0-OpenSSH"), -1);
  EXPECT_EQ(HttpStatusCode(""), -1);
}

TEST(HttpConnectRequest, IsTheExactText) {
  EXPECT_EQ(HttpConnectRequest("im.example.test", 8000),
            "CONNECT im.example.test:8000 HTTP/1.1\r\nHost: im.example.test:8000\r\n\r\n");
}

// One end of a socket pair for the client, the other for a scripted proxy
// that runs on its own thread.
class ScriptedProxy {
public:
  // The script runs on a copy of the function, but what it captures by reference must be declared
  // before the proxy, so that it outlives the thread. Its end of the pair closes when the script
  // returns, which the client sees as the end of the stream.
  explicit ScriptedProxy(std::function<void(int fd)> script) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    client_ = LinkSocket::Adopt(fds[0]);
    thread_ = std::thread([fd = fds[1], script] {
      script(fd);
      ::close(fd);
    });
  }
  // The join comes before `client_` is destroyed, so a script still blocked in a read is not
  // released by the destructor. Such a test has to shut the client down first.
  ~ScriptedProxy() { thread_.join(); }
  LinkSocket &Client() { return *client_; }

private:
  std::unique_ptr<LinkSocket> client_;
  std::thread thread_;
};

// One recv may return less than was sent, so this loops until `n` bytes are in. If the client
// closes or the read fails, the result is cut to what arrived.
Bytes ReadN(int fd, std::size_t n) {
  Bytes b(n);
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd, b.data() + got, n - got, 0);
    if (r <= 0) {
      b.resize(got);
      return b;
    }
    got += static_cast<std::size_t>(r);
  }
  return b;
}

// MSG_NOSIGNAL turns a write to a client that has already closed into an error instead of a
// SIGPIPE that would end the test process.
void Write(int fd, const Bytes &b) {
  ::send(fd, b.data(), b.size(), MSG_NOSIGNAL);
}

TEST(Socks5Connect, SendsGreetingCredentialsAndDomainRequest) {
  Bytes greeting, auth, request;
  ScriptedProxy proxy([&](int fd) {
    greeting = ReadN(fd, 4);
    Write(fd, {0x05, 0x02});
    auth = ReadN(fd, 1 + 1 + 4 + 1 + 6);
    Write(fd, {0x01, 0x00});
    // Four fixed bytes, the length byte, the 14 characters of the host name and two of port: 21
    // bytes.
    request = ReadN(fd, 4 + 1 + 14 + 2);
    // Bound address as a domain name, then one byte of the tunnelled stream.
    Write(fd, {0x05, 0x00, 0x00, 0x03, 0x03, 'a', 'b', 'c', 0x1F, 0x40, 0x77});
  });
  std::string error;
  ASSERT_TRUE(Socks5Connect(proxy.Client(), "im.example.net", 8000, "user", "secret",
                            LinkDeadlineIn(5000), &error))
      << error;
  EXPECT_EQ(greeting, (Bytes{0x05, 0x02, 0x00, 0x02}));
  EXPECT_EQ(auth, (Bytes{0x01, 4, 'u', 's', 'e', 'r', 6, 's', 'e', 'c', 'r', 'e', 't'}));
  Bytes expected{0x05, 0x01, 0x00, 0x03, 14};
  for (char ch : std::string("im.example.net")) {
    expected.push_back(static_cast<std::uint8_t>(ch));
  }
  // Port 8000 is 0x1F40, high byte first.
  expected.push_back(0x1F);
  expected.push_back(0x40);
  EXPECT_EQ(request, expected);
  // The handshake took nothing of the tunnelled stream.
  std::uint8_t next = 0;
  // The 0x77 came in the same write as the reply, so reading past the three-letter bound name and
  // its port would have swallowed it.
  ASSERT_TRUE(proxy.Client().RecvExact(&next, 1, LinkDeadlineIn(5000)));
  EXPECT_EQ(next, 0x77);
}

TEST(Socks5Connect, AnIpv4HostTravelsAsAnAddress) {
  Bytes greeting, request;
  ScriptedProxy proxy([&](int fd) {
    greeting = ReadN(fd, 3);
    Write(fd, {0x05, 0x00}); // no authentication chosen
    // An IPv4 address has no length byte: 4 fixed bytes, 4 of address and 2 of port, where 443 is
    // 0x01BB.
    request = ReadN(fd, 10);
    Write(fd, {0x05, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0});
  });
  std::string error;
  // A blank user name offers "no authentication" only.
  ASSERT_TRUE(
      Socks5Connect(proxy.Client(), "10.1.2.3", 443, "  ", "", LinkDeadlineIn(5000), &error))
      << error;
  EXPECT_EQ(greeting, (Bytes{0x05, 0x01, 0x00}));
  EXPECT_EQ(request, (Bytes{0x05, 0x01, 0x00, 0x01, 10, 1, 2, 3, 0x01, 0xBB}));
}

// The proxy's replies can be written ahead because the stream holds them until the client reads
// each step. The refused connect has just the first four bytes of its reply, so the client must
// fail on the reply code without waiting for a bound address.
TEST(Socks5Connect, Refusals) {
  struct Case {
    const char *name;
    Bytes answers; // everything the proxy says, at once
    const char *error;
  };
  for (const Case &c : std::vector<Case>{
           {"not socks5", {0x04, 0x00}, "SOCKS5: not a SOCKS5 proxy"},
           {"no method", {0x05, 0xFF}, "SOCKS5: no acceptable authentication method"},
           {"bad credentials", {0x05, 0x02, 0x01, 0x01}, "SOCKS5: authentication refused"},
           {"connect refused",
            {0x05, 0x02, 0x01, 0x00, 0x05, 0x05, 0x00, 0x01},
            "SOCKS5: connect request refused"},
           {"closes early", {0x05}, "SOCKS5: no answer to the greeting"},
           {"no authentication although an account is set",
            {0x05, 0x00},
            "SOCKS5: the proxy skipped the user name and password"},
       }) {
    ScriptedProxy proxy([&](int fd) {
      Write(fd, c.answers);
      ::shutdown(fd, SHUT_WR);
      // Reading on keeps this end open, so the client's later sends still succeed and the error
      // comes from the answers.
      ReadN(fd, 4096); // until the client gives up
    });
    std::string error;
    EXPECT_FALSE(Socks5Connect(proxy.Client(), "host", 1, "u", "p", LinkDeadlineIn(5000), &error))
        << c.name;
    EXPECT_EQ(error, c.error) << c.name;
    // Ends the script's read; without it the proxy's destructor would wait in its join.
    proxy.Client().Shutdown();
  }
}

// The answer has bare LF line ends and carries 'Z' in the same write, so the client must stop
// exactly at the empty line.
TEST(HttpConnectTunnel, OpensOnTwoHundredAndLeavesTheStreamAfterTheHeader) {
  std::string request;
  ScriptedProxy proxy([&](int fd) {
    Bytes got = ReadN(fd, HttpConnectRequest("127.0.0.1", 9000).size());
    request.assign(got.begin(), got.end());
    std::string answer = "HTTP/1.0 200 Connection established\nProxy-agent: test\n\nZ";
    Write(fd, Bytes(answer.begin(), answer.end()));
  });
  std::string error;
  ASSERT_TRUE(HttpConnectTunnel(proxy.Client(), "127.0.0.1", 9000, LinkDeadlineIn(5000), &error))
      << error;
  EXPECT_EQ(request, HttpConnectRequest("127.0.0.1", 9000));
  std::uint8_t next = 0;
  ASSERT_TRUE(proxy.Client().RecvExact(&next, 1, LinkDeadlineIn(5000)));
  EXPECT_EQ(next, 'Z');
}

TEST(HttpConnectTunnel, FailsOnAnyOtherAnswer) {
  struct Case {
    std::string answer;
    const char *error;
  };
  for (const Case &c : std::vector<Case>{
           {"HTTP/1.1 403 Forbidden\r\n\r\n", "HTTP proxy refused the tunnel"},
           {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", "HTTP proxy refused the tunnel"},
           {"garbage\r\n\r\n", "HTTP proxy refused the tunnel"},
           {"HTTP/1.1 200 OK\r\n", "HTTP proxy recv error"}, // closes inside the header
       }) {
    ScriptedProxy proxy([&](int fd) {
      // The whole request is taken before the answer, so nothing lies unread when the script
      // returns and closes its end.
      ReadN(fd, HttpConnectRequest("h", 1).size());
      Write(fd, Bytes(c.answer.begin(), c.answer.end()));
    });
    std::string error;
    EXPECT_FALSE(HttpConnectTunnel(proxy.Client(), "h", 1, LinkDeadlineIn(5000), &error))
        << c.answer;
    EXPECT_EQ(error, c.error) << c.answer;
  }
}

// The proxy takes the request and stays quiet, so the 50 ms deadline ends the call. The error text
// is the same as for a proxy that closes inside the header.
TEST(HttpConnectTunnel, ASilentProxyTimesOut) {
  ScriptedProxy proxy([](int fd) { ReadN(fd, 4096); });
  std::string error;
  EXPECT_FALSE(HttpConnectTunnel(proxy.Client(), "h", 1, LinkDeadlineIn(50), &error));
  EXPECT_EQ(error, "HTTP proxy recv error");
  // The script still waits for 4096 bytes, and the shutdown lets it return before the join.
  proxy.Client().Shutdown();
}

} // namespace
} // namespace zarvelin
