// The web visitor's voice and video sessions end to end through the
// stand-in messaging server: the visitor's control runs in-process on fake
// devices (audio, mixer, camera) with the real GSM and XviD codecs; alice is
// a bare client on the server's client ports, with a UDP socket registered
// at its media relay, speaking the records and datagrams a client sends.
#include "controls/quillet/tests/quillet_av_test_support.h"
#include "controls/quillet/tests/quillet_server_test_support.h"

#include <QApplication>

#include <cmath>
#include <cstring>
#include <map>

#include "controls/quillet/quillet_av_form.h"
#include "controls/quillet/quillet_av_sessions.h"
#include "controls/quillet/quillet_control.h"
#include "servers/messaging/messaging_server.h"
#include "servers/messaging/tests/raw_client.h"
#include "shared/base/md5.h"
#include "shared/deaudio/audio_device_fake.h"
#include "shared/deaudio/gsm_codec.h"
#include "shared/deaudio/mixer_fake.h"
#include "shared/media/video_disp.h"
#include "shared/platform/camera_fake.h"
#include "shared/protocol/command_codes.h"
#include "shared/protocol/media_datagrams.h"
#include "shared/protocol/media_session_records.h"

namespace zarvelin::quillet::testing {
namespace {

// The fixture joins three parties in one process: the messaging server, the visitor's module and
// alice's raw link with her UDP socket. Commands go over alice_, media goes over aliceUdp_ through
// the server, and what the visitor's control raises lands in events_. SetUp has to finish both UDP
// registrations first, because the tests put the learned public endpoints into their invitations
// and replies. AliceReads waits for a command while the hub is pumped, and Run also moves the
// manual clock that drives the fake audio and camera.
class QuilletAvE2E : public ::testing::Test {
protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(server.Start(0, &error)) << error;
    folder_ = MakeModuleFolder("quillet-av-e2e", ++counter_);
    QuilletOptions o = ManualClockOptions(clock_, folder_);
    o.udpPort = server.VisitorUdpPort();
    StartControlModule(
        WithQuilletSessions(std::move(o), UseFakeAvDevices(audio_, mixer_, camera_)));
    Module().SetTcpPort(server.VisitorPort());
    Module().SetOwnId(kWebVisitor);
    Module().Controls().Add(&events_);
    av_ = AvSessionsOf(Module());
    ASSERT_NE(av_, nullptr);

    // Alice's link is open before the visitor logs in, so the notice of his coming online has a
    // link to arrive on.
    alice_ = LogIn("alice", "alice123");
    Module().Login();
    ASSERT_TRUE(AliceReads(cmdWebUserOnline));
    // The server answers the visitor's registrations once his link is
    // logged in: the timer's next one.
    clock_.Advance(1000);
    ASSERT_TRUE(PumpUntil([&] { return !Module().Transport().OwnPublic().ip.empty(); }));

    // Alice's media socket registers at the relay and learns her endpoint.
    TUdpRegistration r;
    r.UserId = kAlice;
    r.LocalIP = "127.0.0.1";
    r.LocalPort = aliceUdp_.Port();
    SendRelayed(cmdUdpRegister, EncodeBytes(r), server.Port());
    auto answer = aliceUdp_.Recv();
    ASSERT_TRUE(answer);
    // The answer is one command byte followed by the registration record, which is why the record
    // is read at offset 1.
    ASSERT_EQ(answer->bytes.size(), 1 + TUdpRegistration::kSize);
    alicePublic_ = RecordAt<TUdpRegistration>(answer->bytes, 1);
    // Nothing translates addresses on the loopback, so the port the relay saw must be the socket's
    // own.
    ASSERT_EQ(alicePublic_.PublicPort, aliceUdp_.Port());
  }

  void TearDown() override {
    // The module stops while its server still runs and while events_, which it holds by address,
    // still exists.
    StopAvModule(events_, folder_);
    server.Stop();
  }

