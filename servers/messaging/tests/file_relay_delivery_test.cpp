// The stand-in server's relay of the file control records (150, 151, 154,
// 155, 156), through bare clients over loopback.
#include "servers/messaging/tests/accounts_test_support.h"
#include "servers/messaging/tests/delivery_fixture.h"
#include "servers/messaging/tests/record_body.h"
#include "shared/protocol/file_transfer_records.h"
#include "shared/protocol/session_records.h"

#include <gtest/gtest.h>

namespace zarvelin::messaging {
namespace {

using testing::Addressed;
using testing::Command;
using testing::DeliveryFixture;
using testing::kAlice;
using testing::kBob;
using testing::RawClient;
using testing::RecordBody;

// Demo data plus carol, a third user.
Fixture WithCarol() {
  Fixture f = DemoFixture();
  FixtureAccount carol;
  carol.id = testing::kCarol;
  carol.name = "carol";
  // Online logs in with the name plus "123", so the digest has to be made from "carol123".
  carol.passwordMd5 = Md5HexLower("carol123");
  f.accounts.push_back(carol);
  return f;
}

class FileRelayDelivery : public DeliveryFixture {
protected:
  FileRelayDelivery() : DeliveryFixture(WithCarol()) {}

  // The file records `to` got after `from` sent `body`.
  std::vector<Command> Relay(RawClient &from, RawClient &to, std::uint8_t code,
                             const std::vector<std::uint8_t> &body) {
    // EXPECT instead of ASSERT, because ASSERT cannot be used in a function that returns a value;
    // a failed send is reported and the helper goes on.
    EXPECT_TRUE(from.Send(code, body));
    // Waits until the server has dealt with the record, before the receiver is probed; what the
    // sender got is thrown away.
    Drain(from);
    std::vector<Command> got;
    for (auto &c : Drain(to)) {
      // Keeps the file commands and drops other traffic, such as the presence that a login brings,
      // so tests can count records exactly.
      if (c.code >= cmdFileOffer && c.code <= cmdFileFinished) {
        got.push_back(std::move(c));
      }
    }
    return got;
  }

  TFileOffer Offer(std::int32_t sender, std::int32_t receiver) {
    auto o = Addressed<TFileOffer>(sender, receiver, {"192.168.7.7", 7777, "127.0.0.1", 8888});
    o.FileKey = MakeFileKey("a.txt", 1024);
    // The ids in the task are fixed, whatever sender and receiver are passed. Offer(4242, kBob)
    // therefore keeps the task of alice and bob and is forged in its address fields alone.
    o.TaskId = "10001_10002_" + o.FileKey + "_1";
    o.FileName = "a.txt";
    o.FileSize = 1024;
    return o;
  }
};

TEST_F(FileRelayDelivery, EachRecordReachesTheUserAtZeroUnchanged) {
  RawClient &alice = Online("alice");
  RawClient &bob = Online("bob");
  const auto offer = RecordBody(Offer(kAlice, kBob));
  auto got = Relay(alice, bob, cmdFileOffer, offer);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].code, cmdFileOffer);
  EXPECT_EQ(got[0].body, offer);

  // Building the offer again has to give the same task id as the one relayed, so MakeFileKey must
  // return the same key for the same name and size.
  const std::string task = Offer(kAlice, kBob).TaskId;
  TFileReply reply;
  // In a reply SenderId names the sender of the file, so it is the user the reply goes to,
  // although bob sends it.
  reply.SenderId = kAlice;
  reply.Accepted = true;
  reply.TaskId = task;
  reply.LocalIP = "192.168.7.8";
  got = Relay(bob, alice, cmdFileReply, RecordBody(reply));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].body, RecordBody(reply));

  got = Relay(alice, bob, cmdFileCancel, RecordBody(TFileCancel{kBob, task}));
  ASSERT_EQ(got.size(), 1u);
  // The first id is the user to reach and the second the one who sends. Task "t" belongs to no
  // offer: unlike replies and cancels, interrupts and finishes are relayed without one.
  got = Relay(bob, alice, cmdFileInterrupt, RecordBody(TFileInterrupt{kAlice, kBob, "t"}));
  ASSERT_EQ(got.size(), 1u);
  got = Relay(bob, alice, cmdFileFinished, RecordBody(TFileFinished{kAlice, kBob, "t"}));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].code, cmdFileFinished);
}

