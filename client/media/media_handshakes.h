#pragma once
// The peer media sessions of one client and their handshakes over the
// server link: video (TVideoHandShake), voice (TAudioHandShake) and remote
// desktop (TReostHandShake), and TMediaClient, the client's media context
// that owns them, the video codec, the socket the capture sends through and
// the invitations that wait for an unknown sender.
//
// A session belongs to one chat window and owns one media socket
// (TMySocket). It enters its registry (AudioSessions, VideoSessions,
// ScreenSessions of the client's globals) as soon as it is created, writes
// its invitation box into the window's view and goes on with the steps that
// need the socket's endpoints once the socket's registration has ended,
// succeeded or not: nothing waits. It holds its window through a guarded
// reference: a window that is gone makes the steps that write to it do
// nothing. Every end (Accept's peer refused, Refuse, Cancel, Stop) takes the
// session out of its registry first, marks its box and frees it (the object
// itself goes on the next turn of the event loop, never under its own
// callbacks).
//
// Links of the invitation boxes ("VHAccept_" + id and the others) reach the
// session through TMediaClient::ActionLink; the server's records through
// the thirteen handlers Register puts on the link's dispatch table.
//
// Nothing is process-wide: two clients in one process each have their
// TMediaClient over their own session core and chat services.
//
// Thread: UI thread, except CurrentVideoSocket (any thread, under a lock).
#include "client/chat/chat_form_services.h"
#include "client/chat/chat_links.h"
#include "client/media/media_session_hooks.h"
#include "client/media/my_socket.h"
#include "shared/base/clock.h"
#include "shared/protocol/media_session_records.h"
#include "shared/protocol/packet.h"

#include <QObject>
#include <QPointer>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zarvelin {

class TChatFileTransfers;
class TTransferThread;
class TChatingForm;
class TDispatchTable;
class TFileTransferClient;
class TMediaClient;
class TMediaPort;
class TRemoteDesktop;
class TSessionCore;
class TZarvelinXVIDClass;
class UiDispatcher;

// Texts the sessions show.
inline constexpr const char *kVideoTwiceText = "当前对话窗口已经打开了网络摄像机功能！";
inline constexpr const char *kVoiceTwiceText = "当前对话窗口已经打开了音频对话功能！";
inline constexpr const char *kVoiceBesideVideoText = "当前对话窗口已经打开了音频视频对话功能！";
inline constexpr const char *kScreenTwiceText = "当前对话窗口已经打开了远程桌面功能！";
inline constexpr const char *kSessionPromptCaption = "提示";
inline constexpr const char *kCaptureErrorText = "打开视频捕获设备时出错。";
inline constexpr const char *kRecorderErrorText = "打开音频输入设备时出错。";
inline constexpr const char *kPlayerErrorText = "打开音频输出设备时出错。";
inline constexpr const char *kRatePrefix = "本地网络速度：";

enum class TMediaKind { Video, Voice, Screen };

// The session id: "V" (video, remote desktop) or "A" (voice), the peer id,
// "_" and the tick count taken as an unsigned number.
std::string MakeSessionId(TMediaKind kind, std::int32_t peerId, std::uint32_t tick);

// What a link of a session box asks for: the session's kind and the step.
enum class TSessionStep { Accept, Refuse, Cancel, Stop };
struct TSessionLink {
  TMediaKind Kind;
  TSessionStep Step;
};
// Nothing for a word that is not a session box's.
std::optional<TSessionLink> SessionLinkOf(ChatLinkWord word);

// What is common to the three kinds.
class TMediaSession : public TEndableSession, public TChatFormTask {
public:
  ~TMediaSession() override;
  TMediaSession(const TMediaSession &) = delete;
  TMediaSession &operator=(const TMediaSession &) = delete;

  TMediaKind Kind() const { return kind_; }
  std::uint8_t Invited = 0; // 1 on the invited side
  std::int32_t PeerId = 0;
  std::string PeerName;
  QPointer<TChatingForm> ChatForm; // guarded: null once the window is gone
  std::string SessionId;
  std::uint8_t Active = 0;
  bool LargeChunks = true;
  std::string ImageElementId() const { return "Image_" + SessionId; }
  std::string ActionElementId() const { return "Action" + SessionId; }
  TMySocket *Socket() const { return socket_.get(); }
  // The socket's registration has ended (the later creation steps ran).
  bool Registered() const { return registrationEnded_; }
  bool Ended() const { return ended_; }

