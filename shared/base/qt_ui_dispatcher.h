#pragma once
// The UiDispatcher of the running program: work is handed to the UI thread
// through a queued call on a QObject that lives there.
//
// Invoke does not use Qt::BlockingQueuedConnection: the calling thread waits
// on a condition variable of our own, so that Stop() can wake every waiter
// and let it return Cancelled even while the UI thread is busy elsewhere (for
// example waiting to join that very thread at shutdown).
//
// Work that has started on the UI thread always finishes before its Invoke
// returns, so work may refer to the caller's stack. Work that had not started
// when Stop() was called never runs. Posted work that is still queued at
// Stop() is dropped too.
//
// Work that throws: for Invoke the exception is carried back and rethrown in
// the calling thread; for Post it is caught on the UI thread and logged at
// debug level, since nothing waits for it.
//
// Thread: construct and destroy on the UI thread (the thread whose event loop
// runs the work); Invoke, Post, Stop and Stopping from any thread. Threads
// blocked in Invoke when the dispatcher is destroyed return Cancelled; no
// thread may start a new call once destruction has begun (stop first, then
// join the threads, then destroy).
#include "shared/base/ui_dispatcher.h"

#include <memory>

class QObject;

namespace zarvelin {

class QtUiDispatcher final : public UiDispatcher {
public:
  QtUiDispatcher();
  // Stops the dispatcher; threads still waiting in Invoke return Cancelled.
  ~QtUiDispatcher() override;
  QtUiDispatcher(const QtUiDispatcher &) = delete;
  QtUiDispatcher &operator=(const QtUiDispatcher &) = delete;

  Result Invoke(std::function<void()> work) override;
  void Post(std::function<void()> work) override;
  void Stop() override;
  bool Stopping() const override;

  struct Core; // shared with the queued calls and the waiting threads

private:
  std::shared_ptr<Core> core_;
  std::unique_ptr<QObject> receiver_;
};

} // namespace zarvelin
