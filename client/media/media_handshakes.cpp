/*
 * Carries a video, voice or remote desktop session from invitation to end, for both the inviting
 * and the invited side. Start registers the session and makes its socket; once the socket's
 * registration has ended, the inviter sends its invitation and the invited side connects. Accept
 * sets Active, writes the running text into the chat box and starts the media of that kind. Stop,
 * Refuse and Cancel pass through LeaveRegistry, which lets just the first of them act, and finish
 * in Free. Timers and callbacks hold a weak reference to alive_, so a late one finds the session
 * gone and does nothing.
 */
#include "client/media/media_handshakes.h"

#include "client/chat/chat_form.h"
#include "client/chat/chat_form_logic.h"
#include "client/chat/chat_html.h"
#include "client/chat/chat_view.h"
#include "client/media/remote_desktop.h"
#include "client/session/session_core.h"
#include "client/session/system_set.h"
#include "shared/media/bitmap_info_header.h"
#include "shared/media/xvid_codec.h"
#include "shared/protocol/command_codes.h"
#include "shared/protocol/packet.h"

#include <QDebug>

namespace zarvelin {

namespace {

// The words and records of each kind: its boxes, lines and labels, and the
// codes of its cancel and stop.
struct KindWords {
  const char *Word;    // 视频对话, 音频对话, 远程桌面
  const char *RunWord; // what "正在与 name 进行..." says
  // Picture goes with the open box and the acceptance line; ClosePicture takes over in the box on
  // refusal or cancel, and heads the red lines about an end.
  const char *Picture;
  const char *ClosePicture;
  // These words must differ between the kinds as well as within one, because SessionLinkOf finds
  // kind and step from the word alone and takes the first match.
  ChatLinkWord AcceptWord, DeclineWord, CancelWord, StopWord;
  std::uint8_t CancelCode, StopCode;
  const char *LabelWord;       // the window's labels ("接受视频"...); none for the screen
  std::string_view ReportKind; // the session report's kind; none for the screen
};

// The records are function statics, so the returned reference stays valid and callers may keep it.
// Screen leaves the switch by break and shares the final return with an unexpected value.
const KindWords &WordsOf(TMediaKind kind) {
  static const KindWords video{"视频对话",
                               "视频对话",
                               kVideoPicture,
                               kVideoClosePicture,
                               ChatLinkWord::VHAccept,
                               ChatLinkWord::VHdecline,
                               ChatLinkWord::VHCancel,
                               ChatLinkWord::VHStop,
                               cmdVideoCancel,
                               cmdVideoStop,
                               "视频",
                               SessionKindVideo};
  static const KindWords voice{"音频对话",
                               "音频对话",
                               kAudioPicture,
                               kAudioClosePicture,
                               ChatLinkWord::AHAccept,
                               ChatLinkWord::AHdecline,
                               ChatLinkWord::AHCancel,
                               ChatLinkWord::AHStop,
                               cmdAudioCancel,
                               cmdAudioStop,
                               "语音",
                               SessionKindVoice};
  // The screen borrows the video pictures. Its null LabelWord tells AfterRegistration to skip
  // ShowLabels, which would otherwise build a std::string from a null pointer.
  static const KindWords screen{"远程桌面",
                                "远程桌面对话",
                                kVideoPicture,
                                kVideoClosePicture,
                                ChatLinkWord::RHAccept,
                                ChatLinkWord::RHdecline,
                                ChatLinkWord::RHCancel,
                                ChatLinkWord::RHStop,
                                cmdScreenCancel,
                                cmdScreenStop,
                                nullptr,
                                {}};
  switch (kind) {
  case TMediaKind::Video:
    return video;
  case TMediaKind::Voice:
    return voice;
  case TMediaKind::Screen:
    break;
  }
  return screen;
}

QString U(const char *text) {
  return QString::fromUtf8(text);
}
QString U(const std::string &text) {
  return QString::fromStdString(text);
}

constexpr const char *kEnded = "（已结束）";
constexpr const char *kRefused = "（已拒绝）";
constexpr const char *kWasRefused = "（已被拒绝）";
constexpr const char *kCancelled = "（已取消）";

// The default picture format of a video chat: 24-bit, uncompressed.
std::array<std::uint8_t, kCaptureHeaderSize> DefaultFormat(bool smallPicture) {
  TBitmapInfoHeader h;
  h.biSize = kBitmapInfoHeaderSize;
  h.biWidth = smallPicture ? 160 : 320;
  h.biHeight = smallPicture ? 120 : 240;
  h.biPlanes = 1;
  h.biBitCount = 24;
  h.biCompression = kBiRgb;
  // Three bytes a pixel: 320 x 240 x 3 = 230400, or 160 x 120 x 3 = 57600 for the small picture.
  // Both row lengths, 960 and 480 bytes, are multiples of four, so bitmap rows need no padding.
  h.biSizeImage = static_cast<std::uint32_t>(h.biWidth * h.biHeight * 3);
  std::array<std::uint8_t, kCaptureHeaderSize> out{};
  WriteBitmapInfoHeader(h, out.data());
  return out;
}

// Without a socket the endpoint is a default one, so invitations and replies can be filled in
// without a null check by the caller.
TEndpoint OwnLocalOf(const TMySocket *s) {
  return s == nullptr ? TEndpoint{} : s->OwnLocal();
}
TEndpoint OwnPublicOf(const TMySocket *s) {
  return s == nullptr ? TEndpoint{} : s->OwnPublic();
}

// The own endpoints of the session's socket into an invitation or reply.
template <class R> void SetOwnEndpoints(R &r, const TMediaSession &s) {
  const TEndpoint local = OwnLocalOf(s.Socket());
  const TEndpoint pub = OwnPublicOf(s.Socket());
  r.LocalIP = local.IP;
  r.LocalPort = local.Port;
  r.PublicIP = pub.IP;
  r.PublicPort = pub.Port;
}

// The invitation of the inviting side, from its window's members.
template <class R> R InvitationOf(const TMediaSession &s, std::int32_t ownId) {
  R r;
  r.ReceiverId = s.PeerId;
  r.SenderId = ownId;
  // ChatForm is dereferenced unchecked here. AfterRegistration tests it before it calls
  // SendInvitation, and another caller would have to do the same.
  r.Members = s.ChatForm->Members();
  SetOwnEndpoints(r, s);
  return r;
}

// The reply of the invited side, with the socket's own endpoints when it
// accepts.
template <class R> R ReplyOf(const TMediaSession &s, std::int32_t ownId, bool accept) {
  R r;
  r.ReceiverId = s.PeerId;
  r.SenderId = ownId;
  r.Accept = accept ? 1 : 0;
  // A refusal leaves the endpoint fields as R initialises them, since no connection follows.
  if (accept) {
    SetOwnEndpoints(r, s);
  }
  return r;
}

// nameHtml goes in as it is and must already be HTML, as NameHtml returns it; the other pieces are
// escaped here. The stop link carries the session id, so a click can be traced back to this
// session.
QString RunningHtml(const TMediaSession &s, const QString &nameHtml) {
  const KindWords &w = WordsOf(s.Kind());
  return HtmlEscapeText(U("正在与 ")) + nameHtml +
         HtmlEscapeText(U(" 进行") + U(w.RunWord) + U("... ")) +
         ChatActionLinkHtml(w.StopWord, U(s.SessionId), U("结束") + U(w.Word), U("结束")) +
         HtmlEscapeText(U(" 。"));
}

} // namespace

// A voice session with peer 1234 at tick 5678 gets "A1234_5678"; video and screen both start with
// "V". The id also names the elements of the chat box, so it has to differ between sessions shown
// in one window.
std::string MakeSessionId(TMediaKind kind, std::int32_t peerId, std::uint32_t tick) {
  return std::string(kind == TMediaKind::Voice ? "A" : "V") + std::to_string(peerId) + "_" +
         std::to_string(tick);
}

// Turns a link word from the chat box back into its kind and step by trying the four words of each
// kind. A word that belongs to no session gives nullopt, so the caller can handle it as another
// sort of link.
std::optional<TSessionLink> SessionLinkOf(ChatLinkWord word) {
  for (TMediaKind kind : {TMediaKind::Video, TMediaKind::Voice, TMediaKind::Screen}) {
    const KindWords &w = WordsOf(kind);
    if (word == w.AcceptWord) {
      return TSessionLink{kind, TSessionStep::Accept};
    }
    if (word == w.DeclineWord) {
      return TSessionLink{kind, TSessionStep::Refuse};
    }
    if (word == w.CancelWord) {
      return TSessionLink{kind, TSessionStep::Cancel};
    }
    if (word == w.StopWord) {
      return TSessionLink{kind, TSessionStep::Stop};
    }
  }
  return std::nullopt;
}

// ---- TMediaSession ----

TMediaSession::TMediaSession(TMediaClient &client, TMediaKind kind)
    : client_(client), kind_(kind) {}

TMediaSession::~TMediaSession() {
  *alive_ = false;
  // These timers belong to the client and would outlive the session, so they are stopped here even
  // if Free never ran.
  for (TimerId t : stepTimers_) {
    client_.Timers().Stop(t);
  }
  client_.Timers().Stop(reportTimer_);
  if (socket_ != nullptr) {
    socket_->StopSending();
  }
}

ThreadSafeRegistry<TEndableSession> &TMediaSession::Registry() const {
  ClientGlobals &g = client_.Core().Globals();
  switch (kind_) {
  case TMediaKind::Video:
    return g.VideoSessions;
  case TMediaKind::Voice:
    return g.AudioSessions;
  case TMediaKind::Screen:
    break;
  }
  return g.ScreenSessions;
}

std::int32_t TMediaSession::OwnId() const {
  return client_.OwnId();
}

// The state picks the way out: a running session is stopped in the own name, a received invitation
// is refused, and an own invitation still waiting is cancelled. On a session that has already
// ended it does nothing, so it may be called twice.
void TMediaSession::EndSession() {
  if (ended_) {
    return;
  }
  if (Active != 0) {
    Stop(OwnId());
  } else if (Invited != 0) {
    Refuse();
  } else {
    Cancel();
  }
}

void TMediaSession::ShowRate(const std::string &rateText) {
  if (ChatForm.isNull()) {
    return;
  }
  client_.SetPanel(*ChatForm, [&](TChatMediaPanel &p) { p.Label14Text = kRatePrefix + rateText; });
}

void TMediaSession::MakeSocket(const TEndpoint &peerPublic, const TEndpoint &peerLocal) {
  TMySocketOptions o;
  o.OwnId = OwnId();
  o.PeerId = PeerId;
  o.Network = client_.Core().SystemSet().Network;
  // The socket only reads the clock.
  o.TimeSource = const_cast<Clock *>(&client_.Time());
  o.Timers = &client_.Timers();
  o.Ui = &client_.Ui();
  // The sink belongs to the window, so without a window there is none. A remote desktop replaces
  // it with its own after this method returns.
  o.Sink =
      ChatForm.isNull() ? nullptr : client_.Hooks().SinkFor(*ChatForm, kind_ == TMediaKind::Video);
  std::weak_ptr<bool> alive = alive_;
  o.OnRegistrationEnded = [this, alive](bool) {
    // May come while the socket is still being built: then from the queue.
    client_.Queue([this, alive] {
      // Tested when the queued step runs, not when it is queued, because the session may end in
      // between. registrationEnded_ lets a repeated report pass without a second invitation or
      // connect.
      auto a = alive.lock();
      if (!a || !*a || registrationEnded_) {
        return;
      }
      // Cancel reads this flag too: as long as it is false, the peer has not been invited.
      registrationEnded_ = true;
      AfterRegistration();
    });
  };
  o.OnRate = [this, alive](const std::string &text) {
    auto a = alive.lock();
    if (a && *a) {
      ShowRate(text);
    }
  };
  socket_ = std::make_shared<TMySocket>(std::move(o), client_.MakePort());
  socket_->SetPeerPublic(peerPublic);
  socket_->SetPeerLocal(peerLocal);
  // Voice keeps the chunk size the socket starts with; the two picture kinds choose between 1024
  // and 512 by LargeChunks.
  if (kind_ != TMediaKind::Voice) {
    socket_->SetChunkSize(LargeChunks ? 1024 : 512);
  }
}

// Runs step once after ms, unless the session ends first: Free and the destructor stop the timers
// listed in stepTimers_, and the alive_ test catches a step that still gets through.
void TMediaSession::After(Millis ms, std::function<void()> step) {
  std::weak_ptr<bool> alive = alive_;
  // The callback needs its own timer id, which is known only after Start returns. The shared cell
  // is captured first and filled in afterwards.
  auto id = std::make_shared<TimerId>(0);
  *id = client_.Timers().Start(ms, false, [this, alive, id, step = std::move(step)] {
    auto a = alive.lock();
    if (!a || !*a) {
      return;
    }
    // The fired timer leaves the list before the step runs, because the step may end the session
    // and Free walks through this list.
    std::erase(stepTimers_, *id);
    step();
  });
  stepTimers_.push_back(*id);
}

QString TMediaSession::NameHtml() const {
  return ChatTextToHtml(U(PeerName));
}

// textHtml is inserted unescaped and must be finished HTML. The image and the span get ids made
// from the session id, by which SetImage, SetActionHtml and Mark find them again later.
void TMediaSession::WriteBox(const QString &textHtml, const char *picture) {
  if (ChatForm.isNull()) {
    return;
  }
  const QString id = U(SessionId);
  const QString html =
      ChatBoxStartHtml() + "<img id=\"" + HtmlEscapeAttribute(zarvelin::ImageElementId(id)) +
      "\" src=\"" + HtmlEscapeAttribute(ChatPictureSource(U(picture))) +
      "\" align=\"texttop\"> <span id=\"" + HtmlEscapeAttribute(zarvelin::ActionElementId(id)) +
      "\" style=\"color:" + kChatHeaderColor + "\">" + textHtml + "</span>" + ChatBoxEndHtml();
  AppendChatHtml(ChatForm, ChatForm->MsgContent(), html);
}

void TMediaSession::SetActionHtml(const QString &html) {
  if (!ChatForm.isNull()) {
    ChatForm->MsgContent()->Document().SetInnerHtml(U(ActionElementId()), html);
  }
}

// Reads the action text back as plain text and writes it escaped with the mark behind it. The
// links are lost on the way, so an ended invitation reads the same as before but can no longer be
// accepted or cancelled by a click.
void TMediaSession::Mark(const char *word) {
  if (ChatForm.isNull()) {
    return;
  }
  ChatDocument &doc = ChatForm->MsgContent()->Document();
  const auto text = doc.InnerText(U(ActionElementId()));
  // The box may never have been written, for example when the session ends during registration;
  // then there is nothing to mark.
  if (!text) {
    return;
  }
  doc.SetInnerHtml(U(ActionElementId()), HtmlEscapeText(*text) + ChatStatusMarkHtml(U(word)));
}

void TMediaSession::SetImage(const char *picture) {
  if (!ChatForm.isNull()) {
    ChatForm->MsgContent()->Document().SetAttribute(U(ImageElementId()), "src",
                                                    ChatPictureSource(U(picture)));
  }
}

// Writes a separate line below the conversation rather than changing the box: blue for an
// acceptance, red for a refusal or an end. The peer's name comes first, so text starts with a
// space.
void TMediaSession::Line(const char *picture, const QString &text, bool accepted) {
  if (ChatForm.isNull()) {
    return;
  }
  AppendChatHtml(ChatForm, ChatForm->MsgContent(),
                 ChatNoticeLineHtml(accepted ? "#000099" : "#990000", U(picture), "texttop",
                                    NameHtml() + HtmlEscapeText(text)));
}

void TMediaSession::LineWithoutName(const char *picture, const char *text) {
  if (ChatForm.isNull()) {
    return;
  }
  AppendChatHtml(ChatForm, ChatForm->MsgContent(),
                 ChatNoticeLineHtml("#990000", U(picture), "texttop", HtmlEscapeText(U(text))));
}

void TMediaSession::WriteInvitation() {
  // Set before writing, so that AfterRegistration does not add a second box for an inviter whose
  // Start has already written one.
  boxWritten_ = true;
  const KindWords &w = WordsOf(kind_);
  const QString id = U(SessionId);
  QString text;
  if (Invited != 0) {
    text = NameHtml() + HtmlEscapeText(U(" 邀请您开始") + U(w.Word) + U("，您可以选择 ")) +
           ChatActionLinkHtml(w.AcceptWord, id, U("接受") + U(w.Word) + U("邀请"), U("接受")) +
           HtmlEscapeText(U(" 或 ")) +
           ChatActionLinkHtml(w.DeclineWord, id, U("拒绝") + U(w.Word) + U("邀请"), U("拒绝")) +
           HtmlEscapeText(U(" 该邀请。"));
  } else {
    text = HtmlEscapeText(U("您已邀请 ")) + NameHtml() +
           HtmlEscapeText(U(" 开始") + U(w.Word) + U("，请等待回应或 ")) +
           ChatActionLinkHtml(w.CancelWord, id, U("取消") + U(w.Word) + U("邀请"), U("取消")) +
           HtmlEscapeText(U(" 该邀请。"));
  }
  WriteBox(text, w.Picture);
}

void TMediaSession::AfterRegistration() {
  // The invited side got the peer's endpoints in MakeSocket and can connect at once. The inviter
  // waits until now because its invitation carries the socket's own endpoints.
  if (Invited != 0) {
    socket_->Connect();
  } else if (!ChatForm.isNull()) {
    SendInvitation();
  }
  if (ChatForm.isNull()) {
    return;
  }
  if (!boxWritten_) {
    WriteInvitation();
  }
  if (WordsOf(kind_).LabelWord != nullptr) {
    ShowLabels(false);
  }
}

// Before the start the invited side sees accept and refuse labels and the inviter just a cancel
// label; a running session shows one stop label. label4 is applied only when running, and nullopt
// leaves Label4 as it was, which is how voice calls it.
void TMediaSession::ShowLabels(bool running, std::optional<bool> label4) {
  if (ChatForm.isNull()) {
    return;
  }
  const std::string word = WordsOf(kind_).LabelWord;
  client_.SetPanel(*ChatForm, [&](TChatMediaPanel &p) {
    if (running) {
      p.Label3Visible = false;
      p.Label15Visible = true;
      p.Label15Text = "结束" + word;
      p.Label15Left = 12;
      if (label4) {
        p.Label4Visible = *label4;
      }
      return;
    }
    p.Label3Visible = Invited != 0;
    p.Label3Text = Invited != 0 ? "接受" + word : p.Label3Text;
    p.Label15Visible = true;
    p.Label15Text = (Invited != 0 ? "拒绝" : "取消") + word;
    // Label15 moves right to 79 when Label3 stands beside it, and sits at 12 when it is alone.
    p.Label15Left = Invited != 0 ? 79 : 12;
  });
  client_.SetShowInfoPanels(*ChatForm, false);
}

void TMediaSession::AcceptedLine() {
  const KindWords &w = WordsOf(kind_);
  Line(w.Picture, U(" 接受了您的") + U(w.Word) + U("邀请。"), true);
}

// The common gate of video and voice: false means the session has ended, is already running or has
// lost its window, and the caller must leave without changing anything. Just the inviting side
// starts the report timer, so the two clients do not both report one session.
bool TMediaSession::BeginAccept() {
  if (ended_ || Active != 0 || ChatForm.isNull()) {
    return false;
  }
  client_.Hooks().SelectMicrophone();
  if (Invited == 0) {
    StartReportTimer();
  }
  return true;
}

void TMediaSession::StartReportTimer() {
  std::weak_ptr<bool> alive = alive_;
  reportTimer_ = client_.Timers().Start(TMediaClient::kReportDelayMs, false, [this, alive] {
    auto a = alive.lock();
    if (a && *a) {
      SendSessionReport();
    }
  });
}

void TMediaSession::SendSessionReport() {
  // Stopping the timer here keeps a call made before it fires from being followed by a second
  // report.
  client_.Timers().Stop(reportTimer_);
  reportTimer_ = 0;
  const std::string kind(WordsOf(kind_).ReportKind);
  TSessionReport r;
  r.SenderId = OwnId();
  r.PeerId = PeerId;
  r.Kind = kind;
  client_.Send(cmdSessionReport, r);
  // A relayed connection gets a second, later report with both public addresses. It waits through
  // After, so a session that ends within the delay does not send it.
  if (socket_ != nullptr && socket_->Relayed()) {
    After(TMediaClient::kRelayedReportDelayMs, [this, kind] {
      TSessionReportRelayed rr;
      rr.SenderId = OwnId();
      rr.PeerId = PeerId;
      rr.OwnPublicIP = socket_->OwnPublic().IP;
      rr.PeerPublicIP = socket_->PeerPublic().IP;
      rr.Kind = kind;
      client_.Send(cmdSessionReportRelayed, rr);
    });
  }
}

void TMediaSession::OpenVoiceDevices(TChatingForm &form) {
  if (client_.Core().ClientUser().HasAudio == 0) {
    return;
  }
  client_.Hooks().SetupVolumeControls(form);
  const TMediaSessionHooks::VoiceOpen open = client_.Hooks().OpenVoice();
  // A device that fails to open is just reported in the chat; the session goes on with whatever
  // did open.
  if (!open.RecorderOk) {
    LineWithoutName(kAudioClosePicture, kRecorderErrorText);
  }
  if (!open.PlayerOk) {
    LineWithoutName(kAudioClosePicture, kPlayerErrorText);
  }
}

void TMediaSession::EndOthers(ThreadSafeRegistry<TEndableSession> &registry, bool activeOnly) {
  // Ending a session removes it from the registry, so the loop runs over a copy. Ending one may
  // take others with it, hence Contains is asked again before each entry is used.
  for (TEndableSession *e : registry.Snapshot()) {
    if (e == this || !registry.Contains(e)) {
      continue;
    }
    // With activeOnly, sessions still waiting for an answer are left alone.
    if (activeOnly) {
      auto *s = dynamic_cast<TMediaSession *>(e);
      if (s == nullptr || s->Active == 0) {
        continue;
      }
    }
    e->EndSession();
  }
}

// When this side stops, the peer is told; when the peer has stopped, its line is written and
// nothing is sent back, so the two clients do not answer each other's stop.
void TMediaSession::AnnounceStop(std::int32_t stopperId) {
  const KindWords &w = WordsOf(kind_);
  if (stopperId == OwnId()) {
    client_.Send(w.StopCode, TSessionControl{PeerId, OwnId()});
  } else {
    Line(w.ClosePicture, U(" 结束了") + U(w.Word) + U("。"), false);
  }
  Mark(kEnded);
}

// Serves both sides: the invited one sends its refusal, while the inviter gets here when the peer
// has refused and just shows it.
void TMediaSession::Refuse() {
  if (!LeaveRegistry()) {
    return;
  }
  const KindWords &w = WordsOf(kind_);
  SetImage(w.ClosePicture);
  if (Invited != 0) {
    SendReply(false);
    Mark(kRefused);
  } else {
    Mark(kWasRefused);
    Line(w.ClosePicture, U(" 拒绝了您的") + U(w.Word) + U("邀请。"), false);
  }
  Free();
}

// On the invited side this shows that the inviter has withdrawn, and sends nothing.
void TMediaSession::Cancel() {
  if (!LeaveRegistry()) {
    return;
  }
  const KindWords &w = WordsOf(kind_);
  SetImage(w.ClosePicture);
  Mark(kCancelled);
  // While registering no invitation went out: there is nothing to cancel.
  if (Invited == 0 && registrationEnded_) {
    client_.Send(w.CancelCode, TSessionControl{PeerId, OwnId()});
  }
  Free();
}

// Looks for another video or voice session of the same window. This session is left out, so the
// answer does not depend on whether it is still registered; remote desktops do not count, as they
// do not use these panels.
bool TMediaSession::WindowKeepsMediaSession(const TChatingForm &form) const {
  const ClientGlobals &g = client_.Core().Globals();
  const auto ofWindow = [this, &form](const TEndableSession &e) {
    const auto *s = dynamic_cast<const TMediaSession *>(&e);
    return s != nullptr && s != this && s->OwnerChatForm() == &form;
  };
  return g.VideoSessions.Find(ofWindow) != nullptr || g.AudioSessions.Find(ofWindow) != nullptr;
}

// True for the first caller only. Ended is set before anything else happens, so an end that
// arrives while the first is still under way, from the user or the peer, stops at this check.
bool TMediaSession::LeaveRegistry() {
  if (ended_) {
    return false;
  }
  ended_ = true;
  Registry().Remove(this);
  return true;
}

void TMediaSession::Free() {
  ended_ = true;
  *alive_ = false;
  for (TimerId t : stepTimers_) {
    client_.Timers().Stop(t);
  }
  stepTimers_.clear();
  client_.Timers().Stop(reportTimer_);
  reportTimer_ = 0;
  if (socket_ != nullptr) {
    socket_->StopSending();
    // Others may still hold the shared socket, such as the client as its current video socket.
    // Dropping sink and rate callback keeps it from feeding a window through a session that is
    // over.
    socket_->SetSink(nullptr);
    socket_->SetOnRate({});
  }
  // The last video or voice session of the window gives the window back
  // its information panels, and the video panels their look before the
  // session. A session of the window still registered keeps them (a video
  // chat's accept ends the window's voice chat first).
  if (kind_ != TMediaKind::Screen && !ChatForm.isNull() && !WindowKeepsMediaSession(*ChatForm)) {
    client_.SetPanel(*ChatForm, [](TChatMediaPanel &p) {
      p.Label3Visible = false;
      p.Label15Visible = false;
      p.Label4Visible = false;
      p.Label14Text.clear();
      p.VideoPanelVisible = false;
    });
    client_.SetShowInfoPanels(*ChatForm, true);
    ChatForm->RefreshPanels();
  }
  // Stays last, so that no member is used after the client has let go of the session.
  client_.Release(this);
}

// ---- video ----

TVideoHandShake::TVideoHandShake(TMediaClient &client) : TMediaSession(client, TMediaKind::Video) {}

void TVideoHandShake::Start(const TEndpoint &peerPublic, const TEndpoint &peerLocal) {
  owner_ = ChatForm.data();
  // The inviter sees its box while the socket is still registering; the invited side gets its box
  // from AfterRegistration.
  if (Invited == 0) {
    WriteInvitation();
  }
  Registry().Add(this);
  MakeSocket(peerPublic, peerLocal);
}

void TVideoHandShake::SendInvitation() {
  client_.Send(cmdVideoInvite, InvitationOf<TVideoInvite>(*this, OwnId()));
}

void TVideoHandShake::SendReply(bool accept) {
  client_.Send(cmdVideoReply, ReplyOf<TVideoReply>(*this, OwnId(), accept));
}

void TVideoHandShake::Accept() {
  if (!BeginAccept()) {
    return;
  }
  TChatingForm &form = *ChatForm;
  // The window's voice chat ends.
  for (TEndableSession *e : client_.Core().Globals().AudioSessions.Snapshot()) {
    auto *voice = dynamic_cast<TMediaSession *>(e);
    if (voice != nullptr && voice->OwnerChatForm() == &form) {
      voice->EndSession();
    }
  }
  // Ending the voice chat runs window and client code, so the state is tested again before any
  // video is started.
  if (ended_ || ChatForm.isNull()) {
    return;
  }
  client_.Hooks().StartVideoReceiving(form);
  Active = 1;
  client_.MediaOf(form).VideoFrameCount = 0;
  const auto found = FindContact(client_.Core().ClientUser().UserList, PeerId);
  ShowLabels(true, found.has_value() && found->HasVideo);
  if (Invited != 0) {
    SendReply(true);
    // The invited side pauses after its reply before it sends the picture format. The inviter gets
    // here because of that reply and goes on at once.
    After(TMediaClient::kReplyPauseMs, [this] { AcceptAfterReply(); });
  } else {
    AcceptedLine();
    AcceptAfterReply();
  }
}

void TVideoHandShake::AcceptAfterReply() {
  SetActionHtml(RunningHtml(*this, NameHtml()));
  // Every active remote desktop and every other video chat of the client.
  EndOthers(client_.Core().Globals().ScreenSessions, true);
  EndOthers(client_.Core().Globals().VideoSessions, false);
  if (ended_) {
    return;
  }
  // Opened only after the other video chats have ended, because their Stop closes the client's one
  // codec and would take this one with it.
  client_.OpenVideoCodec(SmallPicture ? 160 : 320, SmallPicture ? 120 : 240);
  client_.SetCurrentVideoSocket(socket_);
  SendFormat();
  After(TMediaClient::kFormatPauseMs, [this] { AcceptAfterFormat(); });
}

// Starts the camera and sends its real picture header to the peer. Without a camera nothing is
// sent and the chat goes on receiving; a capture that throws is reported in the chat and does not
// end it either.
void TVideoHandShake::SendFormat() {
  if (ChatForm.isNull()) {
    return;
  }
  TChatingForm &form = *ChatForm;
  TMediaClient::TWindowMedia &m = client_.MediaOf(form);
  // The default stands until the peer's format comes; the peer may have
  // sent it before this side's accept step ran (it waits 50 ms after the
  // reply), and then it stays.
  if (!PeerFormatCame) {
    m.PeerFormat = DefaultFormat(SmallPicture);
  }
  try {
    if (!client_.HasCamera()) {
      return;
    }
    const auto header = client_.Hooks().StartCapture(form, SmallPicture);
    if (!header) {
      return; // no camera after all: nothing is sent, the peer keeps the default
    }
    m.OwnCaptureHeader = *header;
    TVideoFormat f;
    f.ReceiverId = PeerId;
    f.SenderId = OwnId();
    f.CaptureHeader = *header;
    client_.Send(cmdVideoFormat, f);
  } catch (const std::exception &e) {
    qDebug() << "starting the capture failed:" << e.what();
    LineWithoutName(kVideoClosePicture, kCaptureErrorText);
  }
}

void TVideoHandShake::AcceptAfterFormat() {
  if (ChatForm.isNull()) {
    return;
  }
  TChatingForm &form = *ChatForm;
  const auto own =
      ParseBitmapInfoHeader(client_.MediaOf(form).OwnCaptureHeader.data(), kCaptureHeaderSize);
  TZarvelinXVIDClass *codec = client_.VideoCodec();
  if (codec != nullptr && codec->Opened()) {
    // The encoder follows the size the camera really delivers. A bitmap height may be negative for
    // top-down rows, so 320 x -240 is taken as 320 x 240. A missing, zero or refused size falls
    // back to the default one.
    if (own && own->biWidth != 0 &&
        codec->PictureSizeAllowed(own->biWidth, std::abs(own->biHeight))) {
      codec->ResizeEncoder(own->biWidth, std::abs(own->biHeight), TMediaClient::kFrameRate);
    } else {
      codec->ResizeEncoder(SmallPicture ? 160 : 320, SmallPicture ? 120 : 240,
                           TMediaClient::kFrameRate);
    }
  }
  OpenVoiceDevices(form);
}

void TVideoHandShake::Stop(std::int32_t stopperId) {
  if (!LeaveRegistry()) {
    return;
  }
  if (!ChatForm.isNull()) {
    client_.Hooks().StopCapture(*ChatForm);
    client_.Hooks().CloseVideoWindow(*ChatForm);
  }
  AnnounceStop(stopperId);
  client_.CloseVideoCodec();
  if (!ChatForm.isNull()) {
    client_.Hooks().StopVideoReceiving(*ChatForm);
  }
  // Another video chat may have set its own socket by now, so it is cleared only if it is still
  // this session's.
  if (client_.CurrentVideoSocket() == socket_) {
    client_.SetCurrentVideoSocket(nullptr);
  }
  Active = 0;
  if (client_.Core().ClientUser().HasAudio != 0 && !ChatForm.isNull()) {
    client_.Hooks().CloseMixer(*ChatForm);
  }
  client_.StopVoiceWhenIdle();
  Free();
}

// ---- voice ----

TAudioHandShake::TAudioHandShake(TMediaClient &client) : TMediaSession(client, TMediaKind::Voice) {}

// Unlike video, neither side has a box yet: both get it from AfterRegistration.
void TAudioHandShake::Start(const TEndpoint &peerPublic, const TEndpoint &peerLocal) {
  owner_ = ChatForm.data();
  Registry().Add(this);
  MakeSocket(peerPublic, peerLocal);
  client_.StartCallTimer();
}

void TAudioHandShake::SendInvitation() {
  client_.Send(cmdAudioInvite, InvitationOf<TAudioInvite>(*this, OwnId()));
}

void TAudioHandShake::SendReply(bool accept) {
  client_.Send(cmdAudioReply, ReplyOf<TMediaReply>(*this, OwnId(), accept));
}

// Needs no pauses, as no format follows the reply: both sides show the running text and open their
// sound devices in the same step.
void TAudioHandShake::Accept() {
  if (!BeginAccept()) {
    return;
  }
  TChatingForm &form = *ChatForm;
  Active = 1;
  ShowLabels(true);
  if (Invited != 0) {
    SendReply(true);
  } else {
    AcceptedLine();
  }
  SetActionHtml(RunningHtml(*this, NameHtml()));
  OpenVoiceDevices(form);
}

void TAudioHandShake::Stop(std::int32_t stopperId) {
  if (!LeaveRegistry()) {
    return;
  }
  AnnounceStop(stopperId);
  Active = 0;
  if (!ChatForm.isNull()) {
    client_.Hooks().CloseMixer(*ChatForm);
  }
  client_.StopVoiceWhenIdle();
  Free();
}

// ---- remote desktop (its media come with the sharing itself) ----

TReostHandShake::TReostHandShake(TMediaClient &client)
    : TMediaSession(client, TMediaKind::Screen) {}

void TReostHandShake::Start(const TEndpoint &peerPublic, const TEndpoint &peerLocal) {
  owner_ = ChatForm.data();
  Registry().Add(this);
  if (Invited == 0) {
    WriteInvitation();
  }
  MakeSocket(peerPublic, peerLocal);
  // Must follow MakeSocket, which creates the socket with the window's sink; the pictures of a
  // shared screen go to the remote desktop instead.
  socket_->SetSink(client_.RemoteDesktop().Sink());
}

void TReostHandShake::SendInvitation() {
  auto r = InvitationOf<TScreenInvite>(*this, OwnId());
  r.ScreenWidth = ScreenWidth;
  r.ScreenHeight = ScreenHeight;
  client_.Send(cmdScreenInvite, r);
}

void TReostHandShake::SendReply(bool accept) {
  client_.Send(cmdScreenReply, ReplyOf<TMediaReply>(*this, OwnId(), accept));
}

void TReostHandShake::Accept() {
  // Makes its own checks instead of calling BeginAccept, so no microphone is chosen and no session
  // report is started.
  if (ended_ || Active != 0 || ChatForm.isNull()) {
    return;
  }
  Active = 1;
  // One remote desktop at a time, and none beside a video chat.
  EndOthers(client_.Core().Globals().ScreenSessions, false);
  // Here a video chat that is still just an invitation may stay, while line by line above every
  // other remote desktop, waiting or active, is ended.
  EndOthers(client_.Core().Globals().VideoSessions, true);
  if (ended_ || ChatForm.isNull()) {
    return;
  }
  const TShareSize size{ScreenWidth, ScreenHeight};
  if (Invited != 0) {
    // The invited side is set up before its reply leaves, so it is ready when the inviter starts
    // on receiving it.
    client_.RemoteDesktop().AcceptViewer(socket_, PeerId, size);
    SendReply(true);
  } else {
    AcceptedLine();
    client_.RemoteDesktop().AcceptSharer(socket_, PeerId, size);
  }
  SetActionHtml(RunningHtml(*this, NameHtml()));
}

void TReostHandShake::Stop(std::int32_t stopperId) {
  if (!LeaveRegistry()) {
    return;
  }
  // The sharing thread is joined before the codec goes; the viewer closes.
  client_.RemoteDesktop().Stop(socket_.get());
  AnnounceStop(stopperId);
  Active = 0;
  Free();
}

} // namespace zarvelin
