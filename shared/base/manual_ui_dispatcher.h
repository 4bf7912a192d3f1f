#pragma once
// A UiDispatcher for tests: nothing runs until the test says so.
//
// The thread that creates the dispatcher plays the UI thread. Invoke and Post
// from other threads queue their work; the test runs it, in order, by calling
// RunPending() on its own thread. Invoke blocks its calling thread until
// RunPending has run the work (returning Done) or Stop() was called before
// the work started (returning Cancelled). Invoke on the creating thread runs
// the work directly, as on the real UI thread.
//
// WaitForPending lets a test wait, without timing, until a worker thread has
// queued its hand-off, so tests are deterministic:
//
//   std::thread reader([&] { result = d.Invoke([&] { handled = true; }); });
//   d.WaitForPending();
//   d.RunPending();         // runs the work here; reader then returns Done
//   reader.join();
//
// After Stop, queued work is dropped, waiting Invoke calls return Cancelled,
// new Invoke calls return Cancelled and Post drops its work, as the
// interface requires.
//
// An exception thrown by queued work is carried back to Invoke's caller; one
// thrown by posted work leaves RunPending (the items after it stay queued).
//
// Thread: RunPending and WaitForPending on the creating thread; Invoke, Post,
// Stop, Stopping and PendingCount from any thread.
#include "shared/base/ui_dispatcher.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

namespace zarvelin {

class ManualUiDispatcher final : public UiDispatcher {
public:
  ManualUiDispatcher();
  // Stops; threads still waiting in Invoke return Cancelled.
  ~ManualUiDispatcher() override;
  ManualUiDispatcher(const ManualUiDispatcher &) = delete;
  ManualUiDispatcher &operator=(const ManualUiDispatcher &) = delete;

  Result Invoke(std::function<void()> work) override;
  void Post(std::function<void()> work) override;
  void Stop() override;
  bool Stopping() const override;

  // Runs the work that was queued when it was called, in queue order, on the
  // calling thread; work queued meanwhile waits for the next call. Returns
  // the number of items run.
  std::size_t RunPending();

  // Number of queued items not yet run.
  std::size_t PendingCount() const;

  // Blocks until at least `count` items are queued; false when the
  // dispatcher stopped first.
  bool WaitForPending(std::size_t count = 1);

private:
  struct Item {
    enum class State { Queued, Running, Finished, Cancelled };
    std::function<void()> work;
    bool blocking = false;
    State state = State::Queued;
    std::exception_ptr error;
  };

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::deque<std::shared_ptr<Item>> queue_;
  const std::thread::id uiThread_;
};

} // namespace zarvelin
