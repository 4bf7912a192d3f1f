/*
 * Drives the contact commands inside a real session core and main-form controller, while chats,
 * dialogs, requests, notices, avatars and sounds are recorded. A test either encodes a record and
 * passes it through the link's handler table, or calls the handler directly. It then compares the
 * user list, the contact tree, the open windows and the recorders. The list and the tree hold
 * separate copies of a contact, so many tests look at both. ContactBench sets up this shared state
 * anew for each test and takes it down in a fixed order.
 */
#include "client/session/contact_commands.h"

#include "client/session/contact_picture.h"
#include "client/session/forms/add_friend_form.h"
#include "client/session/forms/contact_windows.h"
#include "client/session/forms/user_info_form.h"
#include "client/session/system_queries.h"
#include "client/session/tests/contact_list_test_support.h"
#include "client/session/tests/main_form_bench.h"
#include "client/session/tests/picture_test_support.h"
#include "client/session/tests/session_test_rig.h"
#include "shared/protocol/packet.h"

#include <QCoreApplication>
#include <QEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>

#include <gtest/gtest.h>

using namespace zarvelin;
using namespace zarvelin::testing;

namespace {

// A friend-info record of `kind` about user `id`.
TUserInfo FriendInfo(TFriendInfoKind kind, std::int32_t id, const std::string &nick,
                     std::int32_t group = 1, const std::string &state = "联机") {
  // Fields not set here keep what TUserInfo starts with, so a test fills in just those it checks.
  TUserInfo i;
  i.Kind = Wire(kind);
  i.UserId = id;
  i.NickName = nick;
  i.GroupId = group;
  i.State = state;
  return i;
}

// Chat windows that record what the contact commands tell them, and
// whether the contact was already in the model and the tree then.
class RecordingChats : public TChatWindows {
public:
  void ContactAdded(std::int32_t id) override {
    added.push_back(id);
    // Looked up during the call, because after the command has finished the order of the steps can
    // no longer be seen.
    knownAtAdd.push_back(user->UserList.FindUser(id) != nullptr &&
                         tree->FindContactEntry(id) != nullptr);
  }
  void RefreshAllChatForms() override { ++refreshes; }
  // Borrowed pointers, set by ContactBench once the session and the tree exist; ContactAdded()
  // uses them unchecked.
  TClientUser *user = nullptr;
  TContactTreeModel *tree = nullptr;
  std::vector<std::int32_t> added;
  std::vector<bool> knownAtAdd;
  int refreshes = 0;
};

// A controller with a session whose notices, avatar queue and sound player
// are recorded.
class ContactBench {
public:
  // The controller comes before the core because the core's config takes its address as the
  // contact tree. The session is attached next, then the model is filled, and the trees are built
  // last from snapshots of that model.
  ContactBench() {
    db = std::make_unique<Database>(OpenClientDatabase(dir.path()));
    InitClientGlobals(globals, dir.path());
    settings = std::make_unique<TSystemSet>(dir.path(), nullptr);
    TMainFormServices services;
    services.Chats = &chats;
    services.Dialogs = &dialogs;
    services.Requests = &requests;
    services.ContactWindows = &windows;
    controller = std::make_unique<TMainFormController>(globals, services);
    TSessionConfig c;
    c.Globals = &globals;
    c.SystemSet = settings.get();
    c.Db = db.get();
    c.Ui = &ui;
    c.Timers = &clock;
    c.Services.ContactTree = controller.get();
    c.Services.Notices = &notices;
    c.Services.Avatars = &avatars;
    // Fixed answers for the device probes keep the tests independent of the hardware and network
    // of the machine.
    c.Devices.HasAudio = [] { return false; };
    c.Devices.HasVideo = [] { return false; };
    c.Devices.HostIPv4 = [] { return std::vector<std::string>{"127.0.0.1"}; };
    c.PostConnectPauseMs = 0;
    core = std::make_unique<TSessionCore>(std::move(c));
    controller->AttachSession(*core);
    // The core and its user data exist only from here on, so the chat recorder gets its pointers
    // now.
    chats.user = &core->ClientUser();
    chats.tree = &controller->Tree();
    // The player is set process-wide and the lambda holds this bench's address, so the destructor
    // has to take it out again.
    SetSoundFilePlayer([this](const std::string &f) { sounds.push_back(f); });

    TClientUser &u = core->ClientUser();
    u.UserID = kOwn;
    u.LoginName = "alice";
    u.Nickname = "爱丽丝";
    u.Province = "广东";
    u.City = "深圳";
    // Groups 1 and 2 matter to the commands: contacts of a deleted group go into 1, contacts added
    // as strangers into 2. Groups 10 and 11 are ordinary ones.
    for (const TGroupItem &g :
         {Group(1, "我的好友"), Group(2, "陌生人"), Group(10, "同事"), Group(11, "同学")}) {
      u.GroupList.AddGroup(g);
    }
    // The starting point the tests count on: 20001 and 20004 in group 1, 20002 and 20003 in group
    // 10. 20002 is offline, and 20004 is busy with relation 3, which silences his notices.
    for (const TUserItem &c : {Contact(20001, "小王", 1), Contact(20002, "小李", 10, "断开"),
                               Contact(20003, "小张", 10), Contact(20004, "小赵", 1, "忙碌", 3)}) {
      u.UserList.PutItem(c);
    }
    globals.IsOnline = true;
    controller->BuildTrees(u.GroupList.Snapshot(), u.UserList.Snapshot());
    // Downloads queued while the trees were drawn are dropped, so that a test sees just those it
    // causes.
    avatars.downloads.clear();
  }

  // Takes things down from the outside in: first the sound hook and the open windows, then the
  // controller's handlers, then the session and its threads. The core goes before the controller,
  // whose address it was given.
  ~ContactBench() {
    SetSoundFilePlayer(nullptr);
    // Works on a snapshot, since closing a window takes it off the list being walked.
    for (TClosableWindow *w : globals.AddFriendForms.Snapshot()) {
      w->CloseWindow();
    }
    FlushDeletes();
    controller->DetachSession();
    core->Shutdown();
    ui.Stop();
    TSocketListen::WaitAllEnded(std::chrono::seconds(10));
    core.reset();
    controller.reset();
  }

  // Windows that close with deleteLater() go away only when that event is delivered. No event loop
  // runs here, so tests call this before they expect a closed window to be gone.
  static void FlushDeletes() {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }

