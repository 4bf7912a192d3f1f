/*
 * Drives the module's UDP transport with hand-built datagrams and reads what it sends in return on
 * loopback sockets that play the server and the peer's LAN and public endpoints. Most input skips
 * the network and goes straight into the transport with a chosen source address, while output
 * travels over real sockets. Delayed sends wait for the manual clock, so a test drains a socket to
 * show silence, advances the clock, then reads the datagram that has come due. Media the transport
 * accepts show up as lines in the recording sessions fake.
 */
#include "controls/quillet/tests/quillet_test_support.h"

#include "controls/quillet/quillet_handlers.h"
#include "shared/base/record.h"
#include "shared/protocol/media_datagrams.h"

namespace zarvelin::quillet::testing {
namespace {

constexpr std::int32_t kPeerId = 77;

// The command code lands in byte 0 and the record starts at byte 1. Tests use this form for input
// from the server too; what the module sends through the server has eight more bytes in front, so
// there the code is at 8 and the record at 9.
template <class R> Bytes Direct(std::uint8_t code, const R &r) {
  return FrameDatagram(MediaForm::Direct, code, EncodeRecord(r));
}

// A session's packet builder towards a peer whose LAN endpoint is `lan_`
// and public endpoint `pub_` (two loopback sockets).
class QuilletTransportTest : public QuilletFixture {
protected:
  void SetUp() override {
    QuilletFixture::SetUp();
    Module().SetOwnId(kWebVisitor);
    // Throws away whatever the module sent while starting, so that the count below covers the
    // packet builder alone.
    server_.Drain();
    sock_ = std::make_unique<TMySocket>(Module().Transport(), kPeerId);
    auto regs = server_.Drain();
    EXPECT_EQ(regs.size(), 3u); // a new packet builder registers three times
    // The endpoints are set after the builder exists, because a new builder leaves the session
    // with empty ones.
    T().SetPeerLan(lan_.Endpoint());
    T().SetPeerPublic(pub_.Endpoint());
  }
  QuilletTransport &T() { return Module().Transport(); }
  UdpEndpointText ServerEp() { return server_.Endpoint(); }
  // Calls the transport on the test's own thread without a socket, so `from` can be an address no
  // test socket is bound to, such as 127.0.0.2.
  void Receive(const Bytes &d, const UdpEndpointText &from) { T().DataReceived(d, from); }

  // Names the same two endpoints SetUp gave the session, which is why it is accepted as it stands;
  // tests change one field to get a request that must be ignored.
  TPunchRequest RequestFromPeer() {
    TPunchRequest r;
    r.ReceiverId = kWebVisitor;
    r.SenderId = kPeerId;
    r.LocalIP = "127.0.0.1";
    r.LocalPort = lan_.Port();
    r.PublicIP = "127.0.0.1";
    r.PublicPort = pub_.Port();
    return r;
  }
  // The peer's 172 arrives through the server: probes to both endpoints and
  // a notice through the server follow.
  void PeerRequests() {
    Receive(Direct(cmdPunchRequest, RequestFromPeer()), ServerEp());
    // Covers the whole answer: the second probe is due at 50 ms and the notice at 100 ms.
    clock_.Advance(100);
  }
  // The path opens: the peer answers the probe that reached its LAN socket.
  void OpenDirectPath() {
    // The probes must go out first, since a reply naming an endpoint that was never probed is
    // ignored. The drains then remove those probes and the notice, so a test reads just what the
    // reply causes.
    PeerRequests();
    lan_.Drain();
    pub_.Drain();
    server_.Drain();
    TPunchReply r;
    r.ReceiverId = kWebVisitor;
    r.SenderId = kPeerId;
    r.ReachedIP = "127.0.0.1";
    r.ReachedPort = lan_.Port();
    r.ObservedIP = "127.0.0.1";
    r.ObservedPort = T().LocalPort();
    Receive(Direct(cmdPunchReply, r), lan_.Endpoint());
  }

