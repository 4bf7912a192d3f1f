/*
 * Covers the main window controller from both of its sides: server commands that go through the
 * link's handler table, and clicks that call the controller directly with a tree node. Commands
 * change the visitor, contact and room trees or open a chat, while clicks turn into friend, group
 * or add requests, which the bench records. The fixture logs in once per test, and steps within a
 * test build on one another, so their order counts. The microphone test stands apart and builds a
 * second controller that has only a mixer.
 */
#include "client/session/main_form_controller.h"

#include "client/session/tests/contact_list_test_support.h"
#include "client/session/tests/main_form_bench.h"
#include "shared/deaudio/mixer_fake.h"
#include "shared/protocol/packet.h"

#include <gtest/gtest.h>

using namespace zarvelin;
using namespace zarvelin::testing;

namespace {

// A visitor message (564 bytes) from `sender` to `receiver`.
std::vector<std::uint8_t> WebMessage(std::int32_t sender, std::int32_t receiver) {
  // The ids lie at offsets 0 and 4 and the text starts at 49. The rest of the buffer is zero, so
  // the five letters are followed by a zero byte.
  std::vector<std::uint8_t> body(564, 0);
  WriteInt32(body, 0, sender);
  WriteInt32(body, 4, receiver);
  const std::string text = "hello";
  std::copy(text.begin(), text.end(), body.begin() + 49);
  return body;
}

// Groups 1 to 3 are the fixed ones and 10 is the user's own. There is no group 11 here, which
// matters for the list of groups offered during validation.
class ControllerTest : public ::testing::Test {
protected:
  void SetUp() override {
    bench.LogIn(
        kOwn, {Group(1, "我的好友"), Group(2, "陌生人"), Group(3, "最近联系人"), Group(10, "同事")},
        {RemarkedContact(20001, "小王", 1), RemarkedContact(20002, "小李", 10)});
  }
  const TTreeNode *ContactNode(std::int32_t id) {
    // Takes for granted that the contact is in the tree; the result of the look-up is not tested
    // for null.
    return bench.controller->Tree().FindContactEntry(id)->Node;
  }
  const TTreeNode *GroupNode(std::int32_t id) {
    return bench.controller->Tree().GroupEntry(id)->Node;
  }
  MainFormBench bench;
};

} // namespace

TEST_F(ControllerTest, VisitorMessageFromUnknownVisitorLooksHimUpByCode) {
  struct Case {
    std::uint8_t code;
    std::int32_t sender;
    std::int32_t receiver;
    std::vector<std::pair<std::uint8_t, std::int32_t>> lookups;
    std::vector<std::int32_t> members;
    bool entry;
  };
  // The rows share one bench, so their order counts: 901 is unknown in the first row and known in
  // the third. The command code selects the kind of look-up. A receiver of 0 is replaced by the
  // user's own id among the members. Sender -1 gets an entry but no look-up, and a message from
  // the user's own id gets neither.
  const Case cases[] = {
      {cmdWebChatMessage, 901, kOwn, {{cmdWebUserInfo, 901}}, {901, kOwn}, true},
      {cmdWebChatMessageAlt, 902, 0, {{cmdAskWebUser, 902}}, {902, kOwn}, true},
      {cmdWebChatMessage, 901, 5, {}, {901, 5}, true}, // now known: no second look-up
      {cmdWebChatMessage, -1, kOwn, {}, {-1, kOwn}, true},
      {cmdWebChatMessage, kOwn, 903, {}, {kOwn, 903}, false},
  };
  for (const Case &c : cases) {
    // Only the recorders are emptied between rows; the list of known visitors has to survive.
    bench.requests.lookups.clear();
    bench.chats.Requests.clear();
    const std::vector<std::uint8_t> body = WebMessage(c.sender, c.receiver);
    ASSERT_TRUE(bench.Handlers().Dispatch(c.code, body));
    EXPECT_EQ(bench.requests.lookups, c.lookups) << c.sender;
    ASSERT_EQ(bench.chats.Requests.size(), 1u);
    const TChatRequestRecord &r = bench.chats.Requests[0];
    EXPECT_EQ(r.What, TChatRequestRecord::Kind::WebMessage);
    EXPECT_EQ(r.Members, c.members) << c.sender;
    // The body is passed on byte for byte, so a receiver of 0 stays 0 in the record even though
    // the member list names the user.
    EXPECT_EQ(r.Record, body);
    EXPECT_FALSE(r.PopUp);
    EXPECT_EQ(FindWebUser(bench.globals.WebUsers, c.sender) != nullptr, c.entry) << c.sender;
  }
  // The look-up is marker, code and the id: 13 bytes.
  EXPECT_EQ(BuildClientPacket(cmdWebUserInfo, TIdBody{901}).size(), 13u);
  EXPECT_EQ(BuildClientPacket(cmdAskWebUser, TIdBody{902}).size(), 13u);
  // The unknown visitors appear online in the visitor group.
  TWebUserPack *pack = FindWebUser(bench.globals.WebUsers, 901);
  EXPECT_EQ(pack->State, kWebUserOnline);
  EXPECT_NE(pack->Node, nullptr);
}

