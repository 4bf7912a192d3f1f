// Delivery of the conversation commands (103, 104, 170) and of visitor
// messages (33) by the stand-in server, through bare clients over loopback.
#include "servers/messaging/tests/accounts_test_support.h"
#include "servers/messaging/tests/delivery_fixture.h"
#include "servers/messaging/tests/record_body.h"
#include "shared/base/md5.h"
#include "shared/protocol/session_records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <initializer_list>
#include <map>
#include <mutex>

namespace zarvelin::messaging {
namespace {

using testing::Command;
using testing::DeliveryFixture;
using testing::kAlice;
using testing::kBob;
using testing::kCarol;
using testing::kDave;
using testing::RawClient;
using testing::RecordBody;

constexpr std::int32_t kDemoVisitor = 5001; // online in the demo data
constexpr std::int32_t kAwayVisitor = 5002; // known, not reachable

// Demo data plus carol and dave, who are nobody's contacts (so that logins
// send them no presence), and a visitor who is away.
Fixture ChatFixture() {
  Fixture f = DemoFixture();
  for (auto [id, name] : {std::pair{kCarol, "carol"}, std::pair{kDave, "dave"}}) {
    FixtureAccount a;
    a.id = id;
    a.name = name;
    // Has to match the password that Online sends, the name plus "123"; with another digest these
    // two could not log in.
    a.passwordMd5 = Md5HexLower(std::string(name) + "123");
    a.nickname = name;
    f.accounts.push_back(a);
  }
  FixtureVisitor away;
  away.id = kAwayVisitor;
  away.online = false;
  f.visitors.push_back(away);
  return f;
}

// Dereferences the result unchecked, so the ids must be a list that MakeChatMembers accepts, such
// as 30 at most. Repeated ids have to come through unchanged, because the broken-set test builds
// its duplicates here.
TChatMembers Members(std::initializer_list<std::int32_t> ids) {
  return *MakeChatMembers(ids);
}

// The body of a 104 with 8 cipher bytes: 228 bytes, 237 on the wire.
std::vector<std::uint8_t> MessageBody(std::int32_t sender,
                                      std::initializer_list<std::int32_t> ids) {
  TChatMessage m;
  m.SendTime = "2026-12-17 08:00:00";
  m.SenderId = sender;
  m.FontName = "宋体";
  m.FontSize = 9;
  // The recipients are named by this set alone; ReceiverId is not filled in here, and a copy
  // returned by the server is where the tests look at it.
  m.Members = Members(ids);
  EncipherChatText(m, "你好");
  return EncodeChatMessageBody(m);
}

std::vector<std::uint8_t> NoticeBody(std::int32_t sender, std::int32_t receiver,
                                     std::uint8_t kind = kChatNoticeTyping) {
  TChatNotice n;
  n.SenderId = sender;
  n.ReceiverId = receiver;
  n.Kind = kind;
  // Sender and receiver are both in the set, so a notice is consistent unless a test damages it on
  // purpose.
  n.Members = Members({sender, receiver});
  return RecordBody(n);
}

std::vector<std::uint8_t> ChangeBody(std::int32_t sender, TChatMembers before, TChatMembers after) {
  TGroupChatChange c;
  c.UserId = sender;
  c.OldMembers = before;
  c.NewMembers = after;
  return RecordBody(c);
}

class DeliveryTest : public DeliveryFixture {
protected:
  DeliveryTest() : DeliveryFixture(ChatFixture()) {}

