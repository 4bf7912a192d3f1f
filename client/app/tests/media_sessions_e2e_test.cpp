// Video, voice and remote-desktop handshakes between two whole clients
// (alice 10001, bob 10002) in one process through the stand-in server: the
// records on the wire, the boxes and lines in both chat views, the session
// reports, the kept invitations of unknown senders and the ends.
#include "client/app/tests/chat_clients_rig.h"
#include "client/media/media_handshakes.h"
#include "client/session/web_users.h"
#include "shared/base/md5.h"
#include "shared/media/bitmap_info_header.h"
#include "shared/protocol/media_session_records.h"

#include <QApplication>

#include <gtest/gtest.h>

#include <thread>

using namespace zarvelin;
using namespace zarvelin::test;

namespace {

using Bytes = std::vector<std::uint8_t>;

// The media path as the handshakes see it: calls recorded, a camera whose
// header is 176 x 144.
class RecordingHooks final : public TMediaSessionHooks {
public:
  // Counts the call and hands back a header with the six fields set below. Nothing is captured, so
  // the tests can follow the header from alice's hook through her format record into bob's window.
  std::optional<std::array<std::uint8_t, kCaptureHeaderSize>> StartCapture(TChatingForm &,
                                                                           bool) override {
    ++captureStarts;
    TBitmapInfoHeader h;
    h.biSize = 40;
    h.biWidth = 176;
    h.biHeight = 144;
    h.biPlanes = 1;
    h.biBitCount = 24;
    h.biCompression = FourCC('X', 'V', 'I', 'D');
    // Cleared first, so bytes the header writer does not fill stay zero; the format record is
    // later checked for zeros from offset 48 to its end.
    std::array<std::uint8_t, kCaptureHeaderSize> out{};
    WriteBitmapInfoHeader(h, out.data());
    return out;
  }
  void StopCapture(TChatingForm &) override { ++captureStops; }
  // Counts the call and returns a default VoiceOpen, so no sound card is touched. The tests use
  // this count with voiceCloses to check that a video chat opens and closes voice once on both
  // sides.
  VoiceOpen OpenVoice() override {
    ++voiceOpens;
    return {};
  }
  void CloseVoice() override { ++voiceCloses; }

  int captureStarts = 0;
  int captureStops = 0;
  int voiceOpens = 0;
  int voiceCloses = 0;
};

// Two clients, two hook recorders and one server per test. A test acts through a window or a
// pushed record, turns the event loop with Run, Idle or Pump, then reads the server's packets, the
// chat views and the session registries.
class MediaSessionsE2E : public ::testing::Test {
protected:
  void SetUp() override {
    // Set before Start, so that the clients are built with these hooks. The lambda picks the
    // recorder by account id.
    group.Configure = [this](std::int32_t id, TZarvelinClientConfig &c) {
      c.MediaHooks = id == kAlice ? &aliceHooks : &bobHooks;
      // Reports a camera whatever the machine has, so the video tests do not depend on the
      // hardware.
      c.Devices.HasVideo = [] { return true; };
    };
    ASSERT_TRUE(group.Start({kAlice, kBob}));
  }

  ChatTestClient &A() { return group.Client(kAlice); }
  ChatTestClient &B() { return group.Client(kBob); }
  TMediaClient &MA() { return A().client->Media(); }
  TMediaClient &MB() { return B().client->Media(); }

