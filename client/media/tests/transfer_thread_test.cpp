// The transfer thread's event loop: posted work in order on its own
// thread, timers on a hand-moved clock, Flush and Invoke from outside.
#include "client/media/transfer_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace zarvelin::testing {
namespace {

TEST(TransferThread, PostedWorkRunsInOrderOnItsThreadAndFlushWaitsForIt) {
  TTransferThread engine;
  std::vector<int> order;
  // Starts true and is and-ed with each run's result, so a single run on the wrong thread leaves
  // it false for good.
  std::atomic<bool> offUi{true};
  const auto ui = std::this_thread::get_id();
  for (int i = 0; i < 100; ++i) {
    // The index is copied because the loop moves on before the work runs. The rest is captured by
    // reference and must outlive the queue, which the Flush below ensures.
    engine.Post([&, i] {
      order.push_back(i);
      offUi = offUi && std::this_thread::get_id() != ui && engine.OnThread();
    });
  }
  engine.Flush();
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
  }
  EXPECT_TRUE(offUi);
  EXPECT_FALSE(engine.OnThread());
  int seen = 0;
  // The plain int can be read on the next line only because Invoke returns after the callable has
  // run.
  EXPECT_EQ(engine.Invoke([&] { seen = 7; }), UiDispatcher::Result::Done);
  EXPECT_EQ(seen, 7);
}

TEST(TransferThread, TimersFollowTheInjectedClock) {
  ManualClock clock(1000);
  TTransferThread engine(clock);
  std::atomic<int> repeats{0};
  std::atomic<int> once{0};
  TimerId repeat = 0;
  engine.Invoke([&] {
    // With the clock at 1000, this one is first due at 4000 and the single shot below at 1500.
    repeat = engine.Start(3000, true, [&] { ++repeats; });
    engine.Start(500, false, [&] { ++once; });
  });
  // A moment of wall time with the clock standing: nothing fires.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(repeats.load(), 0);
  EXPECT_EQ(once.load(), 0);
  // Advancing the clock does not run the callbacks on the test's thread, so the result is polled
  // for, at most 10 s of real time.
  auto waitFor = [](const std::function<bool()> &done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
  };
  clock.Advance(3000);
  EXPECT_TRUE(waitFor([&] { return repeats.load() == 1 && once.load() == 1; }));
  clock.Advance(3000);
  EXPECT_TRUE(waitFor([&] { return repeats.load() == 2; }));
  engine.Invoke([&] { engine.Stop(repeat); });
  clock.Advance(9000);
  // Three more periods have passed on the clock. The pause gives a timer that was not stopped time
  // to fire before the counts are read.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  engine.Flush();
  EXPECT_EQ(repeats.load(), 2);
  EXPECT_EQ(once.load(), 1);
}

TEST(TransferThread, DestructionRunsWhatIsQueued) {
  std::atomic<int> ran{0};
  {
    // The inner scope ends the engine while the counter still lives. Fifty jobs of at least 200 µs
    // need 10 ms or more, so the destructor meets a queue that is still full of work.
    TTransferThread engine;
    for (int i = 0; i < 50; ++i) {
      engine.Post([&] {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        ++ran;
      });
    }
  }
  EXPECT_EQ(ran.load(), 50);
}

} // namespace
} // namespace zarvelin::testing
