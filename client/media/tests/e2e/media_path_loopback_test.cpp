// Two media contexts in one process over real media sockets and the
// stand-in messaging server: alice's stand-in camera is encoded by XviD,
// sent from its capture thread, reassembled, decoded and drawn at bob's
// side; alice's recorded GSM bytes reach bob's player in order.
#include <QCoreApplication>
#include <QEventLoop>
#include <QLabel>
#include <QRegularExpression>
#include <QWidget>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "client/media/capture_source.h"
#include "client/media/my_socket.h"
#include "client/media/tests/e2e/loopback_test_support.h"
#include "client/media/tests/media_test_support.h"
#include "client/media/video_path.h"
#include "client/media/voice_path.h"
#include "servers/messaging/messaging_server.h"
#include "servers/messaging/tests/raw_client.h"
#include "shared/base/qt_timer_service.h"
#include "shared/base/qt_ui_dispatcher.h"
#include "shared/deaudio/audio_device_fake.h"
#include "shared/deaudio/audio_io.h"
#include "shared/media/test_pattern.h"
#include "shared/media/udp_socket.h"
#include "shared/media/video_disp.h"
#include "shared/media/xvid_codec.h"

namespace zarvelin::testing {
namespace {

using messaging::DemoFixture;
using messaging::MessagingServer;

// One client's media context as far as this path needs it: one active
// video session with the peer, its socket, the receiver and the voice path.
struct Context : TMediaSink, TVoiceSessionList {
  Context(std::int32_t own, std::int32_t peer, QtUiDispatcher &ui, QtTimerService &timers,
          std::uint16_t serverPort)
      : own(own), peer(peer), audio(audioClock), sender(own), receiver(SystemClock()),
        decoder(codec) {
    audio.AddDevice(AudioDirection::Input, "default", [](std::uint64_t n) {
      return static_cast<std::int16_t>(((n * 131) % 4000) - 2000);
    });
    audio.AddDevice(AudioDirection::Output, "default");
    TMySocketOptions o = LoopbackSocketOptions(own, peer, serverPort, timers, ui, *this);
    o.OnRegistrationEnded = [this](bool ok) {
      ended = true;
      registered = ok;
    };
    socket = std::make_shared<TMySocket>(std::move(o), std::make_unique<TUdpMediaPort>(ui));
    voice = std::make_unique<TVoicePath>(audio, ui, *this);
    panel.resize(352, 288);
    receiver.SetPanel(&panel);
    receiver.SetRateLabel(&fps);
    receiver.SetDecoder(&decoder);
  }

  // The sink: what the socket hands over for the one session.
  void VideoChunk(const TVideoChunkHeader &h, std::span<const std::uint8_t> d) override {
    if (h.SenderId == peer) {
      receiver.HandleVideoChunk(h, d);
    }
  }
  void AudioBlock(std::span<const std::uint8_t> body) override { voice->HandleAudioBlock(body); }

  // The registries: one active video session.
  void ForEachActiveSocket(TVoiceSessionKind kind,
                           const std::function<void(TMySocket &)> &fn) override {
    if (kind == TVoiceSessionKind::Video) {
      fn(*socket);
    }
  }
  bool PeerHasVoice(std::int32_t id) override { return id == peer; }
  bool AnyActive() override { return true; }

  std::int32_t own;
  std::int32_t peer;
  ManualClock audioClock; // the fake sound card runs as the test advances it
  FakeAudioBackend audio;
  std::shared_ptr<TMySocket> socket;
  bool ended = false;
  bool registered = false;
  TVideoSender sender;
  TVideoReceiver receiver;
  TZarvelinXVIDClass codec;
  TXvidFrameDecoder decoder;
  TVideoDisp panel;
  QLabel fps;
  std::unique_ptr<TVoicePath> voice;
};

class MediaPathLoopbackTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(server.Start(0, &error)) << error;
    // The relay answers registrations only of users logged in from the
    // same address.
    const std::pair<const char *, std::int32_t> users[] = {{"alice", kAlice}, {"bob", kBob}};
    for (const auto &[name, id] : users) {
      links.push_back(std::make_unique<messaging::testing::RawClient>(server.Port()));
      ASSERT_TRUE(links.back()->SendRecord(
          cmdLogin, messaging::testing::LoginRequest(name, std::string(name) + "123")));
      ASSERT_TRUE(server.WaitForOnline(id));
    }
  }

  void TearDown() override {
    alice.reset();
    bob.reset();
    EXPECT_TRUE(PumpUntil([] { return ThxUDPSocket::LiveReceiveThreads() == 0; }, 5000));
    server.Stop();
  }

