/*
 * Runs small loopback proxies that parse the client's handshake for real, so a test can check what
 * was asked for and how a refusal is handled. An accept thread hands connections to workers; a
 * worker runs the subclass's Handshake and, if that yields a connected upstream, copies bytes both
 * ways. The handshakes note the target, try to open it and write the answer, while mutexes guard
 * what tests query. A subclass has to call Start last in its constructor and Stop first in its
 * destructor, because workers call the virtual Handshake and use subclass fields.
 */
#include "servers/messaging/testing/test_proxies.h"

#include "shared/base/socket_io.h"

#include <algorithm>
#include <arpa/inet.h>
#include <charconv>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

namespace zarvelin::messaging::testing {

TestProxyBase::TestProxyBase() = default;

TestProxyBase::~TestProxyBase() {
  Stop();
}

void TestProxyBase::Start() {
  std::string error;
  // Port 0 lets the system pick a free port, which is stored in port_. If listening fails no
  // thread starts, which is why Stop checks joinable.
  listen_ = ListenLoopback(0, &port_, &error);
  if (!listen_.Valid()) {
    return;
  }
  acceptThread_ = std::thread([this] { AcceptLoop(); });
}

void TestProxyBase::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) {
      return;
    }
    // Set under mu_, the lock AcceptLoop holds while it checks this flag and adds a worker. A
    // second call, from the base destructor, then returns at once.
    stopped_ = true;
  }
  stop_.Signal();
  if (acceptThread_.joinable()) {
    // Joined before workers_ is taken, so no worker can be added after the swap.
    acceptThread_.join();
  }
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  // Joined without holding mu_, since a worker may still need it in NoteTarget or OpenTarget;
  // holding it here would deadlock.
  for (auto &t : workers) {
    t.join();
  }
}

int TestProxyBase::TunnelsOpened() const {
  std::lock_guard lock(mu_);
  return tunnels_;
}

std::string TestProxyBase::LastTarget() const {
  std::lock_guard lock(mu_);
  return lastTarget_;
}

void TestProxyBase::NoteTarget(const std::string &target) {
  std::lock_guard lock(mu_);
  lastTarget_ = target;
}

// Resolves the host to IPv4 and tries the addresses in order until one connects; a failed lookup
// or connect gives an invalid socket.
UniqueFd TestProxyBase::OpenTarget(const std::string &host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *list = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list) != 0) {
    return {};
  }
  UniqueFd fd;
  for (addrinfo *ai = list; ai != nullptr; ai = ai->ai_next) {
    UniqueFd s(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
    if (s.Valid() && ::connect(s.Get(), ai->ai_addr, ai->ai_addrlen) == 0) {
      fd = std::move(s);
      break;
    }
  }
  ::freeaddrinfo(list);
  if (fd.Valid()) {
    // Counted before the handshake answers, so a client that has read a success reply already
    // finds its tunnel in TunnelsOpened.
    std::lock_guard lock(mu_);
    ++tunnels_;
  }
  return fd;
}

void TestProxyBase::AcceptLoop() {
  for (;;) {
    UniqueFd client = AcceptOrStop(listen_.Get(), stop_);
    if (!client.Valid()) {
      return;
    }
    std::lock_guard lock(mu_);
    if (stopped_) {
      return;
    }
    // Release gives the descriptor up to the worker, where Serve owns it. Finished threads stay in
    // the list until Stop joins them.
    workers_.emplace_back([this, fd = client.Release()]() mutable { Serve(UniqueFd(fd)); });
  }
}

void TestProxyBase::Serve(UniqueFd client) {
  UniqueFd upstream = Handshake(client.Get());
  if (!upstream.Valid()) {
    return;
  }
  // Relay both ways until one side ends or the proxy stops.
  pollfd p[3] = {{client.Get(), POLLIN, 0}, {upstream.Get(), POLLIN, 0}, {stop_.Fd(), POLLIN, 0}};
  char buffer[16384];
  for (;;) {
    if (::poll(p, 3, -1) < 0) {
      continue;
    }
    if (p[2].revents != 0) {
      return;
    }
    for (int i = 0; i < 2; ++i) {
      // Hang-ups and errors count too; recv then returns remaining data, 0 or -1. With i = 0 the
      // client's bytes go to p[1], the upstream, and with i = 1 the other way.
      if (p[i].revents == 0) {
        continue;
      }
      ssize_t n = ::recv(p[i].fd, buffer, sizeof buffer, 0);
      if (n <= 0 ||
          !SendAll(p[1 - i].fd, buffer, static_cast<std::size_t>(n), kNoIoDeadline).ok()) {
        // Pass the end on, so each side sees the other close.
        ::shutdown(client.Get(), SHUT_RDWR);
        ::shutdown(upstream.Get(), SHUT_RDWR);
        return;
      }
    }
  }
}

TestSocks5Proxy::TestSocks5Proxy(std::string user, std::string password)
    : user_(std::move(user)), password_(std::move(password)) {
  Start();
}

TestSocks5Proxy::~TestSocks5Proxy() {
  Stop();
}

int TestSocks5Proxy::AuthFailures() const {
  std::lock_guard lock(authMu_);
  return authFailures_;
}

