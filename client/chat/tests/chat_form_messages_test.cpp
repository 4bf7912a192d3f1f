// The message traffic of chat windows on the offscreen platform, with a
// recording sender, the archive on a real database and a manual clock for
// every timer: sending, relaying, the away reply, visitor messages and
// automatic answers, typing notices, nudges, quick phrases, showing
// received messages, and a link that is down.
#include "client/chat/archive_store.h"
#include "client/chat/chat_form.h"
#include "client/chat/chat_form_registry.h"
#include "client/chat/chat_input_edit.h"
#include "client/chat/chat_message_logic.h"
#include "client/chat/chat_view.h"
#include "client/chat/notice_center.h"
#include "client/chat/tests/archive_rows.h"
#include "client/chat/tests/chat_form_test_support.h"
#include "client/chat/tests/chat_items.h"
#include "client/chat/tests/recording_sender.h"
#include "client/session/client_ini.h"
#include "client/session/session_model.h"
#include "client/session/system_set.h"
#include "shared/base/gbk.h"
#include "shared/base/hex_text.h"
#include "shared/protocol/command_codes.h"
#include "shared/storage/client_database.h"
#include "tests/support/temp_dir.h"

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QListWidget>
#include <QMenu>

#include <gtest/gtest.h>

using namespace zarvelin;

using test::RecordingSender;
using zarvelin::testing::Contact;
using zarvelin::testing::kChatKey;
using zarvelin::testing::kLi;
using zarvelin::testing::kMe;
using zarvelin::testing::kVisitor;
using zarvelin::testing::kWang;
using zarvelin::testing::kZhang;
using zarvelin::testing::ProcessEventRounds;
using zarvelin::testing::ScriptedDialogs;
using zarvelin::testing::Set;

