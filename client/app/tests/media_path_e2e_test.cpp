// A video chat between two whole clients (alice 10001, bob 10002) in one
// process through the stand-in server, on the clients' own media path:
// alice's test pattern is encoded by XviD, sent from her capture thread,
// drawn into bob's videoPanel with the rate in LblFPS, her recorded GSM
// bytes are played at bob's, and bob's stop releases everything.
#include "client/app/tests/media_clients_rig.h"
#include "client/chat/chat_form_logic.h"
#include "client/chat/chat_video_panel.h"
#include "client/chat/video_form.h"
#include "client/media/capture_source.h"
#include "client/media/media_handshakes.h"
#include "client/media/media_path_hooks.h"
#include "client/media/video_path.h"
#include "shared/deaudio/audio_device_fake.h"
#include "shared/deaudio/audio_io.h"
#include "shared/media/bitmap_info_header.h"
#include "shared/media/test_pattern.h"
#include "shared/media/video_disp.h"
#include "tests/support/test_artifacts.h"

#include <QApplication>
#include <QImage>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

using namespace zarvelin;
using namespace zarvelin::test;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Both recorders hear a saw tooth.
std::int16_t Tone(std::uint64_t n) {
  return static_cast<std::int16_t>(((n * 131) % 4000) - 2000);
}

class MediaPathE2E : public MediaClientsTest {
protected:
  MediaPathE2E() : MediaClientsTest(Tone) {}

  void SetUp() override {
    UseSoundCardsAndPatternCamera();
    ASSERT_TRUE(group.Start({kAlice, kBob}));
  }

  TMediaPathHooks &PA() { return *A().client->MediaPath(); }
  TMediaPathHooks &PB() { return *B().client->MediaPath(); }

  // Runs both clients and their sound cards until `done` holds (false
  // after a guard of turns).
  bool Run(const std::function<bool()> &done, Millis stepMs = 20) {
    return RunTurns(done, 6000, [&] {
      A().clock.Advance(stepMs);
      B().clock.Advance(stepMs);
      aliceCard.clock.Advance(FakeAudioBackend::kTickMs);
      bobCard.clock.Advance(FakeAudioBackend::kTickMs);
    });
  }
};