  // Encodes the record and gives the body to the link's handler table, without a socket or a
  // packet head. Encoding applies the field lengths, so an overlong text arrives cut, unlike in a
  // direct call to a handler. The result is the table's own answer.
  template <typename R> bool Dispatch(std::uint8_t code, const R &record) {
    const auto body = EncodeRecord(record);
    return core->ClientRequest().Link().Handlers().Dispatch(code,
                                                            std::span<const std::uint8_t>(body));
  }

  TClientUser &User() { return core->ClientUser(); }
  TContactTreeModel &Tree() { return controller->Tree(); }
  TContactCommands &Contacts() { return controller->Contacts(); }
  // The user ids under a group's node, in tree order.
  std::vector<std::int32_t> Children(std::int32_t groupId) {
    std::vector<std::int32_t> ids;
    // The group must have a tree entry; its pointer is used unchecked.
    for (const auto &n : Tree().GroupEntry(groupId)->Node->Children) {
      if (n->Kind == TNodeKind::Contact) {
        ids.push_back(n->Contact->User.UserId);
      }
    }
    return ids;
  }
  std::vector<TAddFriendShowInfoForm *> AddFriendForms() {
    std::vector<TAddFriendShowInfoForm *> forms;
    for (TClosableWindow *w : globals.AddFriendForms.Snapshot()) {
      // A window of another type comes out as nullptr and stays in the result, so the count still
      // covers all open windows.
      forms.push_back(dynamic_cast<TAddFriendShowInfoForm *>(w));
    }
    return forms;
  }

  // Declared first and so destroyed last: the folder outlives the database and the settings opened
  // in it.
  test::TempDir dir{"zv_contacts"};
  ManualClock clock{5000};
  ManualUiDispatcher ui;
  ClientGlobals globals;
  std::unique_ptr<Database> db;
  std::unique_ptr<TSystemSet> settings;
  RecordingChats chats;
  RecordingDialogs dialogs;
  RecordingRequests requests;
  // Built from a member of globals, so globals has to stay declared above it.
  TQtContactWindows windows{globals.AddFriendForms};
  RecordingNotices notices;
  RecordingAvatars avatars;
  std::vector<std::string> sounds;
  std::unique_ptr<TMainFormController> controller;
  std::unique_ptr<TSessionCore> core;
};

// GoogleTest makes a new fixture for each test, so no test sees another's contacts, windows or
// recordings.
class ContactCommandsTest : public ::testing::Test {
protected:
  ContactBench bench;
};

void WriteBmp(const std::filesystem::path &file, QSize size, const QColor &color) {
  QImage image(size, QImage::Format_RGB888);
  image.fill(color);
  // A failed ASSERT leaves this helper but not the calling test, and it needs a function that
  // returns void.
  ASSERT_TRUE(image.save(QString::fromStdString(file.string()), "BMP"));
}

} // namespace

// ---- Presence ----

TEST(PresenceNotice, OnlyChangesAcrossTheNotOnlineTextsOfUnblockedContacts) {
  // 断开 and 隐身 count as not online, other texts as online, even a free one such as 开会中. A notice
  // needs a change from one side to the other: 断开 to 隐身 stays on the same side and gives none.
  // Relations 1 and 3 suppress the notice even when the side changes; 0 and 2 let it through.
  struct Case {
    const char *from;
    const char *to;
    std::uint8_t relation;
    TPresenceNotice notice;
  };
  const Case cases[] = {
      {"忙碌", "断开", 0, TPresenceNotice::Offline}, {"断开", "隐身", 0, TPresenceNotice::None},
      {"隐身", "联机", 0, TPresenceNotice::Online},  {"联机", "隐身", 0, TPresenceNotice::Offline},
      {"联机", "忙碌", 0, TPresenceNotice::None},    {"断开", "开会中", 2, TPresenceNotice::Online},
      {"断开", "联机", 1, TPresenceNotice::None},    {"联机", "断开", 3, TPresenceNotice::None},
  };
  for (const Case &c : cases) {
    // The relation is a byte and would print as a character without the int().
    EXPECT_EQ(PresenceNoticeFor(c.from, c.to, c.relation), c.notice)
        << c.from << " -> " << c.to << " relation " << int(c.relation);
  }
}

TEST_F(ContactCommandsTest, StateChangeUpdatesModelTreeAndChatsAndGivesTheNotice) {
  // The rows run in order on one bench, and each starts from the state the last row of the same
  // contact left. So 20001 goes 联机, 忙碌, 断开, 隐身, 联机 and crosses between online and not online
  // twice, once each way. Reordering the rows changes the expected notices.
  struct Case {
    std::int32_t id;
    const char *state;
    std::vector<Notice> notices;
  };
  // 20001 联机, 20002 断开, 20004 忙碌 but blocked (relation 3).
  const Case cases[] = {
      {20001, "忙碌", {}}, {20001, "断开", {{"小王", "下线了！"}}},
      {20001, "隐身", {}}, {20001, "联机", {{"小王", "上线了！"}}},
      {20002, "隐身", {}}, {20004, "断开", {}},
      {20004, "联机", {}},
  };
  bench.settings->Sound.UpSoundFile = "/snd/in.wav";
  for (const Case &c : cases) {
    bench.notices.notices.clear();
    // Sounds and refreshes are compared by difference, because the whole list of sounds is checked
    // once more after the loop.
    const std::size_t sounds = bench.sounds.size();
    const int refreshes = bench.chats.refreshes;
    TStateChange change;
    change.UserId = c.id;
    change.State = c.state;
    change.Ip = "192.168.100.200:12345"; // longer than the record's 15
    change.HasAudio = true;
    ASSERT_TRUE(bench.Dispatch(cmdChangeState, change));
    const TUserItem *u = bench.User().UserList.FindUser(c.id);
    EXPECT_EQ(u->State, c.state);
    // The address is exactly 15 characters long, so the cut takes off the port and nothing else.
    EXPECT_EQ(u->Ip, "192.168.100.200");
    EXPECT_TRUE(u->HasAudio);
    EXPECT_EQ(bench.Tree().FindContactEntry(c.id)->User.State, c.state);
    // The chats are refreshed for every row, also where no notice is due.
    EXPECT_EQ(bench.chats.refreshes, refreshes + 1);
    EXPECT_EQ(bench.notices.notices, c.notices) << c.id << " " << c.state;
    EXPECT_EQ(bench.sounds.size() - sounds, c.notices.size()) << c.id << " " << c.state;
  }
  // Two sounds for seven changes: one for going offline, one for coming back, both from the same
  // file.
  EXPECT_EQ(bench.sounds, (std::vector<std::string>{"/snd/in.wav", "/snd/in.wav"}));
}

