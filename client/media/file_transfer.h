#pragma once
// The file transfer engine: TTransmitFile, one transfer on one side, and
// TFileTransferClient, the transfers of one running client (the
// FileTransfers registry, the handlers of the file records, the stall
// timer and the kept file offer).
//
// The receiver drives a transfer: up to 20 slots each request the chunks of
// one 19,500-byte block one after the other (a request names the next
// offset), check each chunk's digest, write it at its offset into the
// temporary file Cache/<key> and take the next block when theirs is done.
// A slot that has had no chunk for over 3000 ms asks again. The sender
// answers each request from the block it read into the slot's buffer.
// Control records go over the server link; chunks and requests over the
// transfer's own media link.
//
// Nothing here knows Qt or the chat window's widgets: the engine talks to
// a packet sender, a link factory, the clock and timer service, a file
// layer and, per transfer, a TFileTransferWindow (the chat view's element
// updates, the save dialog, the resume question and message boxes).
//
// Thread: with a transfer thread (TFileTransferOptions::Engine), the data
// path runs there: each transfer's link (its socket's timers and the
// hand-off of what it receives), the slots, requests and chunks, their
// digests, the positional reads and writes, the resume notes of a running
// transfer and the stall timer. The UI thread keeps what a person sees and
// does: the offer and its answer (save dialog, resume question), accept,
// refuse, cancel and interrupt (posted to the transfer thread in order),
// progress (posted, at most every 250 ms) and the end. Without one (tests
// on a manual clock), everything runs on the calling thread. TMoveFile
// runs on its own thread (move_file.h), gets the transfer by shared
// ownership and posts its results back through the UiDispatcher.
#include "client/media/file_transfer_io.h"
#include "client/media/my_socket.h"
#include "client/session/client_globals.h"
#include "shared/base/clock.h"
#include "shared/protocol/file_transfer_records.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zarvelin {

class UiDispatcher;
class TFileTransferClient;
class TTransferThread;

inline constexpr int kFileSlots = 20;
inline constexpr std::int32_t kFileBlockSize = 19500;
inline constexpr Millis kTransmitFilesTimerMs = 3000;
inline constexpr Millis kFileProgressMs = 250;
inline constexpr std::int64_t kMaxTransferSize = 2147483647;
inline constexpr std::int64_t kDefaultMaxPictureSize = 10485760;
// Pictures received at once, from one peer and in all; more are refused.
inline constexpr std::size_t kMaxPicturesPerPeer = 20;
inline constexpr std::size_t kMaxPicturesInAll = 60;

// Texts of the boxes and questions that tests and the chat window share.
inline constexpr const char *kSameTransferRunning = "有一个相同的文件传输任务正在运行！";
inline constexpr const char *kResumeQuestion =
    "此文件在上次传输时被中断，是否使用断点续传方式接收？";
inline constexpr const char *kFileTooLargeToSend = "文件超过2GB，无法发送！";

// The chat window of a transfer, as the engine sees it. UI thread.
class TFileTransferWindow {
public:
  virtual ~TFileTransferWindow() = default;
  // The chat view.
  virtual void SetInnerHtml(const std::string &id, const std::string &html) = 0;
  virtual void SetAttribute(const std::string &id, const std::string &name,
                            const std::string &value) = 0;
  virtual void SetWidthStyle(const std::string &id, const std::string &value) = 0;
  virtual void AppendHtml(const std::string &html) = 0;
  // A path a "File://" link of this view may open (a finished target and
  // its folder).
  virtual void RegisterOpenablePath(const std::filesystem::path &path) { (void)path; }
  // The save dialog: `suggested` as the file name, `defaultSuffix` the
  // offered name's extension. Nothing when the user cancels.
  virtual std::optional<std::filesystem::path> AskSavePath(const std::filesystem::path &suggested,
                                                           const std::string &defaultSuffix) = 0;
  // kResumeQuestion, caption "提示", Yes and No: true for Yes.
  virtual bool AskResume() = 0;
  // A box with the caption "错误" and the error icon.
  virtual void ShowError(const std::string &text) = 0;
  // A box with the caption "提示" and the information icon.
  virtual void ShowInformation(const std::string &text) = 0;
  // The member set of the window's conversation (carried by an offer).
  virtual TChatMembers Members() const = 0;
  // The chat window this view belongs to, for the window's close prompt;
  // nullptr when none.
  virtual const TChatingForm *OwnerChatForm() const { return nullptr; }
  // Escapes text and paths for the view (ChatTextToHtml, ChatPathToHtml).
  virtual std::string TextToHtml(const std::string &text) const;
  virtual std::string PathToHtml(const std::string &path) const;
};

