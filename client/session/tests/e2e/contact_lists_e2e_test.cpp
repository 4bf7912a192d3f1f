// The contact tree of a logged-in main window controller against the
// stand-in messaging server: what the lists and the tree hold after the
// server's lists, its list end and its visitor pushes, at the first login
// and at a relogin in the same run.
#include "client/session/contact_cache.h"
#include "client/session/contact_tree_model.h"
#include "client/session/login_controller.h"
#include "client/session/tests/e2e/bench_pump.h"
#include "client/session/tests/e2e/demo_accounts.h"
#include "client/session/tests/main_form_bench.h"
#include "client/session/web_users.h"
#include "servers/messaging/messaging_server.h"
#include "shared/base/md5.h"

#include <gtest/gtest.h>

#include <functional>

using namespace zarvelin;
using namespace zarvelin::testing;

namespace {

constexpr std::int32_t kVisitorA = 5001;
constexpr std::int32_t kVisitorB = 5002;

messaging::FixtureVisitor OnlineVisitorOfAlice(std::int32_t id) {
  messaging::FixtureVisitor v;
  v.id = id;
  v.online = true;
  v.ip = "127.0.0.1";
  v.page = "http://127.0.0.1/index.html";
  v.shownTo = {kAlice};
  return v;
}

// A main window controller whose session core talks to the stand-in server.
class ListsE2E {
public:
  explicit ListsE2E(messaging::Fixture fixture) : server(std::move(fixture)) {
    std::string error;
    started = server.Start(0, &error);
    EXPECT_TRUE(started) << error;
    bench.settings->Network.CurrentServer = "127.0.0.1";
    bench.settings->Network.CurrentPort = server.Port();
  }
  ~ListsE2E() {
    bench.core->Shutdown();
    server.Stop();
  }

  // Runs the UI queue until `done` holds (the limit is a safety net, not a
  // timing check).
  bool PumpUntil(const std::function<bool()> &done) {
    return zarvelin::testing::PumpUntil(bench, done);
  }

  // Waits until everything the server sent before the answer to a name
  // check has been handled: the server answers requests in order, after the
  // pushes that follow a login.
  bool Settle() {
    const std::size_t before = bench.view.messages.size();
    TNameCheck check;
    check.LoginName = "settle" + std::to_string(++settles);
    bench.core->ClientRequest().CheckName(check);
    return PumpUntil([&] { return bench.view.messages.size() > before; });
  }

  void LogIn() {
    bench.globals.SilentLogin = false;
    bench.core->LoginController().Login(
        BuildLoginRequest("alice", "alice123", false, bench.core->ClientUser()));
    ASSERT_TRUE(PumpUntil([&] { return bench.globals.IsOnline && !bench.listCompleted.empty(); }))
        << "no login";
    ASSERT_TRUE(Settle());
  }

  TContactTreeModel &Tree() { return bench.controller->Tree(); }

  std::string VisitorGroupText() {
    TGroupEntry *group = Tree().GroupEntry(kWebVisitorGroupId);
    return group != nullptr ? Tree().VSTGetText(*group->Node, 0) : std::string("(none)");
  }

  MainFormBench bench;
  messaging::MessagingServer server;
  bool started = false;
  int settles = 0;
};

} // namespace

