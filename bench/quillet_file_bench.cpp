// A file from the web visitor's control to a receiver on loopback, against
// a plain loop of 1449-byte datagrams between two UDP sockets in the same
// run, and against the protocol's own limit (bench/file_protocol_bench_rig.h:
// the same exchange in a plain two-thread loop), in MB/s; each with the
// page's thread idle and busy half of the time (a timer spinning 5 ms every
// 10 ms), with that thread's longest gap during the control's transfer.
//
// The control's path is its whole sending side: the offer over its server
// link, the requests on its UDP receive thread, the 19,500-byte block reads,
// the digest of every 1300-byte chunk and the sends through the module's
// one socket. The receiver stands where the server's UDP endpoint is (the
// chunks come to it in the relayed form): it keeps 20 table, asks for each
// chunk, checks its digest and writes it at its offset, as a client's
// receiving side does; a slot that hears nothing for 200 ms asks again.
//
//   build/release/bin/zarvelin_bench_quillet_file [megabytes]
#include <QCoreApplication>
#include <QEventLoop>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

#include "bench/file_protocol_bench_rig.h"
#include "controls/quillet/quillet_file_transfer.h"
#include "controls/quillet/quillet_handlers.h"
#include "controls/quillet/quillet_link.h"
#include "controls/quillet/quillet_module.h"
#include "controls/quillet/quillet_transport.h"
#include "shared/base/md5.h"
#include "shared/protocol/command_codes.h"
#include "shared/protocol/file_transfer_records.h"

using namespace zarvelin;
using namespace zarvelin::quillet;
namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

namespace {

constexpr std::int32_t kVisitor = 1000001;
constexpr std::int32_t kPeer = 10001;

int BoundUdp(std::uint16_t *port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int buf = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    std::perror("bind");
    std::exit(1);
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

void SendTo(int fd, const void *data, std::size_t n, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  ::sendto(fd, data, n, 0, reinterpret_cast<sockaddr *>(&a), sizeof a);
}

// The receiving side, on a thread of its own.
struct Receiver {
  int fd = -1;
  std::uint16_t modulePort = 0;
  std::string taskId;
  std::int64_t size = 0;
  int out = -1;
  std::atomic<bool> done{false};
  Steady::time_point first, last;

  struct Slot {
    bool inUse = false;
    std::int32_t start = 0, current = 0, end = 0;
  };
  std::array<Slot, 20> table{};
  std::int64_t allocated = 0, got = 0;

  void Ask(int i) {
    const Slot &s = table[static_cast<std::size_t>(i)];
    TFileAck a;
    a.SenderId = kVisitor;
    a.TaskId = taskId;
    a.Offset = s.current;
    a.BlockStart = s.start;
    a.BlockEnd = s.end;
    a.Slot = i + 1;
    a.BytesDone = static_cast<std::int32_t>(got);
    const auto body = EncodeRecord(a);
    std::vector<std::uint8_t> d{cmdFileAck};
    d.insert(d.end(), body.begin(), body.end());
    SendTo(fd, d.data(), d.size(), modulePort);
  }

  void Run() {
    for (int i = 0; i < 20 && allocated < size; ++i) {
      Slot &s = table[static_cast<std::size_t>(i)];
      s.inUse = true;
      s.start = s.current = static_cast<std::int32_t>(allocated);
      s.end = static_cast<std::int32_t>(std::min<std::int64_t>(allocated + 19500, size));
      allocated = s.end;
    }
    first = Steady::now();
    for (int i = 0; i < 20; ++i) {
      if (table[static_cast<std::size_t>(i)].inUse) {
        Ask(i);
      }
    }
    std::vector<std::uint8_t> buf(4096);
    while (got < size) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) {
        for (int i = 0; i < 20; ++i) {
          const Slot &s = table[static_cast<std::size_t>(i)];
          if (s.inUse && s.current < s.end) {
            Ask(i);
          }
        }
        continue;
      }
      const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      // Relayed form: the marker, the code, the body.
      if (n != static_cast<ssize_t>(8 + 1 + TFileChunk::kSize) || buf[8] != cmdFileChunk) {
        continue;
      }
      auto c = TryDecodeRecord<TFileChunk>(
          std::span<const std::uint8_t>(buf.data() + 9, TFileChunk::kSize));
      if (!c || c->Slot < 1 || c->Slot > 20 || c->Length < 1 || c->Length > 1300) {
        continue;
      }
      Slot &s = table[static_cast<std::size_t>(c->Slot - 1)];
      const std::string_view data(reinterpret_cast<const char *>(c->Data.data()),
                                  static_cast<std::size_t>(c->Length));
      if (!s.inUse || c->Offset != s.current || c->BlockStart != s.start ||
          Md5Raw(data) != c->Digest) {
        continue;
      }
      (void)::pwrite(out, data.data(), data.size(), c->Offset);
      s.current += c->Length;
      got += c->Length;
      if (s.current < s.end) {
        Ask(c->Slot - 1);
      } else if (allocated < size) {
        s.start = s.current = static_cast<std::int32_t>(allocated);
        s.end = static_cast<std::int32_t>(std::min<std::int64_t>(allocated + 19500, size));
        allocated = s.end;
        Ask(c->Slot - 1);
      } else {
        s.inUse = false;
      }
    }
    last = Steady::now();
    done = true;
  }
};

