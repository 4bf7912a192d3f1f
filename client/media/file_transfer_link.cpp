/*
 * Carries the datagrams of one file transfer over a media socket that the link owns. Work that
 * needs the registration is handed to WhenReady: it waits in a list until the socket reports the
 * end of the registration, and runs at once from then on. The peer's endpoints are set by a call
 * of their own, apart from Connect.
 */
#include "client/media/file_transfer_link.h"

#include "client/media/media_port.h"

namespace zarvelin {

TMySocketFileLink::TMySocketFileLink(const TFileLinkSettings &settings, std::int32_t peerId,
                                     TMediaSink *sink) {
  TMySocketOptions o;
  o.OwnId = settings.OwnId;
  o.PeerId = peerId;
  o.Network = settings.Network;
  o.TimeSource = settings.TimeSource;
  o.Timers = settings.Timers;
  o.Ui = settings.Ui;
  o.Sink = sink;
  std::weak_ptr<bool> alive = alive_;
  // The argument is ignored: the waiting callbacks run whatever the outcome. A second report finds
  // ready_ set and does nothing.
  o.OnRegistrationEnded = [this, alive](bool) {
    if (alive.expired() || ready_) {
      return;
    }
    ready_ = true;
    // Moved to a local, because a callback may destroy this link and its list with it while the
    // loop runs.
    auto waiting = std::move(waiting_);
    waiting_.clear();
    for (auto &fn : waiting) {
      if (alive.expired()) {
        return;
      }
      fn();
    }
  };
  socket_ =
      std::make_unique<TMySocket>(std::move(o), std::make_unique<TUdpMediaPort>(*settings.Ui));
}

TMySocketFileLink::~TMySocketFileLink() {
  alive_.reset();
  socket_->StopSending();
}

void TMySocketFileLink::SetPeerEndpoints(const TEndpoint &local, const TEndpoint &pub) {
  socket_->SetPeerLocal(local);
  socket_->SetPeerPublic(pub);
}

void TMySocketFileLink::Connect() {
  socket_->Connect();
}

void TMySocketFileLink::WhenReady(std::function<void()> fn) {
  if (ready_) {
    fn();
  } else {
    waiting_.push_back(std::move(fn));
  }
}

bool TMySocketFileLink::SendFileChunk(std::span<const std::uint8_t> body) {
  return socket_->SendFileChunk(body);
}

bool TMySocketFileLink::SendFileChunkSmall(std::span<const std::uint8_t> body) {
  return socket_->SendFileChunkSmall(body);
}

bool TMySocketFileLink::SendFileAck(std::span<const std::uint8_t> body) {
  return socket_->SendFileAck(body);
}

TFileLinkFactory MySocketFileLinks(TFileLinkSettings settings) {
  // The settings are captured by value, so the factory may outlive the caller's copy; the clock,
  // timers and dispatcher they point to must outlive the links.
  return [settings](std::int32_t peerId, TMediaSink *sink) -> std::unique_ptr<TFileLink> {
    return std::make_unique<TMySocketFileLink>(settings, peerId, sink);
  };
}

} // namespace zarvelin
