/*
 * Carries one session's media datagrams between this user and one peer, first through the server
 * and, once hole punching finds an endpoint that answers, straight to the peer. Opening the port
 * and finding the server's address run independently; registration begins when both are done, and
 * its end, good or bad, starts the periodic timers. Connect begins the punch, and an accepted
 * reply switches the route from relayed to direct. Senders copy the route under fieldsMu_, so they
 * can run beside the thread that handles arrivals. DataReceived checks each arrival's kind and
 * source, then handles it here or passes it to the sink.
 */
#include "client/media/my_socket.h"

#include <netdb.h>
#include <sys/socket.h>

#include <QDebug>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <thread>

#include "shared/base/ui_dispatcher.h"
#include "shared/media/socks5_udp.h"

namespace zarvelin {

namespace {

// The sources of a peer's probes (other than its told endpoints)
// remembered at most; later new ones are neither answered nor heard.
constexpr std::size_t kMaxProbeSources = 8;
constexpr Millis kPunchSpacingMs = 50;
// Added once to the spacing in Connect, between the last direct request and the first relayed one.
constexpr Millis kPunchGapMs = 20;
constexpr Millis kFullChunkPauseMs = 10;
constexpr Millis kChunkPauseMs = 5;
constexpr Millis kScreenChunkPauseMs = 50;

// Text that is not a dotted IPv4 address becomes an empty IP, which the code below reads as "not
// told"; the port is kept as given and is checked only when SendRaw uses it.
TEndpoint EndpointOf(const std::string &ip, std::int32_t port) {
  return TEndpoint{DottedIpv4OrEmpty(ip), port};
}

// The first IPv4 address of a name, or empty. Waits on the resolver: never
// on the UI thread.
std::string ResolveIpv4(const std::string &name) {
  // AF_INET makes the sockaddr_in cast below valid, and one socket type keeps the resolver from
  // listing an address once per type. The text has to be taken before freeaddrinfo releases the
  // list.
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo *result = nullptr;
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &result) != 0 || result == nullptr) {
    return {};
  }
  std::string text;
  const auto *in = reinterpret_cast<const sockaddr_in *>(result->ai_addr);
  text = Ipv4Text(ntohl(in->sin_addr.s_addr));
  ::freeaddrinfo(result);
  return text;
}

long RoundHalfEven(double value) {
  return std::lrint(value); // the default rounding mode: to nearest, halves to even
}

} // namespace

TMySocket::TMySocket(TMySocketOptions options, std::unique_ptr<TMediaPort> port)
    : options_(std::move(options)), port_(std::move(port)) {
  // Everything starts inside the constructor. With a dotted server address, a port that opens at
  // once and a PeerId of 0, OnRegistrationEnded runs before the constructor returns, so that
  // callback must not count on the owner already holding the socket.
  Start();
}

// The lookup thread posts its result only while the socket lives: the
// socket clears `owner` under the mutex when it goes, so the dispatcher need
// only outlive the socket.
struct TMySocket::Lookup {
  std::mutex mu;
  TMySocket *owner = nullptr; // guarded by mu
  UiDispatcher *ui = nullptr;
};

TMySocket::~TMySocket() {
  // Wakes a sender that is waiting in Pace but does not wait for it to leave. A thread that sends
  // through this socket must therefore be finished before the socket is destroyed.
  StopSending();
  if (lookup_) {
    std::lock_guard lock(lookup_->mu);
    lookup_->owner = nullptr;
  }
  TimerService *timers = options_.Timers;
  if (timers != nullptr) {
    // The timer callbacks capture `this`, so none may stay scheduled. An id of 0 means that timer
    // is not running.
    for (TimerId id : {registerTimer_, keepAliveTimer_, probeTimer_}) {
      if (id != 0) {
        timers->Stop(id);
      }
    }
    for (TimerId id : stepTimers_) {
      timers->Stop(id);
    }
  }
  // The port goes first: its hand-offs end with it.
  port_.reset();
}

// Milliseconds cut to 32 bits, which wrap after about 49.7 days. Compare two ticks only by
// unsigned subtraction.
std::uint32_t TMySocket::Tick() const {
  return static_cast<std::uint32_t>(options_.TimeSource->NowMs());
}

// ---- Creation and registration ----

