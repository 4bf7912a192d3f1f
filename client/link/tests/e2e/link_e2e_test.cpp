// The server link against the stand-in messaging server over loopback:
// direct, SOCKS5 and HTTP CONNECT connects, the login round trip, sends
// while disconnected, loss of the connection and shutdown.
#include "client/link/link_tcp_client.h"
#include "client/link/tests/link_test_util.h"
#include "servers/messaging/messaging_server.h"
#include "servers/messaging/testing/test_proxies.h"
#include "shared/base/md5.h"
#include "shared/protocol/packet.h"
#include "shared/protocol/session_records.h"

#include <gtest/gtest.h>

namespace zarvelin {
namespace {

using messaging::BadLengthCommand;
using messaging::CutCommand;
using messaging::DemoFixture;
using messaging::MessagingServer;
using messaging::ReceivedPacket;
using messaging::ScriptedReply;
using messaging::testing::TestHttpProxy;
using messaging::testing::TestSocks5Proxy;
using testing::PumpUntil;

// The account numbers that the demo fixture gives alice and bob; the tests compare them with the
// ids in decoded records, so they must change together with the fixture.
constexpr std::int32_t kAlice = 10001;
constexpr std::int32_t kBob = 10002;

// Builds a complete login command as the client would send it. The password travels only as its
// lower-case MD5 hex digest, which the login reply is later expected to carry back.
std::vector<std::uint8_t> LoginPacket(const std::string &name, const std::string &password) {
  TLoginRequest req;
  req.LoginName = name;
  req.PasswordDigest = Md5HexLower(password);
  req.State = std::string(StateOnline);
  req.HasAudio = true;
  req.ClientVersion = 100;
  req.WindowsVersion = "Linux";
  return BuildClientPacket(cmdLogin, req);
}

// Each test gets its own server and link. Reader threads hand their work to `ui`, which the test
// pumps itself, so handlers, events and the test body share one thread and the counters need no
// lock.
class LinkE2E : public ::testing::Test {
protected:
  void SetUp() override {
    std::string error;
    // Port 0 lets the system pick a free port; the port actually bound is read back below.
    ASSERT_TRUE(server.Start(0, &error)) << error;
    network.CurrentServer = "127.0.0.1";
    network.CurrentPort = server.Port();
    // 1 connects directly; the proxy tests switch to 2 for SOCKS5 and 3 for HTTP CONNECT.
    network.ProxyType = 1;
    // The settings are read through this callback instead of being fixed here, so a test can still
    // change `network` after SetUp, as long as it does so before it connects.
    client = std::make_unique<TMyIdTCPClient>(ui, [this] { return network; });
    client->SetPostConnectPauseMs(0);
    TLinkEvents events;
    events.ClientDisconnected = [this] { ++clientDisconnected; };
    events.Disconnected = [this] { ++disconnected; };
    events.ConnectionLost = [this] { ++lost; };
    client->SetEvents(std::move(events));
    // Record every command of the login exchange.
    for (std::uint8_t code : {cmdLoginReply, cmdGroupItem, cmdUserItem, cmdWebURLItem, cmdListEnd,
                              cmdRoomItem, cmdChangeState, cmdSystemNotice}) {
      // The body is copied because the span points into the reader's input or a batch and is valid
      // only during the call.
      client->Handlers().Register(code, [this, code](std::span<const std::uint8_t> body) {
        received.push_back({code, std::vector<std::uint8_t>(body.begin(), body.end())});
      });
    }
  }

  void TearDown() override {
    // The UI thread closes: stop the dispatcher first so that no reader
    // waits on it, then let every reader end before the dispatcher goes.
    ui.Stop();
    client.reset();
    // Counts every reader in the process, so readers of earlier connections and of a second client
    // in the test are covered too. Each holds a plain reference to its dispatcher, which must
    // therefore outlive them all.
    EXPECT_TRUE(TSocketListen::WaitAllEnded(std::chrono::seconds(10)));
    server.Stop();
  }

  // Nothing clears `received`, so this stays true from the first arrival on. Waiting for a second
  // command of the same code needs a count instead.
  bool Got(std::uint8_t code) const {
    return std::any_of(received.begin(), received.end(),
                       [code](const auto &r) { return r.first == code; });
  }
  // Keeps the order of arrival: element 0 is the first body that came with this code.
  std::vector<std::vector<std::uint8_t>> Bodies(std::uint8_t code) const {
    std::vector<std::vector<std::uint8_t>> out;
    for (const auto &r : received) {
      if (r.first == code) {
        out.push_back(r.second);
      }
    }
    return out;
  }