// Sound and notice have separate switches. 20002 starts offline, so both changes cross the line
// and each would give both effects if its switch were on.
TEST_F(ContactCommandsTest, PresenceSoundAndNoticeFollowTheirSettings) {
  bench.settings->Sound.IsOpen = false;
  bench.settings->IsTiShi = true;
  TStateChange change;
  change.UserId = 20002;
  change.State = "联机";
  bench.Contacts().HandleStateChange(change);
  EXPECT_TRUE(bench.sounds.empty());
  EXPECT_EQ(bench.notices.notices.size(), 1u);

  bench.settings->Sound.IsOpen = true;
  bench.settings->IsTiShi = false;
  change.State = "断开";
  bench.Contacts().HandleStateChange(change);
  EXPECT_EQ(bench.sounds.size(), 1u);
  // Still the one notice from the first half; the second change added a sound only.
  EXPECT_EQ(bench.notices.notices.size(), 1u);
}

// An unknown id must neither create a contact nor refresh the chats.
TEST_F(ContactCommandsTest, StateChangeOfUnknownUserDoesNothing) {
  TStateChange change;
  change.UserId = 29999;
  change.State = "断开";
  bench.Contacts().HandleStateChange(change);
  EXPECT_EQ(bench.chats.refreshes, 0);
  EXPECT_TRUE(bench.notices.notices.empty());
  EXPECT_EQ(bench.User().UserList.FindUser(29999), nullptr);
}

// ---- 17 and 118 ----

TEST_F(ContactCommandsTest, ContactAddedReachesTheChatsAfterModelAndTreeHaveHim) {
  ASSERT_TRUE(
      bench.Dispatch(cmdFriendReply, FriendInfo(TFriendInfoKind::Added, 20010, "新朋友", 11)));
  // Sent with the other code and with group 10 in the record, to show that both codes lead to an
  // added contact and that this group is not used.
  TUserInfo stranger = FriendInfo(TFriendInfoKind::AddedAsStranger, 20011, "路人", 10);
  ASSERT_TRUE(bench.Dispatch(cmdFriendNotice, stranger));
  EXPECT_EQ(bench.chats.added, (std::vector<std::int32_t>{20010, 20011}));
  EXPECT_EQ(bench.chats.knownAtAdd, (std::vector<bool>{true, true}));
  EXPECT_EQ(bench.User().UserList.FindUser(20010)->GroupId, 11);
  EXPECT_EQ(bench.Children(11), std::vector<std::int32_t>{20010});
  // Kind 9 goes into the strangers' group whatever the record says.
  EXPECT_EQ(bench.User().UserList.FindUser(20011)->GroupId, kStrangerGroupId);
  EXPECT_EQ(bench.Children(2), std::vector<std::int32_t>{20011});
}

// Ids 0 and -1 are refused for an otherwise valid addition, kind 2 is refused despite a usable id,
// and a removal of id 0 takes nobody out.
TEST_F(ContactCommandsTest, ContactRecordsWithoutUserIdOrOfOtherKindsChangeNothing) {
  const std::size_t count = bench.User().UserList.Count();
  for (const TUserInfo &info :
       {FriendInfo(TFriendInfoKind::Added, 0, "零"), FriendInfo(TFriendInfoKind::Added, -1, "负"),
        FriendInfo(static_cast<TFriendInfoKind>(2), 20020, "未知"),
        FriendInfo(TFriendInfoKind::Removed, 0, "零")}) {
    bench.Contacts().HandleFriendInfo(info);
  }
  EXPECT_EQ(bench.User().UserList.Count(), count);
  EXPECT_TRUE(bench.chats.added.empty());
  EXPECT_EQ(bench.Tree().FindContactEntry(20020), nullptr);
}

TEST_F(ContactCommandsTest, ContactRemovedLeavesTreeAndList) {
  ASSERT_TRUE(bench.Dispatch(cmdFriendReply, FriendInfo(TFriendInfoKind::Removed, 20003, "")));
  EXPECT_EQ(bench.User().UserList.FindUser(20003), nullptr);
  EXPECT_EQ(bench.Tree().FindContactEntry(20003), nullptr);
  EXPECT_EQ(bench.Children(10), std::vector<std::int32_t>{20002});
  // Removing one who is not there changes nothing.
  bench.Contacts().HandleFriendInfo(FriendInfo(TFriendInfoKind::Removed, 20003, ""));
  // Four contacts at the start less 20003; the second removal took no other.
  EXPECT_EQ(bench.User().UserList.Count(), 3u);
}

TEST_F(ContactCommandsTest, ContactDetailsReplaceFieldsAndRebuildPrivacyLists) {
  int privacyLoads = 0;
  // Counts the reloads: a details record can change who is blocked, so the lists built from that
  // have to be loaded again.
  bench.Contacts().ContactHooks.LoadPrivacyLists = [&] { ++privacyLoads; };
  // Moves 20001 from group 1 to group 10 and takes him offline in one record, so his place among
  // the children is tested too.
  TUserInfo info = FriendInfo(TFriendInfoKind::Details, 20001, "王小二", 10, "断开");
  info.Signature = "新签名";
  info.BlockedOrValidation = 1;
  ASSERT_TRUE(bench.Dispatch(cmdFriendNotice, info));
  const TUserItem *u = bench.User().UserList.FindUser(20001);
  EXPECT_EQ(u->NickName, "王小二");
  EXPECT_EQ(u->Signature, "新签名");
  const TContactEntry *entry = bench.Tree().FindContactEntry(20001);
  EXPECT_EQ(entry->User.NickName, "王小二");
  // The record's BlockedOrValidation byte ends up in the Blocked field of the tree's copy.
  EXPECT_EQ(entry->User.Blocked, 1);
  // Offline, so behind the group's last child.
  EXPECT_EQ(bench.Children(10), (std::vector<std::int32_t>{20003, 20002, 20001}));
  EXPECT_EQ(privacyLoads, 1);
  // A contact that is not there: the list stays as it was.
  bench.Contacts().HandleFriendInfo(FriendInfo(TFriendInfoKind::Details, 29999, "无"));
  EXPECT_EQ(bench.User().UserList.FindUser(29999), nullptr);
}