  TestUdp lan_, pub_;
  std::unique_ptr<TMySocket> sock_;
};

TEST_F(QuilletTransportTest, ConnectSendsThreeDirectThenThreeRelayedRequests) {
  TUdpRegistration reply;
  reply.PublicIP = "10.1.2.3";
  reply.PublicPort = 5555;
  Receive(Direct(cmdUdpRegister, reply), ServerEp());
  sock_->Connect();
  for (int i = 0; i < 3; ++i) {
    // The drain waits in real time while the manual clock stands still, so a request sent ahead of
    // its 50 ms step would be caught here.
    EXPECT_TRUE(lan_.Drain(50).empty());
    clock_.Advance(50);
    auto d = lan_.Recv();
    ASSERT_TRUE(d);
    // One code byte and a 68-byte record; the relayed form below adds eight bytes and makes 77.
    ASSERT_EQ(d->bytes.size(), 69u);
    auto r = RecordAt<TPunchRequest>(d->bytes, 1);
    EXPECT_EQ(r.ReceiverId, kPeerId);
    EXPECT_EQ(r.SenderId, kWebVisitor);
    EXPECT_EQ(r.PublicIP, "10.1.2.3"); // the latest registration reply
    EXPECT_EQ(r.PublicPort, 5555);
    EXPECT_EQ(r.LocalPort, T().LocalPort());
  }
  // The direct requests went at 50, 100 and 150 ms. At 170 ms the server must still have nothing;
  // the relayed ones follow at 220, 270 and 320 ms.
  clock_.Advance(20);
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(server_.Drain(50).empty());
    clock_.Advance(50);
    auto d = server_.Recv();
    ASSERT_TRUE(d);
    ASSERT_EQ(d->bytes.size(), 77u);
    EXPECT_EQ(d->bytes[8], cmdPunchRequest);
    auto r = RecordAt<TPunchRequest>(d->bytes, 9);
    // A relayed request also carries the peer's public port as its destination.
    EXPECT_EQ(r.DestPort, pub_.Port());
  }
  EXPECT_TRUE(lan_.Drain(50).empty());
}

// Pins the order and pace of the answer: the LAN probe at once, the public probe at 50 ms, the
// notice through the server at 100 ms.
TEST_F(QuilletTransportTest, PeersRequestIsAnsweredByProbesAndANotice) {
  Receive(Direct(cmdPunchRequest, RequestFromPeer()), ServerEp());
  auto a = lan_.Recv();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->bytes.size(), 29u);
  EXPECT_TRUE(pub_.Drain(50).empty());
  clock_.Advance(50);
  auto b = pub_.Recv();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->bytes.size(), 29u);
  clock_.Advance(50);
  auto n = server_.Recv();
  ASSERT_TRUE(n);
  EXPECT_EQ(n->bytes.size(), 37u);
  EXPECT_EQ(n->bytes[8], cmdPunchNotice);
}

// Each request alters one endpoint, first the public port and then the LAN port, so a mismatch in
// either is enough to have the request dropped.
TEST_F(QuilletTransportTest, RequestNamingOtherEndpointsThanTheSessionsIsIgnored) {
  TestUdp forger;
  TPunchRequest forged = RequestFromPeer();
  forged.PublicPort = forger.Port();
  Receive(Direct(cmdPunchRequest, forged), ServerEp());
  forged = RequestFromPeer();
  forged.LocalPort = forger.Port();
  Receive(Direct(cmdPunchRequest, forged), ServerEp());
  // Runs past the 50 and 100 ms steps, so a delayed probe or notice would have gone out before the
  // checks.
  clock_.Advance(200);
  EXPECT_EQ(T().PeerLan(), lan_.Endpoint());
  EXPECT_EQ(T().PeerPublic(), pub_.Endpoint());
  EXPECT_TRUE(forger.Drain(50).empty());
  EXPECT_TRUE(lan_.Drain(50).empty());
  EXPECT_TRUE(pub_.Drain(50).empty());
  for (const Datagram &d : server_.Drain(50)) {
    EXPECT_NE(d.bytes[8], cmdPunchNotice);
  }
}

TEST_F(QuilletTransportTest, RequestFillsEndpointsTheSessionLeftEmpty) {
  // Replacing the builder clears the endpoints set in SetUp; the drain after it removes the new
  // builder's registrations.
  sock_ = std::make_unique<TMySocket>(Module().Transport(), kPeerId); // the inviter's: empty
  server_.Drain();
  PeerRequests();
  EXPECT_EQ(T().PeerLan(), lan_.Endpoint());
  EXPECT_EQ(T().PeerPublic(), pub_.Endpoint());
  EXPECT_EQ(lan_.Drain(50).size(), 1u);
  EXPECT_EQ(pub_.Drain(50).size(), 1u);
}

