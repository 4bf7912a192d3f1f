// The conversation without a window: a fake view records what it is told
// to show, a recording sender the packets, the archive is a real database
// and every timer runs on a manual clock.
#include "client/chat/conversation.h"

#include "client/chat/archive_store.h"
#include "client/chat/chat_message_logic.h"
#include "client/chat/tests/archive_rows.h"
#include "client/chat/tests/chat_items.h"
#include "client/chat/tests/recording_sender.h"
#include "client/session/session_model.h"
#include "client/session/system_set.h"
#include "shared/base/gbk.h"
#include "shared/protocol/command_codes.h"
#include "shared/storage/client_database.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

using namespace zarvelin;

using zarvelin::testing::Contact;
using zarvelin::testing::kChatKey;
using zarvelin::testing::kLi;
using zarvelin::testing::kMe;
using zarvelin::testing::kWang;
using zarvelin::testing::kZhang;
using zarvelin::testing::Set;

namespace {

using Sender = test::RecordingSender;

// Records what the conversation asks its window to do.
class FakeView final : public TConversationView {
public:
  // The recording overrides only note the call, so a test reads these lists and counters
  // afterwards.
  void AppendMessageHtml(const QString &html) override { Html.push_back(html); }
  bool IsActiveWindow() const override { return Active; }
  bool IsShownWindow() const override { return Shown; }
  void FlashWindow() override { ++Flashes; }
  void MarkUnread() override { ++Unread; }
  // Title and text are joined without a separator, which puts the title at the very start of the
  // entry.
  void OpenNotice(const std::string &title, const std::string &text) override {
    Notices.push_back(title + text);
  }
  void ShakeWindow() override { ++Shakes; }
  void Tell(const std::string &text) override { Told.push_back(text); }
  // Goes into the same list as Tell, with the caption and a colon in front, so one vector keeps
  // both kinds in call order.
  void Inform(const std::string &text, const std::string &caption) override {
    Told.push_back(caption + ":" + text);
  }
  ChatFont InputFont() const override { return {}; }
  std::vector<std::int32_t> RelayReceivers() const override { return Relay; }
  // Queues the step instead of running it, so a test can look at the state between the request and
  // its execution.
  void Post(std::function<void()> step) override { Posted.push_back(std::move(step)); }
  // The queue is moved to a local first: a step that posts again appends to the emptied member,
  // not to the vector being walked, and waits for the next RunPosted. The clear gives the
  // moved-from vector a definite state.
  void RunPosted() {
    auto steps = std::move(Posted);
    Posted.clear();
    for (auto &step : steps) {
      step();
    }
  }

