// The relay core fed datagrams directly: registration answers, echoes,
// forwarding rules and the drop hooks.
#include "servers/messaging/media_relay.h"

#include <gtest/gtest.h>

#include "shared/protocol/media_datagrams.h"

namespace zarvelin::messaging {
namespace {

using Bytes = std::vector<std::uint8_t>;

// SetUp gives links to the addresses of A and B but not to the stranger's, so the stranger stands
// for a sender nobody has logged in from.
const UdpEndpoint kA{"203.0.113.2", 41000};
const UdpEndpoint kB{"203.0.113.6", 42000};
const UdpEndpoint kStranger{"203.0.113.99", 9};

// The relayed form is an 8-byte marker, the code byte at offset 8, then the record. The relay
// strips the marker from what it sends, so its outputs are 8 bytes shorter than these inputs.
template <class R> Bytes Relayed(std::uint8_t code, const R &record) {
  auto body = EncodeRecord(record);
  return FrameDatagram(MediaForm::Relayed, code, body);
}

// The public address and port are left empty and 0, because the relay fills them in from where the
// datagram came.
Bytes Registration(std::int32_t id) {
  return Relayed(cmdUdpRegister, TUdpRegistration{id, "192.0.2.2", 5000, "", 0});
}

// A relayed probe notice (37 bytes) addressed to `to`.
Bytes NoticeTo(const UdpEndpoint &to) {
  // The receiver's id (2) comes first and the sender's (1) second. Both must match the registered
  // endpoints, so this notice passes only from A to B.
  return Relayed(cmdPunchNotice, TPunchProbe{2, 1, to.ip, to.port});
}

Bytes VideoTo(const UdpEndpoint &to, std::int32_t length) {
  TVideoChunkHeader h;
  h.SenderId = 1;
  // The header keeps the length as given, even a negative or oversized one, which lets the tests
  // send lengths the relay must refuse.
  h.ChunkLength = length;
  h.DestIP = to.ip;
  h.DestPort = to.port;
  Bytes d = Relayed(cmdVideoChunk, h);
  // Clamped to 0 because -1 converted to size_t would ask for an enormous buffer.
  d.resize(d.size() + static_cast<std::size_t>(std::max(length, 0)), 0x11);
  return d;
}

class MediaRelayTest : public ::testing::Test {
protected:
  // Users 1 and 10001 are logged in from A's address, 2 from B's.
  void SetUp() override {
    // The arguments are link number, user id, address and whether it is a visitor's link. A
    // registration is accepted only for a user with a link from the same address, so without these
    // calls the tests could register nobody.
    relay.SetLink(1, 1, kA.ip, false);
    relay.SetLink(2, 2, kB.ip, false);
    relay.SetLink(3, 10001, kA.ip, false);
  }
  // Handles one datagram synchronously and returns what the relay would send; an empty result
  // means that nothing goes out.
  std::vector<RelayOutput> Feed(const Bytes &d, const UdpEndpoint &from, std::size_t socket = 0) {
    std::vector<RelayOutput> out;
    relay.Handle(socket, from, d, &out);
    return out;
  }
  // Both register on socket 0, Feed's default, and the answers are discarded.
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
  // One code byte and a 44-byte record, with no marker in front.
  ASSERT_EQ(out[0].bytes.size(), 45u);
  EXPECT_EQ(out[0].bytes[0], cmdUdpRegister);
  // Skips the code byte. The size check above must come first, as the span reads 44 bytes without
  // checking.
  auto r = DecodeRecord<TUdpRegistration>(
      std::span<const std::uint8_t, 44>(out[0].bytes.data() + 1, 44));
  EXPECT_EQ(r.UserId, 10001);
  EXPECT_EQ(r.LocalIP, "192.0.2.2");
  EXPECT_EQ(r.LocalPort, 5000);
  // The public endpoint is the one the datagram was seen to come from, while the local one is
  // returned as the client wrote it.
  EXPECT_EQ(r.PublicIP, kA.ip);
  EXPECT_EQ(r.PublicPort, kA.port);
  EXPECT_EQ(relay.RegisteredUser(kA), 10001);
}

// A bandwidth probe needs no registration: even the stranger gets his back, code and body the same
// but without the marker.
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
  // B registers on socket 1 while A stays on socket 0, so the checks below can tell the socket a
  // datagram came in on from the one it leaves by.
  Feed(Registration(2), kB, 1);
  EXPECT_TRUE(Feed(NoticeTo(kB), kStranger).empty()); // source not registered
  // A registered on socket 0, so the same endpoint does not count as registered on socket 1.
  EXPECT_TRUE(Feed(NoticeTo(kB), kA, 1).empty());     // came in on another socket
  auto out = Feed(NoticeTo(kB), kA);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].to, kB);
  EXPECT_EQ(out[0].socket, 1u); // from the socket B registered on
  // The 37 bytes received less the 8 of the marker.
  EXPECT_EQ(out[0].bytes.size(), 29u);
  EXPECT_EQ(out[0].bytes[0], cmdPunchNotice);
  auto log = relay.Log();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().verdict, RelayVerdict::Forwarded);
}