void TMySocket::Start() {
  startTick_ = Tick();
  const TNetwork &net = options_.Network;
  const std::int32_t serverPort = net.CurrentPort;
  if (IsDottedIpv4(net.CurrentServer)) {
    server_ = TEndpoint{net.CurrentServer, serverPort};
    serverKnown_ = true;
  } else if (options_.Ui != nullptr && !net.CurrentServer.empty()) {
    // The lookup may wait on the network: off the UI thread, its result
    // posted back, and dropped when the socket has gone meanwhile.
    lookup_ = std::make_shared<Lookup>();
    lookup_->owner = this;
    lookup_->ui = options_.Ui;
    std::thread([lookup = lookup_, name = net.CurrentServer] {
      const std::string ip = ResolveIpv4(name);
      // Held across Post: while `owner` is set the socket still exists, and with it the
      // dispatcher, which outlives the socket. The destructor waits on this mutex if it comes at
      // the same moment.
      std::lock_guard lock(lookup->mu);
      if (lookup->owner == nullptr) {
        return;
      }
      lookup->ui->Post([lookup, ip] {
        TMySocket *owner;
        {
          // Checked a second time because the socket may have gone between the post and this run.
          // The lock is released before ServerResolved, which can reach user callbacks through
          // BeginRegistration.
          std::lock_guard lock(lookup->mu);
          owner = lookup->owner;
        }
        if (owner != nullptr) {
          owner->ServerResolved(ip);
        }
      });
    }).detach();
  } else {
    qDebug() << "media socket: the server" << net.CurrentServer.c_str() << "cannot be resolved";
    serverKnown_ = true; // an empty endpoint: every send to it fails
  }

  // Open may call its `done` before it returns, so server_ and serverKnown_ have to be settled
  // above this point; otherwise PortOpened would find the server unknown and registration would
  // not begin for a dotted address.
  TMediaProxy proxy;
  proxy.Enabled = net.ProxyType == 2;
  proxy.Host = net.ProxyServer;
  proxy.Port = static_cast<std::uint16_t>(net.ProxyPort);
  proxy.User = net.UserName;
  proxy.Password = net.Password;
  port_->Open(
      proxy,
      [this](std::span<const std::uint8_t> d, const std::string &ip, std::uint16_t p) {
        DataReceived(d, ip, p);
      },
      [this](const std::string &error) { PortOpened(error); });
}

// The lookup's half of the start: together with PortOpened it makes whichever finishes last begin
// the registration. A failed lookup also counts as known, with an empty server IP, so the first
// registration send fails and the registration ends as unsuccessful instead of waiting forever.
void TMySocket::ServerResolved(const std::string &ip) {
  if (ip.empty()) {
    qDebug() << "media socket: the server" << options_.Network.CurrentServer.c_str()
             << "did not resolve";
  }
  {
    std::lock_guard lock(fieldsMu_);
    server_ = TEndpoint{ip, options_.Network.CurrentPort};
  }
  serverKnown_ = true;
  if (portOpen_) {
    BeginRegistration();
  }
}

void TMySocket::PortOpened(const std::string &error) {
  if (!error.empty()) {
    // The session goes on without media: no registration, no timers.
    qDebug() << "media socket: the UDP port did not open:" << error.c_str();
    // Reported through a timer rather than directly, since the port may fail while the constructor
    // is still inside Open.
    After(0, [this] {
      if (options_.OnRegistrationEnded) {
        options_.OnRegistrationEnded(false);
      }
    });
    return;
  }
  portOpen_ = true;
  if (serverKnown_) {
    BeginRegistration();
  }
}

// Needs both the open port, for LocalPort, and the settled server, for the own address toward it.
// Without a peer nothing is registered, yet EndRegistration still starts the periodic timers and
// reports false.
void TMySocket::BeginRegistration() {
  usable_ = true;
  ownLocal_ = TEndpoint{port_->LocalAddressToward(Snap().server.IP), port_->LocalPort()};
  if (options_.PeerId == 0) {
    EndRegistration(false);
    return;
  }
  registering_ = true;
  registerSends_ = 0;
  // The timer id must be stored before the first tick: when that send fails, RegisterTick ends the
  // registration at once, and EndRegistration can stop only a timer whose id it has.
  registerTimer_ = options_.Timers->Start(kRegisterSpacingMs, true, [this] { RegisterTick(); });
  RegisterTick();
}

void TMySocket::RegisterTick() {
  if (!registering_) {
    return;
  }
  // Tested before sending, so the last try still gets a full spacing to be answered. With n tries
  // the sends go out at 0, 1, ... n-1 spacings, and the failure is reported at n.
  if (registerSends_ >= kRegisterTries) {
    EndRegistration(false);
    return;
  }
  ++registerSends_;
  const TUdpRegistration r{options_.OwnId, ownLocal_.IP, ownLocal_.Port, "", 0};
  if (!SendRelayed(cmdUdpRegister, EncodeRecord(r))) {
    qDebug() << "media socket: registration could not be sent";
    EndRegistration(false);
  }
}

void TMySocket::EndRegistration(bool registered) {
  registering_ = false;
  if (registerTimer_ != 0) {
    options_.Timers->Stop(registerTimer_);
    registerTimer_ = 0;
  }
  // Started after a failure too: the keep-alive goes on sending registrations, so the server can
  // still answer later and fill ownPublic_.
  StartPeriodicTimers();
  if (options_.OnRegistrationEnded) {
    options_.OnRegistrationEnded(registered);
  }
}

void TMySocket::StartPeriodicTimers() {
  std::fill(std::begin(rateSlots_), std::end(rateSlots_), 0);
  keepAliveTimer_ = options_.Timers->Start(kKeepAliveMs, true, [this] { KeepAliveTimer(); });
  probeTimer_ = options_.Timers->Start(kProbeMs, true, [this] { ProbeTimer(); });
}

