// Real media sockets against the stand-in messaging server on loopback:
// registration, the relayed start, punching to direct mode, and the cases
// where punching must not succeed or must not be fooled.
#include <QCoreApplication>
#include <QEventLoop>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include "client/media/my_socket.h"
#include "client/media/tests/e2e/loopback_test_support.h"
#include "servers/messaging/messaging_server.h"
#include "servers/messaging/tests/raw_client.h"
#include "shared/base/qt_timer_service.h"
#include "shared/base/qt_ui_dispatcher.h"
#include "shared/media/udp_socket.h"

namespace zarvelin::testing {
namespace {

using messaging::DemoFixture;
using messaging::MessagingServer;
using messaging::RelayRecord;
using messaging::RelayVerdict;

// Has to differ from the ids of the demo accounts, because the fixture adds this account to
// theirs.
constexpr std::int32_t kCarol = 10003;

// The demo accounts and carol, whose socket plays the third party.
messaging::Fixture ThreeAccounts() {
  messaging::Fixture f = DemoFixture();
  messaging::FixtureAccount carol;
  carol.id = kCarol;
  carol.name = "carol";
  // SetUp logs each user in with the name followed by "123", so this password has to keep that
  // form.
  carol.passwordMd5 = Md5HexLower("carol123");
  f.accounts.push_back(carol);
  return f;
}

// Reassembles video frames by frame number.
struct FrameSink : TMediaSink {
  struct Frame {
    std::int32_t length = 0;
    std::size_t received = 0;
    Bytes data;
  };
  void VideoChunk(const TVideoChunkHeader &h, std::span<const std::uint8_t> d) override {
    // The first chunk of a frame creates its entry; later ones find it again by number, so frames
    // may interleave.
    Frame &f = frames[h.FrameNumber];
    f.length = h.FrameLength;
    // A negative length would turn into a huge size in the cast, so it is raised to 0 and leaves
    // an empty buffer. Resizing to the same length again keeps the chunks already copied.
    f.data.resize(static_cast<std::size_t>(std::max(h.FrameLength, 0)));
    // Chunk indexes count from 1 and each full chunk holds 1024 bytes. A 3000-byte frame has
    // chunks at 0, 1024 and 2048, the last with 952 bytes, which ends exactly at 3000.
    const std::size_t at = static_cast<std::size_t>(h.ChunkIndex - 1) * 1024;
    // A chunk that would run past the announced length is neither copied nor counted, so its frame
    // stays incomplete.
    if (at + d.size() <= f.data.size()) {
      std::copy(d.begin(), d.end(), f.data.begin() + static_cast<std::ptrdiff_t>(at));
      f.received += d.size();
    }
  }
  // Asks for equality, not "at least": a chunk delivered twice is counted twice and takes the sum
  // past the length. An unknown frame and one of length 0 are not complete.
  bool Complete(std::int32_t number) const {
    auto it = frames.find(number);
    return it != frames.end() && it->second.length > 0 &&
           it->second.received == static_cast<std::size_t>(it->second.length);
  }
  std::map<std::int32_t, Frame> frames;
};

Bytes TestFrame(std::size_t size, std::uint8_t seed) {
  Bytes f(size);
  for (std::size_t i = 0; i < size; ++i) {
    // The cast wraps at 256: with seed 1 the bytes run 1, 14, 27, and byte 20 is 261 - 256 = 5.
    // Frames with seeds 1 and 2 differ at every position, so one cannot pass for the other.
    f[i] = static_cast<std::uint8_t>(seed + i * 13);
  }
  return f;
}

class MediaLoopbackTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(server.Start(0, &error)) << error;
    // The relay answers registrations only of users logged in from the
    // same address.
    const std::pair<const char *, std::int32_t> users[] = {
        {"alice", kAlice}, {"bob", kBob}, {"carol", kCarol}};
    for (const auto &[name, id] : users) {
      // The links are kept in the fixture so that the logins last for the whole test; the media
      // sockets register only after every user is seen online.
      links.push_back(std::make_unique<messaging::testing::RawClient>(server.Port()));
      ASSERT_TRUE(links.back()->SendRecord(
          cmdLogin, messaging::testing::LoginRequest(name, std::string(name) + "123")));
      ASSERT_TRUE(server.WaitForOnline(id));
    }
  }

