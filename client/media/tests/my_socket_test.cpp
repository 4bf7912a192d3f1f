// TMySocket over a fake port and a manual clock: registration, the punch
// script, the source and length checks, chunking and the rate.
#include "client/media/my_socket.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "client/media/tests/fake_media_port.h"
#include "shared/base/manual_ui_dispatcher.h"

namespace zarvelin::testing {
namespace {

// The peer's endpoint on its own network, as against kPeerPublic. Tests tell the two apart to see
// which one a datagram went to.
const TEndpoint kPeerLocal{"198.51.100.2", 5000};
// An endpoint that is neither the server's nor one of the peer's, used as a source to be refused
// and as a reached endpoint that was not probed.
const TEndpoint kStranger{"203.0.113.99", 9999};

// Keeps a copy of what the socket hands on, since the spans point into a datagram whose life the
// tests don't control. A test that expects nothing to get through checks Total() against 0.
struct RecordingSink : TMediaSink {
  std::vector<Bytes> audio;
  std::vector<std::pair<TVideoChunkHeader, Bytes>> video;
  std::vector<std::pair<TScreenChunkHeader, Bytes>> screen;
  std::vector<TScreenChunkHeader> resend;
  // The three file handlers share this list. The number tells which one ran: 152 for FileChunk,
  // 176 for FileChunkSmall, 153 for FileAck.
  std::vector<std::pair<std::uint8_t, Bytes>> files;
  void AudioBlock(std::span<const std::uint8_t> body) override {
    audio.emplace_back(body.begin(), body.end());
  }
  void VideoChunk(const TVideoChunkHeader &h, std::span<const std::uint8_t> d) override {
    video.emplace_back(h, Bytes(d.begin(), d.end()));
  }
  void ScreenChunk(const TScreenChunkHeader &h, std::span<const std::uint8_t> d) override {
    screen.emplace_back(h, Bytes(d.begin(), d.end()));
  }
  void ScreenResend(const TScreenChunkHeader &h) override { resend.push_back(h); }
  void FileChunk(std::span<const std::uint8_t> b) override {
    files.emplace_back(152, Bytes(b.begin(), b.end()));
  }
  void FileChunkSmall(std::span<const std::uint8_t> b) override {
    files.emplace_back(176, Bytes(b.begin(), b.end()));
  }
  void FileAck(std::span<const std::uint8_t> b) override {
    files.emplace_back(153, Bytes(b.begin(), b.end()));
  }
  std::size_t Total() const {
    return audio.size() + video.size() + screen.size() + resend.size() + files.size();
  }
};

std::int32_t IntAt(const SentDatagram &d, std::size_t offset) {
  return ReadInt32(d.bytes, offset);
}

// Reads a length byte and up to 15 characters, so an address field takes 16 bytes. That is why a
// port often sits 16 after its address, as at 4 and 20 in the registration body.
std::string TextAt(const SentDatagram &d, std::size_t offset) {
  return ReadShortStringRaw(d.bytes, offset, 15);
}

TEndpoint To(const SentDatagram &d) {
  return TEndpoint{d.ip, d.port};
}

// The fixture drives a socket without network or waiting. Inject plays an arriving datagram,
// clock.Advance runs the timers, and port->Sent() lists what went out and when. The clock, the
// sink and the other members are reached by pointer or by this, and outlive the sockets because
// those are locals of the test bodies.
class MySocketTest : public ::testing::Test {
protected:
  MySocketTest() { port->clock = &clock; }

  // With an address as the server the first registration is sent during construction, so the log
  // already holds one datagram on return. With a name nothing is sent until the resolved address
  // has come back through ui.
  std::unique_ptr<TMySocket> Make(std::string server = kMediaServer.IP) {
    TMySocketOptions o;
    o.OwnId = kOwn;
    o.PeerId = kPeer;
    o.Network.CurrentServer = std::move(server);
    o.Network.CurrentPort = kMediaServer.Port;
    o.TimeSource = &clock;
    o.Timers = &clock;
    o.Ui = &ui;
    o.Sink = &sink;
    o.OnRegistrationEnded = [this](bool ok) { ended.push_back(ok); };
    o.OnRate = [this](const std::string &text) { rates.push_back(text); };
    // The port object belongs to the socket, but its state is shared with the fixture. The log can
    // therefore still be read after the socket is gone.
    auto s = std::make_unique<TMySocket>(std::move(o), std::make_unique<FakeMediaPort>(port));
    // Stands in for sleeping between chunks: it notes the wait asked for and returns true, so a
    // frame is sent to its end within one call and the clock stays where it was.
    s->SetPacer([this](Millis ms) {
      waits.push_back(ms);
      return true;
    });
    return s;
  }

  void Inject(const Bytes &d, const TEndpoint &from) {
    port->Inject(d, from.IP, static_cast<std::uint16_t>(from.Port));
  }

  // The server's answer to a registration: the id it is for, then a local and a public endpoint. A
  // test changes the id or the source to make an answer that must not count.
  void Reply(std::int32_t id, const std::string &ip, std::int32_t p,
             const TEndpoint &from = kMediaServer) {
    TUdpRegistration r{id, "192.0.2.2", 40000, ip, p};
    Inject(Datagram(cmdUdpRegister, r), from);
  }

  // Registered (public 203.0.113.2:41000), the peer's endpoints set, the
  // send log cleared.
  std::unique_ptr<TMySocket> Registered() {
    // The order matters to the tests: the reply ends the registration, and clearing the log last
    // removes the datagram sent by Make, so tests can count from zero. The clock does not move
    // here.
    auto s = Make();
    Reply(kOwn, "203.0.113.2", 41000);
    s->SetPeerLocal(kPeerLocal);
    s->SetPeerPublic(kPeerPublic);
    port->ClearSent();
    return s;
  }

  TPunchReply ReplyNaming(const TEndpoint &reached, std::int32_t sender = kPeer) {
    return PunchReplyNaming(kOwn, sender, reached);
  }

  // Registered and switched to direct toward the peer's public endpoint.
  std::unique_ptr<TMySocket> Direct() {
    // A reply switches the socket only if it names an endpoint that was probed. So the notice
    // comes first to start the probes, 50 ms let the one to the public endpoint go out, and then
    // the reply arrives. Leaving out either step keeps the socket relayed.
    auto s = Registered();
    TPunchProbe notice{kOwn, kPeer, "203.0.113.2", 41000};
    Inject(Datagram(cmdPunchNotice, notice), kMediaServer);
    clock.Advance(50);
    Inject(Datagram(cmdPunchReply, ReplyNaming(kPeerPublic)), kPeerPublic);
    EXPECT_FALSE(s->Relayed());
    port->ClearSent();
    return s;
  }

