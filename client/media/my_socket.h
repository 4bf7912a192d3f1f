#pragma once
// TMySocket: the media endpoint of one peer-to-peer session (video, voice,
// remote desktop, file transfer). It owns a datagram port of its own,
// registers it with the messaging server's UDP endpoint, relays everything
// through the server at first, punches a hole through NAT with the peer and
// then sends direct. It probes the path to the server every second, keeps
// the registration alive every 30 s, cuts video and screen frames into
// chunks and hands every accepted arrival to its sink.
//
// Nothing here waits on the UI thread: registration (up to 201 sends of
// 171, 100 ms apart) and the punching script are timer steps that keep the
// order and spacing of the datagrams. Creation returns at once; the owner
// hears "registration ended" (successful or not) through
// OnRegistrationEnded, and the keep-alive and probe timers start then.
// Destroying the socket at any point stops everything: no timer, hand-off
// or name lookup of it runs afterwards.
//
// A datagram is taken only from where it may come from (171, 233 and 174
// from the server; 172 from the server or the peer's endpoints, and only
// when it names the peer endpoints the handshake told, filling an empty
// one at most; 173 from the address of a peer endpoint, its source then
// remembered, up to 8, as one the peer's media may come from; a 175
// switches to direct only when it names an endpoint this socket probed;
// media and file datagrams from the server, the direct endpoint, the
// peer's endpoints or a remembered probe source) and only with the exact
// size of its kind. Drops are counted per kind and logged at debug level.
//
// Thread: the UI thread for everything, except the senders (SendAudio,
// SendVideoFrame, SendScreenFrame, SendScreenChunk,
// SendScreenResendRequest, SendFile*), which may run on any thread. The
// endpoints and the chunk size that senders read change under one lock and
// are read as one snapshot per call. The owner stops its sending threads
// (StopSending, then joining them) before destroying the socket.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "client/link/link_network.h"
#include "client/media/media_port.h"
#include "shared/base/clock.h"
#include "shared/protocol/media_datagrams.h"

namespace zarvelin {

class UiDispatcher;

// Where the socket hands what arrives from the peer. Every member defaults
// to doing nothing. Called on the UI thread; spans live for the call only.
class TMediaSink {
public:
  virtual ~TMediaSink() = default;
  // The first 1012 body bytes of a 158 (sender, length, data), either form.
  virtual void AudioBlock(std::span<const std::uint8_t> body) { (void)body; }
  virtual void VideoChunk(const TVideoChunkHeader &header, std::span<const std::uint8_t> data) {
    (void)header;
    (void)data;
  }
  virtual void ScreenChunk(const TScreenChunkHeader &header, std::span<const std::uint8_t> data) {
    (void)header;
    (void)data;
  }
  // A 184, or a 183 whose frame length is 0.
  virtual void ScreenResend(const TScreenChunkHeader &header) { (void)header; }
  virtual void FileChunk(std::span<const std::uint8_t> body) { (void)body; }      // 1448 bytes
  virtual void FileChunkSmall(std::span<const std::uint8_t> body) { (void)body; } // 664 bytes
  virtual void FileAck(std::span<const std::uint8_t> body) { (void)body; }        // 136 bytes
};

// An IPv4 endpoint as the records carry it: dotted text and a port.
struct TEndpoint {
  std::string IP;
  std::int32_t Port = 0;
  bool operator==(const TEndpoint &) const = default;
  bool operator<(const TEndpoint &o) const { return IP != o.IP ? IP < o.IP : Port < o.Port; }
  bool Empty() const { return IP.empty() && Port == 0; }
};

struct TMySocketOptions {
  std::int32_t OwnId = 0;
  std::int32_t PeerId = 0;
  // system.ini [Network]: the server (CurrentServer, CurrentPort) and the
  // SOCKS5 relay (ProxyType 2, ProxyServer, ProxyPort, UserName, Password).
  TNetwork Network;
  Clock *TimeSource = nullptr;    // required
  TimerService *Timers = nullptr; // required; runs on the UI thread
  // Hands the result of a server name lookup to the UI thread; required
  // only when CurrentServer is not a dotted IPv4 text.
  UiDispatcher *Ui = nullptr;
  TMediaSink *Sink = nullptr; // nullptr: arrivals go nowhere
  // Registration has ended: true when the server answered.
  std::function<void(bool registered)> OnRegistrationEnded;
  // The averaged rate text, once a second while the server echoes.
  std::function<void(const std::string &rateText)> OnRate;
  // The switch to direct mode, with the endpoint direct datagrams go to.
  std::function<void(const TEndpoint &direct)> OnDirect;
};

class TMySocket {
public:
  static constexpr int kRegisterTries = 201;
  static constexpr Millis kRegisterSpacingMs = 100;
  static constexpr Millis kKeepAliveMs = 30000;
  static constexpr Millis kProbeMs = 1000;
  static constexpr int kRateSlots = 60;