  void TearDown() override {
    // Destroying the peers closes their sockets, without which the wait for the receive threads
    // could not finish. The server stops last.
    peers.clear();
    // The receive threads end once their hand-offs return; the dispatcher
    // outlives them.
    EXPECT_TRUE(PumpUntil([] { return ThxUDPSocket::LiveReceiveThreads() == 0; }, 5000));
    server.Stop();
  }

  struct Peer {
    std::unique_ptr<TMySocket> socket;
    FrameSink sink;
    // A count and not a flag: Pair waits for exactly one end of registration, so a second callback
    // would not go unnoticed there.
    int ended = 0;
    bool registered = false;
  };

  Peer &Make(std::int32_t own, std::int32_t peer) {
    // Each peer lives on the heap because the socket's sink pointer, the callback and the returned
    // reference all point into it; growing the vector moves the owning pointers but not the peers.
    auto p = std::make_unique<Peer>();
    Peer &ref = *p;
    TMySocketOptions o = LoopbackSocketOptions(own, peer, server.Port(), timers, ui, ref.sink);
    o.OnRegistrationEnded = [&ref](bool ok) {
      ++ref.ended;
      ref.registered = ok;
    };
    ref.socket = std::make_unique<TMySocket>(std::move(o), std::make_unique<TUdpMediaPort>(ui));
    peers.push_back(std::move(p));
    return ref;
  }

  // Two registered peers that know each other's endpoints, as the session
  // handshake would tell them.
  std::pair<Peer *, Peer *> Pair() {
    Peer &a = Make(kAlice, kBob);
    Peer &b = Make(kBob, kAlice);
    // These are EXPECT checks since the ASSERT macros return without a value and cannot be used in
    // a method that returns one.
    EXPECT_TRUE(PumpUntil([&] { return a.ended == 1 && b.ended == 1; }));
    EXPECT_TRUE(a.registered);
    EXPECT_TRUE(b.registered);
    a.socket->SetPeerLocal(b.socket->OwnLocal());
    a.socket->SetPeerPublic(b.socket->OwnPublic());
    b.socket->SetPeerLocal(a.socket->OwnLocal());
    b.socket->SetPeerPublic(a.socket->OwnPublic());
    return {&a, &b};
  }

  // Sends a frame from a thread of its own (as the capture thread does)
  // while the UI thread keeps dispatching.
  void SendFrame(TMySocket &from, std::int32_t number, const Bytes &frame) {
    TVideoChunkHeader h;
    h.SenderId = from.OwnId();
    h.FrameNumber = number;
    std::atomic<bool> done{false};
    std::thread t([&] {
      from.SendVideoFrame(h, frame);
      done = true;
    });
    // Turning the loop here lets the receiving side take chunks while the sender is still at work.
    // The join comes after it on every path, as the thread refers to locals of this method.
    PumpUntil([&] { return done.load(); });
    t.join();
  }

  // Looks for a datagram of this code that the server passed on after `mark`. The comparison is
  // strict, so a mark taken with LastSeq() before a send leaves out all that was logged until
  // then.
  bool ForwardedAfter(std::uint8_t code, std::uint64_t mark) {
    for (const RelayRecord &r : server.Media().Log()) {
      if (r.seq > mark && r.code == code && r.verdict == RelayVerdict::Forwarded) {
        return true;
      }
    }
    return false;
  }

  // The members below use the dispatcher, and reverse destruction keeps it alive until they are
  // gone.
  QtUiDispatcher ui;
  QtTimerService timers;
  MessagingServer server{ThreeAccounts()};
  std::vector<std::unique_ptr<messaging::testing::RawClient>> links;
  std::vector<std::unique_ptr<Peer>> peers;
};

