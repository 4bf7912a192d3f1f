// The web visitor's link on its own ports, through bare clients over
// loopback.
#include "servers/messaging/messaging_server.h"
#include "servers/messaging/tests/accounts_test_support.h"
#include "servers/messaging/tests/raw_client.h"
#include "shared/media/tests/loopback_sockets.h"
#include "shared/protocol/conversation_records.h"
#include "shared/protocol/media_datagrams.h"
#include "shared/protocol/session_records.h"

#include <gtest/gtest.h>

namespace zarvelin::messaging {
namespace {

using testing::Command;
using testing::kAlice;
using testing::RawClient;

// This is the lowest id the server accepts from a visitor; one less is refused, as the login cases
// below show.
constexpr std::int32_t kWebVisitor = 1000001;

// Leaves a single visitor, offline and shown to Alice. Her login then brings exactly one presence
// about a visitor, with state 0, which AliceLogsIn uses as the mark that her lists are over.
Fixture VisitorFixture() {
  Fixture f = DemoFixture();
  f.accounts[0].rooms.clear();
  f.visitors.clear();
  FixtureVisitor v;
  v.id = kWebVisitor;
  v.online = false;
  v.shownTo = {kAlice};
  f.visitors.push_back(v);
  return f;
}

// Builds the visitor's packet by hand: the code byte, then the record, with no marker in front.
// The address stays empty, so the server falls back on the link's peer address.
std::vector<std::uint8_t> VisitorLogin(std::int32_t id) {
  TWebUserRecord r;
  r.VisitorId = id;
  r.VisitorIdText = std::to_string(id);
  std::vector<std::uint8_t> packet{cmdWebLogin};
  const auto body = EncodeRecord(r);
  packet.insert(packet.end(), body.begin(), body.end());
  return packet;
}

// The sender is a parameter of its own, so a test can name someone other than the visitor logged
// in on the link.
std::vector<std::uint8_t> VisitorMessage(std::int32_t sender, std::int32_t receiver,
                                         std::uint8_t code) {
  std::vector<std::uint8_t> packet{code};
  const auto body = EncodeRecord(VisitorChatMessage(sender, receiver, "忙"));
  packet.insert(packet.end(), body.begin(), body.end());
  return packet;
}

class VisitorLinkTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(server.Start(0, &error)) << error;
    ASSERT_NE(server.VisitorPort(), 0);
    ASSERT_NE(server.VisitorUdpPort(), 0);
    ASSERT_NE(server.VisitorUdpPort(), server.Port());
    // The port is known only once the server has started, which is why the link is an optional
    // filled here and not a plain member.
    aliceLink.emplace(server.Port());
  }
  // Alice logs in and reads up to the visitor's presence after her lists.
  void AliceLogsIn() {
    ASSERT_TRUE(Alice().SendRecord(cmdLogin, testing::LoginRequest("alice", "alice123")));
    // The presence is read off as well, so whatever Alice reads next was caused by the test's own
    // steps and not by her login.
    for (;;) {
      auto c = Alice().Next();
      ASSERT_TRUE(c);
      if (c->code == cmdPresence) {
        return;
      }
    }
  }
  // Commands with other codes are read and dropped on the way. The result is empty when no further
  // command comes.
  std::optional<Command> NextOf(RawClient &c, std::uint8_t code) {
    for (;;) {
      auto cmd = c.Next();
      if (!cmd || cmd->code == code) {
        return cmd;
      }
    }
  }

  // Members are destroyed in reverse order, so Alice's link goes before the server it is connected
  // to.
  MessagingServer server{VisitorFixture()};
  std::optional<RawClient> aliceLink;
  RawClient &Alice() { return *aliceLink; }
};