  virtual void Accept() = 0;
  // The invited side refuses (the reply goes out) or the inviting side
  // reads the peer's refusal.
  void Refuse();
  // The inviting side withdraws (the cancel goes out once the invitation
  // has), or the invited side reads the peer's cancel.
  void Cancel();
  virtual void Stop(std::int32_t stopperId) = 0;
  // Active: Stop with the own id; invited: Refuse; else Cancel.
  void EndSession() override;
  // The socket's rate: Label14 of the window.
  void ShowRate(const std::string &rateText);

  // TChatFormTask.
  const TChatingForm *OwnerChatForm() const override { return owner_; }

protected:
  TMediaSession(TMediaClient &client, TMediaKind kind);

  // Builds the socket (its registration starts) and runs AfterRegistration
  // once it has ended; the peer's endpoints are set first.
  void MakeSocket(const TEndpoint &peerPublic, const TEndpoint &peerLocal);
  // The kind's own records: the inviting side's invitation, with the
  // socket's endpoints, and the invited side's reply.
  virtual void SendInvitation() = 0;
  virtual void SendReply(bool accept) = 0;
  // Runs `step` after `ms` on the client's timers, unless the session ended
  // meanwhile.
  void After(Millis ms, std::function<void()> step);

  // The box and lines in the window's view (nothing once it is gone).
  void WriteBox(const QString &textHtml, const char *picture);
  void SetActionHtml(const QString &html);
  void Mark(const char *word);
  void SetImage(const char *picture);
  void Line(const char *picture, const QString &text, bool accepted);
  void LineWithoutName(const char *picture, const char *text);
  QString NameHtml() const;
  // The invitation box: accept or refuse on the invited side, cancel on the
  // inviting side.
  void WriteInvitation();
  // The window's labels (video and voice): answer or cancel while waiting,
  // end while running; `label4` (video) shows the peer's camera label.
  void ShowLabels(bool running, std::optional<bool> label4 = std::nullopt);
  // The line saying the peer accepted (on the inviting side).
  void AcceptedLine();
  // The first accept steps of video and voice: false when the session
  // cannot accept (ended, active already, or its window gone); else the
  // microphone is chosen and the inviting side's report timer runs.
  bool BeginAccept();
  // The session report (video and voice), kReportDelayMs after the accept
  // on the inviting side.
  void StartReportTimer();
  void SendSessionReport();
  // The recorder and player of the voice part (when the user has audio).
  void OpenVoiceDevices(TChatingForm &form);
  // Ends the other sessions of `registry` still in it; with `activeOnly`
  // only the active ones.
  void EndOthers(ThreadSafeRegistry<TEndableSession> &registry, bool activeOnly);
  // The stopping side's stop record, or the line naming the peer who
  // stopped; the box is marked ended.
  void AnnounceStop(std::int32_t stopperId);

  // Leaves the registry; false when it was not there (ended already).
  bool LeaveRegistry();
  // Another video or voice session of `form` is still registered.
  bool WindowKeepsMediaSession(const TChatingForm &form) const;
  // The end of the session: its socket stops sending now, the object goes
  // on the next turn.
  void Free();

  ThreadSafeRegistry<TEndableSession> &Registry() const;
  std::int32_t OwnId() const;

  TMediaClient &client_;
  TMediaKind kind_;
  const TChatingForm *owner_ = nullptr;
  std::shared_ptr<TMySocket> socket_;
  bool registrationEnded_ = false;
  bool boxWritten_ = false;
  bool ended_ = false;
  TimerId reportTimer_ = 0;
  std::vector<TimerId> stepTimers_;
  // Shared with the socket's callbacks and timer steps: false once ended.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

private:
  // The invited side connects, the inviting side invites; the window gets
  // the box (unless written already) and, for video and voice, its labels.
  void AfterRegistration();
};

class TVideoHandShake final : public TMediaSession {
public:
  // Create: see TMediaClient::CreateVideo.
  TVideoHandShake(TMediaClient &client);
  bool SmallPicture = false;
  // The peer's own capture format (168) reached this session; the accept
  // step's default must not replace it.
  bool PeerFormatCame = false;