namespace {

// Skips the marker and the one byte after it and leaves the part the decoders read. The span
// points into the caller's vector, so that vector must outlive it, and the packet must hold at
// least kPacketMarkerSize + 1 bytes because subspan does not check.
std::span<const std::uint8_t> Body(const std::vector<std::uint8_t> &packet) {
  return std::span(packet).subspan(kPacketMarkerSize + 1);
}

// A failed decode is reported with EXPECT rather than ASSERT, since a function that returns a
// value cannot use ASSERT. The record comes back either way, so later checks on it may fail as
// well.
TChatMessage DecodeChat(const std::vector<std::uint8_t> &packet) {
  auto decoded = DecodeChatMessageBody(Body(packet));
  EXPECT_TRUE(decoded.ok());
  return decoded.Record;
}

// Undoes the two steps of sending in reverse order: deciphering with the shared test key gives GBK
// bytes, which then become UTF-8 for comparison with the literals in the tests.
std::string PlainOf(const TChatMessage &m) {
  return GbkToUtf8(DecipherChatText(m, kChatKey));
}

using ArchiveRowView = test::ArchivedRow;

// Runs real chat windows against replaceable surroundings. TChatFormServices carries pointers and
// callbacks into the fixture's members, so whatever a window sends, asks, plays or flashes ends up
// in sender, dialogs, sounds, flashes and tray, where the tests read it. Timers move when a test
// calls clock.Advance, which makes spacing and throttling exact to the millisecond.
class ChatMessagesTest : public ::testing::Test {
protected:
  // The clock starts at 50'000 rather than 0. Members are initialised in the order of their
  // declaration, so dir exists before db, user and settings ask for its path.
  ChatMessagesTest()
      : db(OpenClientDatabase(dir.path())), user(dir.path(), nullptr), clock(50'000),
        settings(dir.path(), nullptr) {}

  void SetUp() override {
    InitClientGlobals(globals, dir.path());
    globals.IsOnline = true;
    dialogs.AnswerOk = true;
    archive =
        std::make_unique<MessageArchive>(db, globals.MessageArchiveLock, std::string(kChatKey));
    user.UserID = kMe;
    user.Nickname = "我自己";
    user.LoginName = "me";
    user.SetStateText("联机");
    // Zhang and Li are online ("联机") and Wang is offline ("断开"). The typing and relay tests depend
    // on this difference.
    user.UserList.PutItem(Contact(kZhang, "张三", "联机"));
    user.UserList.PutItem(Contact(kLi, "李四", "联机"));
    user.UserList.PutItem(Contact(kWang, "王五", "断开"));
    // The same manual clock serves as tick source and as timer service here and in services below,
    // so one Advance moves windows and notices together.
    center = std::make_unique<NoticeCenter>(globals, clock, clock);

    services.Globals = &globals;
    services.User = &user;
    services.Sender = &sender;
    services.Dialogs = &dialogs;
    services.TickClock = &clock;
    services.Timers = &clock;
    services.Archive = archive.get();
    services.CipherKey = std::string(kChatKey);
    services.SystemSet = &settings;
    services.LocalDb = &db;
    services.Notices = center.get();
    // These callbacks capture this and write to fixture members, so no window may call them after
    // the fixture is gone. TearDown closes the windows before that.
    services.PlaySound = [this](const std::string &file) { sounds.push_back(file); };
    services.FlashWindow = [this](QWidget *) { ++flashes; };
    services.SetTrayBlinking = [this](bool on) { tray.push_back(on); };
    // A fixed second instead of the real time, so a test can compute the same SendTime text and
    // compare whole packets byte for byte.
    services.WallClock = [] { return std::chrono::system_clock::from_time_t(1714745109); };
    // Reads visitorPresent, visitorRecordId and visitorState at the time of the call, so a test
    // can make the visitor vanish or go offline while the window is open. An id other than
    // kVisitor finds nobody.
    services.FindVisitor = [this](std::int32_t id) -> std::optional<TChatVisitor> {
      if (id != kVisitor || !visitorPresent) {
        return std::nullopt;
      }
      TChatVisitor v;
      v.DisplayName = "客户1000123";
      v.Record.VisitorId = visitorRecordId;
      v.State = visitorState;
      return v;
    };
  }

  void TearDown() override {
    // The windows close their notices through the center: it goes last.
    for (TClosableWindow *w : globals.ChatForms.Snapshot()) {
      // The loop runs over a snapshot, so a window that leaves the registry while closing does not
      // disturb the iteration.
      w->CloseWindow();
    }
    // Deletions queued with deleteLater() are carried out here, because no event loop runs that
    // would do it. It must come before center.reset(), so that window destructors still find the
    // center.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    center.reset();
  }

  // Sets the input font explicitly, so the font fields in outgoing packets do not depend on
  // defaults. The color 0x0000FF is the 0xFF expected in the exact packet test.
  TChatingForm *Window(std::initializer_list<std::int32_t> ids) {
    TChatingForm *form = FindOrCreateChatForm(services, Set(ids));
    ChatFont font;
    font.Name = QStringLiteral("宋体");
    font.Size = 10;
    font.Color = 0x0000FF;
    form->InputEdit()->SetChatFont(font);
    return form;
  }

  // The same kind of window with the web chat flag set, which sends cmdWebChatMessage packets
  // instead of cmdChatMessage.
  TChatingForm *VisitorWindow() {
    TChatingForm *form = Window({kVisitor, kMe});
    form->SetWebChat(true);
    return form;
  }

  // Types into the input and lets the posted typing notice run.
  void Type(TChatingForm *form, const QString &text) {
    // setPlainText replaces the whole text: typing "a" and then "ab" leaves "ab", not "aab".
    form->InputEdit()->setPlainText(text);
    ProcessEventRounds();
  }

  // Reads the rows back from the database on each call, so a result fetched earlier does not show
  // later sends.
  std::vector<ArchiveRowView> ArchiveRows() { return test::ReadArchivedRows(*archive); }

  // The cast to int lets EXPECT_EQ compare the count with a plain literal without a signedness or
  // width mismatch.
  static int Occurrences(const QString &haystack, const QString &needle) {
    return static_cast<int>(haystack.count(needle));
  }

  // Declared first and therefore destroyed last: the database and the settings were opened on this
  // directory and must be gone before it is removed.
  test::TempDir dir;
  Database db;
  ClientGlobals globals;
  TClientUser user;
  ManualClock clock;
  TSystemSet settings;
  std::unique_ptr<MessageArchive> archive;
  std::unique_ptr<NoticeCenter> center;
  RecordingSender sender;
  ScriptedDialogs dialogs;
  TChatFormServices services;
  std::vector<std::string> sounds;
  int flashes = 0;
  // One entry per call, so a test can check both the value and that the tray was switched exactly
  // once.
  std::vector<bool> tray;
  bool visitorPresent = true;
  // Changing it to -1 makes a send end with kVisitorOfflineText, although the visitor is still
  // found.
  std::int32_t visitorRecordId = kVisitor;
  // 1 is a visitor who can be answered; 0 stands for one who went offline and gets no automatic
  // answer.
  std::int32_t visitorState = 1;
};

// Builds the expected packet independently from the same second, members, font and key, then
// compares all bytes. This works because enciphering the same text with the same key gives the
// same bytes.
TEST_F(ChatMessagesTest, ContactMessageGoesOutAsOneExactPacketAndOneArchiveRow) {
  TChatingForm *form = Window({kMe, kZhang});
  Type(form, QStringLiteral("你好 world"));
  sender.Packets.clear(); // the typing notice
  form->bsSkinMenuSpeedButton1Click();

  const auto packets = sender.WithCode(cmdChatMessage);
  ASSERT_EQ(packets.size(), 1u);
  TChatMessage expected;
  expected.SendTime = ChatSendTimeText(std::chrono::system_clock::from_time_t(1714745109));
  expected.SenderId = kMe;
  expected.Members = Set({kMe, kZhang});
  expected.FontName = "宋体";
  expected.FontColor = 0xFF;
  expected.FontSize = 10;
  SetChatCipherBytes(expected, EncipherString(Utf8ToGbk("你好 world"), kChatKey));
  EXPECT_EQ(packets[0], BuildChatMessagePacket(expected));
  // "你好 world" has 10 GBK bytes (2 + 2 + 6), which enciphering pads to 16; with the 229 fixed
  // bytes the packet has 245.
  EXPECT_EQ(packets[0].size(), 16u + 229u); // n + 229
  // The list was cleared after typing, so a count of one also shows that sending produces no extra
  // notice.
  EXPECT_EQ(sender.Packets.size(), 1u);

  const auto rows = ArchiveRows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Sender, kMe);
  EXPECT_EQ(rows[0].Receiver, kZhang);
  EXPECT_EQ(rows[0].Text, "你好 world");
  EXPECT_TRUE(form->InputEdit()->toPlainText().isEmpty());
  const QString view = form->MsgContent()->Document().BodyText();
  EXPECT_TRUE(view.contains(QStringLiteral("我自己")));
  // Counted in the HTML to show that the sent message is displayed once and not added a second
  // time.
  EXPECT_EQ(Occurrences(form->MsgContent()->Document().BodyHtml(), QStringLiteral("world")), 1);
  ProcessEventRounds();
  EXPECT_EQ(sender.Packets.size(), 1u); // clearing the input is no typing
}

// A group message travels once with the full member list and ReceiverId 0, while the archive gets
// a row for each of the other two members, in member order with the own id left out.
TEST_F(ChatMessagesTest, ThreeMemberSendIsOnePacketAndTwoArchiveRows) {
  TChatingForm *form = Window({kZhang, kMe, kLi});
  Type(form, QStringLiteral("大家好"));
  form->bsSkinMenuSpeedButton1Click();
  const auto packets = sender.WithCode(cmdChatMessage);
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_TRUE(SameConversation(DecodeChat(packets[0]).Members, Set({kZhang, kMe, kLi})));
  EXPECT_EQ(DecodeChat(packets[0]).ReceiverId, 0);
  const auto rows = ArchiveRows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Receiver, kZhang);
  EXPECT_EQ(rows[1].Receiver, kLi);
  EXPECT_TRUE(sender.WithCode(cmdChatNotice).empty()); // no typing notice with three members
}

