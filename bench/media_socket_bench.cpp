// Audio blocks (158, 1013 bytes, direct) from one media socket to another
// on loopback, against a plain sendto/recvfrom loop of the same datagrams
// in the same run, in datagrams per second.
//
// The socket path is the whole one a voice session uses: SendAudio on a
// sending thread, the UDP socket's receive thread, the blocking hand-off to
// the UI thread (Qt's event loop here), the dispatch with its source and
// size checks, and the sink. Both paths keep at most kWindow datagrams in
// flight, so neither
// loses datagrams to a full buffer; a datagram that is lost anyway is
// waited for at most 50 ms and counted.
//
//   build/release/bin/zarvelin_bench_media_socket [blocks]
#include <QCoreApplication>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "bench/media_bench_rig.h"
#include "shared/base/qt_timer_service.h"
#include "shared/base/qt_ui_dispatcher.h"

using namespace zarvelin;
using namespace zarvelin::bench;
using Steady = std::chrono::steady_clock;

namespace {

constexpr int kWindow = 4;
constexpr std::size_t kBlock = 1000; // data bytes: a 1013-byte direct datagram

// Arrivals, counted where they land; the sender sleeps on it, not spins
// (the machine may be shared).
struct Arrivals {
  std::mutex mu;
  std::condition_variable cv;
  long count = 0;
  void Add() {
    {
      std::lock_guard lock(mu);
      ++count;
    }
    cv.notify_one();
  }
  long Count() {
    std::lock_guard lock(mu);
    return count;
  }
  // Waits until fewer than kWindow datagrams are in flight, at most 50 ms.
  void WaitWindow(long sent) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::milliseconds(50), [&] { return sent - count < kWindow; });
  }
};

struct CountingSink : TMediaSink {
  Arrivals arrivals;
  void AudioBlock(std::span<const std::uint8_t>) override { arrivals.Add(); }
};

struct Result {
  double perSecond = 0;
  long lost = 0;
};

Result SocketPath(long blocks) {
  QtUiDispatcher ui;
  QtTimerService timers;
  messaging::MessagingServer server(messaging::DemoFixture());
  StartServer(server);
  CountingSink sinkA, sinkB;
  SocketPair pair = DirectPair(server, timers, ui, sinkA, sinkB);
  TMySocket *a = pair.a.get();

  const std::vector<std::uint8_t> block(kBlock, 0x5A);
  std::atomic<bool> done{false};
  const auto start = Steady::now();
  std::thread sender([&] {
    for (long i = 0; i < blocks; ++i) {
      sinkB.arrivals.WaitWindow(i);
      a->SendAudio(block);
    }
    sinkB.arrivals.WaitWindow(blocks + kWindow - 1);
    done = true;
  });
  Pump([&] { return done.load(); }, 600000);
  const double seconds = std::chrono::duration<double>(Steady::now() - start).count();
  sender.join();
  const long got = sinkB.arrivals.Count();
  Result r{static_cast<double>(got) / seconds, blocks - got};
  EndPair(pair, server);
  return r;
}

Result PlainPath(long blocks) {
  sockaddr_in to{}, from{};
  const int rx = BoundUdp(&to, 50, true);
  const int tx = BoundUdp(&from, 50, true);
  std::vector<std::uint8_t> datagram(1013, 0x5A);
  datagram[0] = cmdAudioBlock;
  Arrivals received;
  const auto start = Steady::now();
  std::thread sender([&] {
    for (long i = 0; i < blocks; ++i) {
      received.WaitWindow(i);
      ::sendto(tx, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr *>(&to),
               sizeof to);
    }
  });
  std::uint8_t buffer[2049];
  long misses = 0;
  while (received.Count() + misses < blocks) {
    const ssize_t n = ::recvfrom(rx, buffer, sizeof buffer, 0, nullptr, nullptr);
    if (n == 1013 && buffer[0] == cmdAudioBlock) {
      received.Add();
    } else if (n < 0 && ++misses > blocks) {
      break;
    }
  }
  const double seconds = std::chrono::duration<double>(Steady::now() - start).count();
  sender.join();
  ::close(rx);
  ::close(tx);
  return Result{static_cast<double>(received.Count()) / seconds, blocks - received.Count()};
}

} // namespace

int main(int argc, char **argv) {
  QCoreApplication app(argc, argv);
  qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
  const long blocks = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 20000;
  if (blocks <= 0) {
    std::fprintf(stderr, "usage: zarvelin_bench_media_socket [blocks]\n");
    return 2;
  }
  const Result plain = PlainPath(blocks);
  const Result socket = SocketPath(blocks);
  std::printf("plain sendto/recvfrom: %.0f datagrams/s (%ld lost)\n", plain.perSecond, plain.lost);
  std::printf("TMySocket audio path:  %.0f datagrams/s (%ld lost)\n", socket.perSecond,
              socket.lost);
  std::printf("ratio (socket / plain): %.2f\n", socket.perSecond / plain.perSecond);
  return 0;
}
