/*
 * Drives the module's TCP link from the far end: a local test server accepts the login, sends raw
 * commands and reads back what the link writes. Each test logs in first, because there is no
 * connection to send on before that. Commands arriving on the link show up as text entries in the
 * fixture's session recorder, while outgoing packets are compared byte by byte. Received commands
 * only get through while the test thread pumps, so results are awaited with a pumping loop instead
 * of being checked straight after a send.
 */
#include "controls/quillet/tests/quillet_test_support.h"

#include <algorithm>

#include "controls/quillet/quillet_control.h"
#include "controls/quillet/quillet_handlers.h"
#include "shared/base/gbk.h"
#include "shared/base/record.h"
#include "shared/protocol/media_datagrams.h"
#include "shared/protocol/packet.h"
#include "shared/protocol/session_records.h"

namespace zarvelin::quillet::testing {
namespace {

using namespace ax;

Bytes UserItemCommand(std::int32_t id, const std::string &nick) {
  TUserItem item;
  item.UserId = id;
  item.NickName = nick;
  return BuildServerCommand(cmdPeerUserItem, EncodeRecord(item));
}

// Lays out one code byte followed by a zeroed body of `size` bytes, with the receiver at body
// offset 0 and the sender at 4. The body must therefore hold at least 8 bytes; a stop command of
// size 8 is just the two ids.
Bytes MediaCommand(std::uint8_t code, std::size_t size, std::int32_t receiver,
                   std::int32_t sender) {
  Bytes b(1 + size, 0);
  b[0] = code;
  WriteInt32(std::span<std::uint8_t>(b).subspan(1), 0, receiver);
  WriteInt32(std::span<std::uint8_t>(b).subspan(1), 4, sender);
  return b;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts) {
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

class QuilletLinkTest : public QuilletFixture {
protected:
  void SetUp() override {
    QuilletFixture::SetUp();
    // The port is set before any login, so the module connects to this test's server.
    Module().SetTcpPort(tcp_.Port());
    Module().SetOwnId(1000001);
  }
  // Logs in and takes the 585-byte login packet.
  Bytes LogIn() {
    Module().Login();
    EXPECT_TRUE(tcp_.Accept());
    Bytes login = tcp_.Read(585);
    EXPECT_TRUE(Module().WaitConnectIdle(std::chrono::seconds(10)));
    return login;
  }
  // Searches the whole call history, not just new entries, so a test that repeats a command must
  // expect a different text the second time or it would match the earlier call.
  bool Handled(const std::string &call) {
    return PumpUntil([&] {
      for (const std::string &c : sessions_->Calls()) {
        if (c == call) {
          return true;
        }
      }
      return false;
    });
  }
  TestTcpServer tcp_;
};

TEST_F(QuilletLinkTest, LoginRecordCarriesIdAndThePublicAddressOfTheLastReply) {
  // 4660 is 0x1234, so the little-endian id shows up below as 0x34 followed by 0x12.
  Module().SetOwnId(4660);
  Bytes before = LogIn();
  ASSERT_EQ(before.size(), 585u);
  EXPECT_EQ(before[1 + 62], 0); // no registration reply yet

  // The server answers a registration: the public address is learned.
  TUdpRegistration reply;
  reply.UserId = 4660;
  reply.PublicIP = "127.0.0.1";
  reply.PublicPort = 40000;
  server_.SendTo(FrameDatagram(MediaForm::Direct, cmdUdpRegister, EncodeRecord(reply)),
                 Module().Transport().LocalPort());
  // The second login must wait for this, since the address goes into the login record only once
  // the reply has been processed.
  ASSERT_TRUE(PumpUntil([&] { return Module().Transport().OwnPublic().ip == "127.0.0.1"; }));

  // Takes the first connection out of the server so that it stays open on this side while the
  // second login is accepted; the test then has to close it itself.
  int old = tcp_.TakeClient();
  Bytes login = LogIn();
  ASSERT_EQ(login.size(), 585u);
  Bytes expected(585, 0);
  expected[0] = 6;
  expected[1] = 0x34;
  expected[2] = 0x12;
  const Bytes idText = {4, '4', '6', '6', '0'};
  std::copy(idText.begin(), idText.end(), expected.begin() + 1 + 8);
  const std::string ip = "127.0.0.1";
  expected[1 + 62] = 9;
  std::copy(ip.begin(), ip.end(), expected.begin() + 1 + 63);
  EXPECT_EQ(login, expected);
  // The old link was closed and its reader joined; a new one reads.
  EXPECT_TRUE(TestTcpServer::ReadFrom(old, 1, 2000).empty());
  ::close(old);
  EXPECT_EQ(Module().Link().ReadersStarted(), 2u);
  TQuillet q;
  Variant logged;
  q.ZVIsLogined(&logged);
  EXPECT_EQ(logged.num, VARIANT_TRUE);
}

// A server that stops reading: the sends return at once, and the link
// closes from its writer, once, when a packet is not out within the bound.
TEST_F(QuilletLinkTest, AServerThatStopsReadingClosesTheLinkFromTheWriterOnce) {
  // The 1 GiB queue bound lies far above the 25 MiB sent, which leaves the 2000 ms send timeout as
  // the only limit that can close the link.
  Module().Link().SetSendLimits({.sendTimeoutMs = 2000, .maxQueuedBytes = std::size_t{1} << 30});
  LogIn();
  // 25 MiB, far more than the socket buffers of both ends hold.
  const Bytes packet(256u << 10, 0x5A);
  for (int i = 0; i < 100; ++i) {
    Module().Link().SendBuffer(packet.data(), packet.size());
  }
  EXPECT_TRUE(Module().Link().Connected()); // every call only queued
  EXPECT_EQ(Module().Link().LinksLost(), 0u);
  ASSERT_TRUE(PumpUntil([&] { return !Module().Link().Connected(); }));
  ASSERT_TRUE(PumpUntil([&] { return Module().Link().LinksLost() > 0; }));
  // Sending and disconnecting on a link that is already lost must neither block nor count a second
  // loss.
  Module().Link().SendBuffer(packet.data(), 16); // nothing more goes out
  Module().Link().Disconnect();
  EXPECT_TRUE(Module().Link().WaitSent(std::chrono::seconds(10)));
  EXPECT_EQ(Module().Link().LinksLost(), 1u);
}

// What was queued before Disconnect (the last words behind a large packet
// still on its way) reaches the server before the connection closes.
TEST_F(QuilletLinkTest, APacketQueuedBeforeDisconnectArrives) {
  LogIn();
  const Bytes big(3u << 20, 0x11);
  const Bytes last = {0x02, 0xAA, 0xBB, 0xCC};
  Module().Link().SendBuffer(big.data(), big.size());
  Module().Link().SendBuffer(last.data(), last.size());
  Module().Link().Disconnect();
  // The link reports itself disconnected at once, even though the writer may still have queued
  // bytes to deliver.
  EXPECT_FALSE(Module().Link().Connected());
  const Bytes got = tcp_.Read(big.size() + last.size(), 10000);
  ASSERT_EQ(got.size(), big.size() + last.size());
  EXPECT_TRUE(std::equal(last.begin(), last.end(), got.end() - 4));
  EXPECT_TRUE(std::all_of(got.begin(), got.end() - 4, [](std::uint8_t b) { return b == 0x11; }));
  EXPECT_TRUE(tcp_.Read(1, 2000).empty()); // then the link closes
  EXPECT_TRUE(Module().Link().WaitSent(std::chrono::seconds(10)));
  // A close that was asked for is not counted as a lost link.
  EXPECT_EQ(Module().Link().LinksLost(), 0u);
}

TEST_F(QuilletLinkTest, PeerRecordsNameTheInvitingUser) {
  LogIn();
  tcp_.Send(UserItemCommand(77, "张三"));
  tcp_.Send(MediaCommand(cmdVideoInvite, 212, 1000001, 77));
  EXPECT_TRUE(Handled("InvitedVideo 77 张三"));
  // No record has been sent for user 78, so the invitation falls back to the generic name.
  tcp_.Send(MediaCommand(cmdAudioInvite, 172, 1000001, 78));
  EXPECT_TRUE(Handled("InvitedAudio 78 对方"));
  tcp_.Send(UserItemCommand(77, "李\x01四"));
  tcp_.Send(UserItemCommand(78, "王五"));
  tcp_.Send(MediaCommand(cmdVideoInvite, 212, 1000001, 77));
  EXPECT_TRUE(Handled("InvitedVideo 77 李四")); // replaced, control character dropped
  // The second record for 77 replaced the first, leaving one each for 77 and 78. Commands are
  // handled in order, so 78 was stored before the invitation awaited above.
  EXPECT_EQ(Module().UserItemCount(), 2u);
  EXPECT_EQ(Module().FindUserItem(78)->nickName, "王五");
}

TEST_F(QuilletLinkTest, InvitationsWhileAVoiceSessionIsHeldGetTheBusyReply) {
  LogIn();
  TAudioHandShake held;
  // The held session belongs to 99 while the invitations come from 77: any held voice session
  // makes the user busy, whoever the peer is.
  held.PeerId = 99;
  Module().AudioSessions().Add(&held);
  tcp_.Send(MediaCommand(cmdAudioInvite, 172, 1000001, 77));
  tcp_.Send(MediaCommand(cmdVideoInvite, 212, 1000001, 77));
  tcp_.Send(MediaCommand(cmdFileOffer, 400, 1000001, 77));
  const std::string text = Utf8ToGbk(kBusyAudioText);
  ASSERT_EQ(text.size(), 68u);
  for (int i = 0; i < 3; ++i) {
    Bytes got;
    ASSERT_TRUE(PumpUntil([&] {
      // Asks only for the bytes still missing, so a read never eats into the next reply: with 200
      // received, it asks for 365. The short wait returns quickly to pumping, which the replies
      // depend on.
      Bytes more = tcp_.Read(565 - got.size(), 5);
      got.insert(got.end(), more.begin(), more.end());
      return got.size() == 565;
    }));
    Bytes expected(565, 0);
    expected[0] = 38;
    // The reply carries the user's own id first and the inviter second, since it travels in the
    // opposite direction to the invitation.
    WriteInt32(std::span<std::uint8_t>(expected).subspan(1), 0, 1000001);
    WriteInt32(std::span<std::uint8_t>(expected).subspan(1), 4, 77);
    const Bytes font = {4, 0xCB, 0xCE, 0xCC, 0xE5};
    std::copy(font.begin(), font.end(), expected.begin() + 1 + 16);
    const Bytes colour = {0x00, 0x00, 0xFF, 0x00};
    std::copy(colour.begin(), colour.end(), expected.begin() + 1 + 40);
    expected[1 + 44] = 9;
    std::copy(text.begin(), text.end(), expected.begin() + 1 + 49);
    EXPECT_EQ(got, expected) << i;
  }
  EXPECT_EQ(sessions_->Count(), 0u); // nothing was created
  // The module was given the address of a local variable, so the session is taken out before that
  // variable goes away.
  Module().AudioSessions().Remove(&held);
}

TEST_F(QuilletLinkTest, ReaderKeepsTheFramingOfCommandsItDoesNotHandle) {
  LogIn();
  Bytes chat(1 + 217 + 8, 0); // 104 with n = 5: 225 bytes after the code
  chat[0] = cmdChatMessage;
  // The message's length depends on this count at body offset 32, so the reader has to look inside
  // the body to find where the next command begins.
  WriteInt32(std::span<std::uint8_t>(chat).subspan(1), 32, 5);
  // Sent as one block, so a wrong length for any skipped command would shift the reader and the
  // invitation at the end would not be recognised.
  tcp_.Send(Cat({MediaCommand(cmdVideoFormat, 264, 1000001, 77), UserItemCommand(77, "张三"),
                 MediaCommand(cmdWebChatMessage, 564, 1000001, 77),
                 MediaCommand(cmdVideoInvite, 212, 1000001, 77)}));
  EXPECT_TRUE(Handled("InvitedVideo 77 张三"));
  tcp_.Send(Cat({chat, MediaCommand(cmdAudioCancel, 8, 1000001, 79)}));
  EXPECT_TRUE(Handled("AudioCancel 79"));
  // The braces make a single byte of value 250, not 250 bytes.
  tcp_.Send(Cat({Bytes{250}, MediaCommand(cmdVideoStop, 8, 1000001, 80)}));
  EXPECT_TRUE(Handled("VideoStop 80")); // 250 is skipped alone
  tcp_.CloseClient();
  TQuillet q;
  EXPECT_TRUE(PumpUntil([&] {
    Variant logged;
    q.ZVIsLogined(&logged);
    return logged.num == VARIANT_FALSE;
  }));
}

TEST_F(QuilletLinkTest, PacketsFromSeveralThreadsNeverInterleave) {
  LogIn();
  constexpr int kThreads = 3;
  constexpr int kEach = 200;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([this, t] {
      // Each thread marks its packets with its own id, 100 to 102, so the received stream shows
      // which thread sent what.
      const Bytes packet = BuildBusyReply(1000001, 100 + t, kBusyVideoText);
      for (int i = 0; i < kEach; ++i) {
        Module().Link().SendBuffer(packet.data(), packet.size());
      }
    });
  }
  Bytes all = tcp_.Read(565u * kThreads * kEach, 20000);
  for (auto &s : senders) {
    s.join();
  }
  ASSERT_EQ(all.size(), 565u * kThreads * kEach);
  int counts[kThreads] = {};
  for (std::size_t at = 0; at < all.size(); at += 565) {
    Bytes one(all.begin() + static_cast<std::ptrdiff_t>(at),
              all.begin() + static_cast<std::ptrdiff_t>(at + 565));
    // Offset 5 is the code byte plus the first id. The range checks that follow also keep the
    // index into `counts` valid.
    const std::int32_t to = ReadInt32(one, 5);
    ASSERT_GE(to, 100);
    ASSERT_LT(to, 100 + kThreads);
    ASSERT_EQ(one, BuildBusyReply(1000001, to, kBusyVideoText));
    ++counts[to - 100];
  }
  for (int c : counts) {
    EXPECT_EQ(c, kEach);
  }
}

TEST_F(QuilletLinkTest, HandlersReachTheSessionsOfTheSender) {
  LogIn();
  tcp_.Send(
      Cat({MediaCommand(cmdAudioReply, 52, 1000001, 77), MediaCommand(cmdAudioStop, 8, 1000001, 77),
           MediaCommand(cmdVideoReply, 92, 1000001, 78),
           MediaCommand(cmdVideoCancel, 8, 1000001, 78), MediaCommand(cmdFileReply, 128, 77, 0),
           MediaCommand(cmdFileCancel, 88, 0, 0), MediaCommand(cmdFileInterrupt, 92, 0, 0),
           MediaCommand(cmdFileFinished, 92, 0, 0), MediaCommand(cmdFileOffer, 400, 1000001, 77)}));
  // The offer is sent last and commands are handled in order, so once it is seen the earlier calls
  // are recorded too. The list can then be compared exactly, which also rules out extra calls.
  EXPECT_TRUE(Handled("FileOffer 400"));
  EXPECT_EQ(sessions_->Calls(),
            (std::vector<std::string>{"AudioReply 77", "AudioStop 77", "VideoReply 78",
                                      "VideoCancel 78", "FileAnswer 128", "FileCancel 88",
                                      "FileInterrupt 92", "FileFinished 92", "FileOffer 400"}));
}

} // namespace
} // namespace zarvelin::quillet::testing
