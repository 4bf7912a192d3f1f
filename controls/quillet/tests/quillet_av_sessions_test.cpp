// The web visitor's voice and video sessions against a scripted peer: the
// server's TCP link and UDP endpoint are loopback sockets of the test, the
// devices are the fake audio, mixer and camera backends, the codec is the
// real XviD library, and the module runs on a manual clock.
#include "controls/quillet/tests/quillet_av_test_support.h"

#include <QApplication>
#include <QMouseEvent>
#include <QPointer>

#include <cmath>
#include <map>
#include <numbers>
#include <set>

#include "controls/quillet/quillet_av_form.h"
#include "controls/quillet/quillet_av_sessions.h"
#include "controls/quillet/quillet_control.h"
#include "shared/deaudio/audio_device_fake.h"
#include "shared/deaudio/audio_io.h"
#include "shared/deaudio/mixer_fake.h"
#include "shared/media/video_disp.h"
#include "shared/platform/camera_fake.h"
#include "shared/protocol/command_codes.h"
#include "shared/protocol/media_datagrams.h"
#include "shared/protocol/media_session_records.h"

namespace zarvelin::quillet::testing {
namespace {

constexpr std::int32_t kOther = 10002;
constexpr const char *kPeerName = "爱丽丝";

// Gives -1 for a packet too short to hold the field, so a truncated packet fails the comparison
// with an expected id or port instead of being read past its end.
std::int32_t Int32At(const Bytes &b, std::size_t at) {
  return b.size() >= at + 4 ? ReadInt32(b, at) : -1;
}

// Reads a length byte and then that many characters. A string cut off by the end of the packet
// gives "?", which keeps it apart from a real empty string, whose length byte is 0 and which gives
// "".
std::string ShortStringAt(const Bytes &b, std::size_t at) {
  if (b.size() <= at || b.size() < at + 1 + b[at]) {
    return "?";
  }
  return std::string(b.begin() + static_cast<std::ptrdiff_t>(at) + 1,
                     b.begin() + static_cast<std::ptrdiff_t>(at) + 1 + b[at]);
}

// A media datagram as the server's socket saw it: code and body, the
// marker of a relayed one taken off.
std::optional<Bytes> MediaBody(const Bytes &d, std::uint8_t code) {
  // Index of the code byte: 0 for a datagram sent directly, kPacketMarkerSize for a relayed one.
  std::size_t at = 0;
  // The size must exceed the marker, not just equal it, so that std::equal stays inside the
  // datagram and a code byte is left to look at.
  if (d.size() > kPacketMarkerSize &&
      std::equal(PacketMarker.begin(), PacketMarker.end(), d.begin())) {
    at = kPacketMarkerSize;
  }
  if (d.size() <= at || d[at] != code) {
    return std::nullopt;
  }
  return Bytes(d.begin() + static_cast<std::ptrdiff_t>(at) + 1, d.end());
}

// Records the events the hub raises.
class EventTarget final : public TQuilletEventTarget {
public:
  struct Event {
    std::int32_t dispid;
    std::vector<std::string> texts;
    std::int32_t peer;
  };
  bool HasEventSink() const override { return true; }
  void RaiseEvent(std::int32_t dispid, std::vector<std::string> texts, std::int32_t peer) override {
    // RaiseEvent and Events share this lock, and Events hands out a copy, so a test can look at
    // the list while another thread adds to it.
    std::lock_guard lock(mu_);
    events_.push_back({dispid, std::move(texts), peer});
  }
  std::vector<Event> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

private:
  mutable std::mutex mu_;
  std::vector<Event> events_;
};

// Starts a module on fake devices and brings it to the logged-in state before each test. The test
// then plays both remote sides: tcp_ and server_ are the server, peerUdp_ is the endpoint the
// inviting peer names. Packets on tcp_ form one byte stream, so each test has to read them in
// order and in full before it can check the next one.
class QuilletAvTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The counter is raised first and shared by the tests of this fixture, so each one asks for a
    // folder under its own number.
    folder_ = MakeModuleFolder("quillet-av", ++counter_);
    QuilletOptions o = ManualClockOptions(clock_, folder_);
    o.udpPort = server_.Port();
    o.notify = [this](const std::string &text) {
      std::lock_guard lock(notesMu_);
      notes_.push_back(text);
    };
    StartControlModule(
        WithQuilletSessions(std::move(o), UseFakeAvDevices(audio_, mixer_, camera_, &mixerId_)));
    Module().SetOwnId(kWebVisitor);
    Module().Controls().Add(&events_);
    // A borrowed pointer into the running module. It is fetched after the start and must not be
    // used once the module has been stopped.
    av_ = AvSessionsOf(Module());
    ASSERT_NE(av_, nullptr);

    // The server tells the module its public endpoint.
    TUdpRegistration r;
    r.UserId = kWebVisitor;
    r.PublicIP = "10.9.8.7";
    r.PublicPort = 4321;
    server_.SendTo(Packet(cmdUdpRegister, r), Module().Transport().LocalPort());
    ASSERT_TRUE(PumpUntil([&] { return Module().Transport().OwnPublic().port == 4321; }));

    Module().SetTcpPort(tcp_.Port());
    Module().Login();
    ASSERT_TRUE(tcp_.Accept());
    // The login packet has to be taken off the stream here, or the first Read of every test would
    // return its bytes instead of the reply it expects.
    ASSERT_EQ(tcp_.Read(585).size(), 585u);
  }

