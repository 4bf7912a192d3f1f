#pragma once
// Small blocking-socket helpers of the stand-in servers and the test proxies:
// a loopback listener, an owned descriptor, a stop event that wakes every
// wait at once, whole writes and exact reads.
//
// Thread: free functions, safe from any thread on descriptors the caller
// owns; StopEvent::Signal from any thread.
#include <cstddef>
#include <cstdint>
#include <string>

namespace zarvelin::messaging {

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
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Reset(int fd = -1);

private:
  int fd_ = -1;
};

// An eventfd that, once signalled, stays readable: every poll that includes
// it wakes at once and keeps waking.
class StopEvent {
public:
  StopEvent();
  void Signal();
  bool Signalled() const;
  // Makes it unreadable again (for events that are signalled repeatedly).
  void Clear();
  int Fd() const { return fd_.Get(); }

private:
  UniqueFd fd_;
};

// A TCP listener on 127.0.0.1 (`port` 0: any free port). Returns an invalid
// descriptor on failure, with the reason in `error`.
UniqueFd ListenLoopback(std::uint16_t port, std::uint16_t *boundPort, std::string *error);

// Waits for a connection; an invalid descriptor when `stop` fired or accept
// failed.
UniqueFd AcceptOrStop(int listenFd, const StopEvent &stop);

// True when the peer has closed its side or the socket failed, without
// waiting and without reading.
bool PeerClosed(int fd);

// The peer's IPv4 address as text ("127.0.0.1"), or empty.
std::string PeerAddress(int fd);

// Connects to 127.0.0.1:port (blocking); invalid on failure.
UniqueFd ConnectLoopback(std::uint16_t port);

// Writes every byte (MSG_NOSIGNAL); false on failure.
bool WriteAll(int fd, const void *data, std::size_t size);

// Reads exactly `size` bytes, waking when `stop` fires; false on end of
// stream, failure or stop.
bool ReadExact(int fd, void *buffer, std::size_t size, const StopEvent &stop);

// Reads what is there (at most `capacity`), waiting for at least one byte:
// > 0 bytes read, 0 end of stream, -1 failure or stop.
long ReadSome(int fd, void *buffer, std::size_t capacity, const StopEvent &stop);

} // namespace zarvelin::messaging
