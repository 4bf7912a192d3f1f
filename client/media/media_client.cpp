/*
 * Runs the media side of the chat client: video, voice, remote desktop and file transfers.
 * Buttons, action links and server records each lead to a session that is created or looked up in
 * a registry, and the session's own Accept, Refuse, Cancel or Stop carries out the step. An
 * invitation from an unknown sender is kept, one per kind, while the server is asked about the
 * user, and is replayed on request. A released session is freed in a later turn of the event loop,
 * as it may still be on the stack. Deferred callbacks share a flag that the destructor clears
 * first.
 */
#include "client/chat/chat_form.h"
#include "client/chat/chat_form_dialogs.h"
#include "client/chat/chat_form_logic.h"
#include "client/chat/chat_form_registry.h"
#include "client/chat/chat_router.h"
#include "client/link/dispatch_records.h"
#include "client/media/file_transfer.h"
#include "client/media/file_transfer_chat.h"
#include "client/media/file_transfer_link.h"
#include "client/media/media_handshakes.h"
#include "client/media/media_port.h"
#include "client/media/remote_desktop.h"
#include "client/media/transfer_thread.h"
#include "client/session/client_request.h"
#include "client/session/forms/window_alert.h"
#include "client/session/session_core.h"
#include "client/session/system_queries.h"
#include "client/session/system_set.h"
#include "client/session/web_users.h"
#include "shared/base/ui_dispatcher.h"
#include "shared/media/bitmap_info_header.h"
#include "shared/media/xvid_codec.h"
#include "shared/protocol/command_codes.h"
#include "shared/protocol/packet.h"

#include <QDebug>
#include <QGuiApplication>
#include <QScreen>
#include <QTimer>

#include <algorithm>
#include <cctype>

