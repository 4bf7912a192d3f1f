// The contract against the demo data, through the client library
// (TAppServerConnection and AppServerApi) over loopback.
#include "app_server_test_util.h"
#include "shared/appserver/app_server_api.h"
#include "shared/base/gbk.h"
#include "shared/base/hex_text.h"

namespace zarvelin::appserver {
namespace {

constexpr std::int32_t kAlice = 10001;
using test::kAliceHash;

// Each test gets its own server with fresh demo data and a connection logged in as alice, so
// changes made by one test don't reach the next.
class AppServerContract : public ::testing::Test {
protected:
  void SetUp() override {
    server = test::StartDemoServer();
    // A fatal failure in SetUp makes the framework skip the test body, so the tests can use
    // `server` without checking it again.
    ASSERT_NE(server, nullptr);
    connection = std::make_unique<TAppServerConnection>("127.0.0.1", server->Port());
    api = std::make_unique<AppServerApi>(*connection);
    test::LogIn(*connection, "alice", kAliceHash);
    // Removes the login from the log, so a test that reads it finds only its own requests.
    server->ClearLog();
  }
  // Opens one page of alice's messages and returns the total that matches the filters, not the
  // number of rows on the page. The rows are fetched afterwards with MessageDataSet.
  std::int32_t Messages(std::int32_t length, std::int32_t page, const std::string &keyword,
                        const std::string &visitor) {
    // OpenMessageAdo takes these by reference and may write to them, so it gets copies and callers
    // can pass literals.
    std::string k = keyword, v = visitor;
    return api->OpenMessageAdo(length, page, "alice", k, 1, v);
  }
  // Members are destroyed in reverse order: first the api, then the connection it was built on,
  // then the server.
  std::unique_ptr<ApplicationServer> server;
  std::unique_ptr<TAppServerConnection> connection;
  std::unique_ptr<AppServerApi> api;
};

TEST_F(AppServerContract, LoginNeedsTheMatchingHashInAnyCase) {
  const auto rows = api->LoginDataSet("alice", kAliceHash);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].LoginName, "alice");
  EXPECT_EQ(rows[0].NickName, "爱丽丝");
  EXPECT_EQ(rows[0].BaseID, 9);
  EXPECT_EQ(rows[0].UserID, kAlice);
  // The login name and the hash both match without regard to case.
  EXPECT_EQ(api->LoginDataSet("ALICE", "7ABDCCBEA8473767E91378E37850D296").size(), 1u);
  // A hash that agrees only in its tail fails like an empty one. A failed login shows as an empty
  // row set, not as an exception.
  EXPECT_TRUE(api->LoginDataSet("alice", "0bdccbea8473767e91378e37850d296").empty());
  EXPECT_TRUE(api->LoginDataSet("alice", "").empty());
  EXPECT_TRUE(api->LoginDataSet("nobody", kAliceHash).empty());
}

