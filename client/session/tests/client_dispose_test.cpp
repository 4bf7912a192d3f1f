// The reply handlers on their own: a session core with no server, each
// handler fed the record it decodes (or the raw body, through the link's
// dispatch table).
#include "client/session/client_dispose.h"

#include "contact_list_test_support.h"
#include "session_test_rig.h"
#include "shared/protocol/command_codes.h"

#include <gtest/gtest.h>

using namespace zarvelin;
using namespace zarvelin::testing;

namespace {

// Gives each test a fresh rig with a signed-in user. Tests call a handler directly with a record,
// or send bytes through Dispatch when decoding or the table's own rules matter.
class DisposeTest : public ::testing::Test {
protected:
  DisposeTest() {
    // The tests below use 500 as the user's own id; replies with another id must not change this
    // user.
    rig.User().UserID = 500;
    rig.User().LoginName = "alice";
    rig.User().Nickname = "爱丽丝";
  }
  TClientDispose &Dispose() { return rig.core->ClientDispose(); }
  // Runs a raw body through the link's dispatch table, as the reader does.
  bool Dispatch(std::uint8_t code, const std::vector<std::uint8_t> &body) {
    return rig.core->ClientRequest().Link().Handlers().Dispatch(code, body);
  }
  // Encodes a record to its wire form and copies it into the vector type that Dispatch above
  // takes.
  template <typename R> std::vector<std::uint8_t> Body(const R &r) {
    auto bytes = EncodeRecord(r);
    return {bytes.begin(), bytes.end()};
  }

  SessionRig rig;
};

// The nickname follows from the id, so User(0, 7) is "u7" at position 0.
TUserItem User(std::int32_t position, std::int32_t id) {
  TUserItem u;
  u.Position = position;
  u.UserId = id;
  u.NickName = "u" + std::to_string(id);
  return u;
}

} // namespace

TEST_F(DisposeTest, ItemAtPositionZeroStartsItsListAfresh) {
  Dispose().HandleGroupItem(Group(1, "我的好友", 0));
  Dispose().HandleGroupItem(Group(11, "同事", 1));
  Dispose().HandleUserItem(User(0, 7));
  Dispose().HandleUserItem(User(1, 8));
  // Id 7 comes a second time: the list keeps two users, while the tree is told of all three items.
  Dispose().HandleUserItem(User(2, 7));
  EXPECT_EQ(rig.User().GroupList.Count(), 2u);
  EXPECT_EQ(rig.User().UserList.Count(), 2u);
  EXPECT_EQ(rig.tree.groupNodes, (std::vector<std::int32_t>{1, 11}));
  EXPECT_EQ(rig.tree.contactEntries, (std::vector<std::int32_t>{7, 8, 7}));

  // Position 0 empties the list before adding, so only 9 remains. The group item that follows
  // restarts the groups alone; the contact is still there afterwards.
  Dispose().HandleUserItem(User(0, 9));
  Dispose().HandleGroupItem(Group(12, "家人", 0));
  EXPECT_EQ(rig.User().UserList.Count(), 1u);
  EXPECT_NE(rig.User().UserList.FindUser(9), nullptr);
  EXPECT_EQ(rig.User().GroupList.Count(), 1u);
  EXPECT_NE(rig.User().GroupList.FindGroup(12), nullptr);
}

// During a silent login the lists already shown must survive. The items sent here have position 0,
// which would normally empty the list, so an unchanged list proves they were ignored.
TEST_F(DisposeTest, SilentLoginLeavesGroupsAndContactsButAppendsAddresses) {
  Dispose().HandleGroupItem(Group(1, "我的好友", 0));
  Dispose().HandleUserItem(User(0, 7));
  rig.globals.SilentLogin = true;
  // Through the dispatch table (skipped there) and directly (ignored here).
  EXPECT_FALSE(Dispatch(cmdGroupItem, Body(Group(12, "家人", 0))));
  EXPECT_FALSE(Dispatch(cmdUserItem, Body(User(0, 9))));
  // The handlers are called past the table, so this covers their own test of the flag.
  Dispose().HandleGroupItem(Group(12, "家人", 0));
  Dispose().HandleUserItem(User(0, 9));
  // Addresses are not held back: two identical default records are both added, giving a count of
  // 2.
  EXPECT_TRUE(Dispatch(cmdWebURLItem, Body(TWebURLItem{})));
  EXPECT_TRUE(Dispatch(cmdWebURLItem, Body(TWebURLItem{})));

  ASSERT_EQ(rig.User().GroupList.Count(), 1u);
  EXPECT_NE(rig.User().GroupList.FindGroup(1), nullptr);
  ASSERT_EQ(rig.User().UserList.Count(), 1u);
  EXPECT_NE(rig.User().UserList.FindUser(7), nullptr);
  EXPECT_EQ(rig.User().WebURLList.Count(), 2u);
}