  // Sends alice's login and pumps until the list end.
  void LoginAlice() {
    auto packet = LoginPacket("alice", "alice123");
    client->SendBuffer(packet.data(), packet.size());
    // The list end is no list item, so the reader flushes its gathered batch before handing it on.
    // Once it is recorded, the items sent before it have been dispatched as well.
    ASSERT_TRUE(PumpUntil(ui, [&] { return Got(cmdListEnd); }));
  }

  MessagingServer server{DemoFixture()};
  ManualUiDispatcher ui;
  TNetwork network;
  // Its callbacks use the members declared below, which are destroyed before it; TearDown
  // therefore resets it while they still exist.
  std::unique_ptr<TMyIdTCPClient> client;
  std::vector<std::pair<std::uint8_t, std::vector<std::uint8_t>>> received;
  int clientDisconnected = 0;
  int disconnected = 0;
  int lost = 0;
};

TEST_F(LinkE2E, DirectLoginRoundTripDeliversTheReplyAndTheLists) {
  testing::ConnectNow(ui, *client);
  ASSERT_TRUE(client->Connected());
  LoginAlice();

  auto replies = Bodies(cmdLoginReply);
  ASSERT_EQ(replies.size(), 1u);
  auto reply = TryDecodeRecord<TLoginReply>(std::span<const std::uint8_t>(replies[0]));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Result, Wire(TLoginResult::Ok));
  EXPECT_EQ(reply->UserId, kAlice);
  EXPECT_EQ(reply->LoginName, "alice");
  EXPECT_EQ(reply->PasswordDigest, Md5HexLower("alice123"));
  EXPECT_EQ(reply->NickName, "爱丽丝");
  EXPECT_EQ(reply->Sex, "女");
  EXPECT_EQ(reply->State, "联机");
  EXPECT_EQ(reply->CompanyInfo.CompanyName, "示例公司");

  // Groups, contacts and web addresses arrive before the list end, each list
  // from position 0.
  auto groups = Bodies(cmdGroupItem);
  ASSERT_FALSE(groups.empty());
  auto first = TryDecodeRecord<TGroupItem>(std::span<const std::uint8_t>(groups[0]));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Position, 0);
  auto contacts = Bodies(cmdUserItem);
  ASSERT_EQ(contacts.size(), 1u);
  auto bob = TryDecodeRecord<TUserItem>(std::span<const std::uint8_t>(contacts[0]));
  ASSERT_TRUE(bob);
  EXPECT_EQ(bob->Position, 0);
  EXPECT_EQ(bob->UserId, kBob);
  EXPECT_EQ(bob->State, "断开");
  EXPECT_EQ(Bodies(cmdWebURLItem).size(), 1u);
  ASSERT_FALSE(received.empty());
  // List items are recorded by the same handlers, so this also proves that no item overtook the
  // login reply.
  EXPECT_EQ(received.front().first, cmdLoginReply);
  EXPECT_TRUE(server.IsOnline(kAlice));
}

TEST_F(LinkE2E, ConnectThroughSocks5WithUserNameAndPassword) {
  TestSocks5Proxy proxy("zuser", "z pass");
  network.ProxyType = 2;
  network.ProxyServer = "127.0.0.1";
  network.ProxyPort = proxy.Port();
  network.UserName = "zuser";
  network.Password = "z pass";
  testing::ConnectNow(ui, *client);
  ASSERT_TRUE(client->Connected());
  LoginAlice();
  EXPECT_EQ(proxy.TunnelsOpened(), 1);
  // The proxy must be asked for the messaging server's address, not its own.
  EXPECT_EQ(proxy.LastTarget(), "127.0.0.1:" + std::to_string(server.Port()));
  EXPECT_EQ(proxy.AuthFailures(), 0);
}

TEST_F(LinkE2E, Socks5WithWrongPasswordFailsBothAttempts) {
  TestSocks5Proxy proxy("zuser", "right");
  network.ProxyType = 2;
  network.ProxyServer = "127.0.0.1";
  network.ProxyPort = proxy.Port();
  network.UserName = "zuser";
  network.Password = "wrong";
  testing::ConnectNow(ui, *client);
  EXPECT_FALSE(client->Connected());
  // Every attempt reaches the proxy and is turned down there once, so the failures equal the
  // attempts and the messaging server sees no connection.
  EXPECT_EQ(proxy.AuthFailures(), TMyIdTCPClient::kConnectAttempts);
  EXPECT_EQ(server.ConnectionsAccepted(), 0u);
}

