#include "shared/media/socks5_udp.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "shared/base/lang_strings.h"
#include "shared/media/udp_socket.h"

namespace zarvelin {

bool ParseIpv4(const std::string &text, uint32_t *address) {
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) {
    return false;
  }
  *address = ntohl(a.s_addr);
  return true;
}

std::string Ipv4Text(uint32_t address) {
  in_addr a{};
  a.s_addr = htonl(address);
  char buf[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

void BuildRelayHeader(const Ipv4Endpoint &destination, uint8_t out[kRelayHeaderSize]) {
  out[0] = 0;
  out[1] = 0;
  out[2] = 0; // fragment number
  out[3] = 1; // IPv4
  out[4] = static_cast<uint8_t>(destination.address >> 24);
  out[5] = static_cast<uint8_t>(destination.address >> 16);
  out[6] = static_cast<uint8_t>(destination.address >> 8);
  out[7] = static_cast<uint8_t>(destination.address);
  out[8] = static_cast<uint8_t>(destination.port >> 8);
  out[9] = static_cast<uint8_t>(destination.port);
}

bool ParseRelayHeader(const uint8_t *data, size_t length, Ipv4Endpoint *sender) {
  if (length < kRelayHeaderSize || data[0] != 0 || data[1] != 0 || data[2] != 0 || data[3] != 1) {
    return false;
  }
  sender->address = (uint32_t{data[4]} << 24) | (uint32_t{data[5]} << 16) |
                    (uint32_t{data[6]} << 8) | uint32_t{data[7]};
  sender->port = static_cast<uint16_t>((data[8] << 8) | data[9]);
  return true;
}

namespace {

// Owns the control connection until the association is handed out.
class Fd {
public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

private:
  int fd_;
};

[[noreturn]] void Fail(const char *key, int code) {
  throw TUDPException(LangStringWithCode(key, code), code);
}

// The end of the whole set-up: every wait takes what is left of it.
using Deadline = std::chrono::steady_clock::time_point;

int LeftMs(Deadline deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
  return left <= 0 ? 0 : left > 1'000'000 ? 1'000'000 : static_cast<int>(left);
}

// Waits for the descriptor; 0 when ready, else the error code.
int WaitFor(int fd, short events, Deadline deadline) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int r = ::poll(&p, 1, LeftMs(deadline));
    if (r > 0) {
      return 0;
    }
    if (r == 0) {
      return ETIMEDOUT;
    }
    if (errno != EINTR) {
      return errno;
    }
  }
}

int Connect(const Socks5Settings &s, Deadline deadline) {
  uint32_t address = 0;
  if (!ParseIpv4(s.host, &address)) {
    Fail("wufalianjiefuwuqi", EINVAL);
  }
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) {
    Fail("wufalianjiefuwuqi", errno);
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(address);
  to.sin_port = htons(s.port);
  if (::connect(fd.get(), reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
    if (errno != EINPROGRESS) {
      Fail("wufalianjiefuwuqi", errno);
    }
    if (const int e = WaitFor(fd.get(), POLLOUT, deadline); e != 0) {
      Fail("wufalianjiefuwuqi", e);
    }
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) {
      Fail("wufalianjiefuwuqi", err);
    }
  }
  return fd.release();
}

// Writes every byte; 0 or the error code.
int WriteAll(int fd, const uint8_t *data, size_t length, Deadline deadline) {
  size_t done = 0;
  while (done < length) {
    const ssize_t n = ::send(fd, data + done, length - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (const int e = WaitFor(fd, POLLOUT, deadline); e != 0) {
        return e;
      }
      continue;
    }
    return n < 0 ? errno : EPIPE;
  }
  return 0;
}

// Reads exactly `length` bytes; 0 or the error code (ECONNRESET when the
// proxy closes early).
int ReadExact(int fd, uint8_t *out, size_t length, Deadline deadline) {
  size_t done = 0;
  while (done < length) {
    const ssize_t n = ::recv(fd, out + done, length - done, 0);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) {
      return ECONNRESET;
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (const int e = WaitFor(fd, POLLIN, deadline); e != 0) {
        return e;
      }
      continue;
    }
    return errno;
  }
  return 0;
}

