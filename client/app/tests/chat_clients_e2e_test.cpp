// Two, three and four whole clients in one process chatting through the
// stand-in messaging server: messages, multi-person conversations and
// invitations, relay mode, members still unknown, blocked contacts, the away
// reply, a visitor's automatic answer, typing notices and nudges, a send
// over a link that just went down, and pictures of two chat windows.
#include "client/app/tests/chat_clients_rig.h"

#include "client/chat/notice_center.h"
#include "client/media/av_wizard_form.h"
#include "shared/base/hex_text.h"
#include "shared/platform/camera_device.h"

#include <QAction>
#include <QImage>
#include <QMessageBox>
#include <QPixmap>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

using namespace zarvelin;
using namespace zarvelin::test;

// Showing widgets loads the font configuration once per process; the
// library keeps that cache until exit on purpose.
extern "C" const char *__lsan_default_suppressions() {
  return "leak:libfontconfig.so\n";
}

namespace {

namespace fs = std::filesystem;

int Occurrences(const QString &text, const QString &part) {
  return static_cast<int>(text.count(part));
}

class ChatClientsE2E : public ::testing::Test {
protected:
  void SetUp() override {
    std::string error;
    auto loaded = messaging::LoadFixtureFile(ZARVELIN_DEMO_FIXTURE, &error);
    ASSERT_TRUE(loaded) << error;
    fixture = std::move(*loaded);
  }

  // Starts the server on `fixture` and logs the clients in, in order.
  bool Start(std::initializer_list<std::int32_t> ids) {
    group = std::make_unique<ChatClientGroup>(fixture);
    server = &group->server;
    return group->Start(ids);
  }
  ChatTestClient &C(std::int32_t id) { return group->Client(id); }

  // The account `owner` marks `contact` with the blocked flag.
  void SetBlocked(std::int32_t owner, std::int32_t contact, std::uint8_t flag) {
    for (auto &account : fixture.accounts) {
      if (account.id != owner) {
        continue;
      }
      for (auto &c : account.contacts) {
        if (c.id == contact) {
          c.blocked = flag;
        }
      }
    }
  }

  messaging::Fixture fixture;
  std::unique_ptr<ChatClientGroup> group;
  messaging::MessagingServer *server = nullptr;
};

} // namespace

TEST_F(ChatClientsE2E, TypedMessageReachesThePeersWindowAndBothArchives) {
  ASSERT_TRUE(Start({kAlice, kBob}));
  ChatTestClient &a = C(kAlice);
  ChatTestClient &b = C(kBob);
  TChatingForm *mine = a.Open({kAlice, kBob});
  ASSERT_NE(mine, nullptr);
  EXPECT_TRUE(mine->isVisible());

  ChatTestClient::Send(*mine, "hello");
  ASSERT_TRUE(PumpUntil([&] { return b.Shows({kAlice, kBob}, "hello"); }));

  TChatingForm *theirs = b.Window({kAlice, kBob});
  const QString shown = ChatTestClient::ViewText(theirs);
  // The head: the sender's nickname and the send time, before the text.
  const qsizetype head = shown.indexOf("爱丽丝 ");
  ASSERT_GE(head, 0) << shown.toStdString();
  EXPECT_LT(head, shown.indexOf("hello"));
  EXPECT_FALSE(theirs->isVisible()) << "a message opens its window hidden";
  EXPECT_TRUE(b.globals.UnreadChatForms.Contains(theirs));
  EXPECT_EQ(b.globals.ChatForms.Count(), 1u);

  // The sender sees his own message under his own name; the input is empty.
  const QString own = ChatTestClient::ViewText(mine);
  EXPECT_EQ(Occurrences(own, "hello"), 1);
  EXPECT_LT(own.indexOf("爱丽丝 "), own.indexOf("hello"));
  EXPECT_TRUE(mine->InputEdit()->toPlainText().isEmpty());

  // One row at each side, both naming the pair.
  const auto theirRows = b.Rows(kAlice);
  ASSERT_EQ(theirRows.size(), 1u);
  EXPECT_EQ(theirRows[0].SenderId, kAlice);
  EXPECT_EQ(theirRows[0].ReceiverId, kBob);
  EXPECT_EQ(ChatTestClient::RowText(theirRows[0]), "hello");
  const auto ownRows = a.Rows(kBob);
  ASSERT_EQ(ownRows.size(), 1u);
  EXPECT_EQ(ownRows[0].SenderId, kAlice);
  EXPECT_EQ(ownRows[0].ReceiverId, kBob);
  EXPECT_EQ(ChatTestClient::RowText(ownRows[0]), "hello");
  EXPECT_EQ(a.RowCount(), 1);
  EXPECT_EQ(b.RowCount(), 1);

  // One packet went out.
  ASSERT_TRUE(a.Sentinel(*server));
  const auto sent = ChatMessagesFrom(*server, kAlice);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(SameConversation(sent[0].Members, Members({kAlice, kBob})));
  EXPECT_EQ(PlainText(sent[0], a.Services().CipherKey), "hello");
  EXPECT_FALSE(sent[0].AutoReply);
}

