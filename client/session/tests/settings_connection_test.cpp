// The settings window's connection test never holds up its closing: a
// worker stuck in a name lookup is left to end by itself, and once it does
// it posts nothing.
#include "client/session/settings_controller.h"
#include "shared/base/manual_ui_dispatcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace zarvelin::testing {
namespace {

// A name lookup that waits until the test lets it go, then fails.
struct BlockedLookup {
  std::mutex mu;
  std::condition_variable cv;
  int entered = 0;
  bool released = false;

  TConnectionTest::Connector Connector(const std::shared_ptr<BlockedLookup> &self) {
    return [self](const std::string &, std::uint16_t, LinkDeadline, std::string *error, int) {
      std::unique_lock lock(self->mu);
      ++self->entered;
      self->cv.notify_all();
      self->cv.wait(lock, [&] { return self->released; });
      *error = "resolve: no answer";
      return std::unique_ptr<LinkSocket>();
    };
  }
  bool WaitEntered(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return entered >= n; });
  }
  void Release() {
    {
      std::lock_guard lock(mu);
      released = true;
    }
    cv.notify_all();
  }
};

TSettingsValues SomeServer() {
  TSettingsValues v;
  v.Server = "slow.example";
  v.Port = "6897";
  v.ProxyIndex = 0;
  return v;
}

// Waits until no copy of `lookup` is left but the test's: every worker has
// ended (each holds a copy of the connector).
bool WaitWorkersEnded(const std::shared_ptr<BlockedLookup> &lookup) {
  for (int i = 0; i < 10000 && lookup.use_count() > 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return lookup.use_count() == 1;
}

TEST(SettingsConnectionTest, ClosingDuringABlockedLookupReturnsAtOnceAndNothingFollows) {
  auto lookup = std::make_shared<BlockedLookup>();
  ManualUiDispatcher ui;
  int answers = 0;
  {
    TConnectionTest test(ui, lookup->Connector(lookup));
    test.Start(SomeServer(), 60000, [&](const std::string &) { ++answers; });
    ASSERT_TRUE(lookup->WaitEntered(1));
    EXPECT_TRUE(test.Running());
    // The window closes here, while the lookup still waits: the destructor
    // must not wait for it (the lookup is let go only afterwards).
  }
  lookup->Release();
  ASSERT_TRUE(WaitWorkersEnded(lookup));
  EXPECT_EQ(ui.PendingCount(), 0u); // the ended worker posted nothing
  ui.RunPending();
  EXPECT_EQ(answers, 0);
  ui.Stop();
}

TEST(SettingsConnectionTest, ANewTestReplacesABlockedOneWithoutWaitingForIt) {
  auto lookup = std::make_shared<BlockedLookup>();
  ManualUiDispatcher ui;
  std::vector<std::string> answers;
  {
    TConnectionTest test(ui, lookup->Connector(lookup));
    test.Start(SomeServer(), 60000, [&](const std::string &) { answers.push_back("first"); });
    ASSERT_TRUE(lookup->WaitEntered(1));
    test.Start(SomeServer(), 60000, [&](const std::string &t) { answers.push_back(t); });
    ASSERT_TRUE(lookup->WaitEntered(2));
    lookup->Release();
    for (int i = 0; i < 10000 && answers.empty(); ++i) {
      ui.RunPending();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0], std::string(kConnectFailedText) + "\nresolve: no answer");
    EXPECT_FALSE(test.Running());
  }
  ASSERT_TRUE(WaitWorkersEnded(lookup));
  ui.RunPending();
  EXPECT_EQ(answers.size(), 1u); // the replaced test's answer never came
  ui.Stop();
}

} // namespace
} // namespace zarvelin::testing