// The move has to show on both sides: 20001 appears under group 11 and is gone from group 1, where
// 20004 stays.
TEST_F(ContactCommandsTest, GroupChangeMovesAKnownContactOnly) {
  ASSERT_TRUE(
      bench.Dispatch(cmdFriendReply, FriendInfo(TFriendInfoKind::GroupChanged, 20001, "", 11)));
  EXPECT_EQ(bench.User().UserList.FindUser(20001)->GroupId, 11);
  EXPECT_EQ(bench.Children(11), std::vector<std::int32_t>{20001});
  EXPECT_EQ(bench.Children(1), std::vector<std::int32_t>{20004});

  // An unknown contact is not created by a move, so group 11 keeps its single child.
  bench.Contacts().HandleFriendInfo(FriendInfo(TFriendInfoKind::GroupChanged, 29999, "", 11));
  EXPECT_EQ(bench.Children(11), std::vector<std::int32_t>{20001});
  EXPECT_EQ(bench.User().UserList.FindUser(29999), nullptr);
}

TEST_F(ContactCommandsTest, ProfileCopiesTextsReplacesTheNodeAndRedrawsThePicture) {
  WriteBmp(bench.globals.Folders.UserPicture / "face7.bmp", {40, 40}, QColor(0, 200, 0));
  // Group 10 reads 20003 (online), 20002 (offline); 20002 coming online
  // goes in front, so that the profile's re-placement of 20003 shows.
  TStateChange online;
  online.UserId = 20002;
  online.State = "联机";
  bench.Contacts().HandleStateChange(online);
  ASSERT_EQ(bench.Children(10), (std::vector<std::int32_t>{20002, 20003}));

  // The helper puts group 1 into the record, yet 20003 is still found under group 10 below: the
  // group is not taken from a profile.
  TUserInfo info = FriendInfo(TFriendInfoKind::Profile, 20003, "张三丰");
  info.Picture = "face7";
  info.Level = 7;
  info.Sex = "男";
  info.Signature = "太极";
  info.Province = "湖北";
  info.City = "十堰";
  info.Telephone = "027-1";
  info.Mobile = "139";
  info.Email = "z@example.org";
  info.State = "断开"; // not a profile field: the state stays
  ASSERT_TRUE(bench.Dispatch(cmdFriendNotice, info));

  const TUserItem *u = bench.User().UserList.FindUser(20003);
  EXPECT_EQ(u->NickName, "张三丰");
  EXPECT_EQ(u->Picture, "face7");
  // The list takes the new level, whereas the tree's copy checked below does not, so the two
  // differ from here on.
  EXPECT_EQ(u->Level, 7);
  EXPECT_EQ(u->Email, "z@example.org");
  EXPECT_EQ(u->State, "联机");
  const TContactEntry *entry = bench.Tree().FindContactEntry(20003);
  EXPECT_EQ(entry->User.NickName, "张三丰");
  EXPECT_EQ(entry->User.City, "十堰");
  EXPECT_EQ(entry->User.Level, 0); // the node's copy keeps its level
  // Online: in front of the group's first child.
  EXPECT_EQ(bench.Children(10), (std::vector<std::int32_t>{20003, 20002}));
  // The picture is drawn anew from face7.bmp (green, not grey).
  const QImage &picture = bench.Tree().Pictures().at(entry->PictureIndex);
  // A pure green pixel proves two things: the file was read instead of the default picture, and no
  // grey version was made for an online contact.
  EXPECT_EQ(At(picture, 2, 2), QColor(0, 200, 0));
  // The file is in the folder, so there is nothing to fetch.
  EXPECT_TRUE(bench.avatars.downloads.empty());
}

TEST_F(ContactCommandsTest, ProfileOfAnOfflineContactGoesBehindTheLastChild) {
  TUserInfo info = FriendInfo(TFriendInfoKind::Profile, 20002, "李四");
  info.Picture = "missing9";
  bench.Contacts().HandleFriendInfo(info);
  EXPECT_EQ(bench.Children(10), (std::vector<std::int32_t>{20003, 20002}));
  // No such file exists in the folder, so re-placing the node queues one download by the picture's
  // name.
  EXPECT_EQ(bench.avatars.downloads, std::vector<std::string>{"missing9"});
}

// ---- 105 ----

TEST_F(ContactCommandsTest, GroupOperationsActOnlyWhereTheGroupIsKnownOrNew) {
  // Sends one group operation through the handler table. Known and unknown ids are mixed on
  // purpose, and the steps build on each other: the group renamed here is looked at again at the
  // end.
  auto op = [&](TGroupOperation operation, std::int32_t id, const std::string &name) {
    TGroupItem g = Group(id, name);
    g.Operation = Wire(operation);
    g.Position = 77;
    EXPECT_TRUE(bench.Dispatch(cmdGroupOperation, g));
  };
  op(TGroupOperation::Add, 12, "朋友");
  ASSERT_NE(bench.User().GroupList.FindGroup(12), nullptr);
  EXPECT_EQ(bench.User().GroupList.FindGroup(12)->GroupName, "朋友");
  // The operation belongs to the message, not to the group; the stored item has it back at 0.
  EXPECT_EQ(bench.User().GroupList.FindGroup(12)->Operation, 0);
  ASSERT_NE(bench.Tree().GroupEntry(12), nullptr);

  // An addition with an id already in use must not act as a rename.
  op(TGroupOperation::Add, 10, "另一个"); // known: no change
  EXPECT_EQ(bench.User().GroupList.FindGroup(10)->GroupName, "同事");
  EXPECT_EQ(bench.Tree().GroupEntry(10)->Group.GroupName, "同事");

  op(TGroupOperation::Rename, 11, "老同学");
  EXPECT_EQ(bench.User().GroupList.FindGroup(11)->GroupName, "老同学");
  EXPECT_EQ(bench.Tree().GroupEntry(11)->Group.GroupName, "老同学");

  op(TGroupOperation::Rename, 40, "无此组"); // unknown: nothing
  EXPECT_EQ(bench.User().GroupList.FindGroup(40), nullptr);
  EXPECT_EQ(bench.Tree().GroupEntry(40), nullptr);

  op(TGroupOperation::Delete, 10, "");
  EXPECT_EQ(bench.User().GroupList.FindGroup(10), nullptr);
  EXPECT_EQ(bench.Tree().GroupEntry(10), nullptr);
  // Its contacts went into group 1.
  const std::vector<std::int32_t> group1 = bench.Children(1);
  // Just their presence is checked, not their place among the children of group 1.
  EXPECT_NE(std::find(group1.begin(), group1.end(), 20002), group1.end());
  EXPECT_NE(std::find(group1.begin(), group1.end(), 20003), group1.end());

  // Counted after the deletion of group 10, so the two operations below are measured against the
  // list as it stands now.
  const std::size_t groups = bench.User().GroupList.Count();
  op(TGroupOperation::Delete, 41, "");
  op(static_cast<TGroupOperation>(9), 11, "未知操作");
  EXPECT_EQ(bench.User().GroupList.Count(), groups);
  EXPECT_EQ(bench.User().GroupList.FindGroup(11)->GroupName, "老同学");
}