  // Runs the event loop, and the fake sound cards 10 ms per turn.
  bool PumpUntil(const std::function<bool()> &done, int timeoutMs = 20000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) {
        return false;
      }
      for (Context *c : {alice.get(), bob.get()}) {
        if (c != nullptr) {
          c->audioClock.Advance(FakeAudioBackend::kTickMs);
        }
      }
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  QtUiDispatcher ui;
  QtTimerService timers;
  MessagingServer server{DemoFixture()};
  std::vector<std::unique_ptr<messaging::testing::RawClient>> links;
  std::unique_ptr<Context> alice;
  std::unique_ptr<Context> bob;
};

TEST_F(MediaPathLoopbackTest, AlicesPatternIsDrawnAtBobsAndHerVoiceIsPlayedThere) {
  alice = std::make_unique<Context>(kAlice, kBob, ui, timers, server.Port());
  bob = std::make_unique<Context>(kBob, kAlice, ui, timers, server.Port());
  ASSERT_TRUE(PumpUntil([&] { return alice->ended && bob->ended; }));
  ASSERT_TRUE(alice->registered && bob->registered);
  alice->socket->SetPeerLocal(bob->socket->OwnLocal());
  alice->socket->SetPeerPublic(bob->socket->OwnPublic());
  bob->socket->SetPeerLocal(alice->socket->OwnLocal());
  bob->socket->SetPeerPublic(alice->socket->OwnPublic());
  alice->socket->Connect();
  bob->socket->Connect();
  ASSERT_TRUE(PumpUntil([&] { return !alice->socket->Relayed() && !bob->socket->Relayed(); }));

  // Accept at both sides: the codec at the large default size (the stream
  // brings its own), the devices, the sender with alice's camera.
  QWidget aviPanel;
  TPatternCaptureSource camera(&aviPanel, 40);
  if (!camera.GetBitmaphead().Camera || !bob->codec.Open(320, 240, 15)) {
    GTEST_SKIP() << "xvidcore cannot be loaded on this machine";
  }
  ASSERT_TRUE(bob->voice->StartPlayer());
  Bytes played;
  bob->voice->OnBlockPlayed = [&](std::span<const std::uint8_t> d) {
    played.insert(played.end(), d.begin(), d.end());
  };
  Bytes recorded;
  TVoicePath &aliceVoice = *alice->voice;
  aliceVoice.Recorder().OnAudioRecorded = [&](TdeAudioComponent *, const std::uint8_t *d,
                                              std::uint32_t n) {
    recorded.insert(recorded.end(), d, d + n);
    aliceVoice.Deliver(std::span(d, n));
  };
  ASSERT_TRUE(aliceVoice.StartRecorder());
  alice->sender.Start(alice->socket, &camera);
  camera.StartVideo();

  // Frames flow for more than a second, so the rate text is written.
  ASSERT_TRUE(PumpUntil([&] {
    return bob->receiver.FramesDrawn() >= 35 && !bob->fps.text().isEmpty() &&
           recorded.size() >= 4 * 975 && played.size() >= recorded.size();
  }));
  alice->sender.Stop();
  EXPECT_FALSE(camera.Running());
  EXPECT_EQ(alice->sender.CurrentVideoSocket(), nullptr);
  aliceVoice.Stop();

  // The last drawn frame is the pattern alice captured for that number.
  const TVideoReceiver &r = bob->receiver;
  ASSERT_EQ(r.LastPictureWidth(), 176);
  ASSERT_EQ(r.LastPictureHeight(), 144);
  const Bytes source = TPatternCaptureSource::Picture(r.LastDrawnFrame());
  ASSERT_EQ(r.LastPicture().size(), source.size());
  EXPECT_GT(PicturePsnrDb(r.LastPicture().data(), source.data(), source.size()), 25.0)
      << "frame " << r.LastDrawnFrame();
  EXPECT_FALSE(bob->panel.isHidden());
  EXPECT_EQ(bob->panel.Format().biWidth, 176);
  EXPECT_EQ(bob->panel.LastFrame().size(), QSize(176, 144));
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9]+FPS，[0-9]+K/S$"))
                  .match(bob->fps.text())
                  .hasMatch())
      << bob->fps.text().toStdString();

  // Alice's GSM bytes, in order and byte for byte.
  ASSERT_GE(played.size(), recorded.size());
  played.resize(recorded.size());
  EXPECT_EQ(played, recorded);
}

} // namespace
} // namespace zarvelin::testing