  void TearDown() override { StopAvModule(events_, folder_); }

  // Dereferences CurrentModule(), which is null after StopControlModule(), so this and Window()
  // may be called only while the module runs.
  QuilletModule &Module() { return *CurrentModule(); }
  // Looks the window up anew on each call and gives null when there is none. Tests wait for that
  // null, and use a QPointer when they need to follow one particular window.
  TMainForm *Window() { return dynamic_cast<TMainForm *>(Module().Hub().AvWindow()); }
  std::vector<std::string> Notes() {
    std::lock_guard lock(notesMu_);
    return notes_;
  }
  // Call it before ActiveVideo(), as the tests here do. With 0 the fake camera delivers the
  // frames; tests that pass -1 and need camera pictures hand them to VideoCapVideoStream
  // themselves. The stream closes on return, so the file is complete by then.
  void SetCamDriver(int index) {
    std::ofstream ini(folder_ / "Videoandaudio.ini");
    ini << "[Video]\r\nCamDriver=" << index << "\r\n";
  }
  // Runs the event loop for the whole time given, in real time; clock_ does not move. It serves
  // where a test must show that something does not happen, since PumpUntil needs a condition that
  // comes true.
  void Pump(int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // The peer's invitation with its endpoints, read until its session and
  // the window are there.
  template <class Invite>
  void PeerInvites(std::uint8_t code, const std::function<bool()> &sessionMade) {
    // The record type and the code must belong together, as the template cannot check it. Both
    // endpoints name the same loopback socket, so it makes no difference which of them the module
    // picks.
    Invite r;
    r.ReceiverId = kWebVisitor;
    r.SenderId = kPeer;
    r.LocalIP = "127.0.0.1";
    r.LocalPort = peerUdp_.Port();
    r.PublicIP = "127.0.0.1";
    r.PublicPort = peerUdp_.Port();
    tcp_.Send(Packet(code, r));
    ASSERT_TRUE(PumpUntil([&] { return sessionMade() && Window(); }));
  }
  void PeerInvitesAudio() {
    PeerInvites<TAudioInvite>(cmdAudioInvite,
                              [&] { return av_->FindAudioSessionByPeer(kPeer) != nullptr; });
  }
  void PeerInvitesVideo() {
    PeerInvites<TVideoInvite>(cmdVideoInvite,
                              [&] { return av_->FindVideoSessionByPeer(kPeer) != nullptr; });
  }
  // An invited video session accepted with "接受": the 165 is read.
  void ActiveVideo() {
    PeerInvitesVideo();
    Window()->Label3Click();
    const Bytes reply = tcp_.Read(93);
    ASSERT_EQ(reply.size(), 93u);
    ASSERT_EQ(reply[0], cmdVideoReply);
    // Index 1 + 8: the code byte, then the two 4-byte ids, then the accept byte. The other tests
    // write their offsets the same way, as 1 for the code plus the position in the record.
    ASSERT_EQ(reply[1 + 8], 1);
    ASSERT_TRUE(av_->CodecOpen()) << "the XviD library is needed";
  }
  // Every 167 the server socket got within `ms`, as header and data.
  std::vector<std::pair<TVideoChunkHeader, Bytes>> VideoChunks(int ms = 300) {
    std::vector<std::pair<TVideoChunkHeader, Bytes>> out;
    for (const Datagram &d : server_.Drain(ms)) {
      auto body = MediaBody(d.bytes, cmdVideoChunk);
      // Other datagrams may arrive in the same span and are passed over. The size check has to
      // come before RecordAt and the iterator arithmetic, which both count on a whole header.
      if (!body || body->size() < TVideoChunkHeader::kSize) {
        continue;
      }
      out.emplace_back(RecordAt<TVideoChunkHeader>(*body, 0),
                       Bytes(body->begin() + TVideoChunkHeader::kSize, body->end()));
    }
    return out;
  }
  // The peer's frame as 167 datagrams (code + header + data) of `chunk`
  // bytes each.
  static std::vector<Bytes> PeerChunks(std::span<const std::uint8_t> frame, std::int32_t number,
                                       int width, int height, std::size_t chunk = 512) {
    // Only the fields that are the same for the whole frame are set here. VideoChunkBodies returns
    // each piece with its header already in front, so just the code byte is added below.
    TVideoChunkHeader h;
    h.ReceiverId = kWebVisitor;
    h.SenderId = kPeer;
    h.Width = width;
    h.Height = height;
    h.FrameNumber = number;
    std::vector<Bytes> out;
    for (const Bytes &body : VideoChunkBodies(frame, h, chunk)) {
      Bytes d{cmdVideoChunk};
      d.insert(d.end(), body.begin(), body.end());
      out.push_back(std::move(d));
    }
    return out;
  }
  static inline int counter_ = 0;
  // Declared before the audio and camera backends because they are built with a reference to it:
  // members are constructed in this order and destroyed in reverse, so the clock outlives both.
  ManualClock clock_{10000};
  FakeAudioBackend audio_{clock_};
  FakeMixerBackend mixer_;
  FakeCameraBackend camera_{clock_};
  std::uint32_t mixerId_ = 0;
  TestUdp server_;
  TestUdp peerUdp_;
  TestTcpServer tcp_;
  std::filesystem::path folder_;
  EventTarget events_;
  TQuilletAvSessions *av_ = nullptr;
  std::mutex notesMu_;
  std::vector<std::string> notes_;
};

TEST_F(QuilletAvTest, OpenVideoDuringVoiceStopsItAndLeavesOnlyTheNewWindow) {
  PeerInvitesAudio();
  // Held apart from Window(), which will return the video window later. The QPointer turns null by
  // itself when the old widget is destroyed.
  QPointer<QWidget> voiceWindow = Window();
  Window()->Label3Click();
  ASSERT_EQ(tcp_.Read(53).size(), 53u);

  av_->OpenVideo(kPeer, kPeerName);
  // The stop has to come out of the stream ahead of the invitation. Its 9 bytes are the code, the
  // receiver's id and the sender's id.
  const Bytes stop = tcp_.Read(9);
  ASSERT_EQ(stop.size(), 9u);
  EXPECT_EQ(stop[0], cmdAudioStop);
  EXPECT_EQ(Int32At(stop, 1), kPeer);
  EXPECT_EQ(Int32At(stop, 5), kWebVisitor);
  EXPECT_FALSE(av_->FindAudioSessionByPeer(kPeer));
  EXPECT_TRUE(Module().AudioSessions().Empty());

  // 213 bytes are the code and a 212-byte record: the LAN address at 172 with its port at 188, the
  // public address at 192 with its port at 208, and 208 + 4 = 212.
  const Bytes invite = tcp_.Read(213);
  ASSERT_EQ(invite.size(), 213u);
  EXPECT_EQ(invite[0], cmdVideoInvite);
  EXPECT_EQ(Int32At(invite, 1 + 0), kPeer);
  EXPECT_EQ(Int32At(invite, 1 + 16), kPeer);
  EXPECT_EQ(Int32At(invite, 1 + 4), kWebVisitor);
  EXPECT_EQ(Int32At(invite, 1 + 12), kWebVisitor);
  EXPECT_EQ(invite[1 + 8], 2);
  // The LAN endpoint is the module's own socket, while the public one below is what the server
  // announced in SetUp. Their different values would expose a mix-up of the two.
  const UdpEndpointText lan = Module().Transport().OwnLan();
  EXPECT_EQ(lan.ip, "127.0.0.1");
  EXPECT_EQ(ShortStringAt(invite, 1 + 172), lan.ip);
  EXPECT_EQ(Int32At(invite, 1 + 188), lan.port);
  EXPECT_EQ(ShortStringAt(invite, 1 + 192), "10.9.8.7");
  EXPECT_EQ(Int32At(invite, 1 + 208), 4321);

  // The voice session's close is carried out, and only on its own window.
  Pump(200);
  EXPECT_TRUE(voiceWindow.isNull());
  ASSERT_NE(Window(), nullptr);
  EXPECT_TRUE(Window()->isVisible());
  EXPECT_FALSE(Window()->VoiceMode());
  EXPECT_FALSE(Window()->AcceptEnabled()) << "the inviter cannot accept";
  // A label that cannot be clicked must also look that way, so its colour and cursor are checked
  // along with the flag.
  EXPECT_EQ(Window()->Label3()->palette().color(QPalette::WindowText), QColor(0x40, 0x80, 0x80));
  EXPECT_EQ(Window()->Label3()->cursor().shape(), Qt::ArrowCursor);
  EXPECT_EQ(Module().VideoSessions().Count(), 1u);
  EXPECT_EQ(events_.Events().size(), 1u);
}

TEST_F(QuilletAvTest, VoiceInvitationAcceptedOpensGsmDevicesAndPlaysThePeerOnce) {
  PeerInvitesAudio();
  ASSERT_TRUE(Window()->VoiceMode());
  ASSERT_TRUE(Window()->AcceptEnabled());
  Window()->Label3Click();

  // Offsets in the 52-byte record: ids at 0 and 4, accept at 8, LAN address at 9 with its port at
  // 28, public address at 32 with its port at 48. With the code byte that makes 1 + 48 + 4 = 53.
  const Bytes reply = tcp_.Read(53);
  ASSERT_EQ(reply.size(), 53u);
  EXPECT_EQ(reply[0], cmdAudioReply);
  EXPECT_EQ(Int32At(reply, 1), kPeer);
  EXPECT_EQ(Int32At(reply, 5), kWebVisitor);
  EXPECT_EQ(reply[1 + 8], 1);
  const UdpEndpointText lan = Module().Transport().OwnLan();
  EXPECT_EQ(ShortStringAt(reply, 1 + 9), lan.ip);
  EXPECT_EQ(Int32At(reply, 1 + 28), lan.port);
  EXPECT_EQ(ShortStringAt(reply, 1 + 32), "10.9.8.7");
  EXPECT_EQ(Int32At(reply, 1 + 48), 4321);
  EXPECT_TRUE(av_->FindAudioSessionByPeer(kPeer)->Active.load());

  // Both wave components: GSM 6.10 mono 8000 Hz, run as 16-bit PCM.
  TMainForm *w = Window();
  ASSERT_TRUE(w->WaveInOpen());
  ASSERT_TRUE(w->WaveOutOpen());
  for (TdeAudioIO *io :
       {static_cast<TdeAudioIO *>(w->DeAudioIn1()), static_cast<TdeAudioIO *>(w->DeAudioOut1())}) {
    EXPECT_TRUE(io->Format().IsGsm610());
    EXPECT_EQ(io->Format().SamplesPerSec(), 8000u);
    EXPECT_EQ(io->Format().Channels(), 1u);
  }
  EXPECT_EQ(w->DeAudioIn1()->BufferSize(), 1000u);
  // The components report GSM 6.10 while the device was opened with PCM, so the conversion takes
  // place between the two and the device needs no GSM support.
  EXPECT_EQ(audio_.LastDeviceFormat(AudioDirection::Input, 0), (PcmSpec{8000, 1, 16}));
  EXPECT_EQ(audio_.LastDeviceFormat(AudioDirection::Output, 0), (PcmSpec{8000, 1, 16}));

  // The peer's voice through the server: played once; another user's not.
  auto block = [](std::int32_t sender) {
    // A GSM 6.10 wave block is 65 bytes and holds 320 samples, 40 ms at 8000 Hz. The largest fill
    // value is 64 * 3 = 192, which still fits a byte.
    TAudioBlockRelayed b;
    b.SenderId = sender;
    b.Length = 65;
    for (int i = 0; i < 65; ++i) {
      b.Data[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i * 3);
    }
    return Packet(cmdAudioBlock, b);
  };
  server_.SendTo(block(kPeer), Module().Transport().LocalPort());
  ASSERT_TRUE(PumpUntil([&] { return w->BlocksPlayed() >= 1; }));
  // There is no session with this sender. The block goes out after the peer's was played, so a
  // count of 2 after the pause could only mean that it was played too.
  server_.SendTo(block(kOther), Module().Transport().LocalPort());
  Pump(200);
  EXPECT_EQ(w->BlocksPlayed(), 1u);

  // The microphone: a buffer over 1000 bytes is dropped, one of 975 sent.
  server_.Drain(100);
  // One buffer serves both calls; the length argument decides. 1001 is the first length over the
  // limit, and 975 is 15 whole GSM blocks of 65 bytes, the most that fit into 1000.
  std::vector<std::uint8_t> mic(1001, 7);
  av_->AudioRecorded(mic.data(), 1001);
  av_->AudioRecorded(mic.data(), 975);
  std::vector<std::int32_t> lengths;
  for (const Datagram &d : server_.Drain(300)) {
    if (auto body = MediaBody(d.bytes, cmdAudioBlock)) {
      EXPECT_EQ(Int32At(*body, 0), kWebVisitor);
      lengths.push_back(Int32At(*body, 4));
    }
  }
  EXPECT_EQ(lengths, std::vector<std::int32_t>{975});
}

TEST_F(QuilletAvTest, FailingWaveInIsReportedAndTheSessionStays) {
  // Has to be set before the click on the accept label, since accepting is what opens the wave
  // devices.
  audio_.InjectError(AudioDirection::Input, 0, FakeAudioOp::Open, mmr::kAllocated, -1);
  PeerInvitesAudio();
  Window()->Label3Click();
  ASSERT_EQ(tcp_.Read(53).size(), 53u);
  const auto notes = Notes();
  EXPECT_NE(std::find(notes.begin(), notes.end(), std::string(kOpenWaveInFailedVoice)),
            notes.end());
  // The two failures have separate messages; a fault on the input must not be reported for the
  // output as well.
  EXPECT_EQ(std::find(notes.begin(), notes.end(), std::string(kOpenWaveOutFailedVoice)),
            notes.end());
  EXPECT_TRUE(av_->FindAudioSessionByPeer(kPeer)->Active.load());
  EXPECT_FALSE(Window()->WaveInOpen());
  EXPECT_TRUE(Window()->WaveOutOpen());
}

TEST_F(QuilletAvTest, CaptureIsThrottledAndKeyFramesFollowTheCounterAndTheClock) {
  SetCamDriver(-1);
  ActiveVideo();
  server_.Drain(100);

  // A camera every 40 ms from 10,000 ms: calls 0, 3, 6, ... (120 ms apart)
  // pass the 100 ms gap; the header's key flag on the first frame and the
  // first after more than 3000 ms (13,120 and 16,240 ms: frames 26 and 52).
  constexpr int kCalls = 180;
  // Call i happens at 10,000 + 40 * i ms, so the clock stands still before the first one. Sent
  // frame n is call 3 * n, at 10,000 + 120 * n ms. Frame 25 falls on 13,000, exactly 3000 ms after
  // the first and not yet over the limit, which is why the flag waits for frame 26.
  for (int i = 0; i < kCalls; ++i) {
    if (i > 0) {
      clock_.Advance(40);
    }
    const Picture p = MakePicture(static_cast<std::uint64_t>(i), 160, 120);
    av_->VideoCapVideoStream(p.Frame());
  }
  auto chunks = VideoChunks();
  // Keyed by frame number, so the decoder below gets the frames in ascending order. Within a frame
  // the chunks are joined in the order they arrived.
  std::map<std::int32_t, Bytes> frames;
  std::map<std::int32_t, std::uint8_t> flags;
  for (auto &[h, data] : chunks) {
    EXPECT_EQ(h.SenderId, kWebVisitor);
    EXPECT_EQ(h.ReceiverId, kPeer);
    EXPECT_EQ(h.Width, 160);
    EXPECT_EQ(h.Height, 120);
    Bytes &f = frames[h.FrameNumber];
    f.insert(f.end(), data.begin(), data.end());
    flags[h.FrameNumber] = h.KeyFrame;
  }
  // 180 calls give 60 frames. Together with a first number of 0 and a last of 59, this shows that
  // the numbering has no gaps.
  ASSERT_EQ(frames.size(), static_cast<std::size_t>(kCalls / 3));
  EXPECT_EQ(frames.begin()->first, 0);
  EXPECT_EQ(frames.rbegin()->first, kCalls / 3 - 1);

  // The header flag and the codec's real frame type are checked separately: frames 5 and 10 are
  // coded as key frames without being flagged in the header, while 0, 26 and 52 are both.
  const std::set<std::int32_t> flagged = {0, 26, 52};
  const std::set<std::int32_t> keys = {0, 5, 10, 26, 52};
  TZarvelinXVIDClass decoder(QuilletXvidConfig(""));
  ASSERT_TRUE(decoder.Open(160, 120, 10));
  // One decoder takes the whole run, because a frame that is not a key frame can be decoded only
  // after those it builds on.
  for (const auto &[number, data] : frames) {
    EXPECT_EQ(flags[number], flagged.count(number) ? 1 : 0) << "frame " << number;
    const XvidDecodeResult r = decoder.DecodeFrame(data.data(), data.size(), XVID_CSP_BGR, 160 * 3);
    ASSERT_EQ(r.status, XvidDecodeStatus::Decoded) << "frame " << number;
    EXPECT_EQ(r.frame_type == XVID_TYPE_IVOP, keys.count(number) == 1) << "frame " << number;
  }
}

TEST_F(QuilletAvTest, LargerCameraPicturesAreScaledTo160By120) {
  SetCamDriver(-1);
  ActiveVideo();
  server_.Drain(100);
  const Picture big = MakePicture(3, 320, 240);
  // A single picture is enough: the first frame of a session is a key frame, so a fresh decoder
  // can read it without any earlier one.
  av_->VideoCapVideoStream(big.Frame());
  Bytes frame;
  for (auto &[h, data] : VideoChunks()) {
    EXPECT_EQ(h.Width, 160);
    EXPECT_EQ(h.Height, 120);
    frame.insert(frame.end(), data.begin(), data.end());
  }
  ASSERT_FALSE(frame.empty());
  TZarvelinXVIDClass decoder(QuilletXvidConfig(""));
  ASSERT_TRUE(decoder.Open(160, 120, 10));
  const XvidDecodeResult r = decoder.DecodeFrame(frame.data(), frame.size(), XVID_CSP_BGR, 480);
  ASSERT_EQ(r.status, XvidDecodeStatus::Decoded);
  EXPECT_EQ(r.width, 160);
  EXPECT_EQ(r.height, 120);
  // This QImage wraps the decoder's buffer without copying it, so the decoder must stay alive and
  // decode nothing more while the image is in use.
  const QImage got(decoder.DecodedArea(), 160, 120, 480, QImage::Format_BGR888);
  // Scaling and lossy coding rule out an exact match, so the pictures are compared by
  // signal-to-noise ratio with a floor of 25.
  EXPECT_GE(Psnr(got, big.Image().scaled(160, 120)), 25.0);
}

// Key frames of the peer's pictures at a size, encoded as a client would.
struct PeerStream {
  // The codec is opened for one picture size, so a peer that sends another size needs its own
  // PeerStream.
  explicit PeerStream(int w, int h) : width(w), height(h), codec(QuilletXvidConfig("")) {
    EXPECT_TRUE(codec.Open(w, h, 10));
  }
  Bytes Encode(const Picture &p) {
    XvidEncodeInput in;
    in.csp = XVID_CSP_BGR;
    in.picture = p.bgr.data();
    in.stride = p.width * 3;
    in.length = p.bgr.size();
    in.quant = 3;
    // Every frame is forced to be a key frame, so each can be decoded by itself. This is what lets
    // frame 2 be shown after frame 1 was dropped.
    in.type = XVID_TYPE_IVOP;
    const int n = codec.EncodeFrame(in);
    EXPECT_GT(n, 512) << "a key frame spans several chunks";
    // Copies the bytes out of the codec's own buffer, which a later call may reuse. The max keeps
    // a negative result from making an end pointer before the start.
    return Bytes(codec.EncodedArea(), codec.EncodedArea() + std::max(n, 0));
  }
  int width;
  int height;
  TZarvelinXVIDClass codec;
};

TEST_F(QuilletAvTest, PeerVideoIsReassembledDecodedAndShown) {
  SetCamDriver(-1);
  ActiveVideo();
  TMainForm *w = Window();
  TVideoDisp *disp = w->VideoDisp();
  EXPECT_TRUE(disp->isHidden());
  PeerStream peer(160, 120);
  // Hands the chunks straight to the session instead of sending them over UDP, so they arrive in
  // exactly the order given. The short pump gives the display time to update.
  auto feed = [&](const std::vector<Bytes> &chunks) {
    for (const Bytes &c : chunks) {
      av_->VideoChunk(c);
    }
    Pump(50);
  };
  auto shownNear = [&](const Picture &p) { return Psnr(disp->LastFrame(), p.Image()); };

  // Frame 0 in order: shown.
  const Picture p0 = MakePicture(0, 160, 120);
  feed(PeerChunks(peer.Encode(p0), 0, 160, 120));
  ASSERT_TRUE(PumpUntil([&] { return !disp->LastFrame().isNull(); }));
  EXPECT_FALSE(disp->isHidden());
  EXPECT_EQ(disp->LastFrame().size(), QSize(160, 120));
  EXPECT_GE(shownNear(p0), 25.0);

  // Frame 1 with chunk 2 before chunk 1: dropped whole.
  const Picture p1 = MakePicture(40, 160, 120);
  auto c1 = PeerChunks(peer.Encode(p1), 1, 160, 120);
  ASSERT_GE(c1.size(), 2u);
  std::swap(c1[0], c1[1]);
  feed(c1);
  EXPECT_GE(shownNear(p0), 25.0);
  // The floor alone would not prove the drop if the two pictures were alike, so the display must
  // also be closer to frame 0 than to frame 1.
  EXPECT_LT(shownNear(p1), shownNear(p0));

  // A frame length past 1 MiB is refused before anything is sized.
  TVideoChunkHeader huge;
  huge.ReceiverId = kWebVisitor;
  huge.SenderId = kPeer;
  // Everything else in this header is consistent: chunk 1 of 1 with 4 bytes, and 4 bytes follow.
  // Only the frame length is out of range, at 1,048,576 + 1, so nothing else can be the cause of
  // the refusal.
  huge.ChunkCount = 1;
  huge.ChunkIndex = 1;
  huge.ChunkLength = 4;
  huge.FrameLength = 1048577;
  huge.FrameNumber = 3;
  Bytes d = Packet(cmdVideoChunk, huge);
  d.insert(d.end(), {1, 2, 3, 4});
  av_->VideoChunk(d);
  EXPECT_LT(av_->FindVideoSessionByPeer(kPeer)->Frame.size(), 1048577u);

  // Frame 2 after the lost one: shown.
  const Picture p2 = MakePicture(80, 160, 120);
  feed(PeerChunks(peer.Encode(p2), 2, 160, 120));
  ASSERT_TRUE(PumpUntil([&] { return shownNear(p2) >= 25.0; }));

  // A 320 x 240 peer is decoded at its size and shown at 160 x 120.
  PeerStream large(320, 240);
  // Same peer and session, but a new picture size in mid-stream: the receiving side has to go by
  // the size in the chunk headers and not by that of the first frame.
  const Picture big = MakePicture(120, 320, 240);
  feed(PeerChunks(large.Encode(big), 4, 320, 240));
  ASSERT_TRUE(
      PumpUntil([&] { return Psnr(disp->LastFrame(), big.Image().scaled(160, 120)) >= 25.0; }));
  EXPECT_EQ(disp->LastFrame().size(), QSize(160, 120));

  // The window as it looks with the peer's picture.
  w->ShowPreview(MakePicture(5, 160, 120).Image());
  QApplication::processEvents();
  const std::filesystem::path file = ArtifactsDir() / "quillet_av_window.png";
  ASSERT_TRUE(w->grab().save(QString::fromStdString(file.string()), "PNG")) << file;
  EXPECT_EQ(QImage(QString::fromStdString(file.string())).size(),
            QSize(TMainForm::kClientWidth, TMainForm::kClientHeight));
}

TEST_F(QuilletAvTest, PeersStopEndsCaptureCodecAndWindowWithoutAnswering) {
  SetCamDriver(0);
  ActiveVideo();
  ASSERT_TRUE(PumpUntil([&] { return av_->Capturing(); }));
  // The fake camera delivers as the clock moves; frames reach the encoder.
  for (std::uint64_t i = 1; i <= 20 && av_->CaptureCalls() < 3; ++i) {
    // Each step moves the clock by 40 ms and then waits for the i-th frame, so the clock cannot
    // run ahead of the camera's thread. The loop gives up after 20 steps, and the assertion below
    // then reports it.
    clock_.Advance(40);
    camera_.WaitForFrames(i, std::chrono::seconds(2));
  }
  ASSERT_GE(av_->CaptureCalls(), 3u);
  ASSERT_TRUE(PumpUntil([&] { return !Window()->VideoCap()->isHidden(); }));

  // The receiver comes first and the sender second, the same order in which the tests read the
  // module's own stop packets at offsets 1 and 5.
  TSessionControl stop{kWebVisitor, kPeer};
  tcp_.Send(Packet(cmdVideoStop, stop));
  ASSERT_TRUE(PumpUntil([&] { return !av_->FindVideoSessionByPeer(kPeer); }));
  EXPECT_TRUE(Module().VideoSessions().Empty());
  EXPECT_FALSE(av_->CodecOpen());
  EXPECT_FALSE(av_->Capturing());
  EXPECT_EQ(av_->CurrentAvPeer(), 0);
  EXPECT_EQ(camera_.CaptureThreadsRunning(), 0);
  // Moving the clock by 400 ms would bring about ten more frames at the 40 ms pace used above, so
  // an unchanged count shows that the capture has really ended.
  const std::uint64_t calls = av_->CaptureCalls();
  clock_.Advance(400);
  Pump(100);
  EXPECT_EQ(av_->CaptureCalls(), calls);
  // The window and the event may follow later through the event loop, so both are waited for,
  // unlike the codec and camera state above.
  ASSERT_TRUE(PumpUntil([&] { return Window() == nullptr; }));
  ASSERT_TRUE(PumpUntil([&] { return !events_.Events().empty(); }));
  const auto events = events_.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].dispid, quillet_dispid::kOnStopVideo);
  EXPECT_EQ(events[0].peer, kPeer);
  EXPECT_EQ(events[0].texts, std::vector<std::string>{"对方"});
  // Waits up to 300 ms for even one byte, since silence on the link can only be shown by letting
  // time pass.
  EXPECT_TRUE(tcp_.Read(1, 300).empty()) << "no 166 goes back";
}

