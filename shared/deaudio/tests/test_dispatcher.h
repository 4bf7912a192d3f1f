#pragma once
// A UiDispatcher for tests: posted work waits in a queue until the test runs
// it (RunPending), on the test's thread, as the UI thread would.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "shared/base/ui_dispatcher.h"

namespace zarvelin::test {

class TestDispatcher final : public UiDispatcher {
public:
  Result Invoke(std::function<void()> work) override {
    if (Stopping()) {
      return Result::Cancelled;
    }
    work();
    return Result::Done;
  }
  void Post(std::function<void()> work) override {
    std::lock_guard lock(mu_);
    if (stopping_) {
      return;
    }
    queue_.push_back(std::move(work));
    cv_.notify_all();
  }
  void Stop() override {
    std::lock_guard lock(mu_);
    stopping_ = true;
    queue_.clear();
  }
  bool Stopping() const override {
    std::lock_guard lock(mu_);
    return stopping_;
  }

  // Runs queued work (also work posted meanwhile); returns how much ran.
  int RunPending() {
    int n = 0;
    for (;;) {
      std::function<void()> work;
      {
        std::lock_guard lock(mu_);
        if (queue_.empty()) {
          return n;
        }
        work = std::move(queue_.front());
        queue_.pop_front();
      }
      work();
      ++n;
    }
  }

  std::size_t Pending() const {
    std::lock_guard lock(mu_);
    return queue_.size();
  }

  // For work posted by real device threads: waits until something is queued
  // (a generous bound only guards against a hung test).
  bool WaitForWork() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return !queue_.empty(); });
  }

private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
};

} // namespace zarvelin::test