  // Relayed datagrams begin with the 8 bytes "Zarvelin" and carry their code at index 8; direct
  // ones carry it at index 0. Anything of 8 bytes or fewer counts as direct, which lets the
  // one-byte keep-alive be found.
  std::vector<SentDatagram> SentOfCode(std::uint8_t code, bool relayed) {
    std::vector<SentDatagram> out;
    for (const SentDatagram &d : port->Sent()) {
      const std::size_t at = relayed ? 8 : 0;
      const bool marked = d.bytes.size() > 8 && std::memcmp(d.bytes.data(), "Zarvelin", 8) == 0;
      if (marked == relayed && d.bytes.size() > at && d.bytes[at] == code) {
        out.push_back(d);
      }
    }
    return out;
  }

  // Starts at 100000 rather than 0, so that a tick of now minus a round trip, 1792 at the most in
  // these tests, does not wrap. The wrap has a test of its own.
  ManualClock clock{100000};
  ManualUiDispatcher ui;
  std::shared_ptr<FakePortState> port = std::make_shared<FakePortState>();
  RecordingSink sink;
  // One entry for each time the socket reports the end of registration, so tests can check the
  // count as well as the outcome.
  std::vector<bool> ended;
  std::vector<std::string> rates;
  std::vector<Millis> waits;
};

// ---- Registration ----

TEST_F(MySocketTest, RegistrationDatagramAndItsSpacing) {
  auto s = Make();
  auto sent = port->Sent();
  ASSERT_EQ(sent.size(), 1u);
  const SentDatagram &d = sent[0];
  EXPECT_EQ(To(d), kMediaServer);
  // 8 marker bytes, 1 code byte and a body of 44: id 4, address 16, port 4, then a second address
  // and port of 20. The body begins at 9, hence the offsets below.
  ASSERT_EQ(d.bytes.size(), 53u);
  EXPECT_EQ(std::string(d.bytes.begin(), d.bytes.begin() + 8), "Zarvelin");
  EXPECT_EQ(d.bytes[8], 0xAB);
  EXPECT_EQ(IntAt(d, 9), kOwn);
  EXPECT_EQ(TextAt(d, 9 + 4), "192.0.2.2");
  EXPECT_EQ(IntAt(d, 9 + 20), 40000);
  // The public endpoint is not known yet, so its 20 bytes go out as zeros; the server's reply
  // fills it in.
  for (std::size_t i = 9 + 24; i < 53; ++i) {
    EXPECT_EQ(d.bytes[i], 0) << i;
  }
  // One millisecond short of the interval and then the last one, so a timer that fires too early
  // fails as surely as one that fires late.
  clock.Advance(99);
  EXPECT_EQ(port->Sent().size(), 1u);
  clock.Advance(1);
  EXPECT_EQ(port->Sent().size(), 2u);
  EXPECT_EQ(port->Sent()[1].at - port->Sent()[0].at, 100);
  EXPECT_TRUE(s->Registering());
  EXPECT_TRUE(ended.empty());
}

TEST_F(MySocketTest, OnlyTheFirstReplyForTheOwnIdFromTheServerCounts) {
  auto s = Make();
  Reply(kPeer, "203.0.113.50", 1);           // another user's
  Reply(kOwn, "203.0.113.51", 2, kStranger); // not from the server
  EXPECT_EQ(s->OwnPublic().Port, 0);
  EXPECT_TRUE(s->Registering());
  Reply(kOwn, "203.0.113.2", 41000);
  EXPECT_EQ(s->OwnPublic(), (TEndpoint{"203.0.113.2", 41000}));
  EXPECT_EQ(ended, std::vector<bool>{true});
  Reply(kOwn, "203.0.113.3", 42000); // a second reply
  EXPECT_EQ(s->OwnPublic(), (TEndpoint{"203.0.113.2", 41000}));
  EXPECT_EQ(ended.size(), 1u);
  port->ClearSent();
  // Nine intervals of 100 ms pass without another registration, so the first valid reply did stop
  // the timer.
  clock.Advance(900);
  EXPECT_TRUE(SentOfCode(cmdUdpRegister, true).empty());
  // Just the datagram from the stranger is counted. The reply for another id and the second reply
  // come from the server in good form; they are ignored without being counted as drops.
  EXPECT_EQ(s->Drops(cmdUdpRegister), 1u);
}

TEST_F(MySocketTest, SilentServerGets201RegistrationsThenProbesAndKeepAlives) {
  auto s = Make();
  // Registrations go out at 0, 100, ... 20000 ms, which makes 201. The failure is reported one
  // interval after the last of them, at 20100, so at 20099 nothing has ended yet.
  clock.Advance(20099);
  EXPECT_TRUE(ended.empty());
  clock.Advance(1);
  EXPECT_EQ(ended, std::vector<bool>{false});
  auto regs = SentOfCode(cmdUdpRegister, true);
  EXPECT_EQ(regs.size(), 201u);
  EXPECT_EQ(s->RegisterSends(), 201);
  port->ClearSent();
  // After a failed registration the socket still works through the server: in 30 seconds it sends
  // a probe each second and registers once more at the end, 31 datagrams in all.
  clock.Advance(30000);
  auto probes = SentOfCode(cmdBandwidthProbe, true);
  ASSERT_EQ(probes.size(), 30u);
  for (const SentDatagram &p : probes) {
    // 8 marker bytes, 1 code byte and 108 of body. The body opens with the tick of sending and
    // then the socket's start tick; an echo brings both back for the rate.
    EXPECT_EQ(p.bytes.size(), 117u);
    EXPECT_EQ(To(p), kMediaServer);
    EXPECT_EQ(static_cast<std::uint32_t>(IntAt(p, 9 + 4)), s->StartTick());
    EXPECT_EQ(static_cast<std::uint32_t>(IntAt(p, 9)), static_cast<std::uint32_t>(p.at));
  }
  regs = SentOfCode(cmdUdpRegister, true);
  ASSERT_EQ(regs.size(), 1u);
  EXPECT_EQ(regs[0].at, 100000 + 20100 + 30000);
  EXPECT_EQ(port->Sent().size(), 31u); // relayed: no keep-alive byte
}

TEST_F(MySocketTest, DestroyedWhileRegisteringSendsAndReportsNothingMore) {
  auto s = Make();
  clock.Advance(550);
  const auto before = port->Sent().size();
  // Sends at 0, 100, 200, 300, 400 and 500 ms. The socket then goes away in mid-interval, while
  // its next timer is still due.
  EXPECT_EQ(before, 6u);
  s.reset();
  // Far longer than the 20100 ms a registration lasts, so a timer left behind would have fired
  // into the destroyed socket or reported an end.
  clock.Advance(120000);
  EXPECT_EQ(port->Sent().size(), before);
  EXPECT_TRUE(ended.empty());
}

TEST_F(MySocketTest, FailedOpenSendsNothingAndReportsOnce) {
  port->openError = "proxy refused";
  auto s = Make();
  // A minute without any send or second report shows that a port that failed to open is not tried
  // again.
  clock.Advance(60000);
  EXPECT_TRUE(port->Sent().empty());
  EXPECT_EQ(ended, std::vector<bool>{false});
  EXPECT_FALSE(s->Usable());
}

TEST_F(MySocketTest, AServerNameIsResolvedOffTheUiThreadBeforeRegistering) {
  auto s = Make("localhost");
  EXPECT_TRUE(port->Sent().empty());
  // The resolver finishes on another thread at a time the manual clock knows nothing of, so the
  // test waits until the result is queued. RunPending then delivers it on this thread, and the
  // registration follows from there.
  ASSERT_TRUE(ui.WaitForPending());
  ui.RunPending();
  auto sent = port->Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(To(sent[0]), (TEndpoint{"127.0.0.1", kMediaServer.Port}));
}

TEST_F(MySocketTest, KeepAliveByteGoesToTheDirectEndpointOnlyInDirectMode) {
  auto s = Direct();
  clock.Advance(30000);
  auto keep = SentOfCode(cmdPeerKeepAlive, false);
  ASSERT_EQ(keep.size(), 1u);
  EXPECT_EQ(keep[0].bytes.size(), 1u);
  EXPECT_EQ(To(keep[0]), kPeerPublic);
  // The socket keeps registering with the server after the switch, so the server still knows where
  // to find it; the single byte to the peer comes in addition.
  EXPECT_EQ(SentOfCode(cmdUdpRegister, true).size(), 1u);
}

// ---- Hole punching ----

TEST_F(MySocketTest, ConnectSendsThreeDirectThenThreeRelayedRequests) {
  auto s = Registered();
  const Millis t0 = clock.NowMs();
  s->Connect();
  // Connect itself just starts the script. The first request leaves 50 ms later, from a timer.
  EXPECT_TRUE(port->Sent().empty());
  clock.Advance(400);
  auto sent = SentOfCode(cmdPunchRequest, false);
  auto relayed = SentOfCode(cmdPunchRequest, true);
  ASSERT_EQ(sent.size(), 3u);
  ASSERT_EQ(relayed.size(), 3u);
  // Three direct requests 50 ms apart, a pause of 70 ms after the last, then three relayed ones 50
  // ms apart. All six are out by 320 ms, and the 400 ms above leave room for a seventh to show up.
  const Millis directAt[] = {50, 100, 150};
  const Millis relayedAt[] = {220, 270, 320};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(sent[i].at - t0, directAt[i]);
    // 1 code byte and a record of 68: two ids of 4 and three endpoints of 20. The relayed form
    // adds the 8 marker bytes and makes 77.
    EXPECT_EQ(sent[i].bytes.size(), 69u);
    EXPECT_EQ(To(sent[i]), kPeerLocal);
    EXPECT_EQ(relayed[i].at - t0, relayedAt[i]);
    EXPECT_EQ(relayed[i].bytes.size(), 77u);
    EXPECT_EQ(To(relayed[i]), kMediaServer);
    const SentDatagram &r = relayed[i];
    // The record names the receiver first, then the sender, the receiver's public endpoint, and
    // the sender's local and public endpoints. The other side can start probing from this record
    // alone.
    EXPECT_EQ(IntAt(r, 9), kPeer);
    EXPECT_EQ(IntAt(r, 9 + 4), kOwn);
    EXPECT_EQ(TextAt(r, 9 + 8), kPeerPublic.IP);
    EXPECT_EQ(IntAt(r, 9 + 24), kPeerPublic.Port);
    EXPECT_EQ(TextAt(r, 9 + 28), "192.0.2.2");
    EXPECT_EQ(IntAt(r, 9 + 44), 40000);
    EXPECT_EQ(TextAt(r, 9 + 48), "203.0.113.2");
    EXPECT_EQ(IntAt(r, 9 + 64), 41000);
  }
  EXPECT_EQ(port->Sent().size(), 6u);
}

TEST_F(MySocketTest, ConnectInDirectModeSendsNothing) {
  auto s = Direct();
  s->Connect();
  // Longer than the whole script, whose last request would leave at 320 ms.
  clock.Advance(500);
  EXPECT_TRUE(SentOfCode(cmdPunchRequest, false).empty());
  EXPECT_TRUE(SentOfCode(cmdPunchRequest, true).empty());
}

TEST_F(MySocketTest, ConnectRequestFromThePeerProbesBothEndpointsThenNotifies) {
  // The inviting side hears the peer's request before the reply that names
  // its endpoints: the request fills them.
  auto s = Make();
  Reply(kOwn, "203.0.113.2", 41000);
  port->ClearSent();
  // The addresses differ from kPeerLocal and kPeerPublic, so the endpoints found afterwards can
  // have come from this request alone.
  TPunchRequest r{kOwn, kPeer, "203.0.113.2", 41000, "198.51.100.7", 5007, "203.0.113.7", 6007};
  const Millis t0 = clock.NowMs();
  Inject(Datagram(cmdPunchRequest, r), kMediaServer);
  EXPECT_EQ(s->PeerLocal(), (TEndpoint{"198.51.100.7", 5007}));
  EXPECT_EQ(s->PeerPublic(), (TEndpoint{"203.0.113.7", 6007}));
  clock.Advance(200);
  auto sent = port->Sent();
  ASSERT_EQ(sent.size(), 3u);
  // 1 code byte and 28 of body: two ids and one endpoint, the one being probed. The peer can tell
  // from it which of its endpoints was reached.
  EXPECT_EQ(sent[0].bytes.size(), 29u);
  EXPECT_EQ(sent[0].bytes[0], cmdPunchProbe);
  EXPECT_EQ(To(sent[0]), (TEndpoint{"198.51.100.7", 5007}));
  EXPECT_EQ(TextAt(sent[0], 1 + 8), "198.51.100.7");
  EXPECT_EQ(sent[0].at, t0);
  EXPECT_EQ(sent[1].bytes.size(), 29u);
  EXPECT_EQ(To(sent[1]), (TEndpoint{"203.0.113.7", 6007}));
  EXPECT_EQ(IntAt(sent[1], 1 + 24), 6007);
  EXPECT_EQ(sent[1].at, t0 + 50);
  // The notice carries the same 28-byte body behind marker and code, 37 bytes in all. It goes
  // last, through the server, and asks the peer to probe from its side.
  EXPECT_EQ(sent[2].bytes.size(), 37u);
  EXPECT_EQ(sent[2].bytes[8], cmdPunchNotice);
  EXPECT_EQ(To(sent[2]), kMediaServer);
  EXPECT_EQ(TextAt(sent[2], 9 + 8), "203.0.113.7");
  EXPECT_EQ(sent[2].at, t0 + 100);
}

// A request may fill in an endpoint that is still empty but not change one that is known. It is
// taken or dropped as a whole: if one endpoint is wrong, the other is not stored either, and no
// probes go out.
TEST_F(MySocketTest, ConnectRequestNamingOtherEndpointsThanTheHandshakesIsDropped) {
  const TEndpoint elsewhere{"203.0.113.99", 9999};
  struct Case {
    const char *name;
    TEndpoint knownLocal, knownPublic; // what the handshake told
    TEndpoint local, pub;              // what the request names
    bool taken;
    TEndpoint wantLocal, wantPublic;
  } cases[] = {
      {"both the same", kPeerLocal, kPeerPublic, kPeerLocal, kPeerPublic, true, kPeerLocal,
       kPeerPublic},
      {"another public", kPeerLocal, kPeerPublic, kPeerLocal, elsewhere, false, kPeerLocal,
       kPeerPublic},
      {"another local", kPeerLocal, kPeerPublic, elsewhere, kPeerPublic, false, kPeerLocal,
       kPeerPublic},
      {"both others", kPeerLocal, kPeerPublic, elsewhere, elsewhere, false, kPeerLocal,
       kPeerPublic},
      {"fills the empty public",
       kPeerLocal,
       {},
       kPeerLocal,
       kPeerPublic,
       true,
       kPeerLocal,
       kPeerPublic},
      {"fills nothing when it also changes the local",
       kPeerLocal,
       {},
       elsewhere,
       kPeerPublic,
       false,
       kPeerLocal,
       {}},
      {"an empty field changes nothing",
       kPeerLocal,
       kPeerPublic,
       {},
       kPeerPublic,
       true,
       kPeerLocal,
       kPeerPublic},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Make();
    Reply(kOwn, "203.0.113.2", 41000);
    s->SetPeerLocal(c.knownLocal);
    s->SetPeerPublic(c.knownPublic);
    port->ClearSent();
    const auto before = s->Drops(cmdPunchRequest);
    TPunchRequest r{kOwn,       kPeer,        "203.0.113.2", 41000,
                    c.local.IP, c.local.Port, c.pub.IP,      c.pub.Port};
    Inject(Datagram(cmdPunchRequest, r), kMediaServer);
    // Taken requests probe at 0 and 50 ms and send the notice at 100, so 200 ms are enough for
    // whatever a case may send.
    clock.Advance(200);
    EXPECT_EQ(s->PeerLocal(), c.wantLocal);
    EXPECT_EQ(s->PeerPublic(), c.wantPublic);
    EXPECT_EQ(s->Drops(cmdPunchRequest), before + (c.taken ? 0 : 1));
    // Taken: probes go to the endpoints as they now stand; dropped: none.
    const auto probes = SentOfCode(cmdPunchProbe, false);
    EXPECT_EQ(probes.size(), c.taken ? 2u : 0u);
    for (const SentDatagram &p : probes) {
      EXPECT_NE(To(p), elsewhere);
    }
  }
}

TEST_F(MySocketTest, ProbeIsAnsweredToItsSourceThenRelayed) {
  auto s = Registered();
  // A NAT may give the peer another port than the server saw. The answer must go to the port the
  // probe really came from, since that is the one that is open.
  const TEndpoint source{kPeerPublic.IP, 6600}; // the peer's NAT, another port
  TPunchProbe p{kOwn, kPeer, "203.0.113.2", 41000};
  const Millis t0 = clock.NowMs();
  Inject(Datagram(cmdPunchProbe, p), source);
  clock.Advance(100);
  auto sent = port->Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(To(sent[0]), source);
  EXPECT_EQ(sent[0].bytes.size(), 69u);
  EXPECT_EQ(sent[0].bytes[0], cmdPunchReply);
  // The reply first repeats the endpoint the probe was sent to and then gives the source as seen
  // here. The prober learns from it which endpoint works and how it looks from outside.
  EXPECT_EQ(TextAt(sent[0], 1 + 28), "203.0.113.2");
  EXPECT_EQ(IntAt(sent[0], 1 + 44), 41000);
  EXPECT_EQ(TextAt(sent[0], 1 + 48), source.IP);
  EXPECT_EQ(IntAt(sent[0], 1 + 64), source.Port);
  EXPECT_EQ(sent[0].at, t0);
  EXPECT_EQ(sent[1].bytes.size(), 77u);
  EXPECT_EQ(To(sent[1]), kMediaServer);
  EXPECT_EQ(sent[1].at, t0 + 50);
  // The same 68-byte record, relayed whole.
  EXPECT_TRUE(
      std::equal(sent[0].bytes.begin() + 1, sent[0].bytes.end(), sent[1].bytes.begin() + 9));
  // Being probed shows that the peer can reach this side, not the reverse. The switch waits for a
  // reply to one of the socket's own probes.
  EXPECT_TRUE(s->Relayed());
}

TEST_F(MySocketTest, FirstProbeReplySwitchesToDirectAndConfirms) {
  auto s = Registered();
  TPunchProbe notice{kOwn, kPeer, "203.0.113.2", 41000};
  Inject(Datagram(cmdPunchNotice, notice), kMediaServer);
  clock.Advance(50);
  port->ClearSent();
  const TEndpoint source{"203.0.113.6", 6001};
  // The reply names the local endpoint but arrives from another one. The socket takes the named
  // endpoint as its direct one and sends the confirmation to the source.
  TPunchReply r = ReplyNaming(kPeerLocal);
  r.ObservedIP = "203.0.113.2";
  // Differs from the registered port 41000, so the confirmation below shows whether it repeats
  // what the peer observed or the server's answer.
  r.ObservedPort = 41999;
  Inject(Datagram(cmdPunchReply, r), source);
  EXPECT_FALSE(s->Relayed());
  EXPECT_EQ(s->Direct(), kPeerLocal);
  auto sent = port->Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(To(sent[0]), source);
  EXPECT_EQ(sent[0].bytes.size(), 69u);
  EXPECT_EQ(TextAt(sent[0], 1 + 28), "203.0.113.2");
  EXPECT_EQ(IntAt(sent[0], 1 + 44), 41999);
  EXPECT_EQ(TextAt(sent[0], 1 + 48), source.IP);
  EXPECT_EQ(IntAt(sent[0], 1 + 64), source.Port);
  // A second reply changes nothing.
  Inject(Datagram(cmdPunchReply, ReplyNaming(kPeerPublic)), kPeerPublic);
  EXPECT_EQ(s->Direct(), kPeerLocal);
  EXPECT_EQ(port->Sent().size(), 1u);
}

// In each case the reply comes from the peer's known public endpoint, so what keeps the socket
// relayed is the content or the timing and not the source check.
TEST_F(MySocketTest, ProbeRepliesThatMustNotSwitch) {
  struct Case {
    const char *name;
    bool probeFirst;
    std::int32_t sender;
    TEndpoint reached;
  } cases[] = {
      {"nothing probed yet", false, kPeer, kPeerPublic},
      {"another sender id", true, 10003, kPeerPublic},
      {"an endpoint not probed", true, kPeer, kStranger},
      {"a text that is no address", true, kPeer, TEndpoint{"peer.example", kPeerPublic.Port}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Registered();
    if (c.probeFirst) {
      TPunchProbe notice{kOwn, kPeer, "203.0.113.2", 41000};
      Inject(Datagram(cmdPunchNotice, notice), kMediaServer);
      clock.Advance(50);
    }
    port->ClearSent();
    Inject(Datagram(cmdPunchReply, ReplyNaming(c.reached, c.sender)), kPeerPublic);
    EXPECT_TRUE(s->Relayed());
    EXPECT_TRUE(port->Sent().empty());
  }
}

// ---- Sources and lengths ----

TEST_F(MySocketTest, DatagramsFromStrangersReachNothing) {
  auto s = Registered();
  TPunchRequest req{kOwn, kPeer, "203.0.113.2", 41000, "198.51.100.7", 5007, "203.0.113.7", 6007};
  TBandwidthProbe echo{static_cast<std::uint32_t>(clock.NowMs()), s->StartTick(), {}};
  TPunchProbe notice{kOwn, kPeer, "203.0.113.2", 41000};
  Bytes audio(1013, 0);
  audio[0] = cmdAudioBlock;
  Bytes ack(1 + kFileAckBody, 0);
  ack[0] = cmdFileAck;
  const Bytes datagrams[] = {Datagram(cmdPunchRequest, req), Datagram(cmdBandwidthProbe, echo),
                             Datagram(cmdPunchNotice, notice), audio, ack};
  for (const Bytes &d : datagrams) {
    Inject(d, kStranger);
  }
  // Gives a probe that a wrongly accepted request or notice would have scheduled the time to
  // appear in the log.
  clock.Advance(200);
  EXPECT_EQ(s->PeerLocal(), kPeerLocal);
  EXPECT_TRUE(rates.empty());
  EXPECT_EQ(sink.Total(), 0u);
  EXPECT_TRUE(SentOfCode(cmdPunchProbe, false).empty());
  EXPECT_EQ(s->Drops(cmdPunchRequest), 1u);
  EXPECT_EQ(s->Drops(cmdAudioBlock), 1u);
  EXPECT_EQ(s->Drops(cmdFileAck), 1u);
  // The same audio block from the peer's endpoint, or relayed by the server.
  Inject(audio, kPeerPublic);
  Inject(audio, kMediaServer);
  EXPECT_EQ(sink.audio.size(), 2u);
}

TEST_F(MySocketTest, AProbeSourceMayThenSendMedia) {
  auto s = Registered();
  const TEndpoint natPort{"203.0.113.6", 6123};
  Bytes audio(1013, 0);
  audio[0] = cmdAudioBlock;
  // The same block is injected before and after the probe. The first is discarded and not kept for
  // later; from the probe on, its source is accepted for media.
  Inject(audio, natPort);
  EXPECT_EQ(sink.audio.size(), 0u);
  TPunchProbe p{kOwn, kPeer, "203.0.113.2", 41000};
  Inject(Datagram(cmdPunchProbe, p), natPort);
  Inject(audio, natPort);
  EXPECT_EQ(sink.audio.size(), 1u);
}

// A new port is accepted on an address that belongs to the peer, but not a new address. Otherwise
// anyone who knows the two ids could become a source by probing.
TEST_F(MySocketTest, AProbeFromAnotherAddressIsNeitherAnsweredNorASource) {
  auto s = Registered();
  Bytes audio(1013, 0);
  audio[0] = cmdAudioBlock;
  for (const TEndpoint &from : {TEndpoint{"203.0.113.66", 6600}, TEndpoint{"127.0.0.2", 6000}}) {
    SCOPED_TRACE(from.IP);
    TPunchProbe p{kOwn, kPeer, "203.0.113.2", 41000};
    Inject(Datagram(cmdPunchProbe, p), from);
    clock.Advance(100);
    EXPECT_TRUE(port->Sent().empty());
    Inject(audio, from);
    EXPECT_EQ(sink.audio.size(), 0u);
  }
  EXPECT_EQ(s->Drops(cmdPunchProbe), 2u);
  EXPECT_EQ(s->Drops(cmdAudioBlock), 2u);
}

TEST_F(MySocketTest, ANinthProbeSourceIsNeitherAnsweredNorHeard) {
  auto s = Registered();
  Bytes audio(1013, 0);
  audio[0] = cmdAudioBlock;
  TPunchProbe p{kOwn, kPeer, "203.0.113.2", 41000};
  // Ports 7001 to 7008 are learned as sources and 7009 finds the list full. The peer's own
  // endpoint takes no place in that list, which is why it is still answered at the end.
  for (std::int32_t i = 1; i <= 9; ++i) {
    SCOPED_TRACE(i);
    const TEndpoint natPort{kPeerPublic.IP, 7000 + i};
    port->ClearSent();
    Inject(Datagram(cmdPunchProbe, p), natPort);
    // Lets the relayed copy, due 50 ms after the direct answer, go out in this round. Left
    // pending, it would land in the log of the next round and break the check that the ninth is
    // met with silence.
    clock.Advance(100);
    const auto answers = SentOfCode(cmdPunchReply, false);
    const auto audioBefore = sink.audio.size();
    Inject(audio, natPort);
    if (i <= 8) {
      ASSERT_EQ(answers.size(), 1u);
      EXPECT_EQ(To(answers[0]), natPort);
      EXPECT_EQ(sink.audio.size(), audioBefore + 1);
    } else {
      EXPECT_TRUE(port->Sent().empty());
      EXPECT_EQ(sink.audio.size(), audioBefore);
    }
  }
  // The first eight stay heard, and the peer's told endpoint answers still.
  Inject(audio, TEndpoint{kPeerPublic.IP, 7001});
  // Eight blocks from the loop and the one just injected.
  EXPECT_EQ(sink.audio.size(), 9u);
  port->ClearSent();
  Inject(Datagram(cmdPunchProbe, p), kPeerPublic);
  EXPECT_EQ(SentOfCode(cmdPunchReply, false).size(), 1u);
}

TEST_F(MySocketTest, EveryKindOneByteShortOrLongIsDropped) {
  auto s = Registered();
  for (const MediaKind &k : MediaKinds()) {
    for (std::size_t body : {k.directBody, k.relayedBody}) {
      // A body of 0 means the kind has no checked body in this form. Chunked kinds vary in length
      // and have their own test.
      if (body == 0 || k.Chunked()) {
        continue;
      }
      SCOPED_TRACE(static_cast<int>(k.code));
      const auto before = s->Drops(k.code);
      // The body length leaves out the code byte, so the right size is body + 1. These two are one
      // byte less and one byte more; for a body of 28 they are 28 and 30 where 29 would be
      // accepted.
      for (std::size_t size : {body, body + 2}) {
        Bytes d(size, 0);
        d[0] = k.code;
        Inject(d, kMediaServer);
      }
      EXPECT_EQ(s->Drops(k.code), before + 2);
    }
  }
  EXPECT_EQ(sink.Total(), 0u);
  EXPECT_EQ(s->OwnPublic(), (TEndpoint{"203.0.113.2", 41000}));
}

TEST_F(MySocketTest, ChunksWithBadLengthsAreDroppedGoodOnesHandedOn) {
  auto s = Registered();
  // The length in the header must match the data and the whole must fit a media datagram. Code and
  // header take 61 bytes, so 1987 of data makes 2048 and passes, while 2048 of data makes 2109 and
  // is dropped.
  struct Case {
    std::int32_t length;
    std::size_t data;
    bool handed;
  } cases[] = {{-1, 0, false},
               {2049, 2049, false},
               {100, 99, false},
               {100, 100, true},
               {2048, 2048, false} /* longer than a media datagram */,
               {1987, 1987, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.length);
    TVideoChunkHeader h;
    h.ChunkLength = c.length;
    h.ChunkCount = 1;
    h.ChunkIndex = 1;
    Bytes d = Datagram(cmdVideoChunk, h);
    d.resize(d.size() + c.data, 0x42);
    const auto before = sink.video.size();
    Inject(d, kPeerPublic);
    EXPECT_EQ(sink.video.size() - before, c.handed ? 1u : 0u);
    if (c.handed) {
      EXPECT_EQ(sink.video.back().second.size(), c.data);
    }
  }
}

TEST_F(MySocketTest, AudioBlocksOfEitherFormGiveTheFirst1012BodyBytes) {
  auto s = Registered();
  // 1013 is the code and a body of 1012; 1033 has 20 more at the end, where the relayed form
  // carries the destination. The sink must see the same 1012 bytes for both.
  for (std::size_t size : {1013u, 1033u}) {
    Bytes d(size, 0);
    d[0] = cmdAudioBlock;
    for (std::size_t i = 1; i < size; ++i) {
      d[i] = static_cast<std::uint8_t>(i);
    }
    Inject(d, kMediaServer);
    ASSERT_FALSE(sink.audio.empty());
    ASSERT_EQ(sink.audio.back().size(), 1012u);
    EXPECT_TRUE(std::equal(d.begin() + 1, d.begin() + 1013, sink.audio.back().begin()));
  }
}

TEST_F(MySocketTest, KeepAliveVideoParamsAndUnknownCodesAreDropped) {
  auto s = Registered();
  Inject(Bytes{cmdPeerKeepAlive}, kPeerPublic);
  Inject(Datagram(cmdVideoParams, TVideoViewParams{}), kPeerPublic);
  Inject(Bytes{99, 1, 2, 3}, kPeerPublic);
  // An empty datagram has no code to count a drop under, so the test asks just that it reaches no
  // handler.
  Inject(Bytes{}, kPeerPublic);
  EXPECT_EQ(s->Drops(cmdPeerKeepAlive), 1u);
  EXPECT_EQ(s->Drops(cmdVideoParams), 1u);
  EXPECT_EQ(s->Drops(99), 1u);
  EXPECT_EQ(sink.Total(), 0u);
}

TEST_F(MySocketTest, ScreenDatagramsReachTheirHandlers) {
  auto s = Registered();
  TScreenChunkHeader h;
  h.FrameLength = 5;
  h.ChunkLength = 5;
  Bytes chunk = Datagram(cmdScreenChunk, h);
  chunk.insert(chunk.end(), {1, 2, 3, 4, 5});
  Inject(chunk, kPeerPublic);
  // A screen chunk whose frame and chunk lengths are both 0 is taken as a request to send again.
  // It goes to ScreenResend like a real resend datagram, hence one chunk and two resends below.
  h.FrameLength = 0;
  h.ChunkLength = 0;
  Inject(Datagram(cmdScreenChunk, h), kPeerPublic);
  Inject(Datagram(cmdScreenResend, h), kPeerPublic);
  ASSERT_EQ(sink.screen.size(), 1u);
  EXPECT_EQ(sink.screen[0].second, (Bytes{1, 2, 3, 4, 5}));
  EXPECT_EQ(sink.resend.size(), 2u);
}

// ---- Chunking ----

struct ChunkCase {
  std::int32_t chunkSize;
  std::size_t frame;
  std::vector<std::size_t> chunks;
};

const ChunkCase kChunkCases[] = {
    {1024, 0, {}},
    {1024, 1, {1}},
    {1024, 1024, {1024}},
    {1024, 1025, {1024, 1}},
    {1024, 3072, {1024, 1024, 1024}},
    {512, 1025, {512, 512, 1}},
    {512, 0, {}},
};

// Neighbouring bytes differ, so a chunk cut one byte off its place fails the comparison with the
// frame.
Bytes Frame(std::size_t size) {
  Bytes f(size);
  for (std::size_t i = 0; i < size; ++i) {
    f[i] = static_cast<std::uint8_t>(i * 7);
  }
  return f;
}

TEST_F(MySocketTest, VideoFramesInChunksRelayed) {
  for (const ChunkCase &c : kChunkCases) {
    SCOPED_TRACE(::testing::Message() << c.chunkSize << "/" << c.frame);
    auto s = Registered();
    s->SetChunkSize(c.chunkSize);
    waits.clear();
    TVideoChunkHeader h;
    h.SenderId = kOwn;
    h.FrameNumber = 7;
    const Bytes frame = Frame(c.frame);
    EXPECT_TRUE(s->SendVideoFrame(h, frame));
    auto sent = port->Sent();
    ASSERT_EQ(sent.size(), c.chunks.size());
    std::vector<Millis> expectWaits;
    std::size_t offset = 0;
    for (std::size_t i = 0; i < sent.size(); ++i) {
      const SentDatagram &d = sent[i];
      // 8 marker bytes, 1 code byte and a header of 60 come before the data. The count, the index
      // from 1, the lengths and the destination are filled in by the socket; the frame number 7 is
      // the caller's.
      EXPECT_EQ(d.bytes.size(), 69 + c.chunks[i]);
      EXPECT_EQ(To(d), kMediaServer);
      EXPECT_EQ(d.bytes[8], cmdVideoChunk);
      EXPECT_EQ(IntAt(d, 9 + 8), static_cast<std::int32_t>(c.chunks.size()));
      EXPECT_EQ(IntAt(d, 9 + 12), static_cast<std::int32_t>(i + 1));
      EXPECT_EQ(IntAt(d, 9 + 16), static_cast<std::int32_t>(c.chunks[i]));
      EXPECT_EQ(IntAt(d, 9 + 20), static_cast<std::int32_t>(c.frame));
      EXPECT_EQ(IntAt(d, 9 + 32), 7);
      EXPECT_EQ(TextAt(d, 9 + 37), kPeerPublic.IP);
      EXPECT_EQ(IntAt(d, 9 + 56), kPeerPublic.Port);
      EXPECT_TRUE(std::equal(d.bytes.begin() + 69, d.bytes.end(), frame.begin() + offset));
      offset += c.chunks[i];
      // A full chunk costs a wait of 10 and then one of 5, a shorter one just the 5. A frame of
      // 1025 in chunks of 1024 gives 10, 5, 5.
      if (c.chunks[i] == static_cast<std::size_t>(c.chunkSize)) {
        expectWaits.push_back(10);
      }
      expectWaits.push_back(5);
    }
    EXPECT_EQ(waits, expectWaits);
  }
}

TEST_F(MySocketTest, VideoFramesInChunksDirect) {
  auto s = Direct();
  TVideoChunkHeader h;
  EXPECT_TRUE(s->SendVideoFrame(h, Frame(1025)));
  auto sent = port->Sent();
  ASSERT_EQ(sent.size(), 2u);
  // Without the marker a chunk has 61 bytes ahead of its data: 61 + 1024 = 1085 and 61 + 1 = 62.
  EXPECT_EQ(sent[0].bytes.size(), 1085u);
  EXPECT_EQ(sent[1].bytes.size(), 62u);
  EXPECT_EQ(sent[0].bytes[0], cmdVideoChunk);
  EXPECT_EQ(To(sent[0]), kPeerPublic);
  EXPECT_EQ(To(sent[1]), kPeerPublic);
}

TEST_F(MySocketTest, ScreenFramesGetOneEndMarkerFromThreeChunksOn) {
  for (bool direct : {false, true}) {
    for (std::size_t chunks : {1u, 2u, 3u, 4u}) {
      SCOPED_TRACE(::testing::Message() << (direct ? "direct " : "relayed ") << chunks);
      auto s = direct ? Direct() : Registered();
      waits.clear();
      TScreenChunkHeader h;
      // Makes the last chunk 10 bytes long: for 3 chunks the frame is 2058, sent as 1024, 1024 and
      // 10.
      const std::size_t size = (chunks - 1) * 1024 + 10;
      EXPECT_TRUE(s->SendScreenFrame(h, Frame(size)));
      auto sent = port->Sent();
      const std::size_t head = direct ? 57 : 65;
      const std::size_t at = direct ? 1 : 9;
      ASSERT_EQ(sent.size(), chunks >= 3 ? chunks + 1 : chunks);
      for (std::size_t i = 0; i < chunks; ++i) {
        EXPECT_EQ(sent[i].bytes.size(), head + (i + 1 == chunks ? 10 : 1024));
      }
      if (chunks >= 3) {
        // The marker is a header without data. It repeats the last index, with a chunk length of
        // 0, so a receiver must not take it for one more chunk.
        const SentDatagram &end = sent.back();
        EXPECT_EQ(end.bytes.size(), head);
        EXPECT_EQ(IntAt(end, at + 12), static_cast<std::int32_t>(chunks));
        EXPECT_EQ(IntAt(end, at + 8), static_cast<std::int32_t>(chunks));
        EXPECT_EQ(IntAt(end, at + 16), 0);
        EXPECT_EQ(To(end), To(sent[0]));
      }
      // One wait of 50 for each data chunk; the end marker adds none.
      EXPECT_EQ(waits, std::vector<Millis>(chunks, 50));
    }
  }
}

TEST_F(MySocketTest, ScreenFrameStopsWhenNoLongerWantedAndSendingStops) {
  auto s = Registered();
  int asked = 0;
  // The frame would take 4 chunks. The question is put before each one, the third answer is no,
  // and so two leave, without an end marker, and the call returns false.
  EXPECT_FALSE(s->SendScreenFrame(TScreenChunkHeader{}, Frame(4000), [&] { return ++asked < 3; }));
  EXPECT_EQ(port->Sent().size(), 2u);
  port->ClearSent();
  s->StopSending();
  EXPECT_FALSE(s->SendVideoFrame(TVideoChunkHeader{}, Frame(3000)));
  EXPECT_TRUE(port->Sent().empty());
}

TEST_F(MySocketTest, FileAndAudioSendersWriteTheDestinationWhenRelayed) {
  auto s = Registered();
  EXPECT_TRUE(s->SendAudio(Bytes(1000, 3)));
  // The sender id and the length take 8 bytes and the destination address starts at 1009, which
  // leaves room for 1001 bytes of sound. 1002 is refused rather than cut.
  EXPECT_FALSE(s->SendAudio(Bytes(1002, 3)));
  EXPECT_TRUE(s->SendFileChunk(Bytes(1448, 0xEE)));
  EXPECT_TRUE(s->SendFileChunkSmall(Bytes(664, 0xEE)));
  EXPECT_TRUE(s->SendFileAck(Bytes(136, 0xEE)));
  EXPECT_FALSE(s->SendFileAck(Bytes(137, 0xEE)));
  auto sent = port->Sent();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].bytes.size(), 1041u);
  EXPECT_EQ(IntAt(sent[0], 9), kOwn);
  EXPECT_EQ(IntAt(sent[0], 9 + 4), 1000);
  EXPECT_EQ(TextAt(sent[0], 9 + 1009), kPeerPublic.IP);
  EXPECT_EQ(IntAt(sent[0], 9 + 1028), kPeerPublic.Port);
  const std::size_t sizes[] = {1457, 673, 145};
  // Where the destination address sits in each of the three bodies. The socket writes over the
  // caller's bytes there; the 0xEE just before must survive, which shows that the write starts at
  // the right place.
  const std::size_t ips[] = {1428, 640, 108};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(sent[1 + i].bytes.size(), sizes[i]);
    EXPECT_EQ(TextAt(sent[1 + i], 9 + ips[i]), kPeerPublic.IP);
    EXPECT_EQ(sent[1 + i].bytes[9 + ips[i] - 1], 0xEE);
  }
  port->ClearSent();
  auto d = Direct();
  EXPECT_TRUE(d->SendAudio(Bytes(1000, 3)));
  EXPECT_TRUE(d->SendFileChunk(Bytes(1448, 0xEE)));
  sent = port->Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].bytes.size(), 1013u);
  EXPECT_EQ(sent[1].bytes.size(), 1449u);
  EXPECT_EQ(sent[1].bytes[1 + 1428], 0xEE); // direct: the body as it stands
}