TEST_F(QuilletAvTest, CancelLabelStopsAnActiveVideoSessionWith166) {
  SetCamDriver(-1);
  ActiveVideo();
  // What the cancel label sends depends on the session: 166 here because it is active, 161 for an
  // inviter still waiting for an answer, and a 160 with accept 0 for an invited user who refuses.
  Window()->Label4Click();
  const Bytes stop = tcp_.Read(9);
  ASSERT_EQ(stop.size(), 9u);
  EXPECT_EQ(stop[0], cmdVideoStop);
  EXPECT_EQ(Int32At(stop, 1), kPeer);
  EXPECT_EQ(Int32At(stop, 5), kWebVisitor);
  EXPECT_FALSE(av_->FindVideoSessionByPeer(kPeer));
  ASSERT_TRUE(PumpUntil([&] { return Window() == nullptr; }));
}

TEST_F(QuilletAvTest, ClosingTheWindowClosesTheWavesAndStopsTheSession) {
  PeerInvitesAudio();
  Window()->Label3Click();
  ASSERT_EQ(tcp_.Read(53).size(), 53u);
  ASSERT_TRUE(Window()->WaveInOpen());
  QPointer<TMainForm> w = Window();
  w->close();
  // Checked straight after close() with no pumping in between, so the waves must be closed within
  // that call. The widget itself may be destroyed later, which is why it is waited for below.
  EXPECT_FALSE(w->WaveInOpen());
  EXPECT_FALSE(w->WaveOutOpen());
  const Bytes stop = tcp_.Read(9);
  ASSERT_EQ(stop.size(), 9u);
  EXPECT_EQ(stop[0], cmdAudioStop);
  EXPECT_TRUE(Module().AudioSessions().Empty());
  ASSERT_TRUE(PumpUntil([&] { return w.isNull() && Window() == nullptr; }));
  EXPECT_EQ(audio_.OpenStreams(), 0);
}

