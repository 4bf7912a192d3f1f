// The stand-in server's relay of the file control records (150, 151, 154,
// 155, 156), through bare clients over loopback.
#include "servers/messaging/messaging_server.h"
#include "servers/messaging/tests/raw_client.h"
#include "shared/base/md5.h"
#include "shared/protocol/file_transfer_records.h"
#include "shared/protocol/session_records.h"

#include <gtest/gtest.h>

#include <map>

namespace zarvelin::messaging {
namespace {

using testing::Command;
using testing::RawClient;

constexpr std::int32_t kAlice = 10001;
constexpr std::int32_t kBob = 10002;

template <class R> std::vector<std::uint8_t> Body(const R &r) {
  const auto b = EncodeRecord(r);
  return std::vector<std::uint8_t>(b.begin(), b.end());
}

class FileRelayDelivery : public ::testing::Test {
protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(server.Start(0, &error)) << error;
  }

  RawClient &Online(const std::string &name) {
    auto client = std::make_unique<RawClient>(server.Port());
    TLoginRequest r;
    r.LoginName = name;
    r.PasswordDigest = Md5HexLower(name + "123");
    r.State = "联机";
    client->SendRecord(cmdLogin, r);
    RawClient &c = *client;
    clients_[name] = std::move(client);
    Drain(c);
    return c;
  }

  // What the server sent `c` before the answer to a name check sent now.
  std::vector<Command> Drain(RawClient &c) {
    TNameCheck probe;
    probe.LoginName = "probe";
    c.SendRecord(cmdCheckName, probe);
    std::vector<Command> before;
    for (auto cmd = c.Next(); cmd; cmd = c.Next()) {
      if (cmd->code == cmdCheckNameReply) {
        return before;
      }
      before.push_back(std::move(*cmd));
    }
    ADD_FAILURE() << "no answer to the probe";
    return before;
  }

  // The file records `to` got after `from` sent `body`.
  std::vector<Command> Relay(RawClient &from, RawClient &to, std::uint8_t code,
                             const std::vector<std::uint8_t> &body) {
    EXPECT_TRUE(from.Send(code, body));
    Drain(from);
    std::vector<Command> got;
    for (auto &c : Drain(to)) {
      if (c.code >= cmdFileOffer && c.code <= cmdFileFinished) {
        got.push_back(std::move(c));
      }
    }
    return got;
  }

  TFileOffer Offer(std::int32_t sender, std::int32_t receiver) {
    TFileOffer o;
    o.ReceiverId = receiver;
    o.SenderId = sender;
    o.FileKey = MakeFileKey("a.txt", 1024);
    o.TaskId = "10001_10002_" + o.FileKey + "_1";
    o.FileName = "a.txt";
    o.FileSize = 1024;
    o.LocalIP = "192.168.7.7";
    o.LocalPort = 7777;
    o.PublicIP = "127.0.0.1";
    o.PublicPort = 8888;
    return o;
  }

  MessagingServer server{DemoFixture()};
  std::map<std::string, std::unique_ptr<RawClient>> clients_;
};

TEST_F(FileRelayDelivery, EachRecordReachesTheUserAtZeroUnchanged) {
  RawClient &alice = Online("alice");
  RawClient &bob = Online("bob");
  const auto offer = Body(Offer(kAlice, kBob));
  auto got = Relay(alice, bob, cmdFileOffer, offer);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].code, cmdFileOffer);
  EXPECT_EQ(got[0].body, offer);

  TFileReply reply;
  reply.SenderId = kAlice;
  reply.Accepted = true;
  reply.TaskId = "t";
  reply.LocalIP = "192.168.7.8";
  got = Relay(bob, alice, cmdFileReply, Body(reply));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].body, Body(reply));

  got = Relay(alice, bob, cmdFileCancel, Body(TFileCancel{kBob, "t"}));
  ASSERT_EQ(got.size(), 1u);
  got = Relay(bob, alice, cmdFileInterrupt, Body(TFileInterrupt{kAlice, kBob, "t"}));
  ASSERT_EQ(got.size(), 1u);
  got = Relay(bob, alice, cmdFileFinished, Body(TFileFinished{kAlice, kBob, "t"}));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].code, cmdFileFinished);
}

TEST_F(FileRelayDelivery, ForgedSendersAndOfflineUsersGetNothing) {
  RawClient &alice = Online("alice");
  RawClient &bob = Online("bob");
  EXPECT_TRUE(Relay(alice, bob, cmdFileOffer, Body(Offer(4242, kBob))).empty());
  EXPECT_TRUE(Relay(alice, bob, cmdFileInterrupt, Body(TFileInterrupt{kBob, 4242, "t"})).empty());
  EXPECT_TRUE(Relay(alice, bob, cmdFileFinished, Body(TFileFinished{kBob, 4242, "t"})).empty());
  // To nobody online: lost, and the sender hears nothing back.
  EXPECT_TRUE(alice.Send(cmdFileOffer, Body(Offer(kAlice, 10077))));
  for (const auto &c : Drain(alice)) {
    EXPECT_NE(c.code, cmdFileOffer);
  }
}

TEST_F(FileRelayDelivery, ForcedRelayPointsLocalEndpointsAtTheDiscardPort) {
  RawClient &alice = Online("alice");
  RawClient &bob = Online("bob");
  server.Media().ForceRelay(true);
  auto got = Relay(alice, bob, cmdFileOffer, Body(Offer(kAlice, kBob)));
  ASSERT_EQ(got.size(), 1u);
  const auto offer = *TryDecodeRecord<TFileOffer>(got[0].body);
  const UdpEndpoint discard = server.DiscardEndpoint();
  EXPECT_EQ(offer.LocalIP, discard.ip);
  EXPECT_EQ(offer.LocalPort, discard.port);
  EXPECT_EQ(offer.PublicPort, 8888);
  TFileReply reply;
  reply.SenderId = kAlice;
  reply.Accepted = true;
  reply.LocalIP = "192.168.7.8";
  reply.LocalPort = 1234;
  got = Relay(bob, alice, cmdFileReply, Body(reply));
  ASSERT_EQ(got.size(), 1u);
  const auto r = *TryDecodeRecord<TFileReply>(got[0].body);
  EXPECT_EQ(r.LocalIP, discard.ip);
  EXPECT_EQ(r.LocalPort, discard.port);
}

} // namespace
} // namespace zarvelin::messaging
