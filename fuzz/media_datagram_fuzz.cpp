// Fuzzes the dispatch of a media socket (TMySocket) and the stand-in
// server's relay with arbitrary datagrams.
//
// Input: byte 0 picks the source (bits 0-1: the server, the peer's local
// endpoint, the peer's public endpoint or a stranger; bit 2: also hand the
// bytes to the relay, with the marker in front when bit 3 is set); the
// rest is the datagram. The socket is registered, knows its peer and has
// probed both peer endpoints, so every handler is reachable.
//
// Faults: a handler that gets a chunk whose data disagrees with its header
// or exceeds the chunk buffer, an audio body that is not 1012 bytes, a file
// body of another size than its kind's; a relay that forwards what the size
// table does not allow, or changes the bytes it forwards.
#include <QtGlobal>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "client/media/my_socket.h"
#include "servers/messaging/media_relay.h"

using namespace zarvelin;

namespace {

void Check(bool ok) {
  if (!ok) {
    std::abort();
  }
}

class QuietPort final : public TMediaPort {
public:
  void Open(const TMediaProxy &, Receiver receiver, OpenDone done) override {
    receiver_ = std::move(receiver);
    done("");
  }
  std::uint16_t LocalPort() const override { return 40000; }
  bool SendTo(std::span<const std::uint8_t> datagram, const std::string &, std::uint16_t) override {
    Check(!datagram.empty() && datagram.size() <= 65507);
    return true;
  }
  std::string LocalAddressToward(const std::string &) override { return "192.0.2.2"; }
  void Inject(std::span<const std::uint8_t> d, const TEndpoint &from) {
    receiver_(d, from.IP, static_cast<std::uint16_t>(from.Port));
  }

private:
  Receiver receiver_;
};

class CheckingSink final : public TMediaSink {
public:
  void AudioBlock(std::span<const std::uint8_t> body) override { Check(body.size() == 1012); }
  void VideoChunk(const TVideoChunkHeader &h, std::span<const std::uint8_t> d) override {
    Check(h.ChunkLength >= 0 && static_cast<std::size_t>(h.ChunkLength) == d.size() &&
          d.size() <= kMaxChunkData);
  }
  void ScreenChunk(const TScreenChunkHeader &h, std::span<const std::uint8_t> d) override {
    Check(h.ChunkLength >= 0 && static_cast<std::size_t>(h.ChunkLength) == d.size() &&
          d.size() <= kMaxChunkData && h.FrameLength != 0);
  }
  void FileChunk(std::span<const std::uint8_t> b) override { Check(b.size() == kFileChunkBody); }
  void FileChunkSmall(std::span<const std::uint8_t> b) override {
    Check(b.size() == kFileChunkSmallBody);
  }
  void FileAck(std::span<const std::uint8_t> b) override { Check(b.size() == kFileAckBody); }
};

const TEndpoint kServer{"203.0.113.1", 8000};
const TEndpoint kPeerLocal{"198.51.100.2", 5000};
const TEndpoint kPeerPublic{"203.0.113.6", 6000};
const TEndpoint kStranger{"203.0.113.99", 9999};

struct World {
  World() {
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    TMySocketOptions o;
    o.OwnId = 10001;
    o.PeerId = 10002;
    o.Network.CurrentServer = kServer.IP;
    o.Network.CurrentPort = kServer.Port;
    o.TimeSource = &clock;
    o.Timers = &clock;
    o.Sink = &sink;
    auto p = std::make_unique<QuietPort>();
    port = p.get();
    socket = std::make_unique<TMySocket>(std::move(o), std::move(p));
    TUdpRegistration reply{10001, "192.0.2.2", 40000, "203.0.113.2", 41000};
    Feed(FrameDatagram(MediaForm::Direct, cmdUdpRegister, EncodeRecord(reply)), kServer);
    socket->SetPeerLocal(kPeerLocal);
    socket->SetPeerPublic(kPeerPublic);
    TPunchProbe notice{10001, 10002, "203.0.113.2", 41000};
    Feed(FrameDatagram(MediaForm::Direct, cmdPunchNotice, EncodeRecord(notice)), kServer);
    clock.Advance(100);
    // Two registered endpoints, so that relayed datagrams can be forwarded.
    std::vector<messaging::RelayOutput> out;
    for (const TEndpoint &e : {TEndpoint{"203.0.113.2", 41000}, kPeerPublic}) {
      TUdpRegistration r{1, "192.0.2.2", 5000, "", 0};
      relay.Handle(0, {e.IP, static_cast<std::uint16_t>(e.Port)},
                   FrameDatagram(MediaForm::Relayed, cmdUdpRegister, EncodeRecord(r)), &out);
    }
  }
  void Feed(const std::vector<std::uint8_t> &d, const TEndpoint &from) { port->Inject(d, from); }

  ManualClock clock{1000};
  CheckingSink sink;
  QuietPort *port = nullptr;
  std::unique_ptr<TMySocket> socket;
  messaging::MediaRelay relay;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static World world;
  if (size == 0) {
    return 0;
  }
  const std::uint8_t control = data[0];
  const std::span<const std::uint8_t> datagram(data + 1, size - 1);
  const TEndpoint *sources[] = {&kServer, &kPeerLocal, &kPeerPublic, &kStranger};
  world.port->Inject(datagram, *sources[control & 3]);
  // Timers the datagram started (punch replies, probes) run too.
  world.clock.Advance(200);

  if ((control & 4) != 0) {
    std::vector<std::uint8_t> relayed;
    if ((control & 8) != 0) {
      relayed.assign(PacketMarker.begin(), PacketMarker.end());
    }
    relayed.insert(relayed.end(), datagram.begin(), datagram.end());
    std::vector<messaging::RelayOutput> out;
    world.relay.Handle(0, {"203.0.113.2", 41000}, relayed, &out);
    // Keep the relay's log from growing over a long run.
    world.relay.KeepLog(false);
    for (const auto &o : out) {
      Check(CheckRelayedDatagram(relayed) != nullptr);
      const std::uint8_t code = relayed[kPacketMarkerSize];
      if (code == cmdUdpRegister || code == cmdBandwidthProbe) {
        // Answered to the source: code + 44 or 108 bytes.
        Check(o.bytes.size() + kPacketMarkerSize == relayed.size());
        Check(o.to.ip == "203.0.113.2" && o.to.port == 41000);
      } else {
        // Forwarded: code and body exactly as they came.
        Check(o.bytes.size() + kPacketMarkerSize == relayed.size());
        Check(std::memcmp(o.bytes.data(), relayed.data() + kPacketMarkerSize, o.bytes.size()) == 0);
      }
    }
  }
  return 0;
}
