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
// Connecting may wait on the outside (name resolution, two attempts of up to
// kConnectTimeoutMs, the proxy's handshake, the pause after an attempt), so
// it runs on a worker thread of its own and posts its outcome to the UI
// thread; the UI keeps running meanwhile. The worker is never joined: it
// holds only what it shares with the link, and once the link is gone (or
// disconnects) it is cancelled and ends by itself without posting anything.
//
// SendBuffer only queues: each connection has a writer thread (LinkWriter)
// that writes the packets in order. A packet not out within the send bound,
// or more than the queue limit waiting, ends the link from the writer, which
// then counts as lost as after a failed read. Disconnect lets the writer
// send what is queued (a logout) before the socket closes.
//
// Thread: UI thread for everything (construction, Connect, Disconnect,
// SendBuffer, the events, the callbacks and the handlers); the connect
// worker touches only its own job, the writer only its queue and socket.
#include "client/link/link_network.h"
#include "client/link/socket_listen.h"
#include "shared/base/link_socket.h"
#include "shared/base/link_writer.h"
#include "shared/base/ui_dispatcher.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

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
  static constexpr std::int64_t kSendTimeoutMs = LinkWriter::kSendTimeoutMs;
  static constexpr std::size_t kMaxQueuedBytes = LinkWriter::kMaxQueuedBytes;

  // Runs on the UI thread when a connect ends: true when the link is up.
  using ConnectDone = std::function<void(bool connected)>;

  // `network` is read at each Connect (TSystemSet::Network in the client).
  // `ui` must outlive the link.
  TMyIdTCPClient(UiDispatcher &ui, std::function<TNetwork()> network);
  // Disconnects without raising events; a connect still running is
  // cancelled and its callbacks never run.
  ~TMyIdTCPClient();
  TMyIdTCPClient(const TMyIdTCPClient &) = delete;
  TMyIdTCPClient &operator=(const TMyIdTCPClient &) = delete;

  // Opens the link when it is not open and starts its reader, off the UI
  // thread: up to two attempts of kConnectTimeoutMs each (proxy handshake
  // included); after an attempt that connects, the pause, then the link is
  // tested. Returns at once. `done` runs on the UI thread when the connect
  // ends: at once (before Connect returns) when the link is already up;
  // after the running connect when one is under way (a second request
  // starts nothing). Errors are swallowed; `done` tells the outcome.
  void Connect(ConnectDone done = {});
  // True from Connect until its outcome has been handled on the UI thread.
  bool Connecting() const { return job_ != nullptr; }
  // Stops the reader (without waiting for it), cancels a running connect
  // (its callbacks run with false), lets the writer send what is queued and
  // then close the socket, and raises Disconnected, all without waiting.
  // Errors are swallowed.
  void Disconnect();
  bool Connected() const;
  // Queues the whole packet for the writer and returns. A packet not out
  // within the send bound, or a queue past kMaxQueuedBytes, makes the link
  // count as lost (ConnectionLost, once). Nothing when not connected; errors
  // swallowed.
  void SendBuffer(const void *buffer, std::size_t count);

  TDispatchTable &Handlers() { return handlers_; }
  void SetEvents(TLinkEvents events) { events_ = std::move(events); }
  // The pause after a connect attempt returns (kPostConnectPauseMs), the
  // bound of each attempt and of a send; tests shorten them.
  void SetPostConnectPauseMs(std::int64_t ms) { postConnectPauseMs_ = ms; }
  void SetConnectTimeoutMs(std::int64_t ms) { connectTimeoutMs_ = ms; }
  void SetSendTimeoutMs(std::int64_t ms) { sendLimits_.sendTimeoutMs = ms; }
  void SetMaxQueuedBytes(std::size_t bytes) { sendLimits_.maxQueuedBytes = bytes; }
  // Tests: runs on the connect worker at the start of each attempt (1, 2).
  void SetAttemptHook(std::function<void(int attempt)> hook) { attemptHook_ = std::move(hook); }

  // The reader of the current connection, if any.
  std::shared_ptr<TSocketListen> Listen() const { return listen_; }
  // Why the last Connect failed (for the debug log); never holds secrets.
  const std::string &LastError() const { return lastError_; }
  // Attempts the last finished connect made (0 when it found the link up).
  int LastAttempts() const { return lastAttempts_; }

  // Connect workers that have not ended yet, in the whole process (tests).
  static int LiveConnectWorkers();

private:
  struct ConnectJob;
  struct Mailbox;

  static void RunConnect(std::shared_ptr<ConnectJob> job, std::shared_ptr<Mailbox> mailbox);
  // UI thread: the worker's outcome.
  void FinishConnect(const std::shared_ptr<ConnectJob> &job);
  // Cancels the running connect, if any; returns its waiting callbacks.
  std::vector<ConnectDone> CancelConnect();
  // Runs the loss of connection `connectionId` once: a stale report (the
  // link was closed or replaced meanwhile) does nothing.
  void OnConnectionLost(std::uint64_t connectionId);

  UiDispatcher &ui_;
  std::function<TNetwork()> network_;
  TDispatchTable handlers_;
  TLinkEvents events_;
  std::shared_ptr<LinkSocket> socket_;
  std::shared_ptr<TSocketListen> listen_;
  std::unique_ptr<LinkWriter> writer_; // of the current connection
  std::int64_t postConnectPauseMs_ = kPostConnectPauseMs;
  std::int64_t connectTimeoutMs_ = kConnectTimeoutMs;
  LinkWriter::Limits sendLimits_;
  std::function<void(int)> attemptHook_;
  std::string lastError_;
  int lastAttempts_ = 0;
  std::uint64_t connectionId_ = 0;
  std::shared_ptr<ConnectJob> job_;
  std::vector<ConnectDone> waiting_;
  std::shared_ptr<Mailbox> mailbox_;
};

} // namespace zarvelin