// On a direct route one bare code byte goes to the peer, without marker or body. The registration
// goes to the server on either route, so the server keeps hearing from this port after the switch
// to direct.
void TMySocket::KeepAliveTimer() {
  const Snapshot s = Snap();
  if (!s.relayed) {
    const std::uint8_t keepAlive = cmdPeerKeepAlive;
    SendRaw(std::span<const std::uint8_t>(&keepAlive, 1), s.direct);
  }
  const TUdpRegistration r{options_.OwnId, ownLocal_.IP, ownLocal_.Port, "", 0};
  SendRelayed(cmdUdpRegister, EncodeRecord(r));
}

// The receiver of the echo needs no table of open probes: SendTick gives the round trip and
// StartTick shows that the probe came from this socket's own run.
void TMySocket::ProbeTimer() {
  TBandwidthProbe p;
  p.SendTick = Tick();
  p.StartTick = startTick_;
  SendRelayed(cmdBandwidthProbe, EncodeRecord(p));
}

// ---- Rate ----

std::string TMySocket::RateText(std::int64_t average) {
  // The steps use the rounded value, so the unit can change by rounding. 1536 gives 1.5, rounded
  // to "2Kbps"; 1048064 gives 1023.5, rounded to 1024, which no longer passes the test below and
  // becomes "1Mbps".
  if (average < 1024) {
    return std::to_string(average) + "bps";
  }
  const long k = RoundHalfEven(static_cast<double>(average) / 1024.0);
  if (k < 1024) {
    return std::to_string(k) + "Kbps";
  }
  return std::to_string(RoundHalfEven(static_cast<double>(k) / 1024.0)) + "Mbps";
}

void TMySocket::MeasureRate(std::span<const std::uint8_t> body) {
  const auto probe = TryDecodeRecord<TBandwidthProbe>(body);
  if (!probe) {
    return;
  }
  // Runs 1 to kRateSlots and round again. It moves on even when the probe carries another
  // StartTick; the slot then keeps its older value.
  ratePosition_ = ratePosition_ % kRateSlots + 1;
  if (probe->StartTick == startTick_) {
    // Unsigned subtraction: right across the 32-bit tick wrap.
    std::uint32_t rtt = Tick() - probe->SendTick;
    // An echo within the same millisecond would divide by zero. For a round trip of 20 ms the slot
    // gets 1792 / 20 * 1000 = 89600, which alone would be shown as 87.5 rounded to even, "88Kbps".
    if (rtt < 1) {
      rtt = 1;
    }
    rateSlots_[ratePosition_ - 1] = RoundHalfEven(1792.0 / rtt * 1000.0);
  }
  std::int64_t sum = 0;
  int count = 0;
  // A zero marks a slot not filled yet. Leaving these out keeps the first averages from being
  // pulled down until the ring is full.
  for (std::int64_t v : rateSlots_) {
    if (v != 0) {
      sum += v;
      ++count;
    }
  }
  if (count == 0) {
    return;
  }
  const std::int64_t average = RoundHalfEven(static_cast<double>(sum) / count);
  if (options_.OnRate) {
    options_.OnRate(RateText(average));
  }
}

// ---- Fields ----

TMySocket::Snapshot TMySocket::Snap() const {
  // Everything a send needs is copied under one lock, so relayed and direct always belong
  // together. A frame keeps its copy to the end, even when the route changes halfway.
  std::lock_guard lock(fieldsMu_);
  return Snapshot{relayed_, direct_, peerPublic_, chunkSize_, server_};
}

bool TMySocket::Relayed() const {
  std::lock_guard lock(fieldsMu_);
  return relayed_;
}

TEndpoint TMySocket::Direct() const {
  std::lock_guard lock(fieldsMu_);
  return direct_;
}

// peerLocal_ is not covered by fieldsMu_ and is not part of the snapshot. Read and set it only on
// the thread that runs the arrivals and timer steps, not from a sending thread.
TEndpoint TMySocket::PeerLocal() const {
  return peerLocal_;
}

TEndpoint TMySocket::PeerPublic() const {
  std::lock_guard lock(fieldsMu_);
  return peerPublic_;
}

void TMySocket::SetPeerLocal(TEndpoint endpoint) {
  peerLocal_ = std::move(endpoint);
}

void TMySocket::SetPeerPublic(TEndpoint endpoint) {
  std::lock_guard lock(fieldsMu_);
  peerPublic_ = std::move(endpoint);
}

std::int32_t TMySocket::ChunkSize() const {
  std::lock_guard lock(fieldsMu_);
  return chunkSize_;
}

void TMySocket::SetChunkSize(std::int32_t size) {
  std::lock_guard lock(fieldsMu_);
  // Any size other than 512 becomes 1024, 0 and negative values included. SendChunks divides by
  // this value and relies on it being positive.
  chunkSize_ = size == 512 ? 512 : 1024;
}

// ---- Sending ----

bool TMySocket::SendRaw(std::span<const std::uint8_t> datagram, const TEndpoint &to) {
  // The common check of all sends: an endpoint that is not known yet is a plain failure, so
  // callers need not test for it. The port range matters because of the cast below, which would
  // turn 65537 into 1.
  if (to.IP.empty() || to.Port <= 0 || to.Port > 65535) {
    return false;
  }
  return port_->SendTo(datagram, to.IP, static_cast<std::uint16_t>(to.Port));
}