TEST_F(ControllerTest, VisitorMessagePopsUpWithAutomaticPopUpAndDropsBadBodies) {
  // Set on the settings object the core already points to, so it holds from the next message on.
  bench.settings->IsZiDongMessage = true;
  ASSERT_TRUE(bench.Handlers().Dispatch(cmdWebChatMessage, WebMessage(950, kOwn)));
  ASSERT_EQ(bench.chats.Requests.size(), 1u);
  EXPECT_TRUE(bench.chats.Requests[0].PopUp);
  // 100 bytes instead of 564. What counts is that no second chat request appears; the result of
  // Dispatch is not checked.
  const std::vector<std::uint8_t> cut(100, 0);
  bench.Handlers().Dispatch(cmdWebChatMessage, cut);
  EXPECT_EQ(bench.chats.Requests.size(), 1u);
}

TEST_F(ControllerTest, VisitorCommandsFillTheTree) {
  TWebUserRecord online;
  online.VisitorId = 801;
  online.Ip = "10.1.1.1";
  ASSERT_TRUE(bench.Dispatch(cmdWebUserOnline, online));
  TWebUserRecord info;
  info.VisitorId = 802;
  ASSERT_TRUE(bench.Dispatch(cmdWebUserInfo, info));
  // The command decides the state: the same kind of record makes a visitor online through
  // cmdWebUserOnline and offline through cmdWebUserInfo.
  EXPECT_EQ(FindWebUser(bench.globals.WebUsers, 801)->State, kWebUserOnline);
  EXPECT_EQ(FindWebUser(bench.globals.WebUsers, 802)->State, kWebUserOffline);
  // The login did not supply this group, so it came into being with the visitors.
  ASSERT_NE(bench.core->ClientUser().GroupList.FindGroup(kWebVisitorGroupId), nullptr);

  // A copy of the online record, so the note keeps the same id and differs only in the name.
  TWebUserRecord note = online;
  note.Name = "陈女士";
  ASSERT_TRUE(bench.Dispatch(cmdWebUserNote, note));
  ASSERT_TRUE(bench.Dispatch(cmdPresence, TPresence{801, 1, 1}));
  TWebUserPack *pack = FindWebUser(bench.globals.WebUsers, 801);
  EXPECT_EQ(bench.controller->Tree().VSTGetText(*pack->Node, 0), "陈女士");
  EXPECT_EQ(bench.controller->Tree().VSTGetImageIndex(*pack->Node, 0), kPicVisitorBusy);
  const TTreeNode &group = *bench.controller->Tree().GroupEntry(kWebVisitorGroupId)->Node;
  // One of two: the busy visitor 801 counts as present, 802 is offline.
  EXPECT_EQ(bench.controller->Tree().VSTGetText(group, 0), "网站访客(1/2)");
}

