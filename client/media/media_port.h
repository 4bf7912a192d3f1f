#pragma once
// The datagram port under a media socket (TMySocket): it opens, sends whole
// datagrams to dotted IPv4 endpoints and hands every arrival, with its
// source, to the UI thread. TUdpMediaPort is the real one, over
// ThxUDPSocket; tests use a fake that records each send and injects
// datagrams from a chosen source.
//
// Thread: Open, LocalPort and LocalAddressToward on the UI thread; the
// receiver runs on the UI thread; SendTo from any thread while open.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace zarvelin {

class ThxUDPSocket;
class UiDispatcher;

// The SOCKS5 relay a port opens through (system.ini [Network] ProxyType 2).
struct TMediaProxy {
  bool Enabled = false;
  std::string Host; // dotted IPv4 text
  std::uint16_t Port = 0;
  std::string User;
  std::string Password;
};

class TMediaPort {
public:
  // One datagram as it came (at most kMediaRecvSize + 1 bytes, so that a
  // longer one shows), with its source.
  using Receiver = std::function<void(std::span<const std::uint8_t> datagram, const std::string &ip,
                                      std::uint16_t port)>;
  // Empty on success, else why the open failed.
  using OpenDone = std::function<void(const std::string &error)>;

  virtual ~TMediaPort() = default;
  // Opens on any free port; `done` runs once on the UI thread (possibly
  // before Open returns). Nothing runs after the port is destroyed.
  virtual void Open(const TMediaProxy &proxy, Receiver receiver, OpenDone done) = 0;
  virtual std::uint16_t LocalPort() const = 0;
  // True when the datagram was handed to the network.
  virtual bool SendTo(std::span<const std::uint8_t> datagram, const std::string &ip,
                      std::uint16_t port) = 0;
  // The host's own address on the way to `serverIp`.
  virtual std::string LocalAddressToward(const std::string &serverIp) = 0;
};

// The own address toward a server: a UDP socket connected to it, then its
// local name (the host name would give 127.0.1.1 on Debian); failing that
// the first IPv4 address of an interface that is not loopback; else empty.
// Sends nothing. Any thread.
std::string LocalAddressToward(const std::string &serverIp);

// The real port. Every arrival is read on the socket's receive thread's
// hand-off, on the UI thread through `ui`, which must outlive the port.
class TUdpMediaPort final : public TMediaPort {
public:
  explicit TUdpMediaPort(UiDispatcher &ui);
  ~TUdpMediaPort() override;

  void Open(const TMediaProxy &proxy, Receiver receiver, OpenDone done) override;
  std::uint16_t LocalPort() const override;
  bool SendTo(std::span<const std::uint8_t> datagram, const std::string &ip,
              std::uint16_t port) override;
  std::string LocalAddressToward(const std::string &serverIp) override;

private:
  UiDispatcher &ui_;
  Receiver receiver_;
  std::unique_ptr<ThxUDPSocket> socket_;
  // The open's answer is posted to the UI thread: a port (and the socket
  // that owns it) freed before it comes drops it.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace zarvelin
