#pragma once
// The transfer thread of one client's media context: the file transfers'
// sockets, slots, requests, stall timer, digests and positional reads and
// writes run here, off the UI thread, which hears only what a person sees
// (posted to it). It is a plain event loop: posted work in order, and
// timers on the injected clock (a clock other than the system's is looked
// at every 5 ms while a timer waits, so a test's hand-moved clock drives
// them).
//
// It never waits on the UI thread, so the UI thread may wait for it (Flush,
// the destructor) without a deadlock; what it waits for is bounded by the
// disk writes already queued.
//
// Thread: Post, Invoke, Start, Stop (of a timer), Flush and OnThread from
// any thread; the work and the timer callbacks run on the transfer thread.
#include "shared/base/clock.h"
#include "shared/base/ui_dispatcher.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace zarvelin {

class TTransferThread final : public UiDispatcher, public TimerService {
public:
  explicit TTransferThread(const Clock &clock = SystemClock());
  // Runs what is queued, then ends the thread and joins it.
  ~TTransferThread() override;
  TTransferThread(const TTransferThread &) = delete;
  TTransferThread &operator=(const TTransferThread &) = delete;

  // ---- UiDispatcher (the work runs on the transfer thread) ----
  Result Invoke(std::function<void()> work) override;
  void Post(std::function<void()> work) override;
  void Stop() override;
  bool Stopping() const override;

  // ---- TimerService ----
  TimerId Start(Millis intervalMs, bool repeat, std::function<void()> fn) override;
  void Stop(TimerId id) override;

  // Waits until everything posted before the call has run (at once on the
  // transfer thread itself, and after Stop).
  void Flush();
  bool OnThread() const { return std::this_thread::get_id() == thread_.get_id(); }

private:
  struct Timer {
    Millis interval = 0;
    bool repeat = false;
    Millis due = 0;
    std::shared_ptr<std::function<void()>> fn;
  };
  void Run();

  const Clock &clock_;
  const bool systemClock_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable idle_; // invoking_ fell to 0
  int invoking_ = 0;             // callers waiting in Invoke
  std::deque<std::function<void()>> queue_;
  std::map<TimerId, Timer> timers_;
  TimerId nextTimer_ = 0;
  bool stopping_ = false;
  bool ending_ = false;
  std::thread thread_;
};

} // namespace zarvelin
