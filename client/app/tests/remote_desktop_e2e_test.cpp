// Remote desktop between two whole clients (alice 10001 shares, bob 10002
// views) in one process through the stand-in server, which relays all
// media and loses one screen chunk: alice's fake screen is encoded by
// XviD on her sharing thread, bob's viewer asks for the lost chunk and
// shows her screen, and his closing the viewer ends the sharing.
#include "client/app/tests/media_clients_rig.h"
#include "client/chat/chat_form_logic.h"
#include "client/media/media_handshakes.h"
#include "client/media/remote_desktop.h"
#include "client/media/reost_form.h"
#include "shared/media/test_pattern.h"
#include "shared/media/video_disp.h"
#include "shared/media/xvid_codec.h"
#include "shared/platform/screen_grabber.h"
#include "tests/support/test_artifacts.h"

#include <QApplication>
#include <QImage>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

using namespace zarvelin;
using namespace zarvelin::test;

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr int kScreenWidth = 640;
constexpr int kScreenHeight = 480;

class RemoteDesktopE2E : public MediaClientsTest {
protected:
  void SetUp() override { ASSERT_TRUE(group.Start({kAlice, kBob})); }

  bool Run(const std::function<bool()> &done, Millis stepMs = 20) {
    return RunTurns(done, 8000, [&] {
      A().clock.Advance(stepMs);
      B().clock.Advance(stepMs);
    });
  }

  std::size_t Seen(std::uint8_t code) {
    std::size_t n = 0;
    for (const auto &r : group.server.Media().Log()) {
      if (r.code == code && r.size > 8) {
        ++n;
      }
    }
    return n;
  }
};

TEST_F(RemoteDesktopE2E, BobSeesAlicesScreenAfterOneResendAndHisCloseEndsTheSharing) {
  {
    TZarvelinXVIDClass probe;
    if (!probe.Open(64, 64, 15)) {
      GTEST_SKIP() << "xvidcore cannot be loaded on this machine";
    }
  }
  MA().RemoteDesktop().SetMakeGrabber(
      [] { return std::make_unique<TFakeScreenGrabber>(kScreenWidth, kScreenHeight); });
  messaging::MediaRelay &relay = group.server.Media();
  relay.ForceRelay(true);
  relay.DropDatagrams(cmdScreenChunk, messaging::DropRule::OnlyNth, 2);

  // Alice clicks 远程协助; bob follows 接受.
  TChatingForm *alices = A().Open({kAlice, kBob});
  ASSERT_NE(alices, nullptr);
  A().clock.Advance(kRemoteDebounceMs);
  alices->btnRostClick();
  ASSERT_TRUE(Run([&] {
    TReostHandShake *s = MB().FindScreenSessionByPeer(kAlice);
    return s != nullptr && s->Registered() && BobWindow() != nullptr;
  }));
  TReostHandShake *bobSession = MB().FindScreenSessionByPeer(kAlice);
  EXPECT_EQ(bobSession->ScreenWidth, kScreenWidth);
  EXPECT_EQ(bobSession->ScreenHeight, kScreenHeight);
  BobWindow()->MsgContent()->ActivateLink(
      QString::fromStdString("RHAccept_" + bobSession->SessionId));
  TReostHandShake *aliceSession = MA().FindScreenSessionByPeer(kBob);
  ASSERT_NE(aliceSession, nullptr);
  ASSERT_TRUE(Run([&] { return aliceSession->Active != 0 && bobSession->Active != 0; }));
  ASSERT_NE(MA().RemoteDesktop().ReostSharer(), nullptr);
  QPointer<TReostForm> viewerForm = MB().RemoteDesktop().ReostViewer();
  ASSERT_FALSE(viewerForm.isNull());
  EXPECT_EQ(viewerForm->VideoDisp()->size(), QSize(kScreenWidth, kScreenHeight));

  // Frames flow; the lost chunk is asked for once and the picture comes.
  const TScreenViewer *viewer = MB().RemoteDesktop().Viewer();
  ASSERT_NE(viewer, nullptr);
  ASSERT_TRUE(Run([&] {
    return viewer->FramesDecoded() >= 3 &&
           QRegularExpression(QStringLiteral("^[0-9]+FPS，[0-9]+K/S$"))
               .match(viewerForm->windowTitle())
               .hasMatch();
  })) << viewer->FramesDecoded()
      << " " << viewerForm->windowTitle().toStdString();
  EXPECT_EQ(Seen(cmdScreenResend), 1u);
  EXPECT_TRUE(aliceSession->Socket()->Relayed());

  // The picture is alice's screen of that frame.
  Bytes pattern(static_cast<std::size_t>(kScreenWidth) * kScreenHeight * 4);
  TFakeScreenGrabber::Pattern(static_cast<std::uint64_t>(viewer->LastShownFrame()), kScreenWidth,
                              kScreenHeight, pattern.data());
  Bytes expected(static_cast<std::size_t>(kScreenWidth) * kScreenHeight * 3);
  for (int y = 0; y < kScreenHeight; ++y) {
    for (int x = 0; x < kScreenWidth; ++x) {
      std::memcpy(expected.data() + (static_cast<std::size_t>(y) * kScreenWidth + x) * 3,
                  pattern.data() +
                      (static_cast<std::size_t>(kScreenHeight - 1 - y) * kScreenWidth + x) * 4,
                  3);
    }
  }
  ASSERT_EQ(viewer->LastPicture().size(), expected.size());
  EXPECT_GT(PicturePsnrDb(viewer->LastPicture().data(), expected.data(), expected.size()), 25.0)
      << "frame " << viewer->LastShownFrame();
  EXPECT_EQ(viewerForm->VideoDisp()->LastFrame().size(), QSize(kScreenWidth, kScreenHeight));

  // A picture of the viewer.
  const std::filesystem::path file = ArtifactsDir() / "remote_desktop_viewer.png";
  ASSERT_TRUE(viewerForm->grab().save(QString::fromStdString(file.string()), "PNG")) << file;
  EXPECT_FALSE(QImage(QString::fromStdString(file.string())).isNull());

  // Bob closes the viewer: 179 reaches alice and her sharing thread ends.
  viewerForm->close();
  ASSERT_TRUE(Run([&] {
    return A().globals.ScreenSessions.Empty() && B().globals.ScreenSessions.Empty() &&
           MA().RemoteDesktop().ReostSharer() == nullptr;
  }));
  EXPECT_TRUE(Run([&] { return viewerForm.isNull(); }));
  std::size_t stops = 0;
  for (const auto &p : group.server.Packets()) {
    stops += p.user == kBob && p.code == cmdScreenStop ? 1 : 0;
  }
  EXPECT_EQ(stops, 1u);
  EXPECT_TRUE(ChatTestClient::ViewText(AliceWindow()).contains(QString("结束了远程桌面。")));
  EXPECT_TRUE(ChatTestClient::ViewText(BobWindow()).contains(QString("（已结束）")));
  EXPECT_EQ(MA().RemoteDesktop().ScreenCodec(), nullptr);
  EXPECT_EQ(MB().RemoteDesktop().ScreenCodec(), nullptr);
}

} // namespace
