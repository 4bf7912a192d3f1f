#pragma once
// The stand-in application server: serves the contract of README.md over
// our own frame protocol on 127.0.0.1, from a fixture held in memory.
//
// Handle() is the whole contract without sockets; the listener hands every
// decoded request of a connection to it with that connection's state (the
// pages OpenMessageAdo and GetWebUser prepare belong to their connection).
//
// Trust: connect's answer carries a fresh challenge, and until a login
// proves the password hash against it (app_server_login.h) the connection
// is served nothing but LoginDataSetProvider. From then on every user id,
// login name, answer and base a request names must be the logged-in user's
// or one of his staff's; anything else is refused with "not allowed".
// At most kMaxAppConnections connections are served (more are closed at
// once) and a request frame holds at most kMaxAppRequestBytes.
//
// Test hooks: a log of every open and call (the newest kMaxAppLogEntries) (values and by-reference
// marks), a forced error answer for a named provider or method, and a drop of the connection in the
// middle of the next answer to a named one.
//
// Thread: Start and Stop on the owner's thread; one accept thread and one
// thread per connection; the data, the log and the hooks are guarded by one
// mutex, so every public member may be called from any thread.
#include "servers/application/app_fixture.h"
#include "servers/messaging/tcp_socket.h"
#include "shared/appserver/app_server_messages.h"

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace zarvelin::appserver {

inline constexpr std::size_t kMaxAppConnections = 32;
inline constexpr std::size_t kMaxAppRequestBytes = 64 * 1024;
inline constexpr std::size_t kMaxAppLogEntries = 10000;

// One open or call as it arrived.
struct LoggedRequest {
  std::string op;                      // "open" or "call"
  std::string name;                    // provider or method
  std::vector<std::string> paramNames; // open: the parameters' names
  std::vector<Value> values;           // parameters or arguments, in order
  std::vector<bool> byRef;             // call: the by-reference marks
};

// What a connection has prepared.
struct AppConnectionState {
  bool connected = false;
  std::string challenge; // of the last connect
  std::int32_t user = 0; // logged in; 0: not (yet)
  OpenAnswer messagePage;
  OpenAnswer webUserPage;
};

class ApplicationServer {
public:
  explicit ApplicationServer(AppFixture fixture);
  ~ApplicationServer();
  ApplicationServer(const ApplicationServer &) = delete;
  ApplicationServer &operator=(const ApplicationServer &) = delete;

  // Listens on 127.0.0.1:port (0: any free port) and starts serving.
  bool Start(std::uint16_t port, std::string *error);
  std::uint16_t Port() const { return port_; }
  // Closes every connection and waits for their threads.
  void Stop();

  // The answer to one request; never throws.
  Answer Handle(AppConnectionState &state, const Request &request);

  std::vector<LoggedRequest> Log() const;
  void ClearLog();
  // Every later request for `name` is answered with an error of `text`.
  void ForceError(const std::string &name, const std::string &text);
  void ClearForcedErrors();
  // The next answer to `name` is cut after half its bytes, and the
  // connection closed.
  void DropMidAnswer(const std::string &name);
  // A copy of the data as it stands.
  AppFixture Data() const;
  // Connections being served now.
  std::size_t ConnectionCount() const;

private:
  struct Connection;

  void AcceptLoop();
  void Serve(Connection &connection);
  Answer HandleLocked(AppConnectionState &state, const Request &request);
  Answer Open(AppConnectionState &state, const OpenRequest &request);
  Answer Call(AppConnectionState &state, const CallRequest &request);
  // Whether the logged-in user may name `id`: his own, or his staff's.
  bool MayName(const AppConnectionState &state, std::int32_t id) const;
  bool MayNameLogin(const AppConnectionState &state, const std::string &login) const;
  bool TakeDrop(const std::string &name);
  void ReapFinished();

  mutable std::mutex mutex_;
  AppFixture data_;
  std::deque<LoggedRequest> log_;
  std::map<std::string, std::string> forced_;
  std::multiset<std::string> drops_;

  std::uint16_t port_ = 0;
  UniqueFd listenFd_;
  WakeEvent stop_;
  std::thread acceptThread_;
  std::vector<std::unique_ptr<Connection>> connections_; // guarded by mutex_
};

} // namespace zarvelin::appserver