TEST_F(VisitorLinkTest, LoginShowsTheVisitorOnlineAndTheCloseOffline) {
  AliceLogsIn();
  {
    // The block sets the visitor's lifetime: leaving it destroys the client and closes the link,
    // which is what the second half of the test waits for.
    RawClient visitor(server.VisitorPort(), Direction::ServerToVisitor);
    ASSERT_TRUE(visitor.SendRaw(VisitorLogin(kWebVisitor)));
    // Next and not NextOf, because the record has to be the very first thing Alice gets, ahead of
    // the presence.
    auto online = Alice().Next();
    ASSERT_TRUE(online);
    EXPECT_EQ(online->code, cmdWebUserOnline);
    EXPECT_EQ(ReadInt32(online->body, 0), kWebVisitor);
    auto presence = Alice().NextRecord<TPresence>(cmdPresence);
    ASSERT_TRUE(presence);
    EXPECT_EQ(presence->State, 1);
    EXPECT_TRUE(server.WaitForOnline(kWebVisitor));
  }
  auto gone = Alice().NextRecord<TPresence>(cmdPresence);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->VisitorId, kWebVisitor);
  EXPECT_EQ(gone->State, 0);
  EXPECT_TRUE(server.WaitForOnline(kWebVisitor, false));
}

TEST_F(VisitorLinkTest, UnknownVisitorIsAddedAndShownToNoOne) {
  RawClient visitor(server.VisitorPort(), Direction::ServerToVisitor);
  ASSERT_TRUE(visitor.SendRaw(VisitorLogin(1000777)));
  // The server sends a visitor no answer to his login, so the test waits for the state itself
  // before it looks at the visitor.
  EXPECT_TRUE(server.WaitForOnline(1000777));
  auto v = server.Visitor(1000777);
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->shownTo.empty());
  // A client packet on the visitor's port breaks the framing: closed.
  ASSERT_TRUE(visitor.SendRaw(BuildClientPacket(cmdKeepAlive, std::vector<std::uint8_t>(4))));
  EXPECT_TRUE(visitor.WaitClosed());
}

TEST_F(VisitorLinkTest, BusyReplyGoesToTheUserOnlyFromItsOwnSender) {
  AliceLogsIn();
  RawClient visitor(server.VisitorPort(), Direction::ServerToVisitor);
  ASSERT_TRUE(visitor.SendRaw(VisitorLogin(kWebVisitor)));
  // Reads past the visitor's record and presence, so that the next command Alice sees can only be
  // a chat reply.
  ASSERT_TRUE(NextOf(Alice(), cmdPresence));
  ASSERT_TRUE(visitor.SendRaw(VisitorMessage(999, kAlice, cmdWebChatMessageAlt))); // forged
  ASSERT_TRUE(visitor.SendRaw(VisitorMessage(kWebVisitor, kAlice, cmdWebChatMessageAlt)));
  // Both messages went over one link in order. Had the forged one been passed on, its sender 999
  // would be read here first.
  auto reply = Alice().Next();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->code, cmdWebChatMessageAlt);
  EXPECT_EQ(ReadInt32(reply->body, 0), kWebVisitor); // the forged one never came
}

TEST_F(VisitorLinkTest, UsersRecordComesBeforeHisFirstCommandToTheVisitor) {
  AliceLogsIn();
  RawClient visitor(server.VisitorPort(), Direction::ServerToVisitor);
  ASSERT_TRUE(visitor.SendRaw(VisitorLogin(kWebVisitor)));
  ASSERT_TRUE(NextOf(Alice(), cmdPresence));
  // Two messages show that the introduction is sent once per link: the visitor must read record,
  // message, message, and not a second record before the second message.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(
        Alice().SendRecord(cmdWebChatMessage, VisitorChatMessage(kAlice, kWebVisitor, "你好")));
  }
  auto first = visitor.Next();
  ASSERT_TRUE(first);
  ASSERT_EQ(first->code, cmdPeerUserItem);
  auto item = TryDecodeRecord<TUserItem>(std::span<const std::uint8_t>(first->body));
  ASSERT_TRUE(item);
  EXPECT_EQ(item->UserId, kAlice);
  EXPECT_EQ(item->NickName, "爱丽丝");
  for (int i = 0; i < 2; ++i) {
    auto m = visitor.Next();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->code, cmdWebChatMessage) << i;
  }
  EXPECT_TRUE(server.WaitForVisitorMessage(kWebVisitor));
}

