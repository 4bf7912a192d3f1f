#include "shared/base/registry.h"

#include <atomic>
#include <gtest/gtest.h>
#include <memory>
#include <thread>
#include <vector>

using namespace zarvelin;

namespace {

struct Session {
  int id = 0;
  ThreadSafeRegistry<Session> *registry = nullptr;
  Session *partner = nullptr; // ended together with this one
  bool ended = false;

  // Ending a session removes it from its registry, and may end its partner:
  // the re-entrant calls that FreeAllSessions runs into.
  void End() {
    ended = true;
    registry->Remove(this);
    if (partner != nullptr && !partner->ended) {
      partner->End();
    }
  }
};

} // namespace

TEST(ThreadSafeRegistry, AddRemoveFindKeepOrderAndIgnoreDuplicates) {
  ThreadSafeRegistry<Session> reg;
  Session a{1}, b{2}, c{2};
  EXPECT_TRUE(reg.Empty());
  EXPECT_TRUE(reg.Add(&a));
  EXPECT_TRUE(reg.Add(&b));
  EXPECT_TRUE(reg.Add(&c));
  EXPECT_FALSE(reg.Add(&a));
  EXPECT_FALSE(reg.Add(nullptr));
  EXPECT_EQ(reg.Count(), 3u);
  EXPECT_EQ(reg.Snapshot(), (std::vector<Session *>{&a, &b, &c}));

  // Find returns the first match in list order.
  EXPECT_EQ(reg.Find([](const Session &s) { return s.id == 2; }), &b);
  EXPECT_EQ(reg.Find([](const Session &s) { return s.id == 9; }), nullptr);

  EXPECT_TRUE(reg.Remove(&b));
  EXPECT_FALSE(reg.Remove(&b));
  EXPECT_FALSE(reg.Contains(&b));
  EXPECT_EQ(reg.Find([](const Session &s) { return s.id == 2; }), &c);
  reg.Clear();
  EXPECT_EQ(reg.Count(), 0u);
  EXPECT_EQ(a.ended, false); // the registry never touches its entries
}

TEST(ThreadSafeRegistry, EndingEverySessionWhileTheyRemoveThemselves) {
  ThreadSafeRegistry<Session> reg;
  std::vector<std::unique_ptr<Session>> owned;
  for (int i = 1; i <= 5; ++i) {
    owned.push_back(std::make_unique<Session>(Session{i, &reg}));
    reg.Add(owned.back().get());
  }
  // Session 4 ends session 2 with it: 2 must not be visited a second time.
  owned[3]->partner = owned[1].get();

  std::vector<int> order;
  reg.ForEachSnapshot(
      [&](Session &s) {
        order.push_back(s.id);
        s.End();
      },
      /*reverse=*/true);

  EXPECT_EQ(order, (std::vector<int>{5, 4, 3, 1}));
  EXPECT_EQ(reg.Count(), 0u);
  for (const auto &s : owned) {
    EXPECT_TRUE(s->ended) << s->id;
  }
}

TEST(ThreadSafeRegistry, RemovedAndFreedEntryIsNotVisited) {
  ThreadSafeRegistry<Session> reg;
  auto a = std::make_unique<Session>(Session{1, &reg});
  auto b = std::make_unique<Session>(Session{2, &reg});
  reg.Add(a.get());
  reg.Add(b.get());
  std::vector<int> seen;
  reg.ForEachSnapshot([&](Session &s) {
    seen.push_back(s.id);
    if (s.id == 1) {
      // The owner removes and frees b while the walk is on a.
      reg.Remove(b.get());
      b.reset();
    }
  });
  EXPECT_EQ(seen, std::vector<int>{1}); // ASan would flag a visit of freed b
}

TEST(ThreadSafeRegistry, CallBackFromFindPredicateIsAnErrorNotADeadlock) {
  ThreadSafeRegistry<Session> reg;
  Session a{1};
  reg.Add(&a);
  EXPECT_THROW(reg.Find([&](const Session &) { return reg.Count() > 0; }), std::logic_error);
  // The lock was released by the throw: the registry still works.
  EXPECT_EQ(reg.Count(), 1u);
  EXPECT_TRUE(reg.Remove(&a));
}

TEST(ThreadSafeRegistry, ConcurrentAddRemoveFindAndSnapshot) {
  ThreadSafeRegistry<Session> reg;
  constexpr int kThreads = 4;
  constexpr int kPerThread = 200;
  constexpr int kRounds = 20;
  // Each writer thread owns its sessions and adds and removes only those.
  std::vector<std::vector<Session>> sessions(kThreads, std::vector<Session>(kPerThread));
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPerThread; ++i) {
      sessions[t][i].id = t * kPerThread + i;
    }
  }
  std::atomic<bool> writersDone{false};

  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        for (auto &s : sessions[t]) {
          ASSERT_TRUE(reg.Add(&s));
        }
        for (auto &s : sessions[t]) {
          ASSERT_TRUE(reg.Contains(&s));
        }
        for (auto &s : sessions[t]) {
          ASSERT_TRUE(reg.Remove(&s));
        }
      }
    });
  }
  std::thread reader([&] {
    while (!writersDone.load()) {
      if (Session *s = reg.Find([](const Session &s) { return s.id % 7 == 0; })) {
        EXPECT_EQ(s->id % 7, 0);
      }
      for (Session *s : reg.Snapshot()) {
        // Entries stay alive in this test, so reading them is allowed.
        EXPECT_GE(s->id, 0);
        EXPECT_LT(s->id, kThreads * kPerThread);
      }
    }
  });
  for (auto &w : writers) {
    w.join();
  }
  writersDone = true;
  reader.join();
  EXPECT_EQ(reg.Count(), 0u);

  // Adds from all threads at once all land, once each.
  std::vector<std::thread> adders;
  for (int t = 0; t < kThreads; ++t) {
    adders.emplace_back([&, t] {
      for (auto &s : sessions[t]) {
        reg.Add(&s);
        reg.Add(&s);
      }
    });
  }
  for (auto &a : adders) {
    a.join();
  }
  EXPECT_EQ(reg.Count(), static_cast<std::size_t>(kThreads * kPerThread));
}