// The media link of one transfer (its own TMySocket in production). The
// transfer thread (the calling thread without one).
class TFileLink {
public:
  virtual ~TFileLink() = default;
  virtual void SetPeerEndpoints(const TEndpoint &local, const TEndpoint &pub) = 0;
  // Starts hole punching toward the peer endpoints.
  virtual void Connect() = 0;
  // Runs `fn` once the link knows its own endpoints (at once when it does;
  // also when registration failed).
  virtual void WhenReady(std::function<void()> fn) = 0;
  virtual TEndpoint OwnLocal() const = 0;
  virtual TEndpoint OwnPublic() const = 0;
  virtual bool SendFileChunk(std::span<const std::uint8_t> body) = 0;
  virtual bool SendFileChunkSmall(std::span<const std::uint8_t> body) = 0;
  virtual bool SendFileAck(std::span<const std::uint8_t> body) = 0;
};

// Makes the link to `peerId`; what arrives on it goes to `sink`.
using TFileLinkFactory =
    std::function<std::unique_ptr<TFileLink>(std::int32_t peerId, TMediaSink *sink)>;

// [FileTransfer] of the settings, read on the UI thread.
struct TFileTransferSettings {
  std::string SaveFilePath;
  bool IsVirus = false;
  std::string VirusSoft;
  // Pictures of messages arrive unasked: larger ones are refused. 0 or
  // less: the default.
  std::int64_t MaxPictureSize = kDefaultMaxPictureSize;
};

// Who sent an offer, as the client's contacts and windows know it.
struct TOfferPeer {
  TFileTransferWindow *Window = nullptr;
  std::string SenderName;
  bool LargeChunks = true;
  // The sender is known but the offer has nowhere to go: dropped, not kept.
  bool Ignore = false;
};

enum class TransferState { Offered, Running, Finished, Ended };

struct TFileSlot {
  std::int32_t BlockStart = 0;
  std::int32_t Current = 0;
  std::int32_t BlockEnd = 0;
  Millis LastActivity = 0;
  bool HadActivity = false; // a slot that never had a chunk counts as stalled
  // Sender: the block held in Buffer (start, end); -1 when none.
  std::int32_t BufferStart = -1;
  std::int32_t BufferEnd = -1;
  std::vector<std::uint8_t> Buffer; // 19,500 bytes once used
};

