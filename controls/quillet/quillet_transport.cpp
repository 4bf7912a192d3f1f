/*
 * Moves voice, video and file datagrams between this module and one peer, first through the server
 * and then straight to the peer once hole punching has confirmed a path. Creating a TMySocket
 * resets the path state and registers; Connect then starts the exchange of request, probe and
 * reply. Received bytes go from the socket callback into DataReceived, which checks them before it
 * changes path state or passes media to the sessions. The senders read relayed_ and direct_ to
 * choose their way. That state is guarded by mu_, which is not recursive, so the locking getters
 * must not be called while it is held.
 */
#include "controls/quillet/quillet_transport.h"

#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "controls/quillet/quillet_hub.h"
#include "controls/quillet/quillet_module.h"
#include "controls/quillet/quillet_record_body.h"
#include "shared/base/record.h"

namespace zarvelin::quillet {

namespace {

constexpr std::size_t kMaxDatagram = 2048;
// These bounds fit together: 1024 chunks of 1024 bytes make 1048576, the largest frame length
// accepted.
constexpr std::size_t kMaxVideoChunk = 1024;
constexpr std::int32_t kMaxVideoChunks = 1024;
constexpr std::int32_t kMaxVideoFrame = 1048576;
constexpr std::int64_t kProbeGapMs = 50;

template <class R> std::optional<R> Decode(std::span<const std::uint8_t> body) {
  return TryDecodeRecord<R>(body);
}

} // namespace

// Connecting a UDP socket sends nothing; it makes the system choose a route and with it the source
// address, which getsockname then reads. The port only has to be a valid one for connect.
// inet_pton takes numeric addresses alone, so a host name gives an empty result, as does any
// failing call.
std::string LocalAddressToward(const std::string &serverIp) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  if (::inet_pton(AF_INET, serverIp.c_str(), &to.sin_addr) != 1) {
    return {};
  }
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return {};
  }
  std::string out;
  sockaddr_in me{};
  socklen_t len = sizeof me;
  if (::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr *>(&me), &len) == 0) {
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &me.sin_addr, text, sizeof text) != nullptr) {
      out = text;
    }
  }
  ::close(fd);
  return out;
}

QuilletTransport::QuilletTransport(QuilletModule &module) : module_(module) {
  socket_.SetOnData([this](ThxUDPSocket &s, TUDPPeer &) {
    // The 64 spare bytes let an oversized datagram show itself: one of 2100 bytes is reported
    // longer than 2048 and DataReceived drops it, where a buffer of exactly 2048 would cut it to
    // an acceptable size.
    std::vector<std::uint8_t> buffer(kMaxDatagram + 64);
    std::size_t got = 0;
    try {
      if (!s.RecvFrom(buffer.data(), buffer.size(), &got)) {
        return;
      }
    } catch (const TUDPException &) {
      return;
    }
    try {
      DataReceived(std::span<const std::uint8_t>(buffer.data(), got),
                   {s.PeerIP(), static_cast<std::int32_t>(s.PeerPort())});
    } catch (...) {
      // A handler's error is swallowed; the next datagram is read.
    }
  });
}

// Members are destroyed in reverse order of declaration, so socket_ would outlive mu_ and the
// endpoint sets its callback uses. Deactivating it here comes before any of them goes.
QuilletTransport::~QuilletTransport() {
  Close();
}

bool QuilletTransport::Open() {
  try {
    socket_.SetRecvBufSize(256 * 1024);
    socket_.SetActive(true);
    return true;
  } catch (const TUDPException &) {
    return false;
  }
}

// Swallows every exception because the destructor calls it, and one leaving a destructor would end
// the program.
void QuilletTransport::Close() {
  try {
    socket_.SetActive(false);
  } catch (...) {
  }
}

std::uint16_t QuilletTransport::LocalPort() const {
  return socket_.LocalPort();
}

// Read from the module on each call, so a changed server address applies to the next send.
// Received sources are compared with it as text, so both must be spelled alike.
UdpEndpointText QuilletTransport::ServerEndpoint() const {
  return {module_.ServerAddress(), module_.UdpPort()};
}

std::int32_t QuilletTransport::OwnId() const {
  return module_.OwnId();
}