TEST_F(QuilletAvTest, ModuleStopMidVideoStopsThePeerAndEveryThread) {
  SetCamDriver(0);
  ActiveVideo();
  ASSERT_TRUE(PumpUntil([&] { return av_->Capturing(); }));
  // From here on Module(), Window() and av_ must not be used. The stop packet is read afterwards,
  // so it has to be sent in the course of the shutdown, before the link is closed.
  StopControlModule();
  const Bytes stop = tcp_.Read(9);
  ASSERT_EQ(stop.size(), 9u);
  EXPECT_EQ(stop[0], cmdVideoStop);
  EXPECT_EQ(camera_.CaptureThreadsRunning(), 0);
  EXPECT_EQ(camera_.OpenDevices(), 0);
  EXPECT_EQ(audio_.OpenStreams(), 0);
  EXPECT_EQ(CurrentModule(), nullptr);
}

TEST_F(QuilletAvTest, InviterCancelsWith161AndRefusalAnswers160WithZero) {
  // The inviter's "取消" before an answer: 161.
  av_->OpenAudio(kPeer, kPeerName);
  ASSERT_EQ(tcp_.Read(173).size(), 173u);
  Window()->Label4Click();
  const Bytes cancel = tcp_.Read(9);
  ASSERT_EQ(cancel.size(), 9u);
  EXPECT_EQ(cancel[0], cmdAudioCancel);
  // The invited side's "取消": a 53-byte 160 with accept 0.
  PeerInvitesAudio();
  Window()->Label4Click();
  const Bytes refuse = tcp_.Read(53);
  ASSERT_EQ(refuse.size(), 53u);
  EXPECT_EQ(refuse[0], cmdAudioReply);
  EXPECT_EQ(refuse[1 + 8], 0);
  // A refusal gives away no LAN address. ShortStringAt would return "?" for a cut-off field, so ""
  // stands for a real length byte of 0.
  EXPECT_EQ(ShortStringAt(refuse, 1 + 9), "");
  EXPECT_TRUE(Module().AudioSessions().Empty());
}