TEST_F(MediaRelayTest, DropsWhatIsNotARelayableDatagramOfItsExactSize) {
  RegisterBoth();
  Bytes noMarker = NoticeTo(kB);
  // Without the marker the code byte comes first, which is the form the relay itself sends, not
  // one it accepts.
  noMarker.erase(noMarker.begin(), noMarker.begin() + 8);
  Bytes longer = NoticeTo(kB);
  longer.push_back(0);
  // Well formed and correctly addressed, but of a kind the relay does not forward.
  Bytes probe = Relayed(cmdPunchProbe, TPunchProbe{2, 1, kB.ip, kB.port});
  Bytes unknown = NoticeTo(kB);
  // Offset 8 is the code byte, right after the marker.
  unknown[8] = 99;
  Bytes noDest = Relayed(cmdPunchNotice, TPunchProbe{2, 1, "not an address", kB.port});
  // The datagram of 2049 carries as many bytes as its header says, so it is the length itself that
  // is refused and not a mismatch.
  const Bytes cases[] = {noMarker,          longer, probe, unknown, noDest, VideoTo(kB, -1),
                         VideoTo(kB, 2049), Bytes{}};
  for (const Bytes &d : cases) {
    EXPECT_TRUE(Feed(d, kA).empty());
    // Each drop leaves a record, even the one for an empty datagram.
    EXPECT_EQ(relay.Log().back().verdict, RelayVerdict::Dropped);
  }
  // The header announces 100 bytes of data but 99 follow.
  Bytes cut = VideoTo(kB, 100);
  cut.pop_back();
  EXPECT_TRUE(Feed(cut, kA).empty());
  EXPECT_EQ(Feed(VideoTo(kB, 100), kA).size(), 1u);
  // One code byte, 60 bytes of header and 100 of data.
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
    // Setting a rule starts its count again. OnlyNth with 3 drops the third of its own six
    // notices, although twelve were already sent under the two rules before it.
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
  // The registrations outlast the forced mode, so punching works again without registering anew.
  EXPECT_EQ(Feed(NoticeTo(kB), kA).size(), 1u);
}

TEST_F(MediaRelayTest, SilentAndDropAllHooks) {
  relay.SilentRegistration(true);
  EXPECT_TRUE(Feed(Registration(1), kA).empty());
  EXPECT_EQ(relay.RegisteredUser(kA), 1); // taken, just not answered
  relay.SilentRegistration(false);
  relay.DropAllDatagrams(true);
  EXPECT_TRUE(Feed(Registration(2), kB).empty());
  // Unlike the silent mode, dropping everything happens before the registration is taken, so B
  // remains unknown.
  EXPECT_FALSE(relay.RegisteredUser(kB).has_value());
  // A probe is otherwise echoed to anyone, so the empty result comes from the hook.
  EXPECT_TRUE(Feed(Relayed(cmdBandwidthProbe, TBandwidthProbe{}), kA).empty());
  relay.DropAllDatagrams(false);
  EXPECT_EQ(Feed(Registration(2), kB).size(), 1u);
}