bool QuilletTransport::SendBytes(std::span<const std::uint8_t> bytes, const UdpEndpointText &to) {
  // Empty() also refuses ports outside 1 to 65535, so the cast below loses nothing; without it
  // 65536 would turn into 0.
  if (to.Empty() || !socket_.Active()) {
    return false;
  }
  return socket_.SendTo(bytes.data(), bytes.size(), static_cast<std::uint16_t>(to.port), to.ip);
}

// Tells the server this side's LAN endpoint. The answer comes back as the same code in
// DataReceived and fills ownPublic_, which later punch requests carry. A lost datagram is made up
// for by the next Timer1Timer call.
void QuilletTransport::SendRegistration() {
  TUdpRegistration r;
  r.UserId = module_.OwnId();
  {
    std::lock_guard lock(mu_);
    r.LocalIP = ownLan_.ip;
    r.LocalPort = ownLan_.port;
  }
  const auto bytes = FrameDatagram(MediaForm::Relayed, cmdUdpRegister, Body(r));
  SendBytes(bytes, ServerEndpoint());
}

void QuilletTransport::Timer1Timer() {
  UdpEndpointText direct;
  bool relayed;
  {
    // Both values are copied under one lock so that they belong together, and the sends happen
    // after it is released.
    std::lock_guard lock(mu_);
    relayed = relayed_;
    direct = direct_;
  }
  if (!relayed) {
    const std::uint8_t keepAlive = cmdPeerKeepAlive;
    SendBytes(std::span<const std::uint8_t>(&keepAlive, 1), direct);
  }
  SendRegistration();
}

// relayed_ = true is what lets Connect and the reply handler act; before the first reset it is
// false and Connect does nothing. Clearing probed_ keeps a late reply about the former peer's
// endpoints from switching the new path. ownPublic_ is kept, since it describes this socket and
// not the peer.
void QuilletTransport::ResetForPeer(std::int32_t peer, const UdpEndpointText &ownLan) {
  std::lock_guard lock(mu_);
  peer_ = peer;
  relayed_ = true;
  peerLan_ = {};
  peerPublic_ = {};
  direct_ = {};
  ownLan_ = ownLan;
  probed_.clear();
  peerSources_.clear();
}

// Overwrites what is known, unlike TakePeerEndpoints, which fills only empty endpoints.
void QuilletTransport::SetPeerLan(const UdpEndpointText &e) {
  std::lock_guard lock(mu_);
  peerLan_ = e;
}

void QuilletTransport::SetPeerPublic(const UdpEndpointText &e) {
  std::lock_guard lock(mu_);
  peerPublic_ = e;
}

// Each getter locks for itself and returns a copy, so two calls in a row can see the state before
// and after a change. Code that needs a matching pair must read both under one lock.
std::int32_t QuilletTransport::PeerId() const {
  std::lock_guard lock(mu_);
  return peer_;
}
bool QuilletTransport::Relayed() const {
  std::lock_guard lock(mu_);
  return relayed_;
}
UdpEndpointText QuilletTransport::PeerLan() const {
  std::lock_guard lock(mu_);
  return peerLan_;
}
UdpEndpointText QuilletTransport::PeerPublic() const {
  std::lock_guard lock(mu_);
  return peerPublic_;
}
UdpEndpointText QuilletTransport::Direct() const {
  std::lock_guard lock(mu_);
  return direct_;
}
UdpEndpointText QuilletTransport::OwnLan() const {
  std::lock_guard lock(mu_);
  return ownLan_;
}
UdpEndpointText QuilletTransport::OwnPublic() const {
  std::lock_guard lock(mu_);
  return ownPublic_;
}

// The body is taken by value because the destination is written into it in place. A code without a
// known kind or destination fields goes out unchanged.
bool QuilletTransport::SendRelayed(std::uint8_t code, std::vector<std::uint8_t> body) {
  const MediaKind *kind = FindMediaKind(code);
  if (kind != nullptr && kind->HasDestination()) {
    const UdpEndpointText dest = PeerPublic();
    WriteDestination(*kind, body, dest.ip, dest.port);
  }
  return SendBytes(FrameDatagram(MediaForm::Relayed, code, body), ServerEndpoint());
}