TEST_F(LinkE2E, ConnectThroughHttpConnectTunnel) {
  TestHttpProxy proxy(200);
  network.ProxyType = 3;
  network.ProxyServer = "127.0.0.1";
  network.ProxyPort = proxy.Port();
  testing::ConnectNow(ui, *client);
  ASSERT_TRUE(client->Connected());
  LoginAlice();
  std::string target = "127.0.0.1:" + std::to_string(server.Port());
  EXPECT_EQ(proxy.LastRequest(), "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
  EXPECT_EQ(proxy.TunnelsOpened(), 1);
}

TEST_F(LinkE2E, HttpProxyRefusingTheTunnelFailsTheConnect) {
  TestHttpProxy proxy(403);
  network.ProxyType = 3;
  network.ProxyServer = "127.0.0.1";
  network.ProxyPort = proxy.Port();
  testing::ConnectNow(ui, *client);
  EXPECT_FALSE(client->Connected());
  EXPECT_EQ(client->LastError(), "HTTP proxy refused the tunnel");
  EXPECT_EQ(proxy.TunnelsOpened(), 0);
  // A failed connect must leave no reader behind.
  EXPECT_EQ(client->Listen(), nullptr);
}

TEST_F(LinkE2E, RefusedConnectFailsQuietly) {
  ASSERT_TRUE(server.RefuseConnections(true));
  testing::ConnectNow(ui, *client);
  EXPECT_FALSE(client->Connected());
  EXPECT_FALSE(client->LastError().empty());
  ASSERT_TRUE(server.RefuseConnections(false));
  testing::ConnectNow(ui, *client);
  EXPECT_TRUE(client->Connected());
}

TEST_F(LinkE2E, ConnectWhileConnectedDoesNothing) {
  testing::ConnectNow(ui, *client);
  auto reader = client->Listen();
  testing::ConnectNow(ui, *client);
  // The same pointer means that the second call neither replaced nor restarted the reader.
  EXPECT_EQ(client->Listen(), reader);
  EXPECT_TRUE(server.WaitForConnections(1));
  EXPECT_EQ(server.ConnectionsAccepted(), 1u);
}

TEST_F(LinkE2E, SendingWhileDisconnectedSendsNothing) {
  auto keepalive = BuildClientPacket(cmdKeepAlive, TIdBody{kAlice});
  client->SendBuffer(keepalive.data(), keepalive.size()); // never connected
  testing::ConnectNow(ui, *client);
  client->Disconnect();
  client->SendBuffer(keepalive.data(), keepalive.size()); // after a disconnect
  EXPECT_FALSE(client->Connected());

  // A later connection's first packet is the first the server ever got.
  testing::ConnectNow(ui, *client);
  LoginAlice();
  // Had either keepalive been queued while the link was down, it would show up here, ahead of the
  // login or after it.
  auto packets = server.Packets();
  ASSERT_FALSE(packets.empty());
  EXPECT_EQ(packets.front().code, cmdLogin);
  EXPECT_EQ(std::count_if(packets.begin(), packets.end(),
                          [](const ReceivedPacket &p) { return p.code == cmdKeepAlive; }),
            0);
}

TEST_F(LinkE2E, ServerDyingMidBodyGivesConnectionLostOnce) {
  server.ScriptReply(cmdLogin, [](const ReceivedPacket &) {
    // The code byte and 1000 bytes of the body, fewer than the record needs: the stream ends
    // inside a frame, so the reply is never dispatched.
    return ScriptedReply{CutCommand(cmdLoginReply, TLoginReply::kSize, 1 + 1000), true};
  });
  testing::ConnectNow(ui, *client);
  // Taken now because the link lets go of its reader when it closes; this pointer keeps it alive
  // to be waited for.
  auto reader = client->Listen();
  auto packet = LoginPacket("alice", "alice123");
  client->SendBuffer(packet.data(), packet.size());
  ASSERT_TRUE(PumpUntil(ui, [&] { return lost > 0; }));
  // Pumps while waiting, since the reader may itself be blocked on a hand-off to this thread. Once
  // it has ended it can report nothing more, so the count checked next is final.
  ASSERT_TRUE(testing::PumpUntilEnded(ui, *reader));
  EXPECT_EQ(lost, 1);
  EXPECT_EQ(clientDisconnected, 1);
  EXPECT_FALSE(client->Connected());
  EXPECT_FALSE(Got(cmdLoginReply));
  // The link can be opened again.
  server.ScriptReply(cmdLogin, nullptr);
  testing::ConnectNow(ui, *client);
  ASSERT_TRUE(client->Connected());
  LoginAlice();
  EXPECT_EQ(lost, 1);
}

TEST_F(LinkE2E, LengthOutOfBoundsClosesTheLink) {
  testing::ConnectNow(ui, *client);
  LoginAlice();
  auto reader = client->Listen();
  ASSERT_TRUE(server.PushRaw(kAlice, BadLengthCommand(cmdSystemNotice)));
  ASSERT_TRUE(PumpUntil(ui, [&] { return lost > 0; }));
  EXPECT_TRUE(testing::PumpUntilEnded(ui, *reader));
  EXPECT_EQ(lost, 1);
  EXPECT_FALSE(client->Connected());
  EXPECT_FALSE(Got(cmdSystemNotice));
  // The reader shuts the socket down on a framing error, which is how the server learns that alice
  // is gone.
  EXPECT_TRUE(server.WaitForOnline(kAlice, false));
}

TEST_F(LinkE2E, OneBytePerWriteStillFramesTheWholeLogin) {
  // Commands may now arrive in many small reads, so the framing has to carry a half-read code or
  // body over from one read to the next.
  server.SetOneBytePerWrite(true);
  testing::ConnectNow(ui, *client);
  LoginAlice();
  EXPECT_EQ(Bodies(cmdLoginReply).size(), 1u);
  EXPECT_EQ(Bodies(cmdUserItem).size(), 1u);
  TSystemNotice notice;
  notice.Kind = Wire(TSystemNoticeKind::Toast);
  notice.Text = std::string(2048, 'x');
  ASSERT_TRUE(server.Push(kAlice, cmdSystemNotice, EncodeSystemNotice(notice)));
  ASSERT_TRUE(PumpUntil(ui, [&] { return Got(cmdSystemNotice); }));
  auto decoded = DecodeSystemNotice(Bodies(cmdSystemNotice)[0]);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->Text, notice.Text);
  EXPECT_EQ(lost, 0);
}

