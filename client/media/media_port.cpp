#include "client/media/media_port.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QDebug>

#include <array>
#include <exception>

#include "shared/media/udp_socket.h"
#include "shared/protocol/media_datagrams.h"

namespace zarvelin {

namespace {

constexpr std::uint32_t kMediaRecvBuffer = 256 * 1024;
// Datagrams one hand-off to the UI thread takes at most, so that a flood
// never holds the UI thread for long.
constexpr int kMediaHandOffBatch = 64;

std::string FirstInterfaceAddress() {
  ifaddrs *list = nullptr;
  if (::getifaddrs(&list) != 0) {
    return {};
  }
  std::string found;
  for (ifaddrs *a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET ||
        (a->ifa_flags & IFF_LOOPBACK) != 0) {
      continue;
    }
    const auto *in = reinterpret_cast<const sockaddr_in *>(a->ifa_addr);
    found = Ipv4Text(ntohl(in->sin_addr.s_addr));
    break;
  }
  ::freeifaddrs(list);
  return found;
}

} // namespace

std::string LocalAddressToward(const std::string &serverIp) {
  uint32_t address = 0;
  if (ParseIpv4(serverIp, &address)) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_addr.s_addr = htonl(address);
      to.sin_port = htons(9); // connecting a datagram socket sends nothing
      sockaddr_in local{};
      socklen_t len = sizeof local;
      std::string text;
      if (::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0 &&
          ::getsockname(fd, reinterpret_cast<sockaddr *>(&local), &len) == 0 &&
          local.sin_addr.s_addr != htonl(INADDR_ANY)) {
        text = Ipv4Text(ntohl(local.sin_addr.s_addr));
      }
      ::close(fd);
      if (!text.empty()) {
        return text;
      }
    }
  }
  return FirstInterfaceAddress();
}

TUdpMediaPort::TUdpMediaPort(UiDispatcher &ui)
    : ui_(ui), socket_(std::make_unique<ThxUDPSocket>()) {}

TUdpMediaPort::~TUdpMediaPort() = default;

void TUdpMediaPort::Open(const TMediaProxy &proxy, Receiver receiver, OpenDone done) {
  receiver_ = std::move(receiver);
  socket_->SetLocalPort(0);
  socket_->SetProxyEnabled(proxy.Enabled);
  socket_->SetProxyHost(proxy.Host);
  socket_->SetProxyPort(proxy.Port);
  socket_->SetProxyUser(proxy.User);
  socket_->SetProxyPassword(proxy.Password);
  socket_->SetDispatcher(&ui_);
  // Room for a burst of video chunks while the UI thread is busy: the
  // socket's 8192 bytes hold fewer than eight of them.
  socket_->SetRecvBufSize(kMediaRecvBuffer);
  std::weak_ptr<bool> alive = alive_;
  // Runs on the UI thread. Each hand-off takes the datagram that woke the
  // receive thread and then whatever else is already waiting, up to a
  // batch, one after the other in arrival order: one wake-up of each thread
  // per datagram would cost far more than the work on it (a file transfer
  // keeps twenty chunks in flight). The receiver may free this port (and
  // the socket) while it runs; nothing is read after that.
  socket_->SetOnData([this, alive](ThxUDPSocket &s, TUDPPeer &) {
    std::array<std::uint8_t, kMediaRecvSize + 1> buffer;
    for (int i = 0; i < kMediaHandOffBatch; ++i) {
      size_t n = 0;
      if (!s.RecvFrom(buffer.data(), buffer.size(), &n)) {
        return;
      }
      if (receiver_) {
        receiver_(std::span<const std::uint8_t>(buffer.data(), n), s.PeerIP(), s.PeerPort());
      }
      if (alive.expired()) {
        return;
      }
    }
  });
  socket_->OpenAsync(ui_, [alive, done = std::move(done)](std::exception_ptr error) {
    if (alive.expired()) {
      return;
    }
    std::string reason;
    if (error) {
      try {
        std::rethrow_exception(error);
      } catch (const std::exception &e) {
        reason = e.what();
        if (reason.empty()) {
          reason = "the UDP socket did not open";
        }
      } catch (...) {
        reason = "the UDP socket did not open";
      }
    }
    if (done) {
      done(reason);
    }
  });
}

std::uint16_t TUdpMediaPort::LocalPort() const {
  return socket_->LocalPort();
}

bool TUdpMediaPort::SendTo(std::span<const std::uint8_t> datagram, const std::string &ip,
                           std::uint16_t port) {
  return socket_->SendTo(datagram.data(), datagram.size(), port, ip);
}

std::string TUdpMediaPort::LocalAddressToward(const std::string &serverIp) {
  return zarvelin::LocalAddressToward(serverIp);
}

} // namespace zarvelin
