// The relay core fed datagrams directly: registration answers, echoes,
// forwarding rules and the drop hooks.
#include "servers/messaging/media_relay.h"

#include <gtest/gtest.h>

#include "shared/protocol/media_datagrams.h"

namespace zarvelin::messaging {
namespace {

using Bytes = std::vector<std::uint8_t>;

const UdpEndpoint kA{"203.0.113.2", 41000};
const UdpEndpoint kB{"203.0.113.6", 42000};
const UdpEndpoint kStranger{"203.0.113.99", 9};

template <class R> Bytes Relayed(std::uint8_t code, const R &record) {
  auto body = EncodeRecord(record);
  return FrameDatagram(MediaForm::Relayed, code, body);
}

Bytes Registration(std::int32_t id) {
  return Relayed(cmdUdpRegister, TUdpRegistration{id, "192.0.2.2", 5000, "", 0});
}

// A relayed probe notice (37 bytes) addressed to `to`.
Bytes NoticeTo(const UdpEndpoint &to) {
  return Relayed(cmdPunchNotice, TPunchProbe{2, 1, to.ip, to.port});
}

Bytes VideoTo(const UdpEndpoint &to, std::int32_t length) {
  TVideoChunkHeader h;
  h.ChunkLength = length;
  h.DestIP = to.ip;
  h.DestPort = to.port;
  Bytes d = Relayed(cmdVideoChunk, h);
  d.resize(d.size() + static_cast<std::size_t>(std::max(length, 0)), 0x11);
  return d;
}

class MediaRelayTest : public ::testing::Test {
protected:
  std::vector<RelayOutput> Feed(const Bytes &d, const UdpEndpoint &from, std::size_t socket = 0) {
    std::vector<RelayOutput> out;
    relay.Handle(socket, from, d, &out);
    return out;
  }
  void RegisterBoth() {
    Feed(Registration(1), kA);
    Feed(Registration(2), kB);
  }
  MediaRelay relay;
};

TEST_F(MediaRelayTest, RegistrationIsAnsweredWithTheObservedEndpoint) {
  auto out = Feed(Registration(10001), kA);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].to, kA);
  ASSERT_EQ(out[0].bytes.size(), 45u);
  EXPECT_EQ(out[0].bytes[0], cmdUdpRegister);
  auto r = DecodeRecord<TUdpRegistration>(
      std::span<const std::uint8_t, 44>(out[0].bytes.data() + 1, 44));
  EXPECT_EQ(r.UserId, 10001);
  EXPECT_EQ(r.LocalIP, "192.0.2.2");
  EXPECT_EQ(r.LocalPort, 5000);
  EXPECT_EQ(r.PublicIP, kA.ip);
  EXPECT_EQ(r.PublicPort, kA.port);
  EXPECT_EQ(relay.RegisteredUser(kA), 10001);
}

TEST_F(MediaRelayTest, ProbeIsEchoedUnchanged) {
  TBandwidthProbe p{123, 456, {}};
  auto out = Feed(Relayed(cmdBandwidthProbe, p), kStranger);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].to, kStranger);
  auto body = EncodeRecord(p);
  Bytes expect{cmdBandwidthProbe};
  expect.insert(expect.end(), body.begin(), body.end());
  EXPECT_EQ(out[0].bytes, expect);
}

TEST_F(MediaRelayTest, ForwardsCodeAndBodyOnlyBetweenRegisteredEndpoints) {
  Feed(Registration(1), kA);
  EXPECT_TRUE(Feed(NoticeTo(kB), kA).empty()); // destination not registered
  Feed(Registration(2), kB, 1);
  EXPECT_TRUE(Feed(NoticeTo(kB), kStranger).empty()); // source not registered
  EXPECT_TRUE(Feed(NoticeTo(kB), kA, 1).empty());     // came in on another socket
  auto out = Feed(NoticeTo(kB), kA);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].to, kB);
  EXPECT_EQ(out[0].socket, 1u); // from the socket B registered on
  EXPECT_EQ(out[0].bytes.size(), 29u);
  EXPECT_EQ(out[0].bytes[0], cmdPunchNotice);
  auto log = relay.Log();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().verdict, RelayVerdict::Forwarded);
}

TEST_F(MediaRelayTest, DropsWhatIsNotARelayableDatagramOfItsExactSize) {
  RegisterBoth();
  Bytes noMarker = NoticeTo(kB);
  noMarker.erase(noMarker.begin(), noMarker.begin() + 8);
  Bytes longer = NoticeTo(kB);
  longer.push_back(0);
  Bytes probe = Relayed(cmdPunchProbe, TPunchProbe{2, 1, kB.ip, kB.port});
  Bytes unknown = NoticeTo(kB);
  unknown[8] = 99;
  Bytes noDest = Relayed(cmdPunchNotice, TPunchProbe{2, 1, "not an address", kB.port});
  const Bytes cases[] = {noMarker,          longer, probe, unknown, noDest, VideoTo(kB, -1),
                         VideoTo(kB, 2049), Bytes{}};
  for (const Bytes &d : cases) {
    EXPECT_TRUE(Feed(d, kA).empty());
    EXPECT_EQ(relay.Log().back().verdict, RelayVerdict::Dropped);
  }
  Bytes cut = VideoTo(kB, 100);
  cut.pop_back();
  EXPECT_TRUE(Feed(cut, kA).empty());
  EXPECT_EQ(Feed(VideoTo(kB, 100), kA).size(), 1u);
  EXPECT_EQ(Feed(VideoTo(kB, 100), kA)[0].bytes.size(), 161u);
}

