/*
 * Turns session requests into packets on the server link, by three paths. Requests of a running
 * session test the link and send at once; the name check and the registration build their packet
 * first and send it from the connect callback; a login waits in pendingLogin_ until the connect
 * ends and FinishLogin takes it out. The login controller set by SetLoginSteps hears how that
 * went, and may be absent. The keepalive alone goes out without a link test of its own.
 */
#include "client/session/client_request.h"

#include "client/session/client_globals.h"
#include "client/session/session_model.h"
#include "client/session/session_services.h"

#include <QDebug>

namespace zarvelin {

TClientRequest::TClientRequest(std::unique_ptr<TMyIdTCPClient> link, ClientGlobals &globals,
                               TClientUser &clientUser, TMainWindowView &view)
    : link_(std::move(link)), globals_(globals), clientUser_(clientUser), view_(view) {}

// An exception that left a destructor would end the program, so a failing disconnect is only
// logged.
TClientRequest::~TClientRequest() {
  try {
    if (link_ && link_->Connected()) {
      link_->Disconnect();
    }
  } catch (const std::exception &e) {
    qDebug() << "disconnect at the end:" << e.what();
  }
}

bool TClientRequest::EnsureConnected() {
  if (link_->Connected()) {
    return true;
  }
  view_.ShowMessage(kNotConnectedText);
  return false;
}

// The callback owns the packet, because the request it was built from may be gone by the time the
// connect ends.
void TClientRequest::ConnectThenSend(std::vector<std::uint8_t> packet) {
  link_->Connect([this, packet = std::move(packet)](bool connected) {
    if (!connected) {
      view_.ShowMessage(kNotConnectedText);
      return;
    }
    link_->SendBuffer(packet.data(), packet.size());
  });
}

void TClientRequest::Login(TLoginRequest request) {
  // Read before the assignment below, after which pendingLogin_ holds a value in either case.
  // Example: login A starts the connect, login B arrives while it runs, replaces A and returns
  // here; FinishLogin then sends B, once.
  const bool waiting = pendingLogin_.has_value();
  pendingLogin_ = std::move(request);
  if (waiting) {
    return; // the running connect sends the newest request
  }
  link_->Connect([this](bool connected) { FinishLogin(connected); });
}

void TClientRequest::FinishLogin(bool connected) {
  if (!pendingLogin_) {
    return;
  }
  // Taken out and reset before anything is sent or reported, so a Login made from within a
  // TLoginSteps call finds nothing waiting and starts a connect of its own.
  TLoginRequest request = std::move(*pendingLogin_);
  pendingLogin_.reset();
  if (connected) {
    request.WindowsVersion = globals_.WindowsVersionText;
    Send(cmdLogin, request);
    // Cleared before LoginSent runs, so whatever the controller starts there sees this login as
    // still unanswered.
    globals_.LoginAnswered = false;
    if (loginSteps_ != nullptr) {
      loginSteps_->LoginSent();
    }
    return;
  }
  qDebug() << "login: no connection:" << link_->LastError().c_str();
  if (loginSteps_ != nullptr) {
    loginSteps_->LoginNotConnected();
  }
}

void TClientRequest::CheckName(const TNameCheck &request) {
  ConnectThenSend(BuildClientPacket(cmdCheckName, request));
}

void TClientRequest::Register(const TRegisterRequest &request) {
  ConnectThenSend(BuildClientPacket(cmdRegister, request));
}

void TClientRequest::FindUsers(const TFindRequest &request) {
  if (!EnsureConnected()) {
    return;
  }
  // The old results go only once the link is known to be up; a search refused above leaves the
  // shown list as it was.
  clientUser_.FindUsersList.Clear();
  Send(cmdFindUsers, request);
}

void TClientRequest::FriendOperation(const TFriendOperation &request) {
  if (EnsureConnected()) {
    Send(cmdFriendOperation, request);
  }
}

void TClientRequest::AddFriend(const TAddFriendRequest &request) {
  if (EnsureConnected()) {
    Send(cmdAddFriend, request);
  }
}

// Takes its own copy of the request, so the version text can be filled in without touching the
// caller's record.
void TClientRequest::ChangeState(TStateChange request) {
  if (!EnsureConnected()) {
    return;
  }
  request.WindowsVersion = globals_.WindowsVersionText;
  Send(cmdChangeState, request);
}

void TClientRequest::ModifyUserInfo(const TUserProfile &request) {
  if (EnsureConnected()) {
    Send(cmdModifyUserInfo, request);
  }
}

void TClientRequest::ModifyPassword(const TPasswordChange &request) {
  if (EnsureConnected()) {
    Send(cmdModifyPassword, request);
  }
}

void TClientRequest::GroupOperation(const TGroupItem &request) {
  if (EnsureConnected()) {
    Send(cmdGroupOperation, request);
  }
}

// Leaves out EnsureConnected, so a lost link does not bring up the message on every keepalive.
// Exceptions end here in the log and do not reach the caller.
void TClientRequest::KeepAlive(std::int32_t ownUserId) {
  try {
    Send(cmdKeepAlive, TIdBody{ownUserId});
  } catch (const std::exception &e) {
    qDebug() << "keepalive:" << e.what();
  }
}

} // namespace zarvelin
