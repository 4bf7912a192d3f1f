// Who the stand-in server trusts, over loopback: media registrations bound
// to logged-in links, forged media datagrams, the bounded logs and a client
// that stops reading.
#include "servers/messaging/messaging_server.h"
#include "servers/messaging/tests/accounts_test_support.h"
#include "servers/messaging/tests/raw_client.h"
#include "servers/messaging/tests/record_body.h"
#include "shared/protocol/conversation_records.h"
#include "shared/protocol/file_transfer_records.h"
#include "shared/protocol/media_datagrams.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <memory>

namespace zarvelin::messaging {
namespace {

using testing::kAlice;
using testing::kBob;
using testing::kCarol;
using testing::LoginRequest;
using testing::RawClient;
using testing::RecordBody;

Fixture ThreeUsers() {
  Fixture f = DemoFixture();
  FixtureAccount carol;
  carol.id = kCarol;
  carol.name = "carol";
  carol.passwordMd5 = Md5HexLower("carol123");
  f.accounts.push_back(carol);
  return f;
}

// A UDP socket bound to `ip` (any loopback address) on a free port.
class MediaEnd {
public:
  explicit MediaEnd(const char *ip = "127.0.0.1") : ip_(ip) {
    fd_ = UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    EXPECT_EQ(::bind(fd_.Get(), reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_.Get(), reinterpret_cast<sockaddr *>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  UdpEndpoint Endpoint() const { return {ip_, port_}; }

  void SendRelayed(std::uint16_t serverPort, std::uint8_t code,
                   const std::vector<std::uint8_t> &body) const {
    SendRaw(serverPort, FrameDatagram(MediaForm::Relayed, code, body));
  }
  void SendRaw(std::uint16_t serverPort, const std::vector<std::uint8_t> &bytes) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(serverPort);
    ::sendto(fd_.Get(), bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr *>(&to),
             sizeof to);
  }
  // The next datagram (code + body); the time-out only ends a failing test.
  std::optional<std::vector<std::uint8_t>> Next() const {
    pollfd p{fd_.Get(), POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) {
      return std::nullopt;
    }
    std::vector<std::uint8_t> buf(4096);
    const ssize_t n = ::recv(fd_.Get(), buf.data(), buf.size(), 0);
    if (n < 0) {
      return std::nullopt;
    }
    buf.resize(static_cast<std::size_t>(n));
    return buf;
  }
  // Registers as `id`, then sends a bandwidth probe: the relay handles one
  // socket's datagrams in order, so the first thing back tells whether the
  // registration was answered. True when it was.
  bool Register(std::uint16_t serverPort, std::int32_t id) const {
    SendRelayed(serverPort, cmdUdpRegister, RecordBody(TUdpRegistration{id, ip_, port_, "", 0}));
    SendRelayed(serverPort, cmdBandwidthProbe, RecordBody(TBandwidthProbe{}));
    auto first = Next();
    if (!first || first->empty()) {
      ADD_FAILURE() << "neither answer nor echo";
      return false;
    }
    if ((*first)[0] != cmdUdpRegister) {
      return false;
    }
    auto echo = Next(); // the probe's echo after the answer
    EXPECT_TRUE(echo && !echo->empty() && (*echo)[0] == cmdBandwidthProbe);
    return true;
  }

private:
  std::string ip_;
  UniqueFd fd_;
  std::uint16_t port_ = 0;
};

std::vector<std::uint8_t> PunchRequestBody(std::int32_t receiver, std::int32_t sender,
                                           const UdpEndpoint &to) {
  TPunchRequest r;
  r.ReceiverId = receiver;
  r.SenderId = sender;
  r.DestIP = to.ip;
  r.DestPort = to.port;
  return RecordBody(r);
}

std::vector<std::uint8_t> FileAckBody(std::int32_t fileSender, const UdpEndpoint &to) {
  TFileAck ack;
  ack.SenderId = fileSender;
  ack.TaskId = "10001_10002_K_1";
  ack.DestIP = to.ip;
  ack.DestPort = to.port;
  return RecordBody(ack);
}

class TrustedLinks : public ::testing::Test {
protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(server.Start(0, &error)) << error;
  }
  // `name` logged in (password `name` + "123"), its login read to the end.
  RawClient &LogIn(const std::string &name, std::int32_t id) {
    clients_[name] = std::make_unique<RawClient>(server.Port());
    RawClient &c = *clients_[name];
    EXPECT_TRUE(c.SendRecord(cmdLogin, LoginRequest(name, name + "123")));
    EXPECT_TRUE(server.WaitForOnline(id));
    return c;
  }
  void LogOut(const std::string &name) { clients_.erase(name); }

  MessagingServer server{ThreeUsers()};

private:
  std::map<std::string, std::unique_ptr<RawClient>> clients_;
};

TEST_F(TrustedLinks, RegistrationIsAnsweredOnlyForTheLoggedInUserAtHisAddress) {
  struct Case {
    const char *name;
    bool aliceOnline;
    const char *from;
    std::int32_t id;
    bool answered;
  } cases[] = {
      {"nobody logged in", false, "127.0.0.1", kAlice, false},
      {"logged in, another user's id", true, "127.0.0.1", kBob, false},
      {"logged in, from another address", true, "127.0.0.2", kAlice, false},
      {"logged in, from his address", true, "127.0.0.1", kAlice, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.aliceOnline) {
      LogIn("alice", kAlice);
    }
    MediaEnd end(c.from);
    EXPECT_EQ(end.Register(server.Port(), c.id), c.answered);
    EXPECT_EQ(server.Media().RegisteredUser(end.Endpoint()).has_value(), c.answered);
    LogOut("alice");
    ASSERT_TRUE(server.WaitForOnline(kAlice, false));
  }
}

TEST_F(TrustedLinks, ForgedSendersAndReceiversAreNotForwarded) {
  LogIn("alice", kAlice);
  LogIn("bob", kBob);
  LogIn("carol", kCarol);
  MediaEnd alice, bob, carol;
  ASSERT_TRUE(alice.Register(server.Port(), kAlice));
  ASSERT_TRUE(bob.Register(server.Port(), kBob));
  ASSERT_TRUE(carol.Register(server.Port(), kCarol));
  struct Case {
    const char *name;
    const MediaEnd *from;
    std::uint8_t code;
    std::vector<std::uint8_t> forged; // must be dropped
    std::vector<std::uint8_t> genuine;
  } cases[] = {
      {"a connect request from carol's socket naming bob", &carol, cmdPunchRequest,
       PunchRequestBody(kAlice, kBob, alice.Endpoint()),
       PunchRequestBody(kAlice, kCarol, alice.Endpoint())},
      {"an acknowledgement to alice naming carol's file", &bob, cmdFileAck,
       FileAckBody(kCarol, alice.Endpoint()), FileAckBody(kAlice, alice.Endpoint())},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Sent in order from one socket: alice's first datagram tells whether
    // the forged one got through.
    c.from->SendRelayed(server.Port(), c.code, c.forged);
    c.from->SendRelayed(server.Port(), c.code, c.genuine);
    auto got = alice.Next();
    ASSERT_TRUE(got);
    std::vector<std::uint8_t> expect{c.code};
    expect.insert(expect.end(), c.genuine.begin(), c.genuine.end());
    EXPECT_EQ(*got, expect);
  }
}

TEST_F(TrustedLinks, RegistrationsEndWithTheirLink) {
  LogIn("alice", kAlice);
  LogIn("bob", kBob);
  MediaEnd alice, bob;
  ASSERT_TRUE(alice.Register(server.Port(), kAlice));
  ASSERT_TRUE(bob.Register(server.Port(), kBob));
  bob.SendRelayed(server.Port(), cmdPunchRequest, PunchRequestBody(kAlice, kBob, alice.Endpoint()));
  ASSERT_TRUE(alice.Next());
  LogOut("alice");
  ASSERT_TRUE(server.WaitForOnline(kAlice, false));
  EXPECT_FALSE(server.Media().RegisteredUser(alice.Endpoint()).has_value());
  const auto mark = server.Media().LastSeq();
  bob.SendRelayed(server.Port(), cmdPunchRequest, PunchRequestBody(kAlice, kBob, alice.Endpoint()));
  auto rec = server.Media().WaitFor([](const RelayRecord &r) { return r.code == cmdPunchRequest; },
                                    MessagingServer::kDefaultWait, mark);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->verdict, RelayVerdict::Dropped);
  EXPECT_EQ(rec->reason, "destination not registered");
}

TEST_F(TrustedLinks, LogsKeepTheNewestTenThousand) {
  RawClient &alice = LogIn("alice", kAlice);
  // 100,000 keepalives in large writes, then a probe: its answer comes
  // after all of them were handled.
  const auto keepalive = BuildClientPacket(cmdKeepAlive, std::vector<std::uint8_t>(4));
  std::vector<std::uint8_t> batch;
  for (int i = 0; i < 1000; ++i) {
    batch.insert(batch.end(), keepalive.begin(), keepalive.end());
  }
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(alice.SendRaw(batch));
  }
  ASSERT_TRUE(alice.SendProbe());
  for (auto c = alice.Next(); c && c->code != cmdCheckNameReply; c = alice.Next()) {
  }
  const auto packets = server.Packets();
  EXPECT_EQ(packets.size(), MessagingServer::kPacketLogLimit);
  EXPECT_EQ(packets.back().code, cmdCheckName);

