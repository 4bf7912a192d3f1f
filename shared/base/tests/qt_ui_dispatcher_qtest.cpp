#include "shared/base/qt_ui_dispatcher.h"

#include <QCoreApplication>
#include <QEvent>
#include <QThread>
#include <array>
#include <atomic>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace zarvelin;
using Result = UiDispatcher::Result;

namespace {

// Runs the UI thread's event loop until `done` holds.
void ProcessEventsUntil(const std::function<bool()> &done) {
  while (!done()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    std::this_thread::yield();
  }
}

// Calls `onMetaCall` when a queued call is about to be delivered on the UI
// thread, before the call runs.
class MetaCallWatcher : public QObject {
public:
  explicit MetaCallWatcher(std::function<void()> onMetaCall) : onMetaCall_(std::move(onMetaCall)) {
    QCoreApplication::instance()->installEventFilter(this);
  }
  ~MetaCallWatcher() override { QCoreApplication::instance()->removeEventFilter(this); }
  bool eventFilter(QObject *, QEvent *e) override {
    if (e->type() == QEvent::MetaCall) {
      seen = true;
      onMetaCall_();
    }
    return false;
  }
  bool seen = false;

private:
  std::function<void()> onMetaCall_;
};

} // namespace

TEST(QtUiDispatcher, InvokeFromThreadsRunsOnTheUiThreadWhileItProcessesEvents) {
  QtUiDispatcher d;
  QThread *ui = QThread::currentThread();
  constexpr int kThreads = 4;
  constexpr int kCalls = 50;
  int counter = 0; // touched only on the UI thread
  std::atomic<int> offThread{0};
  std::atomic<int> finished{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kCalls; ++i) {
        int seen = -1;
        Result r = d.Invoke([&] {
          if (QThread::currentThread() != ui) {
            ++offThread;
          }
          seen = ++counter;
        });
        // Invoke returns only after the work ran: its result is visible.
        EXPECT_EQ(r, Result::Done);
        EXPECT_GT(seen, 0);
      }
      ++finished;
    });
  }
  ProcessEventsUntil([&] { return finished.load() == kThreads; });
  for (auto &t : threads) {
    t.join();
  }
  EXPECT_EQ(counter, kThreads * kCalls);
  EXPECT_EQ(offThread.load(), 0);
}

TEST(QtUiDispatcher, InvokeOnTheUiThreadRunsDirectly) {
  QtUiDispatcher d;
  bool ran = false;
  // No event is processed here: a queued call would never run.
  EXPECT_EQ(d.Invoke([&] { ran = true; }), Result::Done);
  EXPECT_TRUE(ran);
}

TEST(QtUiDispatcher, ExceptionOfInvokedWorkReachesTheCaller) {
  QtUiDispatcher d;
  std::atomic<bool> caught{false};
  std::thread reader([&] {
    try {
      d.Invoke([] { throw std::runtime_error("handler failed"); });
    } catch (const std::runtime_error &e) {
      caught = std::string(e.what()) == "handler failed";
    }
  });
  ProcessEventsUntil([&] { return caught.load(); });
  reader.join();
  // A throwing posted work is contained on the UI thread.
  bool after = false;
  d.Post([] { throw std::runtime_error("posted failure"); });
  d.Post([&] { after = true; });
  ProcessEventsUntil([&] { return after; });
}

TEST(QtUiDispatcher, StopWakesAReaderBlockedInInvoke) {
  auto d = std::make_unique<QtUiDispatcher>();
  std::atomic<bool> workRan{false};
  Result result = Result::Done;
  // The queued call has been posted by the time it is delivered, so the
  // reader is past its first check and waiting: stop the dispatcher right
  // then, before the call runs.
  MetaCallWatcher watcher([&] { d->Stop(); });
  std::thread reader([&] { result = d->Invoke([&] { workRan = true; }); });
  ProcessEventsUntil([&] { return watcher.seen; });
  reader.join();
  EXPECT_EQ(result, Result::Cancelled);
  EXPECT_FALSE(workRan.load());
  EXPECT_TRUE(d->Stopping());
  // Stopped: new calls are refused at once, also on the UI thread.
  EXPECT_EQ(d->Invoke([&] { workRan = true; }), Result::Cancelled);
  std::thread late([&] { result = d->Invoke([&] { workRan = true; }); });
  late.join();
  EXPECT_EQ(result, Result::Cancelled);
  QCoreApplication::processEvents();
  EXPECT_FALSE(workRan.load());
}