TEST_F(AppServerContract, MessagesArePagedNewestFirstAndFiltered) {
  EXPECT_EQ(Messages(20, 1, "", ""), 45);
  const auto first = api->MessageDataSet();
  ASSERT_EQ(first.size(), 20u);
  for (std::size_t i = 1; i < first.size(); ++i) {
    // The times are text in year-first form, so comparing strings compares times. Equal times may
    // stand next to each other.
    EXPECT_GE(first[i - 1].MessageSendTime, first[i].MessageSendTime);
  }
  for (const TMessageRow &m : first) {
    EXPECT_TRUE(m.MessageSend == "alice" || m.MessageReceiver == "alice");
    // The content is hex with two digits to a byte, and the length counts bytes.
    EXPECT_EQ(m.MessageLength * 2, static_cast<std::int32_t>(m.MessageContent.size()));
  }
  EXPECT_EQ(Messages(20, 3, "", ""), 45);
  // 45 messages at 20 to a page leave 45 - 2 * 20 = 5 for page 3, while the returned total stays
  // 45 whatever the page.
  EXPECT_EQ(api->MessageDataSet().size(), 5u);

  // A keyword travels as the hex of its GBK bytes. These two characters take two bytes each: C4 E3
  // and BA C3.
  const std::string nihao = BytesToHex(Utf8ToGbk("你好"));
  ASSERT_EQ(nihao, "C4E3BAC3");
  const std::int32_t withKeyword = Messages(20, 1, nihao, "");
  EXPECT_GT(withKeyword, 0);
  // With the check above, this proves that the filter both found something and left something out.
  // An ignored keyword would give 45.
  EXPECT_LT(withKeyword, 45);
  for (const TMessageRow &m : api->MessageDataSet()) {
    EXPECT_NE(GbkToUtf8(*HexToBytes(m.MessageContent)).find("你好"), std::string::npos);
  }
  const std::int32_t withVisitor = Messages(20, 1, "", "5001");
  EXPECT_GT(withVisitor, 0);
  EXPECT_LT(withVisitor, 45);
  // The two filters apply together, so the result can't exceed the smaller of the single counts.
  EXPECT_LE(Messages(20, 1, nihao, "5001"), std::min(withKeyword, withVisitor));
}

TEST_F(AppServerContract, ByRefValuesComeBackAndTheMarksFollowTheContract) {
  std::int32_t length = 20, page = 2;
  // Lower case on purpose: the keyword has to come back exactly as sent, not in the upper case
  // that stored answers are given.
  std::string keyword = "c4e3", visitor = "5002";
  api->OpenMessageAdo(length, page, "alice", keyword, 1, visitor);
  EXPECT_EQ(length, 20);
  EXPECT_EQ(page, 2);
  EXPECT_EQ(keyword, "c4e3");
  EXPECT_EQ(visitor, "5002");
  const auto log = server->Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].name, "OpenMessageAdo");
  // Length, page, keyword and visitor are marked as by reference. The login name in third place
  // and the constant in fifth go by value.
  EXPECT_EQ(log[0].byRef, (std::vector<bool>{true, true, false, true, false, true}));
  // The fifth argument is always 1.
  EXPECT_EQ(log[0].values[4], Value::Integer(1));
}

TEST_F(AppServerContract, APageBelongsToItsConnection) {
  EXPECT_EQ(Messages(20, 1, "", ""), 45);
  EXPECT_EQ(api->MessageDataSet().size(), 20u);
  TAppServerConnection second("127.0.0.1", server->Port());
  test::LogIn(second, "alice", kAliceHash);
  AppServerApi other(second);
  // The opened page is kept with the connection, not with the user. The same user on a second
  // connection has opened none and gets an empty set instead of an error.
  EXPECT_TRUE(other.MessageDataSet().empty());
  EXPECT_TRUE(other.WebUserDataSet().empty());
  // Reading doesn't use the page up, and the second connection's requests have not disturbed it.
  EXPECT_EQ(api->MessageDataSet().size(), 20u);
}

TEST_F(AppServerContract, VisitorsAndTheirChats) {
  std::int32_t user = kAlice, page = 2, size = 10;
  // As with messages, the result is the total. With 12 visitors and 10 to a page, page 2 holds the
  // remaining 2.
  EXPECT_EQ(api->GetWebUser(user, page, size), 12);
  const auto visitors = api->WebUserDataSet();
  ASSERT_EQ(visitors.size(), 2u);
  EXPECT_FALSE(visitors[0].LastTimer.empty());
  const auto chats = api->WebTimerDataSet(5001);
  ASSERT_FALSE(chats.empty());
  for (const TWebTimerRow &c : chats) {
    EXPECT_EQ(c.WebUserID, 5001);
    // The comparison is strict, so a chat whose two ids are equal would fail.
    EXPECT_LT(c.BeginUserID, c.endUserID);
  }
  // A visitor without chats gives an empty set, not an error.
  EXPECT_TRUE(api->WebTimerDataSet(5002).empty());
}

