/*
 * Moves exact byte counts over sockets with a deadline and an optional wake descriptor, and speaks
 * the opening of SOCKS5 from both ends. SendAll and RecvExact try the socket first and call WaitFd
 * only when it would block; WaitFd turns the absolute deadline into a poll timeout through
 * IoRemainingMs. The SOCKS5 functions do their transfers through the Send and Recv of the Socks5Io
 * they are given. Socks5Greet plays the client, while Socks5ReadGreeting and Socks5ReadLogin parse
 * what such a client sends.
 */
#include "shared/base/socket_io.h"

#include <cerrno>
#include <chrono>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zarvelin {

void UniqueFd::Reset(int fd) {
  if (fd_ >= 0) {
    ::close(fd_);
  }
  fd_ = fd;
}

// The eventfd counter stays readable from the first Signal until Clear, so a wake sent before
// anyone waits is not lost.
WakeEvent::WakeEvent() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void WakeEvent::Signal() {
  std::uint64_t one = 1;
  // The result can be ignored when the counter is full, because the descriptor is then readable
  // anyway.
  [[maybe_unused]] ssize_t n = ::write(fd_.Get(), &one, sizeof one);
}

bool WakeEvent::Signalled() const {
  pollfd p{fd_.Get(), POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

// One read resets the whole counter, so three signals need one Clear. Being non-blocking, it
// returns at once when nothing was signalled.
void WakeEvent::Clear() {
  std::uint64_t value = 0;
  [[maybe_unused]] const ssize_t n = ::read(fd_.Get(), &value, sizeof value);
}

namespace {

std::int64_t SteadyNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

} // namespace

IoDeadline IoDeadlineIn(std::int64_t ms) {
  return SteadyNowMs() + ms;
}

// Gives a timeout in poll's terms: -1 waits without limit and 0 only looks. The cap keeps the
// value within an int.
int IoRemainingMs(IoDeadline deadline) {
  if (deadline == kNoIoDeadline) {
    return -1;
  }
  const std::int64_t left = deadline - SteadyNowMs();
  if (left <= 0) {
    return 0;
  }
  return left > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(left);
}

IoResult WaitFd(int fd, short events, IoDeadline deadline, int wakeFd) {
  pollfd p[2] = {{fd, events, 0}, {wakeFd, POLLIN, 0}};
  for (;;) {
    // The remaining time is worked out anew on each round, so signals do not stretch the wait:
    // with 1500 ms set and an interruption after 400, the next poll gets 1100.
    const int r = ::poll(p, wakeFd >= 0 ? 2 : 1, IoRemainingMs(deadline));
    if (r < 0 && errno == EINTR) {
      continue;
    }
    if (r < 0) {
      return {IoStatus::Failed, errno};
    }
    // Tested before the socket, so a wake wins even when data is ready too. The event is not
    // cleared here, so later waits also see it until its owner clears it.
    if (wakeFd >= 0 && p[1].revents != 0) {
      return {IoStatus::Woken, ECANCELED};
    }
    if (r == 0) {
      return {IoStatus::TimedOut, ETIMEDOUT};
    }
    // Error and hang-up conditions also end up here; the caller's next send or recv reports them.
    return {};
  }
}

IoResult SendAll(int fd, const void *data, std::size_t size, IoDeadline deadline, int wakeFd) {
  const auto *p = static_cast<const std::uint8_t *>(data);
  while (size > 0) {
    // MSG_DONTWAIT keeps even a blocking socket from stalling outside WaitFd, and MSG_NOSIGNAL
    // turns a broken connection into EPIPE instead of a SIGPIPE that could end the process.
    const ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      p += n;
      size -= static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (IoResult w = WaitFd(fd, POLLOUT, deadline, wakeFd); !w.ok()) {
        return w;
      }
      continue;
    }
    return {IoStatus::Failed, n < 0 ? errno : EPIPE};
  }
  return {};
}

// Success means the buffer is full; on any other result it may be partly written and the count is
// not reported. Deadline and wake are looked at only when no data is waiting.
IoResult RecvExact(int fd, void *buffer, std::size_t size, IoDeadline deadline, int wakeFd) {
  auto *p = static_cast<std::uint8_t *>(buffer);
  while (size > 0) {
    const ssize_t n = ::recv(fd, p, size, MSG_DONTWAIT);
    if (n > 0) {
      p += n;
      size -= static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) {
      return {IoStatus::Closed, ECONNRESET};
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (IoResult w = WaitFd(fd, POLLIN, deadline, wakeFd); !w.ok()) {
        return w;
      }
      continue;
    }
    return {IoStatus::Failed, errno};
  }
  return {};
}

// ---- SOCKS5 ----

namespace {

constexpr std::uint8_t kVersion = 0x05;
constexpr std::uint8_t kNoAuth = 0x00;
constexpr std::uint8_t kUserPassword = 0x02;
// The login exchange has its own version number, separate from kVersion.
constexpr std::uint8_t kLoginVersion = 0x01;

// `transport` is true when a Send or Recv failed, and false when the account data or the proxy's
// answer was the problem; replyCode then carries the answer's byte, if there was one.
Socks5Result Fail(Socks5Step step, bool transport, int replyCode, const char *reason) {
  Socks5Result r;
  r.failed = step;
  r.transport = transport;
  r.replyCode = replyCode;
  r.reason = reason;
  return r;
}

} // namespace

bool Socks5UserIsBlank(const std::string &user) {
  for (char c : user) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') {
      return false;
    }
  }
  return true;
}

