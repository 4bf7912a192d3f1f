// The web visitor's control against the stand-in messaging server on its
// visitor ports, with alice and bob as bare clients on the client port.
#include "controls/quillet/tests/quillet_server_test_support.h"
#include "controls/quillet/tests/quillet_test_support.h"

#include "controls/quillet/quillet_control.h"
#include "controls/quillet/quillet_handlers.h"
#include "servers/messaging/messaging_server.h"
#include "servers/messaging/tests/raw_client.h"
#include "shared/base/gbk.h"
#include "shared/base/md5.h"
#include "shared/protocol/conversation_records.h"

namespace zarvelin::quillet::testing {
namespace {

class QuilletServerTest : public QuilletFixture {
protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(server.Start(0, &error)) << error;
    QuilletFixture::SetUp();
    Module().SetUdpPort(server.VisitorUdpPort());
    Module().SetTcpPort(server.VisitorPort());
    Module().SetOwnId(kWebVisitor);
  }
  void TearDown() override {
    QuilletFixture::TearDown();
    server.Stop();
  }
  std::unique_ptr<RawClient> LogIn(const std::string &name, const std::string &password) {
    return LogInRaw(server.Port(), name, password);
  }
  std::optional<messaging::testing::Command> NextOf(RawClient &c, std::uint8_t code) {
    for (;;) {
      auto cmd = c.Next();
      if (!cmd || cmd->code == code) {
        return cmd;
      }
    }
  }
  bool Handled(const std::string &call) {
    return PumpUntil([&] {
      const auto calls = sessions_->Calls();
      return std::find(calls.begin(), calls.end(), call) != calls.end();
    });
  }

  MessagingServer server{VisitorDemo()};
};

TEST_F(QuilletServerTest, VisitorLogsInTalksAndRefusesWhileBusy) {
  auto alice = LogIn("alice", "alice123");
  auto bob = LogIn("bob", "bob123");

  TQuillet page;
  ASSERT_EQ(page.ZVLogin(), ax::S_OK);
  ASSERT_TRUE(Module().WaitConnectIdle(std::chrono::seconds(10)));
  ax::Variant logged;
  page.ZVIsLogined(&logged);
  EXPECT_EQ(logged.num, ax::VARIANT_TRUE);
  auto online = NextOf(*alice, cmdWebUserOnline);
  ASSERT_TRUE(online);
  auto record = TryDecodeRecord<TWebUserRecord>(std::span<const std::uint8_t>(online->body));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->VisitorId, kWebVisitor);
  EXPECT_EQ(record->Ip, "127.0.0.1");
  auto presence = alice->NextRecord<TPresence>(cmdPresence);
  ASSERT_TRUE(presence);
  EXPECT_EQ(presence->State, 1);

  // With the link logged in, the timer's registration reaches the
  // visitor's UDP port and is answered from there.
  clock_.Advance(1000);
  ASSERT_TRUE(PumpUntil([&] { return !Module().Transport().OwnPublic().ip.empty(); }));

  // Alice's words reach the link; her record and a video invitation after
  // them are still read in step.
  alice->SendRecord(cmdWebChatMessage, messaging::VisitorChatMessage(kAlice, kWebVisitor, "你好"));
  ASSERT_TRUE(server.WaitForVisitorMessage(kWebVisitor));
  // The server logs the message before it writes her record and the words
  // to the link; the test's own push must not overtake them.
  ASSERT_TRUE(PumpUntil([&] { return Module().FindUserItem(kAlice).has_value(); }));
  std::vector<std::uint8_t> invite(212, 0);
  WriteInt32(invite, 0, kWebVisitor);
  WriteInt32(invite, 4, kAlice);
  ASSERT_TRUE(server.Push(kWebVisitor, cmdVideoInvite, invite));
  EXPECT_TRUE(Handled("InvitedVideo 10001 爱丽丝")) << ::testing::PrintToString(sessions_->Calls());

  // With a voice session held, bob's voice invitation is refused in words.
  TAudioHandShake held;
  held.PeerId = kAlice;
  Module().AudioSessions().Add(&held);
  std::vector<std::uint8_t> voice(172, 0);
  WriteInt32(voice, 0, kWebVisitor);
  WriteInt32(voice, 4, kBob);
  ASSERT_TRUE(server.Push(kWebVisitor, cmdAudioInvite, voice));
  std::optional<messaging::testing::Command> refusal;
  ASSERT_TRUE(PumpUntil([&] {
    refusal = bob->Next(std::chrono::milliseconds(5));
    return refusal && refusal->code == cmdWebChatMessageAlt;
  }));
  auto message = DecodeWebChatMessage(refusal->body);
  ASSERT_TRUE(message.ok());
  EXPECT_EQ(message.Record.SenderId, kWebVisitor);
  EXPECT_EQ(message.Record.ReceiverId, kBob);
  EXPECT_EQ(message.Record.Text, kBusyAudioText);
  const auto calls = sessions_->Calls(); // the refusing handler has run
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "InvitedAudio 10002 鲍勃"), 0);
  Module().AudioSessions().Remove(&held);

  // The visitor's page goes: alice sees him offline.
  StopControlModule();
  auto gone = NextOf(*alice, cmdPresence);
  ASSERT_TRUE(gone);
  EXPECT_EQ(ReadInt32(gone->body, 4), 0);
}

} // namespace
} // namespace zarvelin::quillet::testing
