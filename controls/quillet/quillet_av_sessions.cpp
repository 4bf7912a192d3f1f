/*
 * Carries voice and video calls with one peer from invitation to teardown. The steps are templates
 * over the session type, and Kind<S> supplies the records, command codes, list and registry that
 * differ. A call starts in Create, becomes active in Activate after a click or an accepting reply,
 * and leaves through Refuse, Cancel or Stop. Camera frames are scaled, encoded and sent on the
 * capture thread; received chunks are reassembled and decoded on the receive thread, then posted
 * to the hub for display. The object's three mutexes guard the session lists, the codec with its
 * builder and stream width, and the pictures waiting for the hub.
 */
#include "controls/quillet/quillet_av_sessions.h"

#include <QWidget>

#include <algorithm>
#include <cstring>

#include "controls/quillet/quillet_av_form.h"
#include "controls/quillet/quillet_file_form.h"
#include "controls/quillet/quillet_file_transfer.h"
#include "controls/quillet/quillet_hub.h"
#include "controls/quillet/quillet_link.h"
#include "controls/quillet/quillet_record_body.h"
#include "shared/base/ini_file.h"
#include "shared/base/record.h"
#include "shared/deaudio/mixer_device.h"
#include "shared/protocol/command_codes.h"
#include "shared/protocol/media_datagrams.h"
#include "shared/protocol/media_session_records.h"

