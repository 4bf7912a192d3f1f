/*
 * Tests the local SQLite cache of a user's contact list and of recently opened chats. A server
 * list arrives item by item through StoreGroupItem and StoreContactItem, is held back, and
 * replaces the owner's rows only when ContactListComplete is called. Until then, and after any
 * failure, the previous list must remain readable. Recent contacts are handled apart from this:
 * touching one stores the time and drops rows older than a cutoff day. The fixture controls the
 * clock and reads results back through a second connection, as a later process would.
 */
#include "client/session/contact_cache.h"

#include "client/session/session_model.h"
#include "contact_list_test_support.h"
#include "shared/storage/client_database.h"
#include "tests/support/temp_dir.h"

#include <cstdlib>
#include <ctime>
#include <gtest/gtest.h>
#include <optional>
#include <sqlite3.h>

using namespace zarvelin;
using namespace zarvelin::testing;
namespace fs = std::filesystem;
using std::chrono::system_clock;

namespace {

// Builds a time point from local calendar fields. struct tm counts years from 1900 and months from
// 0. With tm_isdst at -1 mktime works out by itself whether summer time applies, so the result
// follows the time zone in force at the call.
system_clock::time_point LocalTime(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return system_clock::from_time_t(std::mktime(&tm));
}

// A contact at `position` in the server's list.
TUserItem ListedContact(std::int32_t position, std::int32_t id, std::string nick,
                        std::int32_t group = 1) {
  TUserItem u;
  u.Position = position;
  u.UserId = id;
  u.NickName = std::move(nick);
  u.GroupId = group;
  // Set to online on purpose: a contact loaded from the cache must not show this state.
  u.State = "在线";
  return u;
}

struct ServerList {
  std::vector<TGroupItem> groups;
  std::vector<TUserItem> users;
};

// Groups 1 and 10, contacts 100 to 102.
ServerList AliceList() {
  return {{Group(1, "我的好友", 0), Group(10, "同事", 1)},
          {ListedContact(0, 100, "小明"), ListedContact(1, 101, "小红", 10),
           ListedContact(2, 102, "老王")}};
}

struct Loaded {
  std::vector<TGroupItem> groups;
  std::vector<TUserItem> users;
};

// Member order matters. The database is opened in dir_, and the cache keeps a plain pointer to the
// database, so cache_ is declared last and destroyed first. The cache's clock reads now_ through a
// lambda, which lets a test move time by assigning to it.
class ContactCacheTest : public ::testing::Test {
protected:
  ContactCacheTest()
      : db_(std::make_unique<Database>(OpenClientDatabase(dir_.path()))),
        cache_(std::make_unique<TLocalContactCache>(db_.get(), [this] { return now_; })) {}

