// The voice path on the fake sound card: the recorder's buffers fan out to
// the active sessions' sockets (voice first), and only sound voice blocks
// of peers with a session reach the player.
#include "client/media/voice_path.h"

#include <gtest/gtest.h>

#include <set>

#include "client/media/my_socket.h"
#include "client/media/tests/fake_media_port.h"
#include "shared/base/manual_ui_dispatcher.h"
#include "shared/base/record.h"
#include "shared/deaudio/audio_device_fake.h"
#include "shared/deaudio/audio_io.h"

namespace zarvelin::testing {
namespace {

// The registries as the media context keeps them: sessions of each kind,
// active or still pending.
class FakeSessions final : public TVoiceSessionList {
public:
  struct Entry {
    TVoiceSessionKind kind;
    bool active;
    std::int32_t peer;
    TMySocket *socket;
  };
  void ForEachActiveSocket(TVoiceSessionKind kind,
                           const std::function<void(TMySocket &)> &fn) override {
    for (const Entry &e : entries) {
      if (e.kind == kind && e.active) {
        fn(*e.socket);
      }
    }
  }
  bool PeerHasVoice(std::int32_t peer) override {
    for (const Entry &e : entries) {
      if (e.peer == peer) {
        return true;
      }
    }
    return false;
  }
  bool AnyActive() override {
    for (const Entry &e : entries) {
      if (e.active) {
        return true;
      }
    }
    return false;
  }
  std::vector<Entry> entries;
};

class VoicePathTest : public ::testing::Test {
protected:
  VoicePathTest() : backend(clock) {
    backend.AddDevice(AudioDirection::Input, "default",
                      [](std::uint64_t n) { return static_cast<std::int16_t>((n * 37) % 2000); });
    backend.AddDevice(AudioDirection::Output, "default");
    port->clock = &clock;
  }

  // A socket whose relayed blocks name `peerIp` as their destination; all
  // sockets send through one port, so the send order across them shows.
  std::unique_ptr<TMySocket> MakeSocket(std::int32_t peer, const std::string &peerIp) {
    TMySocketOptions o;
    o.OwnId = kOwn;
    o.PeerId = peer;
    o.Network.CurrentServer = "203.0.113.1";
    o.Network.CurrentPort = 8000;
    o.TimeSource = &clock;
    o.Timers = &clock;
    o.Ui = &ui;
    auto s = std::make_unique<TMySocket>(std::move(o), std::make_unique<FakeMediaPort>(port));
    s->SetPeerPublic(TEndpoint{peerIp, 6000});
    return s;
  }

  // The destinations of the voice blocks sent so far, in order.
  std::vector<std::string> BlockDestinations() const {
    std::vector<std::string> out;
    for (const auto &d : port->Sent()) {
      if (d.bytes.size() == kPacketHeadSize + TAudioBlockRelayed::kSize &&
          d.bytes[kPacketHeadSize - 1] == cmdAudioBlock) {
        out.push_back(ReadShortStringRaw(d.bytes, kPacketHeadSize + 1009, 15));
      }
    }
    return out;
  }

  void Run(Millis ms) {
    for (Millis t = 0; t < ms; t += FakeAudioBackend::kTickMs) {
      clock.Advance(FakeAudioBackend::kTickMs);
      ui.RunPending();
    }
  }

