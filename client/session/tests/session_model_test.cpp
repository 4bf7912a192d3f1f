/*
 * Checks the session's data classes without a window or a network connection: contacts, groups,
 * search results, the local address, the user's own record and the place files. The user and group
 * lists are plain in-memory objects fed with records from the helpers below. FindUsersTest adds a
 * client database in a temporary folder, and its searcher id decides whose results are stored and
 * shown. The last tests read from a temporary folder that they fill themselves.
 */
#include "client/session/session_model.h"

#include "contact_list_test_support.h"
#include "session_test_rig.h"
#include "shared/base/gbk.h"
#include "shared/storage/client_database.h"

#include <fstream>
#include <gtest/gtest.h>

using namespace zarvelin;
using namespace zarvelin::testing;
using zarvelin::test::TempDir;
namespace fs = std::filesystem;

namespace {

TUserItem Item(std::int32_t id, std::string nick, std::int32_t position = 1) {
  TUserItem u;
  u.UserId = id;
  u.NickName = std::move(nick);
  u.Position = position;
  return u;
}

// A friend-info record of `kind` with the user's details filled in.
TUserInfo DetailedInfo(TFriendInfoKind kind, std::int32_t id, std::int32_t group,
                       std::uint8_t byte292) {
  TUserInfo i;
  i.Kind = Wire(kind);
  i.UserId = id;
  i.NickName = "新昵称";
  i.Ip = "10.0.0.9";
  i.State = "忙碌";
  i.GroupId = group;
  // One field serves two purposes. The tests expect it in Blocked for Added and Details, but for a
  // new AddedAsStranger in Position, with Blocked left at 0.
  i.BlockedOrValidation = byte292;
  i.Remark = "备注";
  // Not zero, so a test can tell whether the value was copied into an entry that had 0 before.
  i.StrangerKind = 2;
  return i;
}

} // namespace

TEST(UserList, OneRecordPerUserTheLaterWins) {
  TUserList list;
  list.PutItem(Item(7, "first"));
  list.PutItem(Item(8, "other"));
  // The second record for 7 replaces the first, so the count stays at 2.
  list.PutItem(Item(7, "second"));
  ASSERT_EQ(list.Count(), 2u);
  ASSERT_NE(list.FindUser(7), nullptr);
  EXPECT_EQ(list.FindUser(7)->NickName, "second");
  list.RemoveUser(7);
  // Removing an unknown id must change nothing: the count falls from 2 to 1 for id 7 alone.
  list.RemoveUser(99);
  EXPECT_EQ(list.FindUser(7), nullptr);
  EXPECT_EQ(list.Count(), 1u);
}

TEST(UserList, AddOrUpdateUserCreatesFromUserInfo) {
  TUserList list;
  std::vector<std::int32_t> hooked;
  // The hook collects ids, so the final comparison shows both that it ran for 42 and that it ran
  // once.
  list.SetContactEntryHook([&](const TUserItem &u) { hooked.push_back(u.UserId); });

  list.AddOrUpdateUser(DetailedInfo(TFriendInfoKind::Added, 42, 11, 3));
  TUserItem *u = list.FindUser(42);
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->NickName, "新昵称");
  EXPECT_EQ(u->State, "忙碌");
  EXPECT_EQ(u->GroupId, 11);
  EXPECT_EQ(u->Remark, "备注");
  EXPECT_EQ(u->StrangerKind, 2);
  EXPECT_EQ(u->Blocked, 3);
  EXPECT_EQ(u->Position, 3); // a new record takes byte 292 at offset 4
  EXPECT_EQ(u->Ip, "");      // the IP text is not part of the conversion
  EXPECT_EQ(hooked, std::vector<std::int32_t>{42});
}

TEST(UserList, StrangerKindNine) {
  TUserList list;
  // New stranger: group 2 whatever the record says, not blocked, and the
  // validation choice kept at offset 4.
  list.AddOrUpdateUser(DetailedInfo(TFriendInfoKind::AddedAsStranger, 5, 15, 1));
  ASSERT_NE(list.FindUser(5), nullptr);
  EXPECT_EQ(list.FindUser(5)->GroupId, 2);
  EXPECT_EQ(list.FindUser(5)->Blocked, 0);
  EXPECT_EQ(list.FindUser(5)->Position, 1);

  // Known blocked contact, kind 9 with group 2 set by the command handler:
  // moves into group 2 and is no longer blocked; offset 4 is kept.
  TUserItem known = Item(6, "old", 77);
  known.GroupId = 11;
  known.Blocked = 1;
  list.PutItem(known);
  list.AddOrUpdateUser(DetailedInfo(TFriendInfoKind::AddedAsStranger, 6, 2, 1));
  EXPECT_EQ(list.FindUser(6)->GroupId, 2);
  EXPECT_EQ(list.FindUser(6)->Blocked, 0);
  EXPECT_EQ(list.FindUser(6)->Position, 77);
}

