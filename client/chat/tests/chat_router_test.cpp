// The chat bundle of one session on the offscreen platform: the commands
#include "client/session/forms/theme_style.h"
// 103, 104 and 170 as the link's dispatch table hands them over, member
// screening, parked messages and their replay when the server answers, the
// launcher's waiting request, the chat windows as the main window asks for
// them (contact, visitor, unread), and two bundles side by side.
#include "client/chat/chat_client.h"
#include "client/chat/chat_form.h"
#include "client/chat/chat_form_registry.h"
#include "client/chat/chat_input_edit.h"
#include "client/chat/chat_view.h"
#include "client/chat/history_form.h"
#include "client/chat/tests/archive_rows.h"
#include "client/chat/tests/chat_items.h"
#include "client/chat/tests/recording_sender.h"
#include "client/session/skin_tint.h"
#include "client/session/tests/session_test_rig.h"
#include "client/session/web_users.h"
#include "shared/protocol/command_codes.h"

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QPushButton>

#include <gtest/gtest.h>

#include <memory>

using namespace zarvelin;

using zarvelin::testing::Contact;
using zarvelin::testing::Ids;
using zarvelin::testing::kChatKey;
using zarvelin::testing::kLi;
using zarvelin::testing::kMe;
using zarvelin::testing::kVisitor;
using zarvelin::testing::kZhang;
using zarvelin::testing::ProcessDeferredDeletes;
using zarvelin::testing::Set;

namespace {

// kZhang (张三) and kLi (李四) are plain contacts.
constexpr std::int32_t kBlocked3 = 1004; // relation byte 3
constexpr std::int32_t kBlocked1 = 1005; // relation byte 1
// The two strangers are left out of the contact list that the bench builds, so messages naming
// them have to wait for an answer from the server.
constexpr std::int32_t kStranger1 = 2001;
constexpr std::int32_t kStranger2 = 2002;

// An online contact; `relation` is the list's relation byte (3 and 1 block
// two-member chats).
TUserItem RelatedContact(std::int32_t id, const std::string &nick, std::uint8_t relation = 0) {
  TUserItem item = Contact(id, nick, "联机");
  item.Blocked = relation;
  return item;
}

// Builds a message the way it arrives: enciphered with the shared key and with the user already
// named as receiver.
TChatMessage ReceivedMessage(std::int32_t sender, const TChatMembers &members,
                             const std::string &text) {
  TChatMessage m;
  m.SendTime = "2024-03-09 10:00:00";
  m.SenderId = sender;
  m.ReceiverId = kMe;
  m.FontName = "宋体";
  m.FontSize = 9;
  m.Members = members;
  EncipherChatText(m, text, kChatKey);
  return m;
}

class FriendAskSender final : public test::RecordingSender {
public:
  // The users asked about (friend operations of kind 7), in order; fails the
  // test on any other packet.
  std::vector<std::int32_t> AskedAbout() const {
    std::vector<std::int32_t> ids;
    for (const auto &p : Packets) {
      EXPECT_EQ(p.size(), 101u);
      // 101 is the 8-byte marker, the command byte and a 92-byte record. A packet of another size
      // is reported above and then skipped, so the indexing below stays inside it.
      if (p.size() != PacketMarker.size() + 1 + TFriendOperation::kSize) {
        continue;
      }
      EXPECT_EQ(std::string(p.begin(), p.begin() + 8), std::string(PacketMarker));
      EXPECT_EQ(p[8], cmdFriendOperation);
      // The record begins at byte 9, after the marker and the command.
      auto op = TryDecodeRecord<TFriendOperation>(std::span<const std::uint8_t>(p).subspan(9));
      EXPECT_TRUE(op.has_value());
      if (op) {
        EXPECT_EQ(op->Kind, 7);
        EXPECT_EQ(op->UserId, kMe);
        EXPECT_EQ(op->Name, "");
        EXPECT_EQ(op->Remark, "");
        ids.push_back(op->OtherUserId);
      }
    }
    return ids;
  }
};

// One logged-in session (offline core on a test bench) with its chat bundle.
struct ChatBench {
  // The user and his contacts are set up before the chat client is made. The callbacks only record
  // what the client asks of its surroundings, so tests can check it afterwards.
  ChatBench() {
    rig.User().UserID = kMe;
    rig.User().LoginName = "me";
    rig.User().Nickname = "我自己";
    rig.User().UserList.PutItem(RelatedContact(kZhang, "张三"));
    rig.User().UserList.PutItem(RelatedContact(kLi, "李四"));
    rig.User().UserList.PutItem(RelatedContact(kBlocked3, "黑名单三", 3));
    rig.User().UserList.PutItem(RelatedContact(kBlocked1, "黑名单一", 1));
    TChatClientConfig c;
    c.Core = rig.core.get();
    c.Db = rig.db.get();
    c.Sender = &sender;
    // Ticks and timers both come from the bench clock, so a test moves time by hand and does not
    // wait.
    c.TickClock = &rig.clock;
    c.Timers = &rig.clock;
    c.ShowMainWindow = [this] { ++mainWindowShown; };
    c.TouchRecentContact = [this](std::int32_t own, std::int32_t user) {
      touched.emplace_back(own, user);
    };
    c.SetTrayBlinking = [this](bool on) { tray.push_back(on); };
    chat = std::make_unique<TChatClient>(std::move(c));
  }
  // The client goes first, while the session it points into still exists; the second step then
  // deletes the windows whose deletion was only scheduled.
  ~ChatBench() {
    chat.reset();
    ProcessDeferredDeletes();
  }