// ---- Rate ----

class MySocketRateTest : public MySocketTest {
protected:
  // Plays the server returning a probe. The send tick gives the round trip, and the start tick
  // tells whether this socket sent it.
  void Echo(TMySocket &s, std::uint32_t sendTick, std::uint32_t startTick) {
    TBandwidthProbe p{sendTick, startTick, {}};
    Inject(Datagram(cmdBandwidthProbe, p), kMediaServer);
    (void)s;
  }
};

TEST_F(MySocketRateTest, RoundTripGivesTheRateText) {
  // The rate is 1792000 divided by the round trip: 1792 ms gives 1000, and 700 ms gives 2560,
  // which is 2.5 K and rounds to the even 2. A round trip of 0 gives the same text as 1, so it
  // must not end in a division by zero.
  struct Case {
    std::uint32_t rtt;
    const char *text;
  } cases[] = {{1792, "1000bps"}, {1000, "2Kbps"}, {700, "2Kbps"}, {1, "2Mbps"}, {0, "2Mbps"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.rtt);
    rates.clear();
    auto s = Registered();
    const auto now = static_cast<std::uint32_t>(clock.NowMs());
    Echo(*s, now - c.rtt, s->StartTick());
    ASSERT_EQ(rates.size(), 1u);
    EXPECT_EQ(rates[0], c.text);
  }
}