TEST_F(QuilletTransportTest, ProbesFromAnotherAddressOrANinthPortAreNotAnswered) {
  TPunchProbe p;
  p.ReceiverId = kWebVisitor;
  p.SenderId = kPeerId;
  p.TargetIP = "127.0.0.1";
  p.TargetPort = T().LocalPort();
  TAudioBlockDirect audio;
  audio.SenderId = kPeerId;
  audio.Length = 10;
  // Has the public endpoint's port but another host, so the address alone must rule it out.
  const UdpEndpointText elsewhere{"127.0.0.2", pub_.Port()};
  Receive(Direct(cmdPunchProbe, p), elsewhere);
  Receive(Direct(cmdAudioBlock, audio), elsewhere);
  EXPECT_EQ(T().ProbeSources(), 0u);
  EXPECT_TRUE(sessions_->Calls().empty());
  // Nine new ports of the peer's address: eight are answered and heard.
  TestUdp ports[9];
  for (int i = 0; i < 9; ++i) {
    SCOPED_TRACE(i);
    // The probe comes before the audio because an answered probe is what makes a new port heard.
    // The ninth port gets no answer, and its audio is dropped as well.
    Receive(Direct(cmdPunchProbe, p), ports[i].Endpoint());
    Receive(Direct(cmdAudioBlock, audio), ports[i].Endpoint());
    if (i < 8) {
      auto answer = ports[i].Recv();
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->bytes[0], cmdPunchReply);
    } else {
      EXPECT_FALSE(ports[i].Recv(100));
    }
  }
  EXPECT_EQ(T().ProbeSources(), 8u);
  EXPECT_EQ(sessions_->Calls().size(), 8u);
  // The clock stood still during the loop, so the relayed copies of the eight answers are still
  // pending, each due 50 ms after its direct one.
  clock_.Advance(100);
  int relayedAnswers = 0;
  for (const Datagram &d : server_.Drain(50)) {
    relayedAnswers += d.bytes[8] == cmdPunchReply ? 1 : 0;
  }
  EXPECT_EQ(relayedAnswers, 8);
}

TEST_F(QuilletTransportTest, PeersProbeIsAnsweredDirectlyThenRelayed) {
  TPunchProbe p;
  p.ReceiverId = kWebVisitor;
  p.SenderId = kPeerId;
  p.TargetIP = "127.0.0.1";
  p.TargetPort = T().LocalPort();
  Receive(Direct(cmdPunchProbe, p), pub_.Endpoint());
  auto d = pub_.Recv();
  ASSERT_TRUE(d);
  ASSERT_EQ(d->bytes.size(), 69u);
  auto r = RecordAt<TPunchReply>(d->bytes, 1);
  // The two ports mirror each other: the one the probe reached on this side, and the one it was
  // seen coming from.
  EXPECT_EQ(r.ReachedPort, T().LocalPort());
  EXPECT_EQ(r.ObservedPort, pub_.Port());
  EXPECT_TRUE(server_.Drain(50).empty());
  clock_.Advance(50);
  auto relayed = server_.Recv();
  ASSERT_TRUE(relayed);
  EXPECT_EQ(relayed->bytes.size(), 77u);
}

TEST_F(QuilletTransportTest, FirstReplyOpensTheDirectPathOnce) {
  OpenDirectPath();
  EXPECT_FALSE(T().Relayed());
  // The direct path is the endpoint the reply came from.
  EXPECT_EQ(T().Direct(), lan_.Endpoint());
  auto back = lan_.Recv();
  ASSERT_TRUE(back);
  ASSERT_EQ(back->bytes.size(), 69u);
  EXPECT_EQ(back->bytes[0], cmdPunchReply);
  auto r = RecordAt<TPunchReply>(back->bytes, 1);
  EXPECT_EQ(r.ReachedPort, T().LocalPort()); // the reply's observed endpoint
  EXPECT_EQ(r.ObservedPort, lan_.Port());    // where the reply came from
  // A second reply finds the path open: nothing.
  TPunchReply again;
  again.ReceiverId = kWebVisitor;
  again.SenderId = kPeerId;
  again.ReachedIP = "127.0.0.1";
  again.ReachedPort = lan_.Port();
  Receive(Direct(cmdPunchReply, again), lan_.Endpoint());
  EXPECT_TRUE(lan_.Drain(100).empty());
  // Media go direct, and the timer keeps the path open.
  std::vector<std::uint8_t> block(65, 1);
  sock_->SendAudio(block);
  auto audio = lan_.Recv();
  ASSERT_TRUE(audio);
  // The 65-byte block still makes a full 1013-byte datagram: the audio record has a fixed size,
  // and its length field tells how much of it counts.
  EXPECT_EQ(audio->bytes.size(), 1013u);
  // Empties the server's socket so that the next datagram read from it is the timer's
  // registration.
  server_.Drain();
  clock_.Advance(1000);
  auto keep = lan_.Recv();
  ASSERT_TRUE(keep);
  EXPECT_EQ(keep->bytes, Bytes{240});
  auto reg = server_.Recv();
  ASSERT_TRUE(reg);
  EXPECT_EQ(reg->bytes.size(), 53u);
  // A direct video frame: code, header, chunk.
  std::vector<std::uint8_t> frame(100, 7);
  sock_->SendVideoFrame(TVideoChunkHeader{}, frame);
  auto chunk = lan_.Recv();
  ASSERT_TRUE(chunk);
  // 1 code byte + 60 header bytes + 100 frame bytes.
  EXPECT_EQ(chunk->bytes.size(), 161u);
}

