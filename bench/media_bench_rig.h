#pragma once
// What the media benches share: the UI thread's pump, two media sockets
// gone direct through the stand-in server, and a loopback UDP socket for
// the plain baselines.
//
// Thread: the bench's main thread, which plays the UI thread.
#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>

#include "client/media/my_socket.h"
#include "servers/messaging/messaging_server.h"
#include "shared/media/udp_socket.h"

namespace zarvelin::bench {

// Runs the UI thread's event loop until `done` or `timeoutMs`, sleeping
// while idle; a timer of `tickMs` wakes the loop to look at `done`.
inline void Pump(const std::function<bool()> &done, int timeoutMs, int tickMs = 5) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  QTimer tick;
  tick.start(tickMs);
  while (!done() && std::chrono::steady_clock::now() < until) {
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
  }
}

// Starts the stand-in server on a free port; the bench ends when it cannot.
inline void StartServer(messaging::MessagingServer &server) {
  if (!server.Start(0)) {
    std::fprintf(stderr, "the stand-in server did not start\n");
    std::exit(1);
  }
}

struct SocketPair {
  std::shared_ptr<TMySocket> a; // 10001
  std::shared_ptr<TMySocket> b; // 10002
};

// Two media sockets (10001 toward 10002 and back) registered with
// `server`, told each other's endpoints and gone direct; the bench ends
// when they do not.
inline SocketPair DirectPair(messaging::MessagingServer &server, TimerService &timers,
                             UiDispatcher &ui, TMediaSink &sinkA, TMediaSink &sinkB) {
  auto make = [&](std::int32_t own, std::int32_t peer, TMediaSink &sink) {
    TMySocketOptions o;
    o.OwnId = own;
    o.PeerId = peer;
    o.Network.CurrentServer = "127.0.0.1";
    o.Network.CurrentPort = server.Port();
    o.TimeSource = &SystemClock();
    o.Timers = &timers;
    o.Ui = &ui;
    o.Sink = &sink;
    return std::make_shared<TMySocket>(std::move(o), std::make_unique<TUdpMediaPort>(ui));
  };
  SocketPair p{make(10001, 10002, sinkA), make(10002, 10001, sinkB)};
  TMySocket &a = *p.a;
  TMySocket &b = *p.b;
  Pump([&] { return a.OwnPublic().Port != 0 && b.OwnPublic().Port != 0; }, 5000);
  a.SetPeerLocal(b.OwnLocal());
  a.SetPeerPublic(b.OwnPublic());
  b.SetPeerLocal(a.OwnLocal());
  b.SetPeerPublic(a.OwnPublic());
  a.Connect();
  b.Connect();
  Pump([&] { return !a.Relayed() && !b.Relayed(); }, 5000);
  if (a.Relayed()) {
    std::fprintf(stderr, "the sockets did not go direct\n");
    std::exit(1);
  }
  return p;
}

// Frees the pair, waits for the receive threads to end and stops the
// server.
inline void EndPair(SocketPair &p, messaging::MessagingServer &server) {
  p.a.reset();
  p.b.reset();
  Pump([] { return ThxUDPSocket::LiveReceiveThreads() == 0; }, 5000);
  server.Stop();
}

// A UDP socket bound to a free loopback port (its address in `addr`) with
// a 256 KiB receive buffer (and send buffer when asked) and a receive
// timeout of `timeoutMs`.
inline int BoundUdp(sockaddr_in *addr, int timeoutMs, bool sendBuffer) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  int size = 256 * 1024; // as the media socket's receive buffer
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  if (sendBuffer) {
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  }
  *addr = {};
  addr->sin_family = AF_INET;
  addr->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr *>(addr), sizeof *addr) != 0) {
    std::perror("bind");
    std::exit(1);
  }
  socklen_t len = sizeof *addr;
  ::getsockname(fd, reinterpret_cast<sockaddr *>(addr), &len);
  timeval tv{0, static_cast<suseconds_t>(timeoutMs) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

} // namespace zarvelin::bench
