#pragma once
// Proxies for the link's end-to-end tests, on 127.0.0.1 with a free port: a
// SOCKS5 proxy that requires a user name and password (RFC 1928, RFC 1929)
// and an HTTP proxy that opens CONNECT tunnels or refuses them with a chosen
// status. Each accepted connection gets a thread that does the handshake and
// then relays bytes both ways until either side closes.
//
// Thread: construct, query and destroy from the test thread; the proxies'
// own threads are joined by the destructor.
#include "servers/messaging/tcp_socket.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zarvelin::messaging::testing {

class TestProxyBase {
public:
  virtual ~TestProxyBase();
  TestProxyBase(const TestProxyBase &) = delete;
  TestProxyBase &operator=(const TestProxyBase &) = delete;

  std::uint16_t Port() const { return port_; }
  // Tunnels opened to a target so far.
  int TunnelsOpened() const;
  // "host:port" of the last tunnel asked for (opened or not).
  std::string LastTarget() const;

protected:
  TestProxyBase();
  // Starts listening; subclasses call it at the end of their constructor.
  void Start();
  // Stops and joins; subclasses call it first in their destructor.
  void Stop();
  // Runs the handshake on `client`; returns the connected upstream socket,
  // or an invalid one to drop the client (after any answer it wrote).
  virtual UniqueFd Handshake(int client) = 0;

  UniqueFd OpenTarget(const std::string &host, std::uint16_t port);
  void NoteTarget(const std::string &target);
  const WakeEvent &Stopping() const { return stop_; }

private:
  void AcceptLoop();
  void Serve(UniqueFd client);

  WakeEvent stop_;
  UniqueFd listen_;
  std::uint16_t port_ = 0;
  std::thread acceptThread_;
  mutable std::mutex mu_;
  std::vector<std::thread> workers_;
  int tunnels_ = 0;
  std::string lastTarget_;
  bool stopped_ = false;
};

// SOCKS5: accepts only the user name and password method with the given
// credentials, then CONNECT to an IPv4 address or a domain name.
class TestSocks5Proxy final : public TestProxyBase {
public:
  TestSocks5Proxy(std::string user, std::string password);
  ~TestSocks5Proxy() override;
  // Logins with wrong credentials so far.
  int AuthFailures() const;

private:
  UniqueFd Handshake(int client) override;

  const std::string user_;
  const std::string password_;
  mutable std::mutex authMu_;
  int authFailures_ = 0;
};

// HTTP CONNECT: reads the request's header block; status 2xx opens the tunnel
// ("HTTP/1.1 200 Connection established"), any other status is answered
// with that status line and an empty line, and the connection is then held
// open without a tunnel until the client closes it.
class TestHttpProxy final : public TestProxyBase {
public:
  explicit TestHttpProxy(int status = 200);
  ~TestHttpProxy() override;
  // The raw text of the last request's header block.
  std::string LastRequest() const;

private:
  UniqueFd Handshake(int client) override;

  const int status_;
  mutable std::mutex reqMu_;
  std::string lastRequest_;
};

} // namespace zarvelin::messaging::testing
