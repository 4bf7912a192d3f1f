#pragma once
// The web visitor control's module state: one per process, shared by every
// TQuillet and every thread of the library. StartControlModule (from
// AxModuleInit) builds it on the calling thread, which becomes the hub's
// thread; StopControlModule (from AxModuleFini) tears it down and returns
// only when every thread of the module has ended.
//
// Scalars (server address, ports, own id) are read and written under one
// mutex; the four lists are ThreadSafeRegistry lists, locked per scan.
//
// Whatever may wait on the outside for the page (name resolution, the
// server link's connect) runs on the module's connect worker, one job at a
// time in the order asked: the page's thread never waits on it, and the
// worker never waits on the page's thread (it posts what is to be shown).
//
// Thread: Start and Stop on the hub's thread; the accessors from any thread;
// the connect jobs on the connect worker.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "controls/quillet/quillet_sessions.h"
#include "shared/base/clock.h"
#include "shared/base/registry.h"
#include "shared/base/socket_io.h"
#include "shared/protocol/session_records.h"

class QWidget;

namespace zarvelin::quillet {

class TTempForm;
class TMyIdTCPClient;
class QuilletTransport;
class QuilletCodecFetch;
class TQuilletEventTarget;

inline constexpr std::int32_t kDefaultTcpPort = 6897;
inline constexpr std::int32_t kDefaultUdpPort = 8888;

// Shows a message box's text; the module's default shows a non-modal box.
using Notifier = std::function<void(const std::string &text)>;

struct QuilletOptions {
  // Timer1 and the scheduled sends run from these; null: the system clock
  // and a Qt timer service on the hub's thread.
  Clock *clock = nullptr;
  TimerService *timers = nullptr;
  Notifier notify;
  // The per-user folder; empty: QuilletFolder().
  std::filesystem::path folder;
  // The sessions; null: sessions that do nothing.
  std::function<std::unique_ptr<QuilletSessions>()> sessions;
  // The A/V and file windows the hub creates (5122, 5124); null: none.
  std::function<std::unique_ptr<QWidget>()> makeAvWindow;
  std::function<std::unique_ptr<QWidget>()> makeFileWindow;
  // Tests: the UDP port the module starts with (the page's default is
  // kDefaultUdpPort), and the bound of one connect attempt.
  std::int32_t udpPort = kDefaultUdpPort;
  std::int64_t connectTimeoutMs = 3000;
  // Resolves a host name to a dotted address, on the connect worker; null:
  // ResolveHostName.
  std::function<std::string(const std::string &name)> resolve;
  // Whether the codec library loads (run on the download's worker, only
  // when Quillet.ini names a download); null: a real load from lib/.
  std::function<bool()> codecLoads;
};

// One cached 229 record.
struct PeerRecord {
  std::int32_t userId = 0;
  std::string nickName; // plain text, control characters dropped
  std::vector<std::uint8_t> bytes;
};

class QuilletModule {
public:
  explicit QuilletModule(QuilletOptions options);
  ~QuilletModule();
  QuilletModule(const QuilletModule &) = delete;
  QuilletModule &operator=(const QuilletModule &) = delete;

  // ---- Scalars (any thread) ----
  std::string ServerAddress() const;
  void SetServerAddress(std::string address);
  std::int32_t TcpPort() const;
  void SetTcpPort(std::int32_t port);
  std::int32_t UdpPort() const;
  void SetUdpPort(std::int32_t port);
  std::int32_t OwnId() const;
  void SetOwnId(std::int32_t id);

  // ---- Lists ----
  ThreadSafeRegistry<TAudioHandShake> &AudioSessions() { return audio_; }
  ThreadSafeRegistry<TVideoHandShake> &VideoSessions() { return video_; }
  ThreadSafeRegistry<TTransmitFile> &FileTransfers() { return files_; }
  // Peer records (StoreUserItem / FindUserItem / ClearUserItems).
  void StoreUserItem(std::span<const std::uint8_t> record);
  std::optional<PeerRecord> FindUserItem(std::int32_t userId) const;
  void ClearUserItems();
  std::size_t UserItemCount() const { return peers_.Count(); }