bool QuilletTransport::SendDirect(std::uint8_t code, std::span<const std::uint8_t> body,
                                  const UdpEndpointText &to) {
  return SendBytes(FrameDatagram(MediaForm::Direct, code, body), to);
}

bool QuilletTransport::SendToPeer(std::uint8_t code, std::vector<std::uint8_t> body) {
  // The two reads are separate, but relayed_ turns false only together with a filled direct_. If a
  // reset falls between them, Direct() is empty and the send returns false.
  if (Relayed()) {
    return SendRelayed(code, std::move(body));
  }
  return SendDirect(code, body, Direct());
}

void QuilletTransport::Later(std::int64_t delayMs, std::function<void()> fn) {
  module_.Hub().Schedule(delayMs, std::move(fn));
}

// Built at sending time, so a registration answer that arrives between two requests is already in
// the second one.
std::vector<std::uint8_t> QuilletTransport::PunchRequestBody() const {
  TPunchRequest r;
  r.SenderId = module_.OwnId();
  std::lock_guard lock(mu_);
  r.ReceiverId = peer_;
  r.DestIP = peerPublic_.ip;
  r.DestPort = peerPublic_.port;
  r.LocalIP = ownLan_.ip;
  r.LocalPort = ownLan_.port;
  r.PublicIP = ownPublic_.ip;
  r.PublicPort = ownPublic_.port;
  return Body(r);
}

void QuilletTransport::Connect() {
  if (!Relayed()) {
    return;
  }
  // Three to the LAN endpoint 50 ms apart, 20 ms, three relayed 50 ms
  // apart; each request is built when it goes out.
  for (int i = 1; i <= 3; ++i) {
    // An unknown LAN endpoint makes these sends return false without harm to the relayed ones. The
    // steps do not look at relayed_ again, so requests already scheduled still go out after the
    // path has turned direct.
    Later(kProbeGapMs * i, [this] { SendDirect(cmdPunchRequest, PunchRequestBody(), PeerLan()); });
  }
  for (int i = 1; i <= 3; ++i) {
    // Counted from the call, the LAN requests go at 50, 100 and 150 ms and these at 220, 270 and
    // 320 ms.
    Later(3 * kProbeGapMs + 20 + kProbeGapMs * i,
          [this] { SendRelayed(cmdPunchRequest, PunchRequestBody()); });
  }
}

void QuilletTransport::Probe(const UdpEndpointText &to) {
  if (to.Empty()) {
    return;
  }
  TPunchProbe p;
  p.SenderId = module_.OwnId();
  {
    std::lock_guard lock(mu_);
    p.ReceiverId = peer_;
    // Remembered before the probe is sent, because a reply is accepted only for an endpoint in
    // this set and may come at once.
    probed_.insert(to);
  }
  p.TargetIP = to.ip;
  p.TargetPort = to.port;
  SendDirect(cmdPunchProbe, Body(p), to);
}

bool QuilletTransport::TakePeerEndpoints(const UdpEndpointText &lan, const UdpEndpointText &pub) {
  // Anybody can send a 172 in the peer's name: it may only tell an endpoint
  // the session's records left empty, never change one they named.
  auto conflicts = [](const UdpEndpointText &known, const UdpEndpointText &told) {
    // An empty ip on either side is no conflict. With the same ip, known port 4000 against told
    // port 4001 is one.
    return !known.ip.empty() && !told.ip.empty() && !(known == told);
  };
  std::lock_guard lock(mu_);
  // Both endpoints are checked before either is stored, so a conflict in one leaves the other
  // untouched too.
  if (conflicts(peerLan_, lan) || conflicts(peerPublic_, pub)) {
    return false;
  }
  if (peerLan_.ip.empty() && !lan.ip.empty()) {
    peerLan_ = lan;
  }
  if (peerPublic_.ip.empty() && !pub.ip.empty()) {
    peerPublic_ = pub;
  }
  return true;
}

