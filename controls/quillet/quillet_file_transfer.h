#pragma once
// The web visitor's file transfers: one transfer at a time between the
// visitor and one messenger user, in 20 slots of 19,500-byte blocks asked
// for chunk by chunk (1300 bytes) by the receiver, with no resume: every
// transfer starts at byte 0.
//
// TQuilletTransmitFile is one transfer on one side; TQuilletFiles is the
// file half of the module's sessions (the server records, the page's call,
// the datagrams, the file window's buttons and resend timer).
//
// Thread: transfers are created, started and ended on the hub's thread
// (server records, the page, the window); chunks (152) and requests (153)
// are handled on the UDP receive thread, which may also complete a
// transfer. The list of transfers is guarded by one mutex and every
// transfer by its own; whoever takes a transfer out of the list ends it,
// so a transfer ends exactly once. The window is touched only on the hub's
// thread (posts to it).
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "controls/quillet/quillet_sessions.h"
#include "controls/quillet/quillet_transport.h"
#include "shared/base/clock.h"

class QWidget;

namespace zarvelin::quillet {

class QuilletModule;
class TTrFileForm;

inline constexpr int kQuilletFileSlots = 20;
inline constexpr std::int32_t kQuilletBlockSize = 19500;
inline constexpr std::int32_t kQuilletChunkSize = 1300;
inline constexpr Millis kQuilletResendMs = 3000;
inline constexpr Millis kQuilletProgressMs = 250;
inline constexpr std::int64_t kQuilletMaxFileSize = 2147483647;

// The disk steps a test may make fail (a move across file systems, a move
// that cannot be done). Free of state; any thread.
class QuilletFileSystem {
public:
  virtual ~QuilletFileSystem() = default;
  // rename(2): 0 or the errno value.
  virtual int Rename(const std::filesystem::path &from, const std::filesystem::path &to);
  // Copies `from` into the new file `to` (O_EXCL) and fsyncs it.
  virtual bool CopyAndSync(const std::filesystem::path &from, const std::filesystem::path &to);
  virtual bool Remove(const std::filesystem::path &path);
};
QuilletFileSystem &PosixQuilletFileSystem();

// Moves `from` over `to`: rename, or across file systems a copy beside
// `to`, fsync, rename over `to` and unlink of `from`. `to` is replaced only
// when the whole move succeeds; on a failure `from` is kept.
bool MoveReplacing(QuilletFileSystem &fs, const std::filesystem::path &from,
                   const std::filesystem::path &to);

// The save dialog of the file window: the offered name as the default file
// name and its extension as the default suffix; nothing when cancelled.
using QuilletSaveDialog = std::function<std::optional<std::string>(
    QWidget *parent, const std::string &defaultName, const std::string &defaultSuffix)>;

struct QuilletFileSlot {
  bool InUse = false;
  std::int32_t Start = 0;
  std::int32_t Current = 0;
  std::int32_t End = 0;
  Millis LastChunk = 0;
  int Retries = 0;
  // Sending: the block held in Data ([DataStart, DataEnd), -1 when none).
  std::int32_t DataStart = -1;
  std::int32_t DataEnd = -1;
  std::vector<std::uint8_t> Data;
};

class TQuilletFiles;

class TQuilletTransmitFile final : public TTransmitFile {
public:
  struct Params {
    bool Receiving = false;
    bool Picture = false;
    std::int32_t SenderId = 0;
    std::int32_t ReceiverId = 0;
    std::string SenderName;
    std::string ReceiverName;
    std::string Path; // sending: the chosen file; receiving: the bare offered name
    std::int64_t Size = 0;
    std::string FileKey;
    std::string TaskId;
  };

  explicit TQuilletTransmitFile(Params p);
  ~TQuilletTransmitFile() override;
  TQuilletTransmitFile(const TQuilletTransmitFile &) = delete;
  TQuilletTransmitFile &operator=(const TQuilletTransmitFile &) = delete;

  const Params &Info() const { return p_; }
  std::int32_t OwnSideId() const { return p_.Receiving ? p_.ReceiverId : p_.SenderId; }
  std::string PeerName() const { return p_.Receiving ? p_.SenderName : p_.ReceiverName; }

  // A copy of the state, taken under the transfer's lock (tests, progress).
  struct State {
    bool Active = false;
    bool Completed = false;
    bool Ended = false;
    std::int64_t BytesDone = 0;
    std::int64_t AllocatedEnd = 0;
    std::filesystem::path Target;
    std::filesystem::path Temp;
    std::array<QuilletFileSlot, kQuilletFileSlots> Slots;
  };
  State Snapshot() const;

private:
  friend class TQuilletFiles;