  // Runs both clients: events, then `stepMs` more on both clocks, until
  // `done` holds (false after a wall-clock guard).
  bool Run(const std::function<bool()> &done, Millis stepMs = 100) {
    // At most 4000 turns; at the default step that is up to 400 seconds on the test clocks, while
    // the real time spent is a few milliseconds a turn.
    for (int i = 0; i < 4000; ++i) {
      QApplication::processEvents(QEventLoop::AllEvents, 2);
      // Asked after the events and before the clocks move: a condition that already holds costs no
      // test time, and on success both clocks stay where the condition was met.
      if (done()) {
        return true;
      }
      A().clock.Advance(stepMs);
      B().clock.Advance(stepMs);
      // Real time for work that does not follow the test clocks, such as socket traffic.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  // `steps` turns of Run, whatever happens.
  void Idle(int steps) {
    // Run asks the condition before it moves the clocks, so it turns true at call steps + 1, after
    // exactly `steps` advances: Idle(30) moves both clocks by 30 x 100 = 3000 ms.
    int n = 0;
    Run([&] { return ++n > steps; });
  }
  // Events only, without moving the clocks.
  bool Pump(const std::function<bool()> &done) { return PumpUntil(done, 20000); }

  // The records of `code` the server received from `user`.
  std::vector<Bytes> From(std::int32_t user, std::uint8_t code) {
    // Collects from everything the server has logged since the test began, in log order. Counts
    // therefore include earlier steps of the same test, and a second reply is found at index 1.
    std::vector<Bytes> out;
    for (const auto &p : group.server.Packets()) {
      if (p.user == user && p.code == code) {
        out.push_back(p.record);
      }
    }
    return out;
  }

  // Null while the window is not open; the waits below test BobWindow() for null before they use
  // it.
  TChatingForm *AliceWindow() { return A().Window({kAlice, kBob}); }
  TChatingForm *BobWindow() { return B().Window({kAlice, kBob}); }
  QString ViewA() { return ChatTestClient::ViewText(AliceWindow()); }
  QString ViewB() { return ChatTestClient::ViewText(BobWindow()); }
  static void Click(TChatingForm *form, const std::string &address) {
    // A fatal assertion here leaves Click alone, not the test that called it: the failure is
    // recorded and the test goes on to its next line.
    ASSERT_NE(form, nullptr);
    form->MsgContent()->ActivateLink(QString::fromStdString(address));
  }

  // Alice invites bob to video from her window; true once bob's session
  // shows its box.
  bool AliceInvitesBob() {
    // Opens the window and checks it by hand, because a fatal assertion cannot be used in a
    // function that returns a value.
    TChatingForm *form = A().Open({kAlice, kBob});
    if (form == nullptr) {
      return false;
    }
    // Past the button's debounce of an earlier click.
    A().clock.Advance(kVideoDebounceMs);
    form->btnVoideClick();
    // Waits for bob's registered session and his window together, since the callers use both right
    // after this returns.
    return Run([this] {
      TVideoHandShake *s = MB().FindVideoSessionByPeer(kAlice);
      return s != nullptr && s->Registered() && BobWindow() != nullptr;
    });
  }

  // The hooks stand before the group on purpose: members are destroyed in reverse order, so the
  // clients that hold pointers to the hooks go first.
  RecordingHooks aliceHooks;
  RecordingHooks bobHooks;
  ChatClientGroup group{Fixture()};

private:
  // The demo data with dave, whom bob does not know.
  static messaging::Fixture Fixture() {
    // Starts from the demo accounts and adds dave without making him anyone's contact here; the
    // kept-invitation test needs a sender whom the server can name and bob cannot.
    messaging::Fixture f = messaging::DemoFixture();
    const bool hasDave = std::any_of(f.accounts.begin(), f.accounts.end(),
                                     [](const auto &a) { return a.id == kDave; });
    // Keeps the account id unique should the demo data already hold dave.
    if (!hasDave) {
      messaging::FixtureAccount dave;
      dave.id = kDave;
      dave.name = "dave";
      dave.passwordMd5 = Md5HexLower("dave123");
      dave.nickname = "大卫";
      f.accounts.push_back(dave);
    }
    return f;
  }
};

// Reads a text field stored as a length byte followed by its characters. With 9 at offset 192, the
// text is bytes 193 to 201. The record's size must have been checked before, as the tests do.
std::string TextAt(const Bytes &b, std::size_t at) {
  return std::string(b.begin() + static_cast<std::ptrdiff_t>(at) + 1,
                     b.begin() + static_cast<std::ptrdiff_t>(at) + 1 + b[at]);
}
// The range is half open: `to` itself is not looked at, so it can be the offset of the next field
// or the record's size.
bool ZerosIn(const Bytes &b, std::size_t from, std::size_t to) {
  return std::all_of(b.begin() + static_cast<std::ptrdiff_t>(from),
                     b.begin() + static_cast<std::ptrdiff_t>(to), [](auto v) { return v == 0; });
}

// Follows one video chat from invitation to stop. The order matters: the layout of the invitation
// is checked while the session is pending, the format once bob accepted, and the release counts
// after his stop.
TEST_F(MediaSessionsE2E, VideoInviteAcceptAndBobsStop) {
  ASSERT_TRUE(AliceInvitesBob());
  // Alice's 163: 212 bytes after marker and code.
  const auto invites = From(kAlice, cmdVideoInvite);
  ASSERT_EQ(invites.size(), 1u);
  const Bytes &inv = invites[0];
  // The logged record leaves out the packet head: 212 record bytes and 9 head bytes make 221. The
  // other size checks add the head in the same way.
  ASSERT_EQ(inv.size() + kPacketHeadSize, 221u);
  EXPECT_EQ(ReadInt32(inv, 0), kBob);
  EXPECT_EQ(ReadInt32(inv, 4), kAlice);
  EXPECT_EQ(inv[8], 2); // the member set at +8
  // The member area ends at 132; the 40 bytes from there to the local address at 172 stay zero.
  EXPECT_TRUE(ZerosIn(inv, 132, 172));
  TVideoHandShake *aliceSession = MA().FindVideoSessionByPeer(kBob);
  ASSERT_NE(aliceSession, nullptr);
  // Two endpoints close the record: local address at 172 and port at 188, public address at 192
  // and port at 208. The last port takes four bytes, which gives the 212 in all.
  EXPECT_EQ(TextAt(inv, 172), aliceSession->Socket()->OwnLocal().IP);
  EXPECT_EQ(ReadInt32(inv, 188), aliceSession->Socket()->OwnLocal().Port);
  // The public address is the loopback one because server and clients share a machine; the port is
  // still compared with the one the socket learned.
  EXPECT_EQ(TextAt(inv, 192), "127.0.0.1");
  EXPECT_EQ(ReadInt32(inv, 208), aliceSession->Socket()->OwnPublic().Port);

  // Bob's box.
  TVideoHandShake *bobSession = MB().FindVideoSessionByPeer(kAlice);
  ASSERT_NE(bobSession, nullptr);
  // rfind with position 0 tests for a prefix. The id on bob's side carries alice's number, as she
  // is the one who invited.
  EXPECT_EQ(bobSession->SessionId.rfind("V10001_", 0), 0u);
  EXPECT_TRUE(BobWindow()->MsgContent()->Document().BodyHtml().contains(
      QString::fromStdString("href=\"VHAccept_" + bobSession->SessionId + "\"")));
  EXPECT_TRUE(ViewB().contains("爱丽丝 邀请您开始视频对话，您可以选择 接受 或 拒绝 该邀请。"))
      << ViewB().toStdString();
  EXPECT_TRUE(ViewA().contains("您已邀请 鲍勃 开始视频对话，请等待回应或 取消 该邀请。"));
  EXPECT_EQ(MB().WindowMedia(BobWindow())->Panel.Label3Text, "接受视频");
  EXPECT_EQ(MB().WindowMedia(BobWindow())->Panel.Label15Left, 79);

  // Bob accepts through the link.
  Click(BobWindow(), "VHAccept_" + bobSession->SessionId);
  // Bob's own accept step waits 50 ms on his clock: alice may be done first.
  ASSERT_TRUE(Run([&] {
    // Three results that may come in any order: alice's session is active, her format has reached
    // the server, and bob's view shows the running chat. Waiting for one alone would let the
    // checks below run too early.
    return aliceSession->Active != 0 && !From(kAlice, cmdVideoFormat).empty() &&
           ViewB().contains("正在与");
  }));
  const auto replies = From(kBob, cmdVideoReply);
  ASSERT_EQ(replies.size(), 1u);
  const Bytes &rep = replies[0];
  ASSERT_EQ(rep.size() + kPacketHeadSize, 101u);
  // The byte at +8 is the answer: 1 accepts, and the refusal tests expect 0 in the same place.
  EXPECT_EQ(rep[8], 1);
  EXPECT_TRUE(ZerosIn(rep, 9, 52));
  // Bob's endpoints have the same shape as in the invitation, 120 bytes earlier: 52, 68, 72 and 88
  // here against 172, 188, 192 and 208 there.
  EXPECT_EQ(TextAt(rep, 52), bobSession->Socket()->OwnLocal().IP);
  EXPECT_EQ(ReadInt32(rep, 68), bobSession->Socket()->OwnLocal().Port);
  EXPECT_EQ(TextAt(rep, 72), "127.0.0.1");
  EXPECT_EQ(ReadInt32(rep, 88), bobSession->Socket()->OwnPublic().Port);

  EXPECT_TRUE(ViewA().contains("正在与 鲍勃 进行视频对话... 结束 。")) << ViewA().toStdString();
  EXPECT_TRUE(ViewB().contains("正在与 爱丽丝 进行视频对话... 结束 。"));
  EXPECT_TRUE(ViewA().contains("鲍勃 接受了您的视频对话邀请。"));
  EXPECT_TRUE(AliceWindow()->MsgContent()->Document().BodyHtml().contains("color:#000099"));

  // The capture header went out in a 273-byte 168 and reached bob's window.
  const auto formats = From(kAlice, cmdVideoFormat);
  ASSERT_EQ(formats.size(), 1u);
  // 273 less the 9 head bytes leaves 264: two ids of four bytes, then 256 bytes, of which the
  // first 40 hold the bitmap header and the others are zero.
  EXPECT_EQ(formats[0].size() + kPacketHeadSize, 273u);
  const auto header = ParseBitmapInfoHeader(formats[0].data() + 8, 40);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->biWidth, 176);
  EXPECT_TRUE(ZerosIn(formats[0], 48, formats[0].size()));
  // The server has logged the format, but that does not mean bob has handled it yet, so his window
  // is waited for as well. The whole stored format is compared, not just the header.
  ASSERT_TRUE(Run([&] {
    const auto *m = MB().WindowMedia(BobWindow());
    return m != nullptr &&
           std::equal(m->PeerFormat.begin(), m->PeerFormat.end(), formats[0].begin() + 8);
  }));
  // Formats of a size the codec would refuse leave the format as it is.
  for (auto [w, h] : {std::pair{30000, 30000}, std::pair{321, 240}}) {
    // One size is huge on both sides, the other is ordinary but odd in width. Both are pushed
    // straight from the server under alice's id, since her own client would not send them.
    TBitmapInfoHeader bad;
    bad.biSize = 40;
    bad.biWidth = w;
    bad.biHeight = h;
    TVideoFormat f;
    f.ReceiverId = kBob;
    f.SenderId = kAlice;
    WriteBitmapInfoHeader(bad, f.CaptureHeader.data());
    ASSERT_TRUE(group.server.Push(kBob, cmdVideoFormat, EncodeRecord(f)));
  }
  // A refused format leaves no event to wait for, so both clients get ten turns to handle the two
  // records before the old format is compared again.
  Idle(10);
  EXPECT_TRUE(std::equal(MB().WindowMedia(BobWindow())->PeerFormat.begin(),
                         MB().WindowMedia(BobWindow())->PeerFormat.end(), formats[0].begin() + 8));
  EXPECT_NE(MA().VideoCodec(), nullptr);
  // The socket the codec's pictures go out on is the session's own, not a second one.
  EXPECT_EQ(MA().CurrentVideoSocket().get(), aliceSession->Socket());

  // Both go direct.
  ASSERT_TRUE(
      Run([&] { return !aliceSession->Socket()->Relayed() && !bobSession->Socket()->Relayed(); }));
  // Video opens voice too, once on both sides. Equality rather than "at least" makes a repeated
  // opening fail.
  ASSERT_TRUE(Run([&] { return aliceHooks.voiceOpens == 1 && bobHooks.voiceOpens == 1; }));

  // Bob stops: his 166; alice stops from her event loop and sends none.
  Click(BobWindow(), "VHStop_" + bobSession->SessionId);
  // Alice's registry is the last one to wait for: bob ends his side first, and hers empties when
  // his stop arrives.
  ASSERT_TRUE(Run([&] { return A().globals.VideoSessions.Empty(); }));
  const auto stops = From(kBob, cmdVideoStop);
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0].size() + kPacketHeadSize, 17u);
  // The sentinel goes through the server before the absence is checked, so that a stop alice had
  // already sent would be in the log by then.
  ASSERT_TRUE(A().Sentinel(group.server));
  EXPECT_TRUE(From(kAlice, cmdVideoStop).empty());
  // The side that is told of the end gets a line naming who ended it; bob, who clicked, gets just
  // the mark on his own line.
  EXPECT_TRUE(ViewA().contains("鲍勃 结束了视频对话。"));
  EXPECT_TRUE(ViewA().contains("（已结束）"));
  EXPECT_TRUE(ViewB().contains("（已结束）"));
  EXPECT_FALSE(ViewB().contains("结束了视频对话"));
  for (TMediaClient *m : {&MA(), &MB()}) {
    EXPECT_EQ(m->VideoCodec(), nullptr);
    EXPECT_EQ(m->CurrentVideoSocket(), nullptr);
  }
  EXPECT_TRUE(B().globals.VideoSessions.Empty());
  // Bob's capture is stopped as well as alice's, and neither side stops twice although the end
  // reaches them by different ways, a click and a record.
  EXPECT_EQ(aliceHooks.captureStops, 1);
  EXPECT_EQ(bobHooks.captureStops, 1);
  EXPECT_EQ(aliceHooks.voiceCloses, 1);
  EXPECT_EQ(bobHooks.voiceCloses, 1);
  // The live count may fall later than the registries empty, so it gets more events; the clocks
  // need not move for it.
  EXPECT_TRUE(Pump([&] { return MA().LiveSessions() == 0 && MB().LiveSessions() == 0; }));
}