  // What the reply handlers do with a list from the server: each item, then
  // the list end.
  bool Receive(TLocalContactCache &cache, std::int32_t owner, const ServerList &list) {
    // Groups come before contacts, as in the server's reply. The result is that of
    // ContactListComplete: true if the list was stored.
    for (const TGroupItem &g : list.groups) {
      cache.StoreGroupItem(owner, g);
    }
    for (const TUserItem &u : list.users) {
      cache.StoreContactItem(owner, u);
    }
    return cache.ContactListComplete(owner);
  }
  // The first login of a process: load, then clear, then the server's list.
  bool FirstLogin(std::int32_t owner, const ServerList &list) {
    TGroupList groups;
    TUserList users;
    cache_->LoadContactCache(owner, groups, users);
    cache_->ClearContactCache(owner, groups, users);
    // Clearing empties the lists in memory; the rows in the database are a separate matter, which
    // a later test checks.
    EXPECT_EQ(groups.Count() + users.Count(), 0u) << "the lists start empty for the server's";
    return Receive(*cache_, owner, list);
  }
  // A later process: a cache of its own on a connection of its own.
  Loaded Load(std::int32_t owner) {
    TGroupList groups;
    TUserList users;
    // A second connection sees committed data only, so a list stuck in an open transaction would
    // not appear here.
    Database db = OpenClientDatabase(dir_.path());
    TLocalContactCache(&db).LoadContactCache(owner, groups, users);
    return {groups.Snapshot(), users.Snapshot()};
  }
  // Flattens a loaded list into one vector that a single comparison can check: groups 1 and 10
  // with contacts 100 and 101 give 1, 10, 0, 100, 101.
  static std::vector<std::int32_t> Ids(const Loaded &l) {
    std::vector<std::int32_t> ids;
    for (const TGroupItem &g : l.groups) {
      ids.push_back(g.GroupId);
    }
    ids.push_back(0); // between groups and contacts
    for (const TUserItem &u : l.users) {
      ids.push_back(u.UserId);
    }
    return ids;
  }
  std::int64_t Count(std::string_view table, std::string_view ownerColumn, std::int32_t owner) {
    // Table and column names cannot be bound as SQL parameters, so they are joined into the text;
    // the owner is bound.
    Statement st = db_->Prepare("SELECT count(*) FROM " + std::string(table) + " WHERE " +
                                std::string(ownerColumn) + " = ?1");
    st.Bind(1, owner);
    st.Step();
    return st.ColumnInt64(0);
  }
  // Writes a row directly, with any time the test wants, bypassing the cache and its clock.
  void InsertRecent(std::int32_t user, std::int32_t owner, std::string_view timer) {
    db_->Prepare("INSERT INTO ReceUser (userid, ClientID, Timer) VALUES (?1, ?2, ?3)")
        .Bind(1, user)
        .Bind(2, owner)
        .Bind(3, timer)
        .Execute();
  }
  std::vector<std::pair<std::int32_t, std::string>> RecentRows(std::int32_t owner) {
    std::vector<std::pair<std::int32_t, std::string>> rows;
    // Sorting by rowid shows whether a row was updated in place or deleted and inserted again at
    // the end.
    Statement st =
        db_->Prepare("SELECT userid, Timer FROM ReceUser WHERE ClientID = ?1 ORDER BY rowid");
    st.Bind(1, owner);
    while (st.Step()) {
      rows.emplace_back(static_cast<std::int32_t>(st.ColumnInt64(0)), st.ColumnText(1));
    }
    return rows;
  }

  test::TempDir dir_{"zv_contact_cache"};
  system_clock::time_point now_ = LocalTime(2024, 3, 15, 10, 0, 0);
  std::unique_ptr<Database> db_;
  std::unique_ptr<TLocalContactCache> cache_;
};

} // namespace

TEST_F(ContactCacheTest, FirstRunHasNothingThenTheServersListIsCached) {
  const Loaded empty = Load(kAlice);
  EXPECT_TRUE(empty.groups.empty());
  EXPECT_TRUE(empty.users.empty());

  ASSERT_TRUE(FirstLogin(kAlice, AliceList()));
  EXPECT_EQ(Ids(Load(kAlice)), (std::vector<std::int32_t>{1, 10, 0, 100, 101, 102}));
  // Once the list is stored, no list is being collected, so there is no owner.
  EXPECT_FALSE(cache_->ListOwner().has_value());
}

TEST_F(ContactCacheTest, ClearEmptiesTheListsAndTheRowsGoWithTheNextCompleteList) {
  ASSERT_TRUE(FirstLogin(kAlice, AliceList()));
  // The next process: the cached lists fill the tree, then go.
  TGroupList groups;
  TUserList users;
  // A new cache object on the same database plays the next process: it has the rows but no memory
  // of a list in progress.
  TLocalContactCache next(db_.get());
  next.LoadContactCache(kAlice, groups, users);
  ASSERT_EQ(users.Count(), 3u);
  next.ClearContactCache(kAlice, groups, users);
  EXPECT_EQ(groups.Count(), 0u);
  EXPECT_EQ(users.Count(), 0u);
  EXPECT_EQ(Count("UserList", "Userid", kAlice), 3) << "the rows stay until the list is complete";
  // A server list without contacts leaves none cached.
  ASSERT_TRUE(Receive(next, kAlice, {{Group(1, "我的好友", 0)}, {}}));
  EXPECT_EQ(Ids(Load(kAlice)), (std::vector<std::int32_t>{1, 0}));
}

