// Real media sockets through a relay that forwards whatever it gets: a
// third user's connect request in the peer's name, or probes from another
// address, must not take the call's media.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>
#include <tuple>

#include "client/media/my_socket.h"
#include "client/media/tests/e2e/forward_all_relay.h"
#include "client/media/tests/e2e/loopback_test_support.h"
#include "shared/base/qt_timer_service.h"
#include "shared/base/qt_ui_dispatcher.h"
#include "shared/media/udp_socket.h"

namespace zarvelin::testing {
namespace {

// Bytes of video per frame number.
struct VideoBytesSink : TMediaSink {
  void VideoChunk(const TVideoChunkHeader &h, std::span<const std::uint8_t> d) override {
    // A missing map entry starts at zero, so the chunks of one frame add up here in whatever order
    // they arrive; a 3000-byte frame is whole once its entry reads 3000.
    bytes[h.FrameNumber] += d.size();
  }
  // Indexing adds an entry, so a test that checks for an empty map must not index it beforehand.
  std::map<std::int32_t, std::size_t> bytes;
};

// Everything that reached a plain UDP socket within `ms` of quiet.
std::vector<Bytes> DrainUdp(int fd, int ms) {
  std::vector<Bytes> out;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // The wait starts again after each datagram, so `ms` is the silence that ends the drain and
    // not a limit on its total time. A timeout (0) and a poll error (-1) both return what was
    // collected so far.
    if (::poll(&p, 1, ms) <= 0) {
      return out;
    }
    Bytes d(4096);
    const ssize_t n = ::recv(fd, d.data(), d.size(), 0);
    if (n < 0) {
      return out;
    }
    d.resize(static_cast<std::size_t>(n));
    out.push_back(std::move(d));
  }
}

class MediaForgeryTest : public ::testing::Test {
protected:
  // The socket holds a pointer to the sink and the callback one to `ended`, so TearDown resets the
  // socket while the rest of the struct still exists.
  struct End {
    std::unique_ptr<TMySocket> socket;
    VideoBytesSink sink;
    bool ended = false;
  };

  void SetUp() override {
    ASSERT_TRUE(relay.Ok());
    Start(alice, kAlice, kBob);
    Start(bob, kBob, kAlice);
    // The flag is set whether registration succeeded or not; the wait is needed because the own
    // endpoints exchanged below are read from its outcome.
    ASSERT_TRUE(PumpUntil([&] { return alice.ended && bob.ended; }));
    // What the call's handshake told each side.
    alice.socket->SetPeerLocal(bob.socket->OwnLocal());
    alice.socket->SetPeerPublic(bob.socket->OwnPublic());
    bob.socket->SetPeerLocal(alice.socket->OwnLocal());
    bob.socket->SetPeerPublic(alice.socket->OwnPublic());
  }

  void Start(End &end, std::int32_t own, std::int32_t peer) {
    TMySocketOptions o = LoopbackSocketOptions(own, peer, relay.Port(), timers, ui, end.sink);
    End *e = &end;
    o.OnRegistrationEnded = [e](bool) { e->ended = true; };
    end.socket = std::make_unique<TMySocket>(std::move(o), std::make_unique<TUdpMediaPort>(ui));
  }

  void TearDown() override {
    // Both sockets go first, then the loop turns until no receive thread is left, while the
    // dispatcher they hand their work to is still alive.
    alice.socket.reset();
    bob.socket.reset();
    EXPECT_TRUE(PumpUntil([] { return ThxUDPSocket::LiveReceiveThreads() == 0; }, 5000));
    if (carol >= 0) {
      ::close(carol);
    }
  }

  // Alice sends frame `number` of 3000 bytes from a thread of its own.
  void AliceSends(std::int32_t number) {
    TVideoChunkHeader h;
    h.SenderId = kAlice;
    h.FrameNumber = number;
    const Bytes frame(3000, 0x5A);
    std::atomic<bool> done{false};
    std::thread t([&] {
      alice.socket->SendVideoFrame(h, frame);
      done = true;
    });
    // The loop keeps turning while the sender works, so hand-offs to the UI thread are not held
    // up. Should the guard time run out, the join still waits for the thread, which uses locals of
    // this method by reference.
    PumpUntil([&] { return done.load(); });
    t.join();
  }