TEST_F(MediaSessionsE2E, BobRefusesAndAliceCancelsTheNextOne) {
  ASSERT_TRUE(AliceInvitesBob());
  TVideoHandShake *bobSession = MB().FindVideoSessionByPeer(kAlice);
  ASSERT_NE(bobSession, nullptr);
  Click(BobWindow(), "VHdecline_" + bobSession->SessionId);
  ASSERT_TRUE(Run([&] { return A().globals.VideoSessions.Empty(); }));
  EXPECT_TRUE(ViewB().contains("（已拒绝）"));
  const auto replies = From(kBob, cmdVideoReply);
  ASSERT_EQ(replies.size(), 1u);
  // A refusal uses the same record as an acceptance, with 0 at +8.
  EXPECT_EQ(replies[0][8], 0);
  EXPECT_TRUE(ViewA().contains("（已被拒绝）"));
  EXPECT_TRUE(ViewA().contains("鲍勃 拒绝了您的视频对话邀请。"));
  EXPECT_TRUE(B().globals.VideoSessions.Empty());

  // The next invitation alice cancels herself, with its id in any case.
  ASSERT_TRUE(AliceInvitesBob());
  // The refused session has left both registries by now, so the look-up by peer can find nothing
  // but the new one.
  TVideoHandShake *aliceSession = MA().FindVideoSessionByPeer(kBob);
  ASSERT_NE(aliceSession, nullptr);
  std::string lower = aliceSession->SessionId;
  // Turns "V10001_..." into "v10001_...": the look-up and the cancel link must both still reach
  // the session.
  lower[0] = 'v';
  EXPECT_EQ(MA().FindVideoSession(lower), aliceSession);
  Click(AliceWindow(), "VHCancel_" + lower);
  ASSERT_TRUE(Run([&] { return B().globals.VideoSessions.Empty(); }));
  ASSERT_EQ(From(kAlice, cmdVideoCancel).size(), 1u);
  EXPECT_EQ(From(kAlice, cmdVideoCancel)[0].size() + kPacketHeadSize, 17u);
  // One mark in both views: the earlier refused invitation must not be marked as cancelled too.
  EXPECT_EQ(ViewB().count("（已取消）"), 1);
  EXPECT_EQ(ViewA().count("（已取消）"), 1);
}