// Two refusals in turn: blanks while online, then real text while offline. Both must stop before
// the packet, the archive row and the clearing of the input.
TEST_F(ChatMessagesTest, RefusalsLeaveTheInputAndSendNothing) {
  TChatingForm *form = Window({kMe, kZhang});
  Type(form, QStringLiteral("   "));
  form->bsSkinMenuSpeedButton1Click();
  globals.IsOnline = false;
  Type(form, QStringLiteral("hello"));
  form->bsSkinMenuSpeedButton1Click();
  EXPECT_EQ(dialogs.Messages,
            (std::vector<std::string>{std::string("提示:") + kEmptyMessageText, kOfflineSendText}));
  EXPECT_EQ(form->InputEdit()->toPlainText(), QStringLiteral("hello"));
  // Asks for chat messages specifically, because typing while online may already have sent a
  // typing notice.
  EXPECT_TRUE(sender.WithCode(cmdChatMessage).empty());
  EXPECT_TRUE(ArchiveRows().empty());
}

// The cut is made on the plain text before enciphering: 3000 characters become 2538 bytes, padding
// to a multiple of 8 gives 2544, and the fixed 229 bytes bring the packet to 2773.
TEST_F(ChatMessagesTest, LongMessageArrivesCutTo2538Bytes) {
  TChatingForm *form = Window({kMe, kZhang});
  Type(form, QString(3000, QLatin1Char('x')));
  form->bsSkinMenuSpeedButton1Click();
  const auto packets = sender.WithCode(cmdChatMessage);
  ASSERT_EQ(packets.size(), 1u);
  const TChatMessage m = DecodeChat(packets[0]);
  EXPECT_EQ(PlainOf(m), std::string(2538, 'x'));
  EXPECT_EQ(packets[0].size(), 2544u + 229u);
}