  // Sends the record through the link's own handler table, the path network data takes, so
  // decoding and its bounds checks are part of each test.
  void Dispatch(std::uint8_t code, std::span<const std::uint8_t> body) {
    rig.core->ClientRequest().Link().Handlers().Dispatch(code, body);
  }
  void Receive(const TChatMessage &m) { Dispatch(cmdChatMessage, EncodeChatMessageBody(m)); }
  void Receive(const TChatNotice &n) { Dispatch(cmdChatNotice, EncodeRecord(n)); }
  void Receive(const TGroupChatChange &c) { Dispatch(cmdGroupChat, EncodeRecord(c)); }

  // The server's answer about a user: he is a contact now.
  void Answer(std::int32_t id, const std::string &nick) {
    // The contact must be in the list before the client is told: the replay screens the parked
    // messages again and would otherwise still find him unknown.
    rig.User().UserList.PutItem(RelatedContact(id, nick));
    chat->Windows().ContactAdded(id);
  }

  TChatingForm *Window(const TChatMembers &m) { return FindChatForm(chat->Services(), m); }
  std::size_t WindowCount() const { return rig.globals.ChatForms.Count(); }
  std::int64_t ArchiveRows() {
    // After the client has ended there is no archive object to ask, so the rows are counted
    // straight in the database, which the session keeps.
    if (chat != nullptr && chat->Archive() != nullptr) {
      return static_cast<std::int64_t>(test::ReadArchivedRows(*chat->Archive()).size());
    }
    auto st = rig.db->Prepare("SELECT COUNT(*) FROM Messages");
    st.Step();
    return st.ColumnInt64(0);
  }

  zarvelin::testing::SessionRig rig;
  FriendAskSender sender;
  int mainWindowShown = 0;
  std::vector<std::pair<std::int32_t, std::int32_t>> touched;
  std::vector<bool> tray;
  // Declared last, so it is destroyed before the session and the sender it refers to.
  std::unique_ptr<TChatClient> chat;
};

class ChatRouterTest : public ::testing::Test {
protected:
  ChatBench b;
};

// The relation byte blocks only chats of two: the same blocked contacts are let through in a set
// of three. The user's own id has to be in the set exactly once, so both a missing and a doubled
// id are dropped.
TEST_F(ChatRouterTest, ScreeningOfMessagesByRelationAndSet) {
  struct Case {
    const char *name;
    TChatMembers members;
    std::int32_t sender;
    bool delivered;
  };
  const Case cases[] = {
      {"plain contact, two members", Set({kZhang, kMe}), kZhang, true},
      {"relation 3, two members", Set({kBlocked3, kMe}), kBlocked3, false},
      {"relation 1, two members", Set({kMe, kBlocked1}), kBlocked1, false},
      {"relation 3 among three members", Set({kBlocked3, kMe, kZhang}), kBlocked3, true},
      {"relation 1 among three members, sent by another", Set({kLi, kBlocked1, kMe}), kLi, true},
      {"own id missing", Set({kZhang, kLi}), kZhang, false},
      {"own id twice", Set({kMe, kZhang, kMe}), kZhang, false},
  };
  // The cases share one bench, so these are running totals. A dropped message must leave both
  // unchanged; each of the three delivered ones has a new member set and adds one window and one
  // row.
  std::size_t windows = 0;
  std::int64_t rows = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    b.Receive(ReceivedMessage(c.sender, c.members, "你好"));
    if (c.delivered) {
      ++windows;
      ++rows;
      EXPECT_NE(b.Window(c.members), nullptr);
    }
    EXPECT_EQ(b.WindowCount(), windows);
    EXPECT_EQ(b.ArchiveRows(), rows);
    // A dropped message leaves no trace: nobody is asked about it and it is not parked for later.
    EXPECT_TRUE(b.sender.Packets.empty());
    EXPECT_TRUE(b.chat->Router().ParkedMessages().empty());
  }
}

