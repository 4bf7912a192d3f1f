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

// The words of each kind in its boxes and lines.
struct KindWords {
  const char *Word;    // 视频对话, 音频对话, 远程桌面
  const char *RunWord; // what "正在与 name 进行..." says
  const char *Picture;
  const char *ClosePicture;
  ChatLinkWord AcceptWord, DeclineWord, CancelWord, StopWord;
};

const KindWords &WordsOf(TMediaKind kind) {
  static const KindWords video{"视频对话",
                               "视频对话",
                               kVideoPicture,
                               kVideoClosePicture,
                               ChatLinkWord::VHAccept,
                               ChatLinkWord::VHdecline,
                               ChatLinkWord::VHCancel,
                               ChatLinkWord::VHStop};
  static const KindWords voice{"音频对话",
                               "音频对话",
                               kAudioPicture,
                               kAudioClosePicture,
                               ChatLinkWord::AHAccept,
                               ChatLinkWord::AHdecline,
                               ChatLinkWord::AHCancel,
                               ChatLinkWord::AHStop};
  static const KindWords screen{"远程桌面",
                                "远程桌面对话",
                                kVideoPicture,
                                kVideoClosePicture,
                                ChatLinkWord::RHAccept,
                                ChatLinkWord::RHdecline,
                                ChatLinkWord::RHCancel,
                                ChatLinkWord::RHStop};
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
  h.biSizeImage = static_cast<std::uint32_t>(h.biWidth * h.biHeight * 3);
  std::array<std::uint8_t, kCaptureHeaderSize> out{};
  WriteBitmapInfoHeader(h, out.data());
  return out;
}

TEndpoint OwnLocalOf(const TMySocket *s) {
  return s == nullptr ? TEndpoint{} : s->OwnLocal();
}
TEndpoint OwnPublicOf(const TMySocket *s) {
  return s == nullptr ? TEndpoint{} : s->OwnPublic();
}

} // namespace

std::string MakeSessionId(TMediaKind kind, std::int32_t peerId, std::uint32_t tick) {
  return std::string(kind == TMediaKind::Voice ? "A" : "V") + std::to_string(peerId) + "_" +
         std::to_string(tick);
}

// ---- TMediaSession ----

TMediaSession::TMediaSession(TMediaClient &client, TMediaKind kind)
    : client_(client), kind_(kind) {}