// Relaying sends a separate two-person message to each picked contact. The first copy leaves at
// once and the rest follow 500 ms apart from a queue driven by the manual clock.
TEST_F(ChatMessagesTest, RelayToThreePickedContactsSpacesTheCopies) {
  TChatingForm *form = Window({kMe, kZhang});
  dialogs.Pick = std::vector<TContactChoice>{{kZhang, "张三"}, {kLi, "李四"}, {kWang, "王五"}};
  form->ToolButton5Click();
  ASSERT_TRUE(form->RelayMode());
  // The list is built from the last picked to the first.
  ASSERT_EQ(form->MemberNodes().size(), 3u);
  // The picks were Zhang, Li, Wang, so Wang is first here. The copies are sent in this reversed
  // order too.
  EXPECT_EQ(form->MemberNodes()[0].User.UserId, kWang);
  EXPECT_EQ(form->MemberList()->count(), 3);

  Type(form, QStringLiteral("通知：明天开会"));
  // Drops a typing notice that Type may have caused before the sends are examined.
  sender.Packets.clear();
  form->bsSkinMenuSpeedButton1Click();
  // Decodes the chat packets sent so far, so its result grows from call to call. It also checks
  // that a copy names just the sender and its own receiver, so the recipients do not see each
  // other.
  auto receivers = [&] {
    std::vector<std::int32_t> ids;
    for (const auto &p : sender.WithCode(cmdChatMessage)) {
      const TChatMessage m = DecodeChat(p);
      EXPECT_TRUE(SameConversation(m.Members, Set({kMe, m.ReceiverId})));
      EXPECT_EQ(PlainOf(m), "通知：明天开会");
      ids.push_back(m.ReceiverId);
    }
    return ids;
  };
  // Wang is offline and still gets a copy; relaying does not filter by state.
  EXPECT_EQ(receivers(), std::vector<std::int32_t>{kWang});
  EXPECT_TRUE(form->InputEdit()->toPlainText().isEmpty()); // the UI did not wait
  // One millisecond short of the spacing, so the second copy must still wait; the next Advance(1)
  // reaches 500 and releases it.
  clock.Advance(499);
  EXPECT_EQ(receivers().size(), 1u);
  clock.Advance(1);
  EXPECT_EQ(receivers(), (std::vector<std::int32_t>{kWang, kLi}));
  clock.Advance(500);
  EXPECT_EQ(receivers(), (std::vector<std::int32_t>{kWang, kLi, kZhang}));
  EXPECT_EQ(form->PendingRelayCopies(), 0u);

  const auto rows = ArchiveRows();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].Receiver, kWang);
  EXPECT_EQ(rows[1].Receiver, kLi);
  EXPECT_EQ(rows[2].Receiver, kZhang);
  // Three copies went out, yet the sender's own view shows the text once.
  EXPECT_EQ(Occurrences(form->MsgContent()->Document().BodyHtml(), QStringLiteral("明天开会")), 1);

  // A message sent 100 ms after the last copy waits out the spacing.
  clock.Advance(100);
  Type(form, QStringLiteral("second"));
  form->bsSkinMenuSpeedButton1Click();
  EXPECT_EQ(sender.WithCode(cmdChatMessage).size(), 3u);
  // The 100 ms before the click and these 400 add up to 500 since the last copy, so the first of
  // the three new copies goes out now.
  clock.Advance(400);
  EXPECT_EQ(sender.WithCode(cmdChatMessage).size(), 4u);

  // Closing the window sends what still waits, in order.
  TChatingForm *closing = form;
  closing->CloseWindow();
  // Four copies had gone out and two were waiting. Closing must flush them at once, without the
  // spacing, or those recipients would lose the message.
  EXPECT_EQ(sender.WithCode(cmdChatMessage).size(), 6u);
  EXPECT_EQ(ArchiveRows().size(), 6u);
}

// Cancelling the picker still switches relay mode on, but with nobody chosen. Sending then
// transmits nothing and shows the failure text in the view.
TEST_F(ChatMessagesTest, RelayCancelledStillTogglesAndRelayOffRestoresThePanels) {
  TChatingForm *form = Window({kMe, kZhang});
  form->ToolButton5Click(); // cancelled
  EXPECT_TRUE(form->RelayMode());
  Type(form, QStringLiteral("nobody"));
  form->bsSkinMenuSpeedButton1Click();
  EXPECT_TRUE(sender.WithCode(cmdChatMessage).empty());
  EXPECT_TRUE(
      form->MsgContent()->Document().BodyText().contains(QString::fromUtf8(kSendFailedText)));
  // The clock has not moved since the first click, so this one falls inside the one-second guard
  // and changes nothing.
  form->ToolButton5Click(); // within the second: ignored
  EXPECT_TRUE(form->RelayMode());
  clock.Advance(1000);
  form->ToolButton5Click();
  EXPECT_FALSE(form->RelayMode());
  // Counts picker openings: one for the first click, none for the ignored click and none for
  // switching off.
  EXPECT_EQ(dialogs.Picks, 1); // turning it off asks nothing
}

// A reply needs three things together: an away state, IsReplySelf switched on, and an incoming
// message that is not itself automatic.
TEST_F(ChatMessagesTest, AwayUserAnswersOnceAndNeverAnAutomaticReply) {
  user.SetStateText("忙碌");
  settings.IsReplySelf = true;
  // The trailing blanks are deliberate input: the reply below is expected without them.
  settings.ReplyText = "我现在很忙，稍后回复  ";
  TChatingForm *form = Window({kMe, kZhang});
  TChatMessage in = BuildChatMessage("2024-5-3 9:00:00", kZhang, Set({kZhang, kMe}), "在吗？",
                                     ChatFont{}, false, kChatKey);
  form->ShowChatMessage(in);
  auto packets = sender.WithCode(cmdChatMessage);
  ASSERT_EQ(packets.size(), 1u);
  const TChatMessage reply = DecodeChat(packets[0]);
  EXPECT_TRUE(reply.AutoReply);
  EXPECT_EQ(PlainOf(reply), "我现在很忙，稍后回复");
  // The away reply goes out like an ordinary window message, with ReceiverId 0, and is archived
  // under the contact who wrote.
  EXPECT_EQ(reply.ReceiverId, 0);
  ASSERT_EQ(ArchiveRows().size(), 1u);
  EXPECT_EQ(ArchiveRows()[0].Receiver, kZhang);

  // From here each case breaks one condition and keeps the other two: an automatic message, then
  // the setting off, then an online state. The first matters most, since two away clients would
  // otherwise answer each other without end.
  TChatMessage autoIn = in;
  autoIn.AutoReply = true;
  form->ShowChatMessage(autoIn);
  settings.IsReplySelf = false;
  form->ShowChatMessage(in);
  settings.IsReplySelf = true;
  user.SetStateText("联机");
  form->ShowChatMessage(in);
  // Still the one reply from the start, so none of the three later messages was answered.
  EXPECT_EQ(sender.WithCode(cmdChatMessage).size(), 1u);
}

