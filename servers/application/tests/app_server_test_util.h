#pragma once
// Helpers of the stand-in's tests: a server on a free loopback port with the
// demo data, and a raw client that sends bytes of its own choosing.
#include "servers/application/application_server.h"
#include "servers/messaging/tcp_socket.h"
#include "shared/appserver/app_server_api.h"
#include "shared/appserver/app_server_connection.h"
#include "shared/appserver/app_server_frame.h"
#include "shared/appserver/app_server_login.h"
#include "shared/appserver/app_server_messages.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

namespace zarvelin::appserver::test {

inline std::unique_ptr<ApplicationServer> StartDemoServer(AppFixture fixture = DemoAppFixture()) {
  auto server = std::make_unique<ApplicationServer>(std::move(fixture));
  std::string error;
  if (!server->Start(0, &error)) {
    ADD_FAILURE() << "the stand-in did not start: " << error;
    return nullptr;
  }
  return server;
}

// The AppServerError that `call` throws; a test failure, and nothing, when
// it returns.
template <class F> std::optional<AppServerError> ErrorOf(F &&call) {
  try {
    call();
  } catch (const AppServerError &e) {
    return e;
  }
  ADD_FAILURE() << "no error";
  return std::nullopt;
}

// The demo users' password hashes.
inline constexpr const char *kAliceHash = "7abdccbea8473767e91378e37850d296";
inline constexpr const char *kBobHash = "2acba7f51acfd4fd5102ad090fc612ee";

// Logs `connection` in as `name`; a test failure when no row comes.
inline void LogIn(TAppServerConnection &connection, const std::string &name,
                  const std::string &hash) {
  EXPECT_EQ(AppServerApi(connection).LoginDataSet(name, hash).size(), 1u) << name;
}

inline std::string LoginJson(const std::string &name, const std::string &pass) {
  return EncodeRequest(
      OpenRequest{"LoginDataSetProvider",
                  {{"parLoginName", Value::String(name)}, {"parLoginPass", Value::String(pass)}}});
}

inline std::string ConnectJson() {
  return EncodeRequest(ConnectRequest{kAppServerName, kAppServerGuid});
}

// A client that writes raw bytes and reads whole answer frames.
class RawClient {
public:
  explicit RawClient(std::uint16_t port) : fd_(messaging::ConnectLoopback(port)) {}
  bool Valid() const { return fd_.Valid(); }
  bool SendBytes(const std::string &bytes) {
    return SendAll(fd_.Get(), bytes.data(), bytes.size(), kNoIoDeadline).ok();
  }
  bool Send(const std::string &json) { return SendBytes(EncodeFrame(json)); }
  // The next answer's body; nothing when the connection ends first.
  std::optional<std::string> Read() {
    unsigned char header[4];
    if (!RecvExact(fd_.Get(), header, 4, kNoIoDeadline, stop_.Fd()).ok()) {
      return std::nullopt;
    }
    const std::size_t n = (std::size_t{header[0]} << 24) | (std::size_t{header[1]} << 16) |
                          (std::size_t{header[2]} << 8) | header[3];
    if (n == 0 || n > kMaxFrameBody) {
      return std::nullopt;
    }
    std::string body(n, '\0');
    if (!RecvExact(fd_.Get(), body.data(), n, kNoIoDeadline, stop_.Fd()).ok()) {
      return std::nullopt;
    }
    return body;
  }
  // Connects and keeps the challenge; false when connect is refused.
  bool Connect() {
    auto a = Exchange(ConnectJson());
    if (!a || !std::holds_alternative<OkAnswer>(*a)) {
      return false;
    }
    challenge = std::get<OkAnswer>(*a).challenge;
    return true;
  }
  // Connects and logs in with the proof for this connection; the login's
  // rows (none when refused).
  std::size_t LogIn(const std::string &name, const std::string &hash) {
    if (!Connect()) {
      return 0;
    }
    auto a = Exchange(LoginJson(name, LoginProof(hash, challenge)));
    return a && std::holds_alternative<OpenAnswer>(*a) ? std::get<OpenAnswer>(*a).rows.size() : 0;
  }
  std::optional<Answer> Exchange(const std::string &json) {
    if (!Send(json)) {
      return std::nullopt;
    }
    auto body = Read();
    if (!body) {
      return std::nullopt;
    }
    return DecodeAnswer(*body);
  }
  // True once the server has closed the connection (nothing more to read).
  bool ClosedByPeer() {
    char c;
    return !RecvExact(fd_.Get(), &c, 1, kNoIoDeadline, stop_.Fd()).ok();
  }

  std::string challenge; // of the last Connect

private:
  UniqueFd fd_;
  WakeEvent stop_;
};

inline std::string ErrorText(const std::optional<Answer> &a) {
  if (!a) {
    return "<no answer>";
  }
  if (const auto *e = std::get_if<ErrorAnswer>(&*a)) {
    return e->error;
  }
  return "<not an error>";
}

} // namespace zarvelin::appserver::test