TEST_F(QuilletTransportTest, WithoutPunchingMediaStayRelayed) {
  std::vector<std::uint8_t> block(65, 1);
  sock_->SendAudio(block);
  auto d = server_.Recv();
  ASSERT_TRUE(d);
  // 8 + 1 + a 1032-byte record; the relayed block is 20 bytes larger than the direct one.
  EXPECT_EQ(d->bytes.size(), 1041u);
  EXPECT_EQ(d->bytes[8], cmdAudioBlock);
  TAudioBlockRelayed in;
  in.SenderId = kPeerId;
  in.Length = 65;
  Receive(Direct(cmdAudioBlock, in), ServerEp());
  // The session gets the datagram with its code byte, hence 1033 and not 1032.
  EXPECT_EQ(sessions_->Calls(), std::vector<std::string>{"AudioBlock 1033"});
}

TEST_F(QuilletTransportTest, VideoFramesAreCutIn1024ByteChunks) {
  struct Case {
    std::size_t frame;
    std::vector<std::size_t> sizes;
  };
  // Each chunk adds 69 bytes (8 + 1 + 60) to its share of the frame. 3000 bytes split into 1024,
  // 1024 and 952, giving 1093, 1093 and 1021; 1025 leaves one byte over, giving 70. An empty frame
  // sends nothing.
  const Case cases[] = {{3000, {1093, 1093, 1021}}, {1025, {1093, 70}}, {0, {}}};
  for (const Case &c : cases) {
    std::vector<std::uint8_t> frame(c.frame, 9);
    sock_->SendVideoFrame(TVideoChunkHeader{}, frame);
    auto got = server_.Drain();
    ASSERT_EQ(got.size(), c.sizes.size()) << c.frame;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].bytes.size(), c.sizes[i]);
      auto h = RecordAt<TVideoChunkHeader>(got[i].bytes, 9);
      EXPECT_EQ(h.ChunkIndex, static_cast<std::int32_t>(i + 1));
      EXPECT_EQ(h.ChunkCount, static_cast<std::int32_t>(c.sizes.size()));
      EXPECT_EQ(h.FrameLength, static_cast<std::int32_t>(c.frame));
      EXPECT_EQ(h.DestIP, "127.0.0.1");
      EXPECT_EQ(h.DestPort, pub_.Port());
    }
  }
}

