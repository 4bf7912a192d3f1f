#include "shared/base/link_writer.h"

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace zarvelin {

namespace {

// The writer threads still running in the process. Never destroyed: a
// writer may still end while the program's statics go.
struct LiveWriters {
  std::mutex mu;
  std::condition_variable cv;
  int count = 0;
};

LiveWriters &Live() {
  static auto *live = new LiveWriters;
  return *live;
}

} // namespace

// Shared by the owner's thread and the writer thread.
struct LinkWriter::State {
  struct Packet {
    std::vector<std::uint8_t> bytes;
    LinkDeadline deadline = kNoDeadline;
  };

  std::shared_ptr<LinkSocket> socket;
  Limits limits;
  std::function<void()> lost;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::deque<Packet> queue;    // guarded by mu
  std::size_t queuedBytes = 0; // guarded by mu: queued plus the one being written
  bool finishing = false;      // guarded by mu
  bool aborted = false;        // guarded by mu
  bool overfull = false;       // guarded by mu
  bool ended = false;          // guarded by mu
};

std::unique_ptr<LinkWriter> LinkWriter::Start(std::shared_ptr<LinkSocket> socket, Limits limits,
                                              std::function<void()> lost) {
  auto state = std::make_shared<State>();
  state->socket = std::move(socket);
  state->limits = limits;
  state->lost = std::move(lost);
  {
    std::lock_guard lock(Live().mu);
    ++Live().count;
  }
  try {
    std::thread([state] { Run(state); }).detach();
  } catch (...) {
    std::lock_guard lock(Live().mu);
    --Live().count;
    throw;
  }
  return std::unique_ptr<LinkWriter>(new LinkWriter(std::move(state)));
}

LinkWriter::~LinkWriter() {
  Finish();
}

void LinkWriter::Run(const std::shared_ptr<State> &state) {
  bool lost = false;
  for (;;) {
    State::Packet packet;
    {
      std::unique_lock lock(state->mu);
      state->cv.wait(lock, [&] {
        return !state->queue.empty() || state->finishing || state->aborted || state->overfull;
      });
      if (state->aborted) {
        break;
      }
      if (state->overfull) {
        lost = true;
        break;
      }
      if (state->queue.empty()) {
        break; // finishing, and everything is out
      }
      packet = std::move(state->queue.front());
      state->queue.pop_front();
    }
    const bool sent =
        state->socket->SendAll(packet.bytes.data(), packet.bytes.size(), packet.deadline);
    std::lock_guard lock(state->mu);
    state->queuedBytes -= packet.bytes.size();
    if (!sent) {
      // Late, failed, or woken by Abort or an overfull queue.
      lost = !state->aborted;
      break;
    }
  }
  state->socket->Shutdown();
  std::function<void()> report;
  {
    std::lock_guard lock(state->mu);
    state->queue.clear();
    state->queuedBytes = 0;
    if (lost) {
      report = std::move(state->lost);
    }
    state->lost = nullptr;
  }
  if (report) {
    try {
      report();
    } catch (...) {
      // The owner's report must not take the writer down.
    }
  }
  {
    std::lock_guard lock(state->mu);
    state->ended = true;
  }
  state->cv.notify_all();
  // The count drops last: a waiter at exit may return at once after it.
  std::lock_guard lock(Live().mu);
  --Live().count;
  Live().cv.notify_all();
}

bool LinkWriter::Send(const void *data, std::size_t size) {
  if (data == nullptr || size == 0) {
    return false;
  }
  bool wake = false;
  {
    std::lock_guard lock(state_->mu);
    if (state_->finishing || state_->aborted || state_->overfull || state_->ended) {
      return false;
    }
    if (state_->queuedBytes + size > state_->limits.maxQueuedBytes) {
      // The server takes far less than we send: the link ends.
      state_->overfull = true;
      wake = true;
    } else {
      State::Packet packet;
      packet.bytes.resize(size);
      std::memcpy(packet.bytes.data(), data, size);
      packet.deadline = LinkDeadlineIn(state_->limits.sendTimeoutMs);
      state_->queue.push_back(std::move(packet));
      state_->queuedBytes += size;
    }
  }
  state_->cv.notify_all();
  if (wake) {
    state_->socket->Shutdown(); // wakes a write that waits on the socket
    return false;
  }
  return true;
}

void LinkWriter::Finish() {
  {
    std::lock_guard lock(state_->mu);
    state_->finishing = true;
  }
  state_->cv.notify_all();
}

void LinkWriter::Abort() {
  {
    std::lock_guard lock(state_->mu);
    state_->aborted = true;
    state_->queue.clear();
  }
  state_->cv.notify_all();
  state_->socket->Shutdown();
}

bool LinkWriter::Closed() const {
  std::lock_guard lock(state_->mu);
  return state_->finishing || state_->aborted || state_->overfull || state_->ended;
}

bool LinkWriter::WaitEnded(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->ended; });
}

bool LinkWriter::WaitAllEnded(std::chrono::milliseconds timeout) {
  std::unique_lock lock(Live().mu);
  return Live().cv.wait_for(lock, timeout, [] { return Live().count == 0; });
}

int LinkWriter::LiveCount() {
  std::lock_guard lock(Live().mu);
  return Live().count;
}

} // namespace zarvelin
