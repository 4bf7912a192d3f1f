/*
 * Drives the contact commands of the main window controller on a logged-in bench: blocking,
 * remarks, dragging to a group, chat buttons, picture size and the custom state. Each test calls
 * the controller as a menu or mouse handler would, passing tree nodes, and then reads the friend
 * operations, chat requests or messages the bench recorded. No server answers, so a request that
 * was sent does not come back as a changed contact. Tests that depend on waiting move the bench
 * clock by hand.
 */
#include "client/session/main_form_controller.h"

#include "client/session/client_ini.h"
#include "client/session/tests/contact_list_test_support.h"
#include "client/session/tests/main_form_bench.h"
#include "client/session/web_users.h"
#include "shared/protocol/packet.h"

#include <gtest/gtest.h>

using namespace zarvelin;
using namespace zarvelin::testing;

namespace {

// GoogleTest constructs a new fixture, and with it a new bench, for each test, so nothing recorded
// carries over. Contact 20001 is unblocked in group 1, and 20002 is blocked with relation 1 in
// group 10.
class MainContactCommandsTest : public ::testing::Test {
protected:
  void SetUp() override {
    // Set before LogIn because the trees are built there; the drag test needs groups that are open
    // in order to see them collapse.
    bench.controller->Tree().SetGroupsStartOpen(true);
    bench.LogIn(kOwn,
                {Group(1, "我的好友"), Group(2, "陌生人"), Group(3, "最近联系人"),
                 Group(10, "同事"), Group(11, "同学")},
                {RemarkedContact(20001, "小王", 1), RemarkedContact(20002, "小李", 10, 1)});
  }
  TMainFormController &C() { return *bench.controller; }
  // The id must be in the tree, as the found entry is dereferenced at once. Looking it up each
  // time avoids holding a node across a rebuild of the tree.
  const TTreeNode *ContactNode(std::int32_t id) { return C().Tree().FindContactEntry(id)->Node; }
  MainFormBench bench;
};

} // namespace

TEST_F(MainContactCommandsTest, BlockAllowAndRemarkSendKindFiveOfOneHundredOneBytes) {
  // A click sends the opposite of the present relation: true for 20001, false for the blocked
  // 20002. It changes nothing locally, which is why the later remark request for 20002 still
  // carries true.
  C().BlockOrAllowClick(ContactNode(20001));
  C().BlockOrAllowClick(ContactNode(20002));
  // A remark longer than 50 bytes is cut at a whole character.
  std::string longRemark;
  // Thirty characters take 60 bytes in GBK, 10 more than the limit.
  for (int i = 0; i < 30; ++i) {
    longRemark += "名";
  }
  bench.dialogs.remarkAnswer = longRemark;
  C().RemarkClick(ContactNode(20002));
  bench.dialogs.remarkAnswer = "老王";
  C().RemarkClick(ContactNode(20001));
  bench.dialogs.remarkAnswer.reset();
  C().RemarkClick(ContactNode(20001)); // cancelled: nothing
  // Nothing for a group or nothing selected.
  C().BlockOrAllowClick(C().Tree().GroupEntry(1)->Node);
  C().RemarkClick(nullptr);

  const std::vector<TFriendOperation> &ops = bench.requests.friendOps;
  ASSERT_EQ(ops.size(), 4u);
  struct Expect {
    std::int32_t other;
    bool block;
    std::string remark;
    std::int32_t group;
  };
  const Expect expected[] = {{20001, true, "备注20001", 1},
                             {20002, false, "备注20002", 10},
                             {20002, true, std::string(), 10},
                             {20001, false, "老王", 1}};
  for (std::size_t i = 0; i < 4; ++i) {
    const TFriendOperation &op = ops[i];
    EXPECT_EQ(op.Kind, 5);
    EXPECT_EQ(op.UserId, kOwn);
    EXPECT_EQ(op.OtherUserId, expected[i].other);
    EXPECT_EQ(op.GroupId, expected[i].group);
    EXPECT_EQ(op.Block, expected[i].block) << i;
    // The shortened remark at index 2 has only an empty entry in the table and is compared exactly
    // after the loop.
    if (i != 2) {
      EXPECT_EQ(op.Remark, expected[i].remark) << i;
    }
    // The size is 101 for short and long remarks alike.
    EXPECT_EQ(BuildClientPacket(cmdFriendOperation, op).size(), 101u);
  }
  // 25 characters of two GBK bytes each.
  EXPECT_EQ(ops[2].Remark, longRemark.substr(0, 25 * std::string("名").size()));
  EXPECT_EQ(ops[0].Name, "小王");
  EXPECT_EQ(bench.dialogs.remarkAsked,
            (std::vector<std::string>{"备注20002", "备注20001", "备注20001"}));
}