  // ---- Parts ----
  TTempForm &Hub() { return *hub_; }
  TMyIdTCPClient &Link() { return *link_; }
  QuilletTransport &Transport() { return *transport_; }
  QuilletSessions &Sessions() { return *sessions_; }
  // The codec library's download, started at module start.
  QuilletCodecFetch &CodecFetch() { return *codec_; }
  Clock &ClockSource() { return *clock_; }
  TimerService &Timers() { return *timers_; }
  const QuilletOptions &Options() const { return options_; }
  const std::filesystem::path &Folder() const { return folder_; }
  void Notify(const std::string &text);

  // Live controls, for the events the hub raises.
  ThreadSafeRegistry<TQuilletEventTarget> &Controls() { return controls_; }

  // ZVLogin: fills the login record and returns; the connect worker
  // reconnects and sends it, or shows the box "连接服务器失败！" when the
  // link does not come up.
  void Login();
  // ZVHostName put: the name is resolved on the connect worker, after the
  // jobs asked before it; until then ServerAddress keeps the old address,
  // and a name that does not resolve empties it.
  void ResolveServerAddress(std::string name);
  // Waits until the connect worker has run every job asked so far (tests).
  bool WaitConnectIdle(std::chrono::milliseconds timeout);

private:
  friend void StopControlModule();
  void Stop();
  // Queues a job for the connect worker (started on first use).
  void QueueConnectJob(std::function<void()> job);
  void ConnectLoop();

  QuilletOptions options_;
  std::filesystem::path folder_;
  mutable std::mutex mu_;
  std::string server_;
  std::int32_t tcpPort_ = kDefaultTcpPort;
  std::int32_t udpPort_ = kDefaultUdpPort;
  std::int32_t ownId_ = 0;

  ThreadSafeRegistry<TAudioHandShake> audio_;
  ThreadSafeRegistry<TVideoHandShake> video_;
  ThreadSafeRegistry<TTransmitFile> files_;
  ThreadSafeRegistry<PeerRecord> peers_;
  mutable std::mutex peersOwnMu_;
  std::vector<std::unique_ptr<PeerRecord>> peersOwned_;
  ThreadSafeRegistry<TQuilletEventTarget> controls_;

  std::unique_ptr<TimerService> ownTimers_;
  Clock *clock_ = nullptr;
  TimerService *timers_ = nullptr;
  std::unique_ptr<QuilletSessions> sessions_;
  std::unique_ptr<QuilletCodecFetch> codec_;
  std::unique_ptr<TMyIdTCPClient> link_;
  // The connect worker and its jobs.
  std::mutex jobsMu_;
  std::condition_variable jobsCv_;
  std::deque<std::function<void()>> jobs_; // guarded by jobsMu_
  bool jobRunning_ = false;                // guarded by jobsMu_
  bool jobsStopped_ = false;               // guarded by jobsMu_
  WakeEvent connectCancel_;
  std::thread connectWorker_;
  std::unique_ptr<QuilletTransport> transport_;
  std::unique_ptr<TTempForm> hub_;
};

// The control instances the hub raises its events on.
class TQuilletEventTarget {
public:
  virtual ~TQuilletEventTarget() = default;
  virtual bool HasEventSink() const = 0;
  virtual void RaiseEvent(std::int32_t dispid, std::vector<std::string> texts,
                          std::int32_t peer) = 0;
};

// The module's start: once per process (a second call while started does
// nothing). Builds the module state and the hub, opens the UDP socket and
// sends the registration four times.
void StartControlModule(QuilletOptions options = {});
// The module's stop: the hub's dispatcher stops (pending hand-offs are
// cancelled), sessions and transfers end, the UDP socket closes, the link
// disconnects; every module thread has ended when it returns.
void StopControlModule();
// The running module, or null.
QuilletModule *CurrentModule();

// The dotted IPv4 address of `name` (trimmed; empty: this host's name), the
// first one getaddrinfo gives; empty when it does not resolve.
std::string ResolveHostName(const std::string &name);

// The per-user folder: ZARVELIN_QUILLET_DIR, else
// $XDG_DATA_HOME/zarvelin/quillet (~/.local/share when unset). Created 0700
// with lib/ and tmp/, and Quillet.ini ([Quillet] DefaultServer, CodecUrl,
// CodecSha256, all empty) when missing.
std::filesystem::path QuilletFolder();
void PrepareQuilletFolder(const std::filesystem::path &folder);

} // namespace zarvelin::quillet