Socks5Result Socks5Greet(const Socks5Io &io, const std::string &user, const std::string &password) {
  const bool account = !Socks5UserIsBlank(user);
  // Each length travels in one byte, so 256 would be sent as 0. Checking first means nothing has
  // gone out yet.
  if (account && (user.size() > 255 || password.size() > 255)) {
    return Fail(Socks5Step::Greeting, false, 0,
                "SOCKS5: user name or password longer than 255 bytes");
  }
  std::vector<std::uint8_t> greeting = {kVersion, 0x01, kNoAuth};
  if (account) {
    greeting = {kVersion, 0x02, kNoAuth, kUserPassword};
  }
  if (!io.Send(greeting.data(), greeting.size())) {
    return Fail(Socks5Step::Greeting, true, 0, "SOCKS5: send error");
  }
  std::uint8_t choice[2];
  if (!io.Recv(choice, 2)) {
    return Fail(Socks5Step::Greeting, true, 0, "SOCKS5: no answer to the greeting");
  }
  if (choice[0] != kVersion) {
    return Fail(Socks5Step::Greeting, false, choice[0], "SOCKS5: not a SOCKS5 proxy");
  }
  if (!account && choice[1] == kNoAuth) {
    return {};
  }
  if (account && choice[1] == kNoAuth) {
    // An account was set, so a proxy that waives it is not the one meant.
    return Fail(Socks5Step::Greeting, false, choice[1],
                "SOCKS5: the proxy skipped the user name and password");
  }
  // Past this point an account is set and the proxy chose kUserPassword. Other choices fail,
  // including 0xFF, by which a proxy refuses all offered methods.
  if (!account || choice[1] != kUserPassword) {
    return Fail(Socks5Step::Greeting, false, choice[1],
                "SOCKS5: no acceptable authentication method");
  }
  // User "ab" with password "xyz" becomes 01 02 61 62 03 78 79 7A, 3 + 2 + 3 bytes.
  std::vector<std::uint8_t> login;
  login.reserve(3 + user.size() + password.size());
  login.push_back(kLoginVersion);
  login.push_back(static_cast<std::uint8_t>(user.size()));
  login.insert(login.end(), user.begin(), user.end());
  login.push_back(static_cast<std::uint8_t>(password.size()));
  login.insert(login.end(), password.begin(), password.end());
  if (!io.Send(login.data(), login.size())) {
    return Fail(Socks5Step::Login, true, 0, "SOCKS5: send error");
  }
  std::uint8_t status[2];
  if (!io.Recv(status, 2)) {
    return Fail(Socks5Step::Login, true, 0, "SOCKS5: no answer to the authentication");
  }
  if (status[1] != 0x00) {
    return Fail(Socks5Step::Login, false, status[1], "SOCKS5: authentication refused");
  }
  return {};
}

// Returns the methods in the order offered; choosing one and answering is left to the caller. An
// offer of zero methods is refused.
std::optional<std::vector<std::uint8_t>> Socks5ReadGreeting(const Socks5Io &io) {
  std::uint8_t head[2];
  if (!io.Recv(head, 2) || head[0] != kVersion || head[1] == 0) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> methods(head[1]);
  if (!io.Recv(methods.data(), methods.size())) {
    return std::nullopt;
  }
  return methods;
}

// Reads piece by piece because the password's length comes only after the user name. One length
// byte limits each field to 255, and zero lengths are accepted.
std::optional<Socks5Login> Socks5ReadLogin(const Socks5Io &io) {
  std::uint8_t version;
  std::uint8_t length;
  if (!io.Recv(&version, 1) || version != kLoginVersion || !io.Recv(&length, 1)) {
    return std::nullopt;
  }
  Socks5Login login;
  login.user.resize(length);
  if (!io.Recv(login.user.data(), length) || !io.Recv(&length, 1)) {
    return std::nullopt;
  }
  login.password.resize(length);
  if (!io.Recv(login.password.data(), length)) {
    return std::nullopt;
  }
  return login;
}

} // namespace zarvelin
