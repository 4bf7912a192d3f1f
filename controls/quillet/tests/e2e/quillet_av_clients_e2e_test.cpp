// Voice, video and a file between the web visitor's control and alice's
// whole client (her session core, chat window, media sessions and media
// path) through the stand-in messaging server, each side on fake sound
// cards and a fake camera, with the real GSM and XviD codecs:
// - the visitor invites alice to voice, she accepts with the link in her
//   chat window; each side's 1 kHz microphone tone is heard on the other's
//   speaker once the path went direct, no voice datagram relayed after the
//   punching; "取消" in the visitor's window ends both sides;
// - the walk-through a person does on a display: in alice's chat window
//   with 客户1000001 视频, 接受 in the visitor's window, each shows the
//   other's camera picture; alice's 结束视频 closes the visitor's window;
//   传文件 from alice's window opens the visitor's 文件传输 question and
//   接收 saves the file byte-identical. Pictures of the windows are saved
//   with the test output.
//
// Thread: the test's thread is the module's hub thread and alice's UI
// thread; every wait runs the Qt event loop and moves the manual clocks
// (alice's timers, her sound card and camera, the visitor's module and
// devices).
#include "client/app/tests/chat_clients_rig.h"
#include "client/chat/chat_video_panel.h"
#include "client/media/capture_source.h"
#include "client/media/file_transfer.h"
#include "client/media/media_handshakes.h"
#include "client/media/media_path_hooks.h"
#include "client/media/my_socket.h"
#include "client/session/web_users.h"
#include "controls/ostrela/capture_encoder.h"
#include "controls/ostrela/ostrela_core.h"
#include "controls/quillet/quillet_av_form.h"
#include "controls/quillet/quillet_av_sessions.h"
#include "controls/quillet/quillet_control.h"
#include "controls/quillet/quillet_file_form.h"
#include "controls/quillet/quillet_file_transfer.h"
#include "controls/quillet/tests/e2e/visitor_page_test_support.h"
#include "controls/quillet/tests/quillet_av_test_support.h"
#include "controls/quillet/tests/quillet_test_support.h"
#include "shared/deaudio/audio_device_fake.h"
#include "shared/deaudio/mixer_fake.h"
#include "shared/media/video_disp.h"
#include "shared/platform/camera_fake.h"
#include "shared/protocol/command_codes.h"
#include "shared/protocol/media_datagrams.h"

#include <QMouseEvent>
#include <QPushButton>
#include <QToolButton>

#include <cmath>
#include <cstring>
#include <random>