  template <class R> static Bytes EncodeBytes(const R &r) {
    const auto b = EncodeRecord(r);
    return {b.begin(), b.end()};
  }
  void SendRelayed(std::uint8_t code, const Bytes &body, std::uint16_t port) {
    aliceUdp_.SendTo(FrameDatagram(MediaForm::Relayed, code, body), port);
  }
  std::unique_ptr<RawClient> LogIn(const std::string &name, const std::string &password) {
    return LogInRaw(server.Port(), name, password);
  }
  // The next command of `code` alice's link reads, pumping the hub.
  std::optional<messaging::testing::Command> AliceReads(std::uint8_t code) {
    // Commands with another code are read and dropped, so a test must ask for commands in the
    // order they arrive. The result is empty if the wait ends without a match.
    std::optional<messaging::testing::Command> got;
    PumpUntil([&] {
      auto c = alice_->Next(std::chrono::milliseconds(5));
      if (c && c->code == code) {
        got = std::move(c);
      }
      return got.has_value();
    });
    return got;
  }
  // Moves the clock in steps, pumping the hub and draining alice's socket.
  bool Run(const std::function<bool()> &done, Millis step = 20, int limit = 3000) {
    // The limit counts rounds, not time: 3000 rounds of 20 ms move the manual clock by at most 60
    // seconds. The condition is tested before the clock moves, so a condition that already holds
    // costs no clock time.
    for (int i = 0; i < limit; ++i) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
      while (auto d = aliceUdp_.Recv(0)) {
        aliceGot_.push_back(std::move(d->bytes));
      }
      if (done()) {
        return true;
      }
      clock_.Advance(step);
      // The real pause lets other threads react to the new clock value before the next round looks
      // at the results.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  // The window is looked up afresh on each call because it goes away when a session ends; the
  // result is null then.
  TMainForm *Window() { return dynamic_cast<TMainForm *>(Module().Hub().AvWindow()); }
  QuilletModule &Module() { return *CurrentModule(); }
  void SaveWindow(const char *name) {
    // A failed ASSERT here leaves only this helper, and the calling test runs on.
    TMainForm *w = Window();
    ASSERT_NE(w, nullptr);
    QApplication::processEvents();
    const std::filesystem::path file = ArtifactsDir() / name;
    ASSERT_TRUE(w->grab().save(QString::fromStdString(file.string()), "PNG")) << file;
  }

  class Events final : public TQuilletEventTarget {
  public:
    bool HasEventSink() const override { return true; }
    void RaiseEvent(std::int32_t dispid, std::vector<std::string> texts,
                    std::int32_t peer) override {
      std::lock_guard lock(mu);
      seen.push_back({dispid, peer, texts.empty() ? std::string() : texts[0]});
    }
    struct Seen {
      std::int32_t dispid;
      std::int32_t peer;
      std::string name;
    };
    // Returns a copy made under the lock, so the caller can examine it while another thread raises
    // events.
    std::vector<Seen> All() {
      std::lock_guard lock(mu);
      return seen;
    }
    std::mutex mu;
    std::vector<Seen> seen;
  };

  // Counts up per test, so two tests in one run ask for different folder numbers.
  static inline int counter_ = 0;
  MessagingServer server{VisitorDemo()};
  // Declared ahead of the audio and camera fakes, which are constructed with it, so it is built
  // before them and destroyed after them.
  ManualClock clock_{10000};
  FakeAudioBackend audio_{clock_};
  FakeMixerBackend mixer_;
  FakeCameraBackend camera_{clock_};
  std::filesystem::path folder_;
  Events events_;
  TQuilletAvSessions *av_ = nullptr;
  std::unique_ptr<RawClient> alice_;
  TestUdp aliceUdp_;
  TUdpRegistration alicePublic_;
  // Datagrams collected by Run; the tests' conditions empty it after reading, so each datagram is
  // handled once.
  std::vector<Bytes> aliceGot_;
};

TEST_F(QuilletAvE2E, VisitorInvitesAliceToVoiceAndBothHearTheTone) {
  av_->OpenAudio(kAlice, "爱丽丝");
  auto invite = AliceReads(cmdAudioInvite);
  ASSERT_TRUE(invite);
  auto inv = TryDecodeRecord<TAudioInvite>(std::span<const std::uint8_t>(invite->body));
  ASSERT_TRUE(inv);
  EXPECT_EQ(inv->SenderId, kWebVisitor);
  // The visitor's endpoint as the relay sees him; alice's blocks name it as their destination.
  const UdpEndpointText visitorPublic{inv->PublicIP, inv->PublicPort};
  ASSERT_FALSE(visitorPublic.Empty());

  // Alice accepts with her endpoints.
  TMediaReply reply;
  reply.ReceiverId = kWebVisitor;
  reply.SenderId = kAlice;
  reply.Accept = 1;
  reply.LocalIP = "127.0.0.1";
  reply.LocalPort = aliceUdp_.Port();
  reply.PublicIP = alicePublic_.PublicIP;
  reply.PublicPort = alicePublic_.PublicPort;
  alice_->SendRecord(cmdAudioReply, reply);
  ASSERT_TRUE(PumpUntil([&] {
    auto s = av_->FindAudioSessionByPeer(kAlice);
    return s && s->Active.load() && Window() && Window()->WaveInOpen();
  }));

  // Alice's tone, GSM-encoded, relayed to the visitor 65 bytes a block.
  TdeCodec encoder;
  // The sample counter runs on across blocks, so the tone has no phase jump at a block's edge.
  // Forty blocks of 320 samples make 12800 samples, 1.6 seconds at 8000 Hz.
  std::uint64_t sample = 0;
  for (int block = 0; block < 40; ++block) {
    std::int16_t pcm[320];
    for (auto &v : pcm) {
      v = ToneSample(sample++);
    }
    TAudioBlockRelayed b;
    b.SenderId = kAlice;
    b.Length = 65;
    encoder.EncodeBlock(pcm, b.Data.data());
    b.DestIP = visitorPublic.ip;
    b.DestPort = visitorPublic.port;
    SendRelayed(cmdAudioBlock, EncodeBytes(b), server.Port());
  }
  // The visitor's microphone tone reaches alice; alice's reaches the
  // visitor's speaker.
  std::vector<std::int16_t> heardByAlice;
  // One decoder serves the whole stream, because GSM decoding carries state from block to block.
  TdeCodec decoder;
  ASSERT_TRUE(Run([&] {
    for (const Bytes &d : aliceGot_) {
      if (d.size() != 1 + TAudioBlockRelayed::kSize || d[0] != cmdAudioBlock) {
        continue;
      }
      const auto b = RecordAt<TAudioBlockRelayed>(d, 1);
      EXPECT_EQ(b.SenderId, kWebVisitor);
      // A datagram may hold several 65-byte blocks: a Length of 130 gives blocks at 0 and 65. A
      // shorter remainder is not decoded.
      for (std::int32_t at = 0; at + 65 <= b.Length; at += 65) {
        std::int16_t pcm[320];
        decoder.DecodeBlock(b.Data.data() + at, pcm);
        heardByAlice.insert(heardByAlice.end(), pcm, pcm + 320);
      }
    }
    aliceGot_.clear();
    // Both directions need a full second of sound, 8000 samples, though the speaker's count
    // includes any silence before alice's tone.
    return heardByAlice.size() >= 8000 && audio_.Played(0).size() >= 8000;
  }));
  const double atAlice = DominantFrequency(
      std::vector<std::int16_t>(heardByAlice.end() - 4000, heardByAlice.end()), 8000.0);
  EXPECT_NEAR(atAlice, kToneHz, kToneHz * 0.05);
  std::vector<std::int16_t> played = audio_.Played(0);
  // The part of the speaker's output that carried alice's blocks.
  std::vector<std::int16_t> loud;
  // Only the leading zeros are dropped. Zeros inside the tone stay, since removing them would
  // shorten its period and shift the measured frequency.
  for (std::int16_t v : played) {
    if (v != 0 || !loud.empty()) {
      loud.push_back(v);
    }
  }
  ASSERT_GE(loud.size(), 4000u);
  const double atVisitor =
      DominantFrequency(std::vector<std::int16_t>(loud.begin(), loud.begin() + 4000), 8000.0);
  EXPECT_NEAR(atVisitor, kToneHz, kToneHz * 0.05);
  SaveWindow("quillet_av_voice.png");

  // "取消" ends the session on both sides.
  Window()->Label4Click();
  auto stop = AliceReads(cmdAudioStop);
  ASSERT_TRUE(stop);
  // The body starts with the receiver's id, followed by the sender's.
  EXPECT_EQ(ReadInt32(stop->body, 0), kAlice);
  EXPECT_EQ(ReadInt32(stop->body, 4), kWebVisitor);
  ASSERT_TRUE(PumpUntil([&] { return Window() == nullptr && !events_.All().empty(); }));
  const auto seen = events_.All();
  // Recording began in SetUp, so this also shows that no other event was raised during the
  // session.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].dispid, quillet_dispid::kOnStopAudio);
  EXPECT_EQ(seen[0].peer, kAlice);
  EXPECT_EQ(seen[0].name, "爱丽丝");
}

TEST_F(QuilletAvE2E, AliceInvitesTheVisitorToVideoAndEachSeesTheOther) {
  TVideoInvite invite;
  invite.ReceiverId = kWebVisitor;
  invite.SenderId = kAlice;
  invite.LocalIP = "127.0.0.1";
  invite.LocalPort = aliceUdp_.Port();
  invite.PublicIP = alicePublic_.PublicIP;
  invite.PublicPort = alicePublic_.PublicPort;
  alice_->SendRecord(cmdVideoInvite, invite);
  ASSERT_TRUE(PumpUntil([&] { return av_->FindVideoSessionByPeer(kAlice) && Window(); }));
  ASSERT_TRUE(Window()->AcceptEnabled());
  Window()->Label3Click();
  auto answer = AliceReads(cmdVideoReply);
  ASSERT_TRUE(answer);
  auto reply = TryDecodeRecord<TVideoReply>(std::span<const std::uint8_t>(answer->body));
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->Accept, 1);
  const UdpEndpointText visitorPublic{reply->PublicIP, reply->PublicPort};
  ASSERT_FALSE(visitorPublic.Empty());
  ASSERT_TRUE(av_->CodecOpen()) << "the XviD library is needed";