TEST_F(AppServerContract, AnswersAreAddedEditedAndDeleted) {
  std::int32_t user = kAlice;
  std::string issue = "c4e3", text = "BAC3";
  const std::int32_t id = api->AppendAnswer(user, issue, text);
  EXPECT_GT(id, 0);
  const auto rows = api->AnswerDataSet(kAlice);
  // The new row is looked up by its id, since alice already has answers in the demo data.
  auto it = std::find_if(rows.begin(), rows.end(), [id](const auto &r) { return r.ID == id; });
  ASSERT_NE(it, rows.end());
  // The issue was sent as "c4e3" and is stored as "C4E3".
  EXPECT_EQ(*it, (TAnswerRow{id, kAlice, "C4E3", "BAC3", 0}));

  // Three digits are not whole bytes, so the text is refused. The refusal is the result 0, where a
  // successful append returns the new id, and nothing is thrown.
  std::string bad = "ABC";
  EXPECT_EQ(api->AppendAnswer(user, bad, text), 0);

  std::string edited = "C1C2";
  // No answer has this id, so the edit reports 0 and leaves the data as it was.
  EXPECT_EQ(api->EditAnswer(987654, user, issue, edited), 0);
  EXPECT_NE(api->EditAnswer(id, user, issue, edited), 0);
  EXPECT_NE(api->DeleteAnswer(id), 0);
  EXPECT_EQ(api->DeleteAnswer(id), 0);
  // One append and one delete cancel out, so an equal count also shows that the refused append and
  // the edits added no row.
  EXPECT_EQ(server->Data().answers.size(), DemoAppFixture().answers.size());
}

TEST_F(AppServerContract, StaffChangesAndTheirRefusals) {
  std::int32_t base = 9;
  // The expected results are 0 for done, 1 for a base and user that don't go together, 2 for an
  // unknown login, and 3 for adding someone already listed or removing someone who isn't.
  struct Step {
    bool add;
    std::string login;
    std::int32_t base, user, result;
  };
  // The steps share one server, so their order matters: the second add gives 3 only because the
  // first succeeded. The third gives 1 although carol is already listed, so the user is checked
  // before the duplicate.
  const std::vector<Step> steps = {
      {true, "carol", 9, kAlice, 0},  {true, "carol", 9, kAlice, 3},  {true, "carol", 9, 10002, 1},
      {true, "carol", 77, kAlice, 1}, {true, "nobody", 9, kAlice, 2}, {false, "dave", 9, kAlice, 3},
      {false, "carol", 9, kAlice, 0}, {false, "carol", 9, kAlice, 3},
  };
  for (const Step &s : steps) {
    SCOPED_TRACE(s.login + (s.add ? " add" : " remove"));
    // The call takes the login by non-const reference and the steps are const, so each needs a
    // copy.
    std::string login = s.login;
    base = s.base;
    EXPECT_EQ(s.add ? api->AddWebBaseUserList(base, login, s.user)
                    : api->DeleteWebBaseUserList(base, login, s.user),
              s.result);
  }
  std::string carol = "carol";
  base = 9;
  // The steps ended with carol removed, so this add starts afresh and has to succeed again.
  ASSERT_EQ(api->AddWebBaseUserList(base, carol, kAlice), 0);
  std::vector<std::string> staff;
  for (const TLoginRow &r : api->UserInfoDataSet(kAlice, kAlice)) {
    staff.push_back(r.LoginName);
  }
  EXPECT_EQ(staff, (std::vector<std::string>{"alice", "bob", "carol"}));
}