// ---- Pictures ----

TEST_F(ContactCommandsTest, MissingPictureDrawsTheDefaultAndQueuesOneDownloadPerDrawing) {
  // One colour per file tells which picture was drawn: red for the default, blue for "mine".
  WriteBmp(bench.globals.Folders.UserPicture / "zarvelin.bmp", {20, 20}, QColor(200, 0, 0));
  WriteBmp(bench.globals.Folders.UserPicture / "mine.bmp", {20, 20}, QColor(0, 0, 200));
  const QImage first = bench.Contacts().DrawContactPicture("gone1", "联机", 0);
  const QImage second = bench.Contacts().DrawContactPicture("gone1", "联机", 0);
  EXPECT_EQ(At(first, 1, 1), QColor(200, 0, 0));
  EXPECT_EQ(At(second, 1, 1), QColor(200, 0, 0));
  // Two drawings give two entries: the same name is not merged at this point.
  EXPECT_EQ(bench.avatars.downloads, (std::vector<std::string>{"gone1", "gone1"}));
  // The files are 20 by 20, so this shows that the drawing is scaled to the tree's picture size.
  EXPECT_EQ(first.size(), QSize(bench.Tree().PictureSize(), bench.Tree().PictureSize()));

  bench.avatars.downloads.clear();
  EXPECT_EQ(At(bench.Contacts().DrawContactPicture("mine", "联机", 0), 1, 1), QColor(0, 0, 200));
  // A name that would leave the folder is never a file name nor a download.
  EXPECT_EQ(At(bench.Contacts().DrawContactPicture("../mine", "联机", 0), 1, 1), QColor(200, 0, 0));
  EXPECT_TRUE(bench.avatars.downloads.empty());
}

TEST(GreyPictureExact, LuminanceAndStretchRoundHalvesToEven) {
  // L = (30 R + 59 G + 11 B) / 100: R 5 gives 1.5 -> 2, R 15 gives 4.5 -> 4,
  // R 0 gives 0; (2 - 0) * 255 / 4 = 127.5 -> 128, (4 - 0) * 255 / 4 = 255.
  QImage image(3, 1, QImage::Format_RGB888);
  image.setPixelColor(0, 0, QColor(0, 0, 0));
  image.setPixelColor(1, 0, QColor(5, 0, 0));
  image.setPixelColor(2, 0, QColor(15, 0, 0));
  // The stretch uses the range of the whole picture, so three pixels are needed: one for the
  // lowest value, one for the highest and one between them.
  const QImage grey = GreyPicture(image);
  EXPECT_EQ(At(grey, 0, 0), QColor(0, 0, 0));
  // Rounding halves up would turn 4.5 into 5, and this pixel would become 2 * 255 / 5 = 102
  // instead of 128.
  EXPECT_EQ(At(grey, 1, 0), QColor(128, 128, 128));
  EXPECT_EQ(At(grey, 2, 0), QColor(255, 255, 255));
  // 7 * 255 / 14 = 127.5 exactly, where 7 * (255 / 14) in floating point
  // need not be; the half goes to the even 128.
  QImage mid(3, 1, QImage::Format_RGB888);
  mid.setPixelColor(0, 0, QColor(0, 0, 0));
  // The weights add up to 100, so an equal triple keeps its value as luminance: 7 stays 7.
  mid.setPixelColor(1, 0, QColor(7, 7, 7));
  mid.setPixelColor(2, 0, QColor(14, 14, 14));
  EXPECT_EQ(At(GreyPicture(mid), 1, 0), QColor(128, 128, 128));
}

// ---- 108 ----

TEST(AddFriendTexts, TheThreeNoticesAndNothingForOtherKinds) {
  // The expected values list the window title, the lines of the message, the first button's
  // caption and whether it is visible, the second button's caption, and the mode where it is not
  // the default. The leading empty line is part of the text.
  TAddFriendRequest r;
  r.RequesterId = 30001;
  r.RequesterLoginName = "bob";
  r.RequesterNickName = "鲍勃";
  r.ValidationText = "我是鲍勃";
  r.Kind = Wire(TAddFriendKind::Added);
  const auto notContact = AddFriendText(r, false);
  ASSERT_TRUE(notContact);
  EXPECT_EQ(*notContact,
            (TAddFriendText{"系统消息",
                            {"", "用户 bob 已经把您加为好友", "", "您要把 bob加为好友吗？"},
                            "加为好友",
                            true,
                            "取消"}));
  // True stands for a requester who is already a contact. There is nobody left to add then, so the
  // first button is hidden and the second just confirms.
  const auto contact = AddFriendText(r, true);
  ASSERT_TRUE(contact);
  EXPECT_EQ(
      *contact,
      (TAddFriendText{
          "鲍勃已经把您加为好友.", {"", "用户 bob 已经把您加为好友."}, "加为好友", false, "确定"}));
  r.Kind = Wire(TAddFriendKind::AsksConsent);
  // Being a contact already makes no difference for this kind: both buttons are offered, and the
  // mode is Approve instead of the default.
  const auto asks = AddFriendText(r, true);
  ASSERT_TRUE(asks);
  EXPECT_EQ(*asks, (TAddFriendText{"系统消息",
                                   {"", "用户 bob 想加您为好友，请确认！", "", "留言 :我是鲍勃"},
                                   "通过",
                                   true,
                                   "拒绝",
                                   TAddFriendMode::Approve}));
  // Both ends of the range and the two kinds that go the other way give no text at all, and so no
  // window.
  for (std::uint8_t kind : {std::uint8_t{0}, Wire(TAddFriendKind::Request),
                            Wire(TAddFriendKind::Answer), std::uint8_t{6}}) {
    r.Kind = kind;
    EXPECT_FALSE(AddFriendText(r, false)) << int(kind);
  }
}