TEST_F(ChatRouterTest, RecordsOutOfBoundsFromTheNetworkAreDropped) {
  // Each bad record is a copy of this one with a single thing damaged, and the undamaged one is
  // sent at the end. That shows the refusals come from the damage and not from the rest of the
  // record.
  const std::vector<std::uint8_t> good =
      EncodeChatMessageBody(ReceivedMessage(kZhang, Set({kZhang, kMe}), "x"));

  std::vector<std::uint8_t> tooManyMembers = good;
  tooManyMembers[92] = 31; // member count
  std::vector<std::uint8_t> tooLong = good;
  WriteInt32(tooLong, 32, 2549); // text length beyond the text area
  std::vector<std::uint8_t> negative = good;
  // -8 is a multiple of the cipher block size, so a check on divisibility alone would let it pass;
  // the sign has to be tested too.
  WriteInt32(negative, 32, -8);
  // 100 bytes are fewer than the 220 the record takes before its text.
  std::vector<std::uint8_t> shortBody(good.begin(), good.begin() + 100);

  for (const auto *body : {&tooManyMembers, &tooLong, &negative, &shortBody}) {
    b.Dispatch(cmdChatMessage, *body);
  }
  TChatNotice nudge;
  nudge.SenderId = kZhang;
  nudge.Kind = kChatNoticeNudge;
  nudge.Members = Set({kZhang, kMe});
  auto badNudge = EncodeRecord(nudge);
  // Byte 12 is the member count, behind three 4-byte fields.
  badNudge[12] = 40;
  b.Dispatch(cmdChatNotice, badNudge);
  TGroupChatChange change;
  change.OldMembers = Set({kZhang, kMe});
  change.NewMembers = Set({kZhang, kMe, kStranger1});
  auto badChange = EncodeRecord(change);
  // The count of the second member set: 4 bytes of user id and a first set of 124 bytes come
  // before it.
  badChange[128] = 31;
  b.Dispatch(cmdGroupChat, badChange);

  EXPECT_EQ(b.WindowCount(), 0u);
  EXPECT_EQ(b.ArchiveRows(), 0);
  EXPECT_TRUE(b.sender.Packets.empty());
  EXPECT_TRUE(b.chat->Router().ParkedMessages().empty());

  // The same record unharmed is delivered.
  b.Dispatch(cmdChatMessage, good);
  EXPECT_EQ(b.WindowCount(), 1u);
  EXPECT_EQ(b.ArchiveRows(), 1);
}

TEST_F(ChatRouterTest, UnknownMembersAreAskedAboutAndTheMessageWaits) {
  const TChatMembers room = Set({kStranger1, kMe, kStranger2});
  b.Receive(ReceivedMessage(kStranger1, room, "大家好"));
  // One question goes out for each unknown member, in the order of the set, and none about the
  // user himself.
  EXPECT_EQ(b.sender.AskedAbout(), (std::vector<std::int32_t>{kStranger1, kStranger2}));
  ASSERT_EQ(b.chat->Router().ParkedMessages().size(), 1u);
  EXPECT_EQ(b.rig.globals.PendingMessages.Count(), 1u);
  EXPECT_EQ(b.WindowCount(), 0u);
  EXPECT_EQ(b.ArchiveRows(), 0);

  // The first answer: the second member is still unknown, but the question
  // about him waits for its answer, so nobody is asked again; a fresh copy
  // waits.
  b.sender.Packets.clear();
  // An answer takes the waiting message out and screens it from the start, which parks it anew
  // when another member is still unknown.
  b.Answer(kStranger1, "陌生人一");
  EXPECT_TRUE(b.sender.AskedAbout().empty());
  ASSERT_EQ(b.chat->Router().ParkedMessages().size(), 1u);
  const TChatMessage *fresh = b.chat->Router().ParkedMessages().front();
  EXPECT_EQ(Ids(fresh->Members), Ids(room));
  // The text is compared as raw GBK bytes, since deciphering does not convert it to UTF-8.
  EXPECT_EQ(DecipherChatText(*fresh, "Kwopjurt"), "\xb4\xf3\xbc\xd2\xba\xc3"); // 大家好 in GBK
  EXPECT_EQ(b.WindowCount(), 0u);

  // The second answer delivers it.
  b.sender.Packets.clear();
  b.Answer(kStranger2, "陌生人二");
  EXPECT_TRUE(b.sender.Packets.empty());
  EXPECT_TRUE(b.chat->Router().ParkedMessages().empty());
  EXPECT_NE(b.Window(room), nullptr);
  EXPECT_EQ(b.WindowCount(), 1u);
  EXPECT_EQ(b.ArchiveRows(), 1);
}