TEST_F(AppServerContract, StaffRowsLackUserIdAndFriendRowsLackBaseId) {
  // The field names are read from the raw answer because a typed row has both BaseID and UserID as
  // members and would hide a column that was not sent.
  const auto names = [](const OpenAnswer &a) {
    std::vector<std::string> n;
    for (const Field &f : a.fields) {
      n.push_back(f.name);
    }
    return n;
  };
  const OpenAnswer staff =
      connection->Open("BaseUserListDataSetProvider", {{"TempManageID", Value::Integer(kAlice)}});
  const OpenAnswer friends =
      connection->Open("FriendUserDataSetProvider", {{"TempkkkID", Value::Integer(kAlice)}});
  const std::vector<std::string> login = {"LoginName", "NickName", "UserProv", "UserCity",
                                          "UserEmail", "UserSex",  "birthday"};
  // Both answers share these seven columns in this order and differ only in the last one.
  auto withBase = login;
  withBase.push_back("BaseID");
  EXPECT_EQ(names(staff), withBase);
  EXPECT_EQ(staff.rows.size(), 2u);
  auto withUser = login;
  withUser.push_back("UserID");
  EXPECT_EQ(names(friends), withUser);
  EXPECT_EQ(friends.rows.size(), 3u);
  const auto typedFriends = api->FriendUserDataSet(kAlice);
  ASSERT_EQ(typedFriends.size(), 3u);
  EXPECT_EQ(typedFriends[1].LoginName, "carol");
  EXPECT_EQ(typedFriends[1].UserID, 10003);
  // The answer has no BaseID column, so the typed row keeps 0 there.
  EXPECT_EQ(typedFriends[1].BaseID, 0);
}

TEST_F(AppServerContract, AFixtureMessageMayCarryRawHexAndAClaimedLength) {
  std::string error;
  auto fixture = ParseAppFixture(R"({"users":[{"id":1,"name":"alice","password_md5":"a1"}],
      "messages":[
      {"time":"2026-01-02T03:04:05","sender":"alice","receiver":"5001","content_hex":"ff00aa",
       "length":9}]})",
                                 &error);
  ASSERT_TRUE(fixture) << error;
  auto own = test::StartDemoServer(*fixture);
  ASSERT_NE(own, nullptr);
  TAppServerConnection c("127.0.0.1", own->Port());
  // The fixture holds "a1", so this login also shows that fixture hashes match in either case.
  test::LogIn(c, "alice", "A1");
  AppServerApi a(c);
  std::int32_t length = 20, page = 1;
  std::string keyword, visitor;
  EXPECT_EQ(a.OpenMessageAdo(length, page, "alice", keyword, 1, visitor), 1);
  const auto rows = a.MessageDataSet();
  ASSERT_EQ(rows.size(), 1u);
  // FF00AA is three bytes, yet the length stays at the claimed 9: a length given in the fixture is
  // passed on and not worked out from the content.
  EXPECT_EQ(rows[0], (TMessageRow{"2026-01-02T03:04:05", "alice", "5001", "FF00AA", 9}));
}

// Questions and answers are kept as upper-case hex of even length, at most
// 10240 digits; anything else is refused.
TEST(AppServerAnswerHex, KeptInUpperCaseWithinTheRules) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
  };
  // An empty text is valid and stays empty, which differs from a refusal. 10242 is the next even
  // length after 10240, so that case fails for its size and not for an odd digit.
  const std::vector<Case> cases = {
      {"", ""},
      {"c4e3", "C4E3"},
      {"09afAF", "09AFAF"},
      {"ABC", std::nullopt},
      {"zz", std::nullopt},
      {" 0A", std::nullopt},
      {"0A ", std::nullopt},
      {"0x0A", std::nullopt},
      {std::string(10240, 'a'), std::string(10240, 'A')},
      {std::string(10242, 'a'), std::nullopt},
  };
  for (const Case &c : cases) {
    // Only the first 16 characters go into the failure message, since some inputs run to ten
    // thousand digits.
    EXPECT_EQ(NormalizeAnswerHex(c.in), c.want) << '"' << c.in.substr(0, 16) << '"';
  }
}

} // namespace
} // namespace zarvelin::appserver