TEST_F(LinkE2E, SilentLoginLeavesGroupAndContactItemsUnhandled) {
  bool silent = true;
  client->Handlers().SetSilentLogin([&] { return silent; });
  testing::ConnectNow(ui, *client);
  LoginAlice();
  EXPECT_TRUE(Got(cmdLoginReply));
  // Only codes 7 and 8 are held back; web addresses (9) still reach their handler.
  EXPECT_TRUE(Got(cmdWebURLItem));
  EXPECT_FALSE(Got(cmdGroupItem));
  EXPECT_FALSE(Got(cmdUserItem));
}

TEST_F(LinkE2E, DisconnectWakesTheReaderAtOnceWithoutConnectionLost) {
  testing::ConnectNow(ui, *client);
  LoginAlice();
  auto reader = client->Listen();
  client->Disconnect();
  EXPECT_TRUE(testing::PumpUntilEnded(ui, *reader));
  EXPECT_EQ(client->Listen(), nullptr);
  EXPECT_FALSE(client->Connected());
  // Runs whatever is still queued, so a late ConnectionLost would be counted before the check.
  ui.RunPending();
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(clientDisconnected, 1);
  EXPECT_EQ(disconnected, 1);
  EXPECT_TRUE(server.WaitForOnline(kAlice, false));
}

TEST_F(LinkE2E, ContactsSeeTheStateOfAUserWhoseLinkCloses) {
  // Bob's own link, with his own dispatcher on this same thread.
  TNetwork bobNetwork = network;
  TMyIdTCPClient bob(ui, [&] { return bobNetwork; });
  bob.SetPostConnectPauseMs(0);
  std::vector<TStateChange> seen;
  bob.Handlers().Register(cmdChangeState, [&](std::span<const std::uint8_t> body) {
    if (auto change = TryDecodeRecord<TStateChange>(body)) {
      seen.push_back(*change);
    }
  });
  testing::ConnectNow(ui, bob);
  auto bobLogin = LoginPacket("bob", "bob123");
  bob.SendBuffer(bobLogin.data(), bobLogin.size());
  // Bob has to be online before alice logs in, so that the server has someone to tell about her
  // change of state.
  ASSERT_TRUE(server.WaitForOnline(kBob));

  testing::ConnectNow(ui, *client);
  LoginAlice();
  ASSERT_TRUE(PumpUntil(ui, [&] { return !seen.empty(); }));
  EXPECT_EQ(seen.back().UserId, kAlice);
  EXPECT_EQ(seen.back().State, "联机");

  client->Disconnect();
  // Calling back() is valid because the wait above saw an entry and `seen` never shrinks.
  ASSERT_TRUE(PumpUntil(ui, [&] { return seen.back().State == "断开"; }));
  EXPECT_EQ(seen.back().UserId, kAlice);
  // Bob's handler writes to `seen`, which is destroyed before `bob`, so the link is closed while
  // both still exist.
  bob.Disconnect();
}

} // namespace
} // namespace zarvelin