TEST_F(MainContactCommandsTest, DropOnAGroupMovesOnlyToTheGeneralAndOwnGroups) {
  std::vector<std::pair<std::vector<std::int32_t>, bool>> views;
  C().DragGroupsView = [&](const std::vector<std::int32_t> &groups, bool expand) {
    views.push_back({groups, expand});
  };
  // Plays one whole gesture: press, hold for the given time, release over the target. The node is
  // captured by value, so the function handed over stays usable after the press while the clock
  // moves. An empty target stands for a release outside the tree.
  auto drag = [&](std::int32_t contact, std::optional<std::int32_t> target, Millis hold) {
    const TTreeNode *node = ContactNode(contact);
    C().DragMouseDown([node] { return node; });
    bench.clock.Advance(hold);
    C().DragMouseUp(target);
  };
  drag(20001, 3, 1000);            // the recent contacts take nobody
  drag(20001, 2, 1000);            // nor the strangers
  drag(20001, 10, 1000);           // nor group 10
  drag(20001, std::nullopt, 1000); // released outside the tree
  drag(20001, 11, 999);            // released before the drag began
  EXPECT_TRUE(bench.requests.friendOps.empty());
  drag(20001, 11, 1000);
  drag(20002, 1, 1500);
  ASSERT_EQ(bench.requests.friendOps.size(), 2u);
  const TFriendOperation &op = bench.requests.friendOps[0];
  EXPECT_EQ(op.Kind, 9);
  EXPECT_EQ(op.OtherUserId, 20001);
  EXPECT_EQ(op.GroupId, 11);
  EXPECT_EQ(op.Remark, "备注20001");
  EXPECT_EQ(op.Name, "小王");
  EXPECT_EQ(bench.requests.friendOps[1].GroupId, 1);
  EXPECT_FALSE(C().DragArmed());
  // Every started drag collapsed the open groups and opened them again.
  ASSERT_EQ(views.size(), 12u);
  // The twelve calls come from six drags of two calls each: the four that were held long enough
  // but refused, and the two that sent a move. The one released at 999 ms never started and adds
  // none.
  EXPECT_FALSE(views[0].second);
  EXPECT_TRUE(views[1].second);
  EXPECT_EQ(views[0].first, views[1].first);
  EXPECT_FALSE(views[0].first.empty());

  // Within 7 s of a double-click on the tree no drag begins.
  C().VSTDblClick(ContactNode(20001));
  // 4 s and the hold of 1 s make 5 s, still within the limit. The further 2 s and the next hold
  // bring the total to 8 s, so that drag does send its request.
  bench.clock.Advance(4000);
  drag(20001, 11, 1000);
  EXPECT_EQ(bench.requests.friendOps.size(), 2u);
  bench.clock.Advance(2000);
  drag(20001, 11, 1000); // 8 s after it
  EXPECT_EQ(bench.requests.friendOps.size(), 3u);
}