// Voice and remote desktop go through the refusal and cancel steps of
// video with their own records, texts and (voice) window labels.
TEST_F(MediaSessionsE2E, VoiceAndScreenRefuseAndCancelWithTheirOwnRecordsAndTexts) {
  // One row per kind of session. The member pointers let the same steps press a different button
  // and watch a different registry on either client.
  struct Case {
    const char *what;
    void (TChatingForm::*click)();
    Millis debounce;
    // Wraps the kind's own look-up and returns the shared base type; the lambdas capture nothing,
    // so they convert to plain function pointers.
    TMediaSession *(*find)(TMediaClient &, std::int32_t peer);
    ThreadSafeRegistry<TEndableSession> ClientGlobals::*registry;
    const char *links; // the links' prefix
    std::uint8_t reply;
    std::uint8_t cancel;
    const char *refusedLine;
    // Bob's accept and refuse labels and alice's cancel label; none: the
    // kind shows no labels.
    const char *bobAccept;
    const char *bobRefuse;
    const char *aliceCancel;
  };
  const Case cases[] = {
      {"voice", &TChatingForm::btnAuidoClick, kVoiceDebounceMs,
       [](TMediaClient &m, std::int32_t peer) -> TMediaSession * {
         return m.FindAudioSessionByPeer(peer);
       },
       &ClientGlobals::AudioSessions, "AH", cmdAudioReply, cmdAudioCancel,
       "鲍勃 拒绝了您的音频对话邀请。", "接受语音", "拒绝语音", "取消语音"},
      {"remote desktop", &TChatingForm::btnRostClick, kRemoteDebounceMs,
       [](TMediaClient &m, std::int32_t peer) -> TMediaSession * {
         return m.FindScreenSessionByPeer(peer);
       },
       &ClientGlobals::ScreenSessions, "RH", cmdScreenReply, cmdScreenCancel,
       "鲍勃 拒绝了您的远程桌面邀请。", nullptr, nullptr, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // A fatal assertion inside returns from the lambda alone, so the code after both calls checks
    // its session pointer again.
    auto invite = [&] {
      TChatingForm *form = A().Open({kAlice, kBob});
      ASSERT_NE(form, nullptr);
      // Each kind has its own debounce, and the second invitation of a row follows the first in
      // the same window.
      A().clock.Advance(c.debounce);
      (form->*c.click)();
      ASSERT_TRUE(Run([&] {
        TMediaSession *s = c.find(MB(), kAlice);
        return s != nullptr && s->Registered() && BobWindow() != nullptr;
      }));
    };
    // Bob refuses.
    invite();
    TMediaSession *bobs = c.find(MB(), kAlice);
    ASSERT_NE(bobs, nullptr);
    if (c.bobAccept != nullptr) {
      const auto *bobMedia = MB().WindowMedia(BobWindow());
      const auto *aliceMedia = MA().WindowMedia(AliceWindow());
      ASSERT_TRUE(bobMedia != nullptr && aliceMedia != nullptr);
      EXPECT_EQ(bobMedia->Panel.Label3Text, c.bobAccept);
      EXPECT_EQ(bobMedia->Panel.Label15Text, c.bobRefuse);
      EXPECT_EQ(aliceMedia->Panel.Label15Text, c.aliceCancel);
    }
    // The marks of earlier rows can still be in the view, so the growth by one is checked and not
    // the total.
    const auto bobRefusedBefore = ViewB().count("（已拒绝）");
    Click(BobWindow(), std::string(c.links) + "decline_" + bobs->SessionId);
    // The side that did not click is the one to wait for; the side that did has ended its session
    // before, which the next line checks.
    ASSERT_TRUE(Run([&] { return (A().globals.*c.registry).Empty(); }));
    EXPECT_TRUE((B().globals.*c.registry).Empty());
    EXPECT_EQ(ViewB().count("（已拒绝）"), bobRefusedBefore + 1);
    const auto replies = From(kBob, c.reply);
    // One reply although the loop runs twice: the two kinds answer with different codes. Both are
    // 61 bytes with the head, where a video reply has 101.
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].size() + kPacketHeadSize, 61u);
    EXPECT_EQ(replies[0][8], 0);
    EXPECT_TRUE(ViewA().contains(QString::fromUtf8(c.refusedLine))) << ViewA().toStdString();

    // Alice cancels the next one.
    invite();
    TMediaSession *alices = c.find(MA(), kBob);
    ASSERT_NE(alices, nullptr);
    const auto aliceCancelledBefore = ViewA().count("（已取消）");
    const auto bobCancelledBefore = ViewB().count("（已取消）");
    Click(AliceWindow(), std::string(c.links) + "Cancel_" + alices->SessionId);
    ASSERT_TRUE(Run([&] { return (B().globals.*c.registry).Empty(); }));
    EXPECT_TRUE((A().globals.*c.registry).Empty());
    ASSERT_EQ(From(kAlice, c.cancel).size(), 1u);
    EXPECT_EQ(From(kAlice, c.cancel)[0].size() + kPacketHeadSize, 17u);
    EXPECT_EQ(ViewA().count("（已取消）"), aliceCancelledBefore + 1);
    EXPECT_EQ(ViewB().count("（已取消）"), bobCancelledBefore + 1);
  }
}