TEST_F(DisposeTest, BodiesOfTheWrongSizeAreDropped) {
  // True only means that a handler was found for the code. That the body was dropped shows in the
  // unchanged group list and online flag.
  EXPECT_TRUE(Dispatch(cmdGroupItem, std::vector<std::uint8_t>(35)));
  EXPECT_TRUE(Dispatch(cmdLoginReply, std::vector<std::uint8_t>(10)));
  EXPECT_EQ(rig.User().GroupList.Count(), 0u);
  EXPECT_FALSE(rig.globals.IsOnline);
}

// Each condition is broken in turn, first the flag with the right id, then the id with the flag
// set, before both hold and the change is taken.
TEST_F(DisposeTest, OwnProfileChangeNeedsTheFlagAndTheOwnId) {
  TUserProfile p;
  p.UserId = 500;
  p.NickName = "新名字";
  p.Signature = "签名";
  p.Validation = Wire(TValidationChoice::Validation);
  p.Accepted = false;
  Dispose().HandleUserInfoChanged(p);
  EXPECT_EQ(rig.User().Nickname, "爱丽丝");

  p.Accepted = true;
  p.UserId = 501;
  Dispose().HandleUserInfoChanged(p);
  EXPECT_EQ(rig.User().Nickname, "爱丽丝");

  p.UserId = 500;
  // Set before the change because the label joins both: the new nickname, then the state in
  // brackets.
  rig.User().SetStateText("联机");
  Dispose().HandleUserInfoChanged(p);
  EXPECT_EQ(rig.User().Nickname, "新名字");
  EXPECT_EQ(rig.User().Signature, "签名");
  EXPECT_EQ(rig.User().ValidationChoice, Wire(TValidationChoice::Validation));
  EXPECT_EQ(rig.view.state.NicknameLabel, "新名字(联机)");
}

TEST_F(DisposeTest, PasswordChangeKeepsTheDigestAndTheRememberedPassword) {
  rig.core->LoginUsers().Remember("alice", "old", false, true);
  rig.User().PasswordHash = "olddigest";
  // The reply carries only a digest, so the clear password for the remembered row has to come from
  // here.
  rig.core->PendingPassword = "new";

  TPasswordChange c;
  c.UserId = 500;
  c.PasswordDigest = "0123456789abcdef0123456789abcdef";
  c.Changed = false;
  Dispose().HandlePasswordChanged(c);
  EXPECT_EQ(rig.User().PasswordHash, "olddigest");

  c.Changed = true;
  // The change is reported as done but for user 9, so the digest of user 500 must stay.
  c.UserId = 9;
  Dispose().HandlePasswordChanged(c);
  EXPECT_EQ(rig.User().PasswordHash, "olddigest");

  c.UserId = 500;
  // 30 characters and two spaces fill the 32 places; the spaces must be gone from the stored
  // digest.
  c.PasswordDigest = "0123456789abcdef0123456789abcd  ";
  Dispose().HandlePasswordChanged(c);
  EXPECT_EQ(rig.User().PasswordHash, "0123456789abcdef0123456789abcd");
  auto row = rig.core->LoginUsers().Find("alice");
  ASSERT_TRUE(row);
  EXPECT_EQ(rig.core->LoginUsers().Password(*row), "new");
}

TEST_F(DisposeTest, CompanyInfoOnlyFromAValidReply) {
  TCompanyInfoReply r;
  // Result 0 is the valid reply; with 1 the name is ignored although the record carries one.
  r.Result = 1;
  r.CompanyInfo.CompanyName = "无效";
  Dispose().HandleCompanyInfo(r);
  EXPECT_EQ(rig.User().CompanyInfo.CompanyName, "");
  r.Result = 0;
  r.CompanyInfo.CompanyName = "某某公司";
  Dispose().HandleCompanyInfo(r);
  EXPECT_EQ(rig.User().CompanyInfo.CompanyName, "某某公司");
}