// The first and third messages share one conversation, so the answer about their sender opens one
// window but archives two rows; the message from the other stranger keeps waiting.
TEST_F(ChatRouterTest, AnswersReplayOnlyTheMessagesThatNameTheUser) {
  b.Receive(ReceivedMessage(kStranger1, Set({kStranger1, kMe}), "一"));
  b.Receive(ReceivedMessage(kStranger2, Set({kStranger2, kMe}), "二"));
  b.Receive(ReceivedMessage(kStranger1, Set({kStranger1, kMe}), "三"));
  ASSERT_EQ(b.chat->Router().ParkedMessages().size(), 3u);

  b.Answer(kStranger1, "陌生人一");
  EXPECT_EQ(b.chat->Router().ParkedMessages().size(), 1u);
  EXPECT_EQ(b.chat->Router().ParkedMessages().front()->SenderId, kStranger2);
  EXPECT_NE(b.Window(Set({kStranger1, kMe})), nullptr);
  EXPECT_EQ(b.WindowCount(), 1u);
  EXPECT_EQ(b.ArchiveRows(), 2);
}

TEST_F(ChatRouterTest, ParkedMessagesOfOneSenderShowInArrivalOrder) {
  const TChatMembers pair = Set({kStranger1, kMe});
  for (const char *text : {"第一", "第二", "第三"}) {
    b.Receive(ReceivedMessage(kStranger1, pair, text));
  }
  ASSERT_EQ(b.chat->Router().ParkedMessages().size(), 3u);
  b.Answer(kStranger1, "陌生人一");
  TChatingForm *form = b.Window(pair);
  ASSERT_NE(form, nullptr);
  const QString shown = form->MsgContent()->Document().BodyText();
  const auto first = shown.indexOf(QStringLiteral("第一"));
  const auto second = shown.indexOf(QStringLiteral("第二"));
  const auto third = shown.indexOf(QStringLiteral("第三"));
  // indexOf gives -1 for a missing text, which would pass as smaller than the second position;
  // this line rules that out.
  ASSERT_GE(first, 0);
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);
  EXPECT_EQ(b.ArchiveRows(), 3);
}

// Every record names the same 28 strangers, so 2000 records could cause 56000 questions. Open
// questions are remembered, which leaves 28, and the parked list is capped by dropping its oldest
// entries.
TEST_F(ChatRouterTest, AFloodNamingTheSameStrangersAsksAboutEachOnceAndParksABoundedNumber) {
  std::vector<std::int32_t> ids{kMe};
  std::vector<std::int32_t> strangers;
  for (std::int32_t i = 0; i < 28; ++i) {
    ids.push_back(3000 + i);
    strangers.push_back(3000 + i);
  }
  const TChatMembers room = *MakeChatMembers(ids);
  for (int i = 0; i < 2000; ++i) {
    b.Receive(ReceivedMessage(3000 + i % 28, room, "刷屏"));
  }
  EXPECT_EQ(b.sender.AskedAbout(), strangers);
  EXPECT_EQ(b.chat->Router().ParkedMessages().size(), kMaxParkedMessages);
  EXPECT_EQ(b.WindowCount(), 0u);

  // No answer for a while: the next record asks again, once per stranger.
  b.sender.Packets.clear();
  // Moves the clock by exactly the retry time, which is enough for the questions to count as
  // unanswered. The first record asks again and renews them, so the second one asks nothing.
  b.rig.clock.Advance(kAskAboutUserRetryMs);
  b.Receive(ReceivedMessage(3000, room, "还在"));
  b.Receive(ReceivedMessage(3001, room, "还在"));
  EXPECT_EQ(b.sender.AskedAbout(), strangers);
  EXPECT_EQ(b.chat->Router().ParkedMessages().size(), kMaxParkedMessages);
  // The oldest went first: the newest record is still there.
  EXPECT_EQ(b.chat->Router().ParkedMessages().back()->SenderId, 3001);
}

TEST_F(ChatRouterTest, HistoryButtonOpensTheMessageManagerOnThePeer) {
  b.chat->Windows().OpenChat({kMe, kZhang}, false);
  TChatingForm *form = b.Window(Set({kMe, kZhang}));
  ASSERT_NE(form, nullptr);
  QPushButton *history = nullptr;
  // The button is found by its caption, so a change of the visible text breaks this test.
  for (QPushButton *button : form->findChildren<QPushButton *>()) {
    if (button->text() == QStringLiteral("聊天记录")) {
      history = button;
    }
  }
  ASSERT_NE(history, nullptr);
  history->click();
  THistroyForm *manager = OpenedMessageManager();
  ASSERT_NE(manager, nullptr);
  const auto initial = manager->Viewer().InitialContact();
  ASSERT_TRUE(initial.has_value());
  // The initial contact is an index into the manager's own contact list and not a user id.
  EXPECT_EQ(manager->Viewer().Contacts()[*initial].User.UserId, kZhang);

  // The menu item opens it too; the client's end closes it before its
  // archive goes.
  form->MenuAction("N15")->trigger();
  EXPECT_NE(OpenedMessageManager(), nullptr);
  // Destroys the chat windows too, so form must not be used after this line.
  b.chat.reset();
  EXPECT_EQ(OpenedMessageManager(), nullptr);
}