// The window stays hidden, which is the case where a message has to draw attention: unread list,
// tray, sound, flash and notice each react once.
TEST_F(ChatMessagesTest, ShowChatMessageRendersAndDrawsAttention) {
  TChatingForm *form = Window({kMe, kZhang});
  ASSERT_FALSE(form->isVisible());
  // The text mixes markup with a picture token: the markup must be escaped in the view, and the
  // token must not show up raw in the notice.
  TChatMessage in = BuildChatMessage("2024-5-3 9:00:00", kZhang, Set({kZhang, kMe}),
                                     "<b>hi</b> 看[zarvelinBmpStart1002_1001_AB_5BmpEndzarvelin]",
                                     ChatFont{}, false, kChatKey);
  in.FontName = "黑体";
  form->ShowChatMessage(in);
  // A reference to the live document, so the checks further down also see messages added later.
  const ChatDocument &doc = form->MsgContent()->Document();
  EXPECT_TRUE(doc.BodyText().contains(QStringLiteral("张三")));
  EXPECT_TRUE(doc.BodyText().contains(QStringLiteral("2024-5-3")));
  EXPECT_TRUE(doc.BodyHtml().contains(QStringLiteral("&lt;b&gt;hi&lt;/b&gt;")));
  EXPECT_FALSE(doc.BodyHtml().contains(QStringLiteral("<b>hi")));
  EXPECT_TRUE(doc.BodyHtml().contains(QStringLiteral("黑体")));
  EXPECT_TRUE(globals.UnreadChatForms.Contains(form));
  EXPECT_EQ(tray, std::vector<bool>{true});
  ASSERT_EQ(sounds.size(), 1u);
  EXPECT_EQ(sounds[0], settings.Sound.MsgSoundFile);
  EXPECT_EQ(flashes, 1);
  ASSERT_EQ(center->MsgForms().Count(), 1u);
  TMsgForm *notice = center->MsgForms().Snapshot().front();
  EXPECT_EQ(notice->ChatForm(), form);
  // The notice has room for text alone, so the picture token is replaced by the word "截屏".
  EXPECT_TRUE(notice->BodyText().contains(QStringLiteral("截屏")));
  EXPECT_FALSE(notice->BodyText().contains(QStringLiteral("zarvelinBmpStart")));

  // A stranger's message names "客户留言" and opens no notice; with pop-up on
  // no notice either; sounds off: none.
  clock.Advance(1000);
  settings.Sound.IsOpen = false;
  TChatMessage stranger = in;
  // An id missing from the contact list, so there is no nickname to show and no notice is opened.
  stranger.SenderId = 5555;
  form->ShowChatMessage(stranger);
  EXPECT_TRUE(doc.BodyText().contains(QString::fromUtf8(kGuestSenderName)));
  // With this setting on, even a known contact's message adds no notice, so the count stays at the
  // one from the first message.
  settings.IsZiDongMessage = true;
  form->ShowChatMessage(in);
  EXPECT_EQ(center->MsgForms().Count(), 1u);
  EXPECT_EQ(sounds.size(), 1u);

  // The server returns an own message undelivered.
  TChatMessage back = in;
  // An incoming message whose sender is the user is taken as a returned one; ReceiverId then says
  // whose name goes into the failure line.
  back.SenderId = kMe;
  back.ReceiverId = kZhang;
  form->ShowChatMessage(back);
  EXPECT_TRUE(doc.BodyText().contains(QStringLiteral("【以下消息没有成功发送给收件人“张三”】")));
}

// Both clients share globals, and with them the window registry, but have separate notice centers.
// Closing a window must remove its notice from its own center and leave the other center alone.
TEST_F(ChatMessagesTest, ADeletedWindowLeavesNoNoticeBoundToIt) {
  // A second client in the same process, with its own notice center.
  NoticeCenter otherCenter(globals, clock, clock);
  // A copy of the services in which only the center differs. It and otherCenter are locals that
  // end before TearDown runs, so the window using them has to be closed and deleted inside this
  // test.
  TChatFormServices other = services;
  other.Notices = &otherCenter;
  TChatingForm *mine = Window({kMe, kZhang});
  // Another member set, so the shared registry creates a second window instead of returning the
  // first.
  TChatingForm *theirs = FindOrCreateChatForm(other, Set({kMe, kLi}));
  const TChatMembers pair = Set({kZhang, kMe});
  mine->ShowChatMessage(
      BuildChatMessage("2024-5-3 9:00:00", kZhang, pair, "一", ChatFont{}, false, kChatKey));
  theirs->ShowChatMessage(BuildChatMessage("2024-5-3 9:00:00", kLi, Set({kLi, kMe}), "二",
                                           ChatFont{}, false, kChatKey));
  ASSERT_EQ(center->MsgForms().Count(), 1u);
  ASSERT_EQ(otherCenter.MsgForms().Count(), 1u);
  ASSERT_EQ(center->MsgForms().Snapshot().front()->ChatForm(), mine);

  mine->CloseWindow();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  for (TMsgForm *notice : center->MsgForms().Snapshot()) {
    EXPECT_NE(notice->ChatForm(), static_cast<NoticeChatWindow *>(mine));
  }
  EXPECT_EQ(center->MsgForms().Count(), 0u);
  // The other client's notice stays with its window.
  ASSERT_EQ(otherCenter.MsgForms().Count(), 1u);
  EXPECT_EQ(otherCenter.MsgForms().Snapshot().front()->ChatForm(), theirs);
  clock.Advance(20000); // the closed notice's slide is gone with it
  // Must happen before the test body ends, because this window closes its notice through the local
  // otherCenter.
  theirs->CloseWindow();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(otherCenter.MsgForms().Count(), 0u);
}

