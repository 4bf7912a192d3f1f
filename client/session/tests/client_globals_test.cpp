/*
 * Checks how the client's global registries are set up and torn down. Small fakes enter themselves
 * in a ThreadSafeRegistry and write their names to the shared gLog when they are ended, closed or
 * deleted, so one comparison of the log proves both what FreeAllSessions reached and in which
 * order. A test has to clear gLog before it uses the fakes, because the log outlives a single
 * test.
 */
#include "client/session/client_globals.h"

#include "tests/support/temp_dir.h"
#include <atomic>

#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace zarvelin;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> gLog;

// Registers a raw pointer to itself and has no destructor that takes it out again. An instance
// must therefore outlive its use by the registry, which holds here because FreeAllSessions empties
// the registries before the test's locals go.
class Session : public TEndableSession {
public:
  Session(std::string name, ThreadSafeRegistry<TEndableSession> *registry, bool removeSelf = false,
          bool fail = false)
      : name_(std::move(name)), registry_(registry), removeSelf_(removeSelf), fail_(fail) {
    registry_->Add(this);
  }
  void EndSession() override {
    // Logged before the removal and the throw, so a session that fails still shows up in the
    // order.
    gLog.push_back(name_);
    if (removeSelf_) {
      registry_->Remove(this); // takes the registry's lock while FreeAllSessions runs
    }
    if (fail_) {
      throw std::runtime_error("end failed");
    }
  }

private:
  std::string name_;
  ThreadSafeRegistry<TEndableSession> *registry_;
  bool removeSelf_;
  bool fail_;
};

// Unlike Session, a window takes itself out of its registry on closing, so the registry shrinks
// while FreeAllSessions is working through it.
class Window : public TClosableWindow {
public:
  Window(std::string name, ThreadSafeRegistry<TClosableWindow> *registry)
      : name_(std::move(name)), registry_(registry) {
    registry_->Add(this);
  }
  void CloseWindow() override {
    gLog.push_back(name_);
    registry_->Remove(this);
  }

private:
  std::string name_;
  ThreadSafeRegistry<TClosableWindow> *registry_;
};

// Logs from its destructor: a name in gLog means the registry's owner really deleted the entry,
// not just forgot the pointer.
class Entry : public TOwnedEntry {
public:
  explicit Entry(std::string name) : name_(std::move(name)) {}
  ~Entry() override { gLog.push_back(name_); }

private:
  std::string name_;
};

} // namespace

TEST(ClientGlobals, InitBuildsAndCreatesTheSixFolders) {
  test::TempDir temp("zv_globals");
  fs::path dir = temp / "app";
  ClientGlobals g;
  InitClientGlobals(g, dir);
  EXPECT_EQ(g.Folders.Program, dir);
  EXPECT_EQ(g.Folders.Cache, dir / "Cache");
  EXPECT_EQ(g.Folders.UserPicture, dir / "UserPicture");
  EXPECT_EQ(g.Folders.Pic, dir / "Pic");
  EXPECT_EQ(g.Folders.Sound, dir / "sound");
  EXPECT_EQ(g.Folders.Help, dir / "help");
  EXPECT_EQ(g.Folders.Head, dir / "Head");
  EXPECT_EQ(g.Folders.Screens, dir / "Screens");
  for (const char *sub : {"Cache", "Screens", "UserPicture", "Pic", "sound", "help", "Head"}) {
    EXPECT_TRUE(fs::is_directory(dir / sub)) << sub;
  }
  EXPECT_FALSE(g.IsOnline);
  EXPECT_EQ(g.ChatForms.Count(), 0u);
}

TEST(ClientGlobals, FreeAllSessionsEndsInOrderLastEntryFirst) {
  gLog.clear();
  ClientGlobals g;
  // Added in an order unlike the ending order, to show the order is fixed.
  Window chat1("chat1", &g.ChatForms), chat2("chat2", &g.ChatForms);
  Window addFriend("addfriend", &g.AddFriendForms);
  Window notice("notice", &g.NoticeForms), webNotice("webnotice", &g.WebNoticeForms);
  Session screen("screen", &g.ScreenSessions);
  Session file("file", &g.FileTransfers);
  Session audio("audio", &g.AudioSessions);
  Session video1("video1", &g.VideoSessions), video2("video2", &g.VideoSessions);
  // release() hands the entry over to the registry; from here FreeAllSessions is what deletes it.
  g.WebUsers.Add(std::make_unique<Entry>("visitor").release());
  g.PendingMessages.Add(std::make_unique<Entry>("pending1").release());
  g.PendingMessages.Add(std::make_unique<Entry>("pending2").release());
  int pumps = 0;
  FreeAllSessions(g, [&] {
    ++pumps;
    gLog.push_back("pump");
  });
  EXPECT_EQ(gLog,
            (std::vector<std::string>{"pending2", "pending1", "video2", "video1", "audio", "file",
                                      "screen", "chat2", "chat1", "notice", "webnotice", "pump",
                                      "addfriend", "visitor", "pump", "pump"}));
  EXPECT_EQ(pumps, 3);
  // These sessions did not remove themselves, so the zero counts show that FreeAllSessions clears
  // the registries on its own.
  for (auto *r : {&g.VideoSessions, &g.AudioSessions, &g.FileTransfers, &g.ScreenSessions}) {
    EXPECT_EQ(r->Count(), 0u);
  }
  EXPECT_EQ(g.ChatForms.Count(), 0u);
  EXPECT_EQ(g.PendingMessages.Count(), 0u);
  EXPECT_EQ(g.WebUsers.Count(), 0u);
}

TEST(ClientGlobals, SelfRemovingAndFailingSessionsDoNotStopTheRest) {
  gLog.clear();
  ClientGlobals g;
  // The three cover removal, a throw, and removal again after the throw. The expected log c, b, a
  // shows that b's exception is contained and a is still ended.
  Session a("a", &g.VideoSessions, /*removeSelf=*/true);
  Session b("b", &g.VideoSessions, /*removeSelf=*/false, /*fail=*/true);
  Session c("c", &g.VideoSessions, /*removeSelf=*/true);
  // Another thread keeps looking sessions up while they are being ended.
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      (void)g.VideoSessions.Count();
    }
  });
  FreeAllSessions(g, nullptr);
  // The reader loops until it sees this flag, so it must be set before join() or the test would
  // hang.
  stop = true;
  reader.join();
  EXPECT_EQ(gLog, (std::vector<std::string>{"c", "b", "a"}));
  EXPECT_EQ(g.VideoSessions.Count(), 0u);
}