// One transfer on one side. Created and freed by TFileTransferClient; held
// by shared ownership so that a running mover keeps it valid.
class TTransmitFile final : public TEndableSession,
                            public TChatFormTask,
                            public TMediaSink,
                            public std::enable_shared_from_this<TTransmitFile> {
public:
  struct Params {
    bool Receiving = false;
    std::int32_t SenderId = 0;
    std::string SenderName;
    std::int32_t ReceiverId = 0;
    std::string ReceiverName;
    std::string LocalPath; // sender: the file; receiver: the offered name
    TFileTransferWindow *Window = nullptr;
    TEndpoint PeerLocal;
    TEndpoint PeerPublic;
    std::int64_t FileSize = 0;
    std::string FileKey;
    std::string TaskId;
    bool LargeChunks = true;
    bool PictureMode = false;
  };

  TTransmitFile(TFileTransferClient &client, Params params);
  ~TTransmitFile() override;
  TTransmitFile(const TTransmitFile &) = delete;
  TTransmitFile &operator=(const TTransmitFile &) = delete;

  // ---- Operations (UI thread) ----
  void Start();
  void Refuse();
  void Cancel();
  void Interrupt(std::int32_t byUserId);
  void EndTransfer();
  void EndSession() override { EndTransfer(); }
  // TChatFormTask: the chat window of the transfer's view.
  const TChatingForm *OwnerChatForm() const override {
    return p_.Window != nullptr ? p_.Window->OwnerChatForm() : nullptr;
  }
  void RequestChunk(std::int64_t current, std::int32_t blockEnd, int slot);
  void SendChunk(std::int32_t blockStart, std::int64_t offset, int slot, std::int32_t blockEnd);
  void ShowProgress();
  // `moved`: the receiver's temporary file reached the target.
  void ShowCompletion();
  void WriteInvitation();

  // ---- Fields ----
  const std::string &LocalPath() const { return p_.LocalPath; }
  const std::filesystem::path &TargetPath() const { return targetPath_; }
  std::int64_t FileSize() const { return p_.FileSize; }
  const std::string &FileKey() const { return p_.FileKey; }
  const std::string &TaskId() const { return p_.TaskId; }
  std::int32_t SenderId() const { return p_.SenderId; }
  std::int32_t ReceiverId() const { return p_.ReceiverId; }
  const std::string &SenderName() const { return p_.SenderName; }
  const std::string &ReceiverName() const { return p_.ReceiverName; }
  bool Receiving() const { return p_.Receiving; }
  bool Running() const { return running_.load(); }
  bool Finished() const { return finished_.load(); }
  bool PictureMode() const { return p_.PictureMode; }
  bool LargeChunks() const { return p_.LargeChunks; }
  bool MoverStarted() const { return moverStarted_.load(); }
  bool Freed() const { return freed_.load(); }
  std::int64_t BytesDone() const { return bytesDone_.load(); }
  std::int64_t SpeedBase() const { return speedBase_.load(); }
  std::int64_t ResumePosition() const { return resumePosition_.load(); }
  std::int64_t AllocatedEnd() const { return allocatedEnd_; }
  int SlotCount() const { return slotCount_; }
  const TFileSlot &Slot(int slot) const { return slots_[slot - 1]; }
  TFileTransferWindow *Window() const { return p_.Window; }
  std::int32_t PeerId() const { return p_.Receiving ? p_.SenderId : p_.ReceiverId; }
  TFileLink *Link() const { return link_.get(); }
  // The element ids of the box.
  std::string ImageId() const { return p_.PictureMode ? p_.TaskId : "Image_" + p_.TaskId; }
  std::string PercentId() const { return "Percent_" + p_.TaskId; }
  std::string CompletedId() const { return "Completed_" + p_.TaskId; }
  std::string UndoneId() const { return "Undone_" + p_.TaskId; }
  std::string ActionId() const { return "Action" + p_.TaskId; }
  std::filesystem::path TempPath() const;

  // ---- Datagrams of the transfer's own link (TMediaSink) ----
  void FileChunk(std::span<const std::uint8_t> body) override;
  void FileChunkSmall(std::span<const std::uint8_t> body) override;
  void FileAck(std::span<const std::uint8_t> body) override;

  // ---- Used by TFileTransferClient and TMoveFile ----
  // Sending side: opens the file, makes key and task id (unless a
  // picture), sends the offer once the link is ready. The error text when
  // the file cannot be opened.
  std::optional<std::string> OpenAndOffer();
  // Makes the link on the transfer thread (the factory's settings read
  // now).
  void CreateLink();
  void SetFinished() { finished_ = true; }
  // The peer's endpoints from its acceptance; the link then punches toward
  // them.
  void SetPeerEndpointsAndConnect(const TEndpoint &local, const TEndpoint &pub);
  // The window closed or the client logs out while the mover runs: the
  // completion frees the transfer without touching the window.
  void DetachWindow() { p_.Window = nullptr; }
  bool EndRequested() const { return endRequested_; }
  void MarkEndRequested() { endRequested_ = true; }
  // Mover thread: closes the temporary file.
  void CloseStream() { stream_.reset(); }
  void SetMoverStarted() { moverStarted_ = true; }
  // Receiving side, UI thread: the move's outcome before the completion,
  // with the name the file took.
  void SetMoveResult(bool moved, const std::filesystem::path &target) {
    moved_ = moved;
    if (moved) {
      targetPath_ = target;
    }
  }
  // Releases the link and cuts and closes the temporary file (on the
  // transfer thread, after what is queued there).
  void Free();

  // Texts (free functions of the box, exposed for tests).
  static std::string SizeText(std::int64_t size);  // the box: "1024 字节", "1 K"
  static std::string CountText(std::int64_t size); // progress: "1000 字节", "0 K"
  static std::string SpeedText(std::int64_t bytesPerSecond);

private:
  // The receiver's acceptance, first blocks and requests.
  void BeginReceiving();
  void ReceiveChunk(std::span<const std::uint8_t> body, bool small);
  bool AcceptChunk(std::int32_t blockStart, std::int32_t blockEnd, std::int64_t offset,
                   std::int32_t length, std::span<const std::uint8_t> data, const Md5Digest &digest,
                   int slot);
  void SendAck(std::int64_t current, int slot);
  void UpdateResumePosition();
  void WriteSidecar();
  void SendPacket(std::uint8_t code, std::span<const std::uint8_t> body);
  void MaybeShowProgress(bool orSmaller);
  // UI thread: the progress of one moment.
  void DrawProgress(std::int64_t done, std::int64_t base, Millis elapsed);
  // Transfer thread: what Free leaves to it.
  void ReleaseOnEngine();
  void SetBoxClosed(const std::string &percent, const std::string &action);
  std::string FileGif(const char *name) const;
  std::string ShownPath() const; // the local path (sender) or name (receiver), escaped

  TFileTransferClient &client_;
  Params p_;
  std::filesystem::path targetPath_;
  std::unique_ptr<TTransferFile> stream_;
  // Read on both threads.
  std::atomic<bool> running_{false};
  std::atomic<bool> finished_{false};
  std::atomic<bool> moverStarted_{false};
  std::atomic<bool> freed_{false};
  std::atomic<std::int64_t> bytesDone_{0};
  std::atomic<std::int64_t> speedBase_{0};
  // UI thread.
  bool endRequested_ = false;
  bool moved_ = false;
  // The thread that moves the data (the transfer thread, or the only one).
  Millis startTick_ = 0;
  bool startTickSet_ = false;
  Millis elapsed_ = 0;
  Millis lastShown_ = 0;
  std::array<TFileSlot, kFileSlots> slots_{};
  // Sender, transfer thread: requests that came before the acceptance.
  std::vector<std::vector<std::uint8_t>> early_;
  std::unique_ptr<TFileLink> link_;
  std::atomic<std::int64_t> resumePosition_{0}; // written on the transfer thread
  std::int64_t sidecarPosition_ = -1;
  std::int64_t allocatedEnd_ = 0;
  int slotCount_ = 0;
};