TEST(UserList, UpdateUserTouchesOnlyKnownContacts) {
  TUserList list;
  int hooks = 0;
  list.SetContactEntryHook([&](const TUserItem &) { ++hooks; });
  // The id is unknown, so the record is dropped: no entry appears and the hook stays silent.
  list.UpdateUser(DetailedInfo(TFriendInfoKind::Details, 50, 11, 1));
  EXPECT_EQ(list.FindUser(50), nullptr);

  TUserItem known = Item(50, "old");
  known.StrangerKind = 0;
  list.PutItem(known);
  list.UpdateUser(DetailedInfo(TFriendInfoKind::Details, 50, 12, 3));
  EXPECT_EQ(list.FindUser(50)->NickName, "新昵称");
  EXPECT_EQ(list.FindUser(50)->GroupId, 12);
  EXPECT_EQ(list.FindUser(50)->Blocked, 3);
  EXPECT_EQ(list.FindUser(50)->StrangerKind, 0); // only AddOrUpdateUser copies it
  EXPECT_EQ(hooks, 0);
}

TEST(GroupList, FindByNameIgnoresBlanksButNotCase) {
  TGroupList groups;
  groups.AddGroup(Group(11, "同事"));
  groups.AddGroup(Group(12, "Friends"));
  // Blanks are ignored at both ends of the name; an empty name finds no group.
  ASSERT_NE(groups.FindGroupByName("  同事 "), nullptr);
  EXPECT_EQ(groups.FindGroupByName("  同事 ")->GroupId, 11);
  EXPECT_EQ(groups.FindGroupByName("friends"), nullptr);
  EXPECT_EQ(groups.FindGroupByName(""), nullptr);

  // UpdateGroup changes known groups and never creates one. AddGroup with a known id replaces that
  // group, so the count stays at 2 below.
  groups.UpdateGroup(Group(99, "nobody"));
  EXPECT_EQ(groups.FindGroup(99), nullptr);
  groups.AddGroup(Group(11, "新同事"));
  EXPECT_EQ(groups.Count(), 2u);
  EXPECT_EQ(groups.FindGroup(11)->GroupName, "新同事");
  groups.RemoveGroup(11);
  EXPECT_EQ(groups.FindGroup(11), nullptr);
}

TEST(GroupList, ChoicesOfferGroupOneAndOwnGroupsAboveTen) {
  TGroupList groups;
  // The ids lie on both sides of the limit: 10 is left out and 11 is offered, and of the ids up to
  // 10 only 1 gets through.
  for (std::int32_t id : {-1, 1, 2, 3, 5, 9, 10, 11, 20}) {
    groups.AddGroup(Group(id, "g" + std::to_string(id)));
  }
  EXPECT_EQ(GroupChoiceNames(groups), (std::vector<std::string>{"g1", "g11", "g20"}));
}

class FindUsersTest : public ::testing::Test {
protected:
  FindUsersTest() : db(OpenClientDatabase(dir.path())) {}
  TFindResult Result(std::int32_t id, std::string name) {
    TFindResult r;
    r.UserId = id;
    r.LoginName = std::move(name);
    r.NickName = "昵称";
    r.Sex = "女";
    r.Age = 30;
    r.Province = "浙江";
    r.City = "杭州";
    r.State = "联机";
    r.HasVideo = true;
    r.AddWithoutValidation = true;
    return r;
  }
  // Members are built in this order and destroyed in reverse, so the folder exists before the
  // database opens in it and outlives the database.
  TempDir dir{"zv_session"};
  Database db;
  std::int32_t searcher = 100;
};

