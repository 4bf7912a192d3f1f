// What the chat windows' video panels show during and after a call between
// two whole clients (alice 10001, bob 10002) in one process, on the clients'
// own media path as the program builds it: each client's capture control
// films the camera of its own camera layer (fake cameras of plain colours
// here) that its Videoandaudio.ini chose, the peer's pictures show in
// PnlYourCamera and the own one in PnlMyCamera; accepting a call makes the
// microphone the recording source; the end of a call gives the window its
// information panels back.
#include "client/app/tests/media_clients_rig.h"
#include "client/chat/chat_form_logic.h"
#include "client/chat/chat_video_panel.h"
#include "client/media/capture_source.h"
#include "client/media/media_handshakes.h"
#include "client/media/media_path_hooks.h"
#include "client/media/video_audio_settings.h"
#include "client/media/video_path.h"
#include "controls/ostrela/ostrela_control.h"
#include "shared/deaudio/mixer_fake.h"
#include "shared/media/video_disp.h"
#include "shared/platform/camera_fake.h"
#include "shared/protocol/command_codes.h"

#include "tests/support/widget_clicks.h"

#include <QApplication>
#include <QImage>
#include <QMouseEvent>

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

using namespace zarvelin;
using namespace zarvelin::test;

namespace {

constexpr std::uint32_t kRed = 0xff0000;
constexpr std::uint32_t kBlue = 0x0000ff;
constexpr std::uint32_t kGreen = 0x00ff00;

// The share of the picture's pixels within 64 of `colour` (0xRRGGBB) in
// every channel: a coded picture keeps a plain colour only roughly.
double NearColourShare(const QImage &image, std::uint32_t colour) {
  if (image.isNull()) {
    return 0;
  }
  const QImage rgb = image.convertToFormat(QImage::Format_RGB32);
  const int r = static_cast<int>(colour >> 16 & 0xFF);
  const int g = static_cast<int>(colour >> 8 & 0xFF);
  const int b = static_cast<int>(colour & 0xFF);
  std::int64_t near = 0;
  for (int y = 0; y < rgb.height(); ++y) {
    for (int x = 0; x < rgb.width(); ++x) {
      const QRgb p = rgb.pixel(x, y);
      near += std::abs(qRed(p) - r) <= 64 && std::abs(qGreen(p) - g) <= 64 &&
                      std::abs(qBlue(p) - b) <= 64
                  ? 1
                  : 0;
    }
  }
  return static_cast<double>(near) / static_cast<double>(rgb.width() * rgb.height());
}

// A fake camera of one plain colour, 176 x 144 at 30 frames a second.
FakeCamera PlainColourCamera(const char *name, std::uint32_t colour) {
  FakeCamera camera;
  camera.name = name;
  camera.colour = colour;
  return camera;
}

// Each client's camera layer; a base of the fixture, so that it outlives
// the clients that film with it.
struct ClientCameras {
  FakeCameraBackend aliceCameras{SystemClock()};
  FakeCameraBackend bobCameras{SystemClock()};
};

class MediaPanelsE2E : public ClientCameras, public MediaClientsTest {
protected:
  // Each client plays through its own sound card and films with its own
  // camera layer through the capture control the program makes; whether a
  // camera exists is the camera layer's answer.
  void StartClients() {
    group.Configure = [this](std::int32_t id, TZarvelinClientConfig &c) {
      c.MediaAudio = &(id == kAlice ? aliceCard : bobCard).audio;
      c.Camera = id == kAlice ? &aliceCameras : &bobCameras;
      c.Devices.HasVideo = nullptr;
      c.Devices.HasAudio = [] { return true; };
    };
    ASSERT_TRUE(group.Start({kAlice, kBob}));
  }

  TMediaPathHooks &PA() { return *A().client->MediaPath(); }
  TMediaPathHooks &PB() { return *B().client->MediaPath(); }

  bool Run(const std::function<bool()> &done) {
    return RunTurns(done, 8000, [&] {
      A().clock.Advance(20);
      B().clock.Advance(20);
      aliceCard.clock.Advance(FakeAudioBackend::kTickMs);
      bobCard.clock.Advance(FakeAudioBackend::kTickMs);
    });
  }