bool QuilletTransport::TakeProbeSource(const UdpEndpointText &from) {
  // Only the peer's own addresses are answered and heard; a new port on one
  // of them (its NAT's choice for this flow) while fewer than
  // kMaxProbeSources are remembered.
  std::lock_guard lock(mu_);
  const bool peerAddress = (!peerLan_.ip.empty() && from.ip == peerLan_.ip) ||
                           (!peerPublic_.ip.empty() && from.ip == peerPublic_.ip);
  if (!peerAddress) {
    return false;
  }
  // The named endpoints use none of the remembered places, and a source already stored passes even
  // when the set is full. With 8 stored, a ninth new port is refused.
  if (from == peerLan_ || from == peerPublic_ || peerSources_.count(from) != 0) {
    return true;
  }
  if (peerSources_.size() >= kMaxProbeSources) {
    return false;
  }
  peerSources_.insert(from);
  return true;
}

std::size_t QuilletTransport::ProbeSources() const {
  std::lock_guard lock(mu_);
  return peerSources_.size();
}

// The server's endpoint is accepted whatever the path, since relayed media arrives from there,
// also while the other side has not yet switched. ServerEndpoint() is compared before the lock is
// taken.
bool QuilletTransport::FromPeerSource(const UdpEndpointText &from) const {
  if (from == ServerEndpoint()) {
    return true;
  }
  std::lock_guard lock(mu_);
  return (!direct_.Empty() && from == direct_) || (!peerLan_.Empty() && from == peerLan_) ||
         (!peerPublic_.Empty() && from == peerPublic_) || peerSources_.count(from) != 0;
}