TEST_F(ContactCacheTest, ChineseTextsAndCachedFieldsRoundTrip) {
  TUserItem full = ListedContact(0, 200, "张三丰", 11);
  full.Picture = "头像7";
  full.Level = 200;
  full.Sex = "男";
  full.Signature = "今天天气不错，心情也好！";
  full.Age = 36;
  // Set to values other than the defaults, so that the comparison at the end would notice if they
  // came back from the cache.
  full.Blocked = 3;
  full.HasAudio = true;
  full.HasVideo = true;
  full.Ip = "10.0.0.5";
  full.Province = "广东"; // not kept
  ASSERT_TRUE(FirstLogin(kAlice, {{Group(11, "我的好友们", 0)}, {full}}));

  // The relation byte is written but not read back.
  Statement impede = db_->Prepare("SELECT Impede FROM UserList WHERE ID = 200");
  ASSERT_TRUE(impede.Step());
  EXPECT_EQ(impede.ColumnInt64(0), 3);

  const Loaded l = Load(kAlice);
  ASSERT_EQ(l.groups.size(), 1u);
  EXPECT_EQ(l.groups[0].GroupId, 11);
  EXPECT_EQ(l.groups[0].GroupName, "我的好友们");
  ASSERT_EQ(l.users.size(), 1u);
  // Position, Blocked, the audio and video flags, Ip and Province stay at their defaults here,
  // because loading does not restore them. State reads as disconnected whatever it was when
  // stored. Comparing whole items also catches a field that is restored unexpectedly.
  TUserItem expected;
  expected.UserId = 200;
  expected.NickName = "张三丰";
  expected.Picture = "头像7";
  expected.Level = 200;
  expected.Sex = "男";
  expected.Signature = "今天天气不错，心情也好！";
  expected.GroupId = 11;
  expected.Age = 36;
  expected.State = "断开";
  EXPECT_EQ(l.users[0], expected);
}

TEST_F(ContactCacheTest, OverlongOrOutOfRangeColumnsAreCutOnLoad) {
  // Rows not written by this cache: texts longer than their capacity are cut
  // on a character boundary (21 Chinese characters are 42 GBK bytes, 40
  // allowed), bytes outside 0-255 read as 0.
  const std::string nick21 = "一二三四五六七八九十一二三四五六七八九十多";
  const std::string name11 = "一二三四五六七八九十多";
  // Each number is just out of reach: 256 and -1 do not fit a byte, and 5000000000 does not fit
  // the 32-bit group id. All three must read as 0 and not as a truncated remainder.
  db_->Prepare("INSERT INTO UserList (ID, NickName, Sex, UserLevel, age, GroupID, Userid) "
               "VALUES (300, ?1, '男女', 256, -1, 5000000000, ?2)")
      .Bind(1, nick21)
      .Bind(2, kAlice)
      .Execute();
  db_->Prepare("INSERT INTO GroupUser (id, Name, Userid) VALUES (12, ?1, ?2)")
      .Bind(1, name11)
      .Bind(2, kAlice)
      .Execute();
  const Loaded l = Load(kAlice);
  ASSERT_EQ(l.users.size(), 1u);
  // Each of these characters takes three bytes in UTF-8 and two in GBK. The limit of 40 GBK bytes
  // thus leaves 20 characters, which are 60 bytes of the UTF-8 string compared here. The group
  // name is cut from 11 characters to 10 in the same way.
  EXPECT_EQ(l.users[0].NickName, nick21.substr(0, 20 * 3));
  EXPECT_EQ(l.users[0].Sex, "男");
  EXPECT_EQ(l.users[0].Level, 0);
  EXPECT_EQ(l.users[0].Age, 0);
  EXPECT_EQ(l.users[0].GroupId, 0);
  ASSERT_EQ(l.groups.size(), 1u);
  EXPECT_EQ(l.groups[0].GroupName, name11.substr(0, 10 * 3));
}