TEST_F(MySocketRateTest, AnotherSocketsEchoMovesTheRingButStoresNothing) {
  auto s = Registered();
  const auto now = static_cast<std::uint32_t>(clock.NowMs());
  Echo(*s, now - 1000, s->StartTick() + 1);
  EXPECT_TRUE(rates.empty()); // no slot holds a value: nothing shown
  Echo(*s, now - 1792, s->StartTick());
  ASSERT_EQ(rates.size(), 1u);
  EXPECT_EQ(rates[0], "1000bps");
  // The ring moved on: after 59 more foreign echoes the next own echo lands
  // on the stored slot again and replaces it.
  for (int i = 0; i < 59; ++i) {
    Echo(*s, now, s->StartTick() + 1);
  }
  EXPECT_EQ(rates.back(), "1000bps");
  Echo(*s, now - 1000, s->StartTick());
  EXPECT_EQ(rates.back(), "2Kbps");
  // The average over the slots that hold a value: (1792 + 1792000) / 2.
  Echo(*s, now - 1, s->StartTick());
  EXPECT_EQ(rates.back(), "876Kbps");
}

TEST_F(MySocketRateTest, RoundTripAcrossTheTickWrap) {
  // Puts the clock 50 below the largest 32-bit tick. After 1792 ms the tick has wrapped to 1741,
  // and unsigned subtraction still gives 1792.
  clock.Advance(std::numeric_limits<std::uint32_t>::max() - 100000 - 50);
  auto s = Registered();
  const auto sendTick = static_cast<std::uint32_t>(clock.NowMs());
  clock.Advance(1792);
  EXPECT_LT(static_cast<std::uint32_t>(clock.NowMs()), sendTick); // wrapped
  Echo(*s, sendTick, s->StartTick());
  ASSERT_FALSE(rates.empty());
  EXPECT_EQ(rates.back(), "1000bps");
}

// The unit changes at 1024, and halves round to the even number. The unit is chosen after
// rounding: 1048064 is 1023.5 K, becomes 1024 K and so moves up to 1 M, while 1047552 is exactly
// 1023 K and stays.
TEST(MySocketRateText, Boundaries) {
  EXPECT_EQ(TMySocket::RateText(1023), "1023bps");
  EXPECT_EQ(TMySocket::RateText(1024), "1Kbps");
  EXPECT_EQ(TMySocket::RateText(1536), "2Kbps"); // 1.5 to even
  EXPECT_EQ(TMySocket::RateText(2560), "2Kbps"); // 2.5 to even
  // 1023.5 K rounds to 1024 K, which is shown as 1 M.
  EXPECT_EQ(TMySocket::RateText(1048064), "1Mbps");
  EXPECT_EQ(TMySocket::RateText(1047552), "1023Kbps");
}

} // namespace
} // namespace zarvelin::testing