void QuilletTransport::DataReceived(std::span<const std::uint8_t> d, const UdpEndpointText &from) {
  if (d.empty() || d.size() > kMaxDatagram) {
    return;
  }
  const std::uint8_t code = d[0];
  const auto body = d.subspan(1);
  // One reading serves the whole datagram. Id 0 means no peer, so punching messages are refused
  // until ResetForPeer has named one.
  const std::int32_t peer = PeerId();
  auto fromPeer = [&](std::int32_t sender) { return peer != 0 && sender == peer; };
  switch (code) {
  case cmdUdpRegister: {
    if (d.size() != 1 + TUdpRegistration::kSize || !(from == ServerEndpoint())) {
      return;
    }
    auto r = Decode<TUdpRegistration>(body);
    if (!r) {
      return;
    }
    std::lock_guard lock(mu_);
    ownPublic_ = {DottedIpv4OrEmpty(r->PublicIP), r->PublicPort};
    return;
  }
  case cmdPunchRequest: {
    // The length is compared before decoding; the extra 1 is the code byte.
    auto r = d.size() == 1 + TPunchRequest::kSize ? Decode<TPunchRequest>(body) : std::nullopt;
    if (!r || !fromPeer(r->SenderId)) {
      return;
    }
    const UdpEndpointText told[2] = {{DottedIpv4OrEmpty(r->LocalIP), r->LocalPort},
                                     {DottedIpv4OrEmpty(r->PublicIP), r->PublicPort}};
    if (!TakePeerEndpoints(told[0], told[1])) {
      return;
    }
    const UdpEndpointText lan = PeerLan();
    const UdpEndpointText pub = PeerPublic();
    // The LAN probe goes at once, the public one after 50 ms, and after 100 ms a relayed notice
    // makes the other side probe as well, so that both NATs see outgoing traffic. The notice reads
    // the peer state when it runs, not now.
    Probe(lan);
    Later(kProbeGapMs, [this, pub] { Probe(pub); });
    Later(2 * kProbeGapMs, [this] {
      TPunchProbe n;
      n.SenderId = module_.OwnId();
      n.ReceiverId = PeerId();
      const UdpEndpointText pub = PeerPublic();
      n.TargetIP = pub.ip;
      n.TargetPort = pub.port;
      SendRelayed(cmdPunchNotice, Body(n));
    });
    return;
  }
  case cmdPunchNotice: {
    auto n = d.size() == 1 + TPunchProbe::kSize ? Decode<TPunchProbe>(body) : std::nullopt;
    if (!n || !fromPeer(n->SenderId)) {
      return;
    }
    // Probes go to the stored endpoints; the target named in the notice is not used.
    Probe(PeerLan());
    Later(kProbeGapMs, [this] { Probe(PeerPublic()); });
    return;
  }
  case cmdPunchProbe: {
    auto p = d.size() == 1 + TPunchProbe::kSize ? Decode<TPunchProbe>(body) : std::nullopt;
    if (!p || !fromPeer(p->SenderId)) {
      return;
    }
    TPunchReply r;
    r.ReceiverId = peer;
    r.SenderId = module_.OwnId();
    const UdpEndpointText pub = PeerPublic();
    r.DestIP = pub.ip;
    r.DestPort = pub.port;
    // Reached repeats the target the prober wrote, which it looks up among its own probes.
    // Observed is the source seen here, which tells the prober how its address looks from outside.
    r.ReachedIP = DottedIpv4OrEmpty(p->TargetIP);
    r.ReachedPort = p->TargetPort;
    r.ObservedIP = from.ip;
    r.ObservedPort = from.port;
    if (!TakeProbeSource(from)) {
      return;
    }
    auto replyBody = Body(r);
    SendDirect(cmdPunchReply, replyBody, from);
    // The same reply goes again through the server in case the direct way back is still closed.
    Later(kProbeGapMs, [this, replyBody] { SendRelayed(cmdPunchReply, replyBody); });
    return;
  }
  case cmdPunchReply: {
    auto r = d.size() == 1 + TPunchReply::kSize ? Decode<TPunchReply>(body) : std::nullopt;
    if (!r || !fromPeer(r->SenderId)) {
      return;
    }
    const UdpEndpointText reached{DottedIpv4OrEmpty(r->ReachedIP), r->ReachedPort};
    TPunchReply back;
    {
      std::lock_guard lock(mu_);
      // Test and switch share one lock, so only the first fitting reply changes the path. When the
      // direct copy has arrived, the relayed one 50 ms later finds relayed_ false and stops here.
      if (!relayed_ || reached.Empty() || probed_.count(reached) == 0) {
        return;
      }
      relayed_ = false;
      direct_ = reached;
      back.DestIP = peerPublic_.ip;
      back.DestPort = peerPublic_.port;
    }
    back.ReceiverId = peer;
    back.SenderId = module_.OwnId();
    // The roles are swapped: the address the peer observed becomes the one it is told it reached,
    // so it can switch too. Its own answer to this finds relayed_ false here, which ends the
    // exchange.
    back.ReachedIP = DottedIpv4OrEmpty(r->ObservedIP);
    back.ReachedPort = r->ObservedPort;
    back.ObservedIP = from.ip;
    back.ObservedPort = from.port;
    SendDirect(cmdPunchReply, Body(back), from);
    return;
  }
  case cmdAudioBlock: {
    if (d.size() != 1 + TAudioBlockDirect::kSize && d.size() != 1 + TAudioBlockRelayed::kSize) {
      return;
    }
    const std::int32_t length = ReadInt32(body, 4);
    // The datagram's size tells which of the two layouts it has, and so how much data Length may
    // claim.
    const auto most =
        d.size() == 1 + TAudioBlockDirect::kSize ? kAudioDirectData : kAudioRelayedData;
    if (length < 0 || static_cast<std::size_t>(length) > most || !FromPeerSource(from)) {
      return;
    }
    module_.Sessions().AudioBlock(d);
    return;
  }
  case cmdVideoChunk: {
    if (d.size() < 1 + TVideoChunkHeader::kSize) {
      return;
    }
    auto h = Decode<TVideoChunkHeader>(body.first(TVideoChunkHeader::kSize));
    // The sign is tested before the cast to an unsigned size. The chunk must fill the datagram
    // exactly: a ChunkLength of 100 needs 1 + header + 100 bytes. Indexes run from 1 to
    // ChunkCount.
    if (!h || h->ChunkLength < 1 || static_cast<std::size_t>(h->ChunkLength) > kMaxVideoChunk ||
        d.size() != 1 + TVideoChunkHeader::kSize + static_cast<std::size_t>(h->ChunkLength) ||
        h->ChunkIndex < 1 || h->ChunkIndex > h->ChunkCount || h->ChunkCount > kMaxVideoChunks ||
        h->FrameLength < 1 || h->FrameLength > kMaxVideoFrame || !FromPeerSource(from)) {
      return;
    }
    module_.Sessions().VideoChunk(d);
    return;
  }
  case cmdFileChunk:
    if (d.size() == 1 + kFileChunkBody && FromPeerSource(from)) {
      module_.Sessions().FileChunk(d);
    }
    return;
  case cmdFileAck:
    if (d.size() == 1 + kFileAckBody && FromPeerSource(from)) {
      module_.Sessions().FileAck(d);
    }
    return;
  default:
    // 176 and 187 are read without effect; 240 and the rest are ignored.
    return;
  }
}

