#pragma once
// The injectable clock and the timers that run from it.
//
// Every timeout and periodic step of the suite takes its time from a Clock,
// so tests can run a 120-second timer in microseconds with a ManualClock.
// Production code uses SystemClock() for time and a QtTimerService
// (qt_timer_service.h) on the UI thread for timers.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace zarvelin {

// Milliseconds since an arbitrary fixed start; monotonic.
using Millis = std::int64_t;

class Clock {
public:
  virtual ~Clock() = default;
  virtual Millis NowMs() const = 0;
};

// The steady clock of the machine.
Clock &SystemClock();

using TimerId = std::uint64_t;

// Starts and stops timers. Callbacks run on the thread that owns the service
// (the UI thread in production; the thread calling Advance in tests).
class TimerService {
public:
  virtual ~TimerService() = default;
  // Runs `fn` every `intervalMs` (repeat) or once after `intervalMs`.
  virtual TimerId Start(Millis intervalMs, bool repeat, std::function<void()> fn) = 0;
  // Stopping an unknown or already stopped timer does nothing. A timer may
  // stop itself or others from inside its callback.
  virtual void Stop(TimerId id) = 0;
};

// A clock and timer service moved by hand. Thread-safe for NowMs; timers are
// fired only from Advance, in due-time order (start order for equal times).
class ManualClock final : public Clock, public TimerService {
public:
  explicit ManualClock(Millis start = 0) : now_(start) {}

  Millis NowMs() const override {
    std::lock_guard lock(mu_);
    return now_;
  }

  TimerId Start(Millis intervalMs, bool repeat, std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    TimerId id = ++nextId_;
    timers_[id] =
        Entry{now_ + (intervalMs > 0 ? intervalMs : 0), intervalMs, repeat, std::move(fn)};
    return id;
  }

  void Stop(TimerId id) override {
    std::lock_guard lock(mu_);
    timers_.erase(id);
  }

  // Moves time forward by `ms`, firing every timer that falls due on the way.
  void Advance(Millis ms) {
    Millis target;
    {
      std::lock_guard lock(mu_);
      target = now_ + ms;
    }
    for (;;) {
      TimerId dueId = 0;
      Millis dueAt = 0;
      std::function<void()> fn;
      {
        std::lock_guard lock(mu_);
        for (auto &[id, e] : timers_) {
          if (e.due <= target && (dueId == 0 || e.due < dueAt)) {
            dueId = id;
            dueAt = e.due;
          }
        }
        if (dueId == 0) {
          now_ = target;
          return;
        }
        now_ = dueAt;
        Entry &e = timers_[dueId];
        fn = e.fn;
        if (e.repeat) {
          e.due += e.interval > 0 ? e.interval : 1;
        } else {
          timers_.erase(dueId);
        }
      }
      fn();
    }
  }

  bool IsRunning(TimerId id) const {
    std::lock_guard lock(mu_);
    return timers_.count(id) != 0;
  }

private:
  struct Entry {
    Millis due = 0;
    Millis interval = 0;
    bool repeat = false;
    std::function<void()> fn;
  };
  mutable std::mutex mu_;
  Millis now_;
  TimerId nextId_ = 0;
  std::map<TimerId, Entry> timers_;
};

} // namespace zarvelin
