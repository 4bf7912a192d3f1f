#pragma once
// TMyIdTCPClient: the client's one TCP connection to the messaging server,
// and the only way any part of the client sends bytes to it.
//
// Connect opens the link directly, through a SOCKS5 proxy (user name and
// password) or through an HTTP CONNECT tunnel, then starts the reader
// (TSocketListen) that runs server commands through Handlers() on the UI
// thread. SendBuffer writes one whole packet; it sends nothing when the link
// is not connected and swallows every error, so callers never learn whether
// the bytes left.
//
// Thread: UI thread for everything (construction, Connect, Disconnect,
// SendBuffer, the events and the handlers). Connect blocks it for up to two
// connect time-outs and the pauses after them.
#include "client/link/link_network.h"
#include "client/link/link_socket.h"
#include "client/link/socket_listen.h"
#include "shared/base/ui_dispatcher.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace zarvelin {

// What the link tells its owner; every event runs on the UI thread.
struct TLinkEvents {
  // The link closed a socket it held (Disconnect, or after a connection
  // loss): the socket's disconnect notification.
  std::function<void()> ClientDisconnected;
  // Disconnect finished (the owner clears IsOnline).
  std::function<void()> Disconnected;
  // The reader lost the connection; the socket is already closed. At most
  // once per connection, never after Disconnect.
  std::function<void()> ConnectionLost;
};

class TMyIdTCPClient {
public:
  static constexpr int kConnectAttempts = 2;
  static constexpr std::int64_t kConnectTimeoutMs = 3000;
  static constexpr std::int64_t kPostConnectPauseMs = 500;

  // `network` is read at each Connect (TSystemSet::Network in the client).
  TMyIdTCPClient(UiDispatcher &ui, std::function<TNetwork()> network);
  // Disconnects without raising events.
  ~TMyIdTCPClient();
  TMyIdTCPClient(const TMyIdTCPClient &) = delete;
  TMyIdTCPClient &operator=(const TMyIdTCPClient &) = delete;

  // Opens the link when it is not open and starts its reader. Up to two
  // attempts of kConnectTimeoutMs each (proxy handshake included); after an
  // attempt that connects, the pause, then the link is tested. Errors are
  // swallowed; the caller tests Connected() afterwards.
  void Connect();
  // Stops the reader (without waiting for it), closes the socket, then
  // raises Disconnected. Errors are swallowed.
  void Disconnect();
  bool Connected() const;
  // Writes the whole packet, looping until every byte is out. Nothing when
  // not connected; errors swallowed.
  void SendBuffer(const void *buffer, std::size_t count);

  TDispatchTable &Handlers() { return handlers_; }
  void SetEvents(TLinkEvents events) { events_ = std::move(events); }
  // The pause after a connect attempt returns (kPostConnectPauseMs); tests
  // set 0.
  void SetPostConnectPauseMs(std::int64_t ms) { postConnectPauseMs_ = ms; }

  // The reader of the current connection, if any.
  std::shared_ptr<TSocketListen> Listen() const { return listen_; }
  // Why the last Connect failed (for the debug log); never holds secrets.
  const std::string &LastError() const { return lastError_; }

private:
  std::shared_ptr<LinkSocket> OpenAttempt(const TNetwork &net, std::string *error);
  // Runs the loss of connection `connectionId` once: a stale report (the
  // link was closed or replaced meanwhile) does nothing.
  void OnConnectionLost(std::uint64_t connectionId);

  UiDispatcher &ui_;
  std::function<TNetwork()> network_;
  TDispatchTable handlers_;
  TLinkEvents events_;
  std::shared_ptr<LinkSocket> socket_;
  std::shared_ptr<TSocketListen> listen_;
  std::int64_t postConnectPauseMs_ = kPostConnectPauseMs;
  std::string lastError_;
  std::uint64_t connectionId_ = 0;
};

} // namespace zarvelin