TEST_F(MediaRelayTest, DropRulesCountPerCode) {
  RegisterBoth();
  struct Case {
    DropRule rule;
    unsigned n;
    std::vector<bool> forwarded; // for the next six datagrams
  } cases[] = {
      {DropRule::All, 0, {false, false, false, false, false, false}},
      {DropRule::EveryNth, 2, {true, false, true, false, true, false}},
      {DropRule::OnlyNth, 3, {true, true, false, true, true, true}},
      {DropRule::Off, 0, {true, true, true, true, true, true}},
  };
  for (const Case &c : cases) {
    relay.DropDatagrams(cmdPunchNotice, c.rule, c.n);
    for (std::size_t i = 0; i < c.forwarded.size(); ++i) {
      SCOPED_TRACE(::testing::Message() << static_cast<int>(c.rule) << " #" << i + 1);
      EXPECT_EQ(Feed(NoticeTo(kB), kA).size(), c.forwarded[i] ? 1u : 0u);
      // Other codes are not counted and not dropped.
      EXPECT_EQ(Feed(VideoTo(kB, 1), kA).size(), 1u);
    }
  }
}

TEST_F(MediaRelayTest, ForceRelayDropsOnlyThePunchingKinds) {
  RegisterBoth();
  relay.ForceRelay(true);
  EXPECT_TRUE(Feed(NoticeTo(kB), kA).empty());
  EXPECT_TRUE(Feed(Relayed(cmdPunchRequest, TPunchRequest{2, 1, kB.ip, kB.port, "", 0, "", 0}), kA)
                  .empty());
  EXPECT_TRUE(
      Feed(Relayed(cmdPunchReply, TPunchReply{2, 1, kB.ip, kB.port, "", 0, "", 0}), kA).empty());
  EXPECT_EQ(Feed(VideoTo(kB, 10), kA).size(), 1u);
  relay.ForceRelay(false);
  EXPECT_EQ(Feed(NoticeTo(kB), kA).size(), 1u);
}

TEST_F(MediaRelayTest, SilentAndDropAllHooks) {
  relay.SilentRegistration(true);
  EXPECT_TRUE(Feed(Registration(1), kA).empty());
  EXPECT_EQ(relay.RegisteredUser(kA), 1); // taken, just not answered
  relay.SilentRegistration(false);
  relay.DropAllDatagrams(true);
  EXPECT_TRUE(Feed(Registration(2), kB).empty());
  EXPECT_FALSE(relay.RegisteredUser(kB).has_value());
  EXPECT_TRUE(Feed(Relayed(cmdBandwidthProbe, TBandwidthProbe{}), kA).empty());
  relay.DropAllDatagrams(false);
  EXPECT_EQ(Feed(Registration(2), kB).size(), 1u);
}

TEST_F(MediaRelayTest, ObserverAndWaitSeeForwardedDatagrams) {
  RegisterBoth();
  std::vector<RelayRecord> seen;
  relay.SetForwardObserver([&](const RelayRecord &r) { seen.push_back(r); });
  const auto mark = relay.LastSeq();
  Feed(VideoTo(kB, 5), kA);
  Feed(VideoTo(kStranger, 5), kA);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].from, kA);
  EXPECT_EQ(seen[0].to, kB);
  EXPECT_EQ(seen[0].code, cmdVideoChunk);
  EXPECT_EQ(seen[0].size, 74u);
  auto found = relay.WaitForForwarded(cmdVideoChunk, std::chrono::milliseconds(0), mark);
  ASSERT_TRUE(found);
  EXPECT_GT(found->seq, mark);
  EXPECT_FALSE(relay.WaitForForwarded(cmdVideoChunk, std::chrono::milliseconds(0), found->seq));
  EXPECT_TRUE(relay.WaitForRegistration(2, std::chrono::milliseconds(0)));
}

} // namespace
} // namespace zarvelin::messaging

namespace zarvelin::messaging {
namespace {

TEST_F(MediaRelayTest, TheDiscardSocketDropsEvenRegistrations) {
  relay.SetDiscardSocket(1);
  EXPECT_TRUE(Feed(Registration(7), kA, 1).empty());
  EXPECT_FALSE(relay.RegisteredUser(kA).has_value());
  RegisterBoth();
  EXPECT_TRUE(Feed(VideoTo(kB, 10), kA, 1).empty());
  EXPECT_EQ(relay.Log().back().reason, "discard endpoint");
  EXPECT_EQ(Feed(VideoTo(kB, 10), kA, 0).size(), 1u);
  EXPECT_FALSE(relay.RelayForced());
  relay.ForceRelay(true);
  EXPECT_TRUE(relay.RelayForced());
}

} // namespace
} // namespace zarvelin::messaging