TEST_F(MediaRelayTest, ObserverAndWaitSeeForwardedDatagrams) {
  RegisterBoth();
  std::vector<RelayRecord> seen;
  relay.SetForwardObserver([&](const RelayRecord &r) { seen.push_back(r); });
  // Taken before the datagrams are sent, so that the wait below considers later records only.
  const auto mark = relay.LastSeq();
  Feed(VideoTo(kB, 5), kA);
  // Dropped because the stranger is not registered; the observer must not hear of it.
  Feed(VideoTo(kStranger, 5), kA);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].from, kA);
  EXPECT_EQ(seen[0].to, kB);
  EXPECT_EQ(seen[0].code, cmdVideoChunk);
  // The size as received: 8 bytes of marker, 1 of code, 60 of header and 5 of data. What goes out
  // is 8 bytes less.
  EXPECT_EQ(seen[0].size, 74u);
  // With a wait of 0 the call can only find what is already logged, so the test does not depend on
  // timing.
  auto found = relay.WaitForForwarded(cmdVideoChunk, std::chrono::milliseconds(0), mark);
  ASSERT_TRUE(found);
  EXPECT_GT(found->seq, mark);
  // The mark is exclusive: the record with that very number is not found again.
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
  // A is registered on socket 0 and the same datagram passes there two lines below, so the discard
  // socket alone decides.
  EXPECT_TRUE(Feed(VideoTo(kB, 10), kA, 1).empty());
  EXPECT_EQ(relay.Log().back().reason, "discard endpoint");
  EXPECT_EQ(Feed(VideoTo(kB, 10), kA, 0).size(), 1u);
  EXPECT_FALSE(relay.RelayForced());
  relay.ForceRelay(true);
  EXPECT_TRUE(relay.RelayForced());
}

} // namespace
} // namespace zarvelin::messaging