  ManualClock clock;
  FakeAudioBackend backend;
  ManualUiDispatcher ui;
  std::shared_ptr<FakePortState> port = std::make_shared<FakePortState>();
  FakeSessions sessions;
};

TEST_F(VoicePathTest, RecordedBuffersGoToActiveVoiceThenVideoSessionsOnly) {
  auto video = MakeSocket(10003, "203.0.113.30");
  auto voice = MakeSocket(10002, "203.0.113.20");
  auto pending = MakeSocket(10004, "203.0.113.40");
  // The video session registered first: the order comes from the kinds.
  sessions.entries = {{TVoiceSessionKind::Video, true, 10003, video.get()},
                      {TVoiceSessionKind::Voice, true, 10002, voice.get()},
                      {TVoiceSessionKind::Voice, false, 10004, pending.get()}};
  TVoicePath path(backend, ui, sessions);
  port->ClearSent();

  const Bytes buffer(975, 0x5A);
  path.Deliver(buffer);
  EXPECT_EQ(BlockDestinations(), (std::vector<std::string>{"203.0.113.20", "203.0.113.30"}));
  const auto sent = port->Sent();
  ASSERT_FALSE(sent.empty());
  const std::span<const std::uint8_t> body = std::span(sent[0].bytes).subspan(kPacketHeadSize);
  EXPECT_EQ(ReadInt32(body, 0), kOwn);
  EXPECT_EQ(ReadInt32(body, 4), 975);
  EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), body.begin() + 8));

  port->ClearSent();
  path.Deliver(Bytes(1001, 1)); // larger than a recorder buffer: dropped
  EXPECT_TRUE(BlockDestinations().empty());

  // The recorder itself: GSM 6.10 at 8000 Hz fills 975 of its 1000 bytes.
  ASSERT_TRUE(path.StartRecorder());
  EXPECT_EQ(path.Recorder().Format().SamplesPerSec(), 8000u);
  EXPECT_TRUE(path.Recorder().Format().IsGsm610());
  Run(1300);
  const auto destinations = BlockDestinations();
  ASSERT_GE(destinations.size(), 4u);
  for (std::size_t i = 0; i < destinations.size(); ++i) {
    EXPECT_EQ(destinations[i], i % 2 == 0 ? "203.0.113.20" : "203.0.113.30") << i;
  }
  for (const auto &d : port->Sent()) {
    if (d.bytes[kPacketHeadSize - 1] == cmdAudioBlock) {
      EXPECT_EQ(ReadInt32(std::span(d.bytes).subspan(kPacketHeadSize), 4), 975);
    }
  }

  // The last session stops: the devices close.
  ASSERT_TRUE(path.StartPlayer());
  sessions.entries[0].active = false;
  path.SessionStopped();
  EXPECT_TRUE(path.RecorderActive()); // the voice session still runs
  sessions.entries[1].active = false;
  path.SessionStopped();
  EXPECT_FALSE(path.RecorderActive());
  EXPECT_FALSE(path.PlayerActive());
}

Bytes Block(std::int32_t sender, std::int32_t length, std::size_t size = 1012) {
  Bytes b(size, 0);
  WriteInt32(b, 0, sender);
  WriteInt32(b, 4, length);
  for (std::size_t i = 8; i < size; ++i) {
    b[i] = static_cast<std::uint8_t>(i * 3);
  }
  return b;
}

TEST_F(VoicePathTest, OnlySoundBlocksOfPeersWithASessionArePlayed) {
  auto voice = MakeSocket(10002, "203.0.113.20");
  sessions.entries = {{TVoiceSessionKind::Voice, true, 10002, voice.get()}};
  TVoicePath path(backend, ui, sessions);
  std::vector<Bytes> played;
  path.OnBlockPlayed = [&](std::span<const std::uint8_t> d) {
    played.emplace_back(d.begin(), d.end());
  };

  path.HandleAudioBlock(Block(10002, 65)); // the player is not open yet
  EXPECT_TRUE(played.empty());
  ASSERT_TRUE(path.StartPlayer());

  struct Case {
    const char *what;
    Bytes block;
  } refused[] = {
      {"length 0", Block(10002, 0)},       {"length -1", Block(10002, -1)},
      {"length 1005", Block(10002, 1005)}, {"past the datagram", Block(10002, 200, 8 + 199)},
      {"no session", Block(10009, 65)},    {"cut header", Bytes(6, 1)},
  };
  for (const Case &c : refused) {
    path.HandleAudioBlock(c.block);
    EXPECT_TRUE(played.empty()) << c.what;
  }
  EXPECT_EQ(path.BlocksDropped(), std::size(refused) + 1);

  const Bytes full = Block(10002, 1004);
  path.HandleAudioBlock(full);
  const Bytes exact = Block(10002, 200, 8 + 200);
  path.HandleAudioBlock(exact);
  ASSERT_EQ(played.size(), 2u);
  EXPECT_EQ(played[0], Bytes(full.begin() + 8, full.end()));
  EXPECT_EQ(played[1], Bytes(exact.begin() + 8, exact.end()));
  EXPECT_EQ(path.Player().WrittenCount(), 2u);
}

} // namespace
} // namespace zarvelin::testing