// Leaves the body as it is: a caller whose record has a destination must have filled it in.
// SendToPeer writes the destination itself.
bool TMySocket::SendRelayed(std::uint8_t code, std::span<const std::uint8_t> body) {
  const auto datagram = FrameDatagram(MediaForm::Relayed, code, body);
  return SendRaw(datagram, Snap().server);
}

bool TMySocket::SendDirectTo(std::uint8_t code, std::span<const std::uint8_t> body,
                             const TEndpoint &to) {
  const auto datagram = FrameDatagram(MediaForm::Direct, code, body);
  return SendRaw(datagram, to);
}

// On the relayed route the peer's public endpoint is written into the caller's body, which is why
// the span is mutable. `code` must be a kind FindMediaKind knows, since the result is used without
// a test.
bool TMySocket::SendToPeer(const Snapshot &snap, std::uint8_t code, std::span<std::uint8_t> body) {
  if (snap.relayed) {
    const MediaKind *kind = FindMediaKind(code);
    WriteDestination(*kind, body, snap.peerPublic.IP, snap.peerPublic.Port);
    const auto datagram = FrameDatagram(MediaForm::Relayed, code, body);
    return SendRaw(datagram, snap.server);
  }
  const auto datagram = FrameDatagram(MediaForm::Direct, code, body);
  return SendRaw(datagram, snap.direct);
}

bool TMySocket::SendAudio(std::span<const std::uint8_t> data) {
  const Snapshot s = Snap();
  const std::size_t capacity = s.relayed ? kAudioRelayedData : kAudioDirectData;
  if (data.size() > capacity) {
    return false;
  }
  // Marker, code, body: built in place, nothing allocated per block.
  std::array<std::uint8_t, kPacketHeadSize + TAudioBlockRelayed::kSize> buffer{};
  // The code is the last byte of the head: after the marker when relayed, the very first byte when
  // direct. The body follows in both forms, so the writes below are the same.
  const std::size_t head = s.relayed ? kPacketHeadSize : 1;
  const std::size_t bodySize = s.relayed ? TAudioBlockRelayed::kSize : TAudioBlockDirect::kSize;
  if (s.relayed) {
    std::memcpy(buffer.data(), PacketMarker.data(), kPacketMarkerSize);
  }
  buffer[head - 1] = cmdAudioBlock;
  std::span<std::uint8_t> body(buffer.data() + head, bodySize);
  // The body goes out at its full fixed size whatever the data length. The length at offset 4
  // tells how much of it is sound; the rest stays zero from the buffer's initialization.
  WriteInt32(body, 0, options_.OwnId);
  WriteInt32(body, 4, static_cast<std::int32_t>(data.size()));
  if (!data.empty()) {
    std::memcpy(body.data() + 8, data.data(), data.size());
  }
  if (s.relayed) {
    WriteDestination(*FindMediaKind(cmdAudioBlock), body, s.peerPublic.IP, s.peerPublic.Port);
    return SendRaw(std::span<const std::uint8_t>(buffer.data(), head + bodySize), s.server);
  }
  return SendRaw(std::span<const std::uint8_t>(buffer.data(), head + bodySize), s.direct);
}

// Waits between chunks and returns false once sending is stopped. A pacer_, when set, replaces the
// real wait, but a stop still overrules its answer.
bool TMySocket::Pace(Millis ms) {
  if (stopSending_.load()) {
    return false;
  }
  if (pacer_) {
    return pacer_(ms) && !stopSending_.load();
  }
  std::unique_lock lock(stopMu_);
  stopCv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopSending_.load(); });
  return !stopSending_.load();
}

void TMySocket::StopSending() {
  {
    // The flag is set under the mutex so that a waiter cannot test it, miss the notify and then
    // sleep out its whole pause.
    std::lock_guard lock(stopMu_);
    stopSending_.store(true);
  }
  stopCv_.notify_all();
}

template <class H>
std::optional<bool> TMySocket::SendChunks(const Snapshot &s, std::uint8_t code, H &header,
                                          std::span<const std::uint8_t> data,
                                          const std::function<bool()> &before,
                                          const std::function<bool(std::size_t)> &after) {
  // Rounds up: 2500 bytes in chunks of 1024 give (2500 + 1023) / 1024 = 3 chunks of 1024, 1024 and
  // 452 bytes, with indexes 1 to 3. Empty data gives no chunk and the result true. No value means
  // the frame was abandoned by `before` or `after`; false means it ran through but at least one
  // send failed.
  const std::size_t chunk = static_cast<std::size_t>(s.chunkSize);
  const std::size_t count = (data.size() + chunk - 1) / chunk;
  header.FrameLength = static_cast<std::int32_t>(data.size());
  header.ChunkCount = static_cast<std::int32_t>(count);
  bool all = true;
  std::vector<std::uint8_t> body;
  for (std::size_t i = 1; i <= count; ++i) {
    if (before && !before()) {
      return std::nullopt;
    }
    const std::size_t offset = (i - 1) * chunk;
    const std::size_t length = std::min(chunk, data.size() - offset);
    header.ChunkIndex = static_cast<std::int32_t>(i);
    header.ChunkLength = static_cast<std::int32_t>(length);
    const auto head = EncodeRecord(header);
    body.assign(head.begin(), head.end());
    body.insert(body.end(), data.begin() + offset, data.begin() + offset + length);
    // The send stands before `&& all` so that one failed chunk does not keep the later ones from
    // being tried.
    all = SendToPeer(s, code, body) && all;
    if (!after(length)) {
      return std::nullopt;
    }
  }
  return all;
}