namespace zarvelin::quillet {

namespace {

TChatMembers InviteMembers(std::int32_t own, std::int32_t peer) {
  TChatMembers m;
  m.Count = 2;
  m.UserIds[0] = own;
  m.UserIds[1] = peer;
  return m;
}

// The address text comes from a peer's record, so it passes through DottedIpv4OrEmpty before it
// reaches the transport; the port is taken as received.
UdpEndpointText Endpoint(const std::string &ip, std::int32_t port) {
  return {DottedIpv4OrEmpty(ip), port};
}

// The four control records of a voice or a video session.
struct MediaCodes {
  std::uint8_t invite;
  std::uint8_t reply;
  std::uint8_t cancel;
  std::uint8_t stop;
};

// The own media socket's two endpoints into an invite or a reply.
template <class R> void FillOwnEnds(R &r, QuilletTransport &transport) {
  const UdpEndpointText lan = transport.OwnLan();
  const UdpEndpointText pub = transport.OwnPublic();
  r.LocalIP = lan.ip;
  r.LocalPort = lan.port;
  r.PublicIP = pub.ip;
  r.PublicPort = pub.port;
}

// 160 x 120 pixels at three bytes each: 57600 bytes, with no padding between rows.
constexpr std::size_t kPeerPictureBytes =
    static_cast<std::size_t>(TQuilletAvSessions::kWidth) * TQuilletAvSessions::kHeight * 3;
// Limits the frame length a peer can announce. VideoChunk checks it before it allocates the
// reassembly buffer.
constexpr std::int32_t kMaxFrameLength = 1048576;

// A picture as QImage (rows top-down) from BGR rows, scaled to 160 x 120.
QImage Scaled(const QImage &picture) {
  // At the right size only the pixel format is converted. A source that is already BGR888 then
  // comes back as a QImage sharing the source's pixels, so a caller that keeps the result longer
  // than the source must copy it.
  if (picture.width() == TQuilletAvSessions::kWidth &&
      picture.height() == TQuilletAvSessions::kHeight) {
    return picture.convertToFormat(QImage::Format_BGR888);
  }
  return picture
      .scaled(TQuilletAvSessions::kWidth, TQuilletAvSessions::kHeight, Qt::IgnoreAspectRatio,
              Qt::SmoothTransformation)
      .convertToFormat(QImage::Format_BGR888);
}

} // namespace

TQuilletAvSessions::TQuilletAvSessions(std::function<void()> endFiles, QuilletAvDevices devices)
    : endFiles_(std::move(endFiles)), devices_(std::move(devices)) {}

// The frame handler uses members declared after camera_, such as pictureMu_ and preview_, which
// are destroyed before it. The capture thread therefore has to be stopped here, before member
// destruction begins.
TQuilletAvSessions::~TQuilletAvSessions() {
  if (camera_) {
    camera_->Stop();
  }
}

QuilletModule *TQuilletAvSessions::Module() const {
  return CurrentModule();
}

// The packet is the command byte followed by the record body. A send that throws is dropped, so a
// teardown in progress still completes on this side.
void TQuilletAvSessions::SendTcp(std::uint8_t code, const std::vector<std::uint8_t> &body) {
  QuilletModule *m = Module();
  if (m == nullptr) {
    return;
  }
  std::vector<std::uint8_t> packet;
  packet.reserve(1 + body.size());
  packet.push_back(code);
  packet.insert(packet.end(), body.begin(), body.end());
  try {
    m->Link().SendBuffer(packet.data(), packet.size());
  } catch (...) {
  }
}

// The cast yields null both when the hub has no A/V window and when the window is of another type,
// so callers test the result on each use.
TMainForm *TQuilletAvSessions::Window() const {
  QuilletModule *m = Module();
  if (m == nullptr) {
    return nullptr;
  }
  return dynamic_cast<TMainForm *>(m->Hub().AvWindow());
}

// The callbacks capture this object by raw pointer, so the window must not call them once the
// sessions object is gone.
std::unique_ptr<QWidget> TQuilletAvSessions::MakeWindow() {
  QuilletModule *m = Module();
  TMainFormDeps deps;
  deps.audio = devices_.audio;
  deps.mixer = devices_.mixer;
  deps.dispatcher = m != nullptr ? &m->Hub().Dispatcher() : nullptr;
  deps.onAccept = [this] { Label3Click(); };
  deps.onCancel = [this] { Label4Click(); };
  deps.onClose = [this] { FormClose(); };
  deps.onRecorded = [this](const std::uint8_t *data, std::uint32_t size) {
    AudioRecorded(data, size);
  };
  return std::make_unique<TMainForm>(std::move(deps));
}

// ---- What voice and video differ in ----

template <> struct TQuilletAvSessions::Kind<TQuilletAudioSession> {
  using Invite = TAudioInvite;
  using Reply = TMediaReply;
  static constexpr bool kVideo = false;
  static constexpr const char *kIdPrefix = "A";
  static constexpr MediaCodes kCodes{cmdAudioInvite, cmdAudioReply, cmdAudioCancel, cmdAudioStop};
  // A pointer to member: `this->*Kind<S>::kList` picks audio_ or video_, and listMu_ must be held
  // while it is used.
  static constexpr auto kList = &TQuilletAvSessions::audio_;
  static ThreadSafeRegistry<TAudioHandShake> &Registry(QuilletModule &m) {
    return m.AudioSessions();
  }
  static void Stopped(TTempForm &hub, const TQuilletAudioSession &s) {
    hub.AudioStopped(s.PeerId, s.PeerName);
  }
};

template <> struct TQuilletAvSessions::Kind<TQuilletVideoSession> {
  using Invite = TVideoInvite;
  using Reply = TVideoReply;
  static constexpr bool kVideo = true;
  static constexpr const char *kIdPrefix = "V";
  static constexpr MediaCodes kCodes{cmdVideoInvite, cmdVideoReply, cmdVideoCancel, cmdVideoStop};
  static constexpr auto kList = &TQuilletAvSessions::video_;
  static ThreadSafeRegistry<TVideoHandShake> &Registry(QuilletModule &m) {
    return m.VideoSessions();
  }
  static void Stopped(TTempForm &hub, const TQuilletVideoSession &s) {
    hub.VideoStopped(s.PeerId, s.PeerName);
  }
};

template <class R> TQuilletAvSessions::Endpoints TQuilletAvSessions::PeerEnds(const R &record) {
  return {Endpoint(record.LocalIP, record.LocalPort), Endpoint(record.PublicIP, record.PublicPort)};
}

// Returns a snapshot. Callers end sessions while they iterate, and Remove both erases from the
// real list and takes listMu_, which is not recursive, so neither the lock nor a live iterator may
// be held across the loop.
template <class S> std::vector<std::shared_ptr<S>> TQuilletAvSessions::List() const {
  std::lock_guard lock(listMu_);
  return this->*Kind<S>::kList;
}

// The returned reference keeps the session alive after the lock is released, even if the hub
// removes it while the receive thread is still filling its frame.
template <class S> std::shared_ptr<S> TQuilletAvSessions::FindByPeer(std::int32_t peer) const {
  std::lock_guard lock(listMu_);
  for (const auto &s : this->*Kind<S>::kList) {
    if (s->PeerId == peer) {
      return s;
    }
  }
  return nullptr;
}

std::shared_ptr<TQuilletAudioSession>
TQuilletAvSessions::FindAudioSessionByPeer(std::int32_t peer) const {
  return FindByPeer<TQuilletAudioSession>(peer);
}

std::shared_ptr<TQuilletVideoSession>
TQuilletAvSessions::FindVideoSessionByPeer(std::int32_t peer) const {
  return FindByPeer<TQuilletVideoSession>(peer);
}

// A backend that throws counts as having no device, which makes OpenWaves skip the microphone and
// speaker.
bool TQuilletAvSessions::HasMixerDevice() const {
  try {
    MixerBackend &b = devices_.mixer != nullptr ? *devices_.mixer : DefaultMixerBackend();
    return !b.MixerNames().empty();
  } catch (...) {
    return false;
  }
}

bool TQuilletAvSessions::CodecOpen() const {
  std::lock_guard lock(codecMu_);
  return codec_ && codec_->Opened();
}

bool TQuilletAvSessions::Capturing() const {
  return camera_ && camera_->Running();
}

// ---- Creating ----

void TQuilletAvSessions::EndOthers() {
  EndEvery<TQuilletAudioSession>();
  EndEvery<TQuilletVideoSession>();
  // A failure while ending file transfers is swallowed so that the new session can still be
  // created.
  if (endFiles_) {
    try {
      endFiles_();
    } catch (...) {
    }
  }
}

template <class S>
std::shared_ptr<S> TQuilletAvSessions::Create(bool invited, const Endpoints &peerEnds,
                                              const std::string &name, std::int32_t peer) {
  QuilletModule *m = Module();
  if (m == nullptr) {
    return nullptr;
  }
  // This has to come before the new session is listed: ending the others walks the same lists and
  // closes the A/V window, and would otherwise take the new session with it.
  EndOthers();
  auto s = std::make_shared<S>();
  s->PeerId = peer;
  s->Invited = invited;
  s->PeerName = name;
  // A voice session with peer 42 created at clock value 1000 gets the id "A42_1000"; a video
  // session gets "V42_1000".
  s->SessionId =
      Kind<S>::kIdPrefix + std::to_string(peer) + "_" + std::to_string(m->ClockSource().NowMs());
  {
    std::lock_guard lock(listMu_);
    (this->*Kind<S>::kList).push_back(s);
  }
  // The registry receives a raw pointer, while ownership stays with the shared_ptr in the list.
  // Remove takes the session out of both.
  Kind<S>::Registry(*m).Add(s.get());
  m->Hub().CreateAvWindow();
  s->Socket = std::make_shared<TMySocket>(m->Transport(), peer);
  // For an outgoing call these are default endpoints, which replace those of an earlier peer;
  // Replied stores the real ones when the answer arrives.
  m->Transport().SetPeerLan(peerEnds.lan);
  m->Transport().SetPeerPublic(peerEnds.pub);
  TMainForm *w = Window();
  // The invited side already has the peer's endpoints from the invite and connects at once. The
  // inviting side connects in Activate, after the reply has supplied them.
  if (invited) {
    s->Socket->Connect();
  } else {
    if (w != nullptr) {
      w->DisableAccept();
    }
    typename Kind<S>::Invite r;
    r.ReceiverId = peer;
    r.SenderId = m->OwnId();
    r.Members = InviteMembers(m->OwnId(), peer);
    FillOwnEnds(r, m->Transport());
    SendTcp(Kind<S>::kCodes.invite, Body(r));
  }
  // Label3Click reads this mode later to decide which list of sessions to accept.
  if (!Kind<S>::kVideo && w != nullptr) {
    w->SetVoiceMode(true);
  }
  return s;
}

void TQuilletAvSessions::OpenAudio(std::int32_t peer, const std::string &peerName) {
  Create<TQuilletAudioSession>(false, {}, peerName, peer);
}

void TQuilletAvSessions::OpenVideo(std::int32_t peer, const std::string &peerName) {
  Create<TQuilletVideoSession>(false, {}, peerName, peer);
}

template <class S>
void TQuilletAvSessions::Invited(std::int32_t peer, const std::string &peerName,
                                 std::span<const std::uint8_t> invite) {
  using Invite = typename Kind<S>::Invite;
  // The size must match exactly before the record is decoded. A malformed invite returns here,
  // before Create ends the calls already running.
  auto r = invite.size() == Invite::kSize ? TryDecodeRecord<Invite>(invite) : std::nullopt;
  if (!r) {
    return;
  }
  Create<S>(true, PeerEnds(*r), peerName, peer);
}

void TQuilletAvSessions::InvitedAudio(std::int32_t peer, const std::string &peerName,
                                      std::span<const std::uint8_t> invite) {
  Invited<TQuilletAudioSession>(peer, peerName, invite);
}

void TQuilletAvSessions::InvitedVideo(std::int32_t peer, const std::string &peerName,
                                      std::span<const std::uint8_t> invite) {
  Invited<TQuilletVideoSession>(peer, peerName, invite);
}

// ---- Accepting ----

void TQuilletAvSessions::OpenWaves(bool voice) {
  QuilletModule *m = Module();
  TMainForm *w = Window();
  // With no mixer device neither wave device is opened and no failure is reported.
  if (m == nullptr || !HasMixerDevice()) {
    return;
  }
  // A device that fails is reported; the session goes on without it.
  if (w == nullptr || (!w->WaveInOpen() && !w->OpenWaveIn())) {
    m->Notify(std::string(voice ? kOpenWaveInFailedVoice : kOpenWaveInFailedVideo));
  }
  // A device that is already open is kept. A missing window is treated like a failed open and is
  // reported too.
  if (w == nullptr || (!w->WaveOutOpen() && !w->OpenWaveOut())) {
    m->Notify(std::string(voice ? kOpenWaveOutFailedVoice : kOpenWaveOutFailedVideo));
  }
}

template <class S> QuilletModule *TQuilletAvSessions::Activate(const std::shared_ptr<S> &s) {
  QuilletModule *m = Module();
  // A second click or a repeated reply stops here, so the reply record is not sent again and the
  // devices and codec are not set up twice.
  if (m == nullptr || s->Active.load()) {
    return nullptr;
  }
  s->Socket->Connect();
  if (TMainForm *w = Window()) {
    w->DisableAccept();
  }
  // From here on AudioRecorded sends microphone buffers to this session, and End chooses Stop for
  // it instead of Refuse or Cancel.
  s->Active = true;
  // Only the invited side answers, and its reply carries the endpoints the inviter needs. The
  // inviter reaches this point because such a reply arrived.
  if (s->Invited) {
    typename Kind<S>::Reply r;
    r.ReceiverId = s->PeerId;
    r.SenderId = m->OwnId();
    r.Accept = 1;
    FillOwnEnds(r, m->Transport());
    SendTcp(Kind<S>::kCodes.reply, Body(r));
  }
  return m;
}

void TQuilletAvSessions::Accept(const std::shared_ptr<TQuilletAudioSession> &s) {
  if (Activate(s) != nullptr) {
    OpenWaves(true);
  }
}

void TQuilletAvSessions::Accept(const std::shared_ptr<TQuilletVideoSession> &s) {
  QuilletModule *m = Activate(s);
  if (m == nullptr) {
    return;
  }
  // Capture is not running yet: the counters are this thread's here.
  frameCounter_ = 0;
  lastAccepted_.reset();
  lastKeyFlag_.reset();
  // Other video sessions are ended before currentPeer_ and codec_ are set below: stopping an
  // active one runs CloseCodec, which clears both and would wipe the new values.
  for (const auto &other : List<TQuilletVideoSession>()) {
    if (other != s) {
      End(other);
    }
  }
  currentPeer_ = s->PeerId;
  OpenWaves(false);
  // The codec is opened before it is published under codecMu_, so the receive thread does not meet
  // one that is still being set up.
  auto codec = std::make_shared<TZarvelinXVIDClass>(
      devices_.xvid ? *devices_.xvid : QuilletXvidConfig((m->Folder() / "lib").string()));
  // Without the codec library the object stays closed: voice still works.
  if (codec->Open(kWidth, kHeight, 10)) {
    codec->ResizeEncoder(kWidth, kHeight, 10);
  }
  {
    std::lock_guard lock(codecMu_);
    codec_ = std::move(codec);
    builder_ = s->Socket;
    // Forgets the width of the previous stream, so DecodeAndShow starts again with the widest
    // rows.
    streamWidth_ = 0;
  }
  // 5123 to the window: capture starts from the hub's queue.
  m->Hub().Dispatcher().Post([this, peer = s->PeerId] {
    // The session may have ended or been replaced before this task runs. CloseCodec zeroes
    // currentPeer_, so a stale task finds another value and leaves the camera alone.
    if (currentPeer_.load() == peer) {
      StartCapture();
    }
  });
}

template <class S>
void TQuilletAvSessions::Replied(std::int32_t sender, std::span<const std::uint8_t> reply) {
  using Reply = typename Kind<S>::Reply;
  auto r = reply.size() == Reply::kSize ? TryDecodeRecord<Reply>(reply) : std::nullopt;
  if (!r) {
    return;
  }
  QuilletModule *m = Module();
  for (const auto &s : List<S>()) {
    // Only a call placed from this side can be answered. A reply from another sender, or one that
    // names a session this side was invited to, changes nothing.
    if (s->PeerId != sender || s->Invited) {
      continue;
    }
    // With a module present, an Accept value other than 1 counts as a refusal: the session is
    // removed and the window closed, and nothing is sent back.
    if (r->Accept == 1 && m != nullptr) {
      const Endpoints ends = PeerEnds(*r);
      // The endpoints must be stored before Accept, because Activate connects the socket.
      m->Transport().SetPeerLan(ends.lan);
      m->Transport().SetPeerPublic(ends.pub);
      if constexpr (Kind<S>::kVideo) {
        s->Socket->Register();
      }
      Accept(s);
    } else if (Remove(s.get()) && m != nullptr) {
      m->Hub().CloseAvWindow();
    }
  }
}

void TQuilletAvSessions::AudioReply(std::int32_t sender, std::span<const std::uint8_t> reply) {
  Replied<TQuilletAudioSession>(sender, reply);
}

void TQuilletAvSessions::VideoReply(std::int32_t sender, std::span<const std::uint8_t> reply) {
  Replied<TQuilletVideoSession>(sender, reply);
}

// ---- Ending ----

template <class S> bool TQuilletAvSessions::Remove(const S *s) {
  bool found = false;
  {
    std::lock_guard lock(listMu_);
    auto &list = this->*Kind<S>::kList;
    auto it = std::find_if(list.begin(), list.end(), [&](const auto &p) { return p.get() == s; });
    if (it != list.end()) {
      list.erase(it);
      found = true;
    }
  }
  // The registry is updated after listMu_ is released. The list's reference is gone by now, so the
  // pointer stays valid only because the caller still holds a shared_ptr to the session.
  if (found) {
    if (QuilletModule *m = Module()) {
      Kind<S>::Registry(*m).Remove(s);
    }
  }
  // Only the call that took the session out gets true. Refuse, Cancel and Stop return early on
  // false, so the records and the window close happen once even if several ending paths reach the
  // same session.
  return found;
}

template <class S> void TQuilletAvSessions::Refuse(const std::shared_ptr<S> &s) {
  QuilletModule *m = Module();
  if (!Remove(s.get()) || m == nullptr) {
    return;
  }
  // A refusal uses the same reply record as an acceptance, but Accept keeps its default here,
  // whereas Activate sets it to 1.
  if (s->Invited) {
    typename Kind<S>::Reply r;
    r.ReceiverId = s->PeerId;
    r.SenderId = m->OwnId();
    SendTcp(Kind<S>::kCodes.reply, Body(r));
  }
  m->Hub().CloseAvWindow();
}

template <class S> void TQuilletAvSessions::Cancel(const std::shared_ptr<S> &s) {
  QuilletModule *m = Module();
  if (!Remove(s.get()) || m == nullptr) {
    return;
  }
  // The cancel record goes out only for a call placed from this side. When the peer withdraws its
  // own invitation, CancelFrom gets here with an invited session and nothing is echoed.
  if (!s->Invited) {
    TSessionControl c{s->PeerId, m->OwnId()};
    SendTcp(Kind<S>::kCodes.cancel, Body(c));
  }
  m->Hub().CloseAvWindow();
}

template <class S>
void TQuilletAvSessions::Stop(const std::shared_ptr<S> &s, std::int32_t stopper) {
  QuilletModule *m = Module();
  if (!Remove(s.get()) || m == nullptr) {
    return;
  }
  Kind<S>::Stopped(m->Hub(), *s);
  if constexpr (Kind<S>::kVideo) {
    // No frame handler call after this: the capture thread is joined.
    StopCapture();
  }
  // `stopper` says who hung up. With the own id the peer is told; with the peer's id no record is
  // sent, so the two sides do not answer each other's stop.
  if (stopper == m->OwnId()) {
    TSessionControl c{s->PeerId, m->OwnId()};
    SendTcp(Kind<S>::kCodes.stop, Body(c));
  }
  if constexpr (Kind<S>::kVideo) {
    CloseCodec();
  }
  m->Hub().CloseAvWindow();
}

void TQuilletAvSessions::CloseCodec() {
  std::shared_ptr<TZarvelinXVIDClass> codec;
  {
    std::lock_guard lock(codecMu_);
    // The members are cleared under the lock but Close runs after it is released, so a wait inside
    // Close does not hold up other users of codecMu_.
    codec = std::move(codec_);
    codec_.reset();
    builder_.reset();
  }
  // Also invalidates a StartCapture task still in the queue and stops AudioBlock from playing this
  // peer's voice.
  currentPeer_ = 0;
  if (codec) {
    // Waits for a decode still running on the receive thread; the object
    // itself goes with the last reference.
    codec->Close();
  }
}

template <class S> void TQuilletAvSessions::End(const std::shared_ptr<S> &s) {
  QuilletModule *m = Module();
  if (m == nullptr) {
    return;
  }
  // The state picks the ending: an active call is stopped with the own id as stopper, an
  // unanswered incoming one is refused, and an unanswered outgoing one is cancelled.
  if (s->Active.load()) {
    Stop(s, m->OwnId());
  } else if (s->Invited) {
    Refuse(s);
  } else {
    Cancel(s);
  }
}

template <class S> void TQuilletAvSessions::EndEvery() {
  for (const auto &s : List<S>()) {
    End(s);
  }
}

void TQuilletAvSessions::EndAll() {
  EndEvery<TQuilletAudioSession>();
  EndEvery<TQuilletVideoSession>();
  // Releases a camera that is still open when no video session is left to stop it; if Stop already
  // released it, this does nothing.
  StopCapture();
}

template <class S> void TQuilletAvSessions::CancelFrom(std::int32_t sender) {
  for (const auto &s : List<S>()) {
    if (s->PeerId == sender) {
      Cancel(s);
    }
  }
}

template <class S> void TQuilletAvSessions::StopFrom(std::int32_t sender) {
  for (const auto &s : List<S>()) {
    if (s->PeerId == sender) {
      // Active is not tested, so a peer's stop also ends a session that has not been accepted yet.
      Stop(s, sender);
    }
  }
}

void TQuilletAvSessions::AudioCancel(std::int32_t sender) {
  CancelFrom<TQuilletAudioSession>(sender);
}

void TQuilletAvSessions::AudioStop(std::int32_t sender) {
  StopFrom<TQuilletAudioSession>(sender);
}

void TQuilletAvSessions::VideoCancel(std::int32_t sender) {
  CancelFrom<TQuilletVideoSession>(sender);
}

void TQuilletAvSessions::VideoStop(std::int32_t sender) {
  StopFrom<TQuilletVideoSession>(sender);
}

// ---- The window ----

void TQuilletAvSessions::Label3Click() {
  TMainForm *w = Window();
  // Without a window the mode is unknown and the video list is used.
  if (w != nullptr && w->VoiceMode()) {
    for (const auto &s : List<TQuilletAudioSession>()) {
      Accept(s);
    }
  } else {
    for (const auto &s : List<TQuilletVideoSession>()) {
      Accept(s);
    }
  }
}

// One label serves for refusing, cancelling and hanging up, because End chooses by the state of
// each session.
void TQuilletAvSessions::Label4Click() {
  EndEvery<TQuilletAudioSession>();
  EndEvery<TQuilletVideoSession>();
}

void TQuilletAvSessions::FormClose() {
  EndEvery<TQuilletAudioSession>();
  EndEvery<TQuilletVideoSession>();
}

void TQuilletAvSessions::AudioRecorded(const std::uint8_t *data, std::uint32_t size) {
  // A buffer of more than 1000 bytes is dropped whole, not split.
  if (data == nullptr || size == 0 || size > kMaxMicBuffer) {
    return;
  }
  const std::span<const std::uint8_t> buffer(data, size);
  // The microphone feeds every active session, voice or video.
  const auto send = [&buffer](const auto &sessions) {
    for (const auto &s : sessions) {
      if (s->Active.load() && s->Socket) {
        // The catch sits inside the loop so that a failed send to one session does not keep the
        // buffer from the next.
        try {
          s->Socket->SendAudio(buffer);
        } catch (...) {
        }
      }
    }
  };
  send(List<TQuilletAudioSession>());
  send(List<TQuilletVideoSession>());
}

// ---- Capture ----

void TQuilletAvSessions::StartCapture() {
  QuilletModule *m = Module();
  if (m == nullptr || (camera_ && camera_->Running())) {
    return;
  }
  // The display is prepared before the camera setting is read, so it is also ready for a session
  // that only receives.
  if (TMainForm *w = Window()) {
    w->PrepareDisplay();
  }
  const std::int32_t index =
      IniFile(m->Folder() / "Videoandaudio.ini").ReadInteger("Video", "CamDriver", 0);
  if (index < 0) {
    return; // no camera chosen: the session receives only
  }
  CameraBackend &backend = devices_.camera != nullptr ? *devices_.camera : DefaultCameraBackend();
  std::string error;
  try {
    camera_ = backend.Open(index, &error);
    if (camera_) {
      // A driver that refuses 160 x 120 keeps its own size; frames are
      // scaled before encoding.
      camera_->SetFormatSize(kWidth, kHeight);
      // A camera that opens but does not start is released, so the check below reports both
      // failures in the same way.
      if (!camera_->Start([this](const CameraFrame &f) { VideoCapVideoStream(f); })) {
        camera_.reset();
      }
    }
  } catch (...) {
    camera_.reset();
  }
  if (!camera_) {
    m->Notify(std::string(kOpenCameraFailed));
  }
}

// Waits for the capture thread, whose handler takes codecMu_ and pictureMu_. Calling this with
// either one held could deadlock.
void TQuilletAvSessions::StopCapture() {
  if (camera_) {
    camera_->Stop();
    camera_.reset();
  }
}

void TQuilletAvSessions::VideoCapVideoStream(const CameraFrame &frame) {
  ++captureCalls_;
  QuilletModule *m = Module();
  if (m == nullptr || frame.data == nullptr || frame.width <= 0 || frame.height <= 0) {
    return;
  }
  const Millis now = m->ClockSource().NowMs();
  // Limits the rate by dropping frames. With frames at 0, 60 and 120 ms, the one at 60 is dropped
  // and the one at 120 is taken, because the gap is measured from the last accepted frame.
  if (lastAccepted_ && now - *lastAccepted_ < kMinFrameGapMs) {
    return;
  }
  // Set before the checks below, so a frame they reject still uses up its time slot.
  lastAccepted_ = now;
  std::shared_ptr<TZarvelinXVIDClass> codec;
  std::shared_ptr<TMySocket> builder;
  {
    // Copies the references so that encoding and sending run without the lock, on objects that
    // stay alive even if the members are replaced meanwhile.
    std::lock_guard lock(codecMu_);
    codec = codec_;
    builder = builder_;
  }
  if (!codec || !codec->Opened()) {
    return;
  }
  const std::size_t need =
      static_cast<std::size_t>(frame.stride) * static_cast<std::size_t>(frame.height);
  // Each row must hold three bytes per pixel and the buffer must hold all rows: 160 x 120 with a
  // stride of 480 needs 57600 bytes. A negative stride makes `need` meaningless but fails the
  // first test.
  if (frame.stride < frame.width * 3 || frame.length < need) {
    return;
  }
  // The encoder is 160 x 120: a camera of another size is scaled to it.
  const QImage source(frame.data, frame.width, frame.height, frame.stride, QImage::Format_BGR888);
  // `source` only wraps the driver's buffer, and Scaled may hand the same pixels back, so
  // `picture` can be used only while `frame` is valid.
  const QImage picture = Scaled(source);
  const int stride = kWidth * 3;
  scaled_.resize(kPeerPictureBytes);
  for (int y = 0; y < kHeight; ++y) {
    std::memcpy(scaled_.data() + static_cast<std::size_t>(y) * stride, picture.constScanLine(y),
                static_cast<std::size_t>(stride));
  }
  const std::int32_t count = frameCounter_.load();
  XvidEncodeInput in;
  // Rows come top-down: they go in as they are, an upright picture.
  in.csp = XVID_CSP_BGR;
  in.picture = scaled_.data();
  in.stride = stride;
  in.length = scaled_.size();
  in.vol_flags = 4;
  in.vop_flags = 0x1A;
  in.motion = 0x2080;
  in.quant = kQuantizer;
  // Frames 0, 5 and 10 are forced to be intra frames so that a peer joining the stream soon has a
  // full picture; after that the encoder decides, apart from the timed rule below.
  in.type = (count == 0 || count == 5 || count == 10) ? XVID_TYPE_IVOP : XVID_TYPE_AUTO;
  std::uint8_t keyFlag = 0;
  // Forces a flagged intra frame first and then whenever more than 3000 ms have passed: after one
  // at 0, a frame at 3000 is not flagged but one at 3100 is. The intra frames forced by count
  // alone leave KeyFrame at 0.
  if (!lastKeyFlag_ || now - *lastKeyFlag_ > kKeyFlagGapMs) {
    in.type = XVID_TYPE_IVOP;
    lastKeyFlag_ = now;
    keyFlag = 1;
  }
  if (codec->EncoderEntry() == nullptr) {
    return;
  }
  int length = 0;
  try {
    length = codec->EncodeFrame(in);
  } catch (...) {
    return;
  }
  if (length < 0) {
    return;
  }
  // An empty result sends nothing, yet the counter and the preview still advance; a negative one
  // has already abandoned the frame.
  if (length > 0 && builder) {
    TVideoChunkHeader h;
    h.ReceiverId = currentPeer_.load();
    h.SenderId = m->OwnId();
    h.Width = kWidth;
    h.Height = kHeight;
    h.FrameNumber = count;
    h.KeyFrame = keyFlag;
    try {
      builder->SendVideoFrame(
          h, std::span<const std::uint8_t>(codec->EncodedArea(), static_cast<std::size_t>(length)));
    } catch (...) {
    }
  }
  frameCounter_ = count + 1;
  // The own picture for the preview, drawn on the hub.
  {
    std::lock_guard lock(pictureMu_);
    // A deep copy is needed because `picture` may still point into the driver's buffer, while the
    // hub draws it later.
    preview_ = picture.copy();
    // A task already queued will pick up the newest picture, so a slow hub has at most one preview
    // task waiting instead of a growing backlog.
    if (previewPending_) {
      return;
    }
    previewPending_ = true;
  }
  m->Hub().Dispatcher().Post([this] {
    QImage image;
    {
      std::lock_guard lock(pictureMu_);
      image = std::move(preview_);
      preview_ = QImage();
      previewPending_ = false;
    }
    if (TMainForm *w = Window(); w != nullptr && !image.isNull()) {
      w->ShowPreview(image);
    }
  });
}

// ---- Reception (UDP receive thread) ----

void TQuilletAvSessions::AudioBlock(std::span<const std::uint8_t> datagram) {
  // The layout is one code byte, a 32-bit sender, a 32-bit length and the sound data, so nine
  // bytes are the minimum and the subtraction of 8 below cannot wrap.
  if (datagram.size() < 1 + 8) {
    return;
  }
  const auto body = datagram.subspan(1);
  const std::int32_t sender = ReadInt32(body, 0);
  const std::int32_t length = ReadInt32(body, 4);
  // The sign is tested before the cast. A 109-byte datagram leaves room for 100 bytes of sound;
  // bytes beyond the stated length are ignored.
  if (length <= 0 || static_cast<std::size_t>(length) > body.size() - 8) {
    return;
  }
  QuilletModule *m = Module();
  if (m == nullptr) {
    return;
  }
  // The datagram is only a view, and the task runs later on another thread, so the sound data is
  // copied.
  std::vector<std::uint8_t> data(body.begin() + 8, body.begin() + 8 + length);
  m->Hub().Dispatcher().Post([this, sender, data = std::move(data)] {
    TMainForm *w = Window();
    if (w == nullptr) {
      return; // nothing is played without the window
    }
    const auto size = static_cast<std::uint32_t>(data.size());
    for (const auto &s : List<TQuilletAudioSession>()) {
      if (s->PeerId == sender) {
        w->Play(data.data(), size);
      }
    }
    if (currentPeer_.load() == sender) {
      w->Play(data.data(), size); // a video session's voice
    }
  });
}

void TQuilletAvSessions::VideoChunk(std::span<const std::uint8_t> datagram) {
  if (datagram.size() < 1 + TVideoChunkHeader::kSize) {
    return;
  }
  const auto body = datagram.subspan(1);
  auto h = TryDecodeRecord<TVideoChunkHeader>(body.first(TVideoChunkHeader::kSize));
  // ChunkLength is known to be positive before it is cast, and the body must be exactly header
  // plus chunk. Chunk indexes run from 1 to ChunkCount.
  if (!h || h->ChunkLength < 1 ||
      body.size() != TVideoChunkHeader::kSize + static_cast<std::size_t>(h->ChunkLength) ||
      h->ChunkIndex < 1 || h->ChunkIndex > h->ChunkCount || h->FrameLength < 1 ||
      h->FrameLength > kMaxFrameLength) {
    return;
  }
  auto s = FindVideoSessionByPeer(h->SenderId);
  if (!s) {
    return;
  }
  const auto chunk = body.subspan(TVideoChunkHeader::kSize);
  std::vector<std::uint8_t> complete;
  {
    std::lock_guard lock(s->FrameMu);
    // The first chunk starts a new frame and discards an unfinished one. The buffer is zero-filled
    // to the announced length.
    if (h->ChunkIndex == 1) {
      s->FrameNumber = h->FrameNumber;
      s->Frame.assign(static_cast<std::size_t>(h->FrameLength), 0);
      s->Written = 0;
      s->LastIndex = 0;
    }
    // Chunks must arrive in order. After 1 and 2, chunk 4 fails because 3 is expected; unless 3
    // still arrives and the rest follow in order, the frame is lost and the next chunk 1 starts
    // afresh. Duplicates fail the same test.
    if (h->FrameNumber < 0 || h->FrameNumber != s->FrameNumber ||
        h->ChunkIndex != s->LastIndex + 1) {
      return;
    }
    // Data beyond the announced length is cut off: with 1000 bytes announced and 900 written, a
    // chunk of 300 adds only 100.
    const std::size_t room = s->Frame.size() - std::min(s->Written, s->Frame.size());
    const std::size_t n = std::min(room, chunk.size());
    std::copy_n(chunk.begin(), n, s->Frame.begin() + static_cast<std::ptrdiff_t>(s->Written));
    s->Written += n;
    s->LastIndex = h->ChunkIndex;
    if (h->ChunkIndex != h->ChunkCount) {
      return;
    }
    // The last chunk's header may state another FrameLength than the first, so the smaller of it
    // and the buffer size is used. The copy lets decoding run without FrameMu.
    const std::size_t length = std::min(s->Frame.size(), static_cast<std::size_t>(h->FrameLength));
    complete.assign(s->Frame.begin(), s->Frame.begin() + static_cast<std::ptrdiff_t>(length));
  }
  DecodeAndShow(complete.data(), complete.size());
}

void TQuilletAvSessions::DecodeAndShow(const std::uint8_t *data, std::size_t length) {
  std::shared_ptr<TZarvelinXVIDClass> codec;
  int streamWidth = 0;
  {
    std::lock_guard lock(codecMu_);
    codec = codec_;
    streamWidth = streamWidth_;
  }
  QuilletModule *m = Module();
  if (!codec || !codec->Opened() || codec->DecoderEntry() == nullptr || m == nullptr) {
    return;
  }
  // Until the stream's width is known the rows are as wide as the widest
  // picture the wrapper decodes; it checks the picture against its area.
  int rowWidth = streamWidth > 0 ? streamWidth : TZarvelinXVIDClass::kMaxPictureWidth;
  int stride = rowWidth * 3;
  XvidDecodeResult r;
  try {
    r = codec->DecodeFrame(data, length, XVID_CSP_BGR | XVID_CSP_VFLIP, stride);
    // If rows were 160 pixels wide and the stream changes to 320, the retry uses a stride of 960
    // bytes.
    if (r.status == XvidDecodeStatus::TooLarge && r.width > rowWidth &&
        r.width <= TZarvelinXVIDClass::kMaxPictureWidth) {
      // A stream header of a wider picture: it was refused before its
      // picture, which is decoded again with rows of the new width.
      rowWidth = r.width;
      stride = rowWidth * 3;
      r = codec->DecodeFrame(data, length, XVID_CSP_BGR | XVID_CSP_VFLIP, stride);
    }
  } catch (...) {
    return;
  }
  if (r.width > 0 && r.width <= TZarvelinXVIDClass::kMaxPictureWidth) {
    std::lock_guard lock(codecMu_);
    // The session may have changed during the decode. Storing the width only for the same codec
    // keeps an old stream from overwriting the reset made for a new one.
    if (codec_ == codec) {
      streamWidth_ = r.width;
    }
  }
  if (r.status != XvidDecodeStatus::Decoded || r.width <= 0 || r.height <= 0 ||
      r.width > rowWidth) {
    return;
  }
  // The decoded rows are bottom-up; the picture is scaled into the fixed
  // 160 x 120 display (a peer may send a larger picture).
  QImage upright(r.width, r.height, QImage::Format_BGR888);
  const std::uint8_t *src = codec->DecodedArea();
  const std::size_t row = static_cast<std::size_t>(r.width) * 3;
  for (int y = 0; y < r.height; ++y) {
    std::memcpy(upright.scanLine(r.height - 1 - y),
                src + static_cast<std::size_t>(stride) * static_cast<std::size_t>(y), row);
  }
  const QImage shown = Scaled(upright);
  std::vector<std::uint8_t> bottomUp(kPeerPictureBytes);
  const std::size_t outRow = static_cast<std::size_t>(kWidth) * 3;
  for (int y = 0; y < kHeight; ++y) {
    // The rows are flipped back because the picture is handed to the window as packed, bottom-up
    // rows.
    std::memcpy(bottomUp.data() + outRow * static_cast<std::size_t>(kHeight - 1 - y),
                shown.constScanLine(y), outRow);
  }
  {
    std::lock_guard lock(pictureMu_);
    peerPicture_ = std::move(bottomUp);
    if (peerPending_) {
      return;
    }
    peerPending_ = true;
  }
  m->Hub().Dispatcher().Post([this] {
    std::vector<std::uint8_t> picture;
    {
      std::lock_guard lock(pictureMu_);
      picture = std::move(peerPicture_);
      peerPicture_.clear();
      // The flag is cleared under the same lock that takes the picture, so a picture stored
      // afterwards finds it false and posts a new task.
      peerPending_ = false;
    }
    if (TMainForm *w = Window(); w != nullptr && picture.size() == kPeerPictureBytes) {
      w->ShowPeerPicture(picture);
    }
  });
}

// ---- Wiring ----

QuilletOptions WithQuilletSessions(QuilletOptions options, QuilletAvDevices devices) {
  // Each half must be able to end the other, but neither exists yet when these lambdas are made.
  // The shared cells start null and are filled as the factory builds the halves; they hold plain
  // pointers and own nothing.
  auto av = std::make_shared<TQuilletAvSessions *>(nullptr);
  auto files = std::make_shared<QuilletFileSessions *>(nullptr);
  options.sessions = [av, files, devices]() -> std::unique_ptr<QuilletSessions> {
    auto voiceVideo = std::make_unique<TQuilletAvSessions>(
        [files] {
          if (*files != nullptr) {
            (*files)->EndAll();
          }
        },
        devices);
    *av = voiceVideo.get();
    // The file half, with a call that ends the voice and video half.
    QuilletFileOptions fileOptions;
    // EndAll does not call endFiles_, so ending the voice and video half from the file half does
    // not loop back.
    fileOptions.endAv = [av] {
      if (*av != nullptr) {
        (*av)->EndAll();
      }
    };
    std::unique_ptr<QuilletFileSessions> fileHalf =
        std::make_unique<TQuilletFiles>(std::move(fileOptions));
    *files = fileHalf.get();
    return std::make_unique<TSplitQuilletSessions>(std::move(voiceVideo), std::move(fileHalf));
  };
  options.makeFileWindow = [] { return MakeFileWindow(); };
  options.makeAvWindow = [av]() -> std::unique_ptr<QWidget> {
    // Without a sessions object there is no one to handle the window's callbacks, so no window is
    // made.
    return *av != nullptr ? (*av)->MakeWindow() : nullptr;
  };
  return options;
}

} // namespace zarvelin::quillet