TEST(QuilletAvSlider, BarsFollowTheValueAndArePaintedInTheirColours) {
  // Each started step of 7500 adds a bar: 7500 still gives 1, 7501 gives 2, and 65535 / 7500 = 8.7
  // rounds up to 9. Only 0 shows no bar.
  const std::pair<std::uint32_t, int> table[] = {{0, 0}, {1, 1}, {7500, 1}, {7501, 2}, {65535, 9}};
  for (auto [value, bars] : table) {
    EXPECT_EQ(TRxSlider::BarCount(value), bars) << value;
    const QImage img = TRxSlider::Paint(value);
    ASSERT_EQ(img.size(), QSize(48, 10));
    const QRgb bar = qRgb(0x5F, 0xB4, 0x01);
    const QRgb fill = qRgb(0xEE, 0xF3, 0xF6);
    for (int b = 0; b < 9; ++b) {
      // Bar b covers columns 5b + 1 to 5b + 4 and column 5b + 5 is its gap: bar 0 has 1 to 4 with
      // the gap at 5, bar 8 has 41 to 44 with the gap at 45.
      for (int x = 5 * b + 1; x < 5 * b + 5; ++x) {
        // Bar b is b + 1 pixels tall, standing on the inner bottom row.
        const int top = 8 - b;
        const bool drawn = b < bars;
        EXPECT_EQ(img.pixel(x, 8) == bar, drawn) << value << " bar " << b;
        if (drawn) {
          EXPECT_EQ(img.pixel(x, top), bar) << value << " bar " << b;
          // Bars 7 and 8 have their tops in rows 1 and 0, so there is no inner row above them that
          // could show the fill colour.
          if (top > 1) {
            EXPECT_EQ(img.pixel(x, top - 1), fill) << value << " bar " << b;
          }
        }
      }
      EXPECT_EQ(img.pixel(5 * b + 5, 8), fill) << "the gap after bar " << b;
    }
  }
  std::uint32_t v = 0;
  // 24 of 48 pixels is half of 65535, 32767.5, rounded up to 32768. Positions outside the width
  // are rejected, not clamped to an end.
  EXPECT_TRUE(TRxSlider::ValueAt(24, 48, v));
  EXPECT_EQ(v, 32768u);
  EXPECT_FALSE(TRxSlider::ValueAt(49, 48, v));
  EXPECT_FALSE(TRxSlider::ValueAt(-1, 48, v));
}