// A dead link is not a refusal: the message is displayed, archived and cleared from the input as
// usual, and the failure text is added. Being offline, by contrast, stops the send before any of
// that.
TEST_F(ChatMessagesTest, LinkDownShowsTheFailureAndStillArchives) {
  TChatingForm *form = Window({kMe, kZhang});
  sender.LinkDown = true;
  Type(form, QStringLiteral("还在吗"));
  form->bsSkinMenuSpeedButton1Click();
  const ChatDocument &doc = form->MsgContent()->Document();
  EXPECT_TRUE(doc.BodyText().contains(QStringLiteral("还在吗")));
  EXPECT_TRUE(doc.BodyText().contains(QString::fromUtf8(kSendFailedText)));
  ASSERT_EQ(ArchiveRows().size(), 1u);
  EXPECT_EQ(ArchiveRows()[0].Text, "还在吗");
  EXPECT_TRUE(form->InputEdit()->toPlainText().isEmpty());

  sender.LinkDown = false;
  Type(form, QStringLiteral("ok"));
  form->bsSkinMenuSpeedButton1Click();
  // Counts one failure text in total, the one from the first send, so the second message added
  // none.
  EXPECT_EQ(Occurrences(doc.BodyText(), QString::fromUtf8(kSendFailedText)), 1);
}

// A visitor's text is looked up in Automaticanswer under the user's id. A match is sent back as a
// web chat message and also shown in the window.
TEST_F(ChatMessagesTest, VisitorMessageFindsTheStoredAnswer) {
  auto insert =
      db.Prepare("INSERT INTO Automaticanswer (ID, UserID, Issue, Answer) VALUES (?, ?, ?, ?)");
  // The question is bound as hex text, in the form the lookup compares against; the answer is
  // stored the same way, as the hex of its GBK bytes.
  insert.Bind(1, 7).Bind(2, kMe).Bind(3, std::string_view("C4E3BAC3"));
  insert.Bind(4, std::string_view(BytesToHex(Utf8ToGbk("您好，欢迎光临"))));
  insert.Execute();

  TChatingForm *form = VisitorWindow();
  TWebChatMessage in;
  in.SenderId = kVisitor;
  in.ReceiverId = kMe;
  in.Text = "你好";
  form->ShowWebChatMessage(in);
  auto packets = sender.WithCode(cmdWebChatMessage);
  ASSERT_EQ(packets.size(), 1u);
  ASSERT_EQ(packets[0].size(), 573u);
  const auto out = DecodeWebChatMessage(Body(packets[0]));
  ASSERT_TRUE(out.ok());
  // Sender and receiver are swapped against the incoming message, so the answer goes back to the
  // visitor.
  EXPECT_EQ(out.Record.SenderId, kMe);
  EXPECT_EQ(out.Record.ReceiverId, kVisitor);
  EXPECT_EQ(out.Record.Text, "您好，欢迎光临");
  const QString view = form->MsgContent()->Document().BodyText();
  EXPECT_TRUE(view.contains(QStringLiteral("客户1000123")));
  EXPECT_TRUE(view.contains(QStringLiteral("欢迎光临")));

  // No answer for an empty text, nor to a visitor who went offline.
  in.Text.clear();
  form->ShowWebChatMessage(in);
  in.Text = "你好";
  // The stored question matches again here, so the visitor's state is what holds the answer back.
  visitorState = 0;
  form->ShowWebChatMessage(in);
  EXPECT_EQ(sender.WithCode(cmdWebChatMessage).size(), 1u);

  // A system message of the service.
  TWebChatMessage system;
  // Carries the visitor's id but leaves ReceiverId unset, and is shown under kSystemSenderName
  // rather than the visitor's name.
  system.SenderId = kVisitor;
  system.Text = "对方已关闭页面";
  form->ShowWebChatMessage(system);
  EXPECT_TRUE(
      form->MsgContent()->Document().BodyText().contains(QString::fromUtf8(kSystemSenderName)));
}