  // Alice's camera picture, one key frame in 1024-byte chunks, relayed.
  TZarvelinXVIDClass aliceCodec(QuilletXvidConfig(""));
  ASSERT_TRUE(aliceCodec.Open(160, 120, 10));
  // Kept in a variable because the encoder input points into its pixels, and the visitor's display
  // is compared with it at the end.
  const QImage alicePicture = MakePicture(7, 160, 120).Image();
  XvidEncodeInput in;
  in.csp = XVID_CSP_BGR;
  in.picture = alicePicture.constBits();
  in.stride = alicePicture.bytesPerLine();
  in.length = std::size_t(in.stride) * 120;
  in.quant = 3;
  // A key frame decodes without an earlier one, which matters because alice sends just this frame.
  in.type = XVID_TYPE_IVOP;
  const int length = aliceCodec.EncodeFrame(in);
  ASSERT_GT(length, 0);
  TVideoChunkHeader h;
  h.ReceiverId = kWebVisitor;
  h.SenderId = kAlice;
  h.Width = 160;
  h.Height = 120;
  h.DestIP = visitorPublic.ip;
  h.DestPort = visitorPublic.port;
  // The span views the codec's own buffer, so it is cut into chunks before anything else is
  // encoded.
  const std::span<const std::uint8_t> frame(aliceCodec.EncodedArea(), std::size_t(length));
  for (const Bytes &body : VideoChunkBodies(frame, h, 1024)) {
    SendRelayed(cmdVideoChunk, body, server.Port());
  }