namespace zarvelin::messaging {
namespace {

// Has no link from SetUp; a test that uses it sets one first.
const UdpEndpoint kC{"203.0.113.9", 43000};

// A relayed datagram of `code` to `to` with its size from the kind table
// (no chunk data), `first` at +0 and `second` at +4.
Bytes Addressed(std::uint8_t code, const UdpEndpoint &to, std::int32_t first, std::int32_t second) {
  // The code must be in the kind table, as the result is dereferenced unchecked.
  const MediaKind *kind = FindMediaKind(code);
  // Zero-filled, so a chunk header announces no data and the datagram has the exact size its kind
  // requires.
  Bytes body(kind->relayedBody, 0);
  WriteInt32(body, 0, first);
  WriteInt32(body, 4, second);
  WriteDestination(*kind, body, to.ip, to.port);
  return FrameDatagram(MediaForm::Relayed, code, body);
}

TEST_F(MediaRelayTest, RegistrationNeedsALinkOfThatIdFromThatAddress) {
  struct Case {
    const char *name;
    std::int32_t id;
    UdpEndpoint from;
    std::size_t socket;
    bool answered;
  } cases[] = {
      {"logged in from that address", 1, kA, 0, true},
      {"another user's id", 2, kA, 0, false},
      {"nobody logged in as it", 77, kA, 0, false},
      {"from another address", 1, kB, 0, false},
      {"a user on the visitors' socket", 1, kA, 1, false},
      {"a visitor on the users' socket", 1000001, kC, 0, false},
      {"a visitor on his own socket", 1000001, kC, 1, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A new relay for each case, so a registration accepted in one cannot make the next pass.
    MediaRelay fresh;
    fresh.SetVisitorSocket(1);
    fresh.SetLink(1, 1, kA.ip, false);
    fresh.SetLink(2, 2, kB.ip, false);
    fresh.SetLink(4, 1000001, kC.ip, true);
    std::vector<RelayOutput> out;
    fresh.Handle(c.socket, c.from, Registration(c.id), &out);
    EXPECT_EQ(out.size(), c.answered ? 1u : 0u);
    EXPECT_EQ(fresh.RegisteredUser(c.from).has_value(), c.answered);
    // The answer, the lookup by endpoint and the wait by id must agree; a refused registration
    // leaves no trace in any of them.
    EXPECT_EQ(fresh.WaitForRegistration(c.id, std::chrono::milliseconds(0)).has_value(),
              c.answered);
  }
}

TEST_F(MediaRelayTest, ForwardsOnlyWhatNamesTheRegisteredSenderAndReceiver) {
  // C becomes user 3, a properly registered sender, so its refused cases fail on the ids they name
  // and not for want of a registration.
  relay.SetLink(5, 3, kC.ip, false);
  RegisterBoth();
  Feed(Registration(3), kC);
  ASSERT_EQ(relay.RegisteredUser(kC), 3);
  struct Case {
    const char *name;
    std::uint8_t code;
    UdpEndpoint from;
    // Which id stands here depends on the code: the receiver in punching, screen and file chunk
    // records, the sender in an audio block, and in an acknowledgement the file's sender, who is
    // the one receiving it.
    std::int32_t at0;
    std::int32_t at4;
    bool forwarded;
  } cases[] = {
      {"connect request as itself", cmdPunchRequest, kA, 2, 1, true},
      {"connect request naming another sender", cmdPunchRequest, kC, 2, 1, false},
      {"connect request naming another receiver", cmdPunchRequest, kA, 3, 1, false},
      {"probe notice naming another sender", cmdPunchNotice, kC, 2, 1, false},
      {"probe reply naming another sender", cmdPunchReply, kC, 2, 1, false},
      {"screen chunk naming another sender", cmdScreenChunk, kC, 2, 1, false},
      {"screen resend naming another receiver", cmdScreenResend, kA, 3, 1, false},
      {"video chunk, receiver left 0", cmdVideoChunk, kA, 0, 1, true},
      {"video chunk naming another sender", cmdVideoChunk, kC, 0, 1, false},
      {"audio block as itself", cmdAudioBlock, kA, 1, 0, true},
      {"audio block naming another sender", cmdAudioBlock, kC, 1, 0, false},
      {"file chunk to its receiver", cmdFileChunk, kC, 2, 0, true},
      {"file chunk naming another receiver", cmdFileChunk, kC, 1, 0, false},
      {"small file chunk naming another receiver", cmdFileChunkSmall, kC, 3, 0, false},
      {"acknowledgement to the file's sender", cmdFileAck, kA, 2, 0, true},
      {"acknowledgement naming another file sender", cmdFileAck, kA, 3, 0, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Everything goes to B, user 2. A connect request with 2 and 1 passes from A, user 1, but from
    // C it claims to be user 1 and is dropped.
    EXPECT_EQ(Feed(Addressed(c.code, kB, c.at0, c.at4), c.from).size(), c.forwarded ? 1u : 0u);
  }
}

TEST_F(MediaRelayTest, RegistrationsEndWithTheirLink) {
  RegisterBoth();
  // A second registration from A's address on another port, belonging to link 3, to show that the
  // address alone does not tie it to link 1.
  Feed(Registration(10001), UdpEndpoint{kA.ip, 41001});
  ASSERT_EQ(Feed(NoticeTo(kB), kA).size(), 1u);
  // User id 0 means that nobody is logged in on the link any more.
  relay.SetLink(2, 0, kB.ip, false); // B's link closes
  EXPECT_FALSE(relay.RegisteredUser(kB).has_value());
  EXPECT_TRUE(Feed(NoticeTo(kB), kA).empty());
  // A link logged in as another user loses the old user's registrations;
  // the other link from the same address keeps its own.
  relay.SetLink(1, 2, kA.ip, false);
  EXPECT_FALSE(relay.RegisteredUser(kA).has_value());
  EXPECT_EQ(relay.RegisteredUser(UdpEndpoint{kA.ip, 41001}), 10001);
  // Once gone, the id registers only with a new login.
  EXPECT_TRUE(Feed(Registration(1), kA).empty());
}

TEST_F(MediaRelayTest, LogKeepsTheNewestRecordsOnly) {
  // Too short to hold even the marker, so each is dropped; drops fill the log and use up numbers
  // just as forwards do.
  const Bytes junk{0xde, 0xad, 0xbe, 0xef};
  for (int i = 0; i < 100000; ++i) {
    Feed(junk, kStranger);
  }
  const auto log = relay.Log();
  ASSERT_EQ(log.size(), MediaRelay::kLogLimit);
  // Numbers start at 1. With a limit of 1000, for example, the oldest record kept would be 99001.
  EXPECT_EQ(log.front().seq, 100000u - MediaRelay::kLogLimit + 1);
  EXPECT_EQ(log.back().seq, 100000u);
  EXPECT_EQ(relay.LastSeq(), 100000u);
}

} // namespace
} // namespace zarvelin::messaging