struct TFileTransferOptions {
  std::int32_t OwnId = 0;
  std::string OwnName;
  // Cache (temporary files and their resume notes) and Screens (received
  // pictures) lie here.
  std::filesystem::path AppDir;
  Clock *TimeSource = nullptr;    // required
  TimerService *Timers = nullptr; // required
  UiDispatcher *Ui = nullptr;     // required once a mover runs, and with Engine
  // The transfer thread of the client's media context; none: everything on
  // the calling thread.
  TTransferThread *Engine = nullptr;
  // One whole packet to the server (marker, code, body).
  std::function<void(std::span<const std::uint8_t> packet)> SendPacket;
  TFileLinkFactory MakeLink; // required unless PrepareLink
  // With Engine: called on the UI thread when a link is wanted, the factory
  // it returns then runs on the transfer thread.
  std::function<TFileLinkFactory()> PrepareLink;
  TFileLayer *Files = nullptr; // none: PosixFileLayer()
  std::function<TFileTransferSettings()> Settings;
  // Starts a program with an argument vector (TDesktop::StartProgram).
  std::function<bool(const std::filesystem::path &, const std::vector<std::string> &)> StartProgram;
  // The window and name for an offer; nothing when the sender is not a
  // contact (the offer is kept and the server asked about the sender).
  std::function<std::optional<TOfferPeer>(const TFileOffer &)> ResolveOffer;
  // The client's FileTransfers registry, which the close prompt counts;
  // none: only the client's own list.
  ThreadSafeRegistry<TEndableSession> *Registry = nullptr;
};

// The file transfers of one client. UI thread, except where noted.
class TFileTransferClient {
public:
  explicit TFileTransferClient(TFileTransferOptions options);
  // Ends every transfer and waits for the mover threads (which never wait
  // on the UI thread).
  ~TFileTransferClient();
  TFileTransferClient(const TFileTransferClient &) = delete;
  TFileTransferClient &operator=(const TFileTransferClient &) = delete;

  // The logged-in user: offers and records are checked against this id.
  void SetOwnUser(std::int32_t id, std::string name) {
    o_.OwnId = id;
    o_.OwnName = std::move(name);
  }

  // ---- Starting ----
  // The chat window sends a file. Nothing when the file is too large, cannot
  // be opened (the window shows why) or the same file goes to the same peer.
  std::shared_ptr<TTransmitFile> SendFile(TFileTransferWindow &window, std::int32_t peerId,
                                          const std::string &peerName,
                                          const std::filesystem::path &path, bool largeChunks);
  // A picture of a sent message: key and task id come from the window.
  std::shared_ptr<TTransmitFile> SendPicture(TFileTransferWindow &window, std::int32_t peerId,
                                             const std::string &peerName,
                                             const std::filesystem::path &path,
                                             const std::string &key, const std::string &taskId,
                                             bool largeChunks);