TEST_F(ControllerTest, RoomCommands) {
  TRoomTreeModel &rooms = bench.controller->Rooms();
  rooms.AddFixedEntries();
  TRoomItem room;
  room.RoomId = 31;
  room.RoomName = "产品评审";
  ASSERT_TRUE(bench.Dispatch(cmdRoomItem, room));
  // Sent a second time to show that a known room is not added again.
  ASSERT_TRUE(bench.Dispatch(cmdRoomItem, room));
  room.RoomId = 32;
  room.RoomName = "收藏的房间";
  room.Favorite = true;
  ASSERT_TRUE(bench.Dispatch(cmdRoomFavorite, room));
  // Two fixed entries and the rooms 31 and 32.
  EXPECT_EQ(rooms.Entries().size(), 4u);
  EXPECT_EQ(rooms.FindRoom(31)->Node->Parent, nullptr);
  EXPECT_EQ(rooms.FindRoom(32)->Node->Parent->Entry->RoomId, kFavoriteRoomsId);
  // The same command with the mark taken off removes the room from the tree.
  room.Favorite = false;
  ASSERT_TRUE(bench.Dispatch(cmdRoomFavorite, room));
  EXPECT_EQ(rooms.FindRoom(32), nullptr);

  bench.controller->RoomClick(*rooms.FindRoom(31));
  bench.controller->RoomClick(*rooms.FindRoom(kStartMeetingRoomId));
  // The heading of the favourites is no room, so this click enters nothing. The click before it,
  // on the entry for starting a meeting, enters room 0.
  bench.controller->RoomClick(*rooms.FindRoom(kFavoriteRoomsId));
  EXPECT_EQ(bench.rooms.entered, (std::vector<std::int32_t>{31, 0}));
}

TEST_F(ControllerTest, RoomInviteAsksAndEntersOnYes) {
  TRoomInvite invite;
  invite.InviterName = "小王";
  invite.RoomId = 77;
  invite.RoomName = "周例会";
  // The same invitation is sent twice, answered first with no and then with yes. The window is
  // shown and brought to the front both times, but room 77 is entered only once.
  bench.dialogs.yes = false;
  ASSERT_TRUE(bench.Dispatch(cmdRoomInvite, invite));
  bench.dialogs.yes = true;
  ASSERT_TRUE(bench.Dispatch(cmdRoomInvite, invite));
  EXPECT_EQ(bench.dialogs.questions,
            std::vector<std::string>(2, "小王\n邀请您进入周例会房间，您要进入吗？"));
  EXPECT_EQ(bench.rooms.entered, (std::vector<std::int32_t>{77}));
  EXPECT_EQ(bench.view.shows, 2);
  EXPECT_EQ(bench.dialogs.fronts, 2);
}

TEST_F(ControllerTest, ListEndReconcilesTheTreesAndCompletesTheCache) {
  // Takes the contact and its group out of the user's lists. After the list end the tree must have
  // lost both, while 20001, which is still listed, stays.
  bench.core->ClientUser().UserList.RemoveUser(20002);
  bench.core->ClientUser().GroupList.RemoveGroup(10);
  ASSERT_TRUE(bench.Handlers().Dispatch(cmdListEnd, {}));
  EXPECT_EQ(bench.controller->Tree().FindContactEntry(20002), nullptr);
  EXPECT_EQ(bench.controller->Tree().GroupEntry(10), nullptr);
  EXPECT_NE(bench.controller->Tree().FindContactEntry(20001), nullptr);
  // The cache is completed once, for the user's own id.
  EXPECT_EQ(bench.listCompleted, (std::vector<std::int32_t>{kOwn}));
}

