// The find window's decisions: pages, texts, sorting, the 30-second rule,
// and what adding a user sends; and the window on 25 rows.
#include "client/session/find_users.h"
#include "client/session/forms/find_form.h"
#include "session_test_rig.h"
#include "shared/protocol/command_codes.h"
#include "shared/protocol/packet.h"
#include "shared/storage/client_database.h"
#include "test_artifacts.h"

#include <QPushButton>
#include <QTabWidget>
#include <QTreeWidget>

#include <gtest/gtest.h>

namespace zarvelin {
namespace {

using zarvelin::test::TempDir;

// The number n goes into the id, login name, nickname and age, so a failed check shows at once
// which row it met: Row(21) is user21 with id 20021 and age 21.
TFindUsersRow Row(int n, const std::string &state = "联机") {
  TFindUsersRow r;
  r.UserID = 20000 + n;
  r.LoginName = "user" + std::to_string(n);
  r.Nickname = "昵称" + std::to_string(n);
  r.Sex = "男";
  r.Age = n;
  r.UserProv = "prov";
  r.UserCity = "city";
  r.state = state;
  return r;
}

// Numbering starts at 1, so with ten rows to a page the third page begins with user21.
std::vector<TFindUsersRow> Rows(int n) {
  std::vector<TFindUsersRow> rows;
  for (int i = 1; i <= n; ++i) {
    rows.push_back(Row(i));
  }
  return rows;
}

TEST(FindPager, PagesAndButtons) {
  TFindController c(TFindEnv{});
  c.ResultsArrived(10, Rows(7));
  // The first argument of ResultsArrived is the page size: 7 rows at 10 a page fit on one page.
  EXPECT_EQ(c.Page.PageCount, 1);
  EXPECT_EQ(c.CurrentItems().size(), 7u);
  // Read over the whole test, the first flag is set whenever there are rows, the second when an
  // earlier page exists and the third when a later one does.
  EXPECT_EQ(PageButtonsOf(c.Page), (TPageButtons{true, false, false}));

  // New results replace the old ones: 25 rows give 3 pages, while 7 and 25 kept together would
  // give 4.
  c.ResultsArrived(10, Rows(25));
  EXPECT_EQ(c.Page.PageCount, 3);
  EXPECT_EQ(PageButtonsOf(c.Page), (TPageButtons{true, false, true}));
  c.NextPage();
  c.NextPage();
  c.NextPage(); // stays on the last page
  EXPECT_EQ(c.Page.Current, 3);
  const auto items = c.CurrentItems();
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(items.front().Caption, "user21");
  EXPECT_EQ(items.back().Caption, "user25");
  EXPECT_EQ(PageButtonsOf(c.Page), (TPageButtons{true, true, false}));

  // The pager stood on page 3 when the empty result came. It must not go on reading from row 21 of
  // a list that has no rows.
  c.ResultsArrived(10, {});
  EXPECT_EQ(PageButtonsOf(c.Page), (TPageButtons{false, false, false}));
  EXPECT_TRUE(c.CurrentItems().empty());
}

TEST(FindListText, StatesAndPlace) {
  // An invisible user is shown exactly like a disconnected one, so the list does not give the
  // invisibility away. A state without a translation of its own, such as the busy one, passes
  // through unchanged.
  EXPECT_EQ(FindStateText("隐身"), "离线");
  EXPECT_EQ(FindStateText("断开"), "离线");
  EXPECT_EQ(FindStateText("联机"), "在线");
  EXPECT_EQ(FindStateText("忙碌"), "忙碌");
  EXPECT_EQ(FindListItemOf(Row(7)),
            (TFindListItem{"user7", {"昵称7", "男", "7", "prov-city", "在线"}}));
}

TEST(FindSorting, TextOrderAndMarks) {
  // The age header starts with a mark, as if that column had been sorted before. The first sort,
  // on another column, has to remove it.
  std::vector<std::string> headers{"用户名", "昵称", "性别", "年龄▼", "来自", "状态"};
  std::vector<TFindListItem> items{FindListItemOf(Row(20)), FindListItemOf(Row(100)),
                                   FindListItemOf(Row(3))};
  SortFindColumn(headers, items, 0);
  EXPECT_EQ(headers[3], "年龄") << "the other header loses its mark";
  EXPECT_EQ(headers[0], "用户名▲");
  SortFindColumn(headers, items, 3);
  EXPECT_EQ(headers[0], "用户名");
  EXPECT_EQ(headers[3], "年龄▲");
  EXPECT_EQ(items[0].SubItems[2], "100") << "text order: 100 before 20";
  EXPECT_EQ(items[1].SubItems[2], "20");
  EXPECT_EQ(items[2].SubItems[2], "3");
  // Sorting the same column again turns the direction round. The call receives nothing but the
  // headers and the items, so the mark in the header text is what carries the direction from one
  // click to the next.
  SortFindColumn(headers, items, 3);
  EXPECT_EQ(headers[3], "年龄▼");
  EXPECT_EQ(items[0].SubItems[2], "3");
  std::vector<TFindListItem> none;
  SortFindColumn(headers, none, 1);
  EXPECT_EQ(headers[1], "昵称") << "an empty list is not sorted";
}

// Keeps the requests instead of sending them. The tests check their fields and also build packets
// from them, so the sizes on the wire are covered without a connection.
class FakeFindRequests : public TFindRequests {
public:
  void FindUsers(const TFindRequest &r) override { finds.push_back(r); }
  void FriendOperation(const TFriendOperation &r) override { ops.push_back(r); }
  void AddFriend(const TAddFriendRequest &r) override { adds.push_back(r); }
  std::vector<TFindRequest> finds;
  std::vector<TFriendOperation> ops;
  std::vector<TAddFriendRequest> adds;
};

// A logged-in user with two groups, 1 and 11, and a controller environment whose outward calls all
// end in the fixture. The callbacks capture the fixture, so a controller must not outlive it; the
// tests keep theirs as locals.
class FindControllerTest : public ::testing::Test {
protected:
  FindControllerTest() : db(OpenClientDatabase(dir.path())), user(dir.path(), &db) {
    user.UserID = 10001;
    user.LoginName = "alice";
    user.Nickname = "爱丽丝";
    user.Province = "北京";
    user.City = "海淀";
    TGroupItem g;
    g.GroupId = 1;
    g.GroupName = "我的好友";
    user.GroupList.AddGroup(g);
    g.GroupId = 11;
    g.GroupName = "同事";
    user.GroupList.AddGroup(g);
    env.User = &user;
    env.Requests = &requests;
    env.Time = &clock;
    // The right is read at each call and not copied at construction, so a test can grant it while
    // the controller lives.
    env.SearchRight = [this] { return right; };
    env.Message = [this](const std::string &m) { messages.push_back(m); };
    // Answers at once, inside the call, with whatever the test has put in answer. An empty
    // optional plays the user cancelling the validation dialog.
    env.AskValidation = [this](const std::string &name, const std::vector<std::string> &groups,
                               std::function<void(std::optional<TValidationAnswer>)> done) {
      asked.push_back(name);
      offered = groups;
      done(answer);
    };
  }
  // Puts one person into the user's list of found users, where AddSelected looks the login name
  // up. The last argument decides the way on: true leads to a direct friend operation, false to a
  // request with a validation text.
  void Found(std::int32_t id, const std::string &login, bool anyone) {
    TFindResult r;
    r.UserId = id;
    r.LoginName = login;
    r.NickName = "鲍勃";
    r.AddWithoutValidation = anyone;
    user.FindUsersList.AddResult(r);
  }