TEST_F(MediaSessionsE2E, ForcedRelaySendsBothReportsOnTheTestClock) {
  // Switched on before the invitation, because alice's endpoints are fixed when her session
  // registers and the invitation carries them.
  group.server.Media().ForceRelay(true);
  ASSERT_TRUE(AliceInvitesBob());
  TVideoHandShake *bobSession = MB().FindVideoSessionByPeer(kAlice);
  TVideoHandShake *aliceSession = MA().FindVideoSessionByPeer(kBob);
  ASSERT_TRUE(bobSession != nullptr && aliceSession != nullptr);
  Click(BobWindow(), "VHAccept_" + bobSession->SessionId);
  // Only events until alice has accepted: her clock stands at the accept.
  ASSERT_TRUE(Pump([&] { return aliceSession->Active != 0; }));
  // The start for the two deadlines below. Pump has not moved the clock since the accept, so the
  // measured times are exact.
  const Millis acceptedAt = A().clock.NowMs();
  // Moves both clocks in steps of 100 ms and handles events after each one, so that what a timer
  // starts is done before the next step. Use multiples of 100; other values are rounded up.
  auto advance = [&](Millis ms) {
    for (Millis done = 0; done < ms; done += 100) {
      A().clock.Advance(100);
      B().clock.Advance(100);
      QApplication::processEvents(QEventLoop::AllEvents, 2);
    }
  };
  // Both sides of the first deadline: nothing at 19900 ms, one report at 20000 ms.
  advance(19900);
  ASSERT_TRUE(A().Sentinel(group.server));
  EXPECT_TRUE(From(kAlice, cmdSessionReport).empty());
  advance(100);
  ASSERT_TRUE(A().Sentinel(group.server));
  const auto reports = From(kAlice, cmdSessionReport);
  ASSERT_EQ(reports.size(), 1u);
  // Also proves that neither the sentinels nor the waiting moved alice's clock.
  EXPECT_EQ(A().clock.NowMs() - acceptedAt, 20000);
  EXPECT_EQ(reports[0].size() + kPacketHeadSize, 29u);
  EXPECT_EQ(Bytes(reports[0].begin() + 8, reports[0].begin() + 13),
            (Bytes{0x04, 0xCA, 0xD3, 0xC6, 0xB5}));
  EXPECT_TRUE(aliceSession->Socket()->Relayed());
  // The second report follows one second after the first while the session is still relayed:
  // nothing at 20900 ms, one at 21000 ms.
  advance(900);
  ASSERT_TRUE(A().Sentinel(group.server));
  EXPECT_TRUE(From(kAlice, cmdSessionReportRelayed).empty());
  advance(100);
  ASSERT_TRUE(A().Sentinel(group.server));
  const auto relayed = From(kAlice, cmdSessionReportRelayed);
  ASSERT_EQ(relayed.size(), 1u);
  EXPECT_EQ(relayed[0].size() + kPacketHeadSize, 61u);
  ASSERT_TRUE(B().Sentinel(group.server));
  // Bob's clock ran just as far, yet he sends neither report: the inviting side alone does so.
  EXPECT_TRUE(From(kBob, cmdSessionReport).empty());
  EXPECT_TRUE(From(kBob, cmdSessionReportRelayed).empty());
  // The relayed invitation named the server's discard endpoint as alice's
  // local one: bob's punch went there.
  EXPECT_EQ(bobSession->Socket()->PeerLocal().Port, group.server.DiscardEndpoint().port);
}

