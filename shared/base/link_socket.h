#pragma once
// A TCP stream socket for a server link (the client's and the web visitor
// control's): one connected stream socket with a wake
// event, shared by the one thread that writes it (the UI thread) and the one
// thread that reads it (the reader thread, TSocketListen).
//
// Every wait is a poll() on the socket and on an eventfd, so Shutdown() from
// any thread wakes a blocked reader or writer at once. The descriptor itself
// is closed only when the last owner lets go of the object, never while
// another thread may still be polling it.
//
// Thread: SendAll on the writing thread, RecvSome on the reading thread;
// Shutdown and IsOpen from any thread.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace zarvelin {

// A point in time on the steady clock of the machine, in milliseconds, for
// socket waits; kNoDeadline waits without limit.
using LinkDeadline = std::int64_t;
inline constexpr LinkDeadline kNoDeadline = -1;
LinkDeadline LinkDeadlineIn(std::int64_t ms);

class LinkSocket {
public:
  // Resolves `host` and connects to it with Nagle's algorithm off, giving up
  // at `deadline`, or at once when `cancelFd` (an eventfd, -1 for none)
  // becomes readable. Returns nothing on failure, with the reason in `error`.
  static std::unique_ptr<LinkSocket> ConnectTcp(const std::string &host, std::uint16_t port,
                                                LinkDeadline deadline, std::string *error,
                                                int cancelFd = -1);
  // Takes over a connected stream socket (tests, socket pairs).
  static std::unique_ptr<LinkSocket> Adopt(int fd);

  ~LinkSocket();
  LinkSocket(const LinkSocket &) = delete;
  LinkSocket &operator=(const LinkSocket &) = delete;

  // Writes every byte, looping over partial writes, without SIGPIPE. False
  // when the socket failed, was shut down or the deadline passed.
  bool SendAll(const void *data, std::size_t size, LinkDeadline deadline = kNoDeadline);

  enum class RecvStatus { Data, Closed, Woken, TimedOut, Failed };
  struct RecvResult {
    RecvStatus status;
    std::size_t count; // bytes read when status is Data
  };
  // Reads what is there, at most `capacity` bytes, waiting for at least one.
  // Closed: the peer closed its side; Woken: Shutdown() was called.
  RecvResult RecvSome(void *buffer, std::size_t capacity, LinkDeadline deadline = kNoDeadline);
  // Reads exactly `size` bytes (no more, so nothing of what follows is taken
  // from the stream). False on anything but complete data.
  bool RecvExact(void *buffer, std::size_t size, LinkDeadline deadline = kNoDeadline);

  // Ends our direction (after what was sent) and wakes every waiter; reads
  // and writes fail from then on. Idempotent, any thread.
  void Shutdown();
  // Ends the reading only: a blocked read returns at once as if the peer
  // had closed, while writes go on (what is queued still goes out). Any
  // thread.
  void StopReading();
  // True until Shutdown() or until a read or write saw the link fail.
  bool IsOpen() const { return open_.load(); }

  int Fd() const { return fd_; }

private:
  LinkSocket(int fd, int wakeFd) : fd_(fd), wakeFd_(wakeFd) {}
  // Waits for `events` on the socket. 1 ready, 0 timed out, -1 woken or failed.
  int Wait(short events, LinkDeadline deadline);
  // Ends our direction and reads the peer's side until it closes (100 ms at
  // most), so that closing does not reset the connection.
  void DrainBeforeClose();

  const int fd_;
  const int wakeFd_;
  std::atomic<bool> open_{true};
  // StopReading was called: the end of stream it causes is ours, and the
  // socket stays open for writing.
  std::atomic<bool> readStopped_{false};
};

} // namespace zarvelin
