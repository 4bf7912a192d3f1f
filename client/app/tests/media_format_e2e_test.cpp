// The start of a video chat between two whole clients (alice 10001, bob
// 10002) through the stand-in server, on the clients' own media path with
// the test-pattern camera: the camera each side opens is the one of its
// device settings, and a peer's capture format that arrives before the
// invited side's accept step is kept.
#include "client/app/tests/media_clients_rig.h"
#include "client/chat/chat_form_logic.h"
#include "client/media/capture_source.h"
#include "client/media/media_handshakes.h"
#include "client/media/media_path_hooks.h"
#include "client/media/video_audio_settings.h"
#include "shared/deaudio/audio_device_fake.h"
#include "shared/media/bitmap_info_header.h"

#include <QApplication>

#include <gtest/gtest.h>

#include <thread>

using namespace zarvelin;
using namespace zarvelin::test;

namespace {

using Bytes = std::vector<std::uint8_t>;

class MediaFormatE2E : public MediaClientsTest {
protected:
  void SetUp() override {
    {
      QWidget probe;
      if (!TPatternCaptureSource(&probe).GetBitmaphead().Camera) {
        GTEST_SKIP() << "xvidcore cannot be loaded on this machine";
      }
    }
    UseSoundCardsAndPatternCamera();
    ASSERT_TRUE(group.Start({kAlice, kBob}));
  }

  // Runs the clients, moving only the clocks asked for, until `done`.
  bool Run(const std::function<bool()> &done, bool aliceClock = true, bool bobClock = true) {
    return RunTurns(done, 6000, [&] {
      if (aliceClock) {
        A().clock.Advance(20);
        aliceCard.clock.Advance(FakeAudioBackend::kTickMs);
      }
      if (bobClock) {
        B().clock.Advance(20);
        bobCard.clock.Advance(FakeAudioBackend::kTickMs);
      }
    });
  }

  // Alice invites bob to video; bob's box is there and his session
  // registered. Bob's session.
  TVideoHandShake *Invite() {
    TChatingForm *alices = A().Open({kAlice, kBob});
    EXPECT_NE(alices, nullptr);
    if (alices == nullptr) {
      return nullptr;
    }
    A().clock.Advance(kVideoDebounceMs);
    alices->btnVoideClick();
    const bool invited = Run([&] {
      TVideoHandShake *s = MB().FindVideoSessionByPeer(kAlice);
      return s != nullptr && s->Registered() && BobWindow() != nullptr;
    });
    EXPECT_TRUE(invited);
    return invited ? MB().FindVideoSessionByPeer(kAlice) : nullptr;
  }

  static bool SameFormat(const TMediaClient::TWindowMedia *m, const Bytes &record168) {
    return m != nullptr && record168.size() >= 8 + kCaptureHeaderSize &&
           std::equal(m->PeerFormat.begin(), m->PeerFormat.end(), record168.begin() + 8);
  }
};

TEST_F(MediaFormatE2E, EachSideOpensTheCameraOfItsDeviceSettings) {
  ASSERT_TRUE(WriteCamDriver(A().globals.Folders.Program, 2));
  ASSERT_TRUE(WriteCamDriver(B().globals.Folders.Program, 1));
  TVideoHandShake *bobs = Invite();
  ASSERT_NE(bobs, nullptr);
  BobWindow()->MsgContent()->ActivateLink(QString::fromStdString("VHAccept_" + bobs->SessionId));
  TChatingForm *alices = A().Window({kAlice, kBob});
  ASSERT_TRUE(Run([&] {
    return A().client->MediaPath()->Capture(alices) != nullptr &&
           B().client->MediaPath()->Capture(BobWindow()) != nullptr &&
           !From(kAlice, cmdVideoFormat).empty() && !From(kBob, cmdVideoFormat).empty();
  }));
  EXPECT_EQ(A().client->MediaPath()->Capture(alices)->VideoIndex(), 2);
  EXPECT_EQ(B().client->MediaPath()->Capture(BobWindow())->VideoIndex(), 1);
  bobs->EndSession();
}

TEST_F(MediaFormatE2E, PeerFormatBeforeTheAcceptStepIsKept) {
  TVideoHandShake *bobs = Invite();
  ASSERT_NE(bobs, nullptr);
  TChatingForm *bobsWindow = BobWindow();
  // Bob answers; his own accept step waits for his clock. Alice's side
  // accepts and sends her capture format, which reaches bob first.
  bobsWindow->MsgContent()->ActivateLink(QString::fromStdString("VHAccept_" + bobs->SessionId));
  ASSERT_TRUE(Run(
      [&] {
        const auto formats = From(kAlice, cmdVideoFormat);
        return !formats.empty() && SameFormat(MB().WindowMedia(bobsWindow), formats[0]);
      },
      true, false));
  EXPECT_TRUE(From(kBob, cmdVideoFormat).empty());
  const Bytes alices = From(kAlice, cmdVideoFormat)[0];
  const auto header = ParseBitmapInfoHeader(alices.data() + 8, kCaptureHeaderSize);
  ASSERT_TRUE(header);
  // Not the default a 320 x 240 session starts from.
  EXPECT_EQ(header->biWidth, 176);

  // Bob's accept step runs (and sends his own format): alice's stays.
  ASSERT_TRUE(Run([&] { return !From(kBob, cmdVideoFormat).empty(); }));
  EXPECT_TRUE(SameFormat(MB().WindowMedia(bobsWindow), alices));
  bobs->EndSession();
}

} // namespace