TEST_F(MediaSessionsE2E, DirectSessionSendsTheFirstReportOnly) {
  ASSERT_TRUE(AliceInvitesBob());
  TVideoHandShake *bobSession = MB().FindVideoSessionByPeer(kAlice);
  TVideoHandShake *aliceSession = MA().FindVideoSessionByPeer(kBob);
  ASSERT_TRUE(bobSession != nullptr && aliceSession != nullptr);
  Click(BobWindow(), "VHAccept_" + bobSession->SessionId);
  ASSERT_TRUE(Run([&] { return aliceSession->Active != 0 && !aliceSession->Socket()->Relayed(); }));
  // Steps of 500 ms reach the 20 seconds in about 40 turns instead of 200.
  ASSERT_TRUE(Run([&] { return !From(kAlice, cmdSessionReport).empty(); }, 500));
  Idle(30); // three seconds more: no 235 comes
  ASSERT_TRUE(A().Sentinel(group.server));
  EXPECT_EQ(From(kAlice, cmdSessionReport).size(), 1u);
  EXPECT_TRUE(From(kAlice, cmdSessionReportRelayed).empty());
  EXPECT_TRUE(From(kBob, cmdSessionReport).empty());
}

TEST_F(MediaSessionsE2E, VoiceRingsUntilAcceptedAndVideoEndsIt) {
  TChatingForm *form = A().Open({kAlice, kBob});
  ASSERT_NE(form, nullptr);
  form->btnAuidoClick();
  ASSERT_TRUE(Run([&] {
    TAudioHandShake *s = MB().FindAudioSessionByPeer(kAlice);
    return s != nullptr && s->Registered();
  }));
  ASSERT_EQ(From(kAlice, cmdAudioInvite).size(), 1u);
  EXPECT_EQ(From(kAlice, cmdAudioInvite)[0].size() + kPacketHeadSize, 181u);
  EXPECT_TRUE(ViewB().contains("爱丽丝 邀请您开始音频对话，您可以选择 接受 或 拒绝 该邀请。"));
  TAudioHandShake *bobVoice = MB().FindAudioSessionByPeer(kAlice);
  EXPECT_EQ(bobVoice->SessionId.rfind("A10001_", 0), 0u);

  // The ring: call.wav every 2000 ms on both sides while one is pending.
  auto rings = [](const ChatTestClient &c) {
    return std::count_if(c.sounds.begin(), c.sounds.end(), [](const std::string &f) {
      return f.size() >= 8 && f.compare(f.size() - 8, 8, "call.wav") == 0;
    });
  };
  const auto before = rings(A());
  // 40 x 100 = 4000 ms hold two rings at a period of 2000 ms, wherever in the period the count
  // began.
  for (int i = 0; i < 40; ++i) {
    A().clock.Advance(100);
    QApplication::processEvents(QEventLoop::AllEvents, 2);
  }
  EXPECT_EQ(rings(A()) - before, 2);

  Click(BobWindow(), "AHAccept_" + bobVoice->SessionId);
  ASSERT_TRUE(Run([&] {
    TAudioHandShake *a = MA().FindAudioSessionByPeer(kBob);
    return a != nullptr && a->Active != 0;
  }));
  const auto replies = From(kBob, cmdAudioReply);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].size() + kPacketHeadSize, 61u);
  EXPECT_EQ(replies[0][8], 1);
  EXPECT_TRUE(ViewA().contains("鲍勃 接受了您的音频对话邀请。"));
  EXPECT_TRUE(ViewA().contains("正在与 鲍勃 进行音频对话... 结束 。"));
  const auto afterAccept = rings(A());
  // Five seconds would bring at least two more rings if the sound were still running.
  for (int i = 0; i < 50; ++i) {
    A().clock.Advance(100);
    QApplication::processEvents(QEventLoop::AllEvents, 2);
  }
  EXPECT_EQ(rings(A()), afterAccept);

  // A video chat that becomes active ends the window's voice chat.
  ASSERT_TRUE(AliceInvitesBob());
  TVideoHandShake *bobVideo = MB().FindVideoSessionByPeer(kAlice);
  ASSERT_NE(bobVideo, nullptr);
  Click(BobWindow(), "VHAccept_" + bobVideo->SessionId);
  // The video session is looked up again on every turn and tested for null, because alice's
  // registries change while the voice chat is being ended.
  ASSERT_TRUE(Run([&] {
    return A().globals.AudioSessions.Empty() && B().globals.AudioSessions.Empty() &&
           MA().FindVideoSessionByPeer(kBob) != nullptr &&
           MA().FindVideoSessionByPeer(kBob)->Active != 0;
  }));
  // Bob's video becomes active first, so it is he who ends the voice chat and alice who is told of
  // it.
  EXPECT_EQ(From(kBob, cmdAudioStop).size(), 1u);
  EXPECT_TRUE(ViewA().contains("鲍勃 结束了音频对话。"));
}