// Typed text, a transfer note and a ready phrase all travel as cmdWebChatMessage. The transfer
// note is the one that fills HandoverTarget.
TEST_F(ChatMessagesTest, VisitorSendsNotesAndPhrases) {
  TChatingForm *form = VisitorWindow();
  Type(form, QStringLiteral("请稍等"));
  form->bsSkinMenuSpeedButton1Click();
  form->SendTransferNote(kLi, "李四");
  form->SendWebPhrase("你好!");
  const auto packets = sender.WithCode(cmdWebChatMessage);
  ASSERT_EQ(packets.size(), 3u);
  const auto a = DecodeWebChatMessage(Body(packets[0])).Record;
  const auto b = DecodeWebChatMessage(Body(packets[1])).Record;
  const auto c = DecodeWebChatMessage(Body(packets[2])).Record;
  EXPECT_EQ(a.Text, "请稍等");
  EXPECT_EQ(b.Text, "您将被转接到李四");
  EXPECT_EQ(b.HandoverTarget, kLi);
  EXPECT_EQ(c.Text, "你好!");
  EXPECT_EQ(c.HandoverTarget, 0);
  EXPECT_TRUE(form->InputEdit()->toPlainText().isEmpty());
  EXPECT_TRUE(sender.WithCode(cmdChatMessage).empty());
  EXPECT_TRUE(sender.WithCode(cmdChatNotice).empty()); // a visitor gets no typing notice

  // Two different failures: a visitor who is found but has record id -1, and one who is not found
  // at all. Each has its own text, and neither sends a packet.
  visitorRecordId = -1;
  form->SendWebPhrase("x");
  visitorPresent = false;
  Type(form, QStringLiteral("还在吗"));
  form->bsSkinMenuSpeedButton1Click();
  EXPECT_EQ(dialogs.Messages, (std::vector<std::string>{kVisitorOfflineText, kVisitorGoneText}));
  EXPECT_EQ(sender.WithCode(cmdWebChatMessage).size(), 3u);
}

// The first notice goes out at 50'000 on the clock. At 52'000 typing is still silent and at 52'001
// it sends again, so more than 2000 ms must pass. The suppressed attempt does not restart the
// wait.
TEST_F(ChatMessagesTest, TypingNoticesAtMostOnePerTwoSeconds) {
  TChatingForm *form = Window({kMe, kZhang});
  Type(form, QStringLiteral("a"));
  // The clock has not moved since the first keystroke, so this change is swallowed.
  Type(form, QStringLiteral("ab"));
  auto notices = sender.WithCode(cmdChatNotice);
  ASSERT_EQ(notices.size(), 1u);
  ASSERT_EQ(notices[0].size(), 145u);
  const auto n = DecodeChatNotice(Body(notices[0])).Record;
  EXPECT_EQ(n.Kind, kChatNoticeTyping);
  EXPECT_EQ(n.ReceiverId, kZhang);
  EXPECT_EQ(n.SenderId, kMe);
  clock.Advance(2000);
  Type(form, QStringLiteral("abc"));
  EXPECT_EQ(sender.WithCode(cmdChatNotice).size(), 1u);
  clock.Advance(1);
  Type(form, QStringLiteral("abcd"));
  EXPECT_EQ(sender.WithCode(cmdChatNotice).size(), 2u);

  // Nobody to tell: an offline peer, a multi-person window.
  Type(Window({kMe, kWang}), QStringLiteral("x"));
  Type(Window({kMe, kZhang, kLi}), QStringLiteral("x"));
  EXPECT_EQ(sender.WithCode(cmdChatNotice).size(), 2u);
}

