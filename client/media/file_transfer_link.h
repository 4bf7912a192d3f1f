#pragma once
// The media link of a file transfer over its own TMySocket: registration
// with the server's UDP endpoint, hole punching toward the peer, and the
// three file datagram senders. What arrives goes to the transfer (its
// TMediaSink).
//
// Thread: the UI thread.
#include "client/media/file_transfer.h"

#include <functional>
#include <memory>
#include <vector>

namespace zarvelin {

struct TFileLinkSettings {
  std::int32_t OwnId = 0;
  TNetwork Network; // the server (and SOCKS5 relay) of system.ini [Network]
  Clock *TimeSource = nullptr;
  TimerService *Timers = nullptr;
  UiDispatcher *Ui = nullptr; // the socket's receive thread hands over here
};

class TMySocketFileLink final : public TFileLink {
public:
  TMySocketFileLink(const TFileLinkSettings &settings, std::int32_t peerId, TMediaSink *sink);
  ~TMySocketFileLink() override;

  void SetPeerEndpoints(const TEndpoint &local, const TEndpoint &pub) override;
  void Connect() override;
  void WhenReady(std::function<void()> fn) override;
  TEndpoint OwnLocal() const override { return socket_->OwnLocal(); }
  TEndpoint OwnPublic() const override { return socket_->OwnPublic(); }
  bool SendFileChunk(std::span<const std::uint8_t> body) override;
  bool SendFileChunkSmall(std::span<const std::uint8_t> body) override;
  bool SendFileAck(std::span<const std::uint8_t> body) override;

  TMySocket &Socket() { return *socket_; }

private:
  std::unique_ptr<TMySocket> socket_;
  bool ready_ = false;
  std::vector<std::function<void()>> waiting_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// A factory for TFileTransferOptions::MakeLink.
TFileLinkFactory MySocketFileLinks(TFileLinkSettings settings);

} // namespace zarvelin