TEST_F(MediaSessionsE2E, SecondVideoInOneWindowIsRefusedAndSendsNothing) {
  ASSERT_TRUE(AliceInvitesBob());
  // Past the button's debounce.
  A().clock.Advance(kVideoDebounceMs);
  AliceWindow()->btnVoideClick();
  // The refusal is a message box on alice's side; nothing goes to the server, and the first
  // session stays as it was.
  ASSERT_FALSE(A().dialogs.messages.empty());
  EXPECT_EQ(A().dialogs.messages.back(), kVideoTwiceText);
  Idle(20);
  ASSERT_TRUE(A().Sentinel(group.server));
  EXPECT_EQ(From(kAlice, cmdVideoInvite).size(), 1u);
  EXPECT_EQ(A().globals.VideoSessions.Count(), 1u);
}

TEST_F(MediaSessionsE2E, WindowClosedWhileItsSessionRegistersLeavesNothing) {
  // Holds the session in its registering step, the only state in which it exists without an
  // invitation having gone out.
  group.server.Media().SilentRegistration(true);
  TChatingForm *form = A().Open({kAlice, kBob});
  ASSERT_NE(form, nullptr);
  form->btnVoideClick();
  // The session is in the registry as soon as the click returns, before any event has run.
  ASSERT_EQ(A().globals.VideoSessions.Count(), 1u);
  for (int i = 0; i < 5; ++i) {
    A().clock.Advance(100);
    QApplication::processEvents(QEventLoop::AllEvents, 2);
  }
  form->CloseWindow();
  // Checked without handling events: closing the window must take the session out at once.
  EXPECT_TRUE(A().globals.VideoSessions.Empty());
  Idle(20);
  ASSERT_TRUE(A().Sentinel(group.server));
  EXPECT_TRUE(From(kAlice, cmdVideoInvite).empty());
  // Bob was never invited, so there is nothing to cancel either.
  EXPECT_TRUE(From(kAlice, cmdVideoCancel).empty());
  EXPECT_TRUE(Pump([&] { return MA().LiveSessions() == 0; }));
}

TEST_F(MediaSessionsE2E, RemoteDesktopInviteAndAnUnusableScreenRefused) {
  TChatingForm *form = A().Open({kAlice, kBob});
  ASSERT_NE(form, nullptr);
  form->btnRostClick();
  ASSERT_TRUE(Run([&] {
    TReostHandShake *s = MB().FindScreenSessionByPeer(kAlice);
    return s != nullptr && s->Registered();
  }));
  const auto invites = From(kAlice, cmdScreenInvite);
  ASSERT_EQ(invites.size(), 1u);
  EXPECT_EQ(invites[0].size() + kPacketHeadSize, 189u);
  TReostHandShake *bobScreen = MB().FindScreenSessionByPeer(kAlice);
  // Bob's session takes the screen width from offset 8 of alice's record.
  EXPECT_EQ(bobScreen->ScreenWidth, ReadInt32(invites[0], 8));
  EXPECT_TRUE(BobWindow()->MsgContent()->Document().BodyHtml().contains(
      QString::fromStdString("href=\"RHAccept_" + bobScreen->SessionId + "\"")));
  EXPECT_TRUE(ViewB().contains("爱丽丝 邀请您开始远程桌面，您可以选择 接受 或 拒绝 该邀请。"));
  // Exact ids only.
  std::string lower = bobScreen->SessionId;
  lower[0] = 'v';
  EXPECT_EQ(MB().FindScreenSession(lower), nullptr);
  EXPECT_EQ(MB().FindScreenSession(bobScreen->SessionId), bobScreen);
  Click(BobWindow(), "RHdecline_" + bobScreen->SessionId);
  ASSERT_TRUE(Run([&] { return A().globals.ScreenSessions.Empty(); }));
  EXPECT_TRUE(ViewA().contains("鲍勃 拒绝了您的远程桌面邀请。"));

  // A screen of 30001 x 2 is refused at once with a 61-byte 178.
  TScreenInvite huge;
  huge.ReceiverId = kBob;
  huge.SenderId = kAlice;
  // The area is just 60002 pixels, so a test of the area alone would let this screen through.
  huge.ScreenWidth = 30001;
  huge.ScreenHeight = 2;
  huge.Members = Members({kAlice, kBob});
  ASSERT_TRUE(group.server.Push(kBob, cmdScreenInvite, EncodeRecord(huge)));
  // The refusal by link above was the first reply; the second comes without any click from bob.
  ASSERT_TRUE(Run([&] { return From(kBob, cmdScreenReply).size() == 2; }));
  const Bytes no = From(kBob, cmdScreenReply)[1];
  EXPECT_EQ(no.size() + kPacketHeadSize, 61u);
  EXPECT_EQ(no[8], 0);
  EXPECT_TRUE(B().globals.ScreenSessions.Empty());
}