  // 100,000 junk datagrams, a probe after every 1,000 so that none is lost
  // to a full socket buffer.
  MediaEnd junk;
  const std::vector<std::uint8_t> noise{0xde, 0xad, 0xbe, 0xef};
  const auto start = server.Media().LastSeq();
  for (int round = 0; round < 100; ++round) {
    for (int i = 0; i < 1000; ++i) {
      junk.SendRaw(server.Port(), noise);
    }
    junk.SendRelayed(server.Port(), cmdBandwidthProbe, RecordBody(TBandwidthProbe{}));
    ASSERT_TRUE(junk.Next());
  }
  EXPECT_EQ(server.Media().LastSeq() - start, 100100u);
  EXPECT_EQ(server.Media().Log().size(), MediaRelay::kLogLimit);
}

// Bob's link with a small receive buffer, and nothing ever read from it.
UniqueFd SilentLogin(std::uint16_t port, const std::string &name) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int small = 4096;
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  EXPECT_EQ(::connect(fd.Get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  const auto login = BuildClientPacket(cmdLogin, LoginRequest(name, name + "123"));
  EXPECT_TRUE(SendAll(fd.Get(), login.data(), login.size(), kNoIoDeadline).ok());
  return fd;
}

// A 104 from alice to bob with a long text.
std::vector<std::uint8_t> LongMessageToBob() {
  TChatMessage m;
  m.SendTime = "2026-12-17 08:00:00";
  m.SenderId = kAlice;
  m.FontName = "宋体";
  m.FontSize = 9;
  m.Members = *MakeChatMembers({kAlice, kBob});
  EncipherChatText(m, std::string(1000, 'x'));
  return BuildClientPacket(cmdChatMessage, EncodeChatMessageBody(m));
}

TEST_F(TrustedLinks, AClientThatStopsReadingLosesItsLinkAndHoldsUpNoOne) {
  struct Case {
    const char *name;
    std::optional<std::chrono::milliseconds> stallLimit;
  } cases[] = {
      {"its queue overflows", std::nullopt},
      {"its writes stall", std::chrono::milliseconds(200)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    server.SetWriteStallLimit(c.stallLimit.value_or(MessagingServer::kWriteStallLimit));
    RawClient &alice = LogIn("alice", kAlice);
    UniqueFd bob = SilentLogin(server.Port(), "bob");
    ASSERT_TRUE(server.WaitForOnline(kBob));
    const auto message = LongMessageToBob();
    std::vector<std::uint8_t> batch;
    for (int i = 0; i < 100; ++i) {
      batch.insert(batch.end(), message.begin(), message.end());
    }
    // Alice's messages fill bob's link until the server gives up on it;
    // her own thread in the server writes them, so a blocked write would
    // stop her answers too. At most 64 MB; with a stall limit 6 MB, more
    // than the socket buffers hold and less than the queue limit, so that
    // only the stall closes the link.
    const std::size_t most = c.stallLimit ? 6u << 20 : 64u << 20;
    for (std::size_t sent = 0; sent < most && server.IsOnline(kBob); sent += batch.size()) {
      ASSERT_TRUE(alice.SendRaw(batch));
    }
    EXPECT_TRUE(server.WaitForOnline(kBob, false));
    ASSERT_TRUE(alice.SendProbe());
    bool answered = false;
    for (auto cmd = alice.Next(); cmd; cmd = alice.Next()) {
      if (cmd->code == cmdCheckNameReply) {
        answered = true;
        break;
      }
    }
    EXPECT_TRUE(answered);
    LogOut("alice");
    ASSERT_TRUE(server.WaitForOnline(kAlice, false));
  }
}

} // namespace
} // namespace zarvelin::messaging