// The plain loop: 1449-byte datagrams back to back from one socket to
// another; the payload (1300 bytes each) that arrived per second.
double PlainLoop(std::size_t count, std::size_t *arrived) {
  std::uint16_t inPort = 0, outPort = 0;
  const int in = BoundUdp(&inPort);
  const int outFd = BoundUdp(&outPort);
  std::atomic<std::size_t> n{0};
  Steady::time_point lastArrival;
  const auto start = Steady::now();
  std::thread reader([&] {
    std::vector<std::uint8_t> buf(2048);
    for (;;) {
      pollfd p{in, POLLIN, 0};
      if (::poll(&p, 1, 300) <= 0) {
        break;
      }
      if (::recv(in, buf.data(), buf.size(), 0) == 1449) {
        ++n;
        lastArrival = Steady::now();
      }
    }
  });
  std::vector<std::uint8_t> d(1449, 0x5A);
  for (std::size_t i = 0; i < count; ++i) {
    SendTo(outFd, d.data(), d.size(), inPort);
  }
  reader.join();
  ::close(in);
  ::close(outFd);
  *arrived = n.load();
  const double seconds = std::chrono::duration<double>(lastArrival - start).count();
  return static_cast<double>(*arrived) * 1300.0 / 1e6 / seconds;
}

} // namespace