TEST_F(MediaSessionsE2E, InvitedVideoTableAndTheKeptInvitation) {
  // Endpoints shared by the invitations below. They are pushed by the server, so no client of the
  // sender takes part and the settings can be read from bob's session alone.
  TVideoInvite base;
  base.ReceiverId = kBob;
  base.LocalIP = "127.0.0.1";
  base.LocalPort = 9;
  base.PublicIP = "127.0.0.1";
  base.PublicPort = 9;
  // A contact: 1024-byte chunks, 320 x 240.
  TVideoInvite fromAlice = base;
  fromAlice.SenderId = kAlice;
  fromAlice.Members = Members({kAlice, kBob});
  ASSERT_TRUE(group.server.Push(kBob, cmdVideoInvite, EncodeRecord(fromAlice)));
  ASSERT_TRUE(Run([&] { return MB().FindVideoSessionByPeer(kAlice) != nullptr; }));
  TVideoHandShake *s = MB().FindVideoSessionByPeer(kAlice);
  EXPECT_TRUE(s->LargeChunks);
  EXPECT_FALSE(s->SmallPicture);
  EXPECT_EQ(s->Socket()->ChunkSize(), 1024);
  // Ended before the next push: the look-up by peer would otherwise return this session and its
  // old settings.
  s->EndSession();

  // A contact whose system text begins with "98": 512-byte chunks.
  B().User().UserList.FindUser(kAlice)->WindowsVersion = "98 SE";
  ASSERT_TRUE(group.server.Push(kBob, cmdVideoInvite, EncodeRecord(fromAlice)));
  ASSERT_TRUE(Run([&] { return MB().FindVideoSessionByPeer(kAlice) != nullptr; }));
  s = MB().FindVideoSessionByPeer(kAlice);
  EXPECT_FALSE(s->LargeChunks);
  EXPECT_EQ(s->Socket()->ChunkSize(), 512);
  s->EndSession();

  // A web visitor: 1024-byte chunks, 160 x 120, a look-up and an entry.
  TVideoInvite fromVisitor = base;
  // Neither a contact nor held back like dave's below: the session is made at once, and the
  // visitor is entered in bob's list of web users.
  fromVisitor.SenderId = 1000002;
  fromVisitor.Members = Members({1000002, kBob});
  ASSERT_TRUE(group.server.Push(kBob, cmdVideoInvite, EncodeRecord(fromVisitor)));
  ASSERT_TRUE(Run([&] { return MB().FindVideoSessionByPeer(1000002) != nullptr; }));
  s = MB().FindVideoSessionByPeer(1000002);
  EXPECT_TRUE(s->LargeChunks);
  EXPECT_TRUE(s->SmallPicture);
  EXPECT_NE(FindWebUser(B().globals.WebUsers, 1000002), nullptr);
  ASSERT_TRUE(B().Sentinel(group.server));
  const auto asks = From(kBob, cmdAskWebUser);
  ASSERT_FALSE(asks.empty());
  EXPECT_EQ(ReadInt32(asks[0], 0), 1000002);
  s->EndSession();

  // Dave is nobody bob knows: the invitation waits, a second replaces it,
  // a kind-7 question goes out, and the answer replays it.
  TVideoInvite fromDave = base;
  fromDave.SenderId = kDave;
  fromDave.Members = Members({kDave, kBob});
  // The port serves as a mark: 1 for the first invitation and 2 for the second, so the session
  // shows which of them was replayed.
  fromDave.LocalPort = 1;
  ASSERT_TRUE(group.server.Push(kBob, cmdVideoInvite, EncodeRecord(fromDave)));
  fromDave.LocalPort = 2;
  ASSERT_TRUE(group.server.Push(kBob, cmdVideoInvite, EncodeRecord(fromDave)));
  ASSERT_TRUE(Run([&] {
    TVideoHandShake *d = MB().FindVideoSessionByPeer(kDave);
    return d != nullptr && d->Registered();
  }));
  // The kept invitation is taken out when it is replayed, so it cannot start a second session.
  EXPECT_FALSE(MB().PendingVideoInvite().has_value());
  const auto questions = QuestionsFrom(group.server, kBob);
  ASSERT_FALSE(questions.empty());
  EXPECT_EQ(questions.back(), kDave);
  for (const auto &p : group.server.Packets()) {
    if (p.user == kBob && p.code == cmdFriendOperation) {
      EXPECT_EQ(p.record.size() + kPacketHeadSize, 101u);
    }
  }
  s = MB().FindVideoSessionByPeer(kDave);
  EXPECT_EQ(s->Socket()->PeerLocal().Port, 2); // the second invitation
  // Bob had no name for dave before, so the nickname in this line must come from the answer to his
  // question.
  EXPECT_TRUE(B().Shows({kDave, kBob}, "大卫 邀请您开始视频对话"));
}

} // namespace