TEST(ContactListsE2E, VisitorsStayOnTheTreeAcrossAReloginFromOffline) {
  messaging::Fixture fixture = messaging::DemoFixture();
  fixture.visitors = {OnlineVisitorOfAlice(kVisitorA), OnlineVisitorOfAlice(kVisitorB)};
  ListsE2E e2e(fixture);
  ASSERT_TRUE(e2e.started);
  e2e.LogIn();
  ASSERT_EQ(e2e.VisitorGroupText(), "网站访客(2/2)");

  // "断开", then "联机": a full login on the same link; the server sends
  // the lists again from position 0, the list end, then the visitors.
  const std::size_t ends = e2e.bench.listCompleted.size();
  e2e.bench.core->LoginController().ChangeStatelick(kStateTagOffline);
  ASSERT_FALSE(e2e.bench.globals.IsOnline);
  e2e.bench.core->LoginController().ChangeStatelick(kStateTagOnline);
  ASSERT_TRUE(e2e.PumpUntil(
      [&] { return e2e.bench.globals.IsOnline && e2e.bench.listCompleted.size() > ends; }));
  // Right at the list end, before the visitor pushes, they are still shown.
  EXPECT_EQ(e2e.VisitorGroupText(), "网站访客(2/2)");
  ASSERT_TRUE(e2e.Settle());

  EXPECT_EQ(e2e.VisitorGroupText(), "网站访客(2/2)");
  EXPECT_NE(e2e.bench.core->ClientUser().GroupList.FindGroup(kWebVisitorGroupId), nullptr);
  EXPECT_NE(e2e.Tree().FindContactEntry(kBob), nullptr);
  for (std::int32_t id : {kVisitorA, kVisitorB}) {
    TWebUserPack *pack = FindWebUser(e2e.bench.globals.WebUsers, id);
    ASSERT_NE(pack, nullptr) << id;
    ASSERT_NE(pack->Node, nullptr) << id;
    e2e.bench.chats.Requests.clear();
    e2e.bench.controller->VSTDblClick(pack->Node);
    ASSERT_EQ(e2e.bench.chats.Requests.size(), 1u) << id;
    EXPECT_TRUE(e2e.bench.chats.Requests[0].WebChat);
    EXPECT_EQ(e2e.bench.chats.Requests[0].Members, (std::vector<std::int32_t>{id, kAlice}));
  }
}

TEST(ContactListsE2E, AfterTheListEndTheListsHoldWhatTheServerSentAndNoCachedStrays) {
  constexpr std::int32_t kGhost = 777;
  constexpr std::int32_t kOldGroup = 12;
  for (const bool withContacts : {false, true}) {
    SCOPED_TRACE(withContacts ? "server lists bob" : "server lists no contact");
    messaging::Fixture fixture = messaging::DemoFixture();
    if (!withContacts) {
      fixture.accounts[0].contacts.clear();
    }
    ListsE2E e2e(fixture);
    ASSERT_TRUE(e2e.started);
    // What an earlier run cached: a group and a contact the server no
    // longer lists.
    TLocalContactCache &cache = *e2e.bench.cache;
    TGroupItem old;
    old.GroupId = kOldGroup;
    old.GroupName = "旧组";
    cache.BeginContactList(kAlice);
    cache.StoreGroupItem(kAlice, old);
    TUserItem ghost;
    ghost.UserId = kGhost;
    ghost.NickName = "旧友";
    ghost.GroupId = kOldGroup;
    cache.StoreContactItem(kAlice, ghost);
    ASSERT_TRUE(cache.ContactListComplete(kAlice));

    e2e.LogIn();
    TClientUser &u = e2e.bench.core->ClientUser();
    std::vector<std::int32_t> groupIds;
    for (const TGroupItem &g : u.GroupList.Snapshot()) {
      groupIds.push_back(g.GroupId);
    }
    std::vector<std::int32_t> userIds;
    for (const TUserItem &c : u.UserList.Snapshot()) {
      userIds.push_back(c.UserId);
    }
    EXPECT_EQ(groupIds, (std::vector<std::int32_t>{1, 10}));
    EXPECT_EQ(userIds,
              withContacts ? std::vector<std::int32_t>{kBob} : std::vector<std::int32_t>{});
    EXPECT_EQ(e2e.Tree().FindContactEntry(kGhost), nullptr);
    EXPECT_EQ(e2e.Tree().GroupEntry(kOldGroup), nullptr);
    EXPECT_EQ(e2e.Tree().FindContactEntry(kBob) != nullptr, withContacts);

    // The cache now holds the server's list.
    TGroupList cachedGroups;
    TUserList cachedUsers;
    TLocalContactCache(e2e.bench.db.get()).LoadContactCache(kAlice, cachedGroups, cachedUsers);
    EXPECT_EQ(cachedGroups.Count(), 2u);
    EXPECT_EQ(cachedUsers.FindUser(kGhost), nullptr);
    EXPECT_EQ(cachedUsers.Count(), withContacts ? 1u : 0u);
  }
}
