// A file between two transfer engines over real media sockets in direct
// mode on loopback, with 1300- and 512-byte chunks, against a raw UDP blast
// of the same bytes in datagrams of the same size (sendto back to back;
// recvfrom and pwrite at the other end, counting what arrives) in the same
// run, and against the protocol's own limit (bench/file_protocol_bench_rig.h:
// the same exchange in a plain two-thread loop), in MB/s; each with the UI
// thread idle and busy half of the time (a timer spinning 5 ms every 10 ms),
// with the UI thread's longest gap during the engine's transfer.
//
// The engine path is the whole one a transfer uses: 20 stop-and-wait slots
// of 19,500-byte blocks, a request per chunk, the digest of every chunk,
// the socket's receive thread and hand-off to each client's transfer
// thread, the positional write into the temporary file and the move to the
// target. The control records go from one engine to the other in process,
// through the UI thread (Qt's event loop).
//
//   build/release/bin/zarvelin_bench_file_transfer [megabytes]
#include <QCoreApplication>
#include <QTimer>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "bench/file_protocol_bench_rig.h"
#include "bench/media_bench_rig.h"
#include "client/media/file_transfer_link.h"
#include "client/media/transfer_thread.h"
#include "servers/messaging/messaging_server.h"
#include "shared/base/qt_timer_service.h"
#include "shared/base/qt_ui_dispatcher.h"
#include "shared/protocol/command_codes.h"

using namespace zarvelin;
using zarvelin::bench::Pump;
namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

namespace {

constexpr std::int32_t kAlice = 10001;
constexpr std::int32_t kBob = 10002;

// A window that answers the save dialog and shows nothing.
class QuietWindow final : public TFileTransferWindow {
public:
  fs::path target;
  void SetInnerHtml(const std::string &, const std::string &) override {}
  void SetAttribute(const std::string &, const std::string &, const std::string &) override {}
  void SetWidthStyle(const std::string &, const std::string &) override {}
  void AppendHtml(const std::string &) override {}
  std::optional<fs::path> AskSavePath(const fs::path &, const std::string &) override {
    return target;
  }
  bool AskResume() override { return false; }
  void ShowError(const std::string &text) override {
    std::fprintf(stderr, "error: %s\n", text.c_str());
  }
  void ShowInformation(const std::string &) override {}
  TChatMembers Members() const override { return {}; }
};

struct Engines {
  QtUiDispatcher ui;
  QtTimerService timers;
  messaging::MessagingServer server{messaging::DemoFixture()};
  fs::path root;
  QuietWindow aliceWindow;
  QuietWindow bobWindow;
  // Each client's transfer thread, as in the program (outlives its client).
  TTransferThread aliceEngine;
  TTransferThread bobEngine;
  std::unique_ptr<TFileTransferClient> alice;
  std::unique_ptr<TFileTransferClient> bob;

  explicit Engines(const fs::path &dir) : root(dir) {
    std::string error;
    if (!server.Start(0, &error)) {
      std::fprintf(stderr, "server: %s\n", error.c_str());
      std::exit(1);
    }
    alice = Make(kAlice, kBob);
    bob = Make(kBob, kAlice);
  }

  std::unique_ptr<TFileTransferClient> Make(std::int32_t id, std::int32_t peer) {
    const fs::path app = root / std::to_string(id);
    fs::create_directories(app / "Cache");
    TFileTransferOptions o;
    o.OwnId = id;
    o.OwnName = std::to_string(id);
    o.AppDir = app;
    o.TimeSource = &SystemClock();
    o.Timers = &timers;
    o.Ui = &ui;
    TTransferThread *engine = id == kAlice ? &aliceEngine : &bobEngine;
    o.Engine = engine;
    // The control records reach the other engine on the next turn of the
    // event loop, as from a server link.
    o.SendPacket = [this, peer](std::span<const std::uint8_t> packet) {
      std::vector<std::uint8_t> body(packet.begin() + kPacketMarkerSize + 1, packet.end());
      const std::uint8_t code = packet[kPacketMarkerSize];
      QTimer::singleShot(0, [this, peer, code, body] {
        (peer == kAlice ? alice : bob)->HandleServerRecord(code, body);
      });
    };
    TFileLinkSettings ls;
    ls.OwnId = id;
    ls.Network.CurrentServer = "127.0.0.1";
    ls.Network.CurrentPort = server.Port();
    ls.TimeSource = &SystemClock();
    ls.Timers = engine;
    ls.Ui = engine;
    o.MakeLink = MySocketFileLinks(ls);
    QuietWindow *w = id == kBob ? &bobWindow : &aliceWindow;
    o.ResolveOffer = [w](const TFileOffer &) -> std::optional<TOfferPeer> {
      return TOfferPeer{w, "peer", true};
    };
    return std::make_unique<TFileTransferClient>(std::move(o));
  }

