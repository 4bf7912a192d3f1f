#pragma once
// TClientRequest: one sender per session request, over the one server link
// it owns (TMyIdTCPClient). Every part of the client reaches the link
// through it: ClientRequest.Link().SendBuffer.
//
// A request made while the link is down shows "未能连接至服务器，请检查网络
// 设置！" and sends nothing (the name check and the registration connect
// first; the others only test the link). Login connects and, by the outcome,
// tells its TLoginSteps: the login controller starts the login timer or
// reports the failure. Connecting runs off the UI thread (TMyIdTCPClient):
// these requests go out, or the message shows, when it ends; a login asked
// for while one is connecting replaces the waiting request instead of
// connecting twice.
//
// Thread: UI thread.
#include "client/link/link_tcp_client.h"
#include "shared/protocol/command_codes.h"
#include "shared/protocol/packet.h"
#include "shared/protocol/session_records.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace zarvelin {

struct ClientGlobals;
class TClientUser;
class TMainWindowView;

inline constexpr const char *kNotConnectedText = "未能连接至服务器，请检查网络设置！";

// What Login tells the login controller.
class TLoginSteps {
public:
  virtual ~TLoginSteps() = default;
  // The request went out: start the login timer, show the window.
  virtual void LoginSent() = 0;
  // No connection could be made.
  virtual void LoginNotConnected() = 0;
};

class TClientRequest {
public:
  TClientRequest(std::unique_ptr<TMyIdTCPClient> link, ClientGlobals &globals,
                 TClientUser &clientUser, TMainWindowView &view);
  // Disconnects (errors swallowed).
  ~TClientRequest();
  TClientRequest(const TClientRequest &) = delete;
  TClientRequest &operator=(const TClientRequest &) = delete;

  TMyIdTCPClient &Link() { return *link_; }
  void SetLoginSteps(TLoginSteps *steps) { loginSteps_ = steps; }

  // True when connected; otherwise the message, and false.
  bool EnsureConnected();

  void Login(TLoginRequest request);
  void CheckName(const TNameCheck &request);
  void Register(const TRegisterRequest &request);
  void FindUsers(const TFindRequest &request);
  void FriendOperation(const TFriendOperation &request);
  void AddFriend(const TAddFriendRequest &request);
  void ChangeState(TStateChange request);
  void ModifyUserInfo(const TUserProfile &request);
  void ModifyPassword(const TPasswordChange &request);
  void GroupOperation(const TGroupItem &request);
  // The 13-byte keepalive with the own user id; nothing when not connected.
  void KeepAlive(std::int32_t ownUserId);

  // Marker, code and record as one packet through SendBuffer.
  template <WireRecord R> void Send(std::uint8_t code, const R &record) {
    const std::vector<std::uint8_t> packet = BuildClientPacket(code, record);
    link_->SendBuffer(packet.data(), packet.size());
  }

private:
  // Connects when not connected, then sends `packet`; the message when
  // that fails.
  void ConnectThenSend(std::vector<std::uint8_t> packet);
  void FinishLogin(bool connected);

  std::unique_ptr<TMyIdTCPClient> link_;
  ClientGlobals &globals_;
  TClientUser &clientUser_;
  TMainWindowView &view_;
  TLoginSteps *loginSteps_ = nullptr;
  // The login that goes out when the running connect ends.
  std::optional<TLoginRequest> pendingLogin_;
};

} // namespace zarvelin