bool TMySocket::SendVideoFrame(TVideoChunkHeader header, std::span<const std::uint8_t> data) {
  if (stopSending_.load()) {
    return false;
  }
  const Snapshot s = Snap();
  const auto full = static_cast<std::size_t>(s.chunkSize);
  // A full chunk is followed by 10 + 5 ms, a shorter one by 5 ms. The frame of 2500 bytes in
  // chunks of 1024 thus takes 15 + 15 + 5 = 35 ms, the last pause keeping a distance to the next
  // frame.
  return SendChunks(s, cmdVideoChunk, header, data, {},
                    [this, full](std::size_t length) {
                      return (length != full || Pace(kFullChunkPauseMs)) && Pace(kChunkPauseMs);
                    })
      .value_or(false);
}

bool TMySocket::SendScreenFrame(TScreenChunkHeader header, std::span<const std::uint8_t> data,
                                const std::function<bool()> &stillWanted) {
  if (stopSending_.load()) {
    return false;
  }
  const Snapshot s = Snap();
  const auto sent = SendChunks(s, cmdScreenChunk, header, data, stillWanted,
                               [this](std::size_t) { return Pace(kScreenChunkPauseMs); });
  if (!sent) {
    return false;
  }
  bool all = *sent;
  // SendChunks has filled in the header by reference, so the count is known here. A frame of three
  // chunks goes out as indexes 1, 2, 3 and then 3 again with no data. FrameLength stays nonzero,
  // so the receiving DataReceived passes the extra one on as a chunk and not as a resend request.
  if (header.ChunkCount >= 3) {
    header.ChunkIndex = header.ChunkCount;
    header.ChunkLength = 0;
    auto head = EncodeRecord(header);
    all = SendToPeer(s, cmdScreenChunk, head) && all;
  }
  return all;
}

// Sends a single chunk whose header the caller has filled in completely. `data` may be longer than
// the chunk; only ChunkLength bytes go out. Keep FrameLength nonzero, since the receiving side
// takes a zero there for a resend request.
bool TMySocket::SendScreenChunk(TScreenChunkHeader header, std::span<const std::uint8_t> data) {
  if (header.ChunkLength < 0 || static_cast<std::size_t>(header.ChunkLength) > kMaxChunkData ||
      static_cast<std::size_t>(header.ChunkLength) > data.size()) {
    return false;
  }
  const auto head = EncodeRecord(header);
  std::vector<std::uint8_t> body(head.begin(), head.end());
  body.insert(body.end(), data.begin(), data.begin() + header.ChunkLength);
  return SendToPeer(Snap(), cmdScreenChunk, body);
}

bool TMySocket::SendScreenResendRequest(TScreenChunkHeader header) {
  auto head = EncodeRecord(header);
  return SendToPeer(Snap(), cmdScreenResend, head);
}

bool TMySocket::SendFixedBody(std::uint8_t code, std::size_t size,
                              std::span<const std::uint8_t> body) {
  // The size must match exactly; nothing is padded or cut. The copy is needed because SendToPeer
  // may write the destination into the body, while the caller's bytes are read-only.
  if (body.size() != size) {
    return false;
  }
  std::vector<std::uint8_t> copy(body.begin(), body.end());
  return SendToPeer(Snap(), code, copy);
}

bool TMySocket::SendFileChunk(std::span<const std::uint8_t> body) {
  return SendFixedBody(cmdFileChunk, kFileChunkBody, body);
}

bool TMySocket::SendFileChunkSmall(std::span<const std::uint8_t> body) {
  return SendFixedBody(cmdFileChunkSmall, kFileChunkSmallBody, body);
}

bool TMySocket::SendFileAck(std::span<const std::uint8_t> body) {
  return SendFixedBody(cmdFileAck, kFileAckBody, body);
}

// ---- Timer steps ----

void TMySocket::RunSteps(std::vector<Step> steps) {
  RunStep(std::make_shared<std::vector<Step>>(std::move(steps)), 0);
}

// Each delay counts from the step before it. Steps without a delay run at once, in the caller's
// stack; the first one with a delay goes to a timer that resumes behind it. The shared vector
// keeps the remaining actions alive between timers.
void TMySocket::RunStep(std::shared_ptr<std::vector<Step>> steps, std::size_t index) {
  while (index < steps->size() && (*steps)[index].delayMs <= 0) {
    (*steps)[index].action();
    ++index;
  }
  if (index >= steps->size()) {
    return;
  }
  After((*steps)[index].delayMs, [this, steps, index] {
    (*steps)[index].action();
    RunStep(steps, index + 1);
  });
}