TEST_F(ChatClientsE2E, ChatMenuOpensTheOneAudioVideoWizardOverTheWindow) {
  // The wizard's preview runs on the fake camera here.
  ASSERT_EQ(setenv(kCameraEnv, "fake", 1), 0);
  ASSERT_TRUE(Start({kAlice, kBob}));
  TChatingForm *mine = C(kAlice).Open({kAlice, kBob});
  ASSERT_NE(mine, nullptr);
  ASSERT_EQ(CurrentAVWizard(), nullptr);

  QAction *item = mine->MenuAction("N8");
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->text(), QStringLiteral("音频视频调节向导(&G)"));
  item->trigger();
  TAVWizardForm *wizard = CurrentAVWizard();
  ASSERT_NE(wizard, nullptr);
  EXPECT_EQ(wizard->parentWidget(), mine);
  EXPECT_TRUE(wizard->isVisible());

  // A second click refuses a second wizard and keeps the first.
  item->trigger();
  EXPECT_EQ(CurrentAVWizard(), wizard);
  EXPECT_NE(wizard->findChild<QMessageBox *>("AVWizardAlreadyOpen"), nullptr);
  wizard->close();
  PumpUntil([] { return CurrentAVWizard() == nullptr; });
  EXPECT_EQ(CurrentAVWizard(), nullptr);
}

TEST_F(ChatClientsE2E, ThreeMemberMessageReachesBothOthersAndIsArchivedTwice) {
  ASSERT_TRUE(Start({kAlice, kBob, kCarol}));
  ChatTestClient &a = C(kAlice);
  TChatingForm *mine = a.Open({kAlice, kBob, kCarol});
  ASSERT_NE(mine, nullptr);
  ChatTestClient::Send(*mine, "大家好");

  for (std::int32_t id : {kBob, kCarol}) {
    ChatTestClient &other = C(id);
    ASSERT_TRUE(PumpUntil([&] { return other.Shows({kAlice, kBob, kCarol}, "大家好"); })) << id;
    EXPECT_EQ(other.globals.ChatForms.Count(), 1u) << id;
    const auto rows = other.Rows(kAlice);
    ASSERT_EQ(rows.size(), 1u) << id;
    EXPECT_EQ(rows[0].ReceiverId, id);
  }

  ASSERT_TRUE(a.Sentinel(*server));
  EXPECT_EQ(ChatMessagesFrom(*server, kAlice).size(), 1u);
  const auto toBob = a.Rows(kBob);
  const auto toCarol = a.Rows(kCarol);
  ASSERT_EQ(toBob.size(), 1u);
  ASSERT_EQ(toCarol.size(), 1u);
  EXPECT_EQ(a.RowCount(), 2);
  EXPECT_EQ(ChatTestClient::RowText(toCarol[0]), "大家好");
  EXPECT_EQ(toBob[0].Room, toCarol[0].Room);
}