TEST_F(ControllerTest, MoveUserClickSendsMoveAddOrValidation) {
  TClientUser &u = bench.core->ClientUser();
  // Three people in group 2 who differ in how they may be added. Kind 2 with Anyone is added
  // directly, kind 2 with the default setting needs a validation text, and kind 0 is treated as an
  // ordinary contact and moved.
  TUserItem accepts = RemarkedContact(20003, "随便加", 2);
  accepts.StrangerKind = 2;
  accepts.Position = Wire(TValidationChoice::Anyone);
  TUserItem asks = RemarkedContact(20004, "要验证", 2);
  asks.StrangerKind = 2;
  TUserItem plainStranger = RemarkedContact(20005, "普通陌生", 2);
  for (const TUserItem &c : {accepts, asks, plainStranger}) {
    // Entered in the user list and the tree alike; ContactNode below finds people through the
    // tree.
    u.UserList.PutItem(c);
    bench.controller->AddContactEntry(c);
  }

  bench.controller->MoveUserClick(10, ContactNode(20001));
  bench.controller->MoveUserClick(11, ContactNode(20005)); // group 2 but kind 0: a move
  bench.controller->MoveUserClick(10, ContactNode(20003));
  ASSERT_EQ(bench.requests.friendOps.size(), 3u);
  const TFriendOperation &move = bench.requests.friendOps[0];
  EXPECT_EQ(move.Kind, Wire(TFriendOpKind::Move));
  EXPECT_EQ(move.UserId, kOwn);
  EXPECT_EQ(move.OtherUserId, 20001);
  EXPECT_EQ(move.Name, "小王");
  EXPECT_EQ(move.GroupId, 10);
  EXPECT_EQ(move.Remark, "备注20001");
  EXPECT_EQ(BuildClientPacket(cmdFriendOperation, move).size(), 101u);
  EXPECT_EQ(bench.requests.friendOps[1].Kind, Wire(TFriendOpKind::Move));
  EXPECT_EQ(bench.requests.friendOps[1].GroupId, 11);
  EXPECT_EQ(bench.requests.friendOps[2].Kind, Wire(TFriendOpKind::Add));
  EXPECT_EQ(bench.requests.friendOps[2].OtherUserId, 20003);

  // Cancelled validation: nothing. Then OK with a group name, and with one
  // that matches nothing (group 1).
  bench.controller->MoveUserClick(10, ContactNode(20004));
  // The validation answer is still empty, so the question is asked and recorded but no request
  // follows.
  EXPECT_TRUE(bench.requests.addFriends.empty());
  EXPECT_EQ(bench.dialogs.validationAsked, (std::vector<std::string>{"要验证"}));
  // Group 1 and the groups above 10 are offered.
  EXPECT_EQ(bench.dialogs.validationGroups, (std::vector<std::string>{"我的好友"}));
  // The blanks around the name must not prevent the match with group 10, so the request carries
  // that group.
  bench.dialogs.validationAnswer = TValidationAnswer{"我是爱丽丝", " 同事 "};
  bench.controller->MoveUserClick(10, ContactNode(20004));
  // The name typed in the dialog decides the group, not the 10 passed to the call: an unknown name
  // falls back to group 1.
  bench.dialogs.validationAnswer = TValidationAnswer{"再试", "不存在的组"};
  bench.controller->MoveUserClick(10, ContactNode(20004));
  ASSERT_EQ(bench.requests.addFriends.size(), 2u);
  const TAddFriendRequest &add = bench.requests.addFriends[0];
  EXPECT_EQ(add.Kind, Wire(TAddFriendKind::Request));
  EXPECT_EQ(add.RequesterId, kOwn);
  EXPECT_EQ(add.TargetId, 20004);
  EXPECT_EQ(add.RequesterLoginName, "alice");
  EXPECT_EQ(add.RequesterNickName, "爱丽丝");
  EXPECT_EQ(add.RequesterProvince, "广东");
  EXPECT_EQ(add.RequesterCity, "深圳");
  EXPECT_EQ(add.ValidationText, "我是爱丽丝");
  EXPECT_EQ(add.Validation, 2);
  EXPECT_EQ(add.GroupId, 10);
  EXPECT_EQ(bench.requests.addFriends[1].GroupId, 1);
  EXPECT_EQ(BuildClientPacket(cmdAddFriend, add).size(), 157u);

  // A group or nothing selected: nothing.
  bench.controller->MoveUserClick(10, GroupNode(1));
  bench.controller->MoveUserClick(10, nullptr);
  EXPECT_EQ(bench.requests.friendOps.size(), 3u);
}