TEST_F(QuilletTransportTest, DatagramsFromTheWrongPlaceOrOfTheWrongSizeHaveNoEffect) {
  // Shares the peer's address, but no probe has come from port 1, so audio from there is not
  // heard.
  const UdpEndpointText stranger{"127.0.0.1", 1};
  PeerRequests(); // this side has probed the peer's two endpoints
  lan_.Drain();
  pub_.Drain();
  server_.Drain();
  TPunchRequest wrongSender = RequestFromPeer();
  wrongSender.SenderId = 78;
  wrongSender.LocalPort = 2;
  TPunchProbe wrongNotice;
  wrongNotice.SenderId = 78;
  TPunchReply unprobed;
  unprobed.SenderId = kPeerId;
  unprobed.ReachedIP = "127.0.0.1";
  unprobed.ReachedPort = 9; // never probed
  // Names the LAN port, which has been probed, but comes from user 78 instead of 77.
  TPunchReply wrongReply = unprobed;
  wrongReply.SenderId = 78;
  wrongReply.ReachedPort = lan_.Port();
  TUdpRegistration foreign;
  foreign.PublicIP = "6.6.6.6";
  foreign.PublicPort = 6;
  TAudioBlockDirect audio;
  audio.SenderId = kPeerId;
  TVideoChunkHeader shortChunk;
  shortChunk.ChunkCount = 1;
  shortChunk.ChunkIndex = 1;
  shortChunk.ChunkLength = 10;
  shortChunk.FrameLength = 10;
  Bytes shortVideo = Direct(cmdVideoChunk, shortChunk);
  shortVideo.resize(shortVideo.size() + 5); // 5 of the 10 bytes
  // Starts with a valid audio code, so the code gives no ground for dropping it.
  Bytes tooLong(2100, 0);
  tooLong[0] = cmdAudioBlock;
  Bytes small(665, 0);
  small[0] = cmdFileChunkSmall;
  Bytes params(41, 0);
  params[0] = cmdVideoParams;
  struct Case {
    const char *what;
    Bytes d;
    UdpEndpointText from;
  };
  const Case cases[] = {
      {"172 from another user", Direct(cmdPunchRequest, wrongSender), ServerEp()},
      {"174 from another user", Direct(cmdPunchNotice, wrongNotice), ServerEp()},
      {"175 from another user", Direct(cmdPunchReply, wrongReply), lan_.Endpoint()},
      {"175 naming an endpoint never probed", Direct(cmdPunchReply, unprobed), lan_.Endpoint()},
      {"171 not from the server", Direct(cmdUdpRegister, foreign), stranger},
      {"158 from a stranger", Direct(cmdAudioBlock, audio), stranger},
      {"2100 bytes", tooLong, ServerEp()},
      {"167 cut short", shortVideo, ServerEp()},
      {"176", small, ServerEp()},
      {"187", params, ServerEp()},
  };
  for (const Case &c : cases) {
    Receive(c.d, c.from);
    // Lets a delayed answer come out before the next case. The ten cases add up to 2000 ms, so the
    // timer registers in between, which the last loop allows for.
    clock_.Advance(200);
  }
  EXPECT_TRUE(T().Relayed());
  EXPECT_EQ(T().OwnPublic().ip, "");
  EXPECT_EQ(T().PeerLan(), lan_.Endpoint()); // the stranger's 172 changed nothing
  EXPECT_TRUE(sessions_->Calls().empty());
  EXPECT_TRUE(lan_.Drain(50).empty());
  EXPECT_TRUE(pub_.Drain(50).empty());
  for (const Datagram &d : server_.Drain(50)) {
    EXPECT_EQ(d.bytes[8], cmdUdpRegister); // only the timer's registrations
  }
}

TEST_F(QuilletTransportTest, ChecksMediaLengthsBeforeHandingThemOn) {
  TVideoChunkHeader h;
  h.SenderId = kPeerId;
  h.ChunkCount = 2;
  h.ChunkIndex = 2;
  h.ChunkLength = 4;
  // Fits a second chunk of two: 1024 bytes in the first and 4 in this one. With code and header it
  // is handed on as 65 bytes.
  h.FrameLength = 1028;
  Bytes good = Direct(cmdVideoChunk, h);
  good.resize(good.size() + 4);
  Receive(good, ServerEp());
  h.ChunkIndex = 3; // past the count
  Bytes bad = Direct(cmdVideoChunk, h);
  bad.resize(bad.size() + 4);
  Receive(bad, ServerEp());
  TAudioBlockDirect a;
  a.Length = 1005; // more than the block holds
  // Leaves no line in the recorded calls, although the LAN endpoint is a source the file
  // acknowledgement below is accepted from.
  Receive(Direct(cmdAudioBlock, a), lan_.Endpoint());
  Bytes chunk(1449, 0);
  chunk[0] = cmdFileChunk;
  Receive(chunk, pub_.Endpoint());
  Bytes ack(137, 0);
  ack[0] = cmdFileAck;
  Receive(ack, lan_.Endpoint());
  EXPECT_EQ(sessions_->Calls(),
            (std::vector<std::string>{"VideoChunk 65", "FileChunk 1449", "FileAck 137"}));
}

// Sends through the module's real socket, so the result arrives on another thread and has to be
// waited for. The second reply brings a different address, so the last wait ends only if a later
// reply replaces the earlier one.
TEST_F(QuilletTransportTest, RealDatagramsReachTheReceiveThread) {
  TUdpRegistration reply;
  reply.PublicIP = "127.0.0.9";
  reply.PublicPort = 1234;
  server_.SendTo(Direct(cmdUdpRegister, reply), T().LocalPort());
  ASSERT_TRUE(PumpUntil([&] { return T().OwnPublic().ip == "127.0.0.9"; }));
  reply.PublicIP = "127.0.0.10";
  server_.SendTo(Direct(cmdUdpRegister, reply), T().LocalPort());
  ASSERT_TRUE(PumpUntil([&] { return T().OwnPublic().ip == "127.0.0.10"; })); // every reply
}

} // namespace
} // namespace zarvelin::quillet::testing
