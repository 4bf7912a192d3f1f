#include "shared/base/qt_timer_service.h"

#include <QObject>
#include <QTimer>
#include <algorithm>
#include <limits>

namespace zarvelin {

QtTimerService::QtTimerService() : owner_(std::make_unique<QObject>()) {}

// owner_ deletes every QTimer still alive, including those waiting for their
// deleteLater.
QtTimerService::~QtTimerService() = default;

TimerId QtTimerService::Start(Millis intervalMs, bool repeat, std::function<void()> fn) {
  const Millis clamped = std::clamp<Millis>(intervalMs, 0, std::numeric_limits<int>::max());
  TimerId id = ++nextId_;
  auto *timer = new QTimer(owner_.get()); // owned by owner_ (Qt parenting)
  timer->setTimerType(Qt::PreciseTimer);
  timer->setSingleShot(!repeat);
  timer->setInterval(static_cast<int>(clamped));
  QObject::connect(timer, &QTimer::timeout, owner_.get(), [this, id] { Fire(id); });
  timers_[id] = Entry{timer, repeat, std::make_shared<std::function<void()>>(std::move(fn))};
  timer->start();
  return id;
}

void QtTimerService::Stop(TimerId id) {
  auto it = timers_.find(id);
  if (it == timers_.end()) {
    return;
  }
  QTimer *timer = it->second.timer;
  timers_.erase(it);
  Release(timer);
}

void QtTimerService::Fire(TimerId id) {
  auto it = timers_.find(id);
  if (it == timers_.end()) {
    return; // stopped after this timeout was already on its way
  }
  // Hold the callback: the callback may stop this very timer.
  std::shared_ptr<std::function<void()>> fn = it->second.fn;
  if (!it->second.repeat) {
    QTimer *timer = it->second.timer;
    timers_.erase(it);
    Release(timer);
  }
  (*fn)();
}

void QtTimerService::Release(QTimer *timer) {
  timer->stop();
  timer->disconnect();
  timer->deleteLater();
}

} // namespace zarvelin
