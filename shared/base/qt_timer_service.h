#pragma once
// The TimerService of the running program, over QTimer.
//
// Callbacks run on the thread that owns the service (the UI thread), from its
// event loop. A callback may stop its own timer or any other, and may start
// new ones: a stopped timer's QTimer is released with deleteLater, never
// inside its own signal, and a one-shot timer is forgotten before its
// callback runs.
//
// Thread: construct, use and destroy on the owning (UI) thread only.
#include "shared/base/clock.h"

#include <map>
#include <memory>

class QObject;
class QTimer;

namespace zarvelin {

class QtTimerService final : public TimerService {
public:
  QtTimerService();
  ~QtTimerService() override;
  QtTimerService(const QtTimerService &) = delete;
  QtTimerService &operator=(const QtTimerService &) = delete;

  // Intervals below 0 count as 0; intervals beyond what QTimer holds (about
  // 24.8 days) are cut to that.
  TimerId Start(Millis intervalMs, bool repeat, std::function<void()> fn) override;
  void Stop(TimerId id) override;

  // Number of timers started and not yet stopped or fired (one-shot).
  std::size_t ActiveCount() const { return timers_.size(); }

private:
  void Fire(TimerId id);
  void Release(QTimer *timer);

  struct Entry {
    QTimer *timer = nullptr; // child of owner_
    bool repeat = false;
    std::shared_ptr<std::function<void()>> fn;
  };
  std::unique_ptr<QObject> owner_; // parent of every QTimer
  TimerId nextId_ = 0;
  std::map<TimerId, Entry> timers_;
};

} // namespace zarvelin