TEST_F(MediaPathE2E, AlicesPatternAndVoiceReachBobAndHisStopReleasesAll) {
  ASSERT_NE(A().client->MediaPath(), nullptr);
  {
    QWidget probe;
    if (!TPatternCaptureSource(&probe).GetBitmaphead().Camera) {
      GTEST_SKIP() << "xvidcore cannot be loaded on this machine";
    }
  }
  // What alice records, and what bob plays.
  Bytes recorded;
  TVoicePath &aliceVoice = PA().Voice();
  aliceVoice.Recorder().OnAudioRecorded = [&](TdeAudioComponent *, const std::uint8_t *d,
                                              std::uint32_t n) {
    recorded.insert(recorded.end(), d, d + n);
    aliceVoice.Deliver(std::span(d, n));
  };
  Bytes played;
  PB().Voice().OnBlockPlayed = [&](std::span<const std::uint8_t> d) {
    played.insert(played.end(), d.begin(), d.end());
  };

  // Alice invites bob to video; bob accepts through his box's link.
  TChatingForm *alices = A().Open({kAlice, kBob});
  ASSERT_NE(alices, nullptr);
  A().clock.Advance(kVideoDebounceMs);
  alices->btnVoideClick();
  ASSERT_TRUE(Run([&] {
    TVideoHandShake *s = MB().FindVideoSessionByPeer(kAlice);
    return s != nullptr && s->Registered() && BobWindow() != nullptr;
  }));
  TChatingForm *bobs = BobWindow();
  TVideoHandShake *bobSession = MB().FindVideoSessionByPeer(kAlice);
  bobs->MsgContent()->ActivateLink(QString::fromStdString("VHAccept_" + bobSession->SessionId));
  TVideoHandShake *aliceSession = MA().FindVideoSessionByPeer(kBob);
  ASSERT_NE(aliceSession, nullptr);
  ASSERT_TRUE(Run([&] { return aliceSession->Active != 0 && bobSession->Active != 0; }));

  // Pictures and voice flow for a while, direct.
  TChatVideoPanel &bobPanels = *bobs->VideoPanels();
  ASSERT_TRUE(Run([&] {
    const TVideoReceiver *r = PB().Receiver(bobs);
    return r != nullptr && r->FramesDrawn() >= 35 && !bobPanels.LblFPS()->text().isEmpty() &&
           played.size() >= 4 * 975 && !aliceSession->Socket()->Relayed() &&
           !bobSession->Socket()->Relayed();
  }));

  // The last picture drawn is alice's pattern of that frame number.
  const TVideoReceiver &r = *PB().Receiver(bobs);
  ASSERT_EQ(r.LastPictureWidth(), TPatternCaptureSource::kWidth);
  ASSERT_EQ(r.LastPictureHeight(), TPatternCaptureSource::kHeight);
  const Bytes source = TPatternCaptureSource::Picture(r.LastDrawnFrame());
  ASSERT_EQ(r.LastPicture().size(), source.size());
  EXPECT_GT(PicturePsnrDb(r.LastPicture().data(), source.data(), source.size()), 25.0)
      << "frame " << r.LastDrawnFrame();
  EXPECT_EQ(bobPanels.VideoPanel()->LastFrame().size(), QSize(176, 144));
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9]+FPS，[0-9]+K/S$"))
                  .match(bobPanels.LblFPS()->text())
                  .hasMatch())
      << bobPanels.LblFPS()->text().toStdString();
  // Bob's receiver keeps the peer format his window holds.
  const auto windowFormat =
      ParseBitmapInfoHeader(MB().WindowMedia(bobs)->PeerFormat.data(), kCaptureHeaderSize);
  ASSERT_TRUE(windowFormat);
  EXPECT_EQ(r.PeerFormat().biWidth, windowFormat->biWidth);
  EXPECT_EQ(r.PeerFormat().biHeight, windowFormat->biHeight);
  // The panel's labels follow the sessions: the end link, no accept link.
  EXPECT_EQ(bobPanels.Label15()->text(), QString("结束视频"));
  EXPECT_TRUE(bobPanels.Label3()->isHidden());
  EXPECT_FALSE(bobPanels.Label15()->isHidden());

  // Bob's player got alice's GSM bytes in order, byte for byte: one run of
  // what she recorded, from where his player was open.
  ASSERT_GE(played.size(), 975u);
  const auto at =
      std::search(recorded.begin(), recorded.end(), played.begin(), played.begin() + 975);
  ASSERT_NE(at, recorded.end());
  const auto offset = static_cast<std::size_t>(at - recorded.begin());
  ASSERT_LE(offset + played.size(), recorded.size());
  EXPECT_TRUE(std::equal(played.begin(), played.end(), at));

  // Pictures of both windows mid-call.
  const std::filesystem::path out = ArtifactsDir();
  const std::pair<TChatingForm *, const char *> windows[] = {{alices, "media_call_alice.png"},
                                                             {bobs, "media_call_bob.png"}};
  for (auto [form, name] : windows) {
    form->MsgContent()->RenderNow();
    QApplication::processEvents();
    const std::filesystem::path file = out / name;
    ASSERT_TRUE(form->grab().save(QString::fromStdString(file.string()), "PNG")) << file;
    const QImage saved(QString::fromStdString(file.string()));
    ASSERT_FALSE(saved.isNull()) << file;
  }

  // 大视频: the frames go to the big picture window while it is open, and
  // back to the panel once it closes.
  TVideoForm *big = bobPanels.OpenBigVideo();
  ASSERT_NE(big, nullptr);
  const std::int64_t drawnBefore = r.FramesDrawn();
  ASSERT_TRUE(Run(
      [&] { return r.FramesDrawn() >= drawnBefore + 5 && !big->Display()->LastFrame().isNull(); }));
  EXPECT_EQ(big->Display()->LastFrame().size(), QSize(176, 144));
  big->close();
  QApplication::processEvents();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(bobPanels.BigVideo(), nullptr);
  EXPECT_EQ(bobPanels.PeerDisplay(), bobPanels.VideoPanel());
  const QImage panelBefore = bobPanels.VideoPanel()->LastFrame();
  ASSERT_TRUE(Run([&] { return bobPanels.VideoPanel()->LastFrame() != panelBefore; }));
  // Open again: the session's end closes it.
  QPointer<TVideoForm> reopened = bobPanels.OpenBigVideo();
  ASSERT_TRUE(reopened);

  // Bob stops: everything at both sides is released.
  auto *aliceCamera = dynamic_cast<TPatternCaptureSource *>(PA().Capture(alices));
  ASSERT_NE(aliceCamera, nullptr);
  EXPECT_TRUE(aliceCamera->Running());
  bobs->MsgContent()->ActivateLink(QString::fromStdString("VHStop_" + bobSession->SessionId));
  ASSERT_TRUE(Run([&] {
    return A().globals.VideoSessions.Empty() && B().globals.VideoSessions.Empty() &&
           MA().LiveSessions() == 0 && MB().LiveSessions() == 0;
  }));
  EXPECT_TRUE(A().globals.AudioSessions.Empty());
  EXPECT_TRUE(B().globals.AudioSessions.Empty());
  for (TMediaClient *m : {&MA(), &MB()}) {
    EXPECT_EQ(m->VideoCodec(), nullptr);
    EXPECT_EQ(m->CurrentVideoSocket(), nullptr);
  }
  EXPECT_FALSE(aliceCamera->Running());
  ASSERT_NE(PA().Sender(), nullptr);
  EXPECT_EQ(PA().Sender()->CurrentVideoSocket(), nullptr);
  for (TMediaPathHooks *p : {&PA(), &PB()}) {
    EXPECT_FALSE(p->Voice().RecorderActive());
    EXPECT_FALSE(p->Voice().PlayerActive());
  }
  EXPECT_EQ(PB().Receiver(bobs), nullptr);
  EXPECT_EQ(PA().Receiver(alices), nullptr);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_FALSE(reopened) << "the big picture window closes with the session";
}

} // namespace