  // Sends, then waits until the server has dealt with the packet.
  void SendAndSettle(RawClient &from, std::uint8_t code, const std::vector<std::uint8_t> &body,
                     std::vector<Command> *toSender = nullptr) {
    // ASSERT leaves this helper, not the test, so after a failed send *toSender keeps its old
    // content.
    ASSERT_TRUE(from.Send(code, body));
    // Drain sends a probe on the same connection and reads up to its answer. The server answers in
    // order, so by then it has dealt with the packet sent above, and what it sent back to this
    // client is in the list.
    auto back = Drain(from);
    if (toSender != nullptr) {
      *toSender = std::move(back);
    }
  }
};

Command Cmd(std::uint8_t code, std::vector<std::uint8_t> body) {
  return {code, std::move(body)};
}

// Compares the command code and the whole body, so a single changed byte fails the match.
MATCHER_P(IsCommand, expected, "") {
  return arg.code == expected.code && arg.body == expected.body;
}

// Each record reaches the other members as the same bytes, never its
// sender nor a user outside the set.
TEST_F(DeliveryTest, RecordsReachEveryOtherOnlineMemberAsTheSentBytes) {
  struct Case {
    const char *name;
    std::uint8_t code;
    std::vector<std::uint8_t> body;
    std::vector<std::string> receivers; // of alice's record; dave is online too
  };
  // The two message orders show that a sender's place in the set does not matter. The invitation
  // reaches carol, who is in the new set alone, and the leaving record comes from alice although
  // the new set no longer holds her.
  const std::vector<Case> cases = {
      {"message, one peer", cmdChatMessage, MessageBody(kAlice, {kAlice, kBob}), {"bob"}},
      {"message, peer first", cmdChatMessage, MessageBody(kAlice, {kBob, kAlice}), {"bob"}},
      {"message, two peers",
       cmdChatMessage,
       MessageBody(kAlice, {kAlice, kBob, kCarol}),
       {"bob", "carol"}},
      {"typing notice", cmdChatNotice, NoticeBody(kAlice, kBob), {"bob"}},
      {"nudge", cmdChatNotice, NoticeBody(kAlice, kBob, kChatNoticeNudge), {"bob"}},
      {"invitation: old and new members",
       cmdGroupChat,
       ChangeBody(kAlice, Members({kAlice, kBob}), Members({kAlice, kBob, kCarol})),
       {"bob", "carol"}},
      {"leaving: the members who stay",
       cmdGroupChat,
       ChangeBody(kAlice, Members({kAlice, kBob, kCarol}), Members({kBob, kCarol})),
       {"bob", "carol"}},
  };
  RawClient &alice = Online("alice");
  // The pointers stay good for the whole test, because the fixture keeps its clients on the heap.
  // Logging the same name in again would destroy the earlier client and leave its pointer
  // dangling.
  std::map<std::string, RawClient *> others = {
      {"bob", &Online("bob")}, {"carol", &Online("carol")}, {"dave", &Online("dave")}};
  Drain(alice); // bob's presence
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Command> toSender;
    SendAndSettle(alice, c.code, c.body, &toSender);
    // The sender gets no echo of its own record, and with every receiver online no returned copy
    // either.
    EXPECT_TRUE(toSender.empty());
    for (auto &[name, client] : others) {
      const bool member =
          std::find(c.receivers.begin(), c.receivers.end(), name) != c.receivers.end();
      // The server has handled alice's record by now, so whatever it sent this client comes before
      // the answer to the probe. An empty list therefore means nothing was sent, not that it is
      // still on its way, and no test needs a sleep.
      auto got = Drain(*client);
      if (member) {
        EXPECT_THAT(got, ::testing::ElementsAre(IsCommand(Cmd(c.code, c.body)))) << name;
      } else {
        EXPECT_TRUE(got.empty()) << name;
      }
    }
  }
}

// A message that cannot reach a member comes back to its sender with that
// member as the receiver; the members online get it as sent. Notices and
// membership changes for a member who is away are lost without a word.
TEST_F(DeliveryTest, AMemberWhoIsOfflineGetsTheMessageBackToTheSender) {
  RawClient &alice = Online("alice");
  RawClient &bob = Online("bob");
  Drain(alice);
  // Carol has an account but is not logged in, and 10999 is an id this test never logs in; both
  // have to be treated as unreachable, while bob is online.
  const auto body = MessageBody(kAlice, {kAlice, kBob, kCarol, 10999});
  std::vector<Command> back;
  SendAndSettle(alice, cmdChatMessage, body, &back);
  EXPECT_THAT(Drain(bob), ::testing::ElementsAre(IsCommand(Cmd(cmdChatMessage, body))));
  // One copy for each of the two members missed, and none for bob or for alice herself.
  ASSERT_EQ(back.size(), 2u);
  std::vector<std::int32_t> missed;
  for (const Command &c : back) {
    ASSERT_EQ(c.code, cmdChatMessage);
    auto decoded = DecodeChatMessageBody(c.body);
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(decoded.Record.SenderId, kAlice);
    missed.push_back(decoded.Record.ReceiverId);
    // Nothing but the receiver field differs from what alice sent.
    auto expected = body;
    // Puts the returned receiver into the sent bytes at offset 28, so the comparison below fails
    // if the server re-encoded any other field differently.
    WriteInt32(expected, 28, decoded.Record.ReceiverId); // the receiver field
    EXPECT_EQ(c.body, expected);
    EXPECT_EQ(DecipherChatText(decoded.Record), "\xc4\xe3\xba\xc3"); // 你好 in GBK
  }
  // The copies also come back in the order of the member set, carol before 10999.
  EXPECT_EQ(missed, (std::vector<std::int32_t>{kCarol, 10999}));

  // A notice and a change for carol, who is offline, are lost quietly.
  SendAndSettle(alice, cmdChatNotice, NoticeBody(kAlice, kCarol), &back);
  EXPECT_TRUE(back.empty());
  SendAndSettle(alice, cmdGroupChat,
                ChangeBody(kAlice, Members({kAlice, kBob, kCarol}), Members({kBob, kCarol})),
                &back);
  EXPECT_TRUE(back.empty());
  // The notice names just alice and carol, so bob must not see it; a count of 2 would mean that it
  // leaked to him.
  EXPECT_EQ(Drain(bob).size(), 1u); // the change, for bob who stays
}

TEST_F(DeliveryTest, ARecordThatNamesAnotherSenderIsDropped) {
  RawClient &alice = Online("alice");
  RawClient &bob = Online("bob");
  RawClient &carol = Online("carol");
  // Clears the presence that bob's login sent to alice, which would otherwise be counted as an
  // answer to the first case.
  Drain(alice);
  struct Case {
    const char *name;
    std::uint8_t code;
    std::vector<std::uint8_t> body;
  };
  // In these records the named sender is a real user and, in the messages and the notice, a member
  // of the set. The mismatch with the logged-in alice is thus the reason to drop them, not a
  // malformed body.
  for (const Case &c : {
           Case{"message as bob", cmdChatMessage, MessageBody(kBob, {kAlice, kBob, kCarol})},
           Case{"message as carol", cmdChatMessage, MessageBody(kCarol, {kAlice, kBob, kCarol})},
           Case{"notice as bob", cmdChatNotice, NoticeBody(kBob, kCarol)},
           Case{"change as bob", cmdGroupChat,
                ChangeBody(kBob, Members({kAlice, kBob, kCarol}), Members({kAlice, kCarol}))},
       }) {
    SCOPED_TRACE(c.name);
    std::vector<Command> back;
    SendAndSettle(alice, c.code, c.body, &back);
    EXPECT_TRUE(back.empty());
    EXPECT_TRUE(Drain(bob).empty());
    EXPECT_TRUE(Drain(carol).empty());
  }
  // Nobody logged in: dropped as well.
  RawClient anonymous(server.Port());
  // Sender 0 is also listed as a member, so the body agrees with itself and the absence of a login
  // is what is tested.
  ASSERT_TRUE(anonymous.Send(cmdChatMessage, MessageBody(0, {0, kBob})));
  // The probe is answered without a login too, so an empty list shows that the connection is still
  // served.
  EXPECT_TRUE(Drain(anonymous).empty());
  EXPECT_TRUE(Drain(bob).empty());
}

TEST_F(DeliveryTest, ABrokenMemberSetIsDroppedAndTheLinkStays) {
  RawClient &alice = Online("alice");
  RawClient &bob = Online("bob");
  Drain(alice);
  // Takes the body by value and overwrites one byte, the count of a member set, so the length and
  // all other bytes stay as encoded.
  auto countAt = [](std::vector<std::uint8_t> body, std::size_t at, std::uint8_t count) {
    body[at] = count;
    return body;
  };
  struct Case {
    const char *name;
    std::uint8_t code;
    std::vector<std::uint8_t> body;
  };
  // The count is patched because the set itself holds just two ids: 31 is the first value past the
  // limit and 255 the largest a byte can hold. The duplicates are encoded normally, since there
  // the ids are what is wrong. In the changes, one case breaks the new set and the other the old
  // one, so both have to be checked.
  for (const Case &c : {
           Case{"message, 31 members", cmdChatMessage,
                countAt(MessageBody(kAlice, {kAlice, kBob}), 92, 31)},
           Case{"message, 255 members", cmdChatMessage,
                countAt(MessageBody(kAlice, {kAlice, kBob}), 92, 255)},
           Case{"message, bob twice", cmdChatMessage, MessageBody(kAlice, {kAlice, kBob, kBob})},
           Case{"notice, 31 members", cmdChatNotice, countAt(NoticeBody(kAlice, kBob), 12, 31)},
           Case{"notice, alice twice", cmdChatNotice,
                [] {
                  TChatNotice n;
                  n.SenderId = kAlice;
                  n.ReceiverId = kBob;
                  n.Members = *MakeChatMembers({kAlice, kAlice});
                  return RecordBody(n);
                }()},
           Case{"change, new set of 31", cmdGroupChat,
                countAt(ChangeBody(kAlice, Members({kAlice, kBob}), Members({kAlice, kBob})), 128,
                        31)},
           Case{"change, old set with bob twice", cmdGroupChat,
                ChangeBody(kAlice, Members({kAlice, kBob, kBob}), Members({kAlice, kBob}))},
       }) {
    SCOPED_TRACE(c.name);
    std::vector<Command> back;
    SendAndSettle(alice, c.code, c.body, &back);
    // Getting here without a failure also proves that the link stays, because Drain reports one
    // when alice's probe is not answered.
    EXPECT_TRUE(back.empty());
    EXPECT_TRUE(Drain(bob).empty());
  }
  // Thirty members are a full set, not a broken one.
  std::vector<std::int32_t> thirty = {kAlice, kBob};
  // Adds 20001 to 20028, 28 ids that nobody is logged in as, to alice and bob, which makes 30.
  for (std::int32_t id = 20001; thirty.size() < 30; ++id) {
    thirty.push_back(id);
  }
  TChatMessage full;
  full.SenderId = kAlice;
  full.Members = *MakeChatMembers(thirty);
  EncipherChatText(full, "x");
  std::vector<Command> back;
  SendAndSettle(alice, cmdChatMessage, EncodeChatMessageBody(full), &back);
  EXPECT_EQ(Drain(bob).size(), 1u);
  EXPECT_EQ(back.size(), 28u); // one return for each member who is not online
}

// ---- Visitor messages ----

TEST_F(DeliveryTest, AUsersMessageToAVisitorReachesTheVisitorSide) {
  std::mutex handedMu; // the inbox runs on the server's connection thread
  std::vector<TWebChatMessage> handed;
  // Set before alice sends, so that no message can miss it. The inner block ends the lock before
  // VisitorSays, so handedMu is not held while the callback goes back into the server, and the
  // server has to allow that call from inside its own hand-off.
  server.SetVisitorInbox([&](const TWebChatMessage &m) {
    {
      std::lock_guard lock(handedMu);
      handed.push_back(m);
    }
    // The visitor answers from inside the hand-off.
    server.VisitorSays(VisitorChatMessage(m.ReceiverId, m.SenderId, "收到"));
  });
  RawClient &alice = Online("alice");
  TWebChatMessage m;
  m.SenderId = kAlice;
  m.ReceiverId = kDemoVisitor;
  m.FontName = "宋体";
  SetWebChatText(m, "您好，请问需要帮助吗？");
  std::vector<Command> back;
  // The inbox answers while the server is still handling this packet, so the visitor's answer is
  // ahead of the probe's and lands in back.
  SendAndSettle(alice, cmdWebChatMessage, RecordBody(m), &back);

  auto logged = server.WaitForVisitorMessage(kDemoVisitor);
  ASSERT_TRUE(logged);
  EXPECT_EQ(logged->SenderId, kAlice);
  EXPECT_EQ(logged->Text, "您好，请问需要帮助吗？");
  EXPECT_FALSE(logged->Undelivered);
  EXPECT_EQ(server.VisitorMessages().size(), 1u);
  {
    // The inbox writes this list on another thread, so even the check after the message was
    // handled takes the lock.
    std::lock_guard lock(handedMu);
    ASSERT_EQ(handed.size(), 1u);
    EXPECT_EQ(handed[0].Text, logged->Text);
  }

  ASSERT_EQ(back.size(), 1u); // the answer, and no returned copy
  EXPECT_EQ(back[0].code, cmdWebChatMessage);
  auto answer = DecodeWebChatMessage(back[0].body);
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(answer.Record.SenderId, kDemoVisitor);
  EXPECT_EQ(answer.Record.ReceiverId, kAlice);
  EXPECT_EQ(answer.Record.Text, "收到");
}

TEST_F(DeliveryTest, AMessageToAVisitorWhoCannotBeReachedComesBackMarkedUndelivered) {
  RawClient &alice = Online("alice");
  ASSERT_TRUE(server.SetVisitorOnline(kDemoVisitor, false));
  // Three ways of being unreachable: away since the fixture was built, switched off while the
  // server runs, and an id the server does not know. The sender must see the same result for each.
  for (std::int32_t visitor : {kAwayVisitor, kDemoVisitor, 7777}) {
    SCOPED_TRACE(visitor);
    TWebChatMessage m;
    m.SenderId = kAlice;
    m.ReceiverId = visitor;
    SetWebChatText(m, "还在吗？");
    const auto body = RecordBody(m);
    std::vector<Command> back;
    SendAndSettle(alice, cmdWebChatMessage, body, &back);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].code, cmdWebChatMessage);
    auto expected = body;
    // Byte 561 is the undelivered flag. Setting it in the sent bytes and comparing the whole body
    // shows that text, font and ids return untouched.
    expected[561] = 1; // only the flag differs
    EXPECT_EQ(back[0].body, expected);
  }
  // Returned messages are not logged as received by a visitor.
  EXPECT_TRUE(server.VisitorMessages().empty());
  // An unknown visitor cannot be switched online, while the known one above could be switched off.
  EXPECT_FALSE(server.SetVisitorOnline(7777, true));
}