void TMySocket::After(Millis ms, std::function<void()> fn) {
  // The callback has to remove its own id, which is known only after Start returns, so both share
  // it through this pointer. The set exists for the destructor, which stops the steps still
  // waiting.
  auto id = std::make_shared<TimerId>(0);
  *id = options_.Timers->Start(ms, false, [this, id, fn = std::move(fn)] {
    stepTimers_.erase(*id);
    fn();
  });
  stepTimers_.insert(*id);
}

// ---- Hole punching ----

void TMySocket::Connect() {
  if (!Relayed()) {
    return;
  }
  const Snapshot s = Snap();
  // Tells the peer both of this side's endpoints. ownPublic_ is empty until the server has
  // answered a registration, and the peer takes an empty endpoint as not told.
  TPunchRequest r;
  r.ReceiverId = options_.PeerId;
  r.SenderId = options_.OwnId;
  r.DestIP = s.peerPublic.IP;
  r.DestPort = s.peerPublic.Port;
  r.LocalIP = ownLocal_.IP;
  r.LocalPort = ownLocal_.Port;
  r.PublicIP = ownPublic_.IP;
  r.PublicPort = ownPublic_.Port;
  const auto body = EncodeRecord(r);
  const TEndpoint local = peerLocal_;
  auto direct = [this, body, local] { SendDirectTo(cmdPunchRequest, body, local); };
  auto relayed = [this, body] { SendRelayed(cmdPunchRequest, body); };
  // The sends fall at 50, 100 and 150 ms to the peer's local endpoint, then at 220, 270 and 320 ms
  // through the server. Body and target are fixed now, and steps already queued still run if the
  // route becomes direct meanwhile.
  RunSteps({{kPunchSpacingMs, direct},
            {kPunchSpacingMs, direct},
            {kPunchSpacingMs, direct},
            {kPunchGapMs + kPunchSpacingMs, relayed},
            {kPunchSpacingMs, relayed},
            {kPunchSpacingMs, relayed}});
}

// Remembering the target is what later lets OnPunchReply accept it. The probe also carries the
// target, so that the peer's reply can name the endpoint that was reached.
void TMySocket::SendProbe(const TEndpoint &target) {
  TPunchProbe p{options_.PeerId, options_.OwnId, target.IP, target.Port};
  if (!target.IP.empty()) {
    probed_.insert(target);
  }
  SendDirectTo(cmdPunchProbe, EncodeRecord(p), target);
}

bool TMySocket::TakePeerEndpoints(const TPunchRequest &r) {
  // Anybody can send a 172 in the peer's name (through the relay, or from
  // the peer's address if spoofed). It may only tell an endpoint the
  // session's handshake left empty; one the server's records named stays.
  const TEndpoint local = EndpointOf(r.LocalIP, r.LocalPort);
  const TEndpoint pub = EndpointOf(r.PublicIP, r.PublicPort);
  const TEndpoint knownPublic = PeerPublic();
  auto conflicts = [](const TEndpoint &known, const TEndpoint &told) {
    return !known.IP.empty() && !told.IP.empty() && known != told;
  };
  // Both endpoints are tested before either is stored, so a request that is half wrong changes
  // nothing. If the public port is known as 4000 and the request says 4001, its local endpoint is
  // not taken either, even when none was known.
  if (conflicts(peerLocal_, local) || conflicts(knownPublic, pub)) {
    return false;
  }
  if (peerLocal_.IP.empty() && !local.IP.empty()) {
    peerLocal_ = local;
  }
  if (knownPublic.IP.empty() && !pub.IP.empty()) {
    SetPeerPublic(pub);
  }
  return true;
}

// Probes the peer at both endpoints, then asks it through the server to probe back, so that
// packets leave from both sides.
void TMySocket::OnPunchRequest() {
  const TEndpoint local = peerLocal_;
  const TEndpoint peerPublic = PeerPublic();
  TPunchProbe notice{options_.PeerId, options_.OwnId, peerPublic.IP, peerPublic.Port};
  const auto noticeBody = EncodeRecord(notice);
  RunSteps({{0, [this, local] { SendProbe(local); }},
            {kPunchSpacingMs, [this, peerPublic] { SendProbe(peerPublic); }},
            {kPunchSpacingMs, [this, noticeBody] { SendRelayed(cmdPunchNotice, noticeBody); }}});
}

// The same probes as for a request but without the notice: answering a notice with a notice would
// go round without end.
void TMySocket::OnPunchNotice() {
  const TEndpoint local = peerLocal_;
  const TEndpoint peerPublic = PeerPublic();
  RunSteps({{0, [this, local] { SendProbe(local); }},
            {kPunchSpacingMs, [this, peerPublic] { SendProbe(peerPublic); }}});
}