TEST_F(ContactCacheTest, RelogInTheSameProcessReplacesTheRowsInsteadOfRepeatingThem) {
  ASSERT_TRUE(FirstLogin(kAlice, AliceList()));

  // A relogin: no load and no clear, the server sends the whole list again.
  // Contact 101 has left it, 100 is renamed, and 102 comes twice.
  ServerList again = AliceList();
  again.users = {ListedContact(0, 100, "小明明"), ListedContact(1, 102, "老王"),
                 ListedContact(2, 102, "老王头")};
  // Contact 102 arrives twice with different names; the later one wins and a single row remains.
  ASSERT_TRUE(Receive(*cache_, kAlice, again));
  // And once more, unchanged.
  ASSERT_TRUE(Receive(*cache_, kAlice, again));

  // Two rows per table after three complete lists: each list replaced the one before.
  EXPECT_EQ(Count("GroupUser", "Userid", kAlice), 2);
  EXPECT_EQ(Count("UserList", "Userid", kAlice), 2);
  const Loaded l = Load(kAlice);
  EXPECT_EQ(Ids(l), (std::vector<std::int32_t>{1, 10, 0, 100, 102}));
  EXPECT_EQ(l.users[0].NickName, "小明明");
  EXPECT_EQ(l.users[1].NickName, "老王头");

  // The table holds one row per owner and contact whoever writes it.
  EXPECT_THROW(
      db_->Prepare("INSERT INTO UserList (ID, Userid) VALUES (100, ?1)").Bind(1, kAlice).Execute(),
      DatabaseError);
}

TEST_F(ContactCacheTest, ContactsAtPositionZeroStartTheContactsAgain) {
  // A relogin whose contact list restarts after some contacts came (the
  // groups stay, the first contacts are let go).
  cache_->BeginContactList(kAlice);
  cache_->StoreGroupItem(kAlice, Group(1, "我的好友", 0));
  cache_->StoreContactItem(kAlice, ListedContact(0, 100, "小明"));
  cache_->StoreContactItem(kAlice, ListedContact(1, 101, "小红"));
  // Position 0 marks the start of a contact list, so 100 and 101, collected so far, are dropped.
  // Group 1 arrived before them and stays, which gives 1, 0, 102.
  cache_->StoreContactItem(kAlice, ListedContact(0, 102, "老王"));
  ASSERT_TRUE(cache_->ContactListComplete(kAlice));
  EXPECT_EQ(Ids(Load(kAlice)), (std::vector<std::int32_t>{1, 0, 102}));

  // A list with groups and no contacts at all empties the cached contacts.
  ASSERT_TRUE(Receive(*cache_, kAlice, {{Group(1, "我的好友", 0)}, {}}));
  EXPECT_EQ(Ids(Load(kAlice)), (std::vector<std::int32_t>{1, 0}));
}

namespace {

// The ways in which a list can fail to be stored: two before its end is reached and two while it
// is being written.
enum class Failure { LinkLost, ProcessEnds, WriteFailsMidway, DatabaseLocked };

struct FailureCase {
  const char *name;
  Failure failure;
};

} // namespace

