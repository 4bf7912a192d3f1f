#pragma once
// Hands work from reader and receive threads to the UI thread.
//
// Invoke blocks the calling thread until the UI thread has run the work (the
// reader threads wait for their handler, as the protocol expects); Post
// queues it and returns at once. Once Stop() has been called, pending and new
// blocking calls return Cancelled at once, so shutdown never deadlocks on a
// thread that waits for the UI thread.
//
// Thread: Invoke and Post are called from any thread; the work runs on the
// UI thread. Invoke called on the UI thread itself runs the work directly.
#include <functional>

namespace zarvelin {

class UiDispatcher {
public:
  enum class Result { Done, Cancelled };

  virtual ~UiDispatcher() = default;
  virtual Result Invoke(std::function<void()> work) = 0;
  virtual void Post(std::function<void()> work) = 0;
  // After Stop, Invoke returns Cancelled without running its work and Post
  // drops its work. Callable from any thread; idempotent.
  virtual void Stop() = 0;
  virtual bool Stopping() const = 0;
};

} // namespace zarvelin