TEST(QtUiDispatcher, ShutdownJoinsBusyReadersWithoutDeadlock) {
  // The shutdown order of the client: the UI thread stops the dispatcher and
  // joins the reader threads without processing another event.
  QtUiDispatcher d;
  constexpr int kReaders = 4;
  std::atomic<int> done{0};
  std::atomic<int> cancelled{0};
  int handled = 0; // UI thread only
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&] {
      while (d.Invoke([&] { ++handled; }) == Result::Done) {
        ++done;
      }
      ++cancelled;
    });
  }
  ProcessEventsUntil([&] { return done.load() >= 20 * kReaders; });
  d.Stop();
  for (auto &r : readers) {
    r.join();
  }
  EXPECT_EQ(cancelled.load(), kReaders);
  EXPECT_EQ(handled, done.load());
  QCoreApplication::processEvents(); // stale queued calls must not run
  EXPECT_EQ(handled, done.load());
}

TEST(QtUiDispatcher, DestroyingTheDispatcherReleasesABlockedReader) {
  auto d = std::make_unique<QtUiDispatcher>();
  bool workRan = false;
  Result result = Result::Done;
  // Hold back the queued call so the reader stays blocked in Invoke.
  struct Swallow : QObject {
    bool seen = false;
    bool eventFilter(QObject *, QEvent *e) override {
      if (e->type() == QEvent::MetaCall) {
        seen = true;
        return true;
      }
      return false;
    }
  } swallow;
  QCoreApplication::instance()->installEventFilter(&swallow);
  std::thread reader([&, disp = d.get()] { result = disp->Invoke([&] { workRan = true; }); });
  ProcessEventsUntil([&] { return swallow.seen; });
  QCoreApplication::instance()->removeEventFilter(&swallow);
  d.reset();
  reader.join();
  EXPECT_EQ(result, Result::Cancelled);
  EXPECT_FALSE(workRan);
}

TEST(QtUiDispatcher, PostRunsInOrderAndIsDroppedAfterStop) {
  QtUiDispatcher d;
  std::vector<int> order;
  std::thread poster([&] {
    for (int i = 0; i < 5; ++i) {
      d.Post([&order, i] { order.push_back(i); });
    }
  });
  poster.join();
  d.Post([&] { order.push_back(99); }); // posted from the UI thread: queued too
  EXPECT_TRUE(order.empty());
  ProcessEventsUntil([&] { return order.size() == 6; });
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 99}));

  d.Post([&] { order.push_back(100); }); // queued before Stop: dropped
  d.Stop();
  d.Post([&] { order.push_back(101); });
  QCoreApplication::processEvents();
  EXPECT_EQ(order.size(), 6u);
}

TEST(QtUiDispatcher, ManyHandOffsWhileTheDispatcherStopsAndTheReadersEnd) {
  // Readers hand work over as fast as they can while the UI thread runs it
  // and then stops the dispatcher mid-stream; each reader ends on its first
  // Cancelled and drops what it holds. Each call's work is a closure on the
  // heap that the UI thread reads and the reader usually frees, and its
  // result lives on the reader's stack: under ThreadSanitizer, the UI
  // thread touching the call or that stack after it signalled completion
  // is a reported race.
  constexpr int kRounds = 12;
  constexpr int kReaders = 3;
  for (int round = 0; round < kRounds; ++round) {
    auto d = std::make_unique<QtUiDispatcher>();
    std::atomic<int> done{0};
    std::atomic<int> ended{0};
    int handled = 0; // UI thread only
    std::vector<std::thread> readers;
    for (int i = 0; i < kReaders; ++i) {
      readers.emplace_back([&, disp = d.get()] {
        for (int n = 0;; ++n) {
          auto payload = std::make_shared<std::array<int, 8>>();
          payload->fill(n);
          int result = -1; // written by the UI thread, read here after Invoke
          const Result r = disp->Invoke([&result, &handled, payload] {
            ++handled;
            result = (*payload)[7];
          });
          if (r != Result::Done) {
            EXPECT_EQ(result, -1); // cancelled work never ran
            break;
          }
          EXPECT_EQ(result, n);
          ++done;
        }
        ++ended;
      });
    }
    // Stop after a different number of hand-offs each round, so the stop
    // meets the calls in different states.
    ProcessEventsUntil([&] { return done.load() >= 10 + 7 * round; });
    d->Stop();
    ProcessEventsUntil([&] { return ended.load() == kReaders; });
    for (auto &r : readers) {
      r.join();
    }
    EXPECT_EQ(handled, done.load());
    d.reset();
    QCoreApplication::processEvents(); // calls still queued are dropped unrun
    EXPECT_EQ(handled, done.load());
  }
}