// A nudge only makes sense at the moment it arrives. One from a stranger still causes the question
// about him, but unlike a message it is not parked, so the later answer has nothing to replay.
TEST_F(ChatRouterTest, NudgesAreScreenedAndNeverKept) {
  TChatNotice nudge;
  nudge.Kind = kChatNoticeNudge;

  // From a stranger: asked about, nothing shown, not even after the answer.
  nudge.SenderId = kStranger1;
  nudge.ReceiverId = kMe;
  nudge.Members = Set({kStranger1, kMe});
  b.Receive(nudge);
  EXPECT_EQ(b.sender.AskedAbout(), (std::vector<std::int32_t>{kStranger1}));
  EXPECT_TRUE(b.chat->Router().ParkedMessages().empty());
  b.Answer(kStranger1, "陌生人一");
  EXPECT_EQ(b.WindowCount(), 0u);

  // From a blocked contact: nothing, nobody asked.
  b.sender.Packets.clear();
  nudge.SenderId = kBlocked3;
  nudge.Members = Set({kMe, kBlocked3});
  b.Receive(nudge);
  EXPECT_EQ(b.WindowCount(), 0u);
  EXPECT_TRUE(b.sender.Packets.empty());

  // From a contact: his window is made.
  nudge.SenderId = kZhang;
  nudge.Members = Set({kZhang, kMe});
  b.Receive(nudge);
  EXPECT_NE(b.Window(Set({kMe, kZhang})), nullptr);
  EXPECT_EQ(b.WindowCount(), 1u);
  // A nudge opens a window but adds no row to the archive.
  EXPECT_EQ(b.ArchiveRows(), 0);
}

// Typing is a passing hint, so it is dropped when no window is open for the conversation, whereas
// a nudge makes one. The receiver field is left unset here, so the window is found by the member
// set.
TEST_F(ChatRouterTest, TypingNoticeReachesOnlyAnOpenWindow) {
  TChatNotice typing;
  typing.Kind = kChatNoticeTyping;
  typing.SenderId = kZhang;
  typing.Members = Set({kZhang, kMe});
  b.Receive(typing);
  EXPECT_EQ(b.WindowCount(), 0u);

  b.chat->Windows().OpenChat({kMe, kZhang}, false);
  TChatingForm *form = b.Window(typing.Members);
  ASSERT_NE(form, nullptr);
  EXPECT_EQ(form->Label6()->text(), QStringLiteral("提示消息:"));
  b.Receive(typing);
  // The notice carries only an id; the name shown belongs to the contact with that id.
  EXPECT_EQ(form->Label6()->text(), QStringLiteral("张三  正在输入消息"));
  EXPECT_EQ(b.WindowCount(), 1u);
  EXPECT_TRUE(b.sender.Packets.empty());
}

// The change is applied to an open window only. The same window object takes over the new set, so
// looking up the old set finds nothing and the window count stays at one.
TEST_F(ChatRouterTest, MembershipChangeMovesAnOpenWindowAndAsksAboutNewcomers) {
  TGroupChatChange change;
  change.UserId = kZhang;
  change.OldMembers = Set({kZhang, kMe});
  change.NewMembers = Set({kZhang, kMe, kLi, kStranger1});

  // No window of the old set: nothing, nobody asked.
  b.Receive(change);
  EXPECT_EQ(b.WindowCount(), 0u);
  EXPECT_TRUE(b.sender.Packets.empty());

  b.chat->Windows().OpenChat({kMe, kZhang}, false);
  TChatingForm *form = b.Window(change.OldMembers);
  ASSERT_NE(form, nullptr);
  b.Receive(change);
  EXPECT_EQ(Ids(form->Members()), Ids(change.NewMembers));
  EXPECT_EQ(b.Window(change.OldMembers), nullptr);
  EXPECT_EQ(b.WindowCount(), 1u);
  // Only the newcomer who is not a contact is asked about; 李四 joins too but is already known.
  EXPECT_EQ(b.sender.AskedAbout(), (std::vector<std::int32_t>{kStranger1}));
}