TEST_F(ControllerTest, OperateGroupClickSendsGroupOperations) {
  bench.dialogs.groupNameAnswer = "新组";
  bench.controller->OperateGroupClick(kGroupAdd, nullptr);
  bench.controller->OperateGroupClick(kGroupDelete, GroupNode(10));
  bench.dialogs.groupNameAnswer = "同事们";
  // The node is still found after the delete request, so sending that request does not itself take
  // the group out of the tree.
  bench.controller->OperateGroupClick(kGroupRename, GroupNode(10));
  ASSERT_EQ(bench.requests.groupOps.size(), 3u);
  const auto &ops = bench.requests.groupOps;
  // In order: operation, user, group id, name. A new group is sent with id 0, and deleting sends
  // the present name along.
  EXPECT_EQ(ops[0], (TGroupItem{1, kOwn, 0, "新组"}));
  EXPECT_EQ(ops[1], (TGroupItem{3, kOwn, 10, "同事"}));
  EXPECT_EQ(ops[2], (TGroupItem{2, kOwn, 10, "同事们"}));
  EXPECT_EQ(BuildClientPacket(cmdGroupOperation, ops[0]).size(), 45u);
  // Adding starts from an empty name and renaming from the present one. Deleting asks for no name,
  // so there are two entries for three operations.
  EXPECT_EQ(bench.dialogs.groupNameAsked, (std::vector<std::string>{"", "同事"}));
  // The rename shows at once.
  EXPECT_EQ(bench.controller->Tree().GroupEntry(10)->Group.GroupName, "同事们");

  // Cancelled, fixed groups, contacts and offline: nothing.
  bench.dialogs.groupNameAnswer.reset();
  bench.controller->OperateGroupClick(kGroupAdd, nullptr);
  bench.controller->OperateGroupClick(kGroupDelete, GroupNode(1));
  bench.controller->OperateGroupClick(kGroupRename, GroupNode(2));
  bench.controller->OperateGroupClick(kGroupDelete, ContactNode(20001));
  bench.globals.IsOnline = false;
  // An answer is set again, so it is the missing login and not a cancelled dialog that stops these
  // calls.
  bench.dialogs.groupNameAnswer = "离线组";
  bench.controller->OperateGroupClick(kGroupAdd, nullptr);
  bench.controller->OperateGroupClick(kGroupDelete, GroupNode(10));
  EXPECT_EQ(bench.requests.groupOps.size(), 3u);
}

TEST_F(ControllerTest, ContactCommands) {
  // Both find commands work with no node; they differ only in the page they open, 0 or 1.
  bench.controller->ContactCommand(kContactFindByName, nullptr);
  bench.controller->ContactCommand(kContactSearch, nullptr);
  EXPECT_EQ(bench.dialogs.findPages, (std::vector<int>{0, 1}));

  bench.controller->ContactCommand(kContactDelete, ContactNode(20002));
  // Finding 20002 again relies on the delete request leaving the contact in the tree.
  bench.controller->ContactCommand(kContactBlock, ContactNode(20002));
  ASSERT_EQ(bench.requests.friendOps.size(), 2u);
  const TFriendOperation &del = bench.requests.friendOps[0];
  EXPECT_EQ(del.Kind, Wire(TFriendOpKind::Delete));
  EXPECT_EQ(del.UserId, kOwn);
  EXPECT_EQ(del.OtherUserId, 20002);
  EXPECT_EQ(del.Name, "小李");
  EXPECT_EQ(del.GroupId, 10);
  const TFriendOperation &block = bench.requests.friendOps[1];
  EXPECT_EQ(block.Kind, Wire(TFriendOpKind::SetRemarkAndBlock));
  // 20002 is not blocked in this fixture, so the command asks to block.
  EXPECT_TRUE(block.Block);
  EXPECT_EQ(block.Remark, "备注20002");

  bench.controller->ContactCommand(kContactInfoPage2, ContactNode(20001));
  // Pages count from 0, so the second page is recorded as 1.
  EXPECT_EQ(bench.dialogs.userInfo, (std::vector<std::pair<std::int32_t, int>>{{20001, 1}}));

  // Without a contact: 5 and 6 say so, 3 and 4 do nothing.
  bench.controller->ContactCommand(kContactInfo, GroupNode(1));
  bench.controller->ContactCommand(kContactDelete, nullptr);
  bench.controller->ContactCommand(kContactBlock, GroupNode(1));
  EXPECT_EQ(bench.view.messages, (std::vector<std::string>{"请选择一个联系人！"}));
  EXPECT_EQ(bench.requests.friendOps.size(), 2u);
}