TEST_F(ChatClientsE2E, MessageToAnOfflineMemberComesBackMarkedAndIsArchivedOnce) {
  ASSERT_TRUE(Start({kAlice, kBob})); // Carol stays offline
  ChatTestClient &a = C(kAlice);
  ChatTestClient &b = C(kBob);
  TChatingForm *mine = a.Open({kAlice, kBob, kCarol});
  ASSERT_NE(mine, nullptr);
  ChatTestClient::Send(*mine, "明天开会");
  ASSERT_TRUE(PumpUntil([&] { return b.Shows({kAlice, kBob, kCarol}, "明天开会"); }));

  // The server returns Carol's copy; it shows in the same window under a
  // head that names her.
  ASSERT_TRUE(PumpUntil([&] {
    return ChatTestClient::ViewText(mine).contains("【以下消息没有成功发送给收件人“卡罗尔”】");
  })) << ChatTestClient::ViewText(mine).toStdString();
  EXPECT_EQ(a.globals.ChatForms.Count(), 1u);
  EXPECT_EQ(Occurrences(ChatTestClient::ViewText(mine), "明天开会"), 2);

  // The sender archived one row per other member when sending; the
  // returned copy adds none.
  EXPECT_EQ(a.Rows(kCarol).size(), 1u);
  EXPECT_EQ(a.Rows(kBob).size(), 1u);
  EXPECT_EQ(a.RowCount(), 2);
}

TEST_F(ChatClientsE2E, InvitationWidensThePeersWindowAndTheInviteeJoinsWithTheNextMessage) {
  ASSERT_TRUE(Start({kAlice, kBob, kCarol}));
  ChatTestClient &a = C(kAlice);
  ChatTestClient &b = C(kBob);
  ChatTestClient &c = C(kCarol);
  TChatingForm *mine = a.Open({kAlice, kBob});
  ASSERT_NE(mine, nullptr);
  ChatTestClient::Send(*mine, "先聊两句");
  ASSERT_TRUE(PumpUntil([&] { return b.Shows({kAlice, kBob}, "先聊两句"); }));
  TChatingForm *bobs = b.Window({kAlice, kBob});

  a.dialogs.pick = {kCarol};
  mine->btnAddClick();
  EXPECT_EQ(a.dialogs.picks, 1);
  EXPECT_TRUE(SameConversation(mine->Members(), Members({kAlice, kBob, kCarol})));

  // Bob's window of the old set takes the new one; nothing new opens.
  ASSERT_TRUE(PumpUntil([&] { return b.Window({kAlice, kBob, kCarol}) == bobs; }));
  EXPECT_EQ(b.Window({kAlice, kBob}), nullptr);
  EXPECT_EQ(b.globals.ChatForms.Count(), 1u);
  EXPECT_TRUE(ChatTestClient::ViewText(bobs).contains("先聊两句"));

  // Carol has no window of the old set: the change alone opens nothing.
  // Bob's message to her leaves the server after the change did, so once
  // she shows it she has handled the change.
  ASSERT_TRUE(a.Sentinel(*server));
  TChatingForm *bobToCarol = b.Open({kBob, kCarol});
  ASSERT_NE(bobToCarol, nullptr);
  ChatTestClient::Send(*bobToCarol, "卡罗尔在吗");
  ASSERT_TRUE(PumpUntil([&] { return c.Shows({kBob, kCarol}, "卡罗尔在吗"); }));
  EXPECT_EQ(c.globals.ChatForms.Count(), 1u);
  EXPECT_EQ(c.Window({kAlice, kBob, kCarol}), nullptr);

  // The next message of the conversation opens hers.
  ChatTestClient::Send(*mine, "欢迎卡罗尔");
  ASSERT_TRUE(PumpUntil([&] { return c.Shows({kAlice, kBob, kCarol}, "欢迎卡罗尔"); }));
  EXPECT_EQ(c.globals.ChatForms.Count(), 2u);
  EXPECT_FALSE(ChatTestClient::ViewText(c.Window({kAlice, kBob, kCarol})).contains("先聊两句"));
  ASSERT_TRUE(PumpUntil([&] { return b.Shows({kAlice, kBob, kCarol}, "欢迎卡罗尔"); }));

  // One membership change went out, naming both sets.
  ASSERT_TRUE(a.Sentinel(*server));
  int changes = 0;
  for (const auto &p : server->Packets()) {
    if (p.code == cmdGroupChat && p.user == kAlice) {
      auto change = TryDecodeRecord<TGroupChatChange>(p.record);
      ASSERT_TRUE(change);
      EXPECT_EQ(change->UserId, kAlice);
      EXPECT_TRUE(SameConversation(change->OldMembers, Members({kAlice, kBob})));
      EXPECT_TRUE(SameConversation(change->NewMembers, Members({kAlice, kBob, kCarol})));
      ++changes;
    }
  }
  EXPECT_EQ(changes, 1);
  // Everybody knew everybody: nobody asked.
  EXPECT_TRUE(QuestionsFrom(*server, kBob).empty());
  EXPECT_TRUE(QuestionsFrom(*server, kCarol).empty());
}