bool TMySocket::TakeProbeSource(const TEndpoint &source) {
  // A probe that names the peer but comes from an address the peer has not
  // told would make this socket answer, and take media from, anybody.
  const TEndpoint peerPublic = PeerPublic();
  // Only the IP is compared, because the port is what a NAT may change. While neither endpoint of
  // the peer is known, every probe is refused.
  const bool peerAddress = (!peerLocal_.IP.empty() && source.IP == peerLocal_.IP) ||
                           (!peerPublic.IP.empty() && source.IP == peerPublic.IP);
  if (!peerAddress) {
    return false;
  }
  if (FromPeerEndpoint(source) ||
      std::find(probeSources_.begin(), probeSources_.end(), source) != probeSources_.end()) {
    return true;
  }
  // The peer's NAT may have picked a new port for this flow: its media may
  // come from here too. The first few such ports are the punch's own.
  if (probeSources_.size() >= kMaxProbeSources) {
    return false;
  }
  probeSources_.push_back(source);
  return true;
}

// The reply goes straight to where the probe came from and again through the server 50 ms later,
// so the peer learns of the success even when the direct one is lost.
void TMySocket::OnProbe(const TPunchProbe &p, const TEndpoint &source) {
  const auto body = EncodeRecord(PunchReplyFor(p.TargetIP, p.TargetPort, source));
  RunSteps({{0, [this, body, source] { SendDirectTo(cmdPunchReply, body, source); }},
            {kPunchSpacingMs, [this, body] { SendRelayed(cmdPunchReply, body); }}});
}

// "Reached" is the endpoint the other side aimed at and got through to; "observed" is the source
// this side saw. DestIP and DestPort name the peer's public endpoint for the relayed form.
TPunchReply TMySocket::PunchReplyFor(const std::string &reachedIP, std::int32_t reachedPort,
                                     const TEndpoint &observed) const {
  const TEndpoint peerPublic = PeerPublic();
  TPunchReply reply;
  reply.ReceiverId = options_.PeerId;
  reply.SenderId = options_.OwnId;
  reply.DestIP = peerPublic.IP;
  reply.DestPort = peerPublic.Port;
  reply.ReachedIP = DottedIpv4OrEmpty(reachedIP);
  reply.ReachedPort = reachedPort;
  reply.ObservedIP = observed.IP;
  reply.ObservedPort = observed.Port;
  return reply;
}

void TMySocket::OnPunchReply(const TPunchReply &r, const TEndpoint &source) {
  // The first accepted reply decides the route. The relayed copy of the same reply normally
  // arrives later and ends here, so such drops are expected.
  if (!Relayed()) {
    Drop(cmdPunchReply, "direct already", source.IP, static_cast<std::uint16_t>(source.Port));
    return;
  }
  const TEndpoint reached = EndpointOf(r.ReachedIP, r.ReachedPort);
  // The endpoint must have been probed and must still be one the session knows for the peer.
  // Having been probed once is not enough if the peer's endpoints were set anew since.
  if (probed_.count(reached) == 0 || (reached != peerLocal_ && reached != PeerPublic())) {
    // A forged reply must not redirect the user's media.
    Drop(cmdPunchReply, "names no endpoint we probed", source.IP,
         static_cast<std::uint16_t>(source.Port));
    return;
  }
  {
    // Both fields change under one lock, so no snapshot can show a direct route with the old
    // endpoint.
    std::lock_guard lock(fieldsMu_);
    relayed_ = false;
    direct_ = reached;
  }
  SendDirectTo(cmdPunchReply, EncodeRecord(PunchReplyFor(r.ObservedIP, r.ObservedPort, source)),
               source);
  if (options_.OnDirect) {
    options_.OnDirect(reached);
  }
}

// ---- Receiving ----

void TMySocket::Drop(std::uint8_t code, const char *why, const std::string &ip,
                     std::uint16_t port) {
  ++drops_[code];
  qDebug() << "media socket: datagram" << code << "from" << ip.c_str() << port << "dropped:" << why;
}

std::uint64_t TMySocket::Drops(std::uint8_t code) const {
  auto it = drops_.find(code);
  return it == drops_.end() ? 0 : it->second;
}

std::uint64_t TMySocket::DropsTotal() const {
  std::uint64_t total = 0;
  for (const auto &[code, n] : drops_) {
    total += n;
  }
  return total;
}

// IP and port must both match. The test for an empty IP keeps an unresolved server from matching
// anything.
bool TMySocket::FromServer(const TEndpoint &source) const {
  const TEndpoint server = Snap().server;
  return !server.IP.empty() && source == server;
}

bool TMySocket::FromPeerEndpoint(const TEndpoint &source) const {
  return (!peerLocal_.IP.empty() && source == peerLocal_) ||
         (!source.IP.empty() && source == PeerPublic());
}

bool TMySocket::MediaSourceAllowed(const TEndpoint &source) const {
  if (FromServer(source) || FromPeerEndpoint(source)) {
    return true;
  }
  // Keeps the route in use accepted even if the peer's endpoints are set to something else after
  // the switch.
  if (source == Direct()) {
    return true;
  }
  return std::find(probeSources_.begin(), probeSources_.end(), source) != probeSources_.end();
}