TEST_F(DeliveryTest, AVisitorMessageThatNamesAnotherSenderIsDropped) {
  // Atomic, because the inbox runs on the server's thread and the test reads the flag from its
  // own.
  std::atomic<bool> handed{false};
  server.SetVisitorInbox([&](const TWebChatMessage &) { handed = true; });
  RawClient &alice = Online("alice");
  // The away visitor matters here: a forged message must not even come back marked undelivered, so
  // the sender has to be checked before the visitor's state.
  for (std::int32_t visitor : {kDemoVisitor, kAwayVisitor}) {
    TWebChatMessage m;
    m.SenderId = kBob;
    m.ReceiverId = visitor;
    SetWebChatText(m, "冒充");
    std::vector<Command> back;
    SendAndSettle(alice, cmdWebChatMessage, RecordBody(m), &back);
    EXPECT_TRUE(back.empty()) << visitor;
  }
  EXPECT_FALSE(handed);
  EXPECT_TRUE(server.VisitorMessages().empty());
}

TEST_F(DeliveryTest, AVisitorSendsToAUserAsThirtyThreeOrThirtyEight) {
  EXPECT_FALSE(server.VisitorSays(VisitorChatMessage(kDemoVisitor, kAlice, "有人吗")))
      << "alice is not online yet";
  RawClient &alice = Online("alice");
  // 600 bytes are longer than a message can carry, so the checks below see the cut: a length of
  // 502, the last text byte at 49 + 501 = 550 and the NUL at 551.
  const std::string text(600, 'a'); // cut to 502 bytes
  for (std::uint8_t code : {cmdWebChatMessage, cmdWebChatMessageAlt}) {
    ASSERT_TRUE(server.VisitorSays(VisitorChatMessage(kDemoVisitor, kAlice, text), code));
    // Next is enough without a probe, since a successful VisitorSays means that a record is
    // coming.
    auto got = alice.Next();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->code, code);
    ASSERT_EQ(got->body.size(), TWebChatMessage::kSize);
    EXPECT_EQ(ReadInt32(got->body, 0), kDemoVisitor);
    EXPECT_EQ(ReadInt32(got->body, 4), kAlice);
    EXPECT_EQ(ReadInt32(got->body, 8), 0);    // no hand-over
    EXPECT_EQ(ReadInt32(got->body, 12), 502); // the length of the text sent
    EXPECT_EQ(got->body[49 + 501], 'a');
    EXPECT_EQ(got->body[49 + 502], 0); // NUL-terminated
    EXPECT_EQ(got->body[561], 0);      // not a returned message
    auto decoded = DecodeWebChatMessage(got->body);
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(decoded.Record.Text, std::string(502, 'a'));
    EXPECT_EQ(decoded.Record.FontName, "宋体");
  }
  // Alice is online now, so this refusal is due to the code, which is neither of the two visitor
  // message codes.
  EXPECT_FALSE(server.VisitorSays(VisitorChatMessage(kDemoVisitor, kAlice, "x"), cmdChatMessage));
  EXPECT_TRUE(Drain(alice).empty());
}

} // namespace
} // namespace zarvelin::messaging