int main(int argc, char **argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QCoreApplication app(argc, argv);
  const std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 64;
  const std::size_t bytes = megabytes << 20;
  const fs::path root =
      fs::temp_directory_path() / ("zv_quillet_bench_" + std::to_string(::getpid()));
  fs::create_directories(root / "quillet");
  {
    std::ofstream(root / "quillet" / "Quillet.ini")
        << "[Quillet]\r\nDefaultServer=127.0.0.1\r\nCodecUrl=\r\nCodecSha256=\r\n";
    std::mt19937 gen(1);
    std::ofstream out(root / "source.bin", std::ios::binary);
    std::vector<char> block(1 << 20);
    for (std::size_t m = 0; m < megabytes; ++m) {
      for (auto &c : block) {
        c = static_cast<char>(gen());
      }
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }

  // The control's whole transfer; the page thread's longest gap in *gapMs.
  auto runControl = [&](double *gapMs) {
    // The server link: a listener that takes the login and the offer.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
      std::perror("bind");
      std::exit(1);
    }
    ::listen(listener, 4);
    socklen_t len = sizeof a;
    ::getsockname(listener, reinterpret_cast<sockaddr *>(&a), &len);

    Receiver r;
    std::uint16_t receiverPort = 0;
    r.fd = BoundUdp(&receiverPort);

    QuilletOptions o;
    o.folder = root / "quillet";
    o.udpPort = receiverPort;
    o.notify = [](const std::string &) {};
    o.sessions = []() -> std::unique_ptr<QuilletSessions> {
      return std::make_unique<TSplitQuilletSessions>(nullptr, std::make_unique<TQuilletFiles>());
    };
    StartControlModule(std::move(o));
    QuilletModule &m = *CurrentModule();
    m.SetOwnId(kVisitor);
    m.SetTcpPort(ntohs(a.sin_port));
    m.Login();
    const int link = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    auto readN = [&](std::size_t n) {
      std::vector<std::uint8_t> b(n);
      std::size_t at = 0;
      while (at < n) {
        const ssize_t k = ::recv(link, b.data() + at, n - at, 0);
        if (k <= 0) {
          break;
        }
        at += static_cast<std::size_t>(k);
      }
      return b;
    };
    readN(585);
    TQuilletFiles &files = *FileSessionsOf(m);
    files.TransmitFile(kPeer, "bench", (root / "source.bin").string());
    const auto offer = readN(1 + TFileOffer::kSize);
    const auto decoded =
        TryDecodeRecord<TFileOffer>(std::span<const std::uint8_t>(offer).subspan(1));
    r.taskId = decoded->TaskId;
    r.size = decoded->FileSize;
    r.modulePort = m.Transport().LocalPort();
    r.out = ::open((root / "received.bin").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::ftruncate(r.out, r.size);

    TFileReply yes;
    yes.SenderId = kVisitor;
    yes.Accepted = true;
    yes.TaskId = r.taskId;
    HandleServerCommand(m, cmdFileReply, EncodeRecord(yes));
    zarvelin::bench::UiGapMeter gap;
    std::thread receiver([&] { r.Run(); });
    while (!r.done) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    receiver.join();
    *gapMs = gap.LongestMs();
    TFileFinished fin;
    fin.SenderId = kVisitor;
    fin.ReceiverId = kPeer;
    fin.TaskId = r.taskId;
    HandleServerCommand(m, cmdFileFinished, EncodeRecord(fin));
    const double seconds = std::chrono::duration<double>(r.last - r.first).count();
    StopControlModule();
    ::close(link);
    ::close(listener);
    ::close(r.fd);
    ::close(r.out);
    return static_cast<double>(bytes) / 1e6 / seconds;
  };
  const fs::path loop = root / "loop.bin";
  std::printf("file: %zu MB\n", megabytes);
  bool same = true;
  for (const bool busy : {false, true}) {
    std::unique_ptr<zarvelin::bench::BusyUi> load;
    if (busy) {
      load = std::make_unique<zarvelin::bench::BusyUi>();
    }
    double gapMs = 0;
    const double control = runControl(&gapMs);
    same = same && [&] {
      std::ifstream x(root / "source.bin", std::ios::binary),
          y(root / "received.bin", std::ios::binary);
      return std::equal(std::istreambuf_iterator<char>(x), std::istreambuf_iterator<char>(),
                        std::istreambuf_iterator<char>(y), std::istreambuf_iterator<char>());
    }();
    const double protocol = static_cast<double>(bytes) / 1e6 /
                            zarvelin::bench::ProtocolLoop(root / "source.bin", loop, 1300);
    std::size_t arrived = 0;
    const std::size_t count = (bytes + 1299) / 1300;
    const double plain = PlainLoop(count, &arrived);
    std::printf("page thread %s\n", busy ? "busy 50 % (5 ms every 10 ms)" : "idle");
    std::printf("visitor control %8.2f MB/s   protocol limit %8.2f MB/s   plain 1449-byte loop "
                "%8.2f MB/s (%zu of %zu datagrams arrived)\n"
                "                control/protocol %.3f   control/plain %.3f   page thread's "
                "longest gap %.1f ms\n",
                control, protocol, plain, arrived, count, control / protocol, control / plain,
                gapMs);
  }
  std::printf("received file %s\n", same ? "identical" : "DIFFERENT");
  fs::remove_all(root);
  return same ? 0 : 1;
}