  // Alice's video invitation, accepted by bob through his box's link;
  // false when the call did not come up.
  bool VideoCall() {
    TChatingForm *alices = A().Open({kAlice, kBob});
    if (alices == nullptr) {
      return false;
    }
    A().clock.Advance(kVideoDebounceMs);
    alices->btnVoideClick();
    if (!Run([&] {
          TVideoHandShake *s = MB().FindVideoSessionByPeer(kAlice);
          return s != nullptr && s->Registered() && BobWindow() != nullptr;
        })) {
      return false;
    }
    TVideoHandShake *bobs = MB().FindVideoSessionByPeer(kAlice);
    BobWindow()->MsgContent()->ActivateLink(QString::fromStdString("VHAccept_" + bobs->SessionId));
    return Run([&] {
      TVideoHandShake *a = MA().FindVideoSessionByPeer(kBob);
      TVideoHandShake *b = MB().FindVideoSessionByPeer(kAlice);
      return a != nullptr && b != nullptr && a->Active != 0 && b->Active != 0;
    });
  }

  // The own picture of `form`'s capture control, as its video window has it.
  static QImage OwnPreview(TMediaPathHooks &path, TChatingForm *form) {
    auto *capture = dynamic_cast<TOstrelaCaptureSource *>(path.Capture(form));
    if (capture == nullptr || capture->Control() == nullptr) {
      return {};
    }
    return capture->Control()->VideoWindow().Frame();
  }