TEST_F(VisitorLinkTest, WithoutIntroductionsOnlyTheCommandGoes) {
  // Switched off before Alice sends anything, since the flag is looked at while her command is
  // handled.
  server.IntroduceUsersToVisitors(false);
  AliceLogsIn();
  RawClient visitor(server.VisitorPort(), Direction::ServerToVisitor);
  ASSERT_TRUE(visitor.SendRaw(VisitorLogin(kWebVisitor)));
  ASSERT_TRUE(NextOf(Alice(), cmdPresence));
  ASSERT_TRUE(
      Alice().SendRecord(cmdWebChatMessage, VisitorChatMessage(kAlice, kWebVisitor, "你好")));
  auto m = visitor.Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->code, cmdWebChatMessage);
}

// The cases sit on both sides of the limit: 1000000 is refused and 1000001 accepted. Bob's id
// stands for an existing account, which a visitor must not be able to take over by naming it.
TEST_F(VisitorLinkTest, OnlyAVisitorsIdLogsInOnTheVisitorsPort) {
  struct Case {
    const char *name;
    std::int32_t id;
    bool accepted;
  } cases[] = {
      {"bob's id", testing::kBob, false},
      {"the highest user id", 1000000, false},
      {"zero", 0, false},
      {"negative", -5, false},
      {"the lowest visitor id", 1000001, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A new link for each case, because a refused login closes the link it came on.
    RawClient visitor(server.VisitorPort(), Direction::ServerToVisitor);
    ASSERT_TRUE(visitor.SendRaw(VisitorLogin(c.id)));
    if (c.accepted) {
      EXPECT_TRUE(server.WaitForOnline(c.id));
    } else {
      // The close tells that the server has dealt with the login. Asking for the online state
      // before it could pass merely because the packet was still unread.
      EXPECT_TRUE(visitor.WaitClosed());
      EXPECT_FALSE(server.IsOnline(c.id));
    }
  }
}

TEST_F(VisitorLinkTest, VisitorsDatagramsUseTheirOwnPort) {
  // Both ends logged in first: registrations bind to their links.
  RawClient visitor(server.VisitorPort(), Direction::ServerToVisitor);
  ASSERT_TRUE(visitor.SendRaw(VisitorLogin(kWebVisitor)));
  ASSERT_TRUE(server.WaitForOnline(kWebVisitor));
  AliceLogsIn();
  LoopbackUdp visitorUdp, clientUdp;
  TUdpRegistration reg;
  reg.UserId = kWebVisitor;
  visitorUdp.SendTo(server.VisitorUdpPort(),
                    FrameDatagram(MediaForm::Relayed, cmdUdpRegister, EncodeRecord(reg)));
  std::uint16_t from = 0;
  auto answer = visitorUdp.Receive(&from);
  ASSERT_TRUE(answer);
  // The answer must leave from the port the visitor registered on, not from the users' port.
  EXPECT_EQ(from, server.VisitorUdpPort());
  EXPECT_EQ(answer->size(), 45u);
  // The same record is reused with Alice's id and goes to the users' port, so each side is
  // registered on its own socket.
  reg.UserId = kAlice;
  clientUdp.SendTo(server.Port(),
                   FrameDatagram(MediaForm::Relayed, cmdUdpRegister, EncodeRecord(reg)));
  ASSERT_TRUE(clientUdp.Receive(&from));
  EXPECT_EQ(from, server.Port());

  TPunchRequest request;
  request.ReceiverId = kAlice;
  request.SenderId = kWebVisitor;
  request.DestIP = "127.0.0.1";
  request.DestPort = clientUdp.port();
  // The request enters on the visitors' socket while its receiver is registered on the other one,
  // so the server has to cross from one to the other.
  visitorUdp.SendTo(server.VisitorUdpPort(),
                    FrameDatagram(MediaForm::Relayed, cmdPunchRequest, EncodeRecord(request)));
  auto relayed = clientUdp.Receive(&from);
  ASSERT_TRUE(relayed);
  EXPECT_EQ(from, server.Port()); // from the socket the client registered on
  EXPECT_EQ(relayed->size(), 69u);
}

} // namespace
} // namespace zarvelin::messaging