  std::vector<QString> Html;
  // With these defaults a test that sets nothing works with a window that is shown but not active.
  bool Active = false;
  bool Shown = true;
  int Flashes = 0;
  int Unread = 0;
  int Shakes = 0;
  std::vector<std::string> Notices;
  std::vector<std::string> Told;
  std::vector<std::int32_t> Relay;
  std::vector<std::function<void()>> Posted;
};

using Row = test::ArchivedRow;

// Holds everything a conversation needs, with the user and three contacts online. Member order
// matters: dir comes first because the database, user and settings take its path, and globals
// precedes archive because the archive is built with its lock. Conversations are locals of the
// tests and so are destroyed before these members.
class ConversationTest : public ::testing::Test {
protected:
  ConversationTest()
      : db(OpenClientDatabase(dir.path())), user(dir.path(), nullptr), clock(80'000),
        settings(dir.path(), nullptr) {
    InitClientGlobals(globals, dir.path());
    // SendInput refuses while this is false, so the tests start from true.
    globals.IsOnline = true;
    archive =
        std::make_unique<MessageArchive>(db, globals.MessageArchiveLock, std::string(kChatKey));
    user.UserID = kMe;
    user.Nickname = "我自己";
    user.LoginName = "me";
    user.SetStateText("联机");
    user.UserList.PutItem(Contact(kZhang, "张三", "联机"));
    user.UserList.PutItem(Contact(kLi, "李四", "联机"));
    user.UserList.PutItem(Contact(kWang, "王五", "联机"));
    services.Globals = &globals;
    services.User = &user;
    services.Sender = &sender;
    // One manual clock is both tick source and timer source, so a single Advance moves measured
    // gaps and due timers together.
    services.TickClock = &clock;
    services.Timers = &clock;
    services.Archive = archive.get();
    // The same key goes to the archive, to From and to Plain; with different keys the texts
    // compared in the tests would not match.
    services.CipherKey = std::string(kChatKey);
    services.SystemSet = &settings;
    services.PlaySound = [this](const std::string &file) { sounds.push_back(file); };
    // A fixed moment, so nothing that uses the wall time varies between runs.
    services.WallClock = [] { return std::chrono::system_clock::from_time_t(1714745109); };
  }

  // Services holds pointers to the globals, user and settings, so a test can change those after
  // this call, as the offline cases do with IsOnline.
  std::unique_ptr<TConversation> Make(const TChatMembers &members) {
    auto c = std::make_unique<TConversation>(services, view, clock);
    c->SetMembers(members);
    return c;
  }

  // Builds a message as another client would send it, enciphered with the shared key. Tests that
  // depend on ReceiverId or AutoReply set them on the result.
  TChatMessage From(std::int32_t sender, const TChatMembers &members, const std::string &text) {
    return BuildChatMessage("2024-5-3 9:00:00", sender, members, text, ChatFont{}, false,
                            services.CipherKey);
  }

  std::vector<Row> Rows() { return test::ReadArchivedRows(*archive); }

  // Deciphers first and converts second, because the enciphered text is GBK while the expected
  // literals are UTF-8.
  static std::string Plain(const TChatMessage &m) {
    return GbkToUtf8(DecipherChatText(m, kChatKey));
  }

  test::TempDir dir;
  Database db;
  ClientGlobals globals;
  TClientUser user;
  ManualClock clock;
  TSystemSet settings;
  std::unique_ptr<MessageArchive> archive;
  Sender sender;
  FakeView view;
  TChatFormServices services;
  std::vector<std::string> sounds;
};

// In a group of three, one packet serves both other members, but the archive gets two rows, one
// for each of them in member order.
TEST_F(ConversationTest, SendShowsOnceSendsOnePacketAndArchivesOneRowPerOtherMember) {
  auto c = Make(Set({kMe, kZhang, kLi}));
  ASSERT_TRUE(c->SendInput({"大家好", false}));
  const auto sent = sender.ChatMessages();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Plain(sent[0]), "大家好");
  EXPECT_EQ(sent[0].SenderId, kMe);
  ASSERT_EQ(view.Html.size(), 1u);
  EXPECT_TRUE(view.Html[0].contains(QStringLiteral("我自己")));
  EXPECT_TRUE(view.Html[0].contains(QStringLiteral("大家好")));
  EXPECT_EQ(Rows(), (std::vector<Row>{{kMe, kZhang, "大家好"}, {kMe, kLi, "大家好"}}));
}

TEST_F(ConversationTest, RefusalsSendNothingAndKeepTheInput) {
  auto c = Make(Set({kMe, kZhang}));
  // Spaces and line breaks alone count as an empty message.
  EXPECT_FALSE(c->SendInput({" \r\n ", false}));
  globals.IsOnline = false;
  EXPECT_FALSE(c->SendInput({"hi", false}));
  // The empty text is reported through Inform, which adds the caption, and the offline refusal
  // through Tell, which does not.
  EXPECT_EQ(view.Told,
            (std::vector<std::string>{std::string(kPromptCaption) + ":" + kEmptyMessageText,
                                      kOfflineSendText}));
  EXPECT_TRUE(sender.Packets.empty());
  EXPECT_TRUE(view.Html.empty());
  EXPECT_TRUE(Rows().empty());
}

TEST_F(ConversationTest, RelayedCopiesGoFiveHundredMillisecondsApart) {
  auto c = Make(Set({kMe, kZhang}));
  c->SetRelayMode(true);
  // In relay mode the receivers come from the view, not from the member set: two of these three
  // are not members here.
  view.Relay = {kZhang, kLi, kWang};
  ASSERT_TRUE(c->SendInput({"转给你们", false}));
  // Shown once, the first copy at once, the others each 500 ms later.
  EXPECT_EQ(view.Html.size(), 1u);
  ASSERT_EQ(sender.ChatMessages().size(), 1u);
  EXPECT_EQ(c->PendingRelayCopies(), 2u);
  // Checks both sides of the limit: nothing more at 499 ms, the second copy at 500.
  clock.Advance(499);
  EXPECT_EQ(sender.ChatMessages().size(), 1u);
  clock.Advance(1);
  EXPECT_EQ(sender.ChatMessages().size(), 2u);
  // A second message waits behind the first one's copies.
  ASSERT_TRUE(c->SendInput({"再一条", false}));
  // One copy of the first message and three of the second now wait, four in all. The next 1000 ms
  // send two of them, which leaves the two pending below.
  EXPECT_EQ(sender.ChatMessages().size(), 2u);
  clock.Advance(500);
  EXPECT_EQ(sender.ChatMessages().size(), 3u);
  clock.Advance(500);
  EXPECT_EQ(sender.ChatMessages().size(), 4u);
  EXPECT_EQ(c->PendingRelayCopies(), 2u);

  // Closing sends what still waits: no copy is lost.
  c.reset();
  // The clock has not moved since the reset, so the last two copies were sent by the destruction
  // itself, not by a timer.
  const auto sent = sender.ChatMessages();
  ASSERT_EQ(sent.size(), 6u);
  std::vector<std::int32_t> receivers;
  for (const TChatMessage &m : sent) {
    receivers.push_back(m.ReceiverId);
  }
  EXPECT_EQ(receivers, (std::vector<std::int32_t>{kZhang, kLi, kWang, kZhang, kLi, kWang}));
  // One row per copy, 2 messages times 3 receivers, in sending order; index 5 is therefore the
  // second message's last copy.
  EXPECT_EQ(Rows().size(), 6u);
  EXPECT_EQ(Rows()[5], (Row{kMe, kWang, "再一条"}));
}

TEST_F(ConversationTest, LinkDownPutsTheFailureLineAfterTheMessageAndStillArchives) {
  auto c = Make(Set({kMe, kZhang}));
  // IsOnline stays true, so the offline refusal does not apply: the send is accepted and fails
  // only at the sender.
  sender.LinkDown = true;
  ASSERT_TRUE(c->SendInput({"还在吗", false}));
  ASSERT_EQ(view.Html.size(), 2u);
  EXPECT_TRUE(view.Html[0].contains(QStringLiteral("还在吗")));
  EXPECT_EQ(view.Html[1], SendFailedLineHtml());
  EXPECT_EQ(Rows(), (std::vector<Row>{{kMe, kZhang, "还在吗"}}));

  sender.LinkDown = false;
  ASSERT_TRUE(c->SendInput({"ok", false}));
  // Two entries from before plus the new message; a send that succeeds adds no failure line.
  EXPECT_EQ(view.Html.size(), 3u);
}

TEST_F(ConversationTest, AwayUserRepliesOnceAndNeverToAnAutomaticReply) {
  user.SetStateText("忙碌");
  settings.IsReplySelf = true;
  // The trailing spaces are deliberate: the reply is expected without them.
  settings.ReplyText = "稍后回复  ";
  auto c = Make(Set({kZhang, kMe}));
  const TChatMessage in = From(kZhang, Set({kZhang, kMe}), "在吗？");
  c->Deliver(in);
  auto sent = sender.ChatMessages();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].AutoReply);
  EXPECT_EQ(Plain(sent[0]), "稍后回复");

  // Same message with only the flag changed, so the flag alone must hold back the reply. Otherwise
  // two away users could answer each other endlessly.
  TChatMessage autoIn = in;
  autoIn.AutoReply = true;
  c->Deliver(autoIn);
  EXPECT_EQ(sender.ChatMessages().size(), 1u);
  // The received rows name us and come before the reply they caused; the
  // reply's row names the peer.
  EXPECT_EQ(Rows(),
            (std::vector<Row>{
                {kZhang, kMe, "在吗？"}, {kMe, kZhang, "稍后回复"}, {kZhang, kMe, "在吗？"}}));
}