TEST_F(ChatClientsE2E, RelayModeSendsTwoMemberCopies500MsApart) {
  ASSERT_TRUE(Start({kAlice, kBob, kCarol, kDave}));
  ChatTestClient &a = C(kAlice);
  TChatingForm *mine = a.Open({kAlice, kBob});
  ASSERT_NE(mine, nullptr);
  a.dialogs.pick = {kBob, kCarol, kDave};
  mine->ToolButton5Click();
  ASSERT_TRUE(mine->RelayMode());
  ASSERT_EQ(mine->MemberNodes().size(), 3u);

  ChatTestClient::Send(*mine, "转发通知");
  // The first copy goes at once, the others wait their turn.
  EXPECT_EQ(mine->PendingRelayCopies(), 2u);
  ASSERT_TRUE(a.Sentinel(*server));
  EXPECT_EQ(ChatMessagesFrom(*server, kAlice).size(), 1u);

  a.clock.Advance(499);
  ASSERT_TRUE(a.Sentinel(*server));
  EXPECT_EQ(ChatMessagesFrom(*server, kAlice).size(), 1u) << "a copy came before its 500 ms";
  a.clock.Advance(1);
  EXPECT_EQ(mine->PendingRelayCopies(), 1u);
  ASSERT_TRUE(a.Sentinel(*server));
  EXPECT_EQ(ChatMessagesFrom(*server, kAlice).size(), 2u);
  a.clock.Advance(500);
  EXPECT_EQ(mine->PendingRelayCopies(), 0u);
  ASSERT_TRUE(a.Sentinel(*server));

  const auto copies = ChatMessagesFrom(*server, kAlice);
  ASSERT_EQ(copies.size(), 3u);
  std::vector<std::int32_t> receivers;
  for (const TChatMessage &copy : copies) {
    receivers.push_back(copy.ReceiverId);
    EXPECT_TRUE(SameConversation(copy.Members, Members({kAlice, copy.ReceiverId})));
    EXPECT_EQ(PlainText(copy, a.Services().CipherKey), "转发通知");
  }
  std::sort(receivers.begin(), receivers.end());
  EXPECT_EQ(receivers, (std::vector<std::int32_t>{kBob, kCarol, kDave}));

  for (std::int32_t id : {kBob, kCarol, kDave}) {
    ChatTestClient &other = C(id);
    ASSERT_TRUE(PumpUntil([&] { return other.Shows({kAlice, id}, "转发通知"); })) << id;
    EXPECT_EQ(a.Rows(id).size(), 1u) << id;
  }
  EXPECT_EQ(a.RowCount(), 3);
  EXPECT_EQ(Occurrences(ChatTestClient::ViewText(mine), "转发通知"), 1);
}