  static bool XvidMissing() {
    QWidget probe;
    return !TPatternCaptureSource(&probe).GetBitmaphead().Camera;
  }
};

TEST_F(MediaPanelsE2E, EachPeerPanelShowsTheOtherSidesChosenCamera) {
  if (XvidMissing()) {
    GTEST_SKIP() << "xvidcore cannot be loaded on this machine";
  }
  // Alice chose her second camera in the setup wizard; bob has one.
  aliceCameras.AddCamera(PlainColourCamera("Alice Red", kRed));
  aliceCameras.AddCamera(PlainColourCamera("Alice Blue", kBlue));
  bobCameras.AddCamera(PlainColourCamera("Bob Green", kGreen));
  StartClients();
  ASSERT_TRUE(WriteCamDriver(A().dir.path(), 1));
  ASSERT_TRUE(VideoCall());
  TChatingForm *alices = AliceWindow();
  TChatingForm *bobs = BobWindow();
  bobs->show(); // his window opened hidden with the invitation

  ASSERT_TRUE(Run([&] {
    const TVideoReceiver *a = PA().Receiver(alices);
    const TVideoReceiver *b = PB().Receiver(bobs);
    return a != nullptr && b != nullptr && a->FramesDrawn() >= 3 && b->FramesDrawn() >= 3 &&
           !OwnPreview(PA(), alices).isNull() && !OwnPreview(PB(), bobs).isNull();
  }));
  QApplication::processEvents();

  struct Side {
    const char *who;
    TChatingForm *form;
    TMediaPathHooks &path;
    std::uint32_t own;
    std::uint32_t peer;
  };
  for (const Side &s :
       {Side{"alice", alices, PA(), kBlue, kGreen}, Side{"bob", bobs, PB(), kGreen, kBlue}}) {
    TChatVideoPanel &panels = *s.form->VideoPanels();
    // The peer's picture is on the window's face, in its panel.
    EXPECT_TRUE(panels.PnlYourCamera()->isVisibleTo(s.form)) << s.who;
    EXPECT_TRUE(panels.VideoPanel()->isVisibleTo(s.form)) << s.who;
    EXPECT_GT(NearColourShare(panels.VideoPanel()->LastFrame(), s.peer), 0.8) << s.who;
    const QImage shown = panels.PnlYourCamera()->grab().toImage();
    EXPECT_GT(NearColourShare(shown, s.peer), 0.8) << s.who;
    EXPECT_LT(NearColourShare(shown, kRed), 0.05)
        << s.who << ": alice's first camera was not chosen";
    // The own picture in the own panel.
    QWidget *own = s.path.Capture(s.form)->Widget();
    ASSERT_NE(own, nullptr) << s.who;
    EXPECT_TRUE(panels.PnlMyCamera()->isAncestorOf(own)) << s.who;
    EXPECT_TRUE(own->isVisibleTo(s.form)) << s.who;
    EXPECT_EQ(own->accessibleName(), QStringLiteral("Ostrela1")) << s.who;
    EXPECT_GT(NearColourShare(OwnPreview(s.path, s.form), s.own), 0.8) << s.who;
  }
  // Both sent their capture format.
  EXPECT_EQ(From(kAlice, cmdVideoFormat).size(), 1u);
  EXPECT_EQ(From(kBob, cmdVideoFormat).size(), 1u);

  // Bob ends the call: no picture and no rate stay behind in either window.
  zarvelin::test::LeftClick(bobs->VideoPanels()->Label15());
  ASSERT_TRUE(Run([&] {
    return A().globals.VideoSessions.Empty() && B().globals.VideoSessions.Empty() &&
           MA().LiveSessions() == 0 && MB().LiveSessions() == 0;
  }));
  for (TChatingForm *form : {alices, bobs}) {
    TChatVideoPanel &panels = *form->VideoPanels();
    EXPECT_TRUE(form->ShowInfoPanels());
    EXPECT_FALSE(panels.isVisibleTo(form));
    EXPECT_TRUE(panels.VideoPanel()->isHidden());
    EXPECT_TRUE(panels.LblFPS()->text().isEmpty());
    EXPECT_TRUE(panels.Label14()->text().isEmpty());
  }
}

TEST_F(MediaPanelsE2E, WithoutACameraNothingIsSentAndThePeerShowsNoPicture) {
  if (XvidMissing()) {
    GTEST_SKIP() << "xvidcore cannot be loaded on this machine";
  }
  aliceCameras.AddCamera(PlainColourCamera("Alice Red", kRed));
  StartClients(); // bob has no camera
  ASSERT_TRUE(VideoCall());
  TChatingForm *alices = AliceWindow();
  TChatingForm *bobs = BobWindow();
  ASSERT_TRUE(Run([&] {
    const TVideoReceiver *b = PB().Receiver(bobs);
    return b != nullptr && b->FramesDrawn() >= 5;
  }));

  // Bob's side of the call runs without pictures: no format, no frames.
  EXPECT_EQ(From(kBob, cmdVideoFormat).size(), 0u);
  EXPECT_EQ(From(kAlice, cmdVideoFormat).size(), 1u);
  const TVideoReceiver *a = PA().Receiver(alices);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->FramesCompleted(), 0);
  TCaptureSource *bobsCapture = PB().Capture(bobs);
  ASSERT_NE(bobsCapture, nullptr);
  EXPECT_FALSE(bobsCapture->Widget()->isVisibleTo(bobs));
  // Alice's panel stands without a picture; bob sees her red one.
  TChatVideoPanel &alicePanels = *alices->VideoPanels();
  EXPECT_TRUE(alicePanels.PnlYourCamera()->isVisibleTo(alices));
  EXPECT_TRUE(alicePanels.VideoPanel()->isHidden());
  EXPECT_GT(NearColourShare(bobs->VideoPanels()->VideoPanel()->LastFrame(), kRed), 0.8);
  EXPECT_NE(MA().FindVideoSessionByPeer(kBob), nullptr);
  EXPECT_NE(MB().FindVideoSessionByPeer(kAlice), nullptr);
}