TEST_F(ConversationTest, DeliveryArchivesReceivedRowsButNotOwnReturnedOnes) {
  auto c = Make(Set({kZhang, kMe, kLi}));
  c->Deliver(From(kZhang, Set({kZhang, kMe, kLi}), "一"));
  TChatMessage relayed = From(kLi, Set({kZhang, kMe, kLi}), "二");
  // A copy addressed to the user personally is archived just like the group message above.
  relayed.ReceiverId = kMe;
  c->Deliver(relayed);
  // The server returns the user's own message undelivered: shown, not
  // archived again.
  TChatMessage back = From(kMe, Set({kZhang, kMe, kLi}), "三");
  back.ReceiverId = kZhang;
  c->Deliver(back);
  EXPECT_EQ(view.Html.size(), 3u);
  // For the returned message the shown line names its receiver, and the archive stays at the two
  // received rows.
  EXPECT_TRUE(view.Html[2].contains(QStringLiteral("张三")));
  EXPECT_EQ(Rows(), (std::vector<Row>{{kZhang, kMe, "一"}, {kLi, kMe, "二"}}));
}

TEST_F(ConversationTest, ReceivedMessageDrawsAttentionOnlyWhereItIsNeeded) {
  // The three flags are the input and the three counts the expected result. A flash comes when the
  // window is not active, an unread mark when it is hidden, and a notice when it is not active and
  // the automatic pop-up is off.
  struct Case {
    const char *name;
    bool active;
    bool shown;
    bool popUp;
    int flashes;
    int notices;
    int unread;
  };
  const Case cases[] = {
      {"active window", true, true, false, 0, 0, 0},
      {"shown, not active", false, true, false, 1, 1, 0},
      {"hidden", false, false, false, 1, 1, 1},
      {"hidden, automatic pop-up", false, false, true, 1, 0, 1},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    // Clears the counts of the previous case; the conversation is created afterwards on the same
    // view object.
    view = FakeView();
    view.Active = k.active;
    view.Shown = k.shown;
    settings.IsZiDongMessage = k.popUp;
    auto c = Make(Set({kZhang, kMe}));
    c->ShowReceived(From(kZhang, Set({kZhang, kMe}), "看[zarvelinBmpStart1_2_AB_5BmpEndzarvelin]"));
    EXPECT_EQ(view.Flashes, k.flashes);
    EXPECT_EQ(static_cast<int>(view.Notices.size()), k.notices);
    EXPECT_EQ(view.Unread, k.unread);
    if (!view.Notices.empty()) {
      // The picture marker in the text must not reach the notice in raw form.
      EXPECT_EQ(view.Notices[0].find("zarvelinBmpStart"), std::string::npos);
      // rfind from position 0 can match only at the start, so this is a prefix test.
      EXPECT_EQ(view.Notices[0].rfind("张三:", 0), 0u);
    }
  }
}