TEST_F(ControllerTest, DoubleClickOpensChatsAndRecordsRecentContacts) {
  bench.controller->VSTDblClick(ContactNode(20002));
  EXPECT_EQ(bench.touched, (std::vector<std::pair<std::int32_t, std::int32_t>>{{kOwn, 20002}}));
  ASSERT_EQ(bench.chats.Requests.size(), 1u);
  EXPECT_EQ(bench.chats.Requests[0].Members, (std::vector<std::int32_t>{20002, kOwn}));
  EXPECT_FALSE(bench.chats.Requests[0].WebChat);
  // The bench clock starts at 5000 and has not been moved.
  EXPECT_EQ(bench.controller->LastDoubleClick(), 5000);

  TWebUserRecord visitor;
  visitor.VisitorId = 777;
  ASSERT_TRUE(bench.Dispatch(cmdWebUserOnline, visitor));
  // A visitor also opens a chat with the user as the second member, but it is marked as a web
  // chat.
  bench.controller->VSTDblClick(FindWebUser(bench.globals.WebUsers, 777)->Node);
  ASSERT_EQ(bench.chats.Requests.size(), 2u);
  EXPECT_EQ(bench.chats.Requests[1].Members, (std::vector<std::int32_t>{777, kOwn}));
  EXPECT_TRUE(bench.chats.Requests[1].WebChat);

  // Group 3 closed: the recent contacts are read again.
  bench.recent = {20001};
  bench.controller->VSTDblClick(GroupNode(3));
  EXPECT_EQ(GroupNode(3)->Children.size(), 1u);
  // Compares the latest owner only, so reads made earlier do not matter.
  EXPECT_EQ(bench.recentOwners.back(), kOwn);

  // Offline or nothing selected: nothing.
  bench.controller->VSTDblClick(nullptr);
  // The contact used next is valid, so the unchanged number of chats is due to the login alone.
  bench.globals.IsOnline = false;
  bench.controller->VSTDblClick(ContactNode(20001));
  EXPECT_EQ(bench.chats.Requests.size(), 2u);
}

TEST_F(ControllerTest, ContactListHookAddsTreeEntries) {
  TUserInfo info;
  info.Kind = Wire(TFriendInfoKind::Added);
  info.UserId = 20009;
  info.NickName = "新朋友";
  info.State = "联机";
  info.GroupId = 10;
  // Only the user list is touched here. The entry in the tree shows that the list's hook reaches
  // the controller, which the bench gave the core as its contact tree.
  bench.core->ClientUser().UserList.AddOrUpdateUser(info);
  const TContactEntry *entry = bench.controller->Tree().FindContactEntry(20009);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->Node->Parent, GroupNode(10));
}

TEST_F(ControllerTest, MicrophoneIsChosenUnlessTheSystemIsOld) {
  FakeMixerBackend mixer;
  const std::uint32_t id = mixer.AddMixer(FakeMixerBackend::TypicalCard("card"));
  const std::uint32_t select = mixer.ControlId(id, "Recording Control", mcSelect, 1);
  ASSERT_NE(select, 0u);
  TMainFormServices services;
  // The mixer is the one service this controller gets, and no session is attached to it. It shares
  // the fixture's globals, and the mixer is declared first so that it outlives the controller
  // pointing to it.
  services.Mixer = &mixer;
  TMainFormController controller(bench.globals, services);

  for (const char *old : {"98Second Edition", "me"}) {
    // Changed after the controller was built, so the version text has to be read on each call.
    bench.globals.WindowsVersionText = old;
    controller.SelectMicRecordSource();
  }
  // After both old system names the first source is still selected. With the other text the
  // selection moves to the third source, giving {0, 0, 1}.
  EXPECT_EQ(mixer.Values(id, select), (std::vector<std::uint32_t>{1, 0, 0}));
  bench.globals.WindowsVersionText = "Linux 6.1";
  controller.SelectMicRecordSource();
  EXPECT_EQ(mixer.Values(id, select), (std::vector<std::uint32_t>{0, 0, 1}));
}