TEST_F(FileRelayDelivery, ForgedSendersAndOfflineUsersGetNothing) {
  RawClient &alice = Online("alice");
  RawClient &bob = Online("bob");
  // Alice is logged in but the record names 4242 as its sender, and bob must not get it. The next
  // two forge the second id in the same way.
  EXPECT_TRUE(Relay(alice, bob, cmdFileOffer, RecordBody(Offer(4242, kBob))).empty());
  EXPECT_TRUE(
      Relay(alice, bob, cmdFileInterrupt, RecordBody(TFileInterrupt{kBob, 4242, "t"})).empty());
  EXPECT_TRUE(
      Relay(alice, bob, cmdFileFinished, RecordBody(TFileFinished{kBob, 4242, "t"})).empty());
  // To nobody online: lost, and the sender hears nothing back.
  EXPECT_TRUE(alice.Send(cmdFileOffer, RecordBody(Offer(kAlice, 10077))));
  // Other commands, such as bob's presence, may be waiting here, so just the offer's code is ruled
  // out.
  for (const auto &c : Drain(alice)) {
    EXPECT_NE(c.code, cmdFileOffer);
  }
}

TEST_F(FileRelayDelivery, ForcedRelayPointsLocalEndpointsAtTheDiscardPort) {
  RawClient &alice = Online("alice");
  RawClient &bob = Online("bob");
  server.Media().ForceRelay(true);
  auto got = Relay(alice, bob, cmdFileOffer, RecordBody(Offer(kAlice, kBob)));
  ASSERT_EQ(got.size(), 1u);
  const auto offer = *TryDecodeRecord<TFileOffer>(got[0].body);
  const UdpEndpoint discard = server.DiscardEndpoint();
  EXPECT_EQ(offer.LocalIP, discard.ip);
  EXPECT_EQ(offer.LocalPort, discard.port);
  // The public port stays as sent; the rewrite touches the local endpoint alone.
  EXPECT_EQ(offer.PublicPort, 8888);
  TFileReply reply;
  reply.SenderId = kAlice;
  reply.Accepted = true;
  // Has to be the task of the offer relayed above, because a reply to an unknown task is not
  // passed on.
  reply.TaskId = Offer(kAlice, kBob).TaskId;
  reply.LocalIP = "192.168.7.8";
  reply.LocalPort = 1234;
  got = Relay(bob, alice, cmdFileReply, RecordBody(reply));
  ASSERT_EQ(got.size(), 1u);
  const auto r = *TryDecodeRecord<TFileReply>(got[0].body);
  EXPECT_EQ(r.LocalIP, discard.ip);
  EXPECT_EQ(r.LocalPort, discard.port);
}

TEST_F(FileRelayDelivery, OnlyThePartiesToARelayedOfferReplyOrCancel) {
  RawClient &alice = Online("alice");
  RawClient &bob = Online("bob");
  RawClient &carol = Online("carol");
  const TFileOffer offer = Offer(kAlice, kBob);
  // The server learns the task and its two parties from this relay, so it has to succeed before
  // any case runs.
  ASSERT_EQ(Relay(alice, bob, cmdFileOffer, RecordBody(offer)).size(), 1u);
  auto replyBy = [](std::int32_t fileSender, const std::string &task) {
    TFileReply r;
    r.SenderId = fileSender;
    r.Accepted = true;
    r.TaskId = task;
    return RecordBody(r);
  };
  struct Case {
    const char *name;
    RawClient *from;
    RawClient *to;
    std::uint8_t code;
    std::vector<std::uint8_t> body;
    bool relayed;
  } cases[] = {
      {"a third user accepts", &carol, &alice, cmdFileReply, replyBy(kAlice, offer.TaskId), false},
      {"a third user cancels", &carol, &bob, cmdFileCancel,
       RecordBody(TFileCancel{kBob, offer.TaskId}), false},
      {"a reply to no offer", &bob, &alice, cmdFileReply, replyBy(kAlice, "10001_10002_X_9"),
       false},
      {"a cancel of no offer", &alice, &bob, cmdFileCancel,
       RecordBody(TFileCancel{kBob, "10001_10002_X_9"}), false},
      {"the receiver replies", &bob, &alice, cmdFileReply, replyBy(kAlice, offer.TaskId), true},
      {"the sender cancels", &alice, &bob, cmdFileCancel,
       RecordBody(TFileCancel{kBob, offer.TaskId}), true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Relay(*c.from, *c.to, c.code, c.body).size(), c.relayed ? 1u : 0u);
  }
}

} // namespace
} // namespace zarvelin::messaging