TEST_F(ConversationTest, TypingNoticesAndNudgesKeepTheirGaps) {
  auto c = Make(Set({kZhang, kMe}));
  // The change only posts a step; the packet leaves when that step runs.
  c->InputChanged();
  ASSERT_EQ(view.Posted.size(), 1u);
  view.RunPosted();
  EXPECT_EQ(sender.Packets.size(), 1u);
  // More than 2000 ms must have passed.
  clock.Advance(2000);
  c->InputChanged();
  EXPECT_TRUE(view.Posted.empty());
  clock.Advance(1);
  c->InputChanged();
  view.RunPosted();
  EXPECT_EQ(sender.Packets.size(), 2u);

  c->SendNudge();
  EXPECT_EQ(view.Shakes, 1);
  EXPECT_EQ(sender.Packets.size(), 3u);
  // A nudge is allowed at exactly 30 000 ms, whereas the typing gap must be exceeded. The refused
  // try at 29 999 does not restart the wait, since 1 ms later the nudge goes through.
  clock.Advance(29'999);
  c->SendNudge();
  EXPECT_EQ(view.Told, std::vector<std::string>{kNudgeTooSoonText});
  clock.Advance(1);
  c->SendNudge();
  EXPECT_EQ(view.Shakes, 2);
  EXPECT_EQ(sender.Packets.size(), 4u);
  EXPECT_EQ(sounds.back(), (globals.Folders.Sound / "nudge.wav").string());
}

TEST_F(ConversationTest, MediaStartsAreDebouncedAndChecked) {
  auto c = Make(Set({kZhang, kMe}));
  auto video = c->CheckMediaStart(TChatMediaKind::Video);
  ASSERT_TRUE(video);
  EXPECT_EQ(video->Peer.UserId, kZhang);
  EXPECT_EQ(video->Peer.Name, "张三");
  // Within the video button's 3 s: ignored without a word.
  clock.Advance(2999);
  EXPECT_FALSE(c->CheckMediaStart(TChatMediaKind::Video));
  EXPECT_TRUE(view.Told.empty());
  // Exactly 3000 ms after the accepted start is enough; the ignored one at 2999 did not restart
  // the gap.
  clock.Advance(1);
  EXPECT_TRUE(c->CheckMediaStart(TChatMediaKind::Video));

  globals.IsOnline = false;
  // Moves well past any gap, so the refusal comes from being offline, and this time the user is
  // told.
  clock.Advance(5000);
  EXPECT_FALSE(c->CheckMediaStart(TChatMediaKind::Voice));
  EXPECT_FALSE(view.Told.empty());
}

TEST_F(ConversationTest, InvitationSendsTheMembershipChangeOnlyWhenTheSetGrows) {
  auto c = Make(Set({kZhang, kMe}));
  // This contact is already a member, so the set does not grow and no packet is sent.
  EXPECT_FALSE(c->Invite({kZhang}));
  EXPECT_TRUE(sender.Packets.empty());
  EXPECT_TRUE(c->Invite({kLi}));
  ASSERT_EQ(sender.Packets.size(), 1u);
  // Members() is read after the invitation, so the expected packet carries the old set and the
  // enlarged one.
  EXPECT_EQ(sender.Packets[0], BuildGroupChatChangePacket(kMe, Set({kZhang, kMe}), c->Members()));
  c->Leave();
  ASSERT_EQ(sender.Packets.size(), 2u);
  // The command code follows directly after the packet marker.
  EXPECT_EQ(sender.Packets[1][kPacketMarkerSize], cmdGroupChat);
}

} // namespace