bool Blank(const std::string &text) {
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') {
      return false;
    }
  }
  return true;
}

void Negotiate(int fd, const Socks5Settings &s, Deadline deadline) {
  const char *key = "dailishenfenyanzhengshibai";
  uint8_t reply[2];
  if (Blank(s.user)) {
    const uint8_t hello[] = {5, 1, 0};
    if (int e = WriteAll(fd, hello, sizeof hello, deadline); e != 0) {
      Fail(key, e);
    }
    if (int e = ReadExact(fd, reply, 2, deadline); e != 0) {
      Fail(key, e);
    }
    if (reply[1] != 0) {
      Fail(key, reply[1]);
    }
    return;
  }
  if (s.user.size() > 255 || s.password.size() > 255) {
    Fail(key, EINVAL);
  }
  const uint8_t hello[] = {5, 2, 0, 2};
  if (int e = WriteAll(fd, hello, sizeof hello, deadline); e != 0) {
    Fail(key, e);
  }
  if (int e = ReadExact(fd, reply, 2, deadline); e != 0) {
    Fail(key, e);
  }
  // A proxy that picks "no authentication" although an account is set
  // counts as a failure too.
  if (reply[1] != 2) {
    Fail(key, reply[1]);
  }
  std::vector<uint8_t> auth;
  auth.reserve(3 + s.user.size() + s.password.size());
  auth.push_back(1);
  auth.push_back(static_cast<uint8_t>(s.user.size()));
  auth.insert(auth.end(), s.user.begin(), s.user.end());
  auth.push_back(static_cast<uint8_t>(s.password.size()));
  auth.insert(auth.end(), s.password.begin(), s.password.end());
  if (int e = WriteAll(fd, auth.data(), auth.size(), deadline); e != 0) {
    Fail(key, e);
  }
  if (int e = ReadExact(fd, reply, 2, deadline); e != 0) {
    Fail(key, e);
  }
  if (reply[1] != 0) {
    Fail(key, reply[1]);
  }
}

Ipv4Endpoint Associate(int fd, uint16_t localPort, uint32_t proxyAddress, Deadline deadline) {
  const char *key = "dailibuzhichi";
  // Our own address is 0.0.0.0: the socket is bound to any local address.
  const uint8_t request[10] = {5,
                               3,
                               0,
                               1,
                               0,
                               0,
                               0,
                               0,
                               static_cast<uint8_t>(localPort >> 8),
                               static_cast<uint8_t>(localPort)};
  if (int e = WriteAll(fd, request, sizeof request, deadline); e != 0) {
    Fail(key, e);
  }
  uint8_t head[4];
  if (int e = ReadExact(fd, head, 4, deadline); e != 0) {
    Fail(key, e);
  }
  if (head[0] != 5 || head[1] != 0) {
    Fail(key, head[1] != 0 ? head[1] : EPROTO);
  }
  // Only an IPv4 relay can carry our IPv4 datagrams.
  if (head[3] != 1) {
    Fail(key, EAFNOSUPPORT);
  }
  uint8_t rest[6];
  if (int e = ReadExact(fd, rest, 6, deadline); e != 0) {
    Fail(key, e);
  }
  Ipv4Endpoint relay;
  relay.address = (uint32_t{rest[0]} << 24) | (uint32_t{rest[1]} << 16) | (uint32_t{rest[2]} << 8) |
                  uint32_t{rest[3]};
  relay.port = static_cast<uint16_t>((rest[4] << 8) | rest[5]);
  if (relay.address == 0) {
    relay.address = proxyAddress;
  }
  if (relay.port == 0) {
    Fail(key, EPROTO);
  }
  return relay;
}

} // namespace

Socks5Association Socks5UdpAssociate(const Socks5Settings &settings, uint16_t localPort) {
  const Deadline deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(settings.timeout_ms);
  Fd fd(Connect(settings, deadline));
  uint32_t proxy_address = 0;
  ParseIpv4(settings.host, &proxy_address);
  Negotiate(fd.get(), settings, deadline);
  Socks5Association a;
  a.relay = Associate(fd.get(), localPort, proxy_address, deadline);
  a.control_fd = fd.release();
  return a;
}

} // namespace zarvelin