  // Declared first and so destroyed last, after the timers, the relay and both ends.
  QtUiDispatcher ui;
  QtTimerService timers;
  ForwardAllRelay relay;
  End alice;
  End bob;
  int carol = -1;
  std::uint16_t carolPort = 0;
};

TEST_F(MediaForgeryTest, AForgedConnectRequestLeavesBobTheStreamAndCarolNothing) {
  carol = BindUdp("127.0.0.1", carolPort);
  ASSERT_GE(carol, 0);
  // Carol, in Bob's name, names her own socket as Bob's endpoints.
  TPunchRequest forged;
  forged.ReceiverId = kAlice;
  forged.SenderId = kBob;
  forged.DestIP = alice.socket->OwnPublic().IP;
  forged.DestPort = alice.socket->OwnPublic().Port;
  // Local and public endpoint both lead to Carol, so adopting either one would show in the checks
  // below.
  forged.LocalIP = forged.PublicIP = "127.0.0.1";
  forged.LocalPort = forged.PublicPort = carolPort;
  SendUdp(carol, FrameDatagram(MediaForm::Relayed, cmdPunchRequest, EncodeRecord(forged)),
          "127.0.0.1", relay.Port());
  // Without waiting for the counted drop, the endpoint checks could pass merely because the
  // request had not arrived yet.
  ASSERT_TRUE(PumpUntil([&] { return alice.socket->Drops(cmdPunchRequest) >= 1; }));
  EXPECT_EQ(alice.socket->PeerLocal(), bob.socket->OwnLocal());
  EXPECT_EQ(alice.socket->PeerPublic(), bob.socket->OwnPublic());

  AliceSends(1);
  ASSERT_TRUE(PumpUntil([&] { return bob.sink.bytes[1] == 3000; }));
  EXPECT_TRUE(DrainUdp(carol, 300).empty()) << "no probe and no chunk reach Carol";
}

TEST_F(MediaForgeryTest, ProbesFromAnotherAddressGetNoReplyAndItsChunksAreDropped) {
  carol = BindUdp("127.0.0.2", carolPort);
  if (carol < 0) {
    GTEST_SKIP() << "127.0.0.2 cannot be bound here";
  }
  const auto alicePort = static_cast<std::uint16_t>(alice.socket->OwnLocal().Port);
  TPunchProbe probe{kAlice, kBob, "127.0.0.1", alicePort};
  SendUdp(carol, FrameDatagram(MediaForm::Direct, cmdPunchProbe, EncodeRecord(probe)), "127.0.0.1",
          alicePort);
  ASSERT_TRUE(PumpUntil([&] { return alice.socket->Drops(cmdPunchProbe) >= 1; }));
  TVideoChunkHeader h;
  h.SenderId = kBob;
  // One chunk of 100 bytes that is the whole of a 100-byte frame: count, index and lengths agree
  // with the payload appended below, so the sender's address is what sets it apart from a chunk of
  // Bob's.
  h.ChunkCount = 1;
  h.ChunkIndex = 1;
  h.ChunkLength = 100;
  h.FrameLength = 100;
  h.FrameNumber = 7;
  Bytes chunk = FrameDatagram(MediaForm::Direct, cmdVideoChunk, EncodeRecord(h));
  chunk.resize(chunk.size() + 100, 0x11);
  SendUdp(carol, chunk, "127.0.0.1", alicePort);
  ASSERT_TRUE(PumpUntil([&] { return alice.socket->Drops(cmdVideoChunk) >= 1; }));
  EXPECT_TRUE(alice.sink.bytes.empty());
  EXPECT_TRUE(DrainUdp(carol, 300).empty()) << "no reply reaches 127.0.0.2";
  // Relayed, the reply would go through the relay: none did.
  EXPECT_EQ(relay.Forwarded(cmdPunchReply), 0);
}

} // namespace
} // namespace zarvelin::testing