void TMySocket::DataReceived(std::span<const std::uint8_t> datagram, const std::string &ip,
                             std::uint16_t port) {
  const std::uint8_t code = datagram.empty() ? 0 : datagram[0];
  if (datagram.size() > kMediaRecvSize) {
    Drop(code, "longer than a media datagram", ip, port);
    return;
  }
  const MediaKind *kind = CheckReceivedDatagram(datagram);
  if (kind == nullptr) {
    Drop(code, "unknown kind or wrong size", ip, port);
    return;
  }
  const TEndpoint source{ip, port};
  const auto body = datagram.subspan(1);
  try {
    // In this switch `return` means the datagram was dealt with, while `break` means its sender or
    // source did not fit and leads to the drop below. Media kinds take the default and go on to
    // the source check. A new control kind must also be added to the condition after the switch,
    // or its rejects would be treated as media.
    switch (code) {
    case cmdBandwidthProbe:
      if (!FromServer(source)) {
        break;
      }
      MeasureRate(body);
      return;
    case cmdUdpRegister: {
      if (!FromServer(source)) {
        break;
      }
      const auto r = DecodeRecord<TUdpRegistration>(body.first<TUdpRegistration::kSize>());
      // Only the first answer that brings a port is kept; answers to the later keep-alive
      // registrations change nothing. One that comes after the tries ran out still fills
      // ownPublic_, but OnRegistrationEnded is not called a second time.
      if (r.UserId == options_.OwnId && ownPublic_.Port == 0) {
        ownPublic_ = EndpointOf(r.PublicIP, r.PublicPort);
        if (registering_) {
          EndRegistration(true);
        }
      }
      return;
    }
    case cmdPunchRequest: {
      const auto r = DecodeRecord<TPunchRequest>(body.first<TPunchRequest::kSize>());
      if (r.SenderId != options_.PeerId || !(FromServer(source) || FromPeerEndpoint(source))) {
        break;
      }
      if (!TakePeerEndpoints(r)) {
        Drop(code, "names other endpoints than the peer's", ip, port);
        return;
      }
      OnPunchRequest();
      return;
    }
    case cmdPunchProbe: {
      const auto p = DecodeRecord<TPunchProbe>(body.first<TPunchProbe::kSize>());
      if (p.SenderId != options_.PeerId) {
        break;
      }
      if (!TakeProbeSource(source)) {
        Drop(code, "not from the peer's address, or one source too many", ip, port);
        return;
      }
      OnProbe(p, source);
      return;
    }
    case cmdPunchNotice: {
      const auto p = DecodeRecord<TPunchProbe>(body.first<TPunchProbe::kSize>());
      // A notice is sent through the server only, so unlike a request it is not taken from the
      // peer's own endpoints.
      if (p.SenderId != options_.PeerId || !FromServer(source)) {
        break;
      }
      OnPunchNotice();
      return;
    }
    case cmdPunchReply: {
      const auto r = DecodeRecord<TPunchReply>(body.first<TPunchReply::kSize>());
      if (r.SenderId != options_.PeerId) {
        break;
      }
      OnPunchReply(r, source);
      return;
    }
    default:
      break;
    }
    if (code == cmdBandwidthProbe || code == cmdUdpRegister ||
        (code >= cmdPunchRequest && code <= cmdPunchReply)) {
      Drop(code, "not from where it may come from", ip, port);
      return;
    }
    // These need no action but are counted as drops, so DropsTotal grows during a healthy direct
    // session as well.
    if (code == cmdPeerKeepAlive || code == cmdVideoParams) {
      Drop(code, "read and ignored", ip, port);
      return;
    }
    if (!MediaSourceAllowed(source)) {
      Drop(code, "media from a stranger", ip, port);
      return;
    }
    static TMediaSink nothing;
    TMediaSink &sink = options_.Sink != nullptr ? *options_.Sink : nothing;
    switch (code) {
    case cmdAudioBlock:
      // Passes only the part that both forms share; whatever a longer body has behind it does not
      // reach the sink.
      sink.AudioBlock(body.first(TAudioBlockDirect::kSize));
      break;
    case cmdVideoChunk: {
      const auto h = DecodeRecord<TVideoChunkHeader>(body.first<TVideoChunkHeader::kSize>());
      sink.VideoChunk(h, body.subspan(TVideoChunkHeader::kSize, h.ChunkLength));
      break;
    }
    case cmdScreenChunk: {
      const auto h = DecodeRecord<TScreenChunkHeader>(body.first<TScreenChunkHeader::kSize>());
      // A header without a frame length is a resend request sent under the chunk's code, and is
      // handled like cmdScreenResend.
      if (h.FrameLength == 0) {
        sink.ScreenResend(h);
      } else {
        sink.ScreenChunk(h, body.subspan(TScreenChunkHeader::kSize, h.ChunkLength));
      }
      break;
    }
    case cmdScreenResend:
      sink.ScreenResend(DecodeRecord<TScreenChunkHeader>(body.first<TScreenChunkHeader::kSize>()));
      break;
    case cmdFileChunk:
      sink.FileChunk(body);
      break;
    case cmdFileChunkSmall:
      sink.FileChunkSmall(body);
      break;
    case cmdFileAck:
      sink.FileAck(body);
      break;
    default:
      Drop(code, "not a kind a socket receives", ip, port);
      break;
    }
  } catch (const std::exception &e) {
    // The datagram is lost; the socket goes on.
    Drop(code, e.what(), ip, port);
  }
}

} // namespace zarvelin