  TMySocket(TMySocketOptions options, std::unique_ptr<TMediaPort> port);
  ~TMySocket();
  TMySocket(const TMySocket &) = delete;
  TMySocket &operator=(const TMySocket &) = delete;

  // ---- Fields the sessions set and read (UI thread) ----
  std::int32_t PeerId() const { return options_.PeerId; }
  std::int32_t OwnId() const { return options_.OwnId; }
  bool Relayed() const;
  TEndpoint Direct() const;
  TEndpoint PeerLocal() const;
  TEndpoint PeerPublic() const;
  void SetPeerLocal(TEndpoint endpoint);
  void SetPeerPublic(TEndpoint endpoint);
  const TEndpoint &OwnLocal() const { return ownLocal_; }
  const TEndpoint &OwnPublic() const { return ownPublic_; }
  const TEndpoint &Server() const { return server_; }
  std::int32_t ChunkSize() const;
  // 1024 or 512; another value is taken as 1024.
  void SetChunkSize(std::int32_t size);
  std::uint32_t StartTick() const { return startTick_; }
  std::size_t RecvSize() const { return kMediaRecvSize; }
  bool Registering() const { return registering_; }
  // Sends of 171 during registration so far.
  int RegisterSends() const { return registerSends_; }
  // The port opened and registration ran (or runs); false after a failed
  // open, when the socket sends nothing.
  bool Usable() const { return usable_; }
  void SetOnRate(std::function<void(const std::string &)> onRate) {
    options_.OnRate = std::move(onRate);
  }
  void SetSink(TMediaSink *sink) { options_.Sink = sink; }

  // ---- Hole punching (UI thread) ----
  // Starts punching toward the peer endpoints set before; nothing in
  // direct mode.
  void Connect();

  // ---- Senders (any thread) ----
  bool SendAudio(std::span<const std::uint8_t> data);
  // Chunks of ChunkSize; 10 ms after a full chunk and 5 ms after every
  // chunk on the calling thread. The header's frame length becomes the
  // data's size. False when a send failed or sending stopped.
  bool SendVideoFrame(TVideoChunkHeader header, std::span<const std::uint8_t> data);
  // Chunks with 50 ms after each and an end marker after three or more;
  // `stillWanted` (optional) is asked before each chunk and stops the frame
  // when it says no (the remote-desktop codec is gone).
  bool SendScreenFrame(TScreenChunkHeader header, std::span<const std::uint8_t> data,
                       const std::function<bool()> &stillWanted = {});
  // One 183 of header + header.ChunkLength bytes of `data`.
  bool SendScreenChunk(TScreenChunkHeader header, std::span<const std::uint8_t> data);
  bool SendScreenResendRequest(TScreenChunkHeader header);
  // One 152, 176 or 153 body of the file transfer; relayed, the destination
  // fields are written into a copy first. False for a body of another size.
  bool SendFileChunk(std::span<const std::uint8_t> body);
  bool SendFileChunkSmall(std::span<const std::uint8_t> body);
  bool SendFileAck(std::span<const std::uint8_t> body);
  // Ends the pacing waits of frames under way and every later frame send
  // (they return false). Any thread; also done by the destructor.
  void StopSending();
  // Replaces the pacing wait (tests record the waits instead of sleeping).
  // Returns false when sending stopped during the wait.
  void SetPacer(std::function<bool(Millis)> pacer) { pacer_ = std::move(pacer); }

  // ---- Receiving (UI thread) ----
  // One datagram from the port.
  void DataReceived(std::span<const std::uint8_t> datagram, const std::string &ip,
                    std::uint16_t port);
  // Datagrams dropped per first byte (unknown source, wrong size, ignored
  // kinds).
  std::uint64_t Drops(std::uint8_t code) const;
  std::uint64_t DropsTotal() const;

  // The rate text of an average in bytes per second ("1000bps", "2Kbps",
  // "2Mbps"), halves rounded to even.
  static std::string RateText(std::int64_t average);

private:
  struct Snapshot {
    bool relayed = true;
    TEndpoint direct;
    TEndpoint peerPublic;
    std::int32_t chunkSize = 1024;
    TEndpoint server;
  };
  struct Step {
    Millis delayMs;
    std::function<void()> action;
  };