TEST_F(ChatClientsE2E, MessageNamingAnUnknownMemberWaitsForTheServersAnswer) {
  // Bob's question about Dave is held on the server until the test lets it
  // through; Dave's question about Bob is answered at once.
  struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    std::atomic<int> held{0};
    void Open() {
      {
        std::lock_guard lock(m);
        open = true;
      }
      cv.notify_all();
    }
  };
  auto gate = std::make_shared<Gate>();
  struct Opener {
    std::shared_ptr<Gate> gate;
    ~Opener() { gate->Open(); }
  } opener{gate};

  ASSERT_TRUE(Start({kAlice, kBob, kDave}));
  server->ScriptReply(
      cmdFriendOperation,
      [gate](const messaging::ReceivedPacket &p) -> std::optional<messaging::ScriptedReply> {
        if (p.user == kBob) {
          ++gate->held;
          std::unique_lock lock(gate->m);
          gate->cv.wait_for(lock, std::chrono::seconds(20), [&] { return gate->open; });
        }
        return std::nullopt;
      });
  ChatTestClient &a = C(kAlice);
  ChatTestClient &b = C(kBob);
  ChatTestClient &d = C(kDave);
  ASSERT_FALSE(b.IsContact(kDave));
  ASSERT_FALSE(d.IsContact(kBob));

  TChatingForm *mine = a.Open({kAlice, kBob, kDave});
  ASSERT_NE(mine, nullptr);
  ChatTestClient::Send(*mine, "三人会议");

  // Dave's answer came: his window shows the message.
  ASSERT_TRUE(PumpUntil([&] { return d.Shows({kAlice, kBob, kDave}, "三人会议"); }));
  EXPECT_TRUE(d.IsContact(kBob));
  EXPECT_EQ(d.globals.PendingMessages.Count(), 0u);

  // Bob asked and waits: the message is parked, no window.
  ASSERT_TRUE(PumpUntil([&] { return gate->held.load() == 1; }));
  EXPECT_EQ(b.Window({kAlice, kBob, kDave}), nullptr);
  ASSERT_EQ(b.globals.PendingMessages.Count(), 1u);
  const auto parked = b.chat->Router().ParkedMessages();
  ASSERT_EQ(parked.size(), 1u);
  EXPECT_EQ(PlainText(*parked[0], b.Services().CipherKey), "三人会议");
  EXPECT_EQ(b.RowCount(), 0);

  gate->Open();
  ASSERT_TRUE(PumpUntil([&] { return b.Shows({kAlice, kBob, kDave}, "三人会议"); }));
  EXPECT_TRUE(b.IsContact(kDave));
  EXPECT_EQ(b.globals.PendingMessages.Count(), 0u);
  EXPECT_EQ(Occurrences(ChatTestClient::ViewText(b.Window({kAlice, kBob, kDave})), "三人会议"), 1);
  EXPECT_EQ(b.RowCount(), 1);

  ASSERT_TRUE(b.Sentinel(*server));
  ASSERT_TRUE(d.Sentinel(*server));
  EXPECT_EQ(QuestionsFrom(*server, kBob), std::vector<std::int32_t>{kDave});
  EXPECT_EQ(QuestionsFrom(*server, kDave), std::vector<std::int32_t>{kBob});
  EXPECT_TRUE(QuestionsFrom(*server, kAlice).empty());
}

class BlockedContactE2E : public ChatClientsE2E, public ::testing::WithParamInterface<int> {};

TEST_P(BlockedContactE2E, TwoMemberMessageOfABlockedContactLeavesNoTrace) {
  SetBlocked(kBob, kAlice, static_cast<std::uint8_t>(GetParam()));
  ASSERT_TRUE(Start({kAlice, kBob, kCarol}));
  ChatTestClient &a = C(kAlice);
  ChatTestClient &b = C(kBob);
  TChatingForm *pair = a.Open({kAlice, kBob});
  ASSERT_NE(pair, nullptr);
  ChatTestClient::Send(*pair, "你在吗");
  // The same sender's next message, to a three-member set, is delivered;
  // it reaches Bob after the first one.
  TChatingForm *three = a.Open({kAlice, kBob, kCarol});
  ASSERT_NE(three, nullptr);
  ChatTestClient::Send(*three, "三个人都在");
  ASSERT_TRUE(PumpUntil([&] { return b.Shows({kAlice, kBob, kCarol}, "三个人都在"); }));

  EXPECT_EQ(b.Window({kAlice, kBob}), nullptr);
  EXPECT_EQ(b.globals.ChatForms.Count(), 1u);
  EXPECT_EQ(b.globals.PendingMessages.Count(), 0u);
  const auto rows = b.Rows(kAlice);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(ChatTestClient::RowText(rows[0]), "三个人都在");
  EXPECT_EQ(b.RowCount(), 1);
  ASSERT_TRUE(b.Sentinel(*server));
  EXPECT_TRUE(QuestionsFrom(*server, kBob).empty());
}