  // The visitor's fake camera reaches alice: frames reassembled and decoded.
  TZarvelinXVIDClass aliceDecoder(QuilletXvidConfig(""));
  ASSERT_TRUE(aliceDecoder.Open(160, 120, 10));
  std::map<std::int32_t, Bytes> frames;
  double bestAtAlice = 0;
  TVideoDisp *disp = nullptr;
  // The larger step of 40 ms allows up to 120 seconds of manual clock in the same 3000 rounds.
  ASSERT_TRUE(Run(
      [&] {
        for (const Bytes &d : aliceGot_) {
          if (d.size() <= 1 + TVideoChunkHeader::kSize || d[0] != cmdVideoChunk) {
            continue;
          }
          const auto h = RecordAt<TVideoChunkHeader>(d, 1);
          EXPECT_EQ(h.SenderId, kWebVisitor);
          Bytes &f = frames[h.FrameNumber];
          f.insert(f.end(), d.begin() + 1 + TVideoChunkHeader::kSize, d.end());
          // Chunks are appended as they arrive, and a frame is decoded when its last chunk brings
          // it to the announced length. With a FrameLength of 2500 in chunks of 1024, losing the
          // second leaves 1476 bytes, and the frame is skipped.
          if (h.ChunkIndex != h.ChunkCount || f.size() != std::size_t(h.FrameLength)) {
            continue;
          }
          const auto r = aliceDecoder.DecodeFrame(f.data(), f.size(), XVID_CSP_BGR, 480);
          if (r.status != XvidDecodeStatus::Decoded) {
            continue;
          }
          // The image wraps the decoder's buffer without copying, at 160 pixels of 3 bytes or 480
          // bytes a row, so it is compared before the next decode.
          const QImage got(aliceDecoder.DecodedArea(), 160, 120, 480, QImage::Format_BGR888);
          // Which camera picture went out is the capture thread's choice:
          // the best match among the pictures delivered so far.
          const std::uint64_t delivered = camera_.FramesDelivered();
          for (std::uint64_t k = 0; k <= delivered + 1; ++k) {
            // The maximum is kept across rounds, so one well-matched frame is enough and later
            // poorer ones do no harm.
            bestAtAlice = std::max(bestAtAlice, Psnr(got, MakePicture(k, 160, 120).Image()));
          }
        }
        aliceGot_.clear();
        TMainForm *w = Window();
        disp = w != nullptr ? w->VideoDisp() : nullptr;
        return bestAtAlice >= 25.0 && disp != nullptr && !disp->LastFrame().isNull();
      },
      40));
  EXPECT_GE(bestAtAlice, 25.0);
  EXPECT_GE(Psnr(disp->LastFrame(), alicePicture), 25.0);
  SaveWindow("quillet_av_video.png");

  // Alice stops: the visitor's window closes and OnStopVideo is raised.
  TSessionControl stop{kWebVisitor, kAlice};
  alice_->SendRecord(cmdVideoStop, stop);
  ASSERT_TRUE(PumpUntil([&] { return Window() == nullptr && !events_.All().empty(); }));
  EXPECT_FALSE(av_->Capturing());
  const auto seen = events_.All();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].dispid, quillet_dispid::kOnStopVideo);
  EXPECT_EQ(seen[0].peer, kAlice);
  EXPECT_EQ(seen[0].name, "爱丽丝");
}

} // namespace
} // namespace zarvelin::quillet::testing