TEST_F(MediaLoopbackTest, PeersRegisterPunchThroughAndSendDirect) {
  const auto [pa, pb] = Pair();
  Peer *a = pa;
  Peer *b = pb;
  for (Peer *p : {a, b}) {
    EXPECT_EQ(p->socket->OwnPublic().IP, "127.0.0.1");
    // Loopback has no address translation, so the port the server saw is the port the socket is
    // bound to.
    EXPECT_EQ(p->socket->OwnPublic().Port, p->socket->OwnLocal().Port);
    EXPECT_EQ(p->socket->OwnLocal().IP, "127.0.0.1");
    EXPECT_TRUE(p->socket->Relayed());
  }

  const Bytes first = TestFrame(3000, 1);
  SendFrame(*a->socket, 1, first);
  ASSERT_TRUE(PumpUntil([&] { return b->sink.Complete(1); }));
  EXPECT_EQ(b->sink.frames[1].data, first);
  EXPECT_TRUE(ForwardedAfter(cmdVideoChunk, 0)); // it came through the server

  a->socket->Connect();
  b->socket->Connect();
  // Both directions have to be open before the next frame; one side may switch earlier than the
  // other.
  ASSERT_TRUE(PumpUntil([&] { return !a->socket->Relayed() && !b->socket->Relayed(); }));
  EXPECT_EQ(a->socket->Direct(), b->socket->OwnLocal());
  EXPECT_EQ(b->socket->Direct(), a->socket->OwnLocal());

  // Taken before the second send, since the first frame's chunks are in the log as forwarded and
  // would otherwise fail the last check.
  const auto mark = server.Media().LastSeq();
  const Bytes second = TestFrame(3000, 2);
  SendFrame(*a->socket, 2, second);
  ASSERT_TRUE(PumpUntil([&] { return b->sink.Complete(2); }));
  EXPECT_EQ(b->sink.frames[2].data, second);
  EXPECT_FALSE(ForwardedAfter(cmdVideoChunk, mark));
}

TEST_F(MediaLoopbackTest, PunchingSucceedsWithEveryRelayedReplyDropped) {
  // Set before the pair exists, so no relayed reply can slip through; the switch to direct mode
  // then has to come from replies that arrived directly.
  server.Media().DropDatagrams(cmdPunchReply, messaging::DropRule::All);
  const auto [pa, pb] = Pair();
  Peer *a = pa;
  Peer *b = pb;
  a->socket->Connect();
  b->socket->Connect();
  ASSERT_TRUE(PumpUntil([&] { return !a->socket->Relayed() && !b->socket->Relayed(); }));
  EXPECT_FALSE(ForwardedAfter(cmdPunchReply, 0));
}