// Adds the failure parameter to the usual fixture, so that all cases share one body and one set of
// final checks.
class ContactCacheFailureTest : public ContactCacheTest,
                                public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ContactCacheFailureTest, AListNotFullyStoredLeavesThePreviousCache) {
  ASSERT_TRUE(FirstLogin(kAlice, AliceList()));
  const std::vector<std::int32_t> good = Ids(Load(kAlice));

  // The next list: group 10 gone, a new group, contact 300 new.
  const ServerList next = {{Group(1, "好友", 0), Group(20, "新组", 1)},
                           {ListedContact(0, 100, "小明"), ListedContact(1, 300, "新人", 20)}};
  // Opened before the switch for the lock case, which needs a second connection to hold the write
  // lock against db_.
  Database other = OpenClientDatabase(dir_.path());
  switch (GetParam().failure) {
  case Failure::LinkLost:
    for (const TGroupItem &g : next.groups) {
      cache_->StoreGroupItem(kAlice, g);
    }
    cache_->StoreContactItem(kAlice, next.users[0]);
    cache_->AbandonContactList();
    // A silent relogin ignores the items; its list end finds nothing to store.
    EXPECT_FALSE(cache_->ContactListComplete(kAlice));
    break;
  case Failure::ProcessEnds:
    for (const TGroupItem &g : next.groups) {
      cache_->StoreGroupItem(kAlice, g);
    }
    cache_->StoreContactItem(kAlice, next.users[0]);
    // Destroys the cache in the middle of a list. The items collected so far must vanish with it
    // and not be written out.
    cache_.reset();
    break;
  case Failure::WriteFailsMidway:
    // The old rows are deleted and the groups written before contact 300
    // fails.
    db_->Exec("CREATE TEMP TRIGGER Refuse300 BEFORE INSERT ON UserList WHEN NEW.ID = 300 "
              "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
    EXPECT_FALSE(Receive(*cache_, kAlice, next));
    db_->Exec("DROP TRIGGER temp.Refuse300");
    break;
  case Failure::DatabaseLocked:
    // Another program holds the write lock; no waiting in a test.
    sqlite3_busy_timeout(db_->Handle(), 0);
    other.Exec("BEGIN IMMEDIATE");
    EXPECT_FALSE(Receive(*cache_, kAlice, next));
    other.Exec("ROLLBACK");
    break;
  }
  // All four cases must end with the list from the first login, unchanged.
  EXPECT_EQ(Ids(Load(kAlice)), good);
  EXPECT_EQ(Count("UserList", "Userid", kAlice), 3);

  // The next complete list is stored as usual.
  TLocalContactCache fresh(db_.get());
  fresh.BeginContactList(kAlice);
  ASSERT_TRUE(Receive(fresh, kAlice, next));
  EXPECT_EQ(Ids(Load(kAlice)), (std::vector<std::int32_t>{1, 20, 0, 100, 300}));
}

INSTANTIATE_TEST_SUITE_P(Failures, ContactCacheFailureTest,
                         ::testing::Values(FailureCase{"LinkLost", Failure::LinkLost},
                                           FailureCase{"ProcessEnds", Failure::ProcessEnds},
                                           FailureCase{"WriteFailsMidway",
                                                       Failure::WriteFailsMidway},
                                           FailureCase{"DatabaseLocked", Failure::DatabaseLocked}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ContactCacheTest, TwoUsersOfOneInstallationKeepSeparateCaches) {
  ASSERT_TRUE(FirstLogin(kAlice, AliceList()));
  // Contact 100 is also in Alice's list, so rows must be told apart by owner and contact together.
  const ServerList bobs = {{Group(1, "朋友", 0)},
                           {ListedContact(0, 500, "阿强"), ListedContact(1, 100, "小明")}};
  ASSERT_TRUE(FirstLogin(kBob, bobs));
  // Bob's relogin with a shorter list touches only his rows.
  ASSERT_TRUE(Receive(*cache_, kBob, {{Group(1, "朋友", 0)}, {ListedContact(0, 500, "阿强")}}));

  EXPECT_EQ(Ids(Load(kAlice)), (std::vector<std::int32_t>{1, 10, 0, 100, 101, 102}));
  const Loaded bob = Load(kBob);
  EXPECT_EQ(Ids(bob), (std::vector<std::int32_t>{1, 0, 500}));
  EXPECT_EQ(bob.groups[0].GroupName, "朋友");

  // A list that another owner's items interrupt is not stored for the first.
  cache_->BeginContactList(kAlice);
  cache_->StoreGroupItem(kAlice, Group(1, "x", 0));
  // An item for Bob starts a new list under his name and discards what was collected for Alice.
  // Completing Alice's list then stores nothing, and Bob remains the owner of the list in
  // progress.
  cache_->StoreContactItem(kBob, ListedContact(0, 501, "y"));
  EXPECT_FALSE(cache_->ContactListComplete(kAlice));
  EXPECT_EQ(cache_->ListOwner(), std::optional<std::int32_t>(kBob));
  EXPECT_EQ(Ids(Load(kAlice)), (std::vector<std::int32_t>{1, 10, 0, 100, 101, 102}));
}

namespace {

// Sets the process's time zone for one scope (a POSIX rule, so no zone
// files are needed).
class ScopedTimeZone {
public:
  explicit ScopedTimeZone(const char *tz) {
    if (const char *old = std::getenv("TZ")) {
      // Copied into a string, since the pointer from getenv may become invalid once the variable
      // is set again.
      old_ = old;
    }
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  // Tells a variable that was unset from one that was empty, and calls tzset so that the C library
  // takes up the restored zone.
  ~ScopedTimeZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

private:
  std::optional<std::string> old_;
};

} // namespace

TEST(RecentContactsCutoff, IsTheCalendarDaySevenDaysBack) {
  // Local date and time of the call, and the expected cutoff day as text.
  struct Case {
    int y, mo, d, h, mi;
    const char *cutoff;
  };
  const Case anyZone[] = {
      {2024, 3, 15, 10, 0, "2024-03-08"},  {2024, 3, 15, 0, 0, "2024-03-08"},
      {2024, 3, 15, 23, 59, "2024-03-08"}, {2024, 3, 3, 12, 0, "2024-02-25"}, // leap February
      {2023, 3, 7, 12, 0, "2023-02-28"},   {2024, 1, 5, 8, 0, "2023-12-29"},
  };
  // Central European time changes on 2024-03-31 and 2024-10-27: seven times
  // 24 hours back from near midnight lands on the wrong day.
  const Case acrossClockChange[] = {
      {2024, 4, 1, 0, 30, "2024-03-25"},
      {2024, 11, 2, 23, 30, "2024-10-26"},
  };
  // In a POSIX rule the offset counts westward, so CET-1 is one hour ahead of UTC. M3.5.0 and
  // M10.5.0 stand for the last Sunday of March and of October.
  for (const char *tz : {"UTC0", "CET-1CEST,M3.5.0,M10.5.0/3"}) {
    ScopedTimeZone zone(tz);
    for (const Case &c : anyZone) {
      EXPECT_EQ(RecentContactsCutoffDate(LocalTime(c.y, c.mo, c.d, c.h, c.mi)), c.cutoff) << tz;
    }
  }
  ScopedTimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
  // Subtracting 168 hours from 2024-04-01 00:30 gives 2024-03-24 23:30, a day too early, because
  // the week had one hour less. From 2024-11-02 23:30 it gives 2024-10-27 00:30, a day too late.
  // The cutoff must therefore be worked out on calendar days.
  for (const Case &c : acrossClockChange) {
    EXPECT_EQ(RecentContactsCutoffDate(LocalTime(c.y, c.mo, c.d, c.h, c.mi)), c.cutoff);
  }
}

TEST_F(ContactCacheTest, TouchDropsEveryOwnersRowsFromBeforeTheCutoffDay) {
  // Now: 2024-03-15 10:00; rows before 2024-03-08 00:00 go.
  InsertRecent(10, kAlice, "2024-03-07T23:59:59");
  InsertRecent(11, kAlice, "2024-03-08T00:00:00");
  InsertRecent(12, kAlice, "2024-03-09T10:00:00"); // six days ago
  InsertRecent(20, kBob, "2024-03-01T12:00:00");   // another owner's
  InsertRecent(21, kBob, "2024-03-14T12:00:00");
  // Alice's touch cleans the table for all owners: her row 10, one second before the cutoff, and
  // Bob's row 20 both go. Row 11, exactly at midnight of the cutoff day, stays.
  cache_->TouchRecentContact(kAlice, 30);

  EXPECT_EQ(RecentRows(kAlice),
            (std::vector<std::pair<std::int32_t, std::string>>{{11, "2024-03-08T00:00:00"},
                                                               {12, "2024-03-09T10:00:00"},
                                                               {30, "2024-03-15T10:00:00"}}));
  EXPECT_EQ(cache_->RecentContacts(kBob), (std::vector<std::int32_t>{21}));
}

TEST_F(ContactCacheTest, RecentContactsAgeWithTheClock) {
  // A copy, because now_ is about to move and the later steps count from the original day.
  const auto today = now_;
  now_ = today - std::chrono::days(8);
  cache_->TouchRecentContact(kAlice, 40);
  now_ = today - std::chrono::days(6);
  cache_->TouchRecentContact(kAlice, 41);
  cache_->TouchRecentContact(kBob, 40);
  // Both remain for now: seen from six days before today, the touch of 40 is just two days old.
  EXPECT_EQ(cache_->RecentContacts(kAlice), (std::vector<std::int32_t>{40, 41}));

  now_ = today;
  cache_->TouchRecentContact(kAlice, 42);
  // With the clock at today, 40 is eight days old and past the cutoff, while 41 at six days stays.
  // Bob's own 40 was touched six days ago and stays too.
  EXPECT_EQ(cache_->RecentContacts(kAlice), (std::vector<std::int32_t>{41, 42}));
  EXPECT_EQ(cache_->RecentContacts(kBob), (std::vector<std::int32_t>{40}));

  // Opening a chat again refreshes the time in place: one row, same order.
  now_ = today + std::chrono::hours(1);
  cache_->TouchRecentContact(kAlice, 41);
  EXPECT_EQ(RecentRows(kAlice), (std::vector<std::pair<std::int32_t, std::string>>{
                                    {41, "2024-03-15T11:00:00"}, {42, "2024-03-15T10:00:00"}}));
}

TEST(ContactCacheMigration, RepeatedRowsOfAnOlderDatabaseKeepTheNewest) {
  test::TempDir dir("zv_contact_cache_migration");
  {
    // SQLite creates a missing database file but not its folder.
    fs::create_directories(dir / "data");
    Database old(ClientDatabaseFile(dir.path()));
    // Applies the first migration alone, which gives a schema that still accepts repeated rows.
    // The enclosing block closes this connection before OpenClientDatabase brings the file up to
    // date.
    ApplyMigrations(old, ClientMigrations().first(1));
    old.Exec("INSERT INTO UserList (ID, NickName, Userid) VALUES (100, 'old', 1), (100, 'new', 1), "
             "(100, 'other owner', 2);"
             "INSERT INTO GroupUser (id, Name, Userid) VALUES (1, 'a', 1), (1, 'b', 1);"
             "INSERT INTO ReceUser (userid, ClientID, Timer) VALUES "
             "(5, 1, '2024-03-01T00:00:00'), (5, 1, '2024-03-02T00:00:00');");
  }
  Database db = OpenClientDatabase(dir.path());
  TGroupList groups;
  TUserList users;
  TLocalContactCache cache(&db);
  cache.LoadContactCache(1, groups, users);
  ASSERT_EQ(users.Count(), 1u);
  // Of two rows with the same owner and contact, the one inserted later survives.
  EXPECT_EQ(users.Snapshot()[0].NickName, "new");
  ASSERT_EQ(groups.Count(), 1u);
  EXPECT_EQ(groups.Snapshot()[0].GroupName, "b");
  // The two rows for contact 5 became one. Their dates lie far back, yet the contact is listed,
  // because old rows are dropped on a touch and none has happened here.
  EXPECT_EQ(cache.RecentContacts(1), (std::vector<std::int32_t>{5}));
  TUserList others;
  cache.LoadContactCache(2, groups, others);
  // The same contact id under another owner is no repetition, so that row must survive the
  // clean-up.
  EXPECT_EQ(others.Count(), 1u);
}

// Without a database the whole interface must stay callable: storing does nothing, completing a
// list reports false, and the lists passed in remain empty.
TEST(ContactCacheWithoutDatabase, DoesNothing) {
  TLocalContactCache cache(nullptr);
  TGroupList groups;
  TUserList users;
  cache.LoadContactCache(kAlice, groups, users);
  cache.ClearContactCache(kAlice, groups, users);
  cache.StoreGroupItem(kAlice, Group(1, "g", 0));
  cache.StoreContactItem(kAlice, ListedContact(0, 100, "c"));
  EXPECT_FALSE(cache.ContactListComplete(kAlice));
  cache.TouchRecentContact(kAlice, 100);
  EXPECT_TRUE(cache.RecentContacts(kAlice).empty());
  EXPECT_EQ(groups.Count() + users.Count(), 0u);
}
