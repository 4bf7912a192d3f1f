#pragma once
// The TCP link to the application server. It connects on the first request
// and sends the connect request (server name and GUID) before anything else;
// then every request gets one answer, in order.
//
// Logging in: opening LoginDataSetProvider sends, in place of the password
// hash given as parLoginPass, its proof for this connection's challenge
// (app_server_login.h); the hash itself never leaves the process. Once a
// login gives its row the connection keeps the name and hash in memory and
// logs in again after every reconnect, before the request that caused it,
// since the server serves nothing but the login until then. A login that
// gives no row forgets them.
//
// Every failure throws AppServerError with its text: the connect (refused,
// unresolved, or not done within the connect time-out), an answer that does
// not arrive within the answer time-out, a frame or answer of the wrong
// shape, and the server's own error answer. After any error the connection
// is closed, so the next request starts on a fresh connection.
//
// Thread: blocking; used by one thread at a time, never the UI thread.
#include "shared/appserver/app_server_frame.h"
#include "shared/appserver/app_server_transport.h"

#include <chrono>
#include <cstdint>
#include <string>

namespace zarvelin::appserver {

struct TAppServerTimeouts {
  std::chrono::milliseconds Connect{5000};
  std::chrono::milliseconds Answer{30000};
};

class TAppServerConnection final : public IAppServerTransport {
public:
  TAppServerConnection(std::string host, std::uint16_t port, TAppServerTimeouts timeouts = {});
  ~TAppServerConnection() override;
  TAppServerConnection(const TAppServerConnection &) = delete;
  TAppServerConnection &operator=(const TAppServerConnection &) = delete;

  OpenAnswer Open(const std::string &provider, const std::vector<Param> &params) override;
  CallAnswer Call(const std::string &method, const std::vector<Arg> &args) override;

  // A descriptor (an eventfd or a pipe's read end, -1 for none) that, once
  // readable, cuts every wait of the connect and of an answer short: the
  // request fails at once and the connection closes. The caller keeps it
  // open for as long as the connection is used.
  void SetCancelFd(int fd) { cancelFd_ = fd; }
  bool Connected() const { return fd_ >= 0; }
  // True while a login of this object has given its row (and is redone on
  // every reconnect).
  bool LoggedIn() const { return !loginName_.empty(); }
  // Connects now (the first request would otherwise do it); throws as a
  // request does. Nothing happens while connected.
  void Connect() { EnsureConnected(); }
  void Close();

private:
  // Connects when not connected; then logs in again with the kept
  // credentials unless `relogin` is false.
  void EnsureConnected(bool relogin = true);
  void ConnectSocket();
  OpenAnswer Login(const std::vector<Param> &params);
  // The proof of `hash` for this connection's challenge; a connection
  // without a challenge closes and throws.
  std::string Proof(const std::string &hash);
  OpenAnswer OpenOnce(const std::string &provider, const std::vector<Param> &params);
  // Connects (logging in again) when needed, sends one request and reads
  // its answer; an error answer throws.
  Answer Exchange(const Request &request);
  // The same on the open connection.
  Answer Checked(const Request &request);
  Answer ExchangeOnce(const Request &request);

  std::string host_;
  std::uint16_t port_;
  TAppServerTimeouts timeouts_;
  int fd_ = -1;
  int cancelFd_ = -1;
  AppServerFrameReader reader_;
  std::string challenge_; // of the open connection
  std::string loginName_; // kept after a login that gave its row
  std::string loginHash_;
};

} // namespace zarvelin::appserver