// Follows one nudge through its notice, sound and shake, then checks the three reasons to refuse
// another: too soon, offline, and a visitor window.
TEST_F(ChatMessagesTest, NudgeShakesAndRefusesASecondWithinThirtySeconds) {
  TChatingForm *form = Window({kMe, kZhang});
  form->show();
  // Lets the platform finish placing the window, so the position taken as origin is the final one.
  ProcessEventRounds();
  const QPoint origin = form->pos();
  form->ToolButton2Click();
  auto notices = sender.WithCode(cmdChatNotice);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(DecodeChatNotice(Body(notices[0])).Record.Kind, kChatNoticeNudge);
  EXPECT_TRUE(form->IsShaking());
  // The first offset is applied within the click itself; the following steps come from the timer,
  // the next after 5 ms back at the origin.
  EXPECT_EQ(form->pos(), origin + QPoint(5, 5));
  EXPECT_EQ(sounds.back(), (globals.Folders.Sound / "nudge.wav").string());
  clock.Advance(5);
  EXPECT_EQ(form->pos(), origin);
  clock.Advance(200);
  EXPECT_FALSE(form->IsShaking());
  EXPECT_EQ(form->pos(), origin);

  // A nudge also counts as a typing notice.
  Type(form, QStringLiteral("x"));
  // Only 205 ms have passed since the nudge, so the typing throttle still holds.
  EXPECT_EQ(sender.WithCode(cmdChatNotice).size(), 1u);

  // With the 205 ms above this is 29'205 ms after the nudge, just under the limit. The next 30'000
  // lead well past it.
  clock.Advance(29'000);
  form->ToolButton2Click();
  EXPECT_EQ(dialogs.Messages, std::vector<std::string>{kNudgeTooSoonText});
  clock.Advance(30'000);
  form->ToolButton2Click();
  EXPECT_EQ(sender.WithCode(cmdChatNotice).size(), 2u);

  globals.IsOnline = false;
  // Moves past the thirty seconds again, so the refusal that follows comes from being offline and
  // not from the limit.
  clock.Advance(30'000);
  form->ToolButton2Click();
  // The client is offline here too, yet the visitor text appears: a visitor window is refused
  // before the connection is considered.
  VisitorWindow()->ToolButton2Click();
  EXPECT_EQ(dialogs.Messages,
            (std::vector<std::string>{kNudgeTooSoonText, kOfflineNudgeText, kVisitorNudgeText}));
}

// Shaking has to make the window visible, and a window brought forward no longer counts as unread.
TEST_F(ChatMessagesTest, ShakeOfAHiddenUnreadWindowBringsItForward) {
  TChatingForm *form = Window({kMe, kZhang});
  AddUnreadChatForm(services, form);
  form->Shake();
  EXPECT_TRUE(form->isVisible());
  EXPECT_FALSE(globals.UnreadChatForms.Contains(form));
  // Longer than the whole shake, so its timer must have stopped by now.
  clock.Advance(500);
  EXPECT_FALSE(form->IsShaking());
}

TEST_F(ChatMessagesTest, QuickPhrasesMenuAndSending) {
  TChatingForm *form = Window({kMe, kZhang});
  int settingsOpened = 0;
  // Set after the window was created and still expected to work, so the window has to look up the
  // callback in services when the item is chosen, not copy it earlier.
  services.OpenQuickPhraseSettings = [&] { ++settingsOpened; };
  form->ToolButton6Click();
  const QList<QAction *> items = form->ShouCutMenu()->actions();
  ASSERT_EQ(items.size(), 7);
  // The five defaults from the last to the first, the separator, the settings.
  EXPECT_EQ(items[0]->text(), QStringLiteral("希望有机会合作"));
  EXPECT_EQ(items[4]->text(), QStringLiteral("你好!"));
  EXPECT_TRUE(items[5]->isSeparator());
  EXPECT_EQ(items[6]->text(), QStringLiteral("点击设置您的个人常用语"));
  items[6]->trigger();
  EXPECT_EQ(settingsOpened, 1);
  form->ShouCutMenu()->hide();

  form->InputEdit()->setPlainText(QStringLiteral("draft"));
  ProcessEventRounds();
  // Item 4 is the first default phrase, since the menu lists them backwards. Choosing it sends at
  // once, past the input, so a half-written draft survives.
  items[4]->trigger();
  const auto packets = sender.WithCode(cmdChatMessage);
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(PlainOf(DecodeChat(packets[0])), "你好!");
  // "你好!" is 5 GBK bytes, padded to 8, plus 229 gives 237.
  EXPECT_EQ(packets[0].size(), 8u + 229u);
  EXPECT_EQ(ArchiveRows().size(), 1u);
  EXPECT_EQ(form->InputEdit()->toPlainText(), QStringLiteral("draft")); // untouched

  globals.IsOnline = false;
  form->ToolButton6Click();
  EXPECT_EQ(dialogs.Messages, std::vector<std::string>{kOfflineSendText});
}

// Choosing a mode writes it to the client's ini file and enables the matching accelerator while
// disabling the other, so one key combination sends at a time.
TEST_F(ChatMessagesTest, SendKeyContextMenuStoresTheMode) {
  TChatingForm *form = Window({kMe, kZhang});
  form->MenuAction("Enter2")->trigger();
  EXPECT_EQ(ReadSendKeyMode(globals.Folders.Program, user.LoginName), kSendByEnter);
  EXPECT_TRUE(form->MenuAction("Enter1")->isEnabled());
  EXPECT_FALSE(form->MenuAction("CtrlEnter1")->isEnabled());
  form->MenuAction("CtrlEnter2")->trigger();
  EXPECT_EQ(ReadSendKeyMode(globals.Folders.Program, user.LoginName), kSendByCtrlEnter);
  EXPECT_TRUE(form->MenuAction("CtrlEnter1")->isEnabled());

  // The accelerator sends through SendClicked.
  Type(form, QStringLiteral("via key"));
  form->MenuAction("CtrlEnter1")->trigger();
  EXPECT_EQ(sender.WithCode(cmdChatMessage).size(), 1u);

  // Both send-key menus show the stored mode each time they open; a mode
  // the context menu has no item for leaves it with none checked.
  auto *popup = form->findChild<QMenu *>("PopupMenu4");
  // The button's menu is reached through the parent of one of its actions, so that action must be
  // created with the menu as its parent.
  auto *buttonMenu = qobject_cast<QMenu *>(form->MenuAction("ffff1")->parent());
  ASSERT_NE(popup, nullptr);
  ASSERT_NE(buttonMenu, nullptr);
  const auto checked = [form](const char *name) { return form->MenuAction(name)->isChecked(); };
  // Writes the file behind the window's back; the check marks can learn of it just when a menu is
  // about to open, which the emitted signals imitate.
  WriteSendKeyMode(globals.Folders.Program, user.LoginName, kSendByEnter);
  emit popup->aboutToShow();
  emit buttonMenu->aboutToShow();
  EXPECT_TRUE(checked("Enter2") && checked("rrrrr1"));
  EXPECT_FALSE(checked("CtrlEnter2") || checked("ffff1"));
  WriteSendKeyMode(globals.Folders.Program, user.LoginName, kSendByAltS);
  emit popup->aboutToShow();
  emit buttonMenu->aboutToShow();
  EXPECT_FALSE(checked("Enter2") || checked("CtrlEnter2"));
  EXPECT_TRUE(checked("AltS2"));
  // The matching item is checked but hidden, so the user sees no mark on Enter2 or CtrlEnter2 and
  // no extra entry.
  EXPECT_FALSE(form->MenuAction("AltS2")->isVisible());
}

} // namespace