  void Accept() override;
  void Stop(std::int32_t stopperId) override;
  // The session report, 20 s after acceptance on the inviting side.
  void SendVideoSessionReport() { SendSessionReport(); }

private:
  friend class TMediaClient;
  void Start(const TEndpoint &peerPublic, const TEndpoint &peerLocal);
  void SendInvitation() override;
  void SendReply(bool accept) override;
  void AcceptAfterReply();
  void AcceptAfterFormat();
  void SendFormat();
};

class TAudioHandShake final : public TMediaSession {
public:
  explicit TAudioHandShake(TMediaClient &client);

  void Accept() override;
  void Stop(std::int32_t stopperId) override;
  void SendAudioSessionReport() { SendSessionReport(); }

private:
  friend class TMediaClient;
  void Start(const TEndpoint &peerPublic, const TEndpoint &peerLocal);
  void SendInvitation() override;
  void SendReply(bool accept) override;
};

class TReostHandShake final : public TMediaSession {
public:
  explicit TReostHandShake(TMediaClient &client);
  std::int32_t ScreenWidth = 0;
  std::int32_t ScreenHeight = 0;

  void Accept() override;
  void Stop(std::int32_t stopperId) override;

private:
  friend class TMediaClient;
  void Start(const TEndpoint &peerPublic, const TEndpoint &peerLocal);
  void SendInvitation() override;
  void SendReply(bool accept) override;
};

struct TMediaClientConfig {
  TSessionCore *Core = nullptr;        // required: globals, user, settings, link
  TChatFormServices *Chat = nullptr;   // required: the chat windows' services
  TMediaSessionHooks *Hooks = nullptr; // none: the media path does nothing
  const Clock *Time = nullptr;         // none: Chat->TickClock, else the system clock
  TimerService *Timers = nullptr;      // none: Chat->Timers, else the core's timers
  UiDispatcher *Ui = nullptr;          // none: the core's dispatcher
  // Makes each session's datagram port; none: a real UDP port on Ui.
  std::function<std::unique_ptr<TMediaPort>()> MakePort;
  // A camera exists (the capture header is sent); none: the core's device
  // query.
  std::function<bool()> HasCamera;
};

class TMediaClient final : public TChatFormMedia {
public:
  static constexpr Millis kCallTimerMs = 2000;
  static constexpr Millis kReportDelayMs = 20000;
  static constexpr Millis kRelayedReportDelayMs = 1000;
  static constexpr Millis kReplyPauseMs = 50;
  static constexpr Millis kFormatPauseMs = 1000;
  static constexpr int kFrameRate = 15;

  explicit TMediaClient(TMediaClientConfig config);
  // Ends every session still running (without sending) and frees them.
  ~TMediaClient() override;
  TMediaClient(const TMediaClient &) = delete;
  TMediaClient &operator=(const TMediaClient &) = delete;

  // The thirteen handlers on the link's table, and the five of the file
  // transfers.
  void Register(TDispatchTable &table);

  // ---- TChatFormMedia: the chat window's buttons ----
  void StartVideo(TChatingForm &form, const TChatPeer &peer, bool largeChunks) override;
  void StartVoice(TChatingForm &form, const TChatPeer &peer) override;
  void StartRemoteDesktop(TChatingForm &form, const TChatPeer &peer, bool largeChunks) override;
  // Creates the sending transfer of the window's "send file" command.
  void SendFile(TChatingForm &form, const TChatPeer &peer, const std::filesystem::path &path,
                bool largeChunks) override;
  // One picture of a message the window has sent, as a picture transfer.
  void SendPicture(TChatingForm &form, const TChatPeer &peer, const TPictureSlot &slot,
                   bool largeChunks) override;
  // A link of a session box was clicked in a window's view.
  void ActionLink(ChatLinkWord word, const QString &id);
  // Session words to ActionLink, the TF words to the file transfers.
  void ActionLinkClicked(TChatingForm &form, ChatLinkWord word, const QString &id) override;
  // The window's Label3 (accept) and Label15 (refuse, cancel or end).
  void Label3Click(TChatingForm &form);
  void Label15Click(TChatingForm &form);

  // ---- Creation (also used by the invite handlers) ----
  TVideoHandShake *CreateVideo(bool invited, bool smallPicture, bool largeChunks,
                               const TEndpoint &peerPublic, const TEndpoint &peerLocal,
                               TChatingForm &form, const std::string &peerName,
                               std::int32_t peerId);
  TAudioHandShake *CreateVoice(bool invited, const TEndpoint &peerPublic,
                               const TEndpoint &peerLocal, TChatingForm &form,
                               const std::string &peerName, std::int32_t peerId);
  TReostHandShake *CreateScreen(bool invited, bool largeChunks, std::int32_t screenWidth,
                                std::int32_t screenHeight, const TEndpoint &peerPublic,
                                const TEndpoint &peerLocal, TChatingForm &form,
                                const std::string &peerName, std::int32_t peerId);

