#pragma once
// The suite's one layer over stream sockets: a descriptor owner, an eventfd
// that wakes every wait at once, whole writes and exact reads with a
// deadline, and the SOCKS5 greeting and login (RFC 1928, RFC 1929) on both
// sides: the client's (the server link, the UDP socket's relay set-up) and
// the proxy's (the test proxies).
//
// One rule for the greeting: a user name that is blank after trimming
// offers "no authentication" only; any other offers "no authentication" and
// "user name and password", and a proxy that then picks "no
// authentication" fails the greeting (an account was set, so the proxy is
// not the one meant). One error style: a result with the failed step, the
// system error code (0 when the proxy refused) and a reason for the debug
// log; nothing throws.
//
// Thread: free functions on descriptors the caller owns, from any thread;
// WakeEvent::Signal from any thread.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zarvelin {

// Owns one file descriptor.
class UniqueFd {
public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd &&other) noexcept : fd_(other.Release()) {}
  UniqueFd &operator=(UniqueFd &&other) noexcept {
    if (this != &other) {
      Reset(other.Release());
    }
    return *this;
  }
  UniqueFd(const UniqueFd &) = delete;
  UniqueFd &operator=(const UniqueFd &) = delete;

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Reset(int fd = -1);

private:
  int fd_ = -1;
};

// An eventfd that, once signalled, stays readable: every wait that includes
// it wakes at once and keeps waking.
class WakeEvent {
public:
  WakeEvent();
  void Signal();
  bool Signalled() const;
  // Makes it unreadable again (for events that are signalled repeatedly).
  void Clear();
  int Fd() const { return fd_.Get(); }

private:
  UniqueFd fd_;
};

// A point on the machine's steady clock in milliseconds; kNoIoDeadline waits
// without limit.
using IoDeadline = std::int64_t;
inline constexpr IoDeadline kNoIoDeadline = -1;
IoDeadline IoDeadlineIn(std::int64_t ms);
// Milliseconds left for poll(): -1 without deadline, 0 once passed.
int IoRemainingMs(IoDeadline deadline);

enum class IoStatus { Ok, Closed, TimedOut, Woken, Failed };
struct IoResult {
  IoStatus status = IoStatus::Ok;
  int error = 0; // errno for Failed, ETIMEDOUT, ECONNRESET (Closed) or ECANCELED (Woken)
  bool ok() const { return status == IoStatus::Ok; }
};

// Waits until `fd` is ready for `events`, `wakeFd` (-1: none) is readable,
// or the deadline passes.
IoResult WaitFd(int fd, short events, IoDeadline deadline, int wakeFd = -1);
// Writes every byte (MSG_NOSIGNAL), blocking or not.
IoResult SendAll(int fd, const void *data, std::size_t size, IoDeadline deadline, int wakeFd = -1);
// Reads exactly `size` bytes, no more.
IoResult RecvExact(int fd, void *buffer, std::size_t size, IoDeadline deadline, int wakeFd = -1);

// ---- SOCKS5 greeting and login ----

// Sends `size` bytes / reads exactly `size` bytes; false on failure (the
// transport keeps its own error).
struct Socks5Io {
  std::function<bool(const void *data, std::size_t size)> Send;
  std::function<bool(void *buffer, std::size_t size)> Recv;
};

enum class Socks5Step { None, Greeting, Login };
struct Socks5Result {
  Socks5Step failed = Socks5Step::None; // None: the proxy accepted us
  bool transport = false;               // the send or read failed (not a refusal)
  int replyCode = 0;                    // the proxy's refusing byte, when it refused
  std::string reason;                   // for the debug log; never holds secrets
  bool ok() const { return failed == Socks5Step::None; }
};

bool Socks5UserIsBlank(const std::string &user);

// The client's side: the greeting, then the login when the proxy asks for
// it. User name and password are at most 255 bytes each.
Socks5Result Socks5Greet(const Socks5Io &io, const std::string &user, const std::string &password);

// The proxy's side: reads the greeting and returns the methods offered
// (nothing when the stream breaks or is not SOCKS5).
std::optional<std::vector<std::uint8_t>> Socks5ReadGreeting(const Socks5Io &io);
struct Socks5Login {
  std::string user;
  std::string password;
};
// Reads the client's login (RFC 1929); nothing when the stream breaks.
std::optional<Socks5Login> Socks5ReadLogin(const Socks5Io &io);

} // namespace zarvelin