  // ---- Records of the server link (bodies) ----
  void HandleFileInvite(std::span<const std::uint8_t> body);
  void HandleFileReply(std::span<const std::uint8_t> body);
  void HandleFileCancel(std::span<const std::uint8_t> body);
  void HandleFileInterrupt(std::span<const std::uint8_t> body);
  void HandleFileFinished(std::span<const std::uint8_t> body);
  // Dispatches one of the five by code; false for another code.
  bool HandleServerRecord(std::uint8_t code, std::span<const std::uint8_t> body);

  // ---- The chat view's links ("TFAccept_" + task id, ...) ----
  // True when the address was one of the four words.
  bool HandleLink(const std::string &address);

  // ---- Registry ----
  // Trimmed, any letter case; nullptr when absent.
  TTransmitFile *FindFileTransfer(std::string_view taskId) const;
  std::vector<std::shared_ptr<TTransmitFile>> Transfers() const;
  std::size_t Count() const;
  // The transfers of `window`, and ending them (the window closes).
  std::size_t CountFor(const TFileTransferWindow *window) const;
  void EndTransfersOf(const TFileTransferWindow *window);
  void EndAll();

  // ---- The kept file offer (a sender who is not a contact yet) ----
  const std::optional<TFileOffer> &KeptOffer() const { return keptOffer_; }
  // The contact-added path: handles the kept offer again when it came from
  // `contactId`.
  void ReplayKeptOffer(std::int32_t contactId);

  // ---- The stall timer ----
  void StallCheck();
  bool TimerRunning() const { return timer_ != 0; }
  // Mover threads that have not yet ended (their posts are queued once
  // they have).
  std::size_t MoversRunning() const;

  // ---- Used by the transfers ----
  const TFileTransferOptions &Options() const { return o_; }
  TFileLayer &Files() const { return *files_; }
  std::filesystem::path CacheDir() const { return o_.AppDir / "Cache"; }
  std::filesystem::path ScreensDir() const { return o_.AppDir / "Screens"; }
  Millis Now() const { return o_.TimeSource->NowMs(); }
  // A server record: sent at once on the UI thread, posted there from the
  // transfer thread.
  void Send(std::uint8_t code, std::span<const std::uint8_t> body);
  // Runs `fn` on the transfer thread (posted, in order), or at once without
  // one.
  void OnEngine(std::function<void()> fn);
  // Runs `fn` on the UI thread (posted while the client lives), or at once
  // without a transfer thread.
  void OnUi(std::function<void()> fn);
  bool HasEngine() const { return o_.Engine != nullptr; }
  // Waits for the steps queued on the transfer thread so far (a stopped
  // transfer's temporary file cut and closed). The transfer thread never
  // waits on the UI thread; for tests and shutdown.
  void FlushEngine();
  void Add(const std::shared_ptr<TTransmitFile> &t);
  // Removes from the registry; the transfer stays alive while referenced.
  std::shared_ptr<TTransmitFile> Remove(TTransmitFile *t);
  void EnableTimer();
  void StartMover(TTransmitFile &t);
  TFileTransferSettings Settings() const;
  // A running receiving transfer with this key, other than `except`.
  bool KeyInUse(const std::string &key, const TTransmitFile *except) const;

private:
  void HandleOffer(const TFileOffer &offer);
  // Why a picture offer is refused (logged), or nothing when it may start.
  std::optional<std::string> PictureRefusal(const TFileOffer &offer) const;
  void SendRefusal(const TFileOffer &offer);
  void JoinFinishedMovers();

  TFileTransferOptions o_;
  TFileLayer *files_;
  mutable std::mutex mu_; // the registry list
  std::vector<std::shared_ptr<TTransmitFile>> transfers_;
  std::optional<TFileOffer> keptOffer_;
  TimerId timer_ = 0; // the stall timer, on the transfer thread
  TimerService &EngineTimers() const;
  // Mover threads, joined when they are done and at the end.
  struct Mover;
  std::vector<std::shared_ptr<Mover>> movers_;
  // Posted results of a mover check this before they touch the client.
  std::shared_ptr<bool> alive_;
};

} // namespace zarvelin