TEST_F(MainContactCommandsTest, ContactCommandsNeedALoginAndAContact) {
  C().ContactChatCommand(TChatButton::Video, nullptr);
  C().ContactChatCommand(TChatButton::File, C().Tree().GroupEntry(10)->Node);
  TWebUserRecord visitor;
  visitor.VisitorId = 801;
  ASSERT_TRUE(bench.Dispatch(cmdWebUserOnline, visitor));
  // A visitor node gives neither a chat request nor a message, unlike no node or a group, which
  // both ask the user to choose a contact.
  C().ContactChatCommand(TChatButton::Voice, FindWebUser(bench.globals.WebUsers, 801)->Node);
  C().ContactChatCommand(TChatButton::Video, ContactNode(20002));
  // The None button still opens the chat; it just names no function to start.
  C().ContactChatCommand(TChatButton::None, ContactNode(20001));
  bench.globals.IsOnline = false;
  // The contact is valid here, so the message shows that the missing login is what stops the
  // command.
  C().ContactChatCommand(TChatButton::RemoteDesktop, ContactNode(20001));

  EXPECT_EQ(
      bench.view.messages,
      (std::vector<std::string>{"请选择一个联系人！", "请选择一个联系人！", "您还没有登陆！"}));
  ASSERT_EQ(bench.chats.Requests.size(), 2u);
  // The contact comes first and the user's own id last.
  EXPECT_EQ(bench.chats.Requests[0].Members, (std::vector<std::int32_t>{20002, kOwn}));
  EXPECT_EQ(bench.chats.Requests[0].Button, TChatButton::Video);
  EXPECT_EQ(bench.chats.Requests[1].Members, (std::vector<std::int32_t>{20001, kOwn}));
  EXPECT_EQ(bench.chats.Requests[1].Button, TChatButton::None);
}

TEST_F(MainContactCommandsTest, PictureSizeSwitchKeepsVisitorsBehindAnIdZeroEntry) {
  // Id 0 stands between the others on purpose: a rebuild that ended at the entry with no node
  // would lose 802 and -1.
  for (std::int32_t id : {801, 0, 802, -1}) {
    TWebUserRecord r;
    r.VisitorId = id;
    ASSERT_TRUE(bench.Dispatch(cmdWebUserOnline, r));
  }
  ASSERT_EQ(C().Tree().PictureSize(), kSmallIconSize);
  EXPECT_EQ(C().SwitchPictureSize(), kLargeIconSize);
  // The choice is already in the file when the call returns, as the new size is read back from
  // disk.
  EXPECT_EQ(ReadIconSize(bench.dir.path()), kLargeIconSize);
  EXPECT_EQ(C().Tree().PictureSize(), kLargeIconSize);
  EXPECT_EQ(bench.chats.ManagerNodeHeights, std::vector<int>{28}) << "the message manager's rows";
  // The rebuilt tree has every contact, and a node for each visitor but 0.
  ASSERT_NE(C().Tree().FindContactEntry(20001), nullptr);
  const TTreeNode *group = C().Tree().GroupEntry(kWebVisitorGroupId)->Node;
  ASSERT_NE(group, nullptr);
  std::vector<std::string> names;
  for (const auto &child : group->Children) {
    ASSERT_EQ(child->Kind, TNodeKind::WebUser);
    names.push_back(child->WebUser->DisplayName);
  }
  // Sorted because the order of the children is not what this test is about.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"客户801", "客户802", kLeftMessageName}));
  EXPECT_EQ(FindWebUser(bench.globals.WebUsers, 0)->Node, nullptr);
  EXPECT_EQ(FindWebUser(bench.globals.WebUsers, 802)->Marker, kWebUserNodeMarker);
  EXPECT_EQ(C().SwitchPictureSize(), kSmallIconSize);
  EXPECT_EQ(ReadIconSize(bench.dir.path()), kSmallIconSize);
  EXPECT_EQ(bench.chats.ManagerNodeHeights, (std::vector<int>{28, 20}));
}

TEST_F(MainContactCommandsTest, CustomStateIsCutToTwentyCharactersAndShown) {
  // 25 characters, so the last five must go.
  bench.dialogs.customStateAnswer = std::string(25, 'x');
  C().CustomStateClick();
  EXPECT_EQ(bench.core->ClientUser().StateText, std::string(20, 'x'));
  EXPECT_EQ(bench.controller->Tree().PictureSize(), 20) << "nothing else changed";
  // Offline, the question is not even asked, so the counter stays at 1 although an answer is still
  // set.
  bench.globals.IsOnline = false;
  C().CustomStateClick();
  EXPECT_EQ(bench.dialogs.customStateAsked, 1);
}