INSTANTIATE_TEST_SUITE_P(BlockedFlags, BlockedContactE2E, ::testing::Values(1, 3));

TEST_F(ChatClientsE2E, AwayReplyGoesOutOnceAndIsNeverAnswered) {
  ASSERT_TRUE(Start({kAlice, kBob}));
  ChatTestClient &a = C(kAlice);
  ChatTestClient &b = C(kBob);
  const std::pair<ChatTestClient *, const char *> away[] = {{&a, "我也很忙"}, {&b, "我在开会"}};
  for (auto [client, reply] : away) {
    client->Core().SystemSet().IsReplySelf = true;
    client->Core().SystemSet().ReplyText = reply;
    client->window->PMState->findChild<QAction *>("PMBusy")->trigger();
    ASSERT_EQ(client->User().StateText, "忙碌");
  }

  TChatingForm *mine = a.Open({kAlice, kBob});
  ASSERT_NE(mine, nullptr);
  ChatTestClient::Send(*mine, "hello");
  ASSERT_TRUE(PumpUntil([&] { return ChatTestClient::ViewText(mine).contains("我在开会"); }));
  // Whatever Alice would answer has reached the server by now.
  ASSERT_TRUE(a.Sentinel(*server));
  ASSERT_TRUE(b.Sentinel(*server));

  const auto fromBob = ChatMessagesFrom(*server, kBob);
  ASSERT_EQ(fromBob.size(), 1u);
  EXPECT_TRUE(fromBob[0].AutoReply);
  EXPECT_EQ(PlainText(fromBob[0], b.Services().CipherKey), "我在开会");
  const auto fromAlice = ChatMessagesFrom(*server, kAlice);
  ASSERT_EQ(fromAlice.size(), 1u);
  EXPECT_FALSE(fromAlice[0].AutoReply);
  EXPECT_FALSE(ChatTestClient::ViewText(mine).contains("我也很忙"));

  // Bob's window shows both; his archive holds both.
  const QString bobs = ChatTestClient::ViewText(b.Window({kAlice, kBob}));
  EXPECT_LT(bobs.indexOf("hello"), bobs.indexOf("我在开会"));
  EXPECT_EQ(b.Rows(kAlice).size(), 2u);
  EXPECT_EQ(a.Rows(kBob).size(), 2u);
}