namespace {
// A request addressed to the bench's own user. The names are the same for all requesters, so tests
// tell them apart by id.
TAddFriendRequest Request(TAddFriendKind kind, std::int32_t requester,
                          TValidationChoice validation = TValidationChoice::Validation) {
  TAddFriendRequest r;
  r.Kind = Wire(kind);
  r.RequesterId = requester;
  r.TargetId = kOwn;
  r.RequesterLoginName = "bob";
  r.RequesterNickName = "鲍勃";
  r.RequesterProvince = "江苏";
  r.RequesterCity = "南京";
  r.ValidationText = "hi";
  r.Validation = Wire(validation);
  r.GroupId = 10;
  return r;
}
} // namespace

TEST_F(ContactCommandsTest, AddFriendShowsAWindowForKindsThreeAndFourOnly) {
  // 20001 is a contact on the bench, which selects the text without an add button.
  ASSERT_TRUE(bench.Dispatch(cmdAddFriend, Request(TAddFriendKind::Added, 20001)));
  for (TAddFriendKind kind : {TAddFriendKind::Request, TAddFriendKind::Answer}) {
    bench.Contacts().HandleAddFriend(Request(kind, 30001));
  }
  // A kind that normally opens a window, but with requester 0: it must not open one.
  bench.Contacts().HandleAddFriend(Request(TAddFriendKind::AsksConsent, 0));
  std::vector<TAddFriendShowInfoForm *> forms = bench.AddFriendForms();
  ASSERT_EQ(forms.size(), 1u);
  TAddFriendShowInfoForm *form = forms[0];
  ASSERT_NE(form, nullptr);
  EXPECT_TRUE(form->isVisible());
  EXPECT_EQ(form->Label3->text(), "bob");
  EXPECT_EQ(form->windowTitle(), "鲍勃已经把您加为好友.");
  EXPECT_EQ(form->Memo1->toPlainText(), "\n用户 bob 已经把您加为好友.");
  EXPECT_FALSE(form->BitBtn1->isVisible());
  EXPECT_EQ(form->BitBtn2->text(), "确定");
  // The window keeps the whole received record; its answers are built from that and not from the
  // labels.
  EXPECT_EQ(form->Received(), Request(TAddFriendKind::Added, 20001));
  EXPECT_EQ(form->Label2->text(), "Zarvelin：");

  // Confirming closes the window and sends nothing, neither an answer nor a friend operation.
  form->BitBtn2->click();
  ContactBench::FlushDeletes();
  EXPECT_TRUE(bench.globals.AddFriendForms.Empty());
  EXPECT_TRUE(bench.requests.addFriends.empty());
  EXPECT_TRUE(bench.requests.friendOps.empty());
}

TEST_F(ContactCommandsTest, ApprovingARequestSendsTheAnswerAndCloses) {
  bench.Contacts().HandleAddFriend(Request(TAddFriendKind::AsksConsent, 30001));
  TAddFriendShowInfoForm *form = bench.AddFriendForms().at(0);
  EXPECT_EQ(form->BitBtn1->text(), "通过");
  form->BitBtn1->click();
  ContactBench::FlushDeletes();
  ASSERT_EQ(bench.requests.addFriends.size(), 1u);
  // The answer is the received record sent back with two fields changed. The requester stays the
  // other user and is not swapped with the target.
  TAddFriendRequest expected = Request(TAddFriendKind::AsksConsent, 30001);
  expected.Kind = Wire(TAddFriendKind::Answer);
  expected.Answer = kAddFriendAccepted;
  EXPECT_EQ(bench.requests.addFriends[0], expected);
  EXPECT_TRUE(bench.globals.AddFriendForms.Empty());
}

TEST_F(ContactCommandsTest, AddFriendButtonsActByModeWhateverTheirCaptions) {
  // Captions a language file gave: the approve button reads like "add".
  bench.Contacts().HandleAddFriend(Request(TAddFriendKind::AsksConsent, 30001));
  TAddFriendShowInfoForm *form = bench.AddFriendForms().at(0);
  // Swaps in the caption of the other mode; an implementation that compared captions would now add
  // instead of approve.
  form->BitBtn1->setText("加为好友");
  form->BitBtn1->click();
  ContactBench::FlushDeletes();
  ASSERT_EQ(bench.requests.addFriends.size(), 1u);
  const std::vector<std::uint8_t> packet =
      BuildClientPacket(cmdAddFriend, bench.requests.addFriends[0]);
  // 157 bytes are a 9-byte head and a 148-byte record. The answer is a 32-bit number at 144 and so
  // fills the last four bytes, 144 to 147.
  ASSERT_EQ(packet.size(), 157u);
  EXPECT_EQ(packet[9 + 0], Wire(TAddFriendKind::Answer));
  EXPECT_EQ(ReadInt32(packet, 9 + 144), 1);
  EXPECT_TRUE(bench.requests.friendOps.empty());

  // Refusing sends nothing.
  bench.Contacts().HandleAddFriend(Request(TAddFriendKind::AsksConsent, 30002));
  // The approved window has been flushed away, so index 0 is the new one.
  bench.AddFriendForms().at(0)->BitBtn2->click();
  ContactBench::FlushDeletes();
  EXPECT_EQ(bench.requests.addFriends.size(), 1u);

  // The add-back button reads like "通过": still adds back, one who
  // accepts anyone (1 at 139) with a 101-byte kind-1 operation.
  bench.Contacts().HandleAddFriend(
      Request(TAddFriendKind::Added, 30003, TValidationChoice::Anyone));
  form = bench.AddFriendForms().at(0);
  EXPECT_EQ(form->Received().Validation, 1);
  form->BitBtn1->setText("通过");
  form->BitBtn1->click();
  ContactBench::FlushDeletes();
  EXPECT_EQ(bench.requests.addFriends.size(), 1u);
  ASSERT_EQ(bench.requests.friendOps.size(), 1u);
  const std::vector<std::uint8_t> op =
      BuildClientPacket(cmdFriendOperation, bench.requests.friendOps[0]);
  // A 9-byte head and 92 bytes of operation, whose first byte, checked next, is the kind.
  EXPECT_EQ(op.size(), 101u);
  EXPECT_EQ(op[9], Wire(TFriendOpKind::Add));
}

