/*
 * Work from other threads sits in queue_ as shared Items until RunPending takes them out one by
 * one and runs each with mu_ released. That mutex guards the queue, stopping_ and the item states.
 * One condition variable serves both Invoke callers awaiting completion and WaitForPending
 * awaiting arrivals, so wakeups go to all waiters.
 */
#include "shared/base/manual_ui_dispatcher.h"

namespace zarvelin {

ManualUiDispatcher::ManualUiDispatcher() : uiThread_(std::this_thread::get_id()) {}

ManualUiDispatcher::~ManualUiDispatcher() {
  Stop();
}

UiDispatcher::Result ManualUiDispatcher::Invoke(std::function<void()> work) {
  if (Stopping()) {
    return Result::Cancelled;
  }
  if (std::this_thread::get_id() == uiThread_) {
    work();
    return Result::Done;
  }
  auto item = std::make_shared<Item>();
  item->work = std::move(work);
  item->blocking = true;
  std::unique_lock lock(mu_);
  // Stop may have run since the first check; an item pushed now would stay in a queue that Stop
  // has already emptied.
  if (stopping_) {
    return Result::Cancelled;
  }
  queue_.push_back(item);
  cv_.notify_all();
  // A Running item keeps its caller waiting even after Stop, since the work may still use the
  // caller's stack.
  cv_.wait(lock, [&] {
    return item->state == Item::State::Finished ||
           (item->state == Item::State::Queued && stopping_);
  });
  if (item->state != Item::State::Finished) {
    item->state = Item::State::Cancelled;
    return Result::Cancelled;
  }
  lock.unlock();
  // The error was stored before Finished was set under mu_, so it can be read here without the
  // lock.
  if (item->error) {
    std::rethrow_exception(item->error);
  }
  return Result::Done;
}

void ManualUiDispatcher::Post(std::function<void()> work) {
  auto item = std::make_shared<Item>();
  item->work = std::move(work);
  std::lock_guard lock(mu_);
  if (stopping_) {
    return;
  }
  queue_.push_back(std::move(item));
  cv_.notify_all();
}

void ManualUiDispatcher::Stop() {
  std::deque<std::shared_ptr<Item>> dropped;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    dropped.swap(queue_);
  }
  cv_.notify_all();
  // `dropped` releases the queued work (and what it captured) here, outside
  // the lock.
}

bool ManualUiDispatcher::Stopping() const {
  std::lock_guard lock(mu_);
  return stopping_;
}

std::size_t ManualUiDispatcher::RunPending() {
  std::size_t toRun;
  {
    std::lock_guard lock(mu_);
    // With two items queued, a third posted by the first leaves toRun at 2, so work that requeues
    // itself cannot loop forever.
    toRun = queue_.size();
  }
  std::size_t ran = 0;
  for (; ran < toRun; ++ran) {
    std::shared_ptr<Item> item;
    {
      std::lock_guard lock(mu_);
      if (stopping_ || queue_.empty()) {
        break;
      }
      item = std::move(queue_.front());
      queue_.pop_front();
      item->state = Item::State::Running;
    }
    if (!item->blocking) {
      item->work(); // an exception leaves RunPending; later items stay queued
      continue;
    }
    try {
      item->work();
    } catch (...) {
      item->error = std::current_exception();
    }
    {
      // Changing the state under mu_ keeps a waiter from missing the wakeup between testing its
      // condition and going to sleep.
      std::lock_guard lock(mu_);
      item->state = Item::State::Finished;
    }
    cv_.notify_all();
  }
  return ran;
}

std::size_t ManualUiDispatcher::PendingCount() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

bool ManualUiDispatcher::WaitForPending(std::size_t count) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return stopping_ || queue_.size() >= count; });
  return !stopping_;
}

} // namespace zarvelin
