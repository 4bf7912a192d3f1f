// The running client's chat sender over a real loopback link: a packet that
// goes out is reported sent and arrives whole; with the link down nothing is
// written and the send is reported failed.
#include "client/chat/chat_form_services.h"
#include "client/link/link_tcp_client.h"
#include "client/link/tests/link_test_util.h"
#include "client/session/client_request.h"
#include "client/session/session_model.h"
#include "client/session/session_services.h"
#include "client/session/system_set.h"
#include "shared/base/manual_ui_dispatcher.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace zarvelin;

namespace {

// A small TCP server on the loopback address that stores no data itself. The kernel completes a
// connection through the listen queue, so the client can connect before the test accepts, all in
// one thread.
class Listener {
public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free port, so parallel runs do not collide; the chosen
    // number is read back after bind.
    addr.sin_port = 0;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~Listener() {
    if (peer_ >= 0) {
      ::close(peer_);
    }
    ::close(fd_);
  }
  int Port() const { return port_; }
  // The bytes the client wrote, read until `count` arrived.
  std::vector<std::uint8_t> Read(std::size_t count) {
    // The first read accepts the client and keeps that connection for later reads. It blocks when
    // nobody has connected.
    if (peer_ < 0) {
      peer_ = ::accept(fd_, nullptr, nullptr);
    }
    std::vector<std::uint8_t> out(count);
    std::size_t got = 0;
    // TCP may deliver one packet in several pieces, hence the loop. It ends early when the peer
    // closes or an error occurs.
    while (got < count) {
      const ssize_t n = ::recv(peer_, out.data() + got, count - got, 0);
      if (n <= 0) {
        break;
      }
      got += static_cast<std::size_t>(n);
    }
    // Cuts off the unfilled rest, so a short read shows up as a wrong length.
    out.resize(got);
    return out;
  }

private:
  int fd_ = -1;
  int peer_ = -1;
  int port_ = 0;
};

TEST(ClientRequestSender, ReportsWhetherThePacketWentOut) {
  test::TempDir dir;
  ClientGlobals globals;
  InitClientGlobals(globals, dir.path());
  TClientUser user(dir.path(), nullptr);
  TMainWindowView view;
  ManualUiDispatcher ui;
  Listener server;
  TNetwork net;
  net.CurrentServer = "127.0.0.1";
  net.CurrentPort = server.Port();
  net.ProxyType = 1;
  // The link asks this callback for its settings. It captures a copy of net, so the address and
  // port must be filled in first.
  auto link = std::make_unique<TMyIdTCPClient>(ui, [net] { return net; });
  link->SetPostConnectPauseMs(0);
  // The request takes over the link; this pointer is kept to connect and disconnect it and is
  // valid as long as the request lives.
  TMyIdTCPClient *raw = link.get();
  TClientRequest request(std::move(link), globals, user, view);
  TClientRequestSender sender(request);

  const std::vector<std::uint8_t> packet{'Z', 'a', 'r', 'v', 'e', 'l', 'i', 'n', 103, 1, 2, 3};
  EXPECT_FALSE(sender.TrySendPacket(packet)); // not connected yet

  ASSERT_TRUE(zarvelin::testing::ConnectNow(ui, *raw)) << raw->LastError();
  EXPECT_TRUE(sender.TrySendPacket(packet));
  EXPECT_EQ(server.Read(packet.size()), packet);

  raw->Disconnect();
  // Work that the link posts for the user interface runs only when the test asks for it.
  ui.RunPending();
  EXPECT_FALSE(sender.TrySendPacket(packet));
}

} // namespace