TEST_F(ChatRouterTest, OpenChatFindsOneWindowPerConversation) {
  b.chat->Windows().OpenChat({kMe, kZhang}, false);
  // The order of the ids does not matter, so this finds the window opened just before and makes no
  // second one.
  b.chat->Windows().OpenChat({kZhang, kMe}, false);
  EXPECT_EQ(b.WindowCount(), 1u);
  TChatingForm *form = b.Window(Set({kMe, kZhang}));
  ASSERT_NE(form, nullptr);
  EXPECT_TRUE(form->isVisible());
  EXPECT_FALSE(form->IsWebChat());

  b.chat->Windows().OpenChat({kMe, kZhang, kLi}, false);
  EXPECT_EQ(b.WindowCount(), 2u);
  // A set that no window may have opens nothing.
  b.chat->Windows().OpenChat({kZhang, kLi}, false);
  b.chat->Windows().OpenChat({}, false);
  EXPECT_EQ(b.WindowCount(), 2u);
}

// The card's video button: the chat window, then its video button.
class VideoStarts final : public TChatFormMedia {
public:
  void StartVideo(TChatingForm &, const TChatPeer &peer, bool) override {
    peers.push_back(peer.UserId);
  }
  std::vector<std::int32_t> peers;
};

TEST_F(ChatRouterTest, OpenVideoChatOpensTheWindowAndInvites) {
  VideoStarts media;
  b.chat->Services().Media = &media;
  // Online with an online contact: no refusal box.
  b.rig.globals.IsOnline = true;
  b.chat->Windows().OpenVideoChat({kZhang, kMe}, false);
  EXPECT_EQ(b.WindowCount(), 1u);
  TChatingForm *form = b.Window(Set({kMe, kZhang}));
  ASSERT_NE(form, nullptr);
  EXPECT_TRUE(form->isVisible());
  // The invited peer is the member who is not the user, although the set names him first here and
  // second when the window is looked up.
  EXPECT_EQ(media.peers, std::vector<std::int32_t>{kZhang});
  // A set no window may have: nothing opens, nobody is invited.
  b.chat->Windows().OpenVideoChat({kZhang, kLi}, false);
  EXPECT_EQ(b.WindowCount(), 1u);
  EXPECT_EQ(media.peers.size(), 1u);
  // The services hold a plain pointer, and media is destroyed before the bench. Without this line,
  // closing the windows could reach a destroyed object.
  b.chat->Services().Media = nullptr;
}

TEST_F(ChatRouterTest, VisitorMessageOpensAWebChatWindow) {
  auto pack = std::make_unique<TWebUserPack>();
  pack->Record.VisitorId = kVisitor;
  pack->DisplayName = "客户1000123";
  pack->Country = "中国";
  // The check comes before release, so if Add refuses, the unique pointer still owns the entry and
  // frees it.
  ASSERT_TRUE(b.rig.globals.WebUsers.Add(pack.get()));
  TWebUserPack *entry = pack.release(); // the registry's owner frees it at exit

  TWebChatMessage m;
  m.SenderId = kVisitor;
  m.ReceiverId = kMe;
  SetWebChatText(m, "请问有货吗");
  const auto record = EncodeRecord(m);

  // A record of the wrong size opens nothing.
  b.chat->Windows().ShowWebChatMessage({kVisitor, kMe},
                                       std::span<const std::uint8_t>(record).first(100), false);
  EXPECT_EQ(b.WindowCount(), 0u);

  // The last argument decides whether the window is shown. With false it is made and stays hidden;
  // the second call with true shows that same window.
  b.chat->Windows().ShowWebChatMessage({kVisitor, kMe}, record, false);
  TChatingForm *form = b.Window(Set({kMe, kVisitor}));
  ASSERT_NE(form, nullptr);
  EXPECT_TRUE(form->IsWebChat());
  EXPECT_FALSE(form->isVisible());

  b.chat->Windows().ShowWebChatMessage({kVisitor, kMe}, record, true);
  EXPECT_EQ(b.WindowCount(), 1u);
  EXPECT_TRUE(form->isVisible());
  EXPECT_FALSE(b.rig.globals.UnreadChatForms.Contains(form));

  // The windows find the visitor's entry through the services.
  auto visitor = b.chat->Services().FindVisitor(kVisitor);
  ASSERT_TRUE(visitor.has_value());
  EXPECT_EQ(visitor->DisplayName, "客户1000123");
  EXPECT_EQ(visitor->Country, "中国");
  EXPECT_FALSE(b.chat->Services().FindVisitor(kVisitor + 1).has_value());

  // The entry leaves the registry before the test takes ownership back; otherwise it would be
  // freed twice.
  b.rig.globals.WebUsers.Remove(entry);
  std::unique_ptr<TWebUserPack> owned(entry);
}

