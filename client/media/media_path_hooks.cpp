/*
 * Links a client's media sessions to its chat windows and to the voice path. Each form gets one
 * window entry on first use, which holds its capture source, receiver and decoder and is erased
 * when the form is destroyed. Outgoing video runs through PrepareCapture and StartCapture, which
 * bind one window's capture to the single shared sender. Incoming data enters through the sinks:
 * audio blocks go straight to the voice path, while video chunks reach HandleVideoChunk and are
 * dropped unless StartVideoReceiving has built a receiver. Attach has to come before StartCapture,
 * receiving and the voice session queries, which otherwise do nothing or report no session.
 */
#include "client/media/media_path_hooks.h"

#include "client/chat/chat_form.h"
#include "client/chat/chat_video_panel.h"
#include "client/media/capture_source.h"
#include "client/media/media_handshakes.h"
#include "client/media/video_audio_settings.h"
#include "client/media/video_path.h"
#include "client/session/session_core.h"
#include "controls/ostrela/ostrela_core.h"
#include "shared/base/qt_text.h"
#include "shared/deaudio/audio_device.h"
#include "shared/media/bitmap_info_header.h"
#include "shared/media/video_disp.h"
#include "shared/media/xvid_codec.h"
#include "shared/platform/camera_device.h"

namespace zarvelin {

namespace {

// The video session of `form`, first in list order, or nullptr.
TVideoHandShake *VideoSessionOf(TMediaClient &media, const TChatingForm &form) {
  for (TEndableSession *e : media.Core().Globals().VideoSessions.Snapshot()) {
    auto *s = dynamic_cast<TVideoHandShake *>(e);
    if (s != nullptr && s->OwnerChatForm() == &form) {
      return s;
    }
  }
  return nullptr;
}

} // namespace

std::unique_ptr<TCaptureSource> DefaultCaptureSource(QWidget *parent, CameraBackend *camera) {
  if (camera == nullptr) {
    return std::make_unique<TOstrelaCaptureSource>(parent);
  }
  // With an explicit camera the control gets its whole dependency set from here, so audio, clock
  // and encoder are named along with it.
  OstrelaDeps deps;
  deps.camera = camera;
  deps.audio = &DefaultAudioBackend();
  deps.clock = &SystemClock();
  deps.makeEncoder = [] { return MakeXvidCaptureEncoder(); };
  return std::make_unique<TOstrelaCaptureSource>(std::move(deps), parent);
}

// The decoder of the media client's video codec, which the sessions open,
// reopen and close as they go: a frame is decoded by the codec of the
// moment, and dropped while there is none.
class TMediaPathHooks::CodecDecoder final : public TFrameDecoder {
public:
  explicit CodecDecoder(TMediaClient &media) : media_(media) {}
  bool Decode(std::span<const std::uint8_t> frame, TDecodedPicture &out) override {
    TZarvelinXVIDClass *codec = media_.VideoCodec();
    if (codec == nullptr) {
      // The decoder holds a reference to the codec, so it goes as soon as the codec is gone.
      // Clearing both members makes the next codec start with a new decoder.
      decoder_.reset();
      codec_ = nullptr;
      return false;
    }
    // The decoder is bound to one codec object: a different pointer means a rebuild, the same
    // pointer keeps the decoder from frame to frame.
    if (codec != codec_ || decoder_ == nullptr) {
      decoder_ = std::make_unique<TXvidFrameDecoder>(*codec);
      codec_ = codec;
    }
    return decoder_->Decode(frame, out);
  }

private:
  TMediaClient &media_;
  TZarvelinXVIDClass *codec_ = nullptr;
  std::unique_ptr<TXvidFrameDecoder> decoder_;
};

// What the path keeps per chat window.
struct TMediaPathHooks::Window {
  // Becomes null when the form is destroyed, which lets the destructor tell open windows from
  // closed ones.
  QPointer<TChatingForm> Form;
  std::unique_ptr<TCaptureSource> Capture;
  std::unique_ptr<TVideoReceiver> Receiver;
  std::unique_ptr<CodecDecoder> Decoder;
  // The peer format last given to the receiver.
  std::array<std::uint8_t, kCaptureHeaderSize> AppliedFormat{};
};

// The arrivals of one session's socket, for the window it was made for.
class TMediaPathHooks::Sink final : public TMediaSink {
public:
  Sink(TMediaPathHooks &hooks, TChatingForm &form, bool video)
      : hooks_(hooks), form_(&form), video_(video) {}
  void AudioBlock(std::span<const std::uint8_t> body) override {
    // Audio is passed on whatever video_ says and even after the form is gone, because the voice
    // path belongs to the client and not to a window.
    hooks_.voice_->HandleAudioBlock(body);
  }
  void VideoChunk(const TVideoChunkHeader &header, std::span<const std::uint8_t> data) override {
    // Sinks live until the path is destroyed, so a chunk can arrive after its window has closed;
    // the guarded pointer catches that. A sink made with video false ignores chunks.
    if (video_ && !form_.isNull()) {
      hooks_.HandleVideoChunk(*form_, header, data);
    }
  }

private:
  TMediaPathHooks &hooks_;
  QPointer<TChatingForm> form_;
  bool video_;
};

TMediaPathHooks::TMediaPathHooks(TMediaPathDeps deps)
    : deps_(std::move(deps)), context_(std::make_unique<QObject>()) {
  AudioBackend &audio = deps_.Audio != nullptr ? *deps_.Audio : DefaultAudioBackend();
  // This object is itself the session list that the voice path queries. The base is private, so
  // the conversion works only inside the class.
  voice_ = std::make_unique<TVoicePath>(audio, *deps_.Ui, static_cast<TVoiceSessionList &>(*this));
  if (!deps_.MakeCapture) {
    deps_.MakeCapture = [camera = deps_.Camera](QWidget *parent) {
      return DefaultCaptureSource(parent, camera);
    };
  }
}

TMediaPathHooks::~TMediaPathHooks() {
  if (sender_ != nullptr) {
    sender_->Stop();
  }
  // Windows still open outlive this path: their panels forget its hooks.
  for (auto &[key, w] : windows_) {
    if (TChatVideoPanel *panels = w->Form != nullptr ? w->Form->VideoPanels() : nullptr) {
      panels->OnLabel3Click = nullptr;
      panels->OnLabel15Click = nullptr;
      panels->OnPeerDisplayChanged = nullptr;
    }
  }
  // Deleting the context object disconnects the destroyed handlers made in WindowOf, so a form
  // that closes later cannot reach the map of a freed path.
  context_.reset();
  voice_->Stop();
  for (auto &[key, w] : windows_) {
    if (w->Capture != nullptr) {
      // Every window's capture is unhooked and stopped here, not just the one the sender was bound
      // to.
      w->Capture->SetOnBufferData(nullptr);
      w->Capture->StopVideo();
    }
  }
  windows_.clear();
}

void TMediaPathHooks::Attach(TMediaClient &media) {
  media_ = &media;
}

// Finds or creates the entry of a form. The panel links and the destroyed handler are connected
// only on creation, so repeated calls do not connect them twice. The returned reference stays
// valid until the form is destroyed or the path ends, because the entry lives on the heap and the
// map holds just its pointer.
TMediaPathHooks::Window &TMediaPathHooks::WindowOf(TChatingForm &form) {
  auto it = windows_.find(&form);
  if (it != windows_.end()) {
    return *it->second;
  }
  auto w = std::make_unique<Window>();
  w->Form = &form;
  Window &ref = *w;
  windows_.emplace(&form, std::move(w));
  // The panel's links reach the sessions of this window.
  if (TChatVideoPanel *panels = form.VideoPanels()) {
    QPointer<TChatingForm> guarded(&form);
    // media_ is tested at click time, so the links may be wired before Attach.
    panels->OnLabel3Click = [this, guarded] {
      if (media_ != nullptr && !guarded.isNull()) {
        media_->Label3Click(*guarded);
      }
    };
    panels->OnLabel15Click = [this, guarded] {
      if (media_ != nullptr && !guarded.isNull()) {
        media_->Label15Click(*guarded);
      }
    };
  }
  // The entry goes with its window; its capture stops sending first.
  const TChatingForm *key = &form;
  // QObject emits destroyed from its own destructor, when the derived form is already gone. The
  // handler therefore uses the pointer only as a map key and never dereferences it.
  QObject::connect(&form, &QObject::destroyed, context_.get(), [this, key] {
    auto found = windows_.find(key);
    if (found == windows_.end()) {
      return;
    }
    if (found->second->Capture.get() == senderCapture_ && sender_ != nullptr) {
      sender_->Stop();
      // Without this, the next StartCapture would call StopVideo on a capture that is freed a few
      // lines below.
      senderCapture_ = nullptr;
    }
    if (found->second->Capture != nullptr) {
      found->second->Capture->SetOnBufferData(nullptr);
      found->second->Capture->StopVideo();
    }
    windows_.erase(found);
  });
  return ref;
}

// ---- video: sending ----

bool TMediaPathHooks::PrepareCapture(TChatingForm &form, bool smallPicture) {
  Window &w = WindowOf(form);
  // The source is built once per window and reused for later calls. If the factory returns null
  // nothing is stored, so the next call tries again.
  if (w.Capture == nullptr) {
    TChatVideoPanel *panels = form.VideoPanels();
    QWidget *parent = panels != nullptr ? panels->AviPanel() : static_cast<QWidget *>(&form);
    w.Capture = deps_.MakeCapture(parent);
    if (w.Capture == nullptr) {
      return false;
    }
    w.Capture->SetAudio(0);
    w.Capture->SetVisible(false);
    if (QWidget *widget = w.Capture->Widget()) {
      widget->setAccessibleName(QStringLiteral("Ostrela1"));
    }
  }
  w.Capture->SetBitmapWidth(smallPicture ? 160 : 320);
  // False means there is no camera, though the capture object stays in the window entry.
  return w.Capture->GetBitmaphead().Camera;
}

std::optional<std::array<std::uint8_t, kCaptureHeaderSize>>
TMediaPathHooks::StartCapture(TChatingForm &form, bool smallPicture) {
  if (media_ == nullptr || !PrepareCapture(form, smallPicture)) {
    // PrepareCapture may have failed only for want of a camera, so a capture can exist here and
    // has to be hidden.
    if (TCaptureSource *c = Capture(&form)) {
      c->SetVisible(false);
    }
    return std::nullopt;
  }
  Window &w = WindowOf(form);
  TCaptureSource &capture = *w.Capture;
  // The camera the device settings chose (the control falls back to the
  // first one when the index is outside its list).
  capture.SetVideoIndex(ReadCamDriver(media_->Core().Globals().Folders.Program));
  capture.SetBitmapWidth(smallPicture ? 160 : 320);
  // Read after the camera and the width are set, so that the header describes the picture about to
  // be sent.
  const TCaptureHead head = capture.GetBitmaphead();
  // Stays all zero when the head carries no header; the caller still gets a value then, not
  // nullopt.
  std::array<std::uint8_t, kCaptureHeaderSize> out{};
  if (head.Header) {
    WriteBitmapInfoHeader(*head.Header, out.data());
  }
  capture.SetSize(TChatVideoPanel::kCameraWidth - 16, TChatVideoPanel::kCameraHeight - 24);
  capture.SetVisible(true);
  // One sender per client: the last accepted session's socket. Its frames
  // carry the own id of the user logged in now.
  if (sender_ != nullptr && senderOwnId_ != media_->OwnId()) {
    sender_->Stop();
    sender_.reset();
    senderCapture_ = nullptr;
  }
  if (sender_ == nullptr) {
    senderOwnId_ = media_->OwnId();
    sender_ = std::make_unique<TVideoSender>(media_->OwnId());
  } else {
    // The sender serves one capture at a time. If window A is sending and B starts, the sender
    // stops, A's capture is stopped, and B's becomes senderCapture_.
    sender_->Stop();
    if (senderCapture_ != nullptr && senderCapture_ != &capture) {
      senderCapture_->StopVideo();
    }
  }
  // The sender is bound before StartVideo, so it is already in place when the first frame comes.
  sender_->Start(media_->CurrentVideoSocket(), &capture);
  senderCapture_ = &capture;
  capture.StartVideo();
  return out;
}

void TMediaPathHooks::StopCapture(TChatingForm &form) {
  TCaptureSource *capture = Capture(&form);
  if (capture == nullptr) {
    return;
  }
  if (capture == senderCapture_ && sender_ != nullptr) {
    sender_->Stop(); // the capture stopped and unhooked: nothing goes out
    senderCapture_ = nullptr;
  } else {
    // This capture is not the one being sent, so the sender keeps running for the other window.
    capture->StopVideo();
  }
  capture->SetVisible(false);
}

// ---- video: receiving ----

void TMediaPathHooks::StartVideoReceiving(TChatingForm &form) {
  if (media_ == nullptr) {
    return;
  }
  Window &w = WindowOf(form);
  // On a restart the old receiver is replaced before the old decoder, since it holds a raw pointer
  // to that decoder.
  w.Receiver =
      std::make_unique<TVideoReceiver>(deps_.Time != nullptr ? *deps_.Time : media_->Time());
  w.Decoder = std::make_unique<CodecDecoder>(*media_);
  // Cleared so that the new receiver is given the peer's format on its first chunk, even if it
  // equals the one used before.
  w.AppliedFormat = {};
  TVideoHandShake *s = VideoSessionOf(*media_, form);
  // Without a session the large size applies: no session or LargeChunks set gives 1024, a session
  // without it gives 512.
  w.Receiver->SetChunkSize(s == nullptr || s->LargeChunks ? 1024 : 512);
  w.Receiver->SetDefaultPeerFormat(s != nullptr && s->SmallPicture);
  w.Receiver->SetDecoder(w.Decoder.get());
  if (TChatVideoPanel *panels = form.VideoPanels()) {
    // The big picture window takes the frames while it is open.
    w.Receiver->SetPanel(panels->PeerDisplay());
    w.Receiver->SetRateLabel(panels->LblFPS());
    const TChatingForm *key = &form;
    panels->OnPeerDisplayChanged = [this, key](TVideoDisp *display) {
      // The receiver is looked up on each change and not captured, because a restart replaces it
      // and a stop removes it.
      auto it = windows_.find(key);
      if (it != windows_.end() && it->second->Receiver != nullptr) {
        it->second->Receiver->SetPanel(display);
      }
    };
  }
}

void TMediaPathHooks::CloseVideoWindow(TChatingForm &form) {
  if (TChatVideoPanel *panels = form.VideoPanels()) {
    panels->CloseBigVideo();
  }
}

void TMediaPathHooks::SetupVolumeControls(TChatingForm &form) {
  form.InitVolumeControls();
}

void TMediaPathHooks::CloseMixer(TChatingForm &form) {
  form.CloseVolumeMixer();
}

void TMediaPathHooks::SelectMicrophone() {
  // Calling an empty std::function would throw, so an unset hook is skipped.
  if (deps_.SelectMicrophone) {
    deps_.SelectMicrophone();
  }
}

void TMediaPathHooks::StopVideoReceiving(TChatingForm &form) {
  auto it = windows_.find(&form);
  if (it == windows_.end()) {
    return;
  }
  // The receiver goes first because it points to the decoder. Chunks that still arrive are dropped
  // in HandleVideoChunk.
  it->second->Receiver.reset();
  it->second->Decoder.reset();
  // The rate of a call that ended is not shown in the next one.
  if (TChatVideoPanel *panels = form.VideoPanels()) {
    panels->LblFPS()->clear();
  }
}

void TMediaPathHooks::HandleVideoChunk(TChatingForm &form, const TVideoChunkHeader &header,
                                       std::span<const std::uint8_t> data) {
  auto it = windows_.find(&form);
  if (it == windows_.end() || it->second->Receiver == nullptr || media_ == nullptr) {
    return;
  }
  Window &w = *it->second;
  // A chunk of the session shows the peer's picture (the session hid it
  // when it was made).
  if (const TMediaClient::TWindowMedia *m = media_->WindowMedia(&form);
      m == nullptr || !m->Panel.VideoPanelVisible) {
    // Reached only while the picture is hidden or the window has no media state yet, so a running
    // stream does not update the panel for every chunk.
    media_->SetPanel(form, [](TChatMediaPanel &p) { p.VideoPanelVisible = true; });
  }
  // The peer's format as its last 168 gave it (already checked there).
  if (const TMediaClient::TWindowMedia *m = media_->WindowMedia(&form);
      m != nullptr && m->PeerFormat != w.AppliedFormat) {
    // Remembered before parsing: a header that does not parse is not tried again on each chunk,
    // and the receiver keeps the format it had.
    w.AppliedFormat = m->PeerFormat;
    if (const auto header168 = ParseBitmapInfoHeader(m->PeerFormat.data(), m->PeerFormat.size())) {
      w.Receiver->SetPeerFormat(*header168);
    }
  }
  w.Receiver->HandleVideoChunk(header, data);
}

TMediaSink *TMediaPathHooks::SinkFor(TChatingForm &form, bool video) {
  // Each sink is its own heap object, so the pointer handed out survives growth of the vector. The
  // path keeps ownership; the caller must not delete it.
  sinks_.push_back(std::make_unique<Sink>(*this, form, video));
  return sinks_.back().get();
}

// ---- voice ----

TMediaSessionHooks::VoiceOpen TMediaPathHooks::OpenVoice() {
  VoiceOpen open;
  open.RecorderOk = voice_->StartRecorder();
  // The player is started even if the recorder failed, and the two results are reported apart.
  open.PlayerOk = voice_->StartPlayer();
  return open;
}

void TMediaPathHooks::CloseVoice() {
  voice_->Stop();
}

void TMediaPathHooks::ForEachActiveSocket(TVoiceSessionKind kind,
                                          const std::function<void(TMySocket &)> &fn) {
  if (media_ == nullptr) {
    return;
  }
  auto &registry = kind == TVoiceSessionKind::Voice ? media_->Core().Globals().AudioSessions
                                                    : media_->Core().Globals().VideoSessions;
  for (TEndableSession *e : registry.Snapshot()) {
    auto *s = dynamic_cast<TMediaSession *>(e);
    if (s != nullptr && s->Active != 0 && s->Socket() != nullptr && registry.Contains(e)) {
      fn(*s->Socket());
    }
  }
}

bool TMediaPathHooks::PeerHasVoice(std::int32_t peerId) {
  if (media_ == nullptr) {
    return false;
  }
  // An audio session decides alone: if its chat form is gone the answer is false, and a video
  // session with the same peer is not consulted.
  if (TAudioHandShake *a = media_->FindAudioSessionByPeer(peerId); a != nullptr) {
    return !a->ChatForm.isNull();
  }
  TVideoHandShake *v = media_->FindVideoSessionByPeer(peerId);
  return v != nullptr && !v->ChatForm.isNull();
}

bool TMediaPathHooks::AnyActive() {
  if (media_ == nullptr) {
    return false;
  }
  auto active = [](const TEndableSession &e) {
    const auto *s = dynamic_cast<const TMediaSession *>(&e);
    return s != nullptr && s->Active != 0;
  };
  const ClientGlobals &g = media_->Core().Globals();
  return g.AudioSessions.Find(active) != nullptr || g.VideoSessions.Find(active) != nullptr;
}

// ---- widgets ----

void TMediaPathHooks::PanelChanged(TChatingForm &form, const TChatMediaPanel &panel) {
  // Called for its side effect: the first panel update creates the entry and so wires the label
  // clicks, before any capture or receiving starts.
  WindowOf(form);
  TChatVideoPanel *p = form.VideoPanels();
  if (p == nullptr) {
    return;
  }
  p->Label3()->setText(Q(panel.Label3Text));
  p->Label3()->setVisible(panel.Label3Visible);
  p->SetLabel15(Q(panel.Label15Text), panel.Label15Left);
  p->Label15()->setVisible(panel.Label15Visible);
  p->Label14()->setText(Q(panel.Label14Text));
  p->Label4()->setVisible(panel.Label4Visible);
  // The peer's picture inside its panel; the panel itself always stands.
  p->VideoPanel()->setVisible(panel.VideoPanelVisible);
}

// ---- for tests ----

const TVideoReceiver *TMediaPathHooks::Receiver(const TChatingForm *form) const {
  auto it = windows_.find(form);
  return it == windows_.end() ? nullptr : it->second->Receiver.get();
}

// Looks up without creating an entry. Null means either an unknown form or a window whose capture
// was not built yet; StartCapture and StopCapture rely on this.
TCaptureSource *TMediaPathHooks::Capture(const TChatingForm *form) const {
  auto it = windows_.find(form);
  return it == windows_.end() ? nullptr : it->second->Capture.get();
}

} // namespace zarvelin