namespace zarvelin {

namespace {

// An id from here up that is not a contact counts as a web visitor; below it the sender is
// unknown. So 1000001 gets a visitor's window, while 1000000 leads to a question to the server.
constexpr std::int32_t kFirstVisitorId = 1000001;

// The sizes are compared first because this form of std::equal reads `b` as far as `a` reaches.
// The unsigned char parameters keep bytes above 127 from reaching tolower as negative values,
// which it does not allow.
bool SameTextIgnoringCase(const std::string &a, const std::string &b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

bool StartsWith98(const std::string &text) {
  // rfind with position 0 looks only at the start: "98 SE" matches, "Windows 98" does not.
  return text.rfind("98", 0) == 0;
}

TEndpoint EndpointOf(const std::string &ip, std::int32_t port) {
  return TEndpoint{ip, port};
}

template <class S>
S *FindIn(const ThreadSafeRegistry<TEndableSession> &registry,
          const std::function<bool(const S &)> &match) {
  // The cast skips entries of another type, so `match` sees only sessions of type S. When nothing
  // matches, the null pointer passes through the last cast unchanged.
  TEndableSession *e = registry.Find([&](const TEndableSession &entry) {
    const auto *s = dynamic_cast<const S *>(&entry);
    return s != nullptr && match(*s);
  });
  return dynamic_cast<S *>(e);
}

// The sessions of `registry` that belong to `form`.
std::vector<TMediaSession *> SessionsOf(const ThreadSafeRegistry<TEndableSession> &registry,
                                        const TChatingForm *form) {
  // The result is a list of its own, so callers can end sessions while they walk it.
  std::vector<TMediaSession *> out;
  for (TEndableSession *e : registry.Snapshot()) {
    auto *s = dynamic_cast<TMediaSession *>(e);
    if (s != nullptr && s->OwnerChatForm() == form) {
      out.push_back(s);
    }
  }
  return out;
}

bool HasSessionOf(const ThreadSafeRegistry<TEndableSession> &registry, const TChatingForm *form) {
  return registry.Find([form](const TEndableSession &e) {
    const auto *s = dynamic_cast<const TMediaSession *>(&e);
    return s != nullptr && s->OwnerChatForm() == form;
  }) != nullptr;
}

// The prompt that the window runs such a session already.
void ShowSessionPrompt(TChatFormServices &chat, TChatingForm &form, const char *text) {
  // Without dialogs the prompt is left out; the caller still refuses the new session.
  if (chat.Dialogs != nullptr) {
    chat.Dialogs->ShowInformation(&form, text, kSessionPromptCaption);
  }
}

// What every new session is told before it starts.
void Introduce(TMediaSession &s, bool invited, TChatingForm &form, const std::string &peerName,
               std::int32_t peerId, Millis now) {
  s.Invited = invited ? 1 : 0;
  s.ChatForm = &form;
  s.PeerName = peerName;
  s.PeerId = peerId;
  // The cast keeps the low 32 bits of the clock, so that part of the id repeats after 2^32 ms,
  // about 49.7 days; the kind and the peer's id go in as well.
  s.SessionId = MakeSessionId(s.Kind(), peerId, static_cast<std::uint32_t>(now));
}

// A picture size the codec may be opened for: positive, even, at most
// 2048 x 2048.
bool PictureSizeOk(std::int32_t width, std::int32_t height) {
  // 640 x 480 passes and 641 x 480 does not. A bitmap header may hold a negative height for rows
  // stored top-down; that is refused too.
  return width > 0 && height > 0 && width % 2 == 0 && height % 2 == 0 &&
         width <= TZarvelinXVIDClass::kMaxPictureWidth &&
         height <= TZarvelinXVIDClass::kMaxPictureHeight;
}

} // namespace

TMediaClient::TMediaClient(TMediaClientConfig config)
    : config_(std::move(config)), core_(*config_.Core), chat_(*config_.Chat),
      context_(std::make_unique<QObject>()) {
  // After this hooks_ points either to the caller's hooks or to an object owned here, so the other
  // methods use it without a null test.
  if (config_.Hooks != nullptr) {
    hooks_ = config_.Hooks;
  } else {
    ownHooks_ = std::make_unique<TMediaSessionHooks>();
    hooks_ = ownHooks_.get();
  }
  // The first clock that exists is taken: the configured one, the chat windows' one, then the
  // system clock. The timers below are chosen in the same way.
  time_ = config_.Time != nullptr      ? config_.Time
          : chat_.TickClock != nullptr ? chat_.TickClock
                                       : &SystemClock();
  timers_ = config_.Timers != nullptr ? config_.Timers
            : chat_.Timers != nullptr ? chat_.Timers
                                      : &core_.Timers();
  // Must come after the clock and the timers are chosen, because the transfer thread and the
  // transfer options take them from the members.
  MakeFileTransfers();
  TRemoteDesktopDeps rd;
  rd.Time = time_;
  rd.Timers = timers_;
  // A function rather than a value, so the id is read at the time of use and follows a change of
  // user.
  rd.OwnId = [this] { return OwnId(); };
  std::weak_ptr<bool> alive = alive_;
  // The flag is tested in two ways: lock fails once the client is gone, and a false value means
  // that its destructor is already running.
  rd.ViewerClosed = [this, alive](std::int32_t peerId) {
    auto a = alive.lock();
    if (!a || !*a) {
      return;
    }
    // Closing the viewer ends the session, with the own id given as the side that stopped it.
    if (TReostHandShake *s = FindScreenSessionByPeer(peerId)) {
      s->Stop(OwnId());
    }
  };
  remote_ = std::make_unique<TRemoteDesktop>(std::move(rd));
}

// The order matters: the flag first, so that no deferred callback enters a half-destroyed client;
// then the sharing thread, the ring timer and the transfers; the sessions follow, and the objects
// that they may use go last.
TMediaClient::~TMediaClient() {
  *alive_ = false;
  // The sharing thread ends before any session's socket goes.
  remote_.reset();
  timers_->Stop(callTimer_);
  callTimer_ = 0;
  // The transfers still running end (their windows are gone by now or go
  // after us) and leave the registry before they are freed.
  chatFiles_.reset();
  for (const auto &t : files_->Transfers()) {
    core_.Globals().FileTransfers.Remove(t.get());
  }
  files_.reset();
  // Sessions still running leave without a word: the link may be gone.
  ClientGlobals &g = core_.Globals();
  // The kind of a session is not looked up here; each one is taken out of all three registries, so
  // none of them keeps a pointer to freed memory.
  for (auto &s : owned_) {
    g.VideoSessions.Remove(s.get());
    g.AudioSessions.Remove(s.get());
    g.ScreenSessions.Remove(s.get());
  }
  // This shared reference could otherwise keep a session's socket alive after the session is
  // freed.
  SetCurrentVideoSocket(nullptr);
  owned_.clear();
  dying_.clear();
  // Deleting the context object drops the queued calls and cuts the window connections that were
  // made with it.
  context_.reset();
  videoCodec_.reset();
}

std::int32_t TMediaClient::OwnId() const {
  return core_.ClientUser().UserID;
}

bool TMediaClient::HasCamera() const {
  // A configured function takes precedence over what the user's record says.
  if (config_.HasCamera) {
    return config_.HasCamera();
  }
  return core_.ClientUser().HasVideoDevice();
}

void TMediaClient::SendRaw(std::vector<std::uint8_t> packet) {
  // Without a sender the packet is dropped silently, and the caller is not told.
  if (chat_.Sender != nullptr) {
    chat_.Sender->SendPacket(packet);
  }
}

UiDispatcher &TMediaClient::Ui() {
  return config_.Ui != nullptr ? *config_.Ui : core_.Ui();
}

std::unique_ptr<TMediaPort> TMediaClient::MakePort() {
  if (config_.MakePort) {
    return config_.MakePort();
  }
  return std::make_unique<TUdpMediaPort>(Ui());
}

void TMediaClient::Queue(std::function<void()> fn) {
  std::weak_ptr<bool> alive = alive_;
  // A zero timer runs the function in a later turn of the event loop, once the current calls have
  // returned. The context object ties it to this client, and the flag covers the time in which the
  // destructor runs.
  QTimer::singleShot(0, context_.get(), [alive, fn = std::move(fn)] {
    auto a = alive.lock();
    if (a && *a) {
      fn();
    }
  });
}

void TMediaClient::Release(TMediaSession *session) {
  auto it = std::find_if(owned_.begin(), owned_.end(),
                         [session](const auto &p) { return p.get() == session; });
  // A session that was released before is no longer in the list, so a second Release does nothing.
  if (it == owned_.end()) {
    return;
  }
  // The session may be on the stack (its own callbacks): it goes later.
  dying_.push_back(std::move(*it));
  owned_.erase(it);
  // The first queued call frees all sessions waiting by then; after two releases in one turn, the
  // second call finds the list empty.
  Queue([this] { dying_.clear(); });
}

TMediaClient::TWindowMedia &TMediaClient::MediaOf(TChatingForm &form) {
  // Makes the entry on first use. The key is only an address, so an entry that stayed behind would
  // hand its panel and format to a later window placed at the same address.
  auto it = windows_.find(&form);
  if (it == windows_.end()) {
    it = windows_.emplace(&form, TWindowMedia{}).first;
    // The entry goes with its window.
    const TChatingForm *key = &form;
    std::weak_ptr<bool> alive = alive_;
    QObject::connect(&form, &QObject::destroyed, context_.get(), [this, key, alive] {
      auto a = alive.lock();
      if (a && *a) {
        windows_.erase(key);
      }
    });
  }
  return it->second;
}

const TMediaClient::TWindowMedia *TMediaClient::WindowMedia(const TChatingForm *form) const {
  // Looks without creating: a window that has had no media state gives null.
  auto it = windows_.find(form);
  return it == windows_.end() ? nullptr : &it->second;
}

void TMediaClient::SetPanel(TChatingForm &form,
                            const std::function<void(TChatMediaPanel &)> &change) {
  TChatMediaPanel &panel = MediaOf(form).Panel;
  // Callers change only the fields they mean to, and the hook then gets the whole panel, so the
  // display cannot miss a change made through here.
  change(panel);
  hooks_->PanelChanged(form, panel);
}

void TMediaClient::SetShowInfoPanels(TChatingForm &form, bool show) {
  MediaOf(form).ShowInfoPanels = show;
  form.SetShowInfoPanels(show);
}

std::shared_ptr<TMySocket> TMediaClient::CurrentVideoSocket() const {
  // The mutex allows calls from other threads. The caller gets a shared pointer of its own, which
  // keeps the socket alive even if the current one is replaced right after.
  std::lock_guard lock(currentMu_);
  return currentVideoSocket_;
}

void TMediaClient::SetCurrentVideoSocket(std::shared_ptr<TMySocket> socket) {
  std::lock_guard lock(currentMu_);
  currentVideoSocket_ = std::move(socket);
}

bool TMediaClient::OpenVideoCodec(int width, int height) {
  // The codec object is made on first use and then kept, so a later call opens the same object at
  // the new size.
  if (videoCodec_ == nullptr) {
    videoCodec_ = std::make_unique<TZarvelinXVIDClass>();
  }
  // After a failure the object stays in place and the caller learns of it only from the result.
  const bool ok = videoCodec_->Open(width, height, kFrameRate);
  if (!ok) {
    qDebug() << "the video codec did not open at" << width << "x" << height;
  }
  return ok;
}

void TMediaClient::CloseVideoCodec() {
  if (videoCodec_ != nullptr) {
    videoCodec_->Close();
    videoCodec_.reset();
  }
}

void TMediaClient::StopVoiceWhenIdle() {
  const ClientGlobals &g = core_.Globals();
  auto active = [](const TEndableSession &e) {
    const auto *s = dynamic_cast<const TMediaSession *>(&e);
    return s != nullptr && s->Active != 0;
  };
  // Voice and video sessions share the sound devices, so these close only when neither registry
  // holds an active session. One that is still waiting (Active 0) does not keep them open.
  if (g.AudioSessions.Find(active) == nullptr && g.VideoSessions.Find(active) == nullptr) {
    hooks_->CloseVoice();
  }
}

// ---- the ring of a voice invitation ----

void TMediaClient::StartCallTimer() {
  // One timer serves all voice sessions; an id other than 0 means that it is running.
  if (callTimer_ != 0) {
    return;
  }
  std::weak_ptr<bool> alive = alive_;
  callTimer_ = timers_->Start(kCallTimerMs, true, [this, alive] {
    auto a = alive.lock();
    if (a && *a) {
      CallTimerTick();
    }
  });
}

void TMediaClient::CallTimerTick() {
  const ClientGlobals &g = core_.Globals();
  // The timer ends itself here, on the first tick that finds no voice session; setting the id to 0
  // lets StartCallTimer start it again.
  if (g.AudioSessions.Empty()) {
    timers_->Stop(callTimer_);
    callTimer_ = 0;
    return;
  }
  const bool pending = g.AudioSessions.Find([](const TEndableSession &e) {
    const auto *s = dynamic_cast<const TMediaSession *>(&e);
    return s != nullptr && s->Active == 0;
  }) != nullptr;
  // With only answered sessions left the tick is silent, but the timer goes on and rings again
  // when another session waits.
  if (!pending) {
    return;
  }
  const std::string file = (g.Folders.Sound / "call.wav").string();
  // A sound that cannot be played must not end the timer's callback with an exception; the
  // invitation goes on without a ring.
  try {
    if (chat_.PlaySound) {
      chat_.PlaySound(file);
    } else {
      PlaySoundFile(file);
    }
  } catch (const std::exception &e) {
    qDebug() << "the ring did not play:" << e.what();
  }
}

// ---- the chat window's buttons and links ----

void TMediaClient::StartVideo(TChatingForm &form, const TChatPeer &peer, bool largeChunks) {
  // The inviter picks the large picture; a visitor's small one comes from
  // his own invitation.
  CreateVideo(false, false, largeChunks, {}, {}, form, peer.Name, peer.UserId);
}

void TMediaClient::StartVoice(TChatingForm &form, const TChatPeer &peer) {
  // The peer's endpoints are empty here: the inviting side learns them from the reply, where
  // TakeReply sets them on the socket.
  CreateVoice(false, {}, {}, form, peer.Name, peer.UserId);
}

void TMediaClient::StartRemoteDesktop(TChatingForm &form, const TChatPeer &peer, bool largeChunks) {
  // Keeps its default values when Qt reports no primary screen.
  TShareSize fallback;
  if (QScreen *screen = QGuiApplication::primaryScreen()) {
    fallback = {screen->size().width(), screen->size().height()};
  }
  // The screen as the sharing thread will grab it, halved to fit the codec.
  const TShareSize size = remote_->InviteSize(fallback);
  CreateScreen(false, largeChunks, size.Width, size.Height, {}, {}, form, peer.Name, peer.UserId);
}

void TMediaClient::ActionLink(ChatLinkWord word, const QString &id) {
  // The word alone gives the kind of session and the step, so the id needs to be looked up in just
  // one registry.
  const std::optional<TSessionLink> link = SessionLinkOf(word);
  if (!link) {
    return; // file words belong to the transfers
  }
  const std::string sid = id.toStdString();
  TMediaSession *s = nullptr;
  switch (link->Kind) {
  case TMediaKind::Video:
    s = FindVideoSession(sid);
    break;
  case TMediaKind::Voice:
    s = FindAudioSession(sid);
    break;
  case TMediaKind::Screen:
    s = FindScreenSession(sid);
    break;
  }
  // A click on the link of a session that is no longer registered does nothing.
  if (s == nullptr) {
    return;
  }
  if (link->Step == TSessionStep::Accept) {
    s->Accept();
  } else if (link->Step == TSessionStep::Refuse) {
    s->Refuse();
  } else if (link->Step == TSessionStep::Cancel) {
    s->Cancel();
  } else {
    // The own id tells the session that this side ended it; stops that come from the server pass
    // the peer's id instead.
    s->Stop(OwnId());
  }
}

void TMediaClient::Label3Click(TChatingForm &form) {
  // Accepts the window's pending invitation: video first, then voice.
  for (auto *registry : {&core_.Globals().VideoSessions, &core_.Globals().AudioSessions}) {
    for (TMediaSession *s : SessionsOf(*registry, &form)) {
      // Only an invitation from the peer that is still unanswered counts. The return limits one
      // click to one session, so with a video and a voice invitation waiting the first click takes
      // the video.
      if (s->Invited != 0 && s->Active == 0 && s->Registered()) {
        s->Accept();
        return;
      }
    }
  }
}

void TMediaClient::Label15Click(TChatingForm &form) {
  // Every voice session of the window ends, then every video session.
  for (auto *registry : {&core_.Globals().AudioSessions, &core_.Globals().VideoSessions}) {
    for (TMediaSession *s : SessionsOf(*registry, &form)) {
      // The list was made before the first session ended, and ending one may take others out of
      // the registry, so each pointer is checked there before it is used.
      if (registry->Contains(s)) {
        s->EndSession();
      }
    }
  }
}

// ---- creation ----

TVideoHandShake *TMediaClient::CreateVideo(bool invited, bool smallPicture, bool largeChunks,
                                           const TEndpoint &peerPublic, const TEndpoint &peerLocal,
                                           TChatingForm &form, const std::string &peerName,
                                           std::int32_t peerId) {
  // A window holds at most one video session. Null tells the caller that nothing was started, and
  // the panel and the capture are left as they were.
  if (HasSessionOf(core_.Globals().VideoSessions, &form)) {
    ShowSessionPrompt(chat_, form, kVideoTwiceText);
    return nullptr;
  }
  SetPanel(form, [](TChatMediaPanel &p) { p.VideoPanelVisible = false; });
  // No camera layer: the session runs without sending pictures.
  hooks_->PrepareCapture(form, smallPicture);
  auto *s = Adopt(std::make_unique<TVideoHandShake>(*this));
  Introduce(*s, invited, form, peerName, peerId, time_->NowMs());
  s->SmallPicture = smallPicture;
  s->LargeChunks = largeChunks;
  // Start comes last, since the peer, the session id and the picture and chunk sizes have to be in
  // place by then. For an own invitation both endpoints are empty.
  s->Start(peerPublic, peerLocal);
  return s;
}

TAudioHandShake *TMediaClient::CreateVoice(bool invited, const TEndpoint &peerPublic,
                                           const TEndpoint &peerLocal, TChatingForm &form,
                                           const std::string &peerName, std::int32_t peerId) {
  const char *refusal = nullptr;
  // Voice is refused beside a second voice session and also beside a video session of the same
  // window. CreateVideo looks only at video sessions, so video can be added to a window with a
  // running voice session.
  if (HasSessionOf(core_.Globals().AudioSessions, &form)) {
    refusal = kVoiceTwiceText;
  } else if (HasSessionOf(core_.Globals().VideoSessions, &form)) {
    refusal = kVoiceBesideVideoText;
  }
  if (refusal != nullptr) {
    ShowSessionPrompt(chat_, form, refusal);
    return nullptr;
  }
  auto *s = Adopt(std::make_unique<TAudioHandShake>(*this));
  Introduce(*s, invited, form, peerName, peerId, time_->NowMs());
  s->Start(peerPublic, peerLocal);
  return s;
}

TReostHandShake *TMediaClient::CreateScreen(bool invited, bool largeChunks,
                                            std::int32_t screenWidth, std::int32_t screenHeight,
                                            const TEndpoint &peerPublic, const TEndpoint &peerLocal,
                                            TChatingForm &form, const std::string &peerName,
                                            std::int32_t peerId) {
  // Only screen sessions are looked at, so a remote desktop can run beside voice or video in the
  // same window.
  if (HasSessionOf(core_.Globals().ScreenSessions, &form)) {
    ShowSessionPrompt(chat_, form, kScreenTwiceText);
    return nullptr;
  }
  auto *s = Adopt(std::make_unique<TReostHandShake>(*this));
  Introduce(*s, invited, form, peerName, peerId, time_->NowMs());
  s->LargeChunks = largeChunks;
  // The size of the shared screen: the own one when this side invites, the one named in the
  // invitation when the peer does.
  s->ScreenWidth = screenWidth;
  s->ScreenHeight = screenHeight;
  s->Start(peerPublic, peerLocal);
  return s;
}

// ---- lookups ----

TVideoHandShake *TMediaClient::FindVideoSession(const std::string &id) const {
  return FindIn<TVideoHandShake>(core_.Globals().VideoSessions, [&](const TVideoHandShake &s) {
    // Upper and lower case do not count in the comparison, so the id is found in whichever case
    // the link carries it.
    return SameTextIgnoringCase(s.SessionId, id);
  });
}

TAudioHandShake *TMediaClient::FindAudioSession(const std::string &id) const {
  return FindIn<TAudioHandShake>(core_.Globals().AudioSessions, [&](const TAudioHandShake &s) {
    return SameTextIgnoringCase(s.SessionId, id);
  });
}

TReostHandShake *TMediaClient::FindScreenSession(const std::string &id) const {
  return FindIn<TReostHandShake>(core_.Globals().ScreenSessions,
                                 [&](const TReostHandShake &s) { return s.SessionId == id; });
}

TVideoHandShake *TMediaClient::FindVideoSessionByPeer(std::int32_t peerId) const {
  // Server records name the sender and not the session, so the peer's id has to pick it. If
  // several sessions run with one peer, only one of them is returned.
  return FindIn<TVideoHandShake>(core_.Globals().VideoSessions,
                                 [&](const TVideoHandShake &s) { return s.PeerId == peerId; });
}

TAudioHandShake *TMediaClient::FindAudioSessionByPeer(std::int32_t peerId) const {
  return FindIn<TAudioHandShake>(core_.Globals().AudioSessions,
                                 [&](const TAudioHandShake &s) { return s.PeerId == peerId; });
}

TReostHandShake *TMediaClient::FindScreenSessionByPeer(std::int32_t peerId) const {
  return FindIn<TReostHandShake>(core_.Globals().ScreenSessions,
                                 [&](const TReostHandShake &s) { return s.PeerId == peerId; });
}

// ---- server records ----

void TMediaClient::Register(TDispatchTable &table) {
  std::weak_ptr<bool> alive = alive_;
  // Wraps a handler so that it runs only while the client lives, since the table may outlast it.
  // The inner lambda is generic, so the one wrapper fits the handlers of all record types below.
  auto guard = [this, alive](auto fn) {
    return [this, alive, fn](const auto &record) {
      auto a = alive.lock();
      if (a && *a) {
        (this->*fn)(record);
      }
    };
  };
  OnRecord<TVideoInvite>(table, cmdVideoInvite, guard(&TMediaClient::HandleVideoInvite));
  OnRecord<TVideoReply>(table, cmdVideoReply, guard(&TMediaClient::HandleVideoReply));
  OnRecord<TSessionControl>(table, cmdVideoCancel, guard(&TMediaClient::HandleVideoCancel));
  OnRecord<TSessionControl>(table, cmdVideoStop, guard(&TMediaClient::HandleVideoStop));
  OnRecord<TVideoFormat>(table, cmdVideoFormat, guard(&TMediaClient::HandleVideoFormat));
  OnRecord<TAudioInvite>(table, cmdAudioInvite, guard(&TMediaClient::HandleAudioInvite));
  OnRecord<TMediaReply>(table, cmdAudioReply, guard(&TMediaClient::HandleAudioReply));
  OnRecord<TSessionControl>(table, cmdAudioCancel, guard(&TMediaClient::HandleAudioCancel));
  OnRecord<TSessionControl>(table, cmdAudioStop, guard(&TMediaClient::HandleAudioStop));
  OnRecord<TScreenInvite>(table, cmdScreenInvite, guard(&TMediaClient::HandleScreenInvite));
  OnRecord<TMediaReply>(table, cmdScreenReply, guard(&TMediaClient::HandleScreenReply));
  OnRecord<TSessionControl>(table, cmdScreenCancel, guard(&TMediaClient::HandleScreenCancel));
  OnRecord<TSessionControl>(table, cmdScreenStop, guard(&TMediaClient::HandleScreenStop));
  for (std::uint8_t code :
       {cmdFileOffer, cmdFileReply, cmdFileCancel, cmdFileInterrupt, cmdFileFinished}) {
    // The file commands share one handler that passes the code and the undecoded body on. It goes
    // through FileTransfers so that the transfers know the current user before they handle the
    // record.
    table.Register(code, [this, alive, code](std::span<const std::uint8_t> body) {
      auto a = alive.lock();
      if (a && *a) {
        FileTransfers().HandleServerRecord(code, body);
      }
    });
  }
}

// ---- file transfers ----

void TMediaClient::MakeFileTransfers() {
  // Made first, because the options below point to it and each link takes its timers and its
  // dispatcher from it.
  transferThread_ = std::make_unique<TTransferThread>(*time_);
  TFileTransferOptions o;
  o.Engine = transferThread_.get();
  o.AppDir = core_.Globals().Folders.Program;
  // The engine and its links only read the clock.
  o.TimeSource = const_cast<Clock *>(time_);
  o.Timers = timers_;
  o.Ui = &Ui();
  o.SendPacket = [this](std::span<const std::uint8_t> packet) {
    SendRaw(std::vector<std::uint8_t>(packet.begin(), packet.end()));
  };
  // Each transfer's own media socket, made with the settings of the moment
  // it starts (the user and the server may change between sessions): read
  // here on the UI thread, the socket made on the transfer thread, where
  // its timers and the hand-off of what it receives run.
  o.PrepareLink = [this]() -> TFileLinkFactory {
    TFileLinkSettings ls;
    ls.OwnId = OwnId();
    ls.Network = core_.SystemSet().Network;
    ls.TimeSource = const_cast<Clock *>(time_);
    ls.Timers = transferThread_.get();
    ls.Ui = transferThread_.get();
    return MySocketFileLinks(ls);
  };
  // Copies the settings at each call, so a change the user makes is seen the next time they are
  // asked for, without making the transfers anew.
  o.Settings = [this] {
    const TFileTransfer &f = core_.SystemSet().FileTransfer;
    TFileTransferSettings out;
    out.SaveFilePath = f.SaveFilePath;
    out.IsVirus = f.IsVirus;
    out.VirusSoft = f.VirusSoft;
    out.MaxPictureSize = f.MaxPictureSize;
    return out;
  };
  TDesktop *desktop = &core_.Desktop();
  o.StartProgram = [desktop](const std::filesystem::path &program,
                             const std::vector<std::string> &args) {
    return desktop->StartProgram(program, args);
  };
  // An offer from a contact opens (or finds) the conversation's window, one
  // from a web visitor the visitor's window (1300-byte chunks); one from
  // anybody else is kept until the sender is known.
  o.ResolveOffer = [this](const TFileOffer &offer) -> std::optional<TOfferPeer> {
    TUserItem contact;
    // The contact list is asked first: a contact with an id of 1000001 or more is still treated as
    // a contact, not as a visitor.
    if (!IsKnownContact(offer.SenderId, &contact)) {
      if (offer.SenderId < kFirstVisitorId) {
        return std::nullopt;
      }
      TOfferPeer peer;
      peer.Ignore = true; // no window for the visitor: nothing to show it in
      if (TChatingForm *form = VisitorWindow(offer.SenderId, &peer.SenderName)) {
        AfterInviteWindow(*form, false);
        peer.Ignore = false;
        peer.Window = &chatFiles_->WindowOf(*form);
        peer.LargeChunks = true;
      }
      return peer;
    }
    TChatingForm *form = WindowFor(offer.Members);
    if (form == nullptr) {
      return std::nullopt;
    }
    AfterInviteWindow(*form, true);
    TOfferPeer peer;
    peer.Window = &chatFiles_->WindowOf(*form);
    peer.SenderName = contact.NickName;
    peer.LargeChunks = !ChunksFor512(contact);
    return peer;
  };
  o.Registry = &core_.Globals().FileTransfers;
  // Must exist before chatFiles_, which holds a reference to it; the destructor lets them go in
  // the opposite order.
  files_ = std::make_unique<TFileTransferClient>(std::move(o));
  TChatFormDialogs *dialogs = chat_.Dialogs;
  // The chat side keeps a reference to the dialogs, so when the chat services have none, a set
  // owned by this client takes their place.
  if (dialogs == nullptr) {
    ownFileDialogs_ = std::make_unique<TQtChatFormDialogs>(&chat_);
    dialogs = ownFileDialogs_.get();
  }
  // The chat windows hand their links on (ActionLinkClicked).
  chatFiles_ = std::make_unique<TChatFileTransfers>(*files_, *dialogs, false);
}

TFileTransferClient &TMediaClient::FileTransfers() {
  const TClientUser &user = core_.ClientUser();
  // The id and the nickname are set again at each access, so the transfers follow a change of
  // user. Code that reaches files_ by another way has to call this first.
  files_->SetOwnUser(user.UserID, user.Nickname);
  return *files_;
}

void TMediaClient::SendFile(TChatingForm &form, const TChatPeer &peer,
                            const std::filesystem::path &path, bool largeChunks) {
  // Called for its effect: it brings the own user up to date before chatFiles_ uses the transfers.
  FileTransfers();
  chatFiles_->SendFile(form, peer, path, largeChunks);
}

void TMediaClient::SendPicture(TChatingForm &form, const TChatPeer &peer, const TPictureSlot &slot,
                               bool largeChunks) {
  FileTransfers().SendPicture(chatFiles_->WindowOf(form), peer.UserId, peer.Name,
                              std::filesystem::path(slot.File.toStdString()),
                              slot.NameDigest.toStdString(), slot.TransferId.toStdString(),
                              largeChunks);
}

void TMediaClient::ActionLinkClicked(TChatingForm &, ChatLinkWord word, const QString &id) {
  FileTransfers();
  // File words are taken here, even if no transfer has that id; any other word goes on to the
  // media sessions.
  if (!chatFiles_->HandleLink(word, id)) {
    ActionLink(word, id);
  }
}

bool TMediaClient::IsKnownContact(std::int32_t userId, TUserItem *out) const {
  const auto found = FindContact(core_.ClientUser().UserList, userId);
  // For an unknown id `out` is left as it was. For a known one it is written, so it must not be
  // null.
  if (!found) {
    return false;
  }
  *out = *found;
  return true;
}

bool TMediaClient::ChunksFor512(const TUserItem &contact) const {
  // One side is enough: if either the contact's or the own version text starts with "98", the
  // answer is yes. Callers negate it to get their large chunks flag.
  return StartsWith98(contact.WindowsVersion) || StartsWith98(core_.Globals().WindowsVersionText);
}

TChatingForm *TMediaClient::WindowFor(const TChatMembers &members) {
  return FindOrCreateChatForm(chat_, members);
}

void TMediaClient::AfterInviteWindow(TChatingForm &form, bool soundAndFlash) {
  // A window that is already in front gets neither sound nor flash, as the user is looking at it.
  if (soundAndFlash && !form.isActiveWindow()) {
    // Without settings the sound counts as switched on, and the empty file name below then leads
    // to the default sound.
    const bool soundOn = chat_.SystemSet == nullptr || chat_.SystemSet->Sound.IsOpen;
    if (soundOn) {
      std::string file = chat_.SystemSet != nullptr ? chat_.SystemSet->Sound.MsgSoundFile : "";
      if (file.empty()) {
        file = (core_.Globals().Folders.Sound / "type.wav").string();
      }
      if (chat_.PlaySound) {
        chat_.PlaySound(file);
      } else {
        PlaySoundFile(file);
      }
    }
    if (chat_.FlashWindow) {
      chat_.FlashWindow(&form);
    } else {
      FlashIfInactive(&form);
    }
  }
  // Does not depend on soundAndFlash: a hidden window is listed as unread also for a voice
  // invitation, which asks for no sound here.
  if (!form.isVisible()) {
    AddUnreadChatForm(chat_, &form);
  }
}

void TMediaClient::AskAboutUser(std::int32_t userId) {
  SendRaw(BuildAskAboutUserPacket(OwnId(), userId));
}

TChatingForm *TMediaClient::VisitorWindow(std::int32_t visitorId, std::string *name) {
  ThreadSafeRegistry<TOwnedEntry> &webUsers = core_.Globals().WebUsers;
  // A visitor not seen before gets a provisional entry whose display name is the id, such as
  // "1000005", so the window can open without waiting for the server's answer.
  if (FindWebUser(webUsers, visitorId) == nullptr) {
    // The server is not asked about the own id or about -1.
    if (visitorId != -1 && visitorId != OwnId()) {
      Send(cmdAskWebUser, TIdBody{visitorId});
    }
    if (visitorId != OwnId()) {
      TWebUserRecord record;
      record.VisitorId = visitorId;
      auto entry = std::make_unique<TWebUserPack>();
      entry->Record = record;
      entry->State = kWebUserOnline;
      entry->DisplayName = std::to_string(visitorId);
      // Add decides who owns the entry: if it succeeds the pointer is released to the registry,
      // otherwise the unique_ptr frees the entry at the end of the block.
      if (webUsers.Add(entry.get())) {
        static_cast<void>(entry.release()); // the registry's owner frees it at exit
      }
    }
  }
  // Looked up again because the entry may have been added just now, or not at all, as for the own
  // id. The name from the record is preferred, and the display name fills in when that is empty.
  const TWebUserPack *visitor = FindWebUser(webUsers, visitorId);
  if (visitor == nullptr) {
    return nullptr;
  }
  *name = !visitor->Record.Name.empty() ? visitor->Record.Name : visitor->DisplayName;
  const auto members = MakeChatMembers({visitorId, OwnId()});
  // Without a valid member list there is no window, and null goes back to the caller.
  TChatingForm *form = members ? WindowFor(*members) : nullptr;
  if (form != nullptr) {
    form->SetWebChat(true);
  }
  return form;
}

// True means that the sender's kind is settled, even if no window could be had and nothing was
// started. False is returned only for a sender who is neither a contact nor a visitor, and tells
// the caller to keep the invitation.
bool TMediaClient::RouteInvite(std::int32_t senderId, const TChatMembers &members,
                               bool soundAndFlash, const TInviteStart &start) {
  TUserItem contact;
  if (IsKnownContact(senderId, &contact)) {
    if (TChatingForm *form = WindowFor(members)) {
      // For a contact the visitor flag is false and the chunk size depends on both sides' version
      // texts.
      start(*form, contact.NickName, false, !ChunksFor512(contact));
      AfterInviteWindow(*form, soundAndFlash);
    }
    return true;
  }
  if (senderId >= kFirstVisitorId) {
    std::string name;
    if (TChatingForm *form = VisitorWindow(senderId, &name)) {
      // For a visitor both flags are true: he counts as a visitor and always gets large chunks.
      start(*form, name, true, true);
      AfterInviteWindow(*form, soundAndFlash);
    }
    return true;
  }
  return false;
}

void TMediaClient::HandleVideoInvite(const TVideoInvite &r) {
  const TEndpoint pub = EndpointOf(r.PublicIP, r.PublicPort);
  const TEndpoint local = EndpointOf(r.LocalIP, r.LocalPort);
  // A visitor's camera sends the small picture.
  const bool routed =
      RouteInvite(r.SenderId, r.Members, true,
                  [&](TChatingForm &form, const std::string &name, bool visitor, bool largeChunks) {
                    CreateVideo(true, visitor, largeChunks, pub, local, form, name, r.SenderId);
                  });
  // There is one slot for video, so a second unknown sender replaces the first. The invitation
  // waits there until ReplayPendingInvites is called with this sender's id.
  if (!routed) {
    pendingVideo_ = r;
    AskAboutUser(r.SenderId);
  }
}

void TMediaClient::HandleAudioInvite(const TAudioInvite &r) {
  const TEndpoint pub = EndpointOf(r.PublicIP, r.PublicPort);
  const TEndpoint local = EndpointOf(r.LocalIP, r.LocalPort);
  // Asks for no message sound and no flash, since a waiting voice session has the ring of the call
  // timer.
  const bool routed = RouteInvite(r.SenderId, r.Members, false,
                                  [&](TChatingForm &form, const std::string &name, bool, bool) {
                                    CreateVoice(true, pub, local, form, name, r.SenderId);
                                  });
  if (!routed) {
    pendingVoice_ = r;
    AskAboutUser(r.SenderId);
  }
}

void TMediaClient::HandleScreenInvite(const TScreenInvite &r) {
  TUserItem contact;
  const bool known = IsKnownContact(r.SenderId, &contact);
  // A visitor's invitation is dropped without an answer, while one from another unknown sender is
  // kept below.
  if (!known && r.SenderId >= kFirstVisitorId) {
    return; // no remote desktop with a visitor
  }
  if (!known) {
    // Kept before the size is looked at; the replay comes through this method again and makes that
    // test then.
    pendingScreen_ = r;
    AskAboutUser(r.SenderId);
    return;
  }
  // A screen the viewer could not decode is refused at once.
  if (!ScreenSizeAllowed(r.ScreenWidth, r.ScreenHeight)) {
    // The two ids change places, so the answer goes back to the inviter. The remaining fields keep
    // the defaults of the record.
    TMediaReply no;
    no.ReceiverId = r.SenderId;
    no.SenderId = OwnId();
    Send(cmdScreenReply, no);
    return;
  }
  TChatingForm *form = WindowFor(r.Members);
  if (form == nullptr) {
    return;
  }
  CreateScreen(true, !ChunksFor512(contact), r.ScreenWidth, r.ScreenHeight,
               EndpointOf(r.PublicIP, r.PublicPort), EndpointOf(r.LocalIP, r.LocalPort), *form,
               contact.NickName, r.SenderId);
  AfterInviteWindow(*form, true);
}

namespace {

// A reply is taken only by the inviting side of a session still waiting.
template <class S, class R> void TakeReply(S *s, const R &r) {
  // Drops a reply without a session, one for a session that the peer started, and a repeated one
  // that finds the session already active. A session that has left the registry or has no socket
  // is passed over as well.
  if (s == nullptr || s->Invited != 0 || s->Active != 0 || !s->Registered() ||
      s->Socket() == nullptr) {
    return;
  }
  // Both endpoints are set before Connect, which is the call that uses them. This happens before
  // the answer is looked at, so a refusal passes through here too.
  s->Socket()->SetPeerLocal(TEndpoint{r.LocalIP, r.LocalPort});
  s->Socket()->SetPeerPublic(TEndpoint{r.PublicIP, r.PublicPort});
  s->Socket()->Connect();
  // If the window closed in the meantime, the session is neither accepted nor refused.
  if (s->ChatForm.isNull()) {
    return;
  }
  if (r.Accept != 0) {
    s->Accept();
  } else {
    s->Refuse();
  }
}

} // namespace

void TMediaClient::HandleVideoReply(const TVideoReply &r) {
  TakeReply(FindVideoSessionByPeer(r.SenderId), r);
}

void TMediaClient::HandleAudioReply(const TMediaReply &r) {
  TakeReply(FindAudioSessionByPeer(r.SenderId), r);
}

void TMediaClient::HandleScreenReply(const TMediaReply &r) {
  TakeReply(FindScreenSessionByPeer(r.SenderId), r);
}

namespace {

// A cancel is taken by a session still waiting in its window.
void TakeCancel(TMediaSession *s) {
  // Once a session is active a late cancel is ignored; from then on a stop record ends it.
  if (s != nullptr && !s->ChatForm.isNull() && s->Active == 0) {
    s->Cancel();
  }
}

} // namespace

void TMediaClient::HandleVideoCancel(const TSessionControl &r) {
  TakeCancel(FindVideoSessionByPeer(r.SenderId));
}

void TMediaClient::HandleAudioCancel(const TSessionControl &r) {
  TakeCancel(FindAudioSessionByPeer(r.SenderId));
}

void TMediaClient::HandleScreenCancel(const TSessionControl &r) {
  TakeCancel(FindScreenSessionByPeer(r.SenderId));
}

void TMediaClient::HandleAudioStop(const TSessionControl &r) {
  // Voice stops at once, and only this one session, while a video or screen stop is queued and
  // covers the whole window.
  if (TAudioHandShake *s = FindAudioSessionByPeer(r.SenderId)) {
    s->Stop(r.SenderId);
  }
}

void TMediaClient::HandleVideoStop(const TSessionControl &r) {
  // The sender only serves to find the window; all video sessions of that window are then stopped.
  QueueWindowStop(FindVideoSessionByPeer(r.SenderId), r.SenderId, &TMediaClient::StopWindowVideo);
}

void TMediaClient::HandleScreenStop(const TSessionControl &r) {
  QueueWindowStop(FindScreenSessionByPeer(r.SenderId), r.SenderId, &TMediaClient::StopWindowScreen);
}

void TMediaClient::QueueWindowStop(TMediaSession *s, std::int32_t senderId,
                                   void (TMediaClient::*stop)(TChatingForm &, std::int32_t)) {
  if (s == nullptr || s->ChatForm.isNull()) {
    return;
  }
  // The window stops its sessions from its own turn of the event loop.
  QPointer<TChatingForm> form = s->ChatForm;
  // Captures the window and not the session, which may be freed before the queued call runs. The
  // QPointer turns null if the window goes first, and then nothing is stopped.
  Queue([this, form, senderId, stop] {
    if (!form.isNull()) {
      (this->*stop)(*form, senderId);
    }
  });
}

// The sender's id is there only to fit the signature that QueueWindowStop calls; each session is
// stopped with its own PeerId.
void TMediaClient::StopWindowVideo(TChatingForm &form, std::int32_t /*senderId*/) {
  StopWindowSessions(core_.Globals().VideoSessions, form);
}

void TMediaClient::StopWindowScreen(TChatingForm &form, std::int32_t /*senderId*/) {
  StopWindowSessions(core_.Globals().ScreenSessions, form);
}

void TMediaClient::StopWindowSessions(ThreadSafeRegistry<TEndableSession> &registry,
                                      TChatingForm &form) {
  for (TMediaSession *s : SessionsOf(registry, &form)) {
    // Stopping one session may remove others from the registry, so each pointer in the list is
    // checked again before it is used.
    if (registry.Contains(s)) {
      s->Stop(s->PeerId);
    }
  }
}

void TMediaClient::HandleVideoFormat(const TVideoFormat &r) {
  TVideoHandShake *s = FindVideoSessionByPeer(r.SenderId);
  if (s == nullptr || s->ChatForm.isNull()) {
    return;
  }
  // The header comes from the peer, so it has to parse and pass the size test before it is stored
  // or the codec is opened with it.
  const auto header = ParseBitmapInfoHeader(r.CaptureHeader.data(), r.CaptureHeader.size());
  if (!header || !PictureSizeOk(header->biWidth, header->biHeight)) {
    qDebug() << "a capture format of an unusable size was ignored";
    return;
  }
  // Stored even while there is no codec, so the format is on hand when one is opened later.
  MediaOf(*s->ChatForm).PeerFormat = r.CaptureHeader;
  s->PeerFormatCame = true;
  // A codec that exists already is opened again at the peer's size; none is created here.
  if (videoCodec_ != nullptr) {
    videoCodec_->Open(header->biWidth, header->biHeight, kFrameRate);
  }
}

// ---- kept invitations ----

void TMediaClient::ReplayVideoAndVoice(std::int32_t userId) {
  // The slot is emptied before the handler runs, because the handler fills it again if the sender
  // is still unknown; a reset afterwards would throw that invitation away. The copy is needed
  // since the reset destroys the original.
  if (pendingVideo_ && pendingVideo_->SenderId == userId) {
    const TVideoInvite r = *pendingVideo_;
    pendingVideo_.reset();
    HandleVideoInvite(r);
  }
  // Voice comes after video, so when both were kept for one window and the video session has been
  // registered, CreateVoice refuses the voice one with a prompt.
  if (pendingVoice_ && pendingVoice_->SenderId == userId) {
    const TAudioInvite r = *pendingVoice_;
    pendingVoice_.reset();
    HandleAudioInvite(r);
  }
}

void TMediaClient::ReplayScreen(std::int32_t userId) {
  // Invitations kept from other users stay where they are.
  if (pendingScreen_ && pendingScreen_->SenderId == userId) {
    const TScreenInvite r = *pendingScreen_;
    pendingScreen_.reset();
    HandleScreenInvite(r);
  }
}

// Replays what was kept from this user: video, voice, a file offer, then remote desktop. Without
// anything kept, the video, voice and screen steps do nothing.
void TMediaClient::ReplayPendingInvites(std::int32_t userId) {
  ReplayVideoAndVoice(userId);
  FileTransfers().ReplayKeptOffer(userId);
  ReplayScreen(userId);
}

} // namespace zarvelin