TMediaSession::~TMediaSession() {
  *alive_ = false;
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

void TMediaSession::MakeSocket(const TEndpoint &peerPublic, const TEndpoint &peerLocal, bool video,
                               std::function<void()> afterRegistration) {
  TMySocketOptions o;
  o.OwnId = OwnId();
  o.PeerId = PeerId;
  o.Network = client_.Core().SystemSet().Network;
  // The socket only reads the clock.
  o.TimeSource = const_cast<Clock *>(&client_.Time());
  o.Timers = &client_.Timers();
  o.Ui = &client_.Ui();
  o.Sink = ChatForm.isNull() ? nullptr : client_.Hooks().SinkFor(*ChatForm, video);
  std::weak_ptr<bool> alive = alive_;
  auto step = std::make_shared<std::function<void()>>(std::move(afterRegistration));
  o.OnRegistrationEnded = [this, alive, step](bool) {
    // May come while the socket is still being built: then from the queue.
    client_.Queue([this, alive, step] {
      auto a = alive.lock();
      if (!a || !*a || registrationEnded_) {
        return;
      }
      registrationEnded_ = true;
      (*step)();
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
  if (kind_ != TMediaKind::Voice) {
    socket_->SetChunkSize(LargeChunks ? 1024 : 512);
  }
}

void TMediaSession::After(Millis ms, std::function<void()> step) {
  std::weak_ptr<bool> alive = alive_;
  auto id = std::make_shared<TimerId>(0);
  *id = client_.Timers().Start(ms, false, [this, alive, id, step = std::move(step)] {
    auto a = alive.lock();
    if (!a || !*a) {
      return;
    }
    std::erase(stepTimers_, *id);
    step();
  });
  stepTimers_.push_back(*id);
}

QString TMediaSession::NameHtml() const {
  return ChatTextToHtml(U(PeerName));
}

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

void TMediaSession::Mark(const char *word) {
  if (ChatForm.isNull()) {
    return;
  }
  ChatDocument &doc = ChatForm->MsgContent()->Document();
  const auto text = doc.InnerText(U(ActionElementId()));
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

void TMediaSession::Line(const char *picture, const char *text, bool accepted) {
  if (ChatForm.isNull()) {
    return;
  }
  AppendChatHtml(ChatForm, ChatForm->MsgContent(),
                 ChatNoticeLineHtml(accepted ? "#000099" : "#990000", U(picture), "texttop",
                                    NameHtml() + HtmlEscapeText(U(text))));
}

void TMediaSession::LineWithoutName(const char *picture, const char *text) {
  if (ChatForm.isNull()) {
    return;
  }
  AppendChatHtml(ChatForm, ChatForm->MsgContent(),
                 ChatNoticeLineHtml("#990000", U(picture), "texttop", HtmlEscapeText(U(text))));
}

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
    socket_->SetSink(nullptr);
    socket_->SetOnRate({});
  }
  if (kind_ == TMediaKind::Video && !ChatForm.isNull()) {
    // The window shows its information panels again.
    client_.SetPanel(*ChatForm, [](TChatMediaPanel &p) {
      p.Label3Visible = false;
      p.Label15Visible = false;
      p.Label4Visible = false;
    });
    client_.SetShowInfoPanels(*ChatForm, true);
    ChatForm->RefreshPanels();
  }
  client_.Release(this);
}

// ---- video ----

TVideoHandShake::TVideoHandShake(TMediaClient &client) : TMediaSession(client, TMediaKind::Video) {}

void TVideoHandShake::Start(const TEndpoint &peerPublic, const TEndpoint &peerLocal) {
  owner_ = ChatForm.data();
  if (Invited == 0) {
    WriteInvitation();
  }
  Registry().Add(this);
  MakeSocket(peerPublic, peerLocal, true, [this] { AfterRegistration(); });
}

void TVideoHandShake::AfterRegistration() {
  if (Invited != 0) {
    socket_->Connect();
  } else if (!ChatForm.isNull()) {
    TVideoInvite r;
    r.ReceiverId = PeerId;
    r.SenderId = OwnId();
    r.Members = ChatForm->Members();
    r.LocalIP = socket_->OwnLocal().IP;
    r.LocalPort = socket_->OwnLocal().Port;
    r.PublicIP = socket_->OwnPublic().IP;
    r.PublicPort = socket_->OwnPublic().Port;
    client_.Send(cmdVideoInvite, r);
  }
  if (ChatForm.isNull()) {
    return;
  }
  if (Invited != 0) {
    WriteInvitation();
  }
  client_.SetPanel(*ChatForm, [&](TChatMediaPanel &p) {
    p.Label3Visible = Invited != 0;
    p.Label3Text = Invited != 0 ? "接受视频" : p.Label3Text;
    p.Label15Visible = true;
    p.Label15Text = Invited != 0 ? "拒绝视频" : "取消视频";
    p.Label15Left = Invited != 0 ? 79 : 12;
  });
  client_.SetShowInfoPanels(*ChatForm, false);
}

void TVideoHandShake::WriteInvitation() {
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

namespace {

QString RunningHtml(const TMediaSession &s, const QString &nameHtml) {
  const KindWords &w = WordsOf(s.Kind());
  return HtmlEscapeText(U("正在与 ")) + nameHtml +
         HtmlEscapeText(U(" 进行") + U(w.RunWord) + U("... ")) +
         ChatActionLinkHtml(w.StopWord, U(s.SessionId), U("结束") + U(w.Word), U("结束")) +
         HtmlEscapeText(U(" 。"));
}

// The reply of the invited side, with the socket's own endpoints when it
// accepts.
template <class R> R ReplyOf(const TMediaSession &s, std::int32_t ownId, bool accept) {
  R r;
  r.ReceiverId = s.PeerId;
  r.SenderId = ownId;
  r.Accept = accept ? 1 : 0;
  if (accept) {
    const TEndpoint local = OwnLocalOf(s.Socket());
    const TEndpoint pub = OwnPublicOf(s.Socket());
    r.LocalIP = local.IP;
    r.LocalPort = local.Port;
    r.PublicIP = pub.IP;
    r.PublicPort = pub.Port;
  }
  return r;
}

} // namespace

void TVideoHandShake::Accept() {
  if (ended_ || Active != 0 || ChatForm.isNull()) {
    return;
  }
  TChatingForm &form = *ChatForm;
  client_.Hooks().SelectMicrophone();
  if (Invited == 0) {
    std::weak_ptr<bool> alive = alive_;
    reportTimer_ = client_.Timers().Start(TMediaClient::kReportDelayMs, false, [this, alive] {
      auto a = alive.lock();
      if (a && *a) {
        SendVideoSessionReport();
      }
    });
  }
  // The window's voice chat ends.
  for (TEndableSession *e : client_.Core().Globals().AudioSessions.Snapshot()) {
    auto *voice = dynamic_cast<TMediaSession *>(e);
    if (voice != nullptr && voice->OwnerChatForm() == &form) {
      voice->EndSession();
    }
  }
  if (ended_ || ChatForm.isNull()) {
    return;
  }
  client_.Hooks().StartVideoReceiving(form);
  Active = 1;
  client_.MediaOf(form).VideoFrameCount = 0;
  const auto found = FindContact(client_.Core().ClientUser().UserList, PeerId);
  client_.SetPanel(form, [&](TChatMediaPanel &p) {
    p.Label3Visible = false;
    p.Label15Visible = true;
    p.Label15Text = "结束视频";
    p.Label15Left = 12;
    p.Label4Visible = found.has_value() && found->HasVideo;
  });
  client_.SetShowInfoPanels(form, false);
  if (Invited != 0) {
    client_.Send(cmdVideoReply, ReplyOf<TVideoReply>(*this, OwnId(), true));
    After(TMediaClient::kReplyPauseMs, [this] { AcceptAfterReply(); });
  } else {
    Line(WordsOf(kind_).Picture, " 接受了您的视频对话邀请。", true);
    AcceptAfterReply();
  }
}

void TVideoHandShake::AcceptAfterReply() {
  SetActionHtml(RunningHtml(*this, NameHtml()));
  // Every active remote desktop and every other video chat of the client.
  for (TEndableSession *e : client_.Core().Globals().ScreenSessions.Snapshot()) {
    auto *s = dynamic_cast<TMediaSession *>(e);
    if (s != nullptr && s->Active != 0 && client_.Core().Globals().ScreenSessions.Contains(e)) {
      s->EndSession();
    }
  }
  for (TEndableSession *e : client_.Core().Globals().VideoSessions.Snapshot()) {
    if (e != this && client_.Core().Globals().VideoSessions.Contains(e)) {
      e->EndSession();
    }
  }
  if (ended_) {
    return;
  }
  client_.OpenVideoCodec(SmallPicture ? 160 : 320, SmallPicture ? 120 : 240);
  client_.SetCurrentVideoSocket(socket_);
  SendFormat();
  After(TMediaClient::kFormatPauseMs, [this] { AcceptAfterFormat(); });
}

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
    if (own && own->biWidth != 0 &&
        codec->PictureSizeAllowed(own->biWidth, std::abs(own->biHeight))) {
      codec->ResizeEncoder(own->biWidth, std::abs(own->biHeight), TMediaClient::kFrameRate);
    } else {
      codec->ResizeEncoder(SmallPicture ? 160 : 320, SmallPicture ? 120 : 240,
                           TMediaClient::kFrameRate);
    }
  }
  if (client_.Core().ClientUser().HasAudio != 0) {
    client_.Hooks().SetupVolumeControls(form);
    const TMediaSessionHooks::VoiceOpen open = client_.Hooks().OpenVoice();
    if (!open.RecorderOk) {
      LineWithoutName(kAudioClosePicture, kRecorderErrorText);
    }
    if (!open.PlayerOk) {
      LineWithoutName(kAudioClosePicture, kPlayerErrorText);
    }
  }
}

void TVideoHandShake::Refuse() {
  if (!LeaveRegistry()) {
    return;
  }
  SetImage(kVideoClosePicture);
  if (Invited != 0) {
    client_.Send(cmdVideoReply, ReplyOf<TVideoReply>(*this, OwnId(), false));
    Mark(kRefused);
  } else {
    Mark(kWasRefused);
    Line(kVideoClosePicture, " 拒绝了您的视频对话邀请。", false);
  }
  Free();
}

void TVideoHandShake::Cancel() {
  if (!LeaveRegistry()) {
    return;
  }
  SetImage(kVideoClosePicture);
  Mark(kCancelled);
  // While registering no invitation went out: there is nothing to cancel.
  if (Invited == 0 && registrationEnded_) {
    client_.Send(cmdVideoCancel, TSessionControl{PeerId, OwnId()});
  }
  Free();
}

void TVideoHandShake::Stop(std::int32_t stopperId) {
  if (!LeaveRegistry()) {
    return;
  }
  if (!ChatForm.isNull()) {
    client_.Hooks().StopCapture(*ChatForm);
    client_.Hooks().CloseVideoWindow(*ChatForm);
  }
  if (stopperId == OwnId()) {
    client_.Send(cmdVideoStop, TSessionControl{PeerId, OwnId()});
  } else {
    Line(kVideoClosePicture, " 结束了视频对话。", false);
  }
  Mark(kEnded);
  client_.CloseVideoCodec();
  if (!ChatForm.isNull()) {
    client_.Hooks().StopVideoReceiving(*ChatForm);
  }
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

void TVideoHandShake::SendVideoSessionReport() {
  client_.Timers().Stop(reportTimer_);
  reportTimer_ = 0;
  TSessionReport r;
  r.SenderId = OwnId();
  r.PeerId = PeerId;
  r.Kind = std::string(SessionKindVideo);
  client_.Send(cmdSessionReport, r);
  if (socket_ != nullptr && socket_->Relayed()) {
    After(TMediaClient::kRelayedReportDelayMs, [this] {
      TSessionReportRelayed rr;
      rr.SenderId = OwnId();
      rr.PeerId = PeerId;
      rr.OwnPublicIP = socket_->OwnPublic().IP;
      rr.PeerPublicIP = socket_->PeerPublic().IP;
      rr.Kind = std::string(SessionKindVideo);
      client_.Send(cmdSessionReportRelayed, rr);
    });
  }
}

// ---- voice ----

TAudioHandShake::TAudioHandShake(TMediaClient &client) : TMediaSession(client, TMediaKind::Voice) {}

void TAudioHandShake::Start(const TEndpoint &peerPublic, const TEndpoint &peerLocal) {
  owner_ = ChatForm.data();
  Registry().Add(this);
  MakeSocket(peerPublic, peerLocal, false, [this] { AfterRegistration(); });
  client_.StartCallTimer();
}

void TAudioHandShake::AfterRegistration() {
  if (Invited != 0) {
    socket_->Connect();
  } else if (!ChatForm.isNull()) {
    TAudioInvite r;
    r.ReceiverId = PeerId;
    r.SenderId = OwnId();
    r.Members = ChatForm->Members();
    r.LocalIP = socket_->OwnLocal().IP;
    r.LocalPort = socket_->OwnLocal().Port;
    r.PublicIP = socket_->OwnPublic().IP;
    r.PublicPort = socket_->OwnPublic().Port;
    client_.Send(cmdAudioInvite, r);
  }
  if (ChatForm.isNull()) {
    return;
  }
  WriteInvitation();
  client_.SetPanel(*ChatForm, [&](TChatMediaPanel &p) {
    p.Label3Visible = Invited != 0;
    p.Label3Text = Invited != 0 ? "接受语音" : p.Label3Text;
    p.Label15Visible = true;
    p.Label15Text = Invited != 0 ? "拒绝语音" : "取消语音";
    p.Label15Left = Invited != 0 ? 79 : 12;
  });
  client_.SetShowInfoPanels(*ChatForm, false);
}

void TAudioHandShake::WriteInvitation() {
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

void TAudioHandShake::Accept() {
  if (ended_ || Active != 0 || ChatForm.isNull()) {
    return;
  }
  TChatingForm &form = *ChatForm;
  client_.Hooks().SelectMicrophone();
  if (Invited == 0) {
    std::weak_ptr<bool> alive = alive_;
    reportTimer_ = client_.Timers().Start(TMediaClient::kReportDelayMs, false, [this, alive] {
      auto a = alive.lock();
      if (a && *a) {
        SendAudioSessionReport();
      }
    });
  }
  Active = 1;
  client_.SetPanel(form, [&](TChatMediaPanel &p) {
    p.Label3Visible = false;
    p.Label15Visible = true;
    p.Label15Text = "结束语音";
    p.Label15Left = 12;
  });
  client_.SetShowInfoPanels(form, false);
  if (Invited != 0) {
    client_.Send(cmdAudioReply, ReplyOf<TMediaReply>(*this, OwnId(), true));
  } else {
    Line(kAudioPicture, " 接受了您的音频对话邀请。", true);
  }
  SetActionHtml(RunningHtml(*this, NameHtml()));
  if (client_.Core().ClientUser().HasAudio != 0) {
    client_.Hooks().SetupVolumeControls(form);
    const TMediaSessionHooks::VoiceOpen open = client_.Hooks().OpenVoice();
    if (!open.RecorderOk) {
      LineWithoutName(kAudioClosePicture, kRecorderErrorText);
    }
    if (!open.PlayerOk) {
      LineWithoutName(kAudioClosePicture, kPlayerErrorText);
    }
  }
}

void TAudioHandShake::Refuse() {
  if (!LeaveRegistry()) {
    return;
  }
  SetImage(kAudioClosePicture);
  if (Invited != 0) {
    client_.Send(cmdAudioReply, ReplyOf<TMediaReply>(*this, OwnId(), false));
    Mark(kRefused);
  } else {
    Mark(kWasRefused);
    Line(kAudioClosePicture, " 拒绝了您的音频对话邀请。", false);
  }
  Free();
}

void TAudioHandShake::Cancel() {
  if (!LeaveRegistry()) {
    return;
  }
  SetImage(kAudioClosePicture);
  Mark(kCancelled);
  if (Invited == 0 && registrationEnded_) {
    client_.Send(cmdAudioCancel, TSessionControl{PeerId, OwnId()});
  }
  Free();
}

void TAudioHandShake::Stop(std::int32_t stopperId) {
  if (!LeaveRegistry()) {
    return;
  }
  if (stopperId == OwnId()) {
    client_.Send(cmdAudioStop, TSessionControl{PeerId, OwnId()});
  } else {
    Line(kAudioClosePicture, " 结束了音频对话。", false);
  }
  Mark(kEnded);
  Active = 0;
  if (!ChatForm.isNull()) {
    client_.Hooks().CloseMixer(*ChatForm);
  }
  client_.StopVoiceWhenIdle();
  Free();
}

void TAudioHandShake::SendAudioSessionReport() {
  client_.Timers().Stop(reportTimer_);
  reportTimer_ = 0;
  TSessionReport r;
  r.SenderId = OwnId();
  r.PeerId = PeerId;
  r.Kind = std::string(SessionKindVoice);
  client_.Send(cmdSessionReport, r);
  if (socket_ != nullptr && socket_->Relayed()) {
    After(TMediaClient::kRelayedReportDelayMs, [this] {
      TSessionReportRelayed rr;
      rr.SenderId = OwnId();
      rr.PeerId = PeerId;
      rr.OwnPublicIP = socket_->OwnPublic().IP;
      rr.PeerPublicIP = socket_->PeerPublic().IP;
      rr.Kind = std::string(SessionKindVoice);
      client_.Send(cmdSessionReportRelayed, rr);
    });
  }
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
  MakeSocket(peerPublic, peerLocal, false, [this] { AfterRegistration(); });
  socket_->SetSink(client_.RemoteDesktop().Sink());
}

void TReostHandShake::AfterRegistration() {
  if (Invited != 0) {
    socket_->Connect();
    WriteInvitation();
    return;
  }
  if (ChatForm.isNull()) {
    return;
  }
  TScreenInvite r;
  r.ReceiverId = PeerId;
  r.SenderId = OwnId();
  r.ScreenWidth = ScreenWidth;
  r.ScreenHeight = ScreenHeight;
  r.Members = ChatForm->Members();
  r.LocalIP = socket_->OwnLocal().IP;
  r.LocalPort = socket_->OwnLocal().Port;
  r.PublicIP = socket_->OwnPublic().IP;
  r.PublicPort = socket_->OwnPublic().Port;
  client_.Send(cmdScreenInvite, r);
}

void TReostHandShake::WriteInvitation() {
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

void TReostHandShake::Accept() {
  if (ended_ || Active != 0 || ChatForm.isNull()) {
    return;
  }
  Active = 1;
  // One remote desktop at a time, and none beside a video chat.
  ClientGlobals &g = client_.Core().Globals();
  for (TEndableSession *e : g.ScreenSessions.Snapshot()) {
    if (e != this && g.ScreenSessions.Contains(e)) {
      e->EndSession();
    }
  }
  for (TEndableSession *e : g.VideoSessions.Snapshot()) {
    auto *s = dynamic_cast<TMediaSession *>(e);
    if (s != nullptr && s->Active != 0 && g.VideoSessions.Contains(e)) {
      s->EndSession();
    }
  }
  if (ended_ || ChatForm.isNull()) {
    return;
  }
  const TShareSize size{ScreenWidth, ScreenHeight};
  if (Invited != 0) {
    client_.RemoteDesktop().AcceptViewer(socket_, PeerId, size);
    client_.Send(cmdScreenReply, ReplyOf<TMediaReply>(*this, OwnId(), true));
  } else {
    Line(kVideoPicture, " 接受了您的远程桌面邀请。", true);
    client_.RemoteDesktop().AcceptSharer(socket_, PeerId, size);
  }
  SetActionHtml(RunningHtml(*this, NameHtml()));
}

void TReostHandShake::Refuse() {
  if (!LeaveRegistry()) {
    return;
  }
  SetImage(kVideoClosePicture);
  if (Invited != 0) {
    client_.Send(cmdScreenReply, ReplyOf<TMediaReply>(*this, OwnId(), false));
    Mark(kRefused);
  } else {
    Mark(kWasRefused);
    Line(kVideoClosePicture, " 拒绝了您的远程桌面邀请。", false);
  }
  Free();
}

void TReostHandShake::Cancel() {
  if (!LeaveRegistry()) {
    return;
  }
  SetImage(kVideoClosePicture);
  Mark(kCancelled);
  if (Invited == 0 && registrationEnded_) {
    client_.Send(cmdScreenCancel, TSessionControl{PeerId, OwnId()});
  }
  Free();
}

void TReostHandShake::Stop(std::int32_t stopperId) {
  if (!LeaveRegistry()) {
    return;
  }
  // The sharing thread is joined before the codec goes; the viewer closes.
  client_.RemoteDesktop().Stop(socket_.get());
  if (stopperId == OwnId()) {
    client_.Send(cmdScreenStop, TSessionControl{PeerId, OwnId()});
  } else {
    Line(kVideoClosePicture, " 结束了远程桌面。", false);
  }
  Mark(kEnded);
  Active = 0;
  Free();
}

} // namespace zarvelin
