/*
 * Checks a hand-driven clock whose timers fire inside Advance, including one that changes the
 * timers from its own callback.
 */
#include "shared/base/clock.h"

#include <gtest/gtest.h>
#include <string>

using zarvelin::ManualClock;

TEST(ManualClock, FiresTimersInDueOrderAndRepeats) {
  ManualClock clock(1000);
  std::string log;
  auto keepalive = clock.Start(30000, true, [&] { log += "k"; });
  clock.Start(45000, false, [&] { log += "o"; });
  // Relative to the start, k is due at 30, 60, 90 and 120 s and o at 45 s, which gives "kokkk".
  clock.Advance(120000);
  EXPECT_EQ(log, "kokkk");
  EXPECT_EQ(clock.NowMs(), 121000);
  EXPECT_TRUE(clock.IsRunning(keepalive));
}

TEST(ManualClock, TimerMayStopItselfAndStartAnother) {
  ManualClock clock;
  int fired = 0;
  zarvelin::TimerId self = 0;
  self = clock.Start(10, true, [&] {
    ++fired;
    clock.Stop(self);
    clock.Start(5, false, [&] { fired += 100; });
  });
  // The first timer fires once at 10 and the second at 15: 1 + 100 = 101.
  clock.Advance(100);
  EXPECT_EQ(fired, 101);
  EXPECT_FALSE(clock.IsRunning(self));
}