TEST_F(ChatClientsE2E, VisitorGreetingGetsTheStoredAutomaticAnswerOnce) {
  ASSERT_TRUE(Start({kAlice}));
  ChatTestClient &a = C(kAlice);
  ASSERT_TRUE(PumpUntil([&] {
    auto v = a.Services().FindVisitor(kVisitor);
    return v && v->State != 0;
  }));
  const std::string answer = "您好，请问有什么可以帮您？";
  {
    Statement st = a.db->Prepare(
        "INSERT INTO Automaticanswer (ID, UserID, Issue, Answer) VALUES (1, ?1, ?2, ?3)");
    st.Bind(1, kAlice);
    st.Bind(2, std::string_view(BytesToHex(Utf8ToGbk("你好"))));
    st.Bind(3, std::string_view(BytesToHex(Utf8ToGbk(answer))));
    st.Execute();
  }

  ASSERT_TRUE(server->VisitorSays(messaging::VisitorChatMessage(kVisitor, kAlice, "你好")));
  ASSERT_TRUE(PumpUntil([&] { return !server->VisitorMessages().empty(); }));
  TChatingForm *form = a.Window({kAlice, kVisitor});
  ASSERT_NE(form, nullptr);
  EXPECT_TRUE(form->IsWebChat());
  const QString shown = ChatTestClient::ViewText(form);
  EXPECT_LT(shown.indexOf("你好"), shown.indexOf(QString::fromStdString(answer)));

  // A question without a stored answer gets none.
  ASSERT_TRUE(server->VisitorSays(messaging::VisitorChatMessage(kVisitor, kAlice, "再见")));
  ASSERT_TRUE(PumpUntil([&] { return ChatTestClient::ViewText(form).contains("再见"); }));
  ASSERT_TRUE(a.Sentinel(*server));

  const auto toVisitor = server->VisitorMessages();
  ASSERT_EQ(toVisitor.size(), 1u);
  EXPECT_EQ(toVisitor[0].SenderId, kAlice);
  EXPECT_EQ(toVisitor[0].ReceiverId, kVisitor);
  EXPECT_EQ(toVisitor[0].Text, answer);
  std::vector<std::size_t> packets;
  for (const auto &p : server->Packets()) {
    if (p.code == cmdWebChatMessage && p.user == kAlice) {
      packets.push_back(8 + 1 + p.record.size()); // marker, code, record
    }
  }
  EXPECT_EQ(packets, std::vector<std::size_t>{573});
  // Visitor messages are not archived.
  EXPECT_EQ(a.RowCount(), 0);
}

TEST_F(ChatClientsE2E, TypingNoticesAreSpacedAndNudgesRefusedWithin30Seconds) {
  ASSERT_TRUE(Start({kAlice, kBob}));
  ChatTestClient &a = C(kAlice);
  ChatTestClient &b = C(kBob);
  TChatingForm *mine = a.Open({kAlice, kBob});
  TChatingForm *bobs = b.Open({kAlice, kBob});
  ASSERT_NE(mine, nullptr);
  ASSERT_NE(bobs, nullptr);
  auto typing = [&] { return ChatNoticesFrom(*server, kAlice, kChatNoticeTyping).size(); };

  ChatTestClient::Type(*mine, "h");
  ASSERT_TRUE(PumpUntil([&] { return bobs->Label6()->text() == "爱丽丝  正在输入消息"; }))
      << bobs->Label6()->text().toStdString();
  ChatTestClient::Type(*mine, "el");
  QApplication::processEvents(); // the posted typing check
  ASSERT_TRUE(a.Sentinel(*server));
  EXPECT_EQ(typing(), 1u);

  a.clock.Advance(2001);
  ChatTestClient::Type(*mine, "l");
  ASSERT_TRUE(PumpUntil([&] { return typing() == 2u; }));
  ChatTestClient::Type(*mine, "o");
  QApplication::processEvents(); // the posted typing check
  ASSERT_TRUE(a.Sentinel(*server));
  EXPECT_EQ(typing(), 2u);

  // The nudge: Bob's window shakes; a second one at once is refused.
  auto nudges = [&] { return ChatNoticesFrom(*server, kAlice, kChatNoticeNudge).size(); };
  mine->ToolButton2Click();
  ASSERT_TRUE(PumpUntil([&] { return bobs->IsShaking(); }));
  a.clock.Advance(29999);
  mine->ToolButton2Click();
  ASSERT_EQ(a.dialogs.messages, std::vector<std::string>{"不能连续发送闪屏"});
  ASSERT_TRUE(a.Sentinel(*server));
  EXPECT_EQ(nudges(), 1u);
  a.clock.Advance(1);
  mine->ToolButton2Click();
  ASSERT_TRUE(PumpUntil([&] { return nudges() == 2u; }));
  EXPECT_EQ(a.dialogs.messages.size(), 1u);
}