  // ---- Lookups (each under its registry's lock, first in list order) ----
  TVideoHandShake *FindVideoSession(const std::string &id) const;  // ignoring case
  TAudioHandShake *FindAudioSession(const std::string &id) const;  // ignoring case
  TReostHandShake *FindScreenSession(const std::string &id) const; // exact
  TVideoHandShake *FindVideoSessionByPeer(std::int32_t peerId) const;
  TAudioHandShake *FindAudioSessionByPeer(std::int32_t peerId) const;
  TReostHandShake *FindScreenSessionByPeer(std::int32_t peerId) const;

  // ---- Server records ----
  void HandleVideoInvite(const TVideoInvite &r);
  void HandleVideoReply(const TVideoReply &r);
  void HandleVideoCancel(const TSessionControl &r);
  void HandleVideoStop(const TSessionControl &r);
  void HandleVideoFormat(const TVideoFormat &r);
  void HandleAudioInvite(const TAudioInvite &r);
  void HandleAudioReply(const TMediaReply &r);
  void HandleAudioCancel(const TSessionControl &r);
  void HandleAudioStop(const TSessionControl &r);
  void HandleScreenInvite(const TScreenInvite &r);
  void HandleScreenReply(const TMediaReply &r);
  void HandleScreenCancel(const TSessionControl &r);
  void HandleScreenStop(const TSessionControl &r);

  // The window's side of the peer's stop (queued from 166 and 179): Stop
  // with the sender's id for each such session of the window.
  void StopWindowVideo(TChatingForm &form, std::int32_t senderId);
  void StopWindowScreen(TChatingForm &form, std::int32_t senderId);

  // ---- File transfers ----
  // The client's transfers (their registry entries are FileTransfers of the
  // globals), with the own id and name of the session brought up to date.
  TFileTransferClient &FileTransfers();
  TChatFileTransfers &ChatFileTransfers() { return *chatFiles_; }

  // ---- Invitations from senders not known yet ----
  const std::optional<TVideoInvite> &PendingVideoInvite() const { return pendingVideo_; }
  const std::optional<TAudioInvite> &PendingVoiceInvite() const { return pendingVoice_; }
  const std::optional<TScreenInvite> &PendingScreenInvite() const { return pendingScreen_; }
  // The contact-added path: the kept invitations of `userId` fed back to
  // their handlers, video and voice first, then the kept file offer, then
  // remote desktop; each slot replayed is emptied.
  void ReplayVideoAndVoice(std::int32_t userId);
  void ReplayScreen(std::int32_t userId);
  void ReplayPendingInvites(std::int32_t userId);

  // ---- The client's media state ----
  // The socket of the video session accepted last; empty after its Stop.
  // Any thread.
  std::shared_ptr<TMySocket> CurrentVideoSocket() const;
  // The video codec of the video chat; null when none is open. UI thread.
  TZarvelinXVIDClass *VideoCodec() const { return videoCodec_.get(); }
  // The widgets of a window's video panels, and its picture formats.
  struct TWindowMedia {
    TChatMediaPanel Panel;
    std::array<std::uint8_t, kCaptureHeaderSize> PeerFormat{};
    std::array<std::uint8_t, kCaptureHeaderSize> OwnCaptureHeader{};
    int VideoFrameCount = 0;
    bool ShowInfoPanels = true;
  };
  const TWindowMedia *WindowMedia(const TChatingForm *form) const;
  // Sessions created and not yet freed (the objects, not the registries).
  std::size_t LiveSessions() const { return owned_.size(); }
  // The ring timer (CallTimer) runs.
  bool CallTimerRunning() const { return callTimer_ != 0; }
  TMediaSessionHooks &Hooks() { return *hooks_; }
  // The remote desktop's media context of this client.
  TRemoteDesktop &RemoteDesktop() { return *remote_; }

