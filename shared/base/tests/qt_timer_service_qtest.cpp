#include "shared/base/qt_timer_service.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <gtest/gtest.h>
#include <vector>

using namespace zarvelin;

namespace {

// Runs the event loop until `quit` is called. A guard of a minute turns a
// hang into a failure; it is no limit on speed.
class Loop {
public:
  Loop() {
    guard_.setSingleShot(true);
    QObject::connect(&guard_, &QTimer::timeout, &loop_, [this] {
      timedOut = true;
      loop_.quit();
    });
  }
  void Run() {
    guard_.start(60000);
    loop_.exec();
    guard_.stop();
  }
  void Quit() { loop_.quit(); }
  bool timedOut = false;

private:
  QEventLoop loop_;
  QTimer guard_;
};

} // namespace

TEST(QtTimerService, OneShotFiresOnceAndRepeatingTimerStopsItselfFromItsCallback) {
  QtTimerService timers;
  Loop loop;
  std::vector<char> events;
  TimerId repeating = 0;
  int ticks = 0;
  timers.Start(0, false, [&] { events.push_back('o'); });
  repeating = timers.Start(1, true, [&] {
    events.push_back('r');
    if (++ticks == 3) {
      timers.Stop(repeating); // stopping itself inside its own timeout
      timers.Start(5, false, [&] { loop.Quit(); });
    }
  });
  EXPECT_EQ(timers.ActiveCount(), 2u);
  loop.Run();
  ASSERT_FALSE(loop.timedOut);
  EXPECT_EQ(events, (std::vector<char>{'o', 'r', 'r', 'r'}));
  EXPECT_EQ(timers.ActiveCount(), 0u);
  // Events still queued for the stopped timers do nothing.
  QCoreApplication::processEvents();
  EXPECT_EQ(events.size(), 4u);
}

TEST(QtTimerService, CallbackStopsAnotherTimerBeforeItFires) {
  QtTimerService timers;
  Loop loop;
  bool victimFired = false;
  TimerId victim = 0;
  timers.Start(0, false, [&] { timers.Stop(victim); });
  victim = timers.Start(0, false, [&] { victimFired = true; });
  timers.Start(10, false, [&] { loop.Quit(); });
  loop.Run();
  ASSERT_FALSE(loop.timedOut);
  EXPECT_FALSE(victimFired);
}

TEST(QtTimerService, StopOfUnknownOrFinishedTimerIsHarmless) {
  QtTimerService timers;
  Loop loop;
  TimerId once = timers.Start(-5, false, [&] { loop.Quit(); }); // negative: at once
  loop.Run();
  ASSERT_FALSE(loop.timedOut);
  timers.Stop(once);
  timers.Stop(once);
  timers.Stop(12345);
  EXPECT_EQ(timers.ActiveCount(), 0u);
  // A timer still running when the service goes away is simply released.
  {
    QtTimerService shortLived;
    shortLived.Start(1000000000000LL, true, [] { FAIL() << "must never fire"; });
  }
  QCoreApplication::processEvents();
}
