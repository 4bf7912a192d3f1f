#pragma once
// The datagram socket under every media session: whole IPv4 datagrams to and
// from addresses given as dotted text and port, directly or through a SOCKS5
// UDP relay.
//
// A receive thread per open socket waits in poll() on the socket and an
// eventfd (so closing wakes it at once) and, for each arrival, runs the
// owner's OnData handler, which takes the datagram with RecvFrom:
// - by default on the receive thread itself (the web visitor's control
//   decodes there);
// - with SetDispatcher, on the UI thread through a blocking
//   UiDispatcher::Invoke, one datagram at a time while the receive thread
//   waits (the client's media sessions).
// A datagram the handler leaves unread is dropped, so a cancelled hand-off
// never makes the thread spin.
//
// Closing never runs a handler afterwards: a running handler is waited for
// (unless Close is called from inside it), and a hand-off still queued to
// the UI thread finds the socket closed and does nothing. With a dispatcher
// the closing thread never joins the receive thread (it may be waiting for
// the UI thread); that thread ends by itself once its hand-off returns, and
// the dispatcher must outlive it.
//
// Thread: settings, SetActive, RecvFrom on the owner's thread (or inside
// the handler); SendTo from any thread while the socket is open.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "shared/base/ui_dispatcher.h"
#include "shared/media/socks5_udp.h"

namespace zarvelin {

// Raised by the socket with a string-table text, the error code appended
// where the text calls for one.
class TUDPException : public std::runtime_error {
public:
  explicit TUDPException(const std::string &message, int code = 0)
      : std::runtime_error(message), code_(code) {}
  int Code() const { return code_; }

private:
  int code_;
};

// The sender of the last datagram read: filled by RecvFrom.
struct TUDPPeer {
  std::string PeerIP;
  uint16_t PeerPort = 0;
};

class ThxUDPSocket {
public:
  // OnData(Sender, var Peer): a datagram is waiting; call RecvFrom once.
  using DataHandler = std::function<void(ThxUDPSocket &sender, TUDPPeer &peer)>;

  ThxUDPSocket();
  // Closes when open. Allowed from inside the handler (direct delivery).
  ~ThxUDPSocket();
  ThxUDPSocket(const ThxUDPSocket &) = delete;
  ThxUDPSocket &operator=(const ThxUDPSocket &) = delete;

  bool Active() const { return active_; }
  // Opens (throws TUDPException and stays closed on failure) or closes;
  // the same value again does nothing. With a proxy, opening waits on it
  // (bounded in total by the proxy timeout): from the UI thread use
  // OpenAsync instead. Either value drops an open under way (its callbacks
  // never run).
  void SetActive(bool active);

  // Opens without waiting on the proxy: binds at once, runs the SOCKS5
  // set-up on a worker thread (never joined) and finishes the open on the
  // UI thread through `ui`, where `done` runs once with no error when the
  // socket is open, else with the TUDPException of the failed step. Returns
  // at once. A socket that is open already, or opening, reports at once
  // (through `ui`) without opening again. `ui` must outlive the socket.
  using OpenDone = std::function<void(std::exception_ptr error)>;
  void OpenAsync(UiDispatcher &ui, OpenDone done);
  bool Opening() const { return pending_ != nullptr; }

  // 0 = any; after opening, the port actually bound.
  uint16_t LocalPort() const { return local_port_; }
  void SetLocalPort(uint16_t port) { local_port_ = port; }
  uint32_t SendBufSize() const { return send_buf_size_; }
  uint32_t RecvBufSize() const { return recv_buf_size_; }
  // Applied at once when open; throws TUDPException when that fails.
  void SetSendBufSize(uint32_t size);
  void SetRecvBufSize(uint32_t size);

  bool ProxyEnabled() const { return proxy_enabled_; }
  void SetProxyEnabled(bool enabled) { proxy_enabled_ = enabled; }
  const std::string &ProxyHost() const { return proxy_.host; }
  void SetProxyHost(std::string host) { proxy_.host = std::move(host); }
  uint16_t ProxyPort() const { return proxy_.port; }
  void SetProxyPort(uint16_t port) { proxy_.port = port; }
  const std::string &ProxyUser() const { return proxy_.user; }
  void SetProxyUser(std::string user) { proxy_.user = std::move(user); }
  void SetProxyPassword(std::string password) { proxy_.password = std::move(password); }
  // Bound on connecting to the proxy and on each of its replies.
  void SetProxyTimeoutMs(int ms) { proxy_.timeout_ms = ms; }

  // Set before opening.
  void SetOnData(DataHandler handler) { on_data_ = std::move(handler); }
  void SetDispatcher(UiDispatcher *dispatcher) { dispatcher_ = dispatcher; }

  // One datagram of `length` bytes to host:port (dotted IPv4 text only).
  // True when handed to the network; never throws.
  bool SendTo(const void *data, size_t length, uint16_t port, std::string_view host);

  // Reads one waiting datagram into buffer (at most size bytes; in relay
  // mode without the relay header), stores its sender in Peer() and the
  // bytes delivered in *received. False when nothing is waiting, and in
  // relay mode for a datagram that is dropped (shorter than the header,
  // not from the relay, or not a whole IPv4 datagram). Throws TUDPException
  // ("jieshoushujucuo" + code) on a socket error.
  bool RecvFrom(void *buffer, size_t size, size_t *received);

  const TUDPPeer &Peer() const { return peer_; }
  const std::string &PeerIP() const { return peer_.PeerIP; }
  uint16_t PeerPort() const { return peer_.PeerPort; }
  // The relay endpoint of the current association (relay mode only).
  Ipv4Endpoint RelayEndpoint() const;

  // Receive threads of all sockets that have not ended yet.
  static int LiveReceiveThreads();
  // OpenAsync workers that have not ended yet (tests).
  static int LiveOpenWorkers();

private:
  struct Session;
  struct PendingOpen;

  void Open();
  // Creates and binds the datagram socket; LocalPort() then holds its port.
  int BindUdp();
  // Takes over the bound socket (and the association), starts receiving.
  void Activate(int udp, const Socks5Association &association);
  // UI thread: the worker's outcome of OpenAsync.
  void FinishOpenAsync(int udp, const Socks5Association &association, std::exception_ptr error);
  void DropPendingOpen();
  void Close();
  void ApplyBufferSize(int option, uint32_t size, const char *errorKey);
  static void ReceiveLoop(std::shared_ptr<Session> session);
  static void RunHandler(Session &session);

  bool active_ = false;
  uint16_t local_port_ = 0;
  uint32_t send_buf_size_ = 8192;
  uint32_t recv_buf_size_ = 8192;
  bool proxy_enabled_ = false;
  Socks5Settings proxy_;
  DataHandler on_data_;
  UiDispatcher *dispatcher_ = nullptr;
  TUDPPeer peer_;

  // Guards the descriptors and the relay endpoint against concurrent
  // senders: SendTo and RecvFrom share it, opening and closing own it.
  mutable std::shared_mutex fd_mutex_;
  int udp_fd_ = -1;
  int control_fd_ = -1;
  bool relay_ = false;
  Ipv4Endpoint relay_endpoint_;
  std::shared_ptr<Session> session_;

  std::thread thread_;
  std::shared_ptr<PendingOpen> pending_;
};

} // namespace zarvelin