TEST(QuilletAvWindow, TextsComeFromTheLanguageFiles) {
  TMainForm w({});
  EXPECT_EQ(w.objectName(), "QuilletAvForm");
  EXPECT_EQ(w.size(), QSize(178, 328));
  const std::filesystem::path dir = ZARVELIN_LANG_SOURCE_DIR;
  ASSERT_TRUE(w.ApplyLanguage(dir / "ENGLISH.ini"));
  EXPECT_EQ(w.windowTitle(), "Voice and video");
  EXPECT_EQ(w.Label3()->text(), "Accept");
  EXPECT_EQ(w.Label4()->text(), "Cancel");
  // Applied to the same window a second time, so the new texts must replace those of the first
  // language.
  ASSERT_TRUE(w.ApplyLanguage(dir / "CHINESE_SIMPLIFIED.ini"));
  EXPECT_EQ(w.windowTitle(), QStringLiteral("语音和视频"));
  EXPECT_EQ(w.Label3()->text(), QStringLiteral("接受"));
  EXPECT_EQ(w.Label4()->text(), QStringLiteral("取消"));
}

TEST_F(QuilletAvTest, SlidersWriteTheMixerAndFollowItsChangesWithoutWritingBack) {
  PeerInvitesAudio();
  TMainForm *w = Window();
  ASSERT_TRUE(w->HasSpeakerControl());
  ASSERT_TRUE(w->HasMicrophoneControl());
  const std::uint32_t spk = mixer_.ControlId(mixerId_, "Volume Control", mcVolume, 0);
  const std::uint32_t micId = mixer_.ControlId(mixerId_, "Microphone", mcVolume, 1);
  // Both sliders have to show the mixer's volumes as soon as the window is there, before anyone
  // has touched them.
  EXPECT_EQ(w->RxSliderSpk()->Value(), 40000u);
  EXPECT_EQ(w->RxSliderMic()->Value(), 30000u);

  // A drag to the middle of the speaker slider.
  TRxSlider *s = w->RxSliderSpk();
  auto mouse = [&](QEvent::Type type, int x) {
    // Row 5 is the middle of the 10-pixel slider. A release names the left button but lists none
    // as still held, as Qt reports it. sendEvent runs the handler before it returns, so the values
    // can be checked without pumping.
    QMouseEvent e(type, QPointF(x, 5), s->mapToGlobal(QPointF(x, 5)), Qt::LeftButton,
                  type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton,
                  Qt::NoModifier);
    QCoreApplication::sendEvent(s, &e);
  };
  mouse(QEvent::MouseButtonPress, 0);
  mouse(QEvent::MouseMove, 24);
  mouse(QEvent::MouseButtonRelease, 24);
  EXPECT_EQ(s->Value(), 32768u);
  ASSERT_FALSE(mixer_.Values(mixerId_, spk).empty());
  EXPECT_EQ(mixer_.Values(mixerId_, spk)[0], 32768u);
  // A move without a button held changes nothing.
  mouse(QEvent::MouseMove, 48);
  EXPECT_EQ(s->Value(), 32768u);

  // Another program moves the microphone's volume: the slider follows.
  const int writes = mixer_.SetCalls();
  // The number of writes is noted before this change. Once the slider has followed, another 50 ms
  // of pumping leaves time for a late write to show up in the count; writing back would answer
  // every outside change with one of our own.
  mixer_.ChangeValues(mixerId_, micId, {15000});
  ASSERT_TRUE(PumpUntil([&] { return w->RxSliderMic()->Value() == 15000u; }));
  Pump(50);
  EXPECT_EQ(mixer_.SetCalls(), writes);
}

} // namespace
} // namespace zarvelin::quillet::testing
