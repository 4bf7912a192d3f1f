/*
 * Checks a dispatcher whose queued work runs only when the test calls RunPending, so hand-offs
 * between threads can be stepped through one at a time. The thread that creates the dispatcher
 * plays the UI thread, and std::threads play callers that block in Invoke. WaitForPending comes
 * before RunPending or Stop wherever another thread must have queued its call first.
 */
#include "shared/base/manual_ui_dispatcher.h"

#include <atomic>
#include <gtest/gtest.h>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace zarvelin;
using Result = UiDispatcher::Result;

TEST(ManualUiDispatcher, InvokeWaitsUntilTheTestRunsTheWork) {
  ManualUiDispatcher d;
  std::atomic<bool> returned{false};
  int value = 0;
  std::thread reader([&] {
    int local = 0;
    EXPECT_EQ(d.Invoke([&] { local = 42; }), Result::Done);
    value = local; // the work could write to the reader's stack
    returned = true;
  });
  // Without this wait RunPending could find the queue empty and return, and the join below would
  // hang on a reader nobody serves.
  ASSERT_TRUE(d.WaitForPending());
  EXPECT_EQ(d.PendingCount(), 1u);
  EXPECT_FALSE(returned.load());
  EXPECT_EQ(d.RunPending(), 1u);
  reader.join();
  EXPECT_EQ(value, 42);
  EXPECT_EQ(d.RunPending(), 0u);
}

TEST(ManualUiDispatcher, OnItsOwnThreadInvokeRunsDirectlyAndPostQueues) {
  ManualUiDispatcher d;
  std::vector<int> order;
  EXPECT_EQ(d.Invoke([&] { order.push_back(1); }), Result::Done);
  d.Post([&] { order.push_back(2); });
  d.Post([&] {
    order.push_back(3);
    d.Post([&] { order.push_back(4); }); // queued meanwhile: next call
  });
  EXPECT_EQ(order, std::vector<int>{1});
  EXPECT_EQ(d.RunPending(), 2u);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(d.RunPending(), 1u);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
}

TEST(ManualUiDispatcher, StopCancelsWaitingInvokesAndDropsPosts) {
  ManualUiDispatcher d;
  constexpr int kReaders = 3;
  std::atomic<int> ran{0};
  // Starting at Done makes a slot that no Invoke overwrites fail the check for Cancelled.
  std::vector<Result> results(kReaders, Result::Done);
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&, i] { results[i] = d.Invoke([&] { ++ran; }); });
  }
  d.Post([&] { ++ran; });
  // Three blocked Invokes plus one Post make 4. Stopping sooner could refuse a late reader at
  // once, leaving the release of a waiting one untested.
  ASSERT_TRUE(d.WaitForPending(kReaders + 1));
  d.Stop();
  for (auto &r : readers) {
    r.join(); // every blocked reader is released
  }
  for (Result r : results) {
    EXPECT_EQ(r, Result::Cancelled);
  }
  EXPECT_EQ(d.RunPending(), 0u);
  EXPECT_EQ(ran.load(), 0);
  EXPECT_TRUE(d.Stopping());
  EXPECT_FALSE(d.WaitForPending());
  // After Stop: refused at once on any thread.
  EXPECT_EQ(d.Invoke([&] { ++ran; }), Result::Cancelled);
  Result late = Result::Done;
  std::thread([&] { late = d.Invoke([&] { ++ran; }); }).join();
  EXPECT_EQ(late, Result::Cancelled);
  d.Post([&] { ++ran; });
  EXPECT_EQ(d.PendingCount(), 0u);
  EXPECT_EQ(ran.load(), 0);
}

TEST(ManualUiDispatcher, StopFromRunningWorkLetsThatWorkFinish) {
  ManualUiDispatcher d;
  Result first = Result::Cancelled, second = Result::Done;
  bool secondRan = false;
  std::thread a([&] { first = d.Invoke([&] { d.Stop(); }); });
  // b starts only after a's call is queued, so a's work is first in line and stops the dispatcher
  // before b's work gets a turn.
  ASSERT_TRUE(d.WaitForPending(1));
  std::thread b([&] { second = d.Invoke([&] { secondRan = true; }); });
  // b may or may not have queued before the stop; either way it is cancelled.
  d.RunPending();
  a.join();
  b.join();
  EXPECT_EQ(first, Result::Done); // started before the stop, so it finished
  EXPECT_EQ(second, Result::Cancelled);
  EXPECT_FALSE(secondRan);
}

TEST(ManualUiDispatcher, ExceptionsReachTheRightThread) {
  ManualUiDispatcher d;
  bool caught = false;
  std::thread reader([&] {
    EXPECT_THROW(d.Invoke([] { throw std::runtime_error("handler"); }), std::runtime_error);
    caught = true;
  });
  ASSERT_TRUE(d.WaitForPending());
  EXPECT_EQ(d.RunPending(), 1u); // the invoked work's exception is not ours
  reader.join();
  EXPECT_TRUE(caught);

  bool after = false;
  d.Post([] { throw std::logic_error("posted"); });
  d.Post([&] { after = true; });
  // Posted work has no waiting caller, so its exception leaves through RunPending and ends that
  // call early; the second post stays queued for the next one.
  EXPECT_THROW(d.RunPending(), std::logic_error);
  EXPECT_EQ(d.PendingCount(), 1u);
  EXPECT_EQ(d.RunPending(), 1u);
  EXPECT_TRUE(after);
}
