#pragma once
// The writer of a server link: the link's owner queues whole packets and
// goes on at once; a thread of the writer's own writes them to the socket in
// the order they were queued, so the owner's thread never waits on a server
// that reads slowly or not at all.
//
// The link ends from the writer (its socket shut down, `lost` run once on
// the writer thread) when a packet is not out within the send bound of the
// moment it was queued, when the socket fails, or when more than the queue
// limit of bytes wait. Finish lets the writer send what is queued first and
// then shut the socket down; Abort drops the queue and shuts down at once.
// Either way the thread ends by itself: nobody joins it, and it never waits
// on the owner's thread. Before the process ends, WaitAllEnded gives the
// writers that are still sending (a logout at exit) a bounded time.
//
// Thread: Start, Send, Finish, Abort, Ended from the owner's thread (one at
// a time; they lock); the writing on the writer thread; WaitEnded and
// WaitAllEnded from any thread but the writer's.
#include "shared/base/link_socket.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace zarvelin {

class LinkWriter {
public:
  static constexpr std::int64_t kSendTimeoutMs = 5000;
  static constexpr std::size_t kMaxQueuedBytes = 4u << 20;

  struct Limits {
    std::int64_t sendTimeoutMs = kSendTimeoutMs;
    std::size_t maxQueuedBytes = kMaxQueuedBytes;
  };

  // Starts the writer thread for `socket`. `lost` (may be empty) runs on the
  // writer thread when the link ends by a failed, late or overfull send,
  // never after Abort. Throws std::system_error when no thread can be made.
  static std::unique_ptr<LinkWriter> Start(std::shared_ptr<LinkSocket> socket, Limits limits,
                                           std::function<void()> lost);
  // Finishes the writer (Finish) when the owner lets go of it.
  ~LinkWriter();
  LinkWriter(const LinkWriter &) = delete;
  LinkWriter &operator=(const LinkWriter &) = delete;

  // Queues a copy of the packet. False (nothing queued) once the writer is
  // finishing or the link has ended; a packet that takes the queue past its
  // limit ends the link.
  bool Send(const void *data, std::size_t size);
  // Sends what is queued (each packet still within its bound), then shuts
  // the socket down. Returns at once.
  void Finish();
  // Drops what is queued and shuts the socket down; `lost` is not run.
  void Abort();
  // True once the writer no longer takes packets (finishing or ended).
  bool Closed() const;

  // Waits until this writer's thread has ended; true when it has.
  bool WaitEnded(std::chrono::milliseconds timeout) const;
  // Waits until every writer thread of the process has ended.
  static bool WaitAllEnded(std::chrono::milliseconds timeout);
  static int LiveCount();

private:
  struct State;
  explicit LinkWriter(std::shared_ptr<State> state) : state_(std::move(state)) {}
  static void Run(const std::shared_ptr<State> &state);

  std::shared_ptr<State> state_;
};

} // namespace zarvelin