namespace zarvelin::quillet::testing {
namespace {

// What an output device played from its first sound on, as mono samples.
std::vector<std::int16_t> Heard(const FakeAudioBackend &card, int channels) {
  const std::vector<std::int16_t> played = card.Played(0);
  std::vector<std::int16_t> out;
  for (std::size_t i = 0; i + std::size_t(channels) <= played.size(); i += std::size_t(channels)) {
    if (played[i] != 0 || !out.empty()) {
      out.push_back(played[i]);
    }
  }
  return out;
}

// The fake camera's picture of frame `n` at w x h, scaled to `shown`.
QImage CameraPicture(std::uint64_t n, int w, int h, QSize shown) {
  QImage img(w, h, QImage::Format_BGR888);
  std::vector<std::uint8_t> bgr(std::size_t(w) * std::size_t(h) * 3);
  FakeCameraBackend::FakePicture(n, w, h, bgr.data(), w * 3);
  for (int y = 0; y < h; ++y) {
    std::memcpy(img.scanLine(y), bgr.data() + std::size_t(y) * std::size_t(w) * 3,
                std::size_t(w) * 3);
  }
  return img.scaled(shown, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

// The best match of `shown` among the latest pictures of a w x h fake
// camera that has delivered `delivered` (which one went out is the capture
// thread's choice).
double BestPsnr(const QImage &shown, std::uint64_t delivered, int w, int h) {
  double best = 0;
  for (std::uint64_t k = delivered > 60 ? delivered - 60 : 0; k <= delivered + 1; ++k) {
    best = std::max(best, Psnr(shown, CameraPicture(k, w, h, shown.size())));
  }
  return best;
}

// A left click as the mouse makes it: press and release in the middle.
void Click(QWidget *w) {
  ASSERT_NE(w, nullptr);
  const QPointF at(w->width() / 2.0, w->height() / 2.0);
  const QPointF global = w->mapToGlobal(at);
  QMouseEvent press(QEvent::MouseButtonPress, at, global, Qt::LeftButton, Qt::LeftButton,
                    Qt::NoModifier);
  QApplication::sendEvent(w, &press);
  QMouseEvent release(QEvent::MouseButtonRelease, at, global, Qt::LeftButton, Qt::NoButton,
                      Qt::NoModifier);
  QApplication::sendEvent(w, &release);
}

// The chat window's tool button with `text`.
QToolButton *ToolButton(QWidget &form, const QString &text) {
  for (QToolButton *b : form.findChildren<QToolButton *>()) {
    if (b->text() == text) {
      return b;
    }
  }
  return nullptr;
}

void SavePicture(QWidget &w, const std::string &name) {
  QApplication::processEvents();
  const std::filesystem::path file = ArtifactsDir() / name;
  ASSERT_TRUE(w.grab().save(QString::fromStdString(file.string()), "PNG")) << file;
  EXPECT_FALSE(QImage(QString::fromStdString(file.string())).isNull()) << file;
}

class QuilletAvClientsE2E : public ::testing::Test {
protected:
  void SetUp() override {
    aliceAudio_.AddDevice(AudioDirection::Input, "default", ToneSample);
    aliceAudio_.AddDevice(AudioDirection::Output, "default");
    aliceCamera_.AddCamera(FakeCamera{});
    group.Configure = [this](std::int32_t, TZarvelinClientConfig &c) {
      c.ChatDialogs = &alice_;
      c.MediaAudio = &aliceAudio_;
      c.MakeCapture = [this](QWidget *parent) -> std::unique_ptr<TCaptureSource> {
        OstrelaDeps d;
        d.camera = &aliceCamera_;
        d.audio = &aliceAudio_;
        d.clock = &aliceMedia_;
        d.makeEncoder = [] { return MakeXvidCaptureEncoder(); };
        return std::make_unique<TOstrelaCaptureSource>(std::move(d), parent);
      };
      c.Devices.HasAudio = [] { return true; };
      c.Devices.HasVideo = [] { return true; };
    };
    ASSERT_TRUE(group.Start({test::kAlice}));
    StartVisitor();
  }
  void TearDown() override {
    page_.reset();
    StopControlModule();
  }

  // The module as the page of visitor 1000001 starts it, on the server's
  // visitor ports, with its real sessions on the fake devices, logged in.
  void StartVisitor() {
    audio_.AddDevice(AudioDirection::Input, "default", ToneSample);
    audio_.AddDevice(AudioDirection::Output, "default");
    mixer_.AddMixer(FakeMixerBackend::TypicalCard("Fake Card"));
    FakeCamera cam;
    cam.formats = {FakeCameraFormat{160, 120, 25}};
    camera_.AddCamera(cam);

    folder_ = dir_.path() / "quillet";
    std::filesystem::create_directories(folder_);
    std::ofstream(folder_ / "Quillet.ini")
        << "[Quillet]\r\nDefaultServer=127.0.0.1\r\nCodecUrl=\r\nCodecSha256=\r\n";
    QuilletOptions o;
    o.clock = &clock_;
    o.timers = &clock_;
    o.folder = folder_;
    o.udpPort = group.server.VisitorUdpPort();
    o.notify = [this](const std::string &text) { notes_.push_back(text); };
    QuilletAvDevices d;
    d.audio = &audio_;
    d.mixer = &mixer_;
    d.camera = &camera_;
    o = WithQuilletSessions(std::move(o), d);
    o.makeFileWindow = [this] {
      return MakeFileWindow(
          [this](QWidget *, const std::string &, const std::string &) { return savePath_; });
    };
    StartControlModule(std::move(o));
    Module().SetTcpPort(group.server.VisitorPort());
    Module().SetOwnId(kWebVisitor);
    av_ = dynamic_cast<TQuilletAvSessions *>(
        dynamic_cast<TSplitQuilletSessions &>(Module().Sessions()).Av());
    ASSERT_NE(av_, nullptr);
    page_ = std::make_unique<TQuillet>(nullptr);
    page_->Advise(events_);
    ASSERT_EQ(page_->ZVLogin(), ax::S_OK);
    ASSERT_TRUE(Module().WaitConnectIdle(std::chrono::seconds(10)));
    ASSERT_TRUE(Module().Link().Connected());
    // Alice sees the visitor online before she reaches him.
    ASSERT_TRUE(test::PumpUntil([&] {
      const TWebUserPack *pack = FindWebUser(A().globals.WebUsers, kWebVisitor);
      return pack != nullptr && pack->State > 0;
    }));
    // The server answers the visitor's registrations once his link is
    // logged in: the timer's next one.
    clock_.Advance(1000);
    ASSERT_TRUE(PumpUntil([&] { return !Module().Transport().OwnPublic().ip.empty(); }));
  }

  QuilletModule &Module() { return *CurrentModule(); }
  TQuilletFiles &Files() { return *FileSessionsOf(Module()); }
  TMainForm *AvWindow() { return dynamic_cast<TMainForm *>(Module().Hub().AvWindow()); }
  TTrFileForm *FileWindow() { return dynamic_cast<TTrFileForm *>(Module().Hub().FileWindow()); }
  test::ChatTestClient &A() { return group.Client(test::kAlice); }
  TMediaClient &MA() { return A().client->Media(); }
  TMediaPathHooks &PA() { return *A().client->MediaPath(); }
  TChatingForm *AliceWindow() { return A().Window({test::kAlice, kWebVisitor}); }

  // Runs the event loop and every clock until `done` (a guard of turns).
  bool Run(const std::function<bool()> &done, int turns = 6000) {
    for (int i = 0; i < turns; ++i) {
      QApplication::processEvents(QEventLoop::AllEvents, 2);
      if (done()) {
        return true;
      }
      A().clock.Advance(20);
      aliceMedia_.Advance(20);
      clock_.Advance(20);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  // Relayed datagrams of `code` the stand-in forwarded after `afterSeq`.
  std::vector<messaging::RelayRecord> Forwarded(std::uint8_t code, std::uint64_t afterSeq = 0) {
    std::vector<messaging::RelayRecord> out;
    for (const messaging::RelayRecord &r : group.server.Media().Log()) {
      if (r.code == code && r.seq > afterSeq && r.verdict == messaging::RelayVerdict::Forwarded) {
        out.push_back(r);
      }
    }
    return out;
  }

  zarvelin::test::FileDialogs alice_;
  // Alice's sound card and camera, on a clock of their own.
  ManualClock aliceMedia_{1'000'000};
  FakeAudioBackend aliceAudio_{aliceMedia_};
  FakeCameraBackend aliceCamera_{aliceMedia_};
  test::ChatClientGroup group{DemoWithVisitor({test::kAlice})};
  test::TempDir dir_{"zv_quillet_av_clients"};
  // The visitor's module clock, devices and page.
  ManualClock clock_{10000};
  FakeAudioBackend audio_{clock_};
  FakeMixerBackend mixer_;
  FakeCameraBackend camera_{clock_};
  std::filesystem::path folder_;
  std::optional<std::string> savePath_;
  std::vector<std::string> notes_;
  TQuilletAvSessions *av_ = nullptr;
  std::shared_ptr<PageEvents> events_ = std::make_shared<PageEvents>();
  std::unique_ptr<TQuillet> page_;
};

TEST_F(QuilletAvClientsE2E, VoiceGoesDirectBothHearTheToneAndCancelEndsBoth) {
  ASSERT_EQ(page_->ZVOpenAudio(test::kAlice, ax::Variant::Str("爱丽丝")), ax::S_OK);
  ASSERT_TRUE(Run([&] { return AvWindow() != nullptr; }));

  // The invitation opens alice's window with the visitor; she accepts with
  // the link of the box it shows.
  zarvelin::TAudioHandShake *aliceSession = nullptr;
  ASSERT_TRUE(Run([&] {
    aliceSession = MA().FindAudioSessionByPeer(kWebVisitor);
    return aliceSession != nullptr && aliceSession->Registered() && AliceWindow() != nullptr;
  }));
  EXPECT_EQ(aliceSession->Invited, 1);
  AliceWindow()->MsgContent()->ActivateLink(
      QString::fromStdString("AHAccept_" + aliceSession->SessionId));

  // Both sides active, each with its recorder and player; the punching
  // (probes to the LAN endpoints first, then through the server) takes the
  // path off the relay on both sides.
  std::uint64_t directFrom = 0;
  ASSERT_TRUE(Run([&] {
    const auto v = av_->FindAudioSessionByPeer(test::kAlice);
    const bool direct = v != nullptr && v->Active.load() && aliceSession->Active != 0 &&
                        !Module().Transport().Relayed() && !aliceSession->Socket()->Relayed();
    if (direct) {
      directFrom = group.server.Media().LastSeq();
    }
    return direct && AvWindow() != nullptr && AvWindow()->WaveInOpen() &&
           AvWindow()->WaveOutOpen() && PA().Voice().RecorderActive() &&
           PA().Voice().PlayerActive();
  }));
  // Each microphone's tone is heard on the other side's speaker.
  const PcmSpec aliceOut = aliceAudio_.LastDeviceFormat(AudioDirection::Output, 0);
  const PcmSpec visitorOut = audio_.LastDeviceFormat(AudioDirection::Output, 0);
  ASSERT_GT(aliceOut.rate, 0u);
  ASSERT_GT(visitorOut.rate, 0u);
  const std::size_t aliceBefore = Heard(aliceAudio_, aliceOut.channels).size();
  const std::size_t visitorBefore = Heard(audio_, visitorOut.channels).size();
  ASSERT_TRUE(Run([&] {
    return Heard(aliceAudio_, aliceOut.channels).size() >= aliceBefore + aliceOut.rate &&
           Heard(audio_, visitorOut.channels).size() >= visitorBefore + visitorOut.rate;
  }));
  const std::vector<std::int16_t> atAlice = Heard(aliceAudio_, aliceOut.channels);
  const std::vector<std::int16_t> atVisitor = Heard(audio_, visitorOut.channels);
  EXPECT_NEAR(DominantFrequency({atAlice.end() - aliceOut.rate / 2, atAlice.end()}, aliceOut.rate),
              kToneHz, kToneHz * 0.05);
  EXPECT_NEAR(
      DominantFrequency({atVisitor.end() - visitorOut.rate / 2, atVisitor.end()}, visitorOut.rate),
      kToneHz, kToneHz * 0.05);

  // Once both sides went direct the relay forwarded no voice datagram: the
  // tone went direct.
  EXPECT_TRUE(Forwarded(cmdAudioBlock, directFrom).empty())
      << Forwarded(cmdAudioBlock, directFrom).size() << " voice datagrams relayed";
  SavePicture(*AvWindow(), "quillet_av_clients_voice.png");

  // "取消" in the visitor's window ends the session on both sides.
  Click(AvWindow()->Label4());
  ASSERT_TRUE(Run([&] {
    return AvWindow() == nullptr && MA().FindAudioSessionByPeer(kWebVisitor) == nullptr &&
           !events_->Of(quillet_dispid::kOnStopAudio).empty();
  }));
  EXPECT_EQ(av_->FindAudioSessionByPeer(test::kAlice), nullptr);
  ASSERT_TRUE(Run([&] { return !PA().Voice().RecorderActive() && !PA().Voice().PlayerActive(); }));
  const auto stops = events_->Of(quillet_dispid::kOnStopAudio);
  ASSERT_EQ(stops.size(), 1u);
  ASSERT_EQ(stops[0].second.size(), 2u);
  EXPECT_EQ(stops[0].second[0].num, 10001);
  EXPECT_EQ(stops[0].second[1].str, "爱丽丝");
  EXPECT_TRUE(events_->Of(quillet_dispid::kOnStopVideo).empty());
  EXPECT_TRUE(alice_.errors.empty());
  EXPECT_TRUE(notes_.empty()) << notes_.front();
}

// The walk-through on the real windows: alice's 视频 and the visitor's 接受,
// each side shows the other's camera, alice's 结束视频 closes the visitor's
// window; then alice's 传文件 and the visitor's 接收 save the file.
TEST_F(QuilletAvClientsE2E, AlicesVideoAndFileReachTheVisitorsWindows) {
  A().chat->Windows().OpenChat({test::kAlice, kWebVisitor}, true);
  TChatingForm *form = AliceWindow();
  ASSERT_NE(form, nullptr);
  ASSERT_TRUE(form->IsWebChat());

  // 视频 in alice's window: the visitor's 语音和视频 window offers 接受.
  A().clock.Advance(kVideoDebounceMs);
  QToolButton *video = ToolButton(*form, QStringLiteral("视频"));
  ASSERT_NE(video, nullptr);
  video->click();
  ASSERT_TRUE(Run([&] {
    return av_->FindVideoSessionByPeer(test::kAlice) != nullptr && AvWindow() != nullptr &&
           AvWindow()->AcceptEnabled();
  }));
  EXPECT_EQ(AvWindow()->windowTitle(), QStringLiteral("语音和视频"));
  EXPECT_EQ(AvWindow()->Label3()->text(), QStringLiteral("接受"));
  Click(AvWindow()->Label3());
  EXPECT_FALSE(AvWindow()->AcceptEnabled());
  zarvelin::TVideoHandShake *aliceSession = MA().FindVideoSessionByPeer(kWebVisitor);
  ASSERT_NE(aliceSession, nullptr);
  ASSERT_TRUE(Run([&] {
    const auto v = av_->FindVideoSessionByPeer(test::kAlice);
    return v != nullptr && v->Active.load() && aliceSession->Active != 0;
  }));
  ASSERT_TRUE(av_->CodecOpen()) << "the XviD library is needed";

  // Each side shows the other's camera picture: the visitor alice's 176 x
  // 144 camera in his 160 x 120 display, alice the visitor's 160 x 120
  // camera in her window's picture.
  double atVisitor = 0;
  double atAlice = 0;
  qint64 visitorKey = 0;
  qint64 aliceKey = 0;
  ASSERT_TRUE(Run([&] {
    if (TMainForm *w = AvWindow(); w != nullptr) {
      const QImage shown = w->VideoDisp()->LastFrame();
      if (!shown.isNull() && shown.cacheKey() != visitorKey) {
        visitorKey = shown.cacheKey();
        atVisitor = std::max(atVisitor, BestPsnr(shown, aliceCamera_.FramesDelivered(), 176, 144));
      }
    }
    const QImage shown = form->VideoPanels()->PeerDisplay()->LastFrame();
    if (!shown.isNull() && shown.cacheKey() != aliceKey) {
      aliceKey = shown.cacheKey();
      atAlice = std::max(atAlice, BestPsnr(shown, camera_.FramesDelivered(), 160, 120));
    }
    return atVisitor >= 25.0 && atAlice >= 25.0;
  })) << "PSNR at the visitor "
      << atVisitor << " dB, at alice " << atAlice << " dB";
  EXPECT_EQ(AvWindow()->VideoDisp()->LastFrame().size(), QSize(160, 120));
  // The pictures are the other side's, not the own camera's: both cameras
  // draw the same kind of picture, so the other's must match clearly better.
  {
    const QImage v = AvWindow()->VideoDisp()->LastFrame();
    const QImage a = form->VideoPanels()->PeerDisplay()->LastFrame();
    EXPECT_GT(BestPsnr(v, aliceCamera_.FramesDelivered(), 176, 144),
              BestPsnr(v, camera_.FramesDelivered(), 160, 120) + 2.0)
        << "the visitor shows his own camera";
    EXPECT_GT(BestPsnr(a, camera_.FramesDelivered(), 160, 120),
              BestPsnr(a, aliceCamera_.FramesDelivered(), 176, 144) + 2.0)
        << "alice shows her own camera";
  }
  form->MsgContent()->RenderNow();
  SavePicture(*form, "quillet_av_clients_alice_video.png");
  SavePicture(*AvWindow(), "quillet_av_clients_visitor_video.png");

  // Alice's 结束视频 closes the visitor's window and raises OnStopVideo.
  QLabel *end = form->VideoPanels()->Label15();
  ASSERT_FALSE(end->isHidden());
  EXPECT_EQ(end->text(), QStringLiteral("结束视频"));
  Click(end);
  ASSERT_TRUE(Run([&] {
    return AvWindow() == nullptr && MA().FindVideoSessionByPeer(kWebVisitor) == nullptr &&
           av_->FindVideoSessionByPeer(test::kAlice) == nullptr &&
           !events_->Of(quillet_dispid::kOnStopVideo).empty();
  }));
  EXPECT_FALSE(av_->Capturing());
  EXPECT_FALSE(av_->CodecOpen());
  const auto stops = events_->Of(quillet_dispid::kOnStopVideo);
  ASSERT_EQ(stops.size(), 1u);
  ASSERT_EQ(stops[0].second.size(), 2u);
  EXPECT_EQ(stops[0].second[0].num, test::kAlice);
  EXPECT_EQ(stops[0].second[1].str, "爱丽丝");

  // 传文件 from alice's window: the visitor's 文件传输 window asks, 接收
  // with the save dialog's answer saves the file.
  std::mt19937 gen(28);
  Bytes bytes(19'501);
  for (auto &b : bytes) {
    b = static_cast<std::uint8_t>(gen());
  }
  const auto source = A().dir.path() / "walk.bin";
  {
    std::ofstream out(source, std::ios::binary);
    out.write(reinterpret_cast<const char *>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  }
  const auto target = dir_.path() / "visitor-walk.bin";
  alice_.sendPath = source;
  savePath_ = target.string();
  QToolButton *file = ToolButton(*form, QStringLiteral("传文件"));
  ASSERT_NE(file, nullptr);
  file->click();
  TFileTransferClient &transfers = MA().FileTransfers();
  ASSERT_EQ(transfers.Count(), 1u);
  const QString question = QStringLiteral("您要接收爱丽丝送的\"walk.bin\"文件吗？");
  ASSERT_TRUE(
      Run([&] { return FileWindow() != nullptr && FileWindow()->Label1()->text() == question; }));
  EXPECT_EQ(FileWindow()->windowTitle(), QStringLiteral("文件传输"));
  EXPECT_EQ(FileWindow()->Button1()->text(), QStringLiteral("接收"));
  SavePicture(*FileWindow(), "quillet_av_clients_visitor_file.png");
  FileWindow()->Button1()->click();
  ASSERT_TRUE(Run([&] {
    return transfers.Count() == 0 && transfers.MoversRunning() == 0 &&
           Files().Transfers().empty() && !events_->Of(quillet_dispid::kOnReceFileComplete).empty();
  }));
  std::ifstream in(target, std::ios::binary);
  EXPECT_EQ(Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), bytes);
  const auto received = events_->Of(quillet_dispid::kOnReceFileComplete);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].second[0].str, target.string());
  EXPECT_EQ(received[0].second[1].num, test::kAlice);
  EXPECT_EQ(received[0].second[2].str, "爱丽丝");
  EXPECT_TRUE(alice_.errors.empty());
}

} // namespace
} // namespace zarvelin::quillet::testing