  // ---- For the sessions ----
  TSessionCore &Core() { return core_; }
  TChatFormServices &Chat() { return chat_; }
  TimerService &Timers() { return *timers_; }
  const Clock &Time() const { return *time_; }
  std::int32_t OwnId() const;
  bool HasCamera() const;
  // One whole packet through the chat services' sender.
  template <WireRecord R> void Send(std::uint8_t code, const R &record);
  void SendRaw(std::vector<std::uint8_t> packet);
  TWindowMedia &MediaOf(TChatingForm &form);
  void SetPanel(TChatingForm &form, const std::function<void(TChatMediaPanel &)> &change);
  void SetShowInfoPanels(TChatingForm &form, bool show);
  std::unique_ptr<TMediaPort> MakePort();
  UiDispatcher &Ui();
  // Takes ownership of a new session.
  template <class S> S *Adopt(std::unique_ptr<S> session) {
    S *raw = session.get();
    owned_.push_back(std::move(session));
    return raw;
  }
  // The session leaves: freed on the next turn.
  void Release(TMediaSession *session);
  void StartCallTimer();
  void CloseVideoCodec();
  bool OpenVideoCodec(int width, int height);
  void SetCurrentVideoSocket(std::shared_ptr<TMySocket> socket);
  // No voice and no video session is active: the recorder and player stop.
  void StopVoiceWhenIdle();
  // Queues `fn` on the event loop (never under the caller's stack).
  void Queue(std::function<void()> fn);

private:
  bool IsKnownContact(std::int32_t userId, TUserItem *out) const;
  bool ChunksFor512(const TUserItem &contact) const;
  TChatingForm *WindowFor(const TChatMembers &members);
  void AfterInviteWindow(TChatingForm &form, bool soundAndFlash);
  // Starts an invited session in its window: `visitor` for a web visitor's,
  // `largeChunks` the chunk size the sender can take.
  using TInviteStart = std::function<void(TChatingForm &form, const std::string &peerName,
                                          bool visitor, bool largeChunks)>;
  // An invitation of a contact goes to the window of the members it names,
  // one of a web visitor to the visitor's window (sound and flash as asked);
  // false: the sender is not known yet.
  bool RouteInvite(std::int32_t senderId, const TChatMembers &members, bool soundAndFlash,
                   const TInviteStart &start);
  // The peer's stop of `s` reaches its window on the next turn.
  void QueueWindowStop(TMediaSession *s, std::int32_t senderId,
                       void (TMediaClient::*stop)(TChatingForm &, std::int32_t));
  void StopWindowSessions(ThreadSafeRegistry<TEndableSession> &registry, TChatingForm &form);
  // The web-visitor case of an invitation; the window or nullptr.
  TChatingForm *VisitorWindow(std::int32_t visitorId, std::string *name);
  void AskAboutUser(std::int32_t userId);
  void CallTimerTick();
  void MakeFileTransfers();

  TMediaClientConfig config_;
  TSessionCore &core_;
  TChatFormServices &chat_;
  std::unique_ptr<TMediaSessionHooks> ownHooks_;
  TMediaSessionHooks *hooks_ = nullptr;
  const Clock *time_ = nullptr;
  TimerService *timers_ = nullptr;
  std::unique_ptr<QObject> context_; // queued calls die with it
  std::vector<std::unique_ptr<TMediaSession>> owned_;
  std::vector<std::unique_ptr<TMediaSession>> dying_; // freed on the next turn
  std::map<const TChatingForm *, TWindowMedia> windows_;
  std::unique_ptr<TZarvelinXVIDClass> videoCodec_;
  std::unique_ptr<TRemoteDesktop> remote_;
  mutable std::mutex currentMu_;
  std::shared_ptr<TMySocket> currentVideoSocket_;
  std::optional<TVideoInvite> pendingVideo_;
  std::optional<TAudioInvite> pendingVoice_;
  std::optional<TScreenInvite> pendingScreen_;
  TimerId callTimer_ = 0;
  std::unique_ptr<TChatFormDialogs> ownFileDialogs_; // when the services have none
  // The file transfers' own thread (their sockets, slots and disk); it
  // outlives files_, which flushes it when it goes.
  std::unique_ptr<TTransferThread> transferThread_;
  std::unique_ptr<TFileTransferClient> files_;
  std::unique_ptr<TChatFileTransfers> chatFiles_; // goes before files_
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

template <WireRecord R> void TMediaClient::Send(std::uint8_t code, const R &record) {
  SendRaw(BuildClientPacket(code, record));
}

} // namespace zarvelin