TEST_F(FindUsersTest, ResultsAreKeptPerSearcherAndClearedForAll) {
  // The id is asked for through a callback, so assigning to searcher switches the user without
  // building a new list.
  TFindUsersList list(&db, [this] { return searcher; });
  // A fixed date makes FindTime comparable on any day.
  list.SetToday([] { return std::string("2024-05-06"); });
  list.AddResult(Result(1, "anna"));
  list.AddResult(Result(2, "bert"));
  searcher = 200;
  list.AddResult(Result(3, "carl"));

  // OpenResults picks the rows of whoever is searching at that moment, so it is called again after
  // searcher changes: 200 sees carl, 100 sees anna and bert.
  list.OpenResults();
  ASSERT_EQ(list.Results().size(), 1u);
  EXPECT_EQ(list.Results()[0].LoginName, "carl");
  searcher = 100;
  list.OpenResults();
  ASSERT_EQ(list.Results().size(), 2u);
  const TFindUsersRow &row = list.Results()[0];
  EXPECT_EQ(row.UserID, 1);
  EXPECT_EQ(row.Nickname, "昵称");
  EXPECT_EQ(row.UserProv, "浙江");
  EXPECT_EQ(row.state, "联机");
  EXPECT_EQ(row.CanAddFriend, 1);
  EXPECT_TRUE(row.HaveVideoDevice);
  EXPECT_EQ(row.FindTime, "2024-05-06");

  // A lookup by name sees every searcher's rows; the video byte is not read.
  TFindResult found = list.FindByLoginName("carl");
  // The searcher is 100 here, while carl was added for 200.
  EXPECT_EQ(found.UserId, 3);
  EXPECT_EQ(found.City, "杭州");
  EXPECT_TRUE(found.AddWithoutValidation);
  EXPECT_FALSE(found.HasVideo);
  // UserId 0 is how an unknown name is reported.
  EXPECT_EQ(list.FindByLoginName("nobody").UserId, 0);

  // Called while 100 is searching, yet the rows of 200 must be gone as well.
  list.Clear();
  searcher = 200;
  list.OpenResults();
  EXPECT_TRUE(list.Results().empty());
}

TEST_F(FindUsersTest, NameWithQuotesIsDataNotSql) {
  TFindUsersList list(&db, [] { return 1; });
  list.AddResult(Result(5, "x' OR '1'='1"));
  list.AddResult(Result(6, "plain"));
  EXPECT_EQ(list.FindByLoginName("x' OR '1'='1").UserId, 5);
  // Pasted into the query text, this name would make the condition true for all rows and return
  // some user. Handled as data it equals no login name, so the id is 0.
  EXPECT_EQ(list.FindByLoginName("' OR '1'='1").UserId, 0);
}

TEST(LocalIP, LastOfTheFirstElevenNotLoopback) {
  EXPECT_EQ(PickLocalIP({}), "");
  // A loopback address is still the answer when there is no other.
  EXPECT_EQ(PickLocalIP({"127.0.0.1"}), "127.0.0.1");
  EXPECT_EQ(PickLocalIP({"127.0.0.1", "10.1.1.1", "192.168.1.2", "127.0.1.1"}), "192.168.1.2");
  std::vector<std::string> many;
  for (int i = 1; i <= 12; ++i) {
    many.push_back("10.0.0." + std::to_string(i));
  }
  EXPECT_EQ(PickLocalIP(many), "10.0.0.11");
}

TEST(ClientUser, ProfileStartsEmptyAndStateTextIsCut) {
  TempDir dir{"zv_session"};
  TClientUser user(dir.path(), nullptr, {});
  EXPECT_EQ(user.UserID, 0);
  EXPECT_TRUE(user.LoginName.empty());
  EXPECT_EQ(user.ClientVersion(), 100);
  // Twelve characters of two GBK bytes each; ten of them, 20 bytes, are kept.
  user.SetStateText("一二三四五六七八九十一二"); // 24 GBK bytes
  EXPECT_EQ(user.StateText, "一二三四五六七八九十");
}

TEST(Places, ProvincesAndCitiesFromDataFiles) {
  TempDir dir{"zv_session"};
  fs::create_directories(dir.path() / "data");
  // The files hold GBK text with CRLF line ends. The empty line at the end must not become a
  // province.
  std::ofstream(dir.path() / "data" / "Prov.dat", std::ios::binary)
      << Utf8ToGbk("浙江\r\n江苏\r\n\r\n");
  std::ofstream(dir.path() / "data" / "浙江.dat", std::ios::binary)
      << Utf8ToGbk("杭州\r\n宁波\r\n");
  // This file is where "../secret" would lead from the data folder, so the empty answer below
  // shows that the name was refused, not that the file was absent.
  std::ofstream(dir.path() / "secret.dat", std::ios::binary) << "x\n";

  EXPECT_EQ(ReadProvinces(dir.path()), (std::vector<std::string>{"浙江", "江苏"}));
  EXPECT_EQ(ReadCities(dir.path(), "浙江"), (std::vector<std::string>{"杭州", "宁波"}));
  // A listed province without a file of its own gives an empty list, not an error.
  EXPECT_TRUE(ReadCities(dir.path(), "江苏").empty());
  for (const char *bad : {"../secret", "..", "a/b", "..\\secret", ""}) {
    EXPECT_TRUE(ReadCities(dir.path(), bad).empty()) << bad;
  }
}