  void Start();
  void ServerResolved(const std::string &ip);
  void PortOpened(const std::string &error);
  void BeginRegistration();
  void RegisterTick();
  void EndRegistration(bool registered);
  void StartPeriodicTimers();
  void KeepAliveTimer();
  void ProbeTimer();
  void MeasureRate(std::span<const std::uint8_t> body);
  void RunSteps(std::vector<Step> steps);
  // Runs `fn` from a one-shot timer after `ms` (0: the next turn).
  void After(Millis ms, std::function<void()> fn);
  void RunStep(std::shared_ptr<std::vector<Step>> steps, std::size_t index);

  Snapshot Snap() const;
  std::uint32_t Tick() const;
  bool SendRaw(std::span<const std::uint8_t> datagram, const TEndpoint &to);
  bool SendRelayed(std::uint8_t code, std::span<const std::uint8_t> body);
  bool SendDirectTo(std::uint8_t code, std::span<const std::uint8_t> body, const TEndpoint &to);
  // Relayed or direct after the snapshot, destination fields written.
  bool SendToPeer(const Snapshot &snap, std::uint8_t code, std::span<std::uint8_t> body);
  void SendRegistration();
  bool Pace(Millis ms);
  // Sends `data` in chunks of the snapshot's size behind `header` (frame
  // length and count set first, then each chunk's index from 1 and its
  // length). `before` (optional) may give the frame up before a chunk,
  // `after(length)` paces after one and gives it up when false. Nothing
  // when given up; else whether every send went out.
  template <class H>
  std::optional<bool>
  SendChunks(const Snapshot &s, std::uint8_t code, H &header, std::span<const std::uint8_t> data,
             const std::function<bool()> &before, const std::function<bool(std::size_t)> &after);
  // A copy of a body of exactly `size` bytes to the peer; false for another
  // size.
  bool SendFixedBody(std::uint8_t code, std::size_t size, std::span<const std::uint8_t> body);

  void Drop(std::uint8_t code, const char *why, const std::string &ip, std::uint16_t port);
  bool FromServer(const TEndpoint &source) const;
  bool FromPeerEndpoint(const TEndpoint &source) const;
  bool MediaSourceAllowed(const TEndpoint &source) const;
  // A 172's endpoints taken where the handshake left them empty; false
  // (nothing taken) when it names another endpoint than a known one.
  bool TakePeerEndpoints(const TPunchRequest &r);
  void OnPunchRequest();
  // A 173's source: from the address of a known peer endpoint, and a new
  // port only while fewer than kMaxProbeSources are remembered.
  bool TakeProbeSource(const TEndpoint &source);
  void OnPunchNotice();
  void OnProbe(const TPunchProbe &p, const TEndpoint &source);
  void OnPunchReply(const TPunchReply &r, const TEndpoint &source);
  // A punch reply to the peer (addressed to its public endpoint) saying
  // that `reached` was reached and the datagram came from `observed`.
  TPunchReply PunchReplyFor(const std::string &reachedIP, std::int32_t reachedPort,
                            const TEndpoint &observed) const;
  void SendProbe(const TEndpoint &target);

  TMySocketOptions options_;
  std::unique_ptr<TMediaPort> port_;
  struct Lookup; // a server name lookup under way, shared with its thread
  std::shared_ptr<Lookup> lookup_;

  TEndpoint server_; // written on the UI thread under fieldsMu_
  TEndpoint ownLocal_;
  TEndpoint ownPublic_;
  TEndpoint peerLocal_; // UI thread only
  std::uint32_t startTick_ = 0;

  mutable std::mutex fieldsMu_; // guards the fields senders read
  bool relayed_ = true;
  TEndpoint direct_;
  TEndpoint peerPublic_;
  std::int32_t chunkSize_ = 1024;

  bool serverKnown_ = false;
  bool portOpen_ = false;
  bool usable_ = false;
  bool registering_ = false;
  int registerSends_ = 0;
  TimerId registerTimer_ = 0;
  TimerId keepAliveTimer_ = 0;
  TimerId probeTimer_ = 0;
  std::set<TimerId> stepTimers_;

  std::set<TEndpoint> probed_;          // endpoints this socket sent a 173 to
  std::vector<TEndpoint> probeSources_; // sources of the peer's 173s, newest last

  std::int64_t rateSlots_[kRateSlots] = {};
  int ratePosition_ = 0; // 1 to 60 once an echo came; 0 before

  std::map<std::uint8_t, std::uint64_t> drops_;

  std::mutex stopMu_;
  std::condition_variable stopCv_;
  std::atomic<bool> stopSending_{false};
  std::function<bool(Millis)> pacer_;
};

} // namespace zarvelin