// The decision depends on the ids of the open windows alone, so it is tested without windows. An
// open window of the same requester is looked for first and the limit second: with 20 open,
// requester 99 is dropped but requester 20 still gets his window replaced. With 19 open there is
// room for one more.
TEST(AddFriendPlacement, OneWindowPerRequesterAndNoMoreThanTwenty) {
  std::vector<std::int32_t> nineteen;
  for (std::int32_t id = 1; id <= 19; ++id) {
    nineteen.push_back(id);
  }
  std::vector<std::int32_t> twenty = nineteen;
  twenty.push_back(20);
  struct Case {
    std::vector<std::int32_t> open;
    std::int32_t requester;
    TAddFriendPlacement expected;
  };
  const Case cases[] = {
      {{}, 7, TAddFriendPlacement::Open},
      {{7}, 7, TAddFriendPlacement::Replace},
      {{3, 7}, 8, TAddFriendPlacement::Open},
      {nineteen, 99, TAddFriendPlacement::Open},
      {twenty, 99, TAddFriendPlacement::Drop},
      // His own window is still found when the limit is reached.
      {twenty, 20, TAddFriendPlacement::Replace},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(PlaceAddFriend(c.open, c.requester), c.expected)
        << c.open.size() << " open, requester " << c.requester;
  }
}

TEST_F(ContactCommandsTest, ASecondNoticeOfOneRequesterReplacesHisWindow) {
  bench.Contacts().HandleAddFriend(Request(TAddFriendKind::Added, 30001));
  // Differs from the first notice in kind and text, so leftovers of the first would show in the
  // message, the caption or the button's action.
  TAddFriendRequest second = Request(TAddFriendKind::AsksConsent, 30001);
  second.ValidationText = "second";
  bench.Contacts().HandleAddFriend(second);
  // Read without FlushDeletes(), so the list must hold a single window as soon as the second
  // notice has been handled.
  std::vector<TAddFriendShowInfoForm *> forms = bench.AddFriendForms();
  ASSERT_EQ(forms.size(), 1u);
  EXPECT_EQ(forms[0]->Received(), second);
  EXPECT_EQ(forms[0]->Memo1->toPlainText(), "\n用户 bob 想加您为好友，请确认！\n\n留言 :second");
  EXPECT_EQ(forms[0]->BitBtn1->text(), "通过");
  EXPECT_TRUE(forms[0]->isVisible());

  // The button answers the newer notice: an approval, not an add-back.
  forms[0]->BitBtn1->click();
  ContactBench::FlushDeletes();
  ASSERT_EQ(bench.requests.addFriends.size(), 1u);
  // The first notice was of the adding kind; had its mode survived, a friend operation would have
  // been recorded instead.
  EXPECT_EQ(bench.requests.addFriends[0].Kind, Wire(TAddFriendKind::Answer));
  EXPECT_TRUE(bench.requests.friendOps.empty());
}

TEST_F(ContactCommandsTest, TwentyOneRequestersGiveTwentyWindows) {
  // Requesters 40001 to 40021. The last finds twenty windows open and is dropped, which is why the
  // list ends with 40020.
  for (std::int32_t i = 0; i < 21; ++i) {
    bench.Contacts().HandleAddFriend(Request(TAddFriendKind::AsksConsent, 40001 + i));
  }
  std::vector<TAddFriendShowInfoForm *> forms = bench.AddFriendForms();
  ASSERT_EQ(forms.size(), kMaxAddFriendWindows);
  EXPECT_EQ(forms.back()->RequesterId(), 40020);

  // Closing one makes room for the next requester.
  forms.front()->BitBtn2->click();
  ContactBench::FlushDeletes();
  // The requester dropped before is not remembered. He gets his window because his notice arrives
  // again, and it goes to the end of the list.
  bench.Contacts().HandleAddFriend(Request(TAddFriendKind::AsksConsent, 40021));
  EXPECT_EQ(bench.AddFriendForms().size(), kMaxAddFriendWindows);
  EXPECT_EQ(bench.AddFriendForms().back()->RequesterId(), 40021);
}

TEST_F(ContactCommandsTest, AddingBackIsDirectOrGoesThroughTheValidationWindow) {
  // He accepts anyone: friend operation kind 1 at once.
  bench.Contacts().HandleAddFriend(
      Request(TAddFriendKind::Added, 30001, TValidationChoice::Anyone));
  bench.AddFriendForms().at(0)->BitBtn1->click();
  ASSERT_EQ(bench.requests.friendOps.size(), 1u);
  // The roles are turned round compared with the notice: the own user is the sender, the requester
  // is the other one. The contact goes into group 1, without asking.
  TFriendOperation direct;
  direct.Kind = Wire(TFriendOpKind::Add);
  direct.UserId = kOwn;
  direct.OtherUserId = 30001;
  direct.Name = "alice";
  direct.GroupId = 1;
  EXPECT_EQ(bench.requests.friendOps[0], direct);
  EXPECT_TRUE(bench.dialogs.validationAsked.empty());

  // He wants a validation text: the window asks, the request carries it.
  bench.dialogs.validationAnswer = TValidationAnswer{"我是爱丽丝", "同学"};
  bench.Contacts().HandleAddFriend(
      Request(TAddFriendKind::Added, 30002, TValidationChoice::Validation));
  // The first window was answered but not yet deleted; without this the count below could still
  // include it.
  ContactBench::FlushDeletes();
  ASSERT_EQ(bench.AddFriendForms().size(), 1u);
  bench.AddFriendForms().at(0)->BitBtn1->click();
  ContactBench::FlushDeletes();
  EXPECT_EQ(bench.dialogs.validationAsked, std::vector<std::string>{"bob"});
  EXPECT_EQ(bench.dialogs.validationGroups, (std::vector<std::string>{"我的好友", "同学"}));
  ASSERT_EQ(bench.requests.addFriends.size(), 1u);
  // A reference into the recorder's vector: it must not be used after the next request is
  // recorded, since growth can move the elements.
  const TAddFriendRequest &sent = bench.requests.addFriends[0];
  // Not an answer but a new request of the own user, carrying his own names and place, with the
  // former requester as target.
  EXPECT_EQ(sent.Kind, Wire(TAddFriendKind::Request));
  EXPECT_EQ(sent.RequesterId, kOwn);
  EXPECT_EQ(sent.TargetId, 30002);
  EXPECT_EQ(sent.RequesterLoginName, "alice");
  EXPECT_EQ(sent.RequesterNickName, "爱丽丝");
  EXPECT_EQ(sent.RequesterProvince, "广东");
  EXPECT_EQ(sent.RequesterCity, "深圳");
  EXPECT_EQ(sent.ValidationText, "我是爱丽丝");
  EXPECT_EQ(sent.Validation, Wire(TValidationChoice::Validation));
  // The dialog gives back a group name, which is looked up again: 同学 is group 11.
  EXPECT_EQ(sent.GroupId, 11);
  EXPECT_TRUE(bench.globals.AddFriendForms.Empty());

  // A group name that is gone: group 1. No answer: nothing sent.
  bench.dialogs.validationAnswer = TValidationAnswer{"x", "无此组"};
  bench.Contacts().AddFriendBack(
      Request(TAddFriendKind::Added, 30003, TValidationChoice::Validation));
  EXPECT_EQ(bench.requests.addFriends.back().GroupId, 1);
  // An empty answer stands for a dialog that was cancelled; the count of two below shows that no
  // third request went out.
  bench.dialogs.validationAnswer.reset();
  bench.Contacts().AddFriendBack(
      Request(TAddFriendKind::Added, 30004, TValidationChoice::Validation));
  EXPECT_EQ(bench.requests.addFriends.size(), 2u);
}