// One kind goes to the message window and one to the toast. The bodies pass through the dispatch
// table, so decoding is covered as well.
TEST_F(DisposeTest, SystemNoticeByKind) {
  TSystemNotice n;
  n.Kind = Wire(TSystemNoticeKind::Window);
  n.Title = "系统消息";
  n.Text = "今晚维护";
  EXPECT_TRUE(Dispatch(cmdSystemNotice, EncodeSystemNotice(n)));
  n.Kind = Wire(TSystemNoticeKind::Toast);
  // An empty text is still shown: the toast list below expects one empty entry.
  n.Text = "";
  EXPECT_TRUE(Dispatch(cmdSystemNotice, EncodeSystemNotice(n)));
  n.Kind = 3; // no such kind
  n.Text = "ignored";
  // Dispatch still returns true, as the code has a handler; the unknown kind shows up in neither
  // list.
  EXPECT_TRUE(Dispatch(cmdSystemNotice, EncodeSystemNotice(n)));
  EXPECT_EQ(rig.notices.systemMessages, (std::vector<Notice>{{"系统消息", "今晚维护"}}));
  EXPECT_EQ(rig.notices.toasts, std::vector<std::string>{""});
}

// Width is held to 100..700 and height to 100..500. So 50 x 900 becomes 100 x 500, 701 x -5
// becomes 700 x 100, and 320 x 240 passes unchanged. The file address leaves no entry at all.
TEST_F(DisposeTest, WebNoticeSizeIsLimitedAndOnlyWebAddressesOpen) {
  auto notice = [](std::string url, int w, int h) {
    TWebNotice n;
    n.Url = std::move(url);
    n.Width = w;
    n.Height = h;
    return n;
  };
  Dispose().HandleWebNotice(notice("https://example.com/n", 50, 900));
  Dispose().HandleWebNotice(notice("http://example.com/m", 701, -5));
  Dispose().HandleWebNotice(notice("http://example.com/k", 320, 240));
  Dispose().HandleWebNotice(notice("file:///etc/passwd", 320, 240));
  EXPECT_EQ(rig.notices.webNotices,
            (std::vector<RecordingNotices::Web>{{"https://example.com/n", 100, 500},
                                                {"http://example.com/m", 700, 100},
                                                {"http://example.com/k", 320, 240}}));
}

TEST_F(DisposeTest, NameCheckAndRegistrationMessages) {
  TNameCheck check;
  check.LoginName = "bob";
  check.Taken = true;
  Dispose().HandleNameCheckReply(check);
  check.Taken = false;
  Dispose().HandleNameCheckReply(check);

  TRegisterReply reg;
  reg.Success = false;
  reg.LoginName = "bob";
  reg.Reason = "名字不合法";
  Dispose().HandleRegisterReply(reg);
  EXPECT_EQ(rig.registration.closed, 0);
  // Reason is still set from the failed reply; the success message must not include it.
  reg.Success = true;
  Dispose().HandleRegisterReply(reg);

  EXPECT_EQ(
      rig.view.messages,
      (std::vector<std::string>{"对不起， bob 已经存在，请重新输入。", "恭喜您，该用户名可以用。",
                                "注册用户bob失败,名字不合法", "恭喜你！\r\n注册用户bob成功！"}));
  EXPECT_EQ(rig.registration.animationsClosed, 2);
  // The failed reply left this at 0, so only the successful one closes the registration window.
  EXPECT_EQ(rig.registration.closed, 1);
  EXPECT_EQ(rig.view.dialogName, "bob");
}

TEST_F(DisposeTest, SearchResultsGoToTheTableAndTheOpenFindWindow) {
  TFindResult r;
  r.UserId = 1;
  r.LoginName = "anna";
  Dispose().HandleFindResult(r);
  r.UserId = 2;
  r.LoginName = "bert";
  Dispose().HandleFindResult(r);
  Dispose().HandleFindEnd();
  // With the find window closed, the end of a search shows nothing, yet the two results are kept
  // in the table.
  EXPECT_EQ(rig.findWindow.shows, 0);
  EXPECT_TRUE(rig.User().FindUsersList.IsOpen());
  EXPECT_EQ(rig.User().FindUsersList.Results().size(), 2u);

  rig.findWindow.open = true;
  // No new results were sent, so the two rows shown now are those gathered while the window was
  // closed.
  EXPECT_TRUE(Dispatch(cmdFindEnd, {}));
  EXPECT_EQ(rig.findWindow.shows, 1);
  EXPECT_EQ(rig.findWindow.lastPageSize, 10);
  EXPECT_EQ(rig.findWindow.lastRows, 2u);
}
