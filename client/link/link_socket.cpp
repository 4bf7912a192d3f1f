#include "client/link/link_socket.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zarvelin {

namespace {

std::int64_t SteadyNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Milliseconds left for poll(): -1 without deadline, 0 when passed.
int RemainingMs(LinkDeadline deadline) {
  if (deadline == kNoDeadline) {
    return -1;
  }
  std::int64_t left = deadline - SteadyNowMs();
  if (left <= 0) {
    return 0;
  }
  return left > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(left);
}

// Connects a non-blocking socket to one address, waiting until `deadline`.
int ConnectOne(const addrinfo &ai, LinkDeadline deadline, int cancelFd, std::string *error) {
  int fd = ::socket(ai.ai_family, ai.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai.ai_protocol);
  if (fd < 0) {
    *error = std::string("socket: ") + std::strerror(errno);
    return -1;
  }
  // Small packets (keepalive, typing notices, control records) leave at once.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd, ai.ai_addr, ai.ai_addrlen) != 0) {
    if (errno != EINPROGRESS) {
      *error = std::string("connect: ") + std::strerror(errno);
      ::close(fd);
      return -1;
    }
    pollfd p[2] = {{fd, POLLOUT, 0}, {cancelFd, POLLIN, 0}};
    int r;
    do {
      r = ::poll(p, cancelFd >= 0 ? 2 : 1, RemainingMs(deadline));
    } while (r < 0 && errno == EINTR);
    if (r > 0 && cancelFd >= 0 && p[1].revents != 0) {
      *error = "connect: cancelled";
      ::close(fd);
      return -1;
    }
    if (r <= 0) {
      *error = r == 0 ? "connect: timed out" : std::string("connect: ") + std::strerror(errno);
      ::close(fd);
      return -1;
    }
    int soError = 0;
    socklen_t len = sizeof soError;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len);
    if (soError != 0) {
      *error = std::string("connect: ") + std::strerror(soError);
      ::close(fd);
      return -1;
    }
  }
  return fd;
}

} // namespace

LinkDeadline LinkDeadlineIn(std::int64_t ms) {
  return SteadyNowMs() + ms;
}

std::unique_ptr<LinkSocket> LinkSocket::ConnectTcp(const std::string &host, std::uint16_t port,
                                                   LinkDeadline deadline, std::string *error,
                                                   int cancelFd) {
  std::string ignored;
  if (error == nullptr) {
    error = &ignored;
  }
  if (host.empty()) {
    *error = "no host";
    return nullptr;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *list = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) {
    *error = std::string("resolve ") + host + ": " + ::gai_strerror(rc);
    return nullptr;
  }
  int fd = -1;
  for (addrinfo *ai = list; ai != nullptr && fd < 0; ai = ai->ai_next) {
    fd = ConnectOne(*ai, deadline, cancelFd, error);
    if (RemainingMs(deadline) == 0) {
      break;
    }
  }
  ::freeaddrinfo(list);
  if (fd < 0) {
    return nullptr;
  }
  auto socket = Adopt(fd);
  if (!socket) {
    *error = "eventfd failed";
  }
  return socket;
}

std::unique_ptr<LinkSocket> LinkSocket::Adopt(int fd) {
  int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd < 0) {
    ::close(fd);
    return nullptr;
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) {
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  }
  return std::unique_ptr<LinkSocket>(new LinkSocket(fd, wakeFd));
}

LinkSocket::~LinkSocket() {
  DrainBeforeClose();
  ::close(fd_);
  ::close(wakeFd_);
}

void LinkSocket::DrainBeforeClose() {
  // A socket closed with unread data resets the connection, and a reset
  // throws away what we sent last that the peer has not taken yet (the
  // offline state of an exit). So: our end of the stream goes out after our
  // data, and what the peer still sends is read and dropped until it closes
  // too, for a short while at most.
  ::shutdown(fd_, SHUT_WR);
  constexpr std::int64_t kDrainMs = 100;
  constexpr std::size_t kDrainLimit = 1 << 20;
  const LinkDeadline deadline = LinkDeadlineIn(kDrainMs);
  std::uint8_t buffer[4096];
  std::size_t drained = 0;
  while (drained < kDrainLimit) {
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
      drained += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      return;
    }
    if (errno == EINTR) {
      continue;
    }
    pollfd p{fd_, POLLIN, 0};
    const int remaining = RemainingMs(deadline);
    if (remaining == 0 || ::poll(&p, 1, remaining) <= 0) {
      return;
    }
  }
}

int LinkSocket::Wait(short events, LinkDeadline deadline) {
  pollfd p[2] = {{fd_, events, 0}, {wakeFd_, POLLIN, 0}};
  for (;;) {
    if (!open_.load()) {
      return -1;
    }
    int r = ::poll(p, 2, RemainingMs(deadline));
    if (r < 0 && errno == EINTR) {
      continue;
    }
    if (r < 0 || p[1].revents != 0) {
      return -1;
    }
    if (r == 0) {
      return 0;
    }
    return 1;
  }
}

bool LinkSocket::SendAll(const void *data, std::size_t size, LinkDeadline deadline) {
  const auto *p = static_cast<const std::uint8_t *>(data);
  while (size > 0) {
    if (!open_.load()) {
      return false;
    }
    ssize_t n = ::send(fd_, p, size, MSG_NOSIGNAL);
    if (n > 0) {
      p += n;
      size -= static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (Wait(POLLOUT, deadline) != 1) {
        return false;
      }
      continue;
    }
    open_.store(false);
    return false;
  }
  return true;
}

LinkSocket::RecvResult LinkSocket::RecvSome(void *buffer, std::size_t capacity,
                                            LinkDeadline deadline) {
  for (;;) {
    if (!open_.load()) {
      return {RecvStatus::Woken, 0};
    }
    ssize_t n = ::recv(fd_, buffer, capacity, 0);
    if (n > 0) {
      return {RecvStatus::Data, static_cast<std::size_t>(n)};
    }
    if (n == 0) {
      // A shutdown of our own also reads as end of stream: tell them apart.
      if (!open_.load()) {
        return {RecvStatus::Woken, 0};
      }
      open_.store(false);
      return {RecvStatus::Closed, 0};
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      bool wasOpen = open_.exchange(false);
      return {wasOpen ? RecvStatus::Failed : RecvStatus::Woken, 0};
    }
    int w = Wait(POLLIN, deadline);
    if (w == 0) {
      return {RecvStatus::TimedOut, 0};
    }
    if (w < 0) {
      return {RecvStatus::Woken, 0};
    }
  }
}

bool LinkSocket::RecvExact(void *buffer, std::size_t size, LinkDeadline deadline) {
  auto *p = static_cast<std::uint8_t *>(buffer);
  while (size > 0) {
    RecvResult r = RecvSome(p, size, deadline);
    if (r.status != RecvStatus::Data) {
      return false;
    }
    p += r.count;
    size -= r.count;
  }
  return true;
}

void LinkSocket::Shutdown() {
  open_.store(false);
  // Our direction only: what was sent still goes out, then the end of the
  // stream. Waiters are woken through the event; the peer's side is drained
  // when the socket is closed.
  ::shutdown(fd_, SHUT_WR);
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

} // namespace zarvelin
