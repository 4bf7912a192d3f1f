#pragma once
// The web visitor control's datagrams: one UDP socket for the whole module,
// the state of the path to the one peer of the current session, the
// registration with the server's UDP endpoint, hole punching, the senders
// (TMySocket) and the dispatch of every received datagram (DataReceived).
//
// Only the right peer is heard: 171 only from the server's endpoint; 172 to
// 175 only with the peer's id; a 172 only when it names the peer endpoints
// the session's records gave (an empty one it may fill); a 173 only from
// the address of a peer endpoint, its source then remembered (at most 8
// besides the endpoints); 175 only while relayed and only when the endpoint
// it carries is one this side probed; media (158, 167, 152, 153) only from
// the server, the direct endpoint, the peer's LAN or public endpoint or a
// remembered probe source. Every kind has its exact length; anything
// longer than 2048 bytes is dropped.
//
// Waits between sends never block the hub or the receive thread: the steps
// after the first run as scheduled steps on the hub (TTempForm::Schedule).
// Video chunk pacing sleeps on the sending thread.
//
// Thread: DataReceived on the socket's receive thread (or the caller's, in
// tests); the senders from any thread; the peer state under one mutex.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "shared/media/udp_socket.h"
#include "shared/protocol/media_datagrams.h"

namespace zarvelin::quillet {

class QuilletModule;

struct UdpEndpointText {
  std::string ip;
  std::int32_t port = 0;
  bool Empty() const { return ip.empty() || port <= 0 || port > 65535; }
  bool operator==(const UdpEndpointText &) const = default;
  bool operator<(const UdpEndpointText &o) const { return ip != o.ip ? ip < o.ip : port < o.port; }
};

// The dotted IPv4 address this host uses toward `serverIp` (a UDP socket
// connected there, getsockname); empty when there is no route.
std::string LocalAddressToward(const std::string &serverIp);

class QuilletTransport {
public:
  // Probe sources remembered at most besides the peer's endpoints.
  static constexpr std::size_t kMaxProbeSources = 8;

  explicit QuilletTransport(QuilletModule &module);
  ~QuilletTransport();

  // Opens the socket on a port of the system's choosing; false when it
  // cannot.
  bool Open();
  void Close();
  std::uint16_t LocalPort() const;

  // One 171 to the server.
  void SendRegistration();
  // Timer1: 240 to the direct endpoint while direct, then 171.
  void Timer1Timer();
  // One datagram (code + body) from `from`.
  void DataReceived(std::span<const std::uint8_t> datagram, const UdpEndpointText &from);

  // ---- Peer state ----
  // A new packet builder: this peer, relayed, every peer endpoint forgotten.
  void ResetForPeer(std::int32_t peer, const UdpEndpointText &ownLan);
  void SetPeerLan(const UdpEndpointText &e);
  void SetPeerPublic(const UdpEndpointText &e);
  std::int32_t PeerId() const;
  bool Relayed() const;
  UdpEndpointText PeerLan() const;
  UdpEndpointText PeerPublic() const;
  UdpEndpointText Direct() const;
  UdpEndpointText OwnLan() const;
  UdpEndpointText OwnPublic() const;
  UdpEndpointText ServerEndpoint() const;
  std::int32_t OwnId() const;
  // Sources of the peer's probes remembered as ones its media may come from.
  std::size_t ProbeSources() const;

  // ---- Sending ----
  // Relayed: marker, code, body (its destination fields set to the peer's
  // public endpoint) to the server.
  bool SendRelayed(std::uint8_t code, std::vector<std::uint8_t> body);
  bool SendDirect(std::uint8_t code, std::span<const std::uint8_t> body, const UdpEndpointText &to);
  // The peer's path: relayed while relayed, else direct.
  bool SendToPeer(std::uint8_t code, std::vector<std::uint8_t> body);
  // 172 three times to the peer's LAN endpoint 50 ms apart, 20 ms, three
  // times relayed 50 ms apart; only while relayed.
  void Connect();

private:
  bool SendBytes(std::span<const std::uint8_t> bytes, const UdpEndpointText &to);
  bool FromPeerSource(const UdpEndpointText &from) const;
  // A 172's endpoints taken where they are empty; false (nothing taken)
  // when it names another endpoint than a known one.
  bool TakePeerEndpoints(const UdpEndpointText &lan, const UdpEndpointText &pub);
  // Whether a probe from `from` is answered (and its source remembered).
  bool TakeProbeSource(const UdpEndpointText &from);
  void Probe(const UdpEndpointText &to);
  void Later(std::int64_t delayMs, std::function<void()> fn);
  std::vector<std::uint8_t> PunchRequestBody() const;

  QuilletModule &module_;
  ThxUDPSocket socket_;
  mutable std::mutex mu_;
  std::int32_t peer_ = 0;
  bool relayed_ = false;
  UdpEndpointText peerLan_, peerPublic_, direct_, ownLan_, ownPublic_;
  std::set<UdpEndpointText> probed_;
  std::set<UdpEndpointText> peerSources_;
};

// Quillet's packet builder: no socket of its own; it sends through the
// module's transport. Creating one starts a new path to `peer`.
class TMySocket {
public:
  static constexpr std::size_t kVideoChunkSize = 1024;

  TMySocket(QuilletTransport &transport, std::int32_t peer);
  // 171 three times.
  void Register();
  void Connect() { transport_.Connect(); }
  void SendAudio(std::span<const std::uint8_t> data);
  // `frame` is the whole encoded frame; the header's frame length is set
  // from it. Sleeps 10 ms after a full chunk and 5 ms after every chunk.
  void SendVideoFrame(TVideoChunkHeader header, std::span<const std::uint8_t> frame);
  void SendFileChunk(std::span<const std::uint8_t> body);
  void SendFileAck(std::span<const std::uint8_t> body);

private:
  QuilletTransport &transport_;
  std::int32_t peer_;
};

} // namespace zarvelin::quillet