// With the setting off a message still makes a window and is archived, but the window stays
// hidden. With it on, the next message shows the same window and takes it off the unread list.
TEST_F(ChatRouterTest, AutomaticPopUpShowsTheWindowAndClearsUnread) {
  b.rig.settings->IsZiDongMessage = false;
  b.Receive(ReceivedMessage(kZhang, Set({kZhang, kMe}), "一"));
  TChatingForm *form = b.Window(Set({kZhang, kMe}));
  ASSERT_NE(form, nullptr);
  EXPECT_FALSE(form->isVisible());

  // The test puts the window on the unread list itself, so the later check shows a real removal
  // and not a list that was empty all along.
  AddUnreadChatForm(b.chat->Services(), form);
  b.rig.settings->IsZiDongMessage = true;
  b.Receive(ReceivedMessage(kZhang, Set({kZhang, kMe}), "二"));
  EXPECT_TRUE(form->isVisible());
  EXPECT_FALSE(b.rig.globals.UnreadChatForms.Contains(form));
  EXPECT_EQ(b.ArchiveRows(), 2);
}

TEST_F(ChatRouterTest, NextUnreadShowsWindowsThenTheMainWindow) {
  b.Receive(ReceivedMessage(kZhang, Set({kZhang, kMe}), "一"));
  b.Receive(ReceivedMessage(kLi, Set({kLi, kMe}), "二"));
  TChatingForm *zhang = b.Window(Set({kZhang, kMe}));
  TChatingForm *li = b.Window(Set({kLi, kMe}));
  ASSERT_TRUE(zhang != nullptr && li != nullptr);
  AddUnreadChatForm(b.chat->Services(), zhang);
  AddUnreadChatForm(b.chat->Services(), li);

  // Each call shows one window, the longest waiting first. The main window comes up only in the
  // call that finds or leaves nothing unread, which is why the counter is still 0 here.
  b.chat->Windows().ShowNextUnreadChat();
  EXPECT_TRUE(zhang->isVisible());
  EXPECT_FALSE(li->isVisible());
  EXPECT_EQ(b.mainWindowShown, 0);

  b.chat->Windows().ShowNextUnreadChat();
  EXPECT_TRUE(li->isVisible());
  EXPECT_EQ(b.mainWindowShown, 1);
  EXPECT_TRUE(b.rig.globals.UnreadChatForms.Empty());
  // Guards the next line, since calling back on an empty vector is undefined.
  ASSERT_FALSE(b.tray.empty());
  EXPECT_FALSE(b.tray.back()); // the blinking stopped

  // Nothing unread: only the main window.
  b.chat->Windows().ShowNextUnreadChat();
  EXPECT_EQ(b.mainWindowShown, 2);
}

// Only one launcher request is held at a time. An answer about another user leaves it waiting, and
// an answer about its own user uses it up.
TEST_F(ChatRouterTest, LauncherRequestWaitsForItsContact) {
  b.chat->SetPendingChatRequest(kStranger1, "你好，我想咨询");
  b.chat->SetPendingChatRequest(kStranger2, "在吗"); // replaces the first

  b.Answer(kStranger1, "陌生人一");
  EXPECT_EQ(b.WindowCount(), 0u);
  ASSERT_TRUE(b.chat->Router().PendingChatRequest().has_value());

  // Opened before the answer arrives, so the request meets an existing window with text in it; its
  // text is added behind what is already there and does not replace it.
  b.chat->Windows().OpenChat({kMe, kStranger2}, false);
  TChatingForm *form = b.Window(Set({kMe, kStranger2}));
  ASSERT_NE(form, nullptr);
  form->InputEdit()->setPlainText(QStringLiteral("已有"));
  // Hidden on purpose, so that the visibility check below proves the request brings the window up.
  form->hide();

  b.Answer(kStranger2, "陌生人二");
  EXPECT_FALSE(b.chat->Router().PendingChatRequest().has_value());
  EXPECT_EQ(b.WindowCount(), 1u);
  EXPECT_TRUE(form->isVisible());
  EXPECT_EQ(form->InputEdit()->toPlainText(), QStringLiteral("已有在吗"));
  EXPECT_EQ(b.touched, (std::vector<std::pair<std::int32_t, std::int32_t>>{{kMe, kStranger2}}));

  // Honoured once only.
  b.chat->Windows().ContactAdded(kStranger2);
  // Told about the same contact again, the client must not add the text a second time.
  EXPECT_EQ(form->InputEdit()->toPlainText(), QStringLiteral("已有在吗"));
}

