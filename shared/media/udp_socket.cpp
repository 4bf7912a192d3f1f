#include "shared/media/udp_socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <system_error>
#include <vector>

#include "shared/base/lang_strings.h"

namespace zarvelin {

namespace {

std::atomic<int> g_live_threads{0};
std::atomic<int> g_live_open_workers{0};

// The largest payload of one IPv4 datagram.
constexpr size_t kMaxDatagram = 65507;

void CloseFd(int &fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

} // namespace

// What the receive thread shares with its socket. The thread keeps it alive
// on its own, so a thread that ends after its socket is gone touches nothing
// of the socket: it reads `owner` and the descriptor only under
// handler_mutex while `closed` is false, and Close sets `closed` under that
// mutex before any descriptor is closed.
struct ThxUDPSocket::Session {
  ~Session() { CloseFd(wake_fd); }

  int udp_fd = -1; // a copy for poll(); owned by the socket
  int wake_fd = -1;
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> reads{0};
  std::recursive_mutex handler_mutex;
  bool closed = false; // guarded by handler_mutex
  ThxUDPSocket *owner = nullptr;
  DataHandler handler;
  UiDispatcher *dispatcher = nullptr;
};

ThxUDPSocket::ThxUDPSocket() = default;

ThxUDPSocket::~ThxUDPSocket() {
  Close();
  if (thread_.joinable()) {
    thread_.detach();
  }
}

int ThxUDPSocket::LiveReceiveThreads() {
  return g_live_threads.load();
}

int ThxUDPSocket::LiveOpenWorkers() {
  return g_live_open_workers.load();
}

void ThxUDPSocket::SetActive(bool active) {
  // Either way an open under way is dropped (its callbacks never run).
  DropPendingOpen();
  if (active == active_) {
    return;
  }
  if (active) {
    Open();
  } else {
    Close();
  }
}

int ThxUDPSocket::BindUdp() {
  int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (udp < 0) {
    const int e = errno;
    throw TUDPException(LangStringWithCode("chushihuacuowu", e), e);
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  local.sin_port = htons(local_port_);
  socklen_t len = sizeof local;
  if (::bind(udp, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0 ||
      ::getsockname(udp, reinterpret_cast<sockaddr *>(&local), &len) != 0) {
    const int e = errno;
    ::close(udp);
    throw TUDPException(LangStringWithCode("chushihuacuowu", e), e);
  }
  local_port_ = ntohs(local.sin_port);
  return udp;
}

void ThxUDPSocket::Open() {
  int udp = BindUdp();
  Socks5Association association;
  if (proxy_enabled_) {
    try {
      association = Socks5UdpAssociate(proxy_, local_port_);
    } catch (...) {
      ::close(udp);
      throw;
    }
  }
  Activate(udp, association);
}

// What an open under way shares with its worker. The socket clears `owner`
// (under the mutex) when it closes or goes, so the worker never posts for a
// socket that is gone, and the outcome of a dropped open only closes its
// descriptors.
struct ThxUDPSocket::PendingOpen {
  std::mutex mu;
  ThxUDPSocket *owner = nullptr; // guarded by mu
  UiDispatcher *ui = nullptr;
  std::vector<OpenDone> done; // UI thread only
};

void ThxUDPSocket::OpenAsync(UiDispatcher &ui, OpenDone done) {
  auto report = [&ui](OpenDone d, std::exception_ptr error) {
    if (d) {
      ui.Post([d = std::move(d), error] { d(error); });
    }
  };
  if (active_) {
    report(std::move(done), nullptr);
    return;
  }
  if (pending_) {
    pending_->done.push_back(std::move(done));
    return;
  }
  int udp = -1;
  try {
    udp = BindUdp();
    if (!proxy_enabled_) {
      Activate(udp, {});
      report(std::move(done), nullptr);
      return;
    }
  } catch (...) {
    report(std::move(done), std::current_exception());
    return;
  }
  auto pending = std::make_shared<PendingOpen>();
  pending->owner = this;
  pending->ui = &ui;
  pending->done.push_back(std::move(done));
  pending_ = pending;
  g_live_open_workers.fetch_add(1);
  std::thread([pending, proxy = proxy_, port = local_port_, udp] {
    struct Count {
      ~Count() { g_live_open_workers.fetch_sub(1); }
    } count;
    Socks5Association association;
    std::exception_ptr error;
    try {
      association = Socks5UdpAssociate(proxy, port);
    } catch (...) {
      error = std::current_exception();
    }
    auto drop = [udp, association] {
      ::close(udp);
      if (association.control_fd >= 0) {
        ::close(association.control_fd);
      }
    };
    std::lock_guard lock(pending->mu);
    if (pending->owner == nullptr) {
      drop();
      return;
    }
    pending->ui->Post([pending, udp, association, error, drop] {
      ThxUDPSocket *owner;
      {
        std::lock_guard lock(pending->mu);
        owner = pending->owner;
      }
      if (owner == nullptr || owner->pending_ != pending) {
        drop();
        return;
      }
      owner->FinishOpenAsync(udp, association, error);
    });
  }).detach();
}

void ThxUDPSocket::FinishOpenAsync(int udp, const Socks5Association &association,
                                   std::exception_ptr error) {
  std::vector<OpenDone> done = std::move(pending_->done);
  DropPendingOpen();
  if (!error) {
    try {
      Activate(udp, association);
    } catch (...) {
      error = std::current_exception();
    }
  } else {
    ::close(udp);
  }
  for (OpenDone &d : done) {
    if (d) {
      d(error);
    }
  }
}

void ThxUDPSocket::DropPendingOpen() {
  if (!pending_) {
    return;
  }
  {
    std::lock_guard lock(pending_->mu);
    pending_->owner = nullptr;
  }
  pending_.reset();
}

void ThxUDPSocket::Activate(int udp, const Socks5Association &association) {
  // A thread left from a close inside the handler has ended or is ending.
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }

  auto session = std::make_shared<Session>();
  session->udp_fd = udp;
  session->owner = this;
  session->handler = on_data_;
  session->dispatcher = dispatcher_;
  {
    std::unique_lock lock(fd_mutex_);
    udp_fd_ = udp;
    control_fd_ = association.control_fd;
    relay_ = association.control_fd >= 0;
    relay_endpoint_ = association.relay;
    session_ = session;
  }
  active_ = true;

  try {
    ApplyBufferSize(SO_SNDBUF, send_buf_size_, "shezhifasogcuo");
    ApplyBufferSize(SO_RCVBUF, recv_buf_size_, "shezhijieshoucuo");
    session->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (session->wake_fd < 0) {
      throw std::system_error(errno, std::generic_category());
    }
    g_live_threads.fetch_add(1);
    try {
      thread_ = std::thread(&ThxUDPSocket::ReceiveLoop, session);
    } catch (...) {
      g_live_threads.fetch_sub(1);
      throw;
    }
  } catch (...) {
    Close();
    throw TUDPException(LookupLangString("jiantingxianchengcuo"));
  }
}

void ThxUDPSocket::Close() {
  DropPendingOpen();
  std::shared_ptr<Session> session;
  {
    std::shared_lock lock(fd_mutex_);
    session = session_;
  }
  if (session) {
    {
      // Waits for a handler that is running on another thread; from inside
      // the handler the mutex is already ours.
      std::lock_guard lock(session->handler_mutex);
      session->closed = true;
    }
    // Wake before closing the socket: a poll() that starts on a reused
    // descriptor number then returns at once for the wake-up.
    session->stop.store(true);
    if (session->wake_fd >= 0) {
      const uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(session->wake_fd, &one, sizeof one);
    }
  }
  {
    std::unique_lock lock(fd_mutex_);
    CloseFd(udp_fd_);
    CloseFd(control_fd_);
    relay_ = false;
    relay_endpoint_ = {};
    session_.reset();
  }
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id() || dispatcher_ != nullptr) {
      // Never join from the thread itself, nor a thread that may be waiting
      // for the UI thread: it ends by itself.
      thread_.detach();
    } else {
      thread_.join();
    }
  }
  active_ = false;
}

void ThxUDPSocket::ApplyBufferSize(int option, uint32_t size, const char *errorKey) {
  std::shared_lock lock(fd_mutex_);
  if (udp_fd_ < 0) {
    return;
  }
  const int value = size > static_cast<uint32_t>(INT32_MAX) ? INT32_MAX : static_cast<int>(size);
  if (::setsockopt(udp_fd_, SOL_SOCKET, option, &value, sizeof value) != 0) {
    const int e = errno;
    throw TUDPException(LangStringWithCode(errorKey, e), e);
  }
}

void ThxUDPSocket::SetSendBufSize(uint32_t size) {
  ApplyBufferSize(SO_SNDBUF, size, "shezhifasogcuo");
  send_buf_size_ = size;
}

void ThxUDPSocket::SetRecvBufSize(uint32_t size) {
  ApplyBufferSize(SO_RCVBUF, size, "shezhijieshoucuo");
  recv_buf_size_ = size;
}

Ipv4Endpoint ThxUDPSocket::RelayEndpoint() const {
  std::shared_lock lock(fd_mutex_);
  return relay_endpoint_;
}

bool ThxUDPSocket::SendTo(const void *data, size_t length, uint16_t port, std::string_view host) {
  if (data == nullptr && length != 0) {
    return false;
  }
  uint32_t address = 0;
  if (!ParseIpv4(std::string(host), &address)) {
    return false;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  std::shared_lock lock(fd_mutex_);
  if (udp_fd_ < 0) {
    return false;
  }
  if (!relay_) {
    if (length > kMaxDatagram) {
      return false;
    }
    to.sin_addr.s_addr = htonl(address);
    to.sin_port = htons(port);
    const ssize_t n = ::sendto(udp_fd_, data, length, MSG_NOSIGNAL | MSG_DONTWAIT,
                               reinterpret_cast<sockaddr *>(&to), sizeof to);
    return n >= 0 && static_cast<size_t>(n) == length;
  }
  if (length > kMaxDatagram - kRelayHeaderSize) {
    return false;
  }
  // Header and payload go out as one datagram without copying the payload.
  uint8_t header[kRelayHeaderSize];
  BuildRelayHeader(Ipv4Endpoint{address, port}, header);
  iovec parts[2] = {{header, kRelayHeaderSize}, {const_cast<void *>(data), length}};
  to.sin_addr.s_addr = htonl(relay_endpoint_.address);
  to.sin_port = htons(relay_endpoint_.port);
  msghdr msg{};
  msg.msg_name = &to;
  msg.msg_namelen = sizeof to;
  msg.msg_iov = parts;
  msg.msg_iovlen = 2;
  const ssize_t n = ::sendmsg(udp_fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
  return n >= 0 && static_cast<size_t>(n) == length + kRelayHeaderSize;
}

bool ThxUDPSocket::RecvFrom(void *buffer, size_t size, size_t *received) {
  if (received != nullptr) {
    *received = 0;
  }
  if (buffer == nullptr && size != 0) {
    return false;
  }
  std::shared_lock lock(fd_mutex_);
  if (udp_fd_ < 0) {
    return false;
  }
  if (session_) {
    session_->reads.fetch_add(1);
  }
  sockaddr_in from{};
  uint8_t header[kRelayHeaderSize];
  iovec parts[2];
  msghdr msg{};
  msg.msg_name = &from;
  msg.msg_namelen = sizeof from;
  if (relay_) {
    parts[0] = {header, kRelayHeaderSize};
    parts[1] = {buffer, size};
    msg.msg_iov = parts;
    msg.msg_iovlen = 2;
  } else {
    parts[0] = {buffer, size};
    msg.msg_iov = parts;
    msg.msg_iovlen = 1;
  }
  ssize_t n;
  do {
    n = ::recvmsg(udp_fd_, &msg, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return false;
    }
    const int e = errno;
    throw TUDPException(LangStringWithCode("jieshoushujucuo", e), e);
  }
  if (!relay_) {
    peer_.PeerIP = Ipv4Text(ntohl(from.sin_addr.s_addr));
    peer_.PeerPort = ntohs(from.sin_port);
    if (received != nullptr) {
      *received = static_cast<size_t>(n);
    }
    return true;
  }
  // Relay mode: only whole IPv4 datagrams that come from the relay itself.
  const Ipv4Endpoint source{ntohl(from.sin_addr.s_addr), ntohs(from.sin_port)};
  Ipv4Endpoint sender;
  if (source != relay_endpoint_ || !ParseRelayHeader(header, static_cast<size_t>(n), &sender)) {
    return false;
  }
  peer_.PeerIP = Ipv4Text(sender.address);
  peer_.PeerPort = sender.port;
  if (received != nullptr) {
    *received = static_cast<size_t>(n) - kRelayHeaderSize;
  }
  return true;
}

void ThxUDPSocket::RunHandler(Session &session) {
  std::lock_guard lock(session.handler_mutex);
  if (session.closed || !session.handler) {
    return;
  }
  try {
    session.handler(*session.owner, session.owner->peer_);
  } catch (...) {
    // A failed read or a handler's own error ends this arrival only.
  }
}

void ThxUDPSocket::ReceiveLoop(std::shared_ptr<Session> session) {
  Session &s = *session;
  while (!s.stop.load()) {
    pollfd fds[2] = {{s.udp_fd, POLLIN, 0}, {s.wake_fd, POLLIN, 0}};
    const int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;
    }
    if (s.stop.load() || fds[1].revents != 0) {
      break;
    }
    if (fds[0].revents == 0) {
      continue;
    }
    const uint64_t before = s.reads.load();
    if (s.dispatcher != nullptr) {
      // Runs on the UI thread, or is cancelled when the dispatcher stops.
      s.dispatcher->Invoke([session] { RunHandler(*session); });
    } else {
      RunHandler(s);
    }
    if (s.stop.load()) {
      break;
    }
    if (s.reads.load() == before) {
      // Nobody took the datagram: drop it so poll() does not report it again.
      std::lock_guard lock(s.handler_mutex);
      if (!s.closed) {
        uint8_t byte;
        ::recv(s.udp_fd, &byte, sizeof byte, MSG_DONTWAIT | MSG_TRUNC);
      }
    }
  }
  g_live_threads.fetch_sub(1);
}

} // namespace zarvelin