TEST_F(MediaLoopbackTest, ForcedRelayWithUnreachableLocalEndpointsStaysRelayed) {
  server.Media().ForceRelay(true);
  const auto [pa, pb] = Pair();
  Peer *a = pa;
  Peer *b = pb;
  // Local endpoints that swallow what they get, as a LAN address across
  // the internet would.
  int holes[2];
  for (int &fd : holes) {
    fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // The port stays 0, so the system picks a free one, which portOf reads back. Nothing ever
    // reads from these sockets, so a probe sent to them gets no answer.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  }
  auto portOf = [](int fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    return static_cast<std::int32_t>(ntohs(addr.sin_port));
  };
  // Replaces the working local endpoints that Pair has just set, and must come before Connect
  // starts the punching.
  a->socket->SetPeerLocal(TEndpoint{"127.0.0.1", portOf(holes[0])});
  b->socket->SetPeerLocal(TEndpoint{"127.0.0.1", portOf(holes[1])});
  a->socket->Connect();
  b->socket->Connect();
  // That something does not happen cannot be waited for, so the loop runs for 1.5 seconds to give
  // punching its chance. The 3000 ms guard is longer, so the settle time is what ends the wait.
  const auto settle = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  PumpUntil([&] { return std::chrono::steady_clock::now() > settle; }, 3000);
  EXPECT_TRUE(a->socket->Relayed());
  EXPECT_TRUE(b->socket->Relayed());

  const auto mark = server.Media().LastSeq();
  const Bytes frame = TestFrame(3000, 3);
  SendFrame(*b->socket, 3, frame);
  ASSERT_TRUE(PumpUntil([&] { return a->sink.Complete(3); }));
  EXPECT_EQ(a->sink.frames[3].data, frame);
  EXPECT_TRUE(ForwardedAfter(cmdVideoChunk, mark));
  // Closed only now, so that the ports stayed taken and silent during the whole test.
  for (int fd : holes) {
    ::close(fd);
  }
}

TEST_F(MediaLoopbackTest, AThirdSocketsForgedReplyChangesNothing) {
  const auto [pa, pb] = Pair();
  Peer *a = pa;
  Peer *b = pb;
  (void)b;
  // Carol registers a port of her own and sends Alice replies that claim to
  // come from Bob and name Carol's port: directly, and through the server.
  ThxUDPSocket carol;
  carol.SetActive(true);
  const TUdpRegistration reg{kCarol, "127.0.0.1", carol.LocalPort(), "", 0};
  const auto regDatagram = FrameDatagram(MediaForm::Relayed, cmdUdpRegister, EncodeRecord(reg));
  ASSERT_TRUE(carol.SendTo(regDatagram.data(), regDatagram.size(), server.Port(), "127.0.0.1"));
  // The relay must know Carol's socket before the forged reply comes, so that the refusal is about
  // the name she uses and not about an unregistered sender.
  ASSERT_TRUE(server.Media().WaitForRegistration(kCarol));

  TPunchReply forged;
  forged.ReceiverId = kAlice;
  forged.SenderId = kBob;
  forged.DestIP = a->socket->OwnPublic().IP;
  forged.DestPort = a->socket->OwnPublic().Port;
  // The reached endpoint is the one false address; destination and observed endpoint are Alice's
  // real ones, so the reply looks plausible in the rest.
  forged.ReachedIP = "127.0.0.1";
  forged.ReachedPort = carol.LocalPort();
  forged.ObservedIP = a->socket->OwnPublic().IP;
  forged.ObservedPort = a->socket->OwnPublic().Port;
  const auto body = EncodeRecord(forged);
  const auto direct = FrameDatagram(MediaForm::Direct, cmdPunchReply, body);
  const auto relayed = FrameDatagram(MediaForm::Relayed, cmdPunchReply, body);
  const auto alicePort = static_cast<std::uint16_t>(a->socket->OwnLocal().Port);
  ASSERT_TRUE(carol.SendTo(direct.data(), direct.size(), alicePort, "127.0.0.1"));
  // The direct copy does not pass through the server, so the first reply logged after this mark is
  // the relayed one.
  const auto mark = server.Media().LastSeq();
  ASSERT_TRUE(carol.SendTo(relayed.data(), relayed.size(), server.Port(), "127.0.0.1"));
  // The relay refuses the reply that names bob from carol's socket; the
  // direct one reaches alice, who drops it.
  auto refused =
      server.Media().WaitFor([](const RelayRecord &r) { return r.code == cmdPunchReply; },
                             MessagingServer::kDefaultWait, mark);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->verdict, RelayVerdict::Dropped);
  // The drop is awaited first; checked earlier, an unchanged state might only mean that the reply
  // was still on its way.
  ASSERT_TRUE(PumpUntil([&] { return a->socket->Drops(cmdPunchReply) >= 1; }));
  EXPECT_TRUE(a->socket->Relayed());
  // Equal to a default endpoint: Alice has taken on no direct address at all, Carol's included.
  EXPECT_EQ(a->socket->Direct(), TEndpoint{});
}

} // namespace
} // namespace zarvelin::testing