TEST_F(ChatRouterTest, TintReachesEveryWindow) {
  b.chat->Windows().OpenChat({kMe, kZhang}, false);
  b.chat->Windows().OpenChat({kMe, kLi}, false);
  const QColor color(0x12, 0x34, 0x56);
  b.chat->Windows().TintAllChatForms(color);
  for (TClosableWindow *w : b.rig.globals.ChatForms.Snapshot()) {
    // The registry holds windows by their base class, so the chat form has to be recovered before
    // its style is compared.
    auto *form = dynamic_cast<TChatingForm *>(w);
    ASSERT_NE(form, nullptr);
    EXPECT_EQ(form->styleSheet(), ThemeStyleSheet(color));
  }
}

// ---- the bundle's life ----

TEST(ChatClientTest, TwoSessionsLiveSideBySide) {
  ChatBench first;
  ChatBench second;
  first.Receive(ReceivedMessage(kZhang, Set({kZhang, kMe}), "给第一个"));
  second.Receive(ReceivedMessage(kStranger1, Set({kStranger1, kMe}), "给第二个"));
  second.Receive(ReceivedMessage(kLi, Set({kLi, kMe}), "也给第二个"));

  EXPECT_EQ(first.WindowCount(), 1u);
  EXPECT_EQ(first.ArchiveRows(), 1);
  EXPECT_TRUE(first.sender.Packets.empty());
  EXPECT_EQ(second.WindowCount(), 1u);
  EXPECT_EQ(second.ArchiveRows(), 1);
  EXPECT_EQ(second.sender.AskedAbout(), (std::vector<std::int32_t>{kStranger1}));
  EXPECT_EQ(second.rig.globals.PendingMessages.Count(), 1u);
  EXPECT_EQ(first.rig.globals.PendingMessages.Count(), 0u);
}

TEST(ChatClientTest, EndingTheBundleClosesItsWindowsAndSilencesItsHandlers) {
  ChatBench b;
  b.Receive(ReceivedMessage(kZhang, Set({kZhang, kMe}), "一"));
  b.Receive(ReceivedMessage(kStranger1, Set({kStranger1, kMe}), "二"));
  // A three-member window leaves its conversation when it closes.
  b.chat->Windows().OpenChat({kMe, kZhang, kLi}, false);
  ASSERT_EQ(b.WindowCount(), 2u);
  ASSERT_EQ(b.rig.globals.PendingMessages.Count(), 1u);
  // Drops the earlier question about the stranger, so that only packets sent while closing are
  // counted.
  b.sender.Packets.clear();

  b.chat.reset();
  EXPECT_EQ(b.WindowCount(), 0u);
  EXPECT_EQ(b.rig.globals.PendingMessages.Count(), 0u);
  // Closing the window of three tells the others that the user leaves; the window of two sends
  // nothing, hence a single packet.
  ASSERT_EQ(b.sender.Packets.size(), 1u);
  EXPECT_EQ(b.sender.Packets[0][8], cmdGroupChat);

  // The handlers stay in the link's table and now do nothing.
  b.Receive(ReceivedMessage(kZhang, Set({kZhang, kMe}), "三"));
  EXPECT_EQ(b.WindowCount(), 0u);
  // The client is gone, so this count comes from the database: the row written earlier survives
  // and the late message adds none.
  EXPECT_EQ(b.ArchiveRows(), 1);
}

} // namespace

TEST_F(ChatRouterTest, ArchivedRowsNameTheUserAndReturnedOwnMessagesAreNotArchivedAgain) {
  // As a sender's client sends it: the receiver field left 0.
  TChatMessage plain = ReceivedMessage(kZhang, Set({kZhang, kMe}), "你好");
  // The user is filled in as receiver when the field is 0, so both rows below name him, whichever
  // way the message came.
  plain.ReceiverId = 0;
  b.Receive(plain);
  // A relayed copy names the user already.
  b.Receive(ReceivedMessage(kLi, Set({kLi, kMe}), "转发"));
  // The user's own message, returned for a member who was offline.
  TChatMessage returned = ReceivedMessage(kMe, Set({kMe, kZhang, kLi}), "开会");
  // The sender is the user and the receiver is the member who was not reached, which marks the
  // message as one that came back.
  returned.ReceiverId = kLi;
  b.Receive(returned);

  std::vector<std::pair<std::int64_t, std::int64_t>> got;
  for (const test::ArchivedRow &row : test::ReadArchivedRows(*b.chat->Archive())) {
    got.emplace_back(row.Sender, row.Receiver);
  }
  EXPECT_EQ(got, (std::vector<std::pair<std::int64_t, std::int64_t>>{{kZhang, kMe}, {kLi, kMe}}));
  // The returned message is shown all the same.
  TChatingForm *three = b.Window(Set({kMe, kZhang, kLi}));
  ASSERT_NE(three, nullptr);
  // The head names the member taken from the receiver field, so the user sees who missed the
  // message.
  EXPECT_TRUE(three->MsgContent()->Document().BodyText().contains("没有成功发送给收件人“李四”"));
}
