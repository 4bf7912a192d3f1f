/*
 * Opens, accepts and reads TCP sockets for the servers, with descriptors held by UniqueFd so that
 * an early return does not leak them. The accept and read loops first wait on the socket together
 * with the stop event, and only then make the system call. Interrupted or premature calls go back
 * to that wait.
 */
#include "servers/messaging/tcp_socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zarvelin::messaging {

bool PeerClosed(int fd) {
  // POLLRDHUP has to be asked for; poll reports the other three flags unasked. The timeout of 0
  // makes it return at once.
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

std::string PeerAddress(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getpeername(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0 ||
      addr.sin_family != AF_INET) {
    return {};
  }
  char text[INET_ADDRSTRLEN];
  ::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
  return text;
}

UniqueFd ListenLoopback(std::uint16_t port, std::uint16_t *boundPort, std::string *error) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) {
    *error = std::string("socket: ") + std::strerror(errno);
    return {};
  }
  // Lets a restarted server bind its port while old connections on it are still in TIME_WAIT.
  int one = 1;
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::bind(fd.Get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
    *error = std::string("bind: ") + std::strerror(errno);
    return {};
  }
  if (::listen(fd.Get(), 64) != 0) {
    *error = std::string("listen: ") + std::strerror(errno);
    return {};
  }
  // With port 0 the kernel picks the port at bind, so the real number has to be read back from the
  // socket.
  socklen_t len = sizeof addr;
  ::getsockname(fd.Get(), reinterpret_cast<sockaddr *>(&addr), &len);
  if (boundPort != nullptr) {
    *boundPort = ntohs(addr.sin_port);
  }
  return fd;
}

UniqueFd AcceptOrStop(int listenFd, const WakeEvent &stop) {
  for (;;) {
    if (!WaitFd(listenFd, POLLIN, kNoIoDeadline, stop.Fd()).ok()) {
      return {};
    }
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // These errors leave the listener usable: ECONNABORTED, for one, means that the client gave
      // up before it was accepted. Other errors end the wait.
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) {
        continue;
      }
      return {};
    }
    // Small commands go out at once instead of waiting for earlier data to be acknowledged.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return UniqueFd(fd);
  }
}

UniqueFd ConnectLoopback(std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) {
    return {};
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd.Get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
    return {};
  }
  int one = 1;
  ::setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

long ReadSome(int fd, void *buffer, std::size_t capacity, const WakeEvent &stop) {
  for (;;) {
    if (!WaitFd(fd, POLLIN, kNoIoDeadline, stop.Fd()).ok()) {
      return -1;
    }
    ssize_t n = ::recv(fd, buffer, capacity, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
      continue;
    }
    // A 0 from recv is passed on as end of stream. A capacity of 0 would give the same result, so
    // the buffer must have room for at least one byte.
    return n < 0 ? -1 : static_cast<long>(n);
  }
}

} // namespace zarvelin::messaging
