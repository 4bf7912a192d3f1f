#include "shared/base/qt_ui_dispatcher.h"

#include <QDebug>
#include <QMetaObject>
#include <QObject>
#include <QThread>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>

namespace zarvelin {

struct QtUiDispatcher::Core {
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> stopping{false};
  QThread *uiThread = nullptr;
  // The QObject that receives the queued calls; set to null under `mu` when
  // the dispatcher is destroyed. Calls are posted only under `mu` and only
  // while not stopping, so nothing is posted to a receiver being destroyed.
  QObject *receiver = nullptr;
};

namespace {

// One blocking hand-off. Its state moves Queued -> Running -> Finished on the
// UI thread, or Queued -> Cancelled in the waiting thread once the dispatcher
// stops; both moves happen under Core::mu, so work that was cancelled never
// starts and work that started is always waited for. The UI thread drops its
// reference in the section that stores Finished; the waiting thread (a link
// reader, a media receive thread, a transfer engine) usually frees the call
// and its work.
struct BlockingCall {
  enum class State { Queued, Running, Finished, Cancelled };
  std::function<void()> work;
  State state = State::Queued;
  std::exception_ptr error;
};

} // namespace

QtUiDispatcher::QtUiDispatcher()
    : core_(std::make_shared<Core>()), receiver_(std::make_unique<QObject>()) {
  core_->uiThread = receiver_->thread();
  core_->receiver = receiver_.get();
}

QtUiDispatcher::~QtUiDispatcher() {
  {
    std::lock_guard lock(core_->mu);
    core_->stopping.store(true);
    core_->receiver = nullptr;
  }
  core_->cv.notify_all();
  // receiver_ goes now; queued calls still addressed to it are discarded.
}

// Invoke and Post touch the dispatcher object only to copy core_; from then on
// they work on the shared core, which outlives the dispatcher for as long as a
// thread is still inside.
UiDispatcher::Result QtUiDispatcher::Invoke(std::function<void()> work) {
  std::shared_ptr<Core> core = core_;
  if (core->stopping.load()) {
    return Result::Cancelled;
  }
  if (QThread::currentThread() == core->uiThread) {
    work();
    return Result::Done;
  }

  auto call = std::make_shared<BlockingCall>();
  call->work = std::move(work);
  std::unique_lock lock(core->mu);
  if (core->stopping.load()) {
    return Result::Cancelled;
  }
  QMetaObject::invokeMethod(
      core->receiver,
      [core, call]() mutable {
        {
          std::lock_guard lock(core->mu);
          if (call->state != BlockingCall::State::Queued || core->stopping.load()) {
            call.reset();
            return;
          }
          call->state = BlockingCall::State::Running;
        }
        try {
          call->work();
        } catch (...) {
          call->error = std::current_exception();
        }
        {
          // The completion: Finished is stored under `mu`, whose unlock
          // the waiter acquires before it reads the state, the error or
          // the work's results. This thread lets go of the call in the same
          // section, so after the unlock it touches nothing of the call (not
          // even its count): the waiter frees it whenever it likes.
          std::lock_guard lock(core->mu);
          call->state = BlockingCall::State::Finished;
          call.reset();
        }
        core->cv.notify_all(); // the core is ours for as long as we hold it
      },
      Qt::QueuedConnection);

  core->cv.wait(lock, [&] {
    return call->state == BlockingCall::State::Finished ||
           (call->state == BlockingCall::State::Queued && core->stopping.load());
  });
  if (call->state != BlockingCall::State::Finished) {
    call->state = BlockingCall::State::Cancelled;
    return Result::Cancelled;
  }
  lock.unlock();
  if (call->error) {
    std::rethrow_exception(call->error);
  }
  return Result::Done;
}

void QtUiDispatcher::Post(std::function<void()> work) {
  std::shared_ptr<Core> core = core_;
  std::lock_guard lock(core->mu);
  if (core->stopping.load()) {
    return;
  }
  QMetaObject::invokeMethod(
      core->receiver,
      [core, work = std::move(work)] {
        if (core->stopping.load()) {
          return;
        }
        try {
          work();
        } catch (const std::exception &e) {
          qDebug() << "posted UI work failed:" << e.what();
        } catch (...) {
          qDebug() << "posted UI work failed";
        }
      },
      Qt::QueuedConnection);
}

void QtUiDispatcher::Stop() {
  {
    std::lock_guard lock(core_->mu);
    core_->stopping.store(true);
  }
  core_->cv.notify_all();
}

bool QtUiDispatcher::Stopping() const {
  return core_->stopping.load();
}

} // namespace zarvelin
