/*
 * Runs one worker thread over a work queue and a set of timers, both guarded by mu_. Callers on
 * other threads queue work or add timers and wake Run, which empties the queue before it looks at
 * a timer. Work and callbacks run with mu_ released, so they can call back into this class.
 * stopping_ turns new work away while the loop goes on; ending_, set by the destructor, ends the
 * loop once the queue is empty.
 */
#include "client/media/transfer_thread.h"

#include <algorithm>
#include <utility>

namespace zarvelin {

TTransferThread::TTransferThread(const Clock &clock)
    : clock_(clock), systemClock_(&clock == &SystemClock()), thread_([this] { Run(); }) {}

TTransferThread::~TTransferThread() {
  {
    std::lock_guard lock(mu_);
    // From here on new work is refused, so the queue can run dry; timers still waiting are
    // dropped.
    ending_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) {
    thread_.join();
  }
  // A receive thread still inside Invoke (its work has run, or is refused
  // now) leaves before the object goes.
  std::unique_lock lock(mu_);
  idle_.wait(lock, [this] { return invoking_ == 0; });
}

void TTransferThread::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (!queue_.empty()) {
      auto work = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      try {
        work();
      } catch (const std::exception &) {
        // A failed step of a transfer leaves it as it was.
      }
      lock.lock();
      continue;
    }
    if (ending_) {
      return;
    }
    // The earliest timer due, if any.
    const Millis now = clock_.NowMs();
    auto next = timers_.end();
    for (auto it = timers_.begin(); it != timers_.end(); ++it) {
      if (next == timers_.end() || it->second.due < next->second.due) {
        next = it;
      }
    }
    if (next == timers_.end()) {
      cv_.wait(lock);
      continue;
    }
    if (next->second.due > now) {
      // With 200 ms to go, the system clock allows one wait of 200 ms; another clock can move
      // without waking cv_, so it is polled every 5 ms.
      const Millis wait =
          systemClock_ ? next->second.due - now : std::min<Millis>(next->second.due - now, 5);
      cv_.wait_for(lock, std::chrono::milliseconds(wait));
      continue;
    }
    // Sharing the function keeps it alive when the callback stops its own timer.
    auto fn = next->second.fn;
    if (next->second.repeat) {
      // Counted from now, so missed ticks are not made up: interval 100, due 1000, seen at 1030,
      // next due 1130. Without the 1 ms minimum a zero interval would be due again at once.
      next->second.due = now + std::max<Millis>(next->second.interval, 1);
    } else {
      timers_.erase(next);
    }
    lock.unlock();
    try {
      (*fn)();
    } catch (const std::exception &) {
    }
    lock.lock();
  }
}

UiDispatcher::Result TTransferThread::Invoke(std::function<void()> work) {
  // Queueing here would make the thread wait for itself.
  if (OnThread()) {
    work();
    return Result::Done;
  }
  // Shared with the queued work, because the wait can end on stopping_ before that work has run.
  auto state = std::make_shared<std::pair<bool, bool>>(false, false); // run, done
  auto cv = std::make_shared<std::condition_variable>();
  {
    std::lock_guard lock(mu_);
    if (stopping_ || ending_) {
      return Result::Cancelled;
    }
    ++invoking_;
    queue_.push_back([this, state, cv, work = std::move(work)] {
      work();
      std::lock_guard inner(mu_);
      state->first = state->second = true;
      cv->notify_all();
    });
  }
  cv_.notify_all();
  std::unique_lock lock(mu_);
  cv->wait(lock, [&] { return state->second || stopping_; });
  const Result result = state->first ? Result::Done : Result::Cancelled;
  if (--invoking_ == 0) {
    idle_.notify_all();
  }
  return result;
}

void TTransferThread::Post(std::function<void()> work) {
  {
    std::lock_guard lock(mu_);
    if (stopping_ || ending_) {
      return;
    }
    queue_.push_back(std::move(work));
  }
  cv_.notify_all();
}

void TTransferThread::Stop() {
  {
    std::lock_guard lock(mu_);
    // The queue and the timers are left alone and still run.
    stopping_ = true;
  }
  cv_.notify_all();
}

bool TTransferThread::Stopping() const {
  std::lock_guard lock(mu_);
  return stopping_;
}

TimerId TTransferThread::Start(Millis intervalMs, bool repeat, std::function<void()> fn) {
  TimerId id = 0;
  {
    std::lock_guard lock(mu_);
    id = ++nextTimer_;
    Timer t;
    t.interval = intervalMs < 0 ? 0 : intervalMs;
    t.repeat = repeat;
    t.due = clock_.NowMs() + t.interval;
    t.fn = std::make_shared<std::function<void()>>(std::move(fn));
    timers_.emplace(id, std::move(t));
  }
  // Run may be sleeping towards a later timer and must work out its wait again.
  cv_.notify_all();
  return id;
}

// An unknown id is ignored. A callback that Run has already picked still runs, and this does not
// wait for it.
void TTransferThread::Stop(TimerId id) {
  std::lock_guard lock(mu_);
  timers_.erase(id);
}

void TTransferThread::Flush() {
  if (OnThread()) {
    return;
  }
  auto done = std::make_shared<bool>(false);
  auto cv = std::make_shared<std::condition_variable>();
  {
    std::lock_guard lock(mu_);
    if (stopping_ || ending_) {
      return;
    }
    // The queue is first in, first out, so this marker runs after everything queued earlier;
    // timers are not waited for.
    queue_.push_back([this, done, cv] {
      std::lock_guard inner(mu_);
      *done = true;
      cv->notify_all();
    });
  }
  cv_.notify_all();
  std::unique_lock lock(mu_);
  cv->wait(lock, [&] { return *done || stopping_; });
}

} // namespace zarvelin
