// The media-session control records through the stand-in server, between
// bare clients over loopback.
#include "servers/messaging/tests/accounts_test_support.h"
#include "servers/messaging/tests/delivery_fixture.h"
#include "servers/messaging/tests/record_body.h"
#include "shared/protocol/media_session_records.h"
#include "shared/protocol/session_records.h"

#include <gtest/gtest.h>

namespace zarvelin::messaging {
namespace {

using testing::Addressed;
using testing::DeliveryFixture;
using testing::kAlice;
using testing::kBob;
using testing::RawClient;
using testing::RecordBody;

using SessionRelayDelivery = DeliveryFixture;

TVideoInvite Invite(std::int32_t from, std::int32_t to) {
  auto v = Addressed<TVideoInvite>(from, to, {"10.9.8.7", 4321, "127.0.0.1", 5432});
  v.Members = *MakeChatMembers({from, to});
  return v;
}

TEST_F(SessionRelayDelivery, RecordsReachTheReceiverAsTheSentBytes) {
  RawClient &alice = Online("alice");
  RawClient &bob = Online("bob");
  Drain(alice); // bob's presence
  const auto invite = RecordBody(Invite(kAlice, kBob));
  ASSERT_TRUE(alice.Send(cmdVideoInvite, invite));
  // Alice's connection has handled it (and queued it for bob) once her
  // probe is answered.
  EXPECT_TRUE(Drain(alice).empty());
  TSessionControl stop{kAlice, kBob};
  ASSERT_TRUE(bob.SendRecord(cmdVideoStop, stop));
  auto atBob = Drain(bob);
  ASSERT_EQ(atBob.size(), 1u);
  EXPECT_EQ(atBob[0].code, cmdVideoInvite);
  EXPECT_EQ(atBob[0].body, invite);
  auto atAlice = Drain(alice);
  ASSERT_EQ(atAlice.size(), 1u);
  EXPECT_EQ(atAlice[0].code, cmdVideoStop);
  EXPECT_EQ(atAlice[0].body.size(), 8u);
}

TEST_F(SessionRelayDelivery, AnotherSenderOrAnOfflineReceiverDropsIt) {
  RawClient &alice = Online("alice");
  RawClient &bob = Online("bob");
  Drain(alice);
  // Alice names bob as the sender of an invitation to herself... and to bob.
  ASSERT_TRUE(alice.Send(cmdVideoInvite, RecordBody(Invite(kBob, kBob))));
  ASSERT_TRUE(alice.Send(cmdVideoInvite, RecordBody(Invite(kBob, kAlice))));
  EXPECT_TRUE(Drain(alice).empty());
  EXPECT_TRUE(Drain(bob).empty());
  // Carol (10003) is offline: nothing comes back, and the link stays.
  ASSERT_TRUE(alice.Send(cmdVideoInvite, RecordBody(Invite(kAlice, 10003))));
  EXPECT_TRUE(Drain(alice).empty());
  EXPECT_TRUE(alice.Connected());
}

TEST_F(SessionRelayDelivery, ForcedRelayNamesTheDiscardEndpointAsTheLocalOne) {
  RawClient &alice = Online("alice");
  RawClient &bob = Online("bob");
  Drain(alice);
  server.Media().ForceRelay(true);
  ASSERT_TRUE(alice.Send(cmdVideoInvite, RecordBody(Invite(kAlice, kBob))));
  // Alice's connection has passed it on once her probe is answered; only
  // then is bob's probe sure to come after it.
  Drain(alice);
  auto atBob = Drain(bob);
  ASSERT_EQ(atBob.size(), 1u);
  auto got = TryDecodeRecord<TVideoInvite>(atBob[0].body);
  ASSERT_TRUE(got);
  const UdpEndpoint discard = server.DiscardEndpoint();
  EXPECT_EQ(discard.ip, "127.0.0.1");
  EXPECT_NE(discard.port, 0);
  EXPECT_NE(discard.port, server.Port());
  EXPECT_EQ(got->LocalIP, discard.ip);
  EXPECT_EQ(got->LocalPort, discard.port);
  EXPECT_EQ(got->PublicIP, "127.0.0.1");
  EXPECT_EQ(got->PublicPort, 5432);
}

} // namespace
} // namespace zarvelin::messaging