// ---- User information ----

TEST(UserInfoView, FormOfAddressBySex) {
  EXPECT_EQ(FormOfAddress("男"), "先生");
  EXPECT_EQ(FormOfAddress("女"), "女士");
  // An empty sex gives both forms, while a text that is neither of the two gives nothing.
  EXPECT_EQ(FormOfAddress(""), "先生/女士");
  EXPECT_EQ(FormOfAddress("?"), "");
}

TEST_F(ContactCommandsTest, ShowUserInfoFillsTheOneWindowFromTheContact) {
  TUserItem u = Contact(20005, "小周", 1);
  u.Sex = "女";
  u.Signature = "签名";
  u.Province = "四川";
  u.City = "成都";
  u.Telephone = "028-1";
  u.Mobile = "138";
  u.Email = "z@example.org";
  u.RegisterTime = "2005-01-02";
  // Put into the list only, not into the tree: the window is filled from the list.
  bench.User().UserList.PutItem(u);

  // An unknown id must not even create the window.
  bench.Contacts().ShowUserInfo(29999);
  EXPECT_EQ(bench.windows.UserInfoForm(), nullptr);

  bench.Contacts().ShowUserInfo(20005);
  TfrmUserInfo *form = bench.windows.UserInfoForm();
  ASSERT_NE(form, nullptr);
  EXPECT_TRUE(form->isVisible());
  EXPECT_EQ(form->ContactId(), 20005);
  // The form of address follows the name in brackets; for the add-friend request further down the
  // name stands alone.
  EXPECT_EQ(form->edtNickname->text(), "小周(女士)");
  EXPECT_EQ(form->memSign->toPlainText(), "签名");
  // The contact information window: province and city apart, the caption
  // names him.
  EXPECT_EQ(form->edtAddress->text(), "四川 成都");
  EXPECT_EQ(form->windowTitle(), "小周个人资料");
  EXPECT_EQ(form->Label4->text(), "小周");
  EXPECT_EQ(form->Label12->text(), "028-1");
  EXPECT_EQ(form->edtAuth->text(), "138");
  EXPECT_EQ(form->edtCredit->text(), "z@example.org");
  EXPECT_EQ(form->edtRegTime->text(), "2005-01-02");
  EXPECT_TRUE(form->PageControl1->isTabVisible(1));

  // The add-friend window's details reuse the same window, filled from the
  // request only.
  bench.Contacts().HandleAddFriend(Request(TAddFriendKind::AsksConsent, 30001));
  bench.AddFriendForms().at(0)->Label1Click();
  // The same object as before, so what the contact left in its fields has to be overwritten or
  // cleared.
  EXPECT_EQ(bench.windows.UserInfoForm(), form);
  EXPECT_EQ(form->ContactId(), 30001);
  EXPECT_EQ(form->edtNickname->text(), "鲍勃");
  EXPECT_EQ(form->edtAddress->text(), "江苏-南京");
  // The request has no signature and no registration date; 小周's would still stand here if the
  // fields were merely skipped.
  EXPECT_EQ(form->memSign->toPlainText(), "");
  EXPECT_EQ(form->edtRegTime->text(), "");
  // The second page is hidden for a requester, and the first is made current so that the window
  // does not stay on a hidden one.
  EXPECT_FALSE(form->PageControl1->isTabVisible(1));
  EXPECT_EQ(form->PageControl1->currentIndex(), 0);
}

TEST_F(ContactCommandsTest, BodiesOfTheWrongSizeAreDroppedAndDetachTakesTheCodesOff) {
  // A record that would add 20030 if it arrived whole; cut to its first 20 bytes it must be
  // dropped for its length, before its contents count.
  const auto added = EncodeRecord(FriendInfo(TFriendInfoKind::Added, 20030, "短"));
  TDispatchTable &table = bench.core->ClientRequest().Link().Handlers();
  for (std::uint8_t code : kContactCommandCodes) {
    // Checked first so that a missing handler cannot pass for a dropped body.
    EXPECT_TRUE(table.Has(code)) << int(code);
    const std::span<const std::uint8_t> body(added.data(), 20);
    table.Dispatch(code, body);
  }
  EXPECT_EQ(bench.User().UserList.FindUser(20030), nullptr);
  EXPECT_TRUE(bench.chats.added.empty());
  EXPECT_TRUE(bench.globals.AddFriendForms.Empty());

  // Handlers left in the table would still be called for a controller that no longer has a
  // session.
  bench.controller->DetachSession();
  for (std::uint8_t code : kContactCommandCodes) {
    EXPECT_FALSE(table.Has(code)) << int(code);
  }
  // Puts the bench back as its constructor left it, since the destructor detaches once more.
  bench.controller->AttachSession(*bench.core);
}