  Params p_;
  mutable std::mutex mu_;
  bool active_ = false;
  bool completed_ = false;
  bool ended_ = false;
  int fd_ = -1; // sending: the source; receiving: the temporary file
  std::filesystem::path temp_;
  std::filesystem::path target_;
  std::int64_t bytesDone_ = 0;
  Millis startMs_ = 0;
  Millis lastShownMs_ = 0;
  std::array<QuilletFileSlot, kQuilletFileSlots> slots_{};
  std::int64_t allocatedEnd_ = 0;
  std::unique_ptr<TMySocket> socket_;
  std::uint64_t windowGeneration_ = 0;
};

// What the file window asks of the transfers (hub's thread).
class TrFileFormHost {
public:
  virtual ~TrFileFormHost() = default;
  // The module's text shown in Label1, and the progress bar's full scale.
  virtual std::string WindowText() const = 0;
  virtual std::int64_t FullScale() const = 0;
  // "接收": starts every transfer (the receiving ones ask `dialog`).
  virtual void StartAll(QWidget *parent, const QuilletSaveDialog &dialog) = 0;
  // "取消" and the window's close: ends every transfer.
  virtual void EndEveryTransfer() = 0;
  // Timer1: asks again for what stalled; false when no transfer is left
  // (the timer switches itself off).
  virtual bool Resend() = 0;
};

struct QuilletFileOptions {
  // Ends every voice and video session (the other half); may be empty.
  std::function<void()> endAv;
  // The disk steps; null: the plain ones.
  QuilletFileSystem *fileSystem = nullptr;
  // The running module; null: CurrentModule() at each call (the sessions
  // are made while the module is being built).
  QuilletModule *module = nullptr;
};

class TQuilletFiles final : public QuilletFileSessions, public TrFileFormHost {
public:
  explicit TQuilletFiles(QuilletFileOptions options = {});
  ~TQuilletFiles() override;

  // ---- QuilletFileSessions ----
  void FileOffer(std::span<const std::uint8_t> offer) override;
  void FileAnswer(std::span<const std::uint8_t> answer) override;
  void FileCancel(std::span<const std::uint8_t> record) override;
  void FileInterrupt(std::span<const std::uint8_t> record) override;
  void FileFinished(std::span<const std::uint8_t> record) override;
  // Throws when the file cannot be opened or is too large (the page's call
  // fails).
  void TransmitFile(std::int32_t peer, const std::string &peerName,
                    const std::string &path) override;
  void EndAll() override;
  void FileChunk(std::span<const std::uint8_t> datagram) override;
  void FileAck(std::span<const std::uint8_t> datagram) override;

  // ---- TrFileFormHost ----
  std::string WindowText() const override;
  std::int64_t FullScale() const override;
  void StartAll(QWidget *parent, const QuilletSaveDialog &dialog) override;
  void EndEveryTransfer() override { EndAll(); }
  bool Resend() override;

  // ---- The transfers ----
  // By task id: trimmed, any letter case; null when absent.
  std::shared_ptr<TQuilletTransmitFile> FindFileTransfer(std::string_view taskId) const;
  std::vector<std::shared_ptr<TQuilletTransmitFile>> Transfers() const;
  void Start(const std::shared_ptr<TQuilletTransmitFile> &t, QWidget *parent,
             const QuilletSaveDialog &dialog);
  void EndTransfer(const std::shared_ptr<TQuilletTransmitFile> &t);
  void Interrupt(const std::shared_ptr<TQuilletTransmitFile> &t, std::int32_t byUserId);
  void Cancel(const std::shared_ptr<TQuilletTransmitFile> &t);
  void Refuse(const std::shared_ptr<TQuilletTransmitFile> &t);
  void Complete(const std::shared_ptr<TQuilletTransmitFile> &t);
  void FreeAllFileTransfers() { EndAll(); }

  QuilletModule &Module() const;
  std::filesystem::path TempFolder() const;

private:
  std::shared_ptr<TQuilletTransmitFile> Create(TQuilletTransmitFile::Params p,
                                               const UdpEndpointText &peerLan,
                                               const UdpEndpointText &peerPublic);
  void Add(const std::shared_ptr<TQuilletTransmitFile> &t);
  // Takes `t` out of the list; false when it was not there (already ended).
  bool Claim(const std::shared_ptr<TQuilletTransmitFile> &t);
  void Free(const std::shared_ptr<TQuilletTransmitFile> &t);
  void SendRecord(std::uint8_t code, std::span<const std::uint8_t> body);
  void SendRefusal(std::int32_t sender, const std::string &taskId);
  void StartSending(const std::shared_ptr<TQuilletTransmitFile> &t);
  // Under the transfer's lock: asks for the slot's next chunk or gives it
  // the next block; true when every byte is in.
  bool RequestChunkLocked(TQuilletTransmitFile &t, int slot);
  void SendAckLocked(TQuilletTransmitFile &t, int slot);
  void SendChunkLocked(TQuilletTransmitFile &t, std::int32_t blockStart, std::int32_t blockEnd,
                       std::int64_t offset, int slot);
  void ShowProgressLocked(TQuilletTransmitFile &t, bool force);
  void SetText(std::string text, std::int64_t fullScale);
  // Runs `fn` with the file window on the hub's thread.
  void PostToWindow(std::function<void(TTrFileForm &)> fn);

  QuilletFileOptions options_;
  QuilletFileSystem *fs_;
  mutable std::mutex mu_; // list_
  std::vector<std::shared_ptr<TQuilletTransmitFile>> list_;
  mutable std::mutex textMu_;
  std::string text_;
  std::int64_t fullScale_ = 0;
};

// The file half of the module's sessions, when the module's sessions are a
// TSplitQuilletSessions made with a TQuilletFiles; else null.
TQuilletFiles *FileSessionsOf(QuilletModule &module);

} // namespace zarvelin::quillet