TEST_F(MediaPanelsE2E, VoiceAcceptSelectsTheMicrophoneAndEitherSidesEndRestoresThePanels) {
  StartClients();
  // A sound card with a recording selector at each side.
  std::uint32_t card[2] = {A().mixer.AddMixer(FakeMixerBackend::TypicalCard("card")),
                           B().mixer.AddMixer(FakeMixerBackend::TypicalCard("card"))};
  FakeMixerBackend *mixers[2] = {&A().mixer, &B().mixer};
  std::uint32_t select[2];
  for (int i = 0; i < 2; ++i) {
    select[i] = mixers[i]->ControlId(card[i], "Recording Control", mcSelect, 1);
    ASSERT_NE(select[i], 0u);
  }
  const std::vector<std::uint32_t> lineIn{1, 0, 0};
  const std::vector<std::uint32_t> microphone{0, 0, 1};

  for (std::int32_t stopper : {kAlice, kBob}) {
    SCOPED_TRACE(stopper == kAlice ? "alice ends" : "bob ends");
    for (int i = 0; i < 2; ++i) {
      mixers[i]->ChangeValues(card[i], select[i], lineIn);
    }
    TChatingForm *alices = A().Open({kAlice, kBob});
    ASSERT_NE(alices, nullptr);
    A().clock.Advance(kVoiceDebounceMs);
    alices->btnAuidoClick();
    ASSERT_TRUE(Run([&] {
      TAudioHandShake *s = MB().FindAudioSessionByPeer(kAlice);
      return s != nullptr && s->Registered() && BobWindow() != nullptr;
    }));
    TChatingForm *bobs = BobWindow();
    TAudioHandShake *bobSession = MB().FindAudioSessionByPeer(kAlice);
    // Nothing is chosen before the call is accepted.
    EXPECT_EQ(mixers[0]->Values(card[0], select[0]), lineIn);
    EXPECT_EQ(mixers[1]->Values(card[1], select[1]), lineIn);
    bobs->MsgContent()->ActivateLink(QString::fromStdString("AHAccept_" + bobSession->SessionId));
    ASSERT_TRUE(Run([&] {
      TAudioHandShake *a = MA().FindAudioSessionByPeer(kBob);
      TAudioHandShake *b = MB().FindAudioSessionByPeer(kAlice);
      return a != nullptr && b != nullptr && a->Active != 0 && b->Active != 0;
    }));

    // Both accepts chose the microphone; both windows show the call.
    EXPECT_EQ(mixers[0]->Values(card[0], select[0]), microphone);
    EXPECT_EQ(mixers[1]->Values(card[1], select[1]), microphone);
    for (TChatingForm *form : {alices, bobs}) {
      TChatVideoPanel &panels = *form->VideoPanels();
      EXPECT_FALSE(form->ShowInfoPanels());
      EXPECT_TRUE(panels.isVisibleTo(form));
      EXPECT_TRUE(panels.Label15()->isVisibleTo(form));
      EXPECT_EQ(panels.Label15()->text(), QStringLiteral("结束语音"));
      EXPECT_TRUE(panels.VideoPanel()->isHidden()) << "a voice call has no picture";
    }

    // The stopper's 结束语音 ends the call at both sides.
    // Both show a rate, as their sockets report it.
    MA().FindAudioSessionByPeer(kBob)->ShowRate("2K/S");
    MB().FindAudioSessionByPeer(kAlice)->ShowRate("2K/S");
    EXPECT_EQ(bobs->VideoPanels()->Label14()->text(), QStringLiteral("本地网络速度：2K/S"));
    TChatingForm *own = stopper == kAlice ? alices : bobs;
    zarvelin::test::LeftClick(own->VideoPanels()->Label15());
    ASSERT_TRUE(Run([&] {
      return A().globals.AudioSessions.Empty() && B().globals.AudioSessions.Empty() &&
             MA().LiveSessions() == 0 && MB().LiveSessions() == 0;
    }));
    for (TChatingForm *form : {alices, bobs}) {
      TChatVideoPanel &panels = *form->VideoPanels();
      EXPECT_TRUE(form->ShowInfoPanels());
      EXPECT_FALSE(panels.isVisibleTo(form));
      EXPECT_TRUE(panels.Label15()->isHidden());
      EXPECT_TRUE(panels.Label3()->isHidden());
      EXPECT_TRUE(panels.Label14()->text().isEmpty());
    }
  }
}

} // namespace