UniqueFd TestSocks5Proxy::Handshake(int client) {
  const WakeEvent &stop = Stopping();
  Socks5Io io;
  io.Send = [client](const void *data, std::size_t size) {
    return SendAll(client, data, size, kNoIoDeadline).ok();
  };
  io.Recv = [client, &stop](void *buffer, std::size_t size) {
    // An empty field needs no bytes, so size 0 succeeds without touching the socket.
    return size == 0 || RecvExact(client, buffer, size, kNoIoDeadline, stop.Fd()).ok();
  };
  const auto methods = Socks5ReadGreeting(io);
  if (!methods) {
    return {};
  }
  if (std::find(methods->begin(), methods->end(), 0x02) == methods->end()) {
    const std::uint8_t none[2] = {0x05, 0xFF};
    SendAll(client, none, 2, kNoIoDeadline);
    return {};
  }
  const std::uint8_t pick[2] = {0x05, 0x02};
  SendAll(client, pick, 2, kNoIoDeadline);

  const auto login = Socks5ReadLogin(io);
  if (!login) {
    return {};
  }
  bool good = login->user == user_ && login->password == password_;
  if (!good) {
    // Counted before the answer, so a client that has read it sees the count.
    std::lock_guard lock(authMu_);
    ++authFailures_;
  }
  const std::uint8_t status[2] = {0x01, static_cast<std::uint8_t>(good ? 0x00 : 0x01)};
  SendAll(client, status, 2, kNoIoDeadline);
  if (!good) {
    return {};
  }

  std::uint8_t req[4];
  // The four bytes are version, command, reserved and address type; CONNECT, 0x01, is the one
  // command served.
  if (!RecvExact(client, req, 4, kNoIoDeadline, stop.Fd()).ok() || req[0] != 0x05 ||
      req[1] != 0x01) {
    return {};
  }
  std::string host;
  std::uint8_t len = 0;
  if (req[3] == 0x01) {
    std::uint8_t a[4];
    if (!RecvExact(client, a, 4, kNoIoDeadline, stop.Fd()).ok()) {
      return {};
    }
    char text[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, a, text, sizeof text);
    host = text;
  } else if (req[3] == 0x03) {
    if (!RecvExact(client, &len, 1, kNoIoDeadline, stop.Fd()).ok()) {
      return {};
    }
    host.resize(len);
    if (!RecvExact(client, host.data(), len, kNoIoDeadline, stop.Fd()).ok()) {
      return {};
    }
  } else {
    return {};
  }
  std::uint8_t portBytes[2];
  if (!RecvExact(client, portBytes, 2, kNoIoDeadline, stop.Fd()).ok()) {
    return {};
  }
  // Network byte order: 0x01 0xBB gives 1 * 256 + 187 = 443.
  auto port = static_cast<std::uint16_t>(portBytes[0] << 8 | portBytes[1]);
  // Noted before the attempt, so a target that cannot be reached shows in LastTarget too.
  NoteTarget(host + ":" + std::to_string(port));
  UniqueFd upstream = OpenTarget(host, port);
  // Reply with the bound address 0.0.0.0:0.
  std::uint8_t reply[10] = {
      0x05, static_cast<std::uint8_t>(upstream.Valid() ? 0x00 : 0x05), 0x00, 0x01, 0, 0, 0, 0, 0,
      0};
  // Code 0x05, connection refused, stands for any failure to open the target, a failed lookup
  // included.
  SendAll(client, reply, sizeof reply, kNoIoDeadline);
  return upstream;
}

TestHttpProxy::TestHttpProxy(int status) : status_(status) {
  Start();
}

TestHttpProxy::~TestHttpProxy() {
  Stop();
}

std::string TestHttpProxy::LastRequest() const {
  std::lock_guard lock(reqMu_);
  return lastRequest_;
}

UniqueFd TestHttpProxy::Handshake(int client) {
  const WakeEvent &stop = Stopping();
  std::string request;
  // Read byte by byte, so that bytes after the blank line stay in the socket for the tunnel. The
  // loop ends at the blank line or at 8192 bytes.
  while (request.size() < 8192 &&
         (request.size() < 4 || request.compare(request.size() - 4, 4, "\r\n\r\n") != 0)) {
    char c;
    if (!RecvExact(client, &c, 1, kNoIoDeadline, stop.Fd()).ok()) {
      return {};
    }
    request.push_back(c);
  }
  {
    std::lock_guard lock(reqMu_);
    lastRequest_ = request;
  }
  // "CONNECT host:port HTTP/1.1"
  std::string target;
  if (request.compare(0, 8, "CONNECT ") == 0) {
    std::size_t end = request.find(' ', 8);
    if (end != std::string::npos) {
      target = request.substr(8, end - 8);
    }
  }
  NoteTarget(target);
  std::size_t colon = target.rfind(':');
  if (status_ < 200 || status_ > 299 || colon == std::string::npos) {
    std::string answer = "HTTP/1.1 " + std::to_string(status_) + " Refused\r\n\r\n";
    SendAll(client, answer.data(), answer.size(), kNoIoDeadline);
    // Hold the connection without a tunnel until the client gives up.
    char sink[512];
    while (ReadSome(client, sink, sizeof sink, stop) > 0) {
    }
    return {};
  }
  unsigned port = 0;
  std::string portText = target.substr(colon + 1);
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  UniqueFd upstream;
  // The whole text must be a number: "80x" stops before the end, an empty text is an error, and
  // 70000 parses but is over 65535.
  if (ec == std::errc() && end == portText.data() + portText.size() && port <= 65535) {
    upstream = OpenTarget(target.substr(0, colon), static_cast<std::uint16_t>(port));
  }
  // Any 2xx status_ leads here, yet the answer says 200; a bad port and a failed connect both give
  // 502.
  std::string answer = upstream.Valid() ? "HTTP/1.1 200 Connection established\r\n\r\n"
                                        : "HTTP/1.1 502 Bad Gateway\r\n\r\n";
  SendAll(client, answer.data(), answer.size(), kNoIoDeadline);
  return upstream;
}

} // namespace zarvelin::messaging::testing
