#include "client/link/link_tcp_client.h"

#include "client/link/link_proxy.h"

#include <QLoggingCategory>
#include <chrono>
#include <thread>

Q_LOGGING_CATEGORY(lcLink, "zarvelin.link")

namespace zarvelin {

namespace {

bool ValidPort(std::int32_t port) {
  return port > 0 && port <= 65535;
}

} // namespace

TMyIdTCPClient::TMyIdTCPClient(UiDispatcher &ui, std::function<TNetwork()> network)
    : ui_(ui), network_(std::move(network)) {}

TMyIdTCPClient::~TMyIdTCPClient() {
  // The owner is going away: tell it nothing more.
  events_ = {};
  Disconnect();
}

std::shared_ptr<LinkSocket> TMyIdTCPClient::OpenAttempt(const TNetwork &net, std::string *error) {
  if (!ValidPort(net.CurrentPort)) {
    *error = "no valid server port";
    return nullptr;
  }
  const auto serverPort = static_cast<std::uint16_t>(net.CurrentPort);
  LinkDeadline deadline = LinkDeadlineIn(kConnectTimeoutMs);
  if (net.ProxyType != 2 && net.ProxyType != 3) {
    return LinkSocket::ConnectTcp(net.CurrentServer, serverPort, deadline, error);
  }
  if (!ValidPort(net.ProxyPort)) {
    *error = "no valid proxy port";
    return nullptr;
  }
  std::shared_ptr<LinkSocket> socket = LinkSocket::ConnectTcp(
      net.ProxyServer, static_cast<std::uint16_t>(net.ProxyPort), deadline, error);
  if (!socket) {
    return nullptr;
  }
  bool ok = net.ProxyType == 2
                ? Socks5Connect(*socket, net.CurrentServer, serverPort, net.UserName, net.Password,
                                deadline, error)
                : HttpConnectTunnel(*socket, net.CurrentServer, serverPort, deadline, error);
  return ok ? socket : nullptr;
}

void TMyIdTCPClient::Connect() {
  if (Connected()) {
    return;
  }
  if (socket_) {
    // The old connection died and its reader's report is still on its way:
    // give it now, so it cannot reach the new connection.
    OnConnectionLost(connectionId_);
  }
  try {
    TNetwork net = network_ ? network_() : TNetwork{};
    lastError_.clear();
    std::shared_ptr<LinkSocket> socket;
    for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
      std::string error;
      socket = OpenAttempt(net, &error);
      if (!socket) {
        lastError_ = error;
        qCDebug(lcLink) << "connect attempt" << attempt + 1 << "failed:" << error.c_str();
        continue;
      }
      if (postConnectPauseMs_ > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(postConnectPauseMs_));
      }
      if (socket->IsOpen()) {
        break;
      }
      socket.reset();
    }
    if (!socket) {
      return;
    }
    socket_ = std::move(socket);
    lastError_.clear();
    TSocketListen::Hooks hooks;
    hooks.Dispatch = [this](std::uint8_t code, std::span<const std::uint8_t> body) {
      handlers_.Dispatch(code, body);
    };
    // The hooks run on the UI thread only while the reader is not
    // terminated, and Disconnect (also from the destructor) terminates it
    // first, so `this` is alive whenever they run.
    hooks.ConnectionLost = [this, id = ++connectionId_] { OnConnectionLost(id); };
    listen_ = TSocketListen::Create(socket_, ui_, std::move(hooks));
  } catch (const std::exception &e) {
    qCDebug(lcLink) << "connect failed:" << e.what();
  }
}

void TMyIdTCPClient::OnConnectionLost(std::uint64_t connectionId) {
  if (connectionId != connectionId_ || !socket_) {
    return;
  }
  if (listen_) {
    listen_->Terminate();
    listen_.reset();
  }
  socket_->Shutdown();
  socket_.reset();
  if (events_.ClientDisconnected) {
    events_.ClientDisconnected();
  }
  if (events_.ConnectionLost) {
    events_.ConnectionLost();
  }
}

void TMyIdTCPClient::Disconnect() {
  try {
    if (listen_) {
      listen_->Terminate();
      listen_.reset();
    }
    if (socket_) {
      socket_->Shutdown();
      socket_.reset();
      if (events_.ClientDisconnected) {
        events_.ClientDisconnected();
      }
    }
    if (events_.Disconnected) {
      events_.Disconnected();
    }
  } catch (const std::exception &e) {
    qCDebug(lcLink) << "disconnect:" << e.what();
  }
}

bool TMyIdTCPClient::Connected() const {
  return socket_ && socket_->IsOpen();
}

void TMyIdTCPClient::SendBuffer(const void *buffer, std::size_t count) {
  if (!Connected() || buffer == nullptr || count == 0) {
    return;
  }
  if (!socket_->SendAll(buffer, count)) {
    qCDebug(lcLink) << "send of" << count << "bytes failed";
  }
}

} // namespace zarvelin
