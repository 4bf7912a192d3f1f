#include "shared/base/link_socket.h"

#include "shared/base/socket_io.h"

#include <cerrno>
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

// Link deadlines are the socket layer's deadlines (same clock, same "none").
static_assert(kNoDeadline == kNoIoDeadline);

int RemainingMs(LinkDeadline deadline) {
  return IoRemainingMs(deadline);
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
    const IoResult w = WaitFd(fd, POLLOUT, deadline, cancelFd);
    if (!w.ok()) {
      *error = w.status == IoStatus::Woken      ? std::string("connect: cancelled")
               : w.status == IoStatus::TimedOut ? std::string("connect: timed out")
                                                : std::string("connect: ") + std::strerror(w.error);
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
  return IoDeadlineIn(ms);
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
    if (!WaitFd(fd_, POLLIN, deadline).ok()) {
      return;
    }
  }
}

int LinkSocket::Wait(short events, LinkDeadline deadline) {
  if (!open_.load()) {
    return -1;
  }
  const IoResult r = WaitFd(fd_, events, deadline, wakeFd_);
  if (r.ok()) {
    return 1;
  }
  return r.status == IoStatus::TimedOut ? 0 : -1;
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
    if (!open_.load() || readStopped_.load()) {
      return {RecvStatus::Woken, 0};
    }
    ssize_t n = ::recv(fd_, buffer, capacity, 0);
    if (n > 0) {
      return {RecvStatus::Data, static_cast<std::size_t>(n)};
    }
    if (n == 0) {
      // A shutdown of our own also reads as end of stream: tell them apart.
      if (!open_.load() || readStopped_.load()) {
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

void LinkSocket::StopReading() {
  readStopped_.store(true);
  ::shutdown(fd_, SHUT_RD);
}

} // namespace zarvelin