  // Seconds for one whole transfer of `src`, from acceptance to both ends;
  // the UI thread's longest gap meanwhile in *gapMs.
  double Run(const fs::path &src, bool large, double *gapMs) {
    bobWindow.target = root / (large ? "target-large" : "target-small");
    auto sent = alice->SendFile(aliceWindow, kBob, "bob", src, large);
    Pump([&] { return bob->Count() == 1; }, 10000);
    const auto task = sent->TaskId();
    sent.reset();
    // Wait for the receiver's socket to finish punching toward the sender
    // once the sender knows it (the first requests go relayed).
    const auto start = Steady::now();
    zarvelin::bench::UiGapMeter gap;
    bob->HandleLink("TFAccept_" + task);
    Pump(
        [&] {
          return alice->Count() == 0 && bob->Count() == 0 && alice->MoversRunning() == 0 &&
                 bob->MoversRunning() == 0;
        },
        600000);
    const double s = std::chrono::duration<double>(Steady::now() - start).count();
    *gapMs = gap.LongestMs();
    if (fs::file_size(bobWindow.target) != fs::file_size(src)) {
      std::fprintf(stderr, "transfer incomplete\n");
    }
    return s;
  }
};

// Milliseconds from the acceptance to the first chunk in, relayed through
// the server (the first requests may overtake the acceptance).
double FirstChunkRelayedMs(const fs::path &dir, const fs::path &src) {
  Engines e(dir);
  e.server.Media().ForceRelay(true);
  e.bobWindow.target = dir / "target-relayed";
  auto sent = e.alice->SendFile(e.aliceWindow, kBob, "bob", src, true);
  Pump([&] { return e.bob->Count() == 1; }, 10000);
  const auto task = sent->TaskId();
  sent.reset();
  const auto start = Steady::now();
  e.bob->HandleLink("TFAccept_" + task);
  Pump(
      [&] {
        TTransmitFile *t = e.bob->FindFileTransfer(task);
        return t == nullptr || t->BytesDone() > 0;
      },
      20000, 1);
  const double ms = std::chrono::duration<double, std::milli>(Steady::now() - start).count();
  Pump([&] { return e.alice->Count() == 0 && e.bob->Count() == 0; }, 60000);
  return ms;
}

// sendto back to back from one socket; recvfrom and pwrite at the other.
double RawBlast(const fs::path &target, std::size_t bytes, std::size_t datagram,
                std::size_t payload, std::size_t *arrived) {
  const int rx = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int tx = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(rx, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
      ::getsockname(rx, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
    std::perror("raw blast: bind");
    std::exit(1);
  }
  const int fd = ::open(target.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const std::size_t count = (bytes + payload - 1) / payload;
  std::atomic<bool> stop{false};
  std::size_t got = 0;
  std::thread reader([&] {
    std::vector<std::uint8_t> buf(2048);
    timeval tv{0, 200000};
    ::setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    while (!stop.load() && got < count) {
      const ssize_t n = ::recvfrom(rx, buf.data(), buf.size(), 0, nullptr, nullptr);
      if (n <= 0) {
        if (stop.load()) {
          break;
        }
        continue;
      }
      std::uint64_t index = 0;
      std::memcpy(&index, buf.data() + 1, sizeof index);
      if (::pwrite(fd, buf.data() + 108, payload, static_cast<off_t>(index * payload)) < 0) {
        break;
      }
      ++got;
    }
  });
  std::vector<std::uint8_t> d(datagram, 0x5A);
  const auto start = Steady::now();
  for (std::uint64_t i = 0; i < count; ++i) {
    std::memcpy(d.data() + 1, &i, sizeof i);
    ::sendto(tx, d.data(), d.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof a);
  }
  // What has not come 200 ms after the last send is lost.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  stop = true;
  reader.join();
  const double s = std::chrono::duration<double>(Steady::now() - start).count() - 0.2;
  ::close(fd);
  ::close(rx);
  ::close(tx);
  *arrived = got;
  return s;
}

} // namespace

int main(int argc, char **argv) {
  QCoreApplication app(argc, argv);
  const std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 64;
  const std::size_t bytes = megabytes << 20;
  const fs::path root =
      fs::temp_directory_path() / ("zarvelin-ftbench-" + std::to_string(::getpid()));
  fs::create_directories(root);
  const fs::path src = root / "source.bin";
  {
    std::mt19937 g(1);
    std::vector<char> block(1 << 20);
    std::ofstream out(src, std::ios::binary);
    for (std::size_t i = 0; i < megabytes; ++i) {
      for (auto &c : block) {
        c = static_cast<char>(g());
      }
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  const double mb = static_cast<double>(bytes) / 1e6;
  std::printf("file: %zu MB\n", megabytes);
  for (const bool busy : {false, true}) {
    std::unique_ptr<zarvelin::bench::BusyUi> load;
    if (busy) {
      load = std::make_unique<zarvelin::bench::BusyUi>();
    }
    std::printf("UI thread %s\n", busy ? "busy 50 % (5 ms every 10 ms)" : "idle");
    for (const bool large : {true, false}) {
      const std::size_t payload = large ? 1300 : 512;
      const std::size_t datagram = large ? 1449 : 665;
      double engine = 0;
      double gapMs = 0;
      {
        Engines e(root / (large ? "large" : "small"));
        engine = mb / e.Run(src, large, &gapMs);
      }
      const double protocol = mb / zarvelin::bench::ProtocolLoop(
                                       src, root / "loop.bin", static_cast<std::int32_t>(payload));
      std::size_t arrived = 0;
      const double rawSeconds = RawBlast(root / "raw.bin", bytes, datagram, payload, &arrived);
      const double raw = static_cast<double>(arrived * payload) / 1e6 / rawSeconds;
      const std::size_t count = (bytes + payload - 1) / payload;
      std::printf("%4zu-byte chunks: engine %8.2f MB/s   protocol limit %8.2f MB/s   raw blast "
                  "%8.2f MB/s (%zu of %zu datagrams arrived)\n"
                  "                  engine/protocol %.3f   engine/raw %.3f   UI thread's "
                  "longest gap %.1f ms\n",
                  payload, engine, protocol, raw, arrived, count, engine / protocol, engine / raw,
                  gapMs);
    }
  }
  {
    const fs::path small = root / "small-source.bin";
    fs::copy_file(src, small);
    fs::resize_file(small, 1 << 20);
    for (int i = 1; i <= 3; ++i) {
      std::printf("relayed, acceptance to the first chunk (try %d): %.0f ms\n", i,
                  FirstChunkRelayedMs(root / ("relayed-" + std::to_string(i)), small));
    }
  }
  fs::remove_all(root);
  return 0;
}