  // Members are built in this order and destroyed in reverse: the folder must exist before the
  // database opens in it, and the user takes the address of the database. Reordering them would
  // break the constructor.
  TempDir dir{"zv_find"};
  Database db;
  TClientUser user;
  FakeFindRequests requests;
  ManualClock clock;
  std::int32_t right = 1;
  std::vector<std::string> messages;
  std::vector<std::string> asked;
  std::vector<std::string> offered;
  std::optional<TValidationAnswer> answer;
  TFindEnv env;
};

TEST_F(FindControllerTest, SearchRightAndThirtySecondRule) {
  right = 0;
  TFindController c(env);
  EXPECT_FALSE(c.Search(SeeWhoIsOnlineRequest()));
  EXPECT_EQ(messages, std::vector<std::string>{kNoSearchRightText});
  right = 1;
  // The refusal above did not start the waiting time, for this search passes with the clock
  // unmoved.
  EXPECT_TRUE(c.Search(SeeWhoIsOnlineRequest()));
  // Refused tries do not restart the count either. It runs from the accepted search: 10 s and 30 s
  // are refused, 31 s passes. Counted from the last refusal, only 1 s would have gone by.
  clock.Advance(10000);
  EXPECT_FALSE(c.Search(SeeWhoIsOnlineRequest()));
  clock.Advance(20000); // 30 s: not yet more than 30 s
  EXPECT_FALSE(c.Search(SeeWhoIsOnlineRequest()));
  clock.Advance(1000);
  EXPECT_TRUE(c.Search(SeeWhoIsOnlineRequest()));
  // Of the five calls on this controller only the two accepted ones reached the requests.
  ASSERT_EQ(requests.finds.size(), 2u);
  EXPECT_EQ(BuildClientPacket(cmdFindUsers, requests.finds[0]).size(), 123u);
  const TFindRequest &online = requests.finds[0];
  EXPECT_TRUE(online.OnlineOnly);
  EXPECT_EQ(online.MinAge, 0);
  EXPECT_EQ(online.MaxAge, 200);
  EXPECT_EQ(online.Name, "");
  // Another window keeps its own rule.
  TFindController other(env);
  EXPECT_TRUE(other.Search(SeeWhoIsOnlineRequest()));
}

TEST_F(FindControllerTest, SearchRequestFromTheBoxes) {
  // Covers the clean-up of the boxes: blanks around name and e-mail are cut, the "不限" entry
  // becomes an empty field, meaning no restriction, and an upper age of 250 passes as it is.
  TFindSearchInput in;
  in.Nickname = "  bob ";
  in.Sex = "不限";
  in.Province = "不限";
  in.City = "杭州";
  in.Email = " b@x ";
  in.MinAge = 18;
  in.MaxAge = 250;
  in.CameraOnly = true;
  const TFindRequest r = BuildFindRequest(in);
  EXPECT_EQ(r.Name, "bob");
  EXPECT_EQ(r.Sex, "");
  EXPECT_EQ(r.Province, "");
  EXPECT_EQ(r.City, "杭州");
  EXPECT_EQ(r.Email, "b@x");
  EXPECT_EQ(r.MaxAge, 250);
  EXPECT_TRUE(r.WithCamera);
  in.Sex = "女";
  EXPECT_EQ(BuildFindRequest(in).Sex, "女");
}

TEST_F(FindControllerTest, AddSelectedByContactAndValidation) {
  TFindController c(env);
  c.AddSelected("");
  EXPECT_EQ(messages, std::vector<std::string>{kSelectUserText});

  // The person is in both lists: the found users give the id for the login name, and the contact
  // list, with a group other than 2, stops the adding.
  Found(10002, "bob", false);
  TUserItem bob;
  bob.UserId = 10002;
  bob.NickName = "鲍勃";
  bob.GroupId = 5;
  user.UserList.PutItem(bob);
  c.AddSelected("bob");
  EXPECT_EQ(messages.back(), "“鲍勃”已经在您的联系人中了！");
  EXPECT_TRUE(requests.ops.empty());
  EXPECT_TRUE(asked.empty());

  // A stranger (group 2) goes on: validation, cancelled.
  bob.GroupId = 2;
  // Putting an item with the same id replaces bob's entry, so he now counts as a stranger.
  user.UserList.PutItem(bob);
  c.AddSelected("bob");
  EXPECT_EQ(asked, std::vector<std::string>{"bob"});
  EXPECT_EQ(offered, (std::vector<std::string>{"我的好友", "同事"}));
  // The answer is still empty, so the name is asked about but nothing is sent.
  EXPECT_TRUE(requests.adds.empty());

  // Confirmed: 157 bytes of kind 2.
  answer = TValidationAnswer{std::string(60, 'v'), "同事"};
  c.AddSelected("bob");
  ASSERT_EQ(requests.adds.size(), 1u);
  const TAddFriendRequest &r = requests.adds[0];
  EXPECT_EQ(r.Kind, 2);
  EXPECT_EQ(r.RequesterId, 10001);
  EXPECT_EQ(r.TargetId, 10002);
  EXPECT_EQ(r.RequesterLoginName, "alice");
  EXPECT_EQ(r.ValidationText, std::string(50, 'v'));
  EXPECT_EQ(r.GroupId, 11);
  const auto packet = BuildClientPacket(cmdAddFriend, r);
  EXPECT_EQ(packet.size(), 157u);
  EXPECT_EQ(EncodeRecord(r)[139], 2);

  // One who accepts anyone: 101 bytes of kind 1, group 1.
  Found(10003, "carol", true);
  // The validation answer naming the second group is still set, yet the operation carries group 1:
  // for somebody who accepts anyone the question is not asked.
  c.AddSelected("carol");
  ASSERT_EQ(requests.ops.size(), 1u);
  EXPECT_EQ(requests.ops[0].Kind, 1);
  EXPECT_EQ(requests.ops[0].OtherUserId, 10003);
  EXPECT_EQ(requests.ops[0].Name, "carol");
  EXPECT_EQ(requests.ops[0].GroupId, 1);
  EXPECT_EQ(BuildClientPacket(cmdFriendOperation, requests.ops[0]).size(), 101u);
  // A name that is not among the found users sends nothing, so the count stays at one.
  c.AddSelected("nobody");
  EXPECT_EQ(requests.ops.size(), 1u);
}

TEST_F(FindControllerTest, AddByLoginName) {
  TFindController c(env);
  // Adding by name needs no earlier search, so the other user's id is unknown and goes out as 0,
  // with the trimmed name standing in for it. An unknown group name falls back to group 1.
  c.AddByName(" dave ", "同事");
  c.AddByName("erin", "没有这个组");
  ASSERT_EQ(requests.ops.size(), 2u);
  const TFriendOperation &op = requests.ops[0];
  EXPECT_EQ(op.Kind, 2);
  EXPECT_EQ(op.UserId, 10001);
  EXPECT_EQ(op.OtherUserId, 0);
  EXPECT_EQ(op.Name, "dave");
  EXPECT_EQ(op.GroupId, 11);
  // The text field begins with its length, and "dave" has four bytes.
  EXPECT_EQ(EncodeRecord(op)[12], 4) << "the login name's field at 12";
  EXPECT_EQ(requests.ops[1].GroupId, 1);
}

TEST_F(FindControllerTest, WindowShowsTwentyFiveRowsOnThreePages) {
  TFindFormEnv fe;
  fe.Find = env;
  fe.AppDir = dir.path();
  auto *form = new TfrmFind(fe);
  form->show();
  form->PageControl1->setCurrentIndex(2); // the list page, as a search shows it
  form->ShowResults(10, Rows(25));
  EXPECT_EQ(form->ListView1->topLevelItemCount(), 10);
  EXPECT_FALSE(form->btnPrior->isEnabled());
  // Two clicks lead from page 1 to page 3, which holds the 5 rows left over from 25.
  form->btnNext->click();
  form->btnNext->click();
  EXPECT_EQ(form->ListView1->topLevelItemCount(), 5);
  EXPECT_EQ(form->ListView1->topLevelItem(0)->text(0), "user21");
  EXPECT_FALSE(form->btnNext->isEnabled());
  // Only the rows of the shown page are sorted. Had all 25 ages been sorted as text (1, 10, 11 and
  // so on), the third page would begin with 5 and not with 21.
  form->HeaderClick(3);
  EXPECT_EQ(form->ListView1->headerItem()->text(3), "年龄▲");
  EXPECT_EQ(form->ListView1->topLevelItem(0)->text(3), "21");
  EXPECT_TRUE(testing::SaveWindowPicture(*form, "find_window"));
  // The window goes before the fixture, whose user, requests and clock it was given pointers to.
  delete form;
}

} // namespace
} // namespace zarvelin