// If the address or port cannot be read, ownLan stays empty and the path starts without it. The
// reset must come before Register, because the registration carries the ownLan_ it stores.
TMySocket::TMySocket(QuilletTransport &transport, std::int32_t peer)
    : transport_(transport), peer_(peer) {
  UdpEndpointText ownLan;
  try {
    ownLan = {LocalAddressToward(transport_.ServerEndpoint().ip), transport_.LocalPort()};
  } catch (...) {
  }
  transport_.ResetForPeer(peer_, ownLan);
  Register();
}

void TMySocket::Register() {
  for (int i = 0; i < 3; ++i) {
    transport_.SendRegistration();
  }
}

// The two paths use records of different capacity. Data beyond the chosen one is cut off, not
// split, so callers must pass blocks that fit.
void TMySocket::SendAudio(std::span<const std::uint8_t> data) {
  const std::int32_t own = transport_.OwnId();
  if (transport_.Relayed()) {
    TAudioBlockRelayed b;
    b.SenderId = own;
    const std::size_t n = std::min(data.size(), kAudioRelayedData);
    b.Length = static_cast<std::int32_t>(n);
    std::copy_n(data.begin(), n, b.Data.begin());
    transport_.SendRelayed(cmdAudioBlock, Body(b));
  } else {
    TAudioBlockDirect b;
    b.SenderId = own;
    const std::size_t n = std::min(data.size(), kAudioDirectData);
    b.Length = static_cast<std::int32_t>(n);
    std::copy_n(data.begin(), n, b.Data.begin());
    transport_.SendDirect(cmdAudioBlock, Body(b), transport_.Direct());
  }
}

void TMySocket::SendVideoFrame(TVideoChunkHeader header, std::span<const std::uint8_t> frame) {
  const std::size_t total = frame.size();
  // Rounds up: 2500 bytes give (2500 + 1023) / 1024 = 3 chunks of 1024, 1024 and 452 bytes. An
  // empty frame gives 0 and sends nothing.
  const std::size_t count = (total + kVideoChunkSize - 1) / kVideoChunkSize;
  if (count == 0) {
    return;
  }
  header.FrameLength = static_cast<std::int32_t>(total);
  header.ChunkCount = static_cast<std::int32_t>(count);
  for (std::size_t i = 1; i <= count; ++i) {
    const std::size_t at = (i - 1) * kVideoChunkSize;
    const std::size_t n = std::min(kVideoChunkSize, total - at);
    header.ChunkIndex = static_cast<std::int32_t>(i);
    header.ChunkLength = static_cast<std::int32_t>(n);
    // Read once per chunk so that the header's destination and the way of sending agree; the path
    // may still change between two chunks of a frame.
    const bool relayed = transport_.Relayed();
    if (relayed) {
      const UdpEndpointText dest = transport_.PeerPublic();
      header.DestIP = dest.ip;
      header.DestPort = dest.port;
    }
    std::vector<std::uint8_t> body = Body(header);
    body.insert(body.end(), frame.begin() + static_cast<std::ptrdiff_t>(at),
                frame.begin() + static_cast<std::ptrdiff_t>(at + n));
    if (relayed) {
      transport_.SendRelayed(cmdVideoChunk, std::move(body));
    } else {
      transport_.SendDirect(cmdVideoChunk, body, transport_.Direct());
    }
    // A full chunk is followed by 15 ms in all and a shorter last one by 5 ms, so the 2500-byte
    // frame holds the caller for about 35 ms.
    if (n == kVideoChunkSize) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// A body of any other size is dropped without a sign to the caller, as the receiving side demands
// this exact length.
void TMySocket::SendFileChunk(std::span<const std::uint8_t> body) {
  if (body.size() == kFileChunkBody) {
    transport_.SendToPeer(cmdFileChunk, {body.begin(), body.end()});
  }
}

void TMySocket::SendFileAck(std::span<const std::uint8_t> body) {
  if (body.size() == kFileAckBody) {
    transport_.SendToPeer(cmdFileAck, {body.begin(), body.end()});
  }
}

} // namespace zarvelin::quillet