TEST_F(ChatClientsE2E, SendOverALinkThatWentDownShowsTheFailureAndStillArchives) {
  ASSERT_TRUE(Start({kAlice, kBob}));
  ChatTestClient &a = C(kAlice);
  TChatingForm *mine = a.Open({kAlice, kBob});
  ASSERT_NE(mine, nullptr);

  // Start waited until Alice saw Bob come online, the last command the
  // server sends her: her reader waits for nothing from her UI thread.
  // The server drops Alice. Her reader closes the link at once; the session
  // learns of it only when the UI thread runs again, so the send below
  // meets a link that is down while the window still counts as online.
  ASSERT_TRUE(server->DropUser(kAlice));
  TMyIdTCPClient &link = a.Core().ClientRequest().Link();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (link.Connected() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  ASSERT_FALSE(link.Connected());
  ASSERT_TRUE(a.globals.IsOnline);

  ChatTestClient::Send(*mine, "还在吗");
  const QString shown = ChatTestClient::ViewText(mine);
  EXPECT_LT(shown.indexOf("还在吗"), shown.indexOf("消息发送失败")) << shown.toStdString();
  EXPECT_GE(shown.indexOf("还在吗"), 0);
  const auto rows = a.Rows(kBob);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(ChatTestClient::RowText(rows[0]), "还在吗");

  ASSERT_TRUE(PumpUntil([&] { return !a.globals.IsOnline; }));
  EXPECT_TRUE(ChatMessagesFrom(*server, kAlice).empty());
}

TEST_F(ChatClientsE2E, PicturesOfTwoChatWindowsShowTheConversation) {
  ASSERT_TRUE(Start({kAlice, kBob}));
  ChatTestClient &a = C(kAlice);
  ChatTestClient &b = C(kBob);
  TChatingForm *alices = a.Open({kAlice, kBob});
  TChatingForm *bobs = b.Open({kAlice, kBob});
  ASSERT_NE(alices, nullptr);
  ASSERT_NE(bobs, nullptr);
  ChatTestClient::Send(*alices, "你好，鲍勃！周五发布吗？");
  ASSERT_TRUE(PumpUntil([&] { return ChatTestClient::ViewText(bobs).contains("周五发布吗"); }));
  ChatTestClient::Send(*bobs, "是的，一切就绪。");
  ASSERT_TRUE(PumpUntil([&] { return ChatTestClient::ViewText(alices).contains("一切就绪"); }));

  fs::path out;
  if (const char *env = std::getenv("ZARVELIN_TEST_ARTIFACTS"); env != nullptr && *env != '\0') {
    out = env;
  } else {
    out = ZARVELIN_TEST_ARTIFACTS_DIR;
  }
  fs::create_directories(out);

  const std::pair<TChatingForm *, const char *> windows[] = {{alices, "chat_window_alice.png"},
                                                             {bobs, "chat_window_bob.png"}};
  for (auto [form, name] : windows) {
    ASSERT_TRUE(form->isVisible()) << name;
    const QString text = ChatTestClient::ViewText(form);
    EXPECT_TRUE(text.contains("周五发布吗") && text.contains("一切就绪")) << name;
    form->MsgContent()->RenderNow();
    QApplication::processEvents();

    const fs::path file = out / name;
    ASSERT_TRUE(form->grab().save(QString::fromStdString(file.string()), "PNG")) << file;
    const QImage saved(QString::fromStdString(file.string()));
    ASSERT_FALSE(saved.isNull()) << file;
    EXPECT_GT(saved.width(), 100);
    EXPECT_GT(saved.height(), 100);

    // The view's part of the picture carries the drawn text: many pixels
    // differ from its background.
    const QImage view = form->MsgContent()->viewport()->grab().toImage();
    ASSERT_FALSE(view.isNull());
    const QRgb background = view.pixel(view.width() - 2, view.height() - 2);
    int inked = 0;
    for (int y = 0; y < view.height(); ++y) {
      for (int x = 0; x < view.width(); ++x) {
        inked += view.pixel(x, y) != background ? 1 : 0;
      }
    }
    EXPECT_GT(inked, 200) << name;
  }
}
