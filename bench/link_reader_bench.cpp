// The reader thread (TSocketListen) against a plain recv loop, over the same
// bytes on the same loopback socket: a login whose lists hold 100 groups and
// 10,000 contacts (about 3.7 MB).
//
//   BM_PlainRecv     recv into one 64 KiB buffer until every byte is in.
//   BM_SocketListen  the reader frames each command and hands it to the UI
//                    thread (here the benchmark thread, pumping a
//                    ManualUiDispatcher) where a no-op model takes it; the
//                    iteration ends when the list end (101) has run.
//
// BM_SocketListen reports "ratio_to_plain": its mean time per login over
// that of BM_PlainRecv in the same run. The plain loop runs first on the
// socket; then the reader takes the socket over.
#include "client/link/socket_listen.h"
#include "shared/base/link_socket.h"
#include "shared/base/manual_ui_dispatcher.h"
#include "shared/protocol/packet.h"
#include "shared/protocol/session_records.h"

#include <benchmark/benchmark.h>
#include <cstdlib>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace zarvelin {
namespace {

constexpr int kGroups = 100;
constexpr int kContacts = 10000;

std::vector<std::uint8_t> BuildLogin() {
  std::vector<std::uint8_t> out;
  auto add = [&out](const std::vector<std::uint8_t> &bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
  };
  TLoginReply reply;
  reply.UserId = 10001;
  reply.LoginName = "bench";
  reply.NickName = "测试用户";
  add(BuildServerCommand(cmdLoginReply, reply));
  for (int i = 0; i < kGroups; ++i) {
    TGroupItem g;
    g.Position = i;
    g.GroupId = kFirstOwnGroupId + i;
    g.GroupName = "分组" + std::to_string(i);
    add(BuildServerCommand(cmdGroupItem, g));
  }
  for (int i = 0; i < kContacts; ++i) {
    TUserItem u;
    u.Position = i;
    u.UserId = 20000 + i;
    u.NickName = "联系人" + std::to_string(i);
    u.State = std::string(i % 3 == 0 ? StateOnline : StateOffline);
    u.Signature = "签名";
    u.GroupId = kFirstOwnGroupId + i % kGroups;
    add(BuildServerCommand(cmdUserItem, u));
  }
  add(BuildServerCommand(cmdListEnd, std::span<const std::uint8_t>()));
  return out;
}

// One loopback TCP connection and a thread that writes the login into it
// whenever asked.
class LoopbackFeed {
public:
  LoopbackFeed() : login_(BuildLogin()) {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
      std::abort();
    }
    ::listen(listener, 1);
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len);
    readFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(readFd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
      std::abort();
    }
    writeFd_ = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    int one = 1;
    ::setsockopt(writeFd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    writer_ = std::thread([this] { WriteLoop(); });
  }

  ~LoopbackFeed() {
    {
      std::lock_guard lock(mu_);
      quit_ = true;
    }
    cv_.notify_all();
    ::shutdown(writeFd_, SHUT_RDWR);
    writer_.join();
    ::close(writeFd_);
    if (readFd_ >= 0) {
      ::close(readFd_);
    }
  }

  void RequestLogin() {
    {
      std::lock_guard lock(mu_);
      ++requests_;
    }
    cv_.notify_all();
  }

  std::size_t LoginSize() const { return login_.size(); }
  int ReadFd() const { return readFd_; }
  // The reader takes the socket over.
  int ReleaseReadFd() {
    int fd = readFd_;
    readFd_ = -1;
    return fd;
  }

private:
  void WriteLoop() {
    for (;;) {
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return quit_ || requests_ > 0; });
        if (quit_) {
          return;
        }
        --requests_;
      }
      const std::uint8_t *p = login_.data();
      std::size_t left = login_.size();
      while (left > 0) {
        ssize_t n = ::send(writeFd_, p, left, MSG_NOSIGNAL);
        if (n <= 0) {
          return;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
      }
    }
  }

  std::vector<std::uint8_t> login_;
  int readFd_ = -1;
  int writeFd_ = -1;
  std::thread writer_;
  std::mutex mu_;
  std::condition_variable cv_;
  int requests_ = 0;
  bool quit_ = false;
};

LoopbackFeed &Feed() {
  static LoopbackFeed feed;
  return feed;
}

double gPlainMeanNs = 0;

void BM_PlainRecv(benchmark::State &state) {
  LoopbackFeed &feed = Feed();
  std::vector<std::uint8_t> buffer(64 * 1024);
  double totalNs = 0;
  std::int64_t logins = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    feed.RequestLogin();
    std::size_t got = 0;
    while (got < feed.LoginSize()) {
      ssize_t n = ::recv(feed.ReadFd(), buffer.data(), buffer.size(), 0);
      if (n <= 0) {
        state.SkipWithError("recv failed");
        return;
      }
      got += static_cast<std::size_t>(n);
    }
    totalNs +=
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    ++logins;
  }
  gPlainMeanNs = totalNs / static_cast<double>(logins);
  state.SetBytesProcessed(logins * static_cast<std::int64_t>(feed.LoginSize()));
}
BENCHMARK(BM_PlainRecv)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reader side, made once: Google Benchmark calls a benchmark function
// more than once, and the reader owns the socket for good.
struct ListenSide {
  ManualUiDispatcher ui;
  TDispatchTable model;
  std::int64_t items = 0;
  bool listEnd = false;
  std::shared_ptr<LinkSocket> socket;
  std::shared_ptr<TSocketListen> reader;

  explicit ListenSide(LoopbackFeed &feed) {
    // The no-op model: it only counts what arrives.
    for (std::uint8_t code : {cmdLoginReply, cmdGroupItem, cmdUserItem}) {
      model.Register(code, [this](std::span<const std::uint8_t>) { ++items; });
    }
    model.Register(cmdListEnd, [this](std::span<const std::uint8_t>) { listEnd = true; });
    socket = LinkSocket::Adopt(feed.ReleaseReadFd());
    TSocketListen::Hooks hooks;
    hooks.Dispatch = [this](std::uint8_t code, std::span<const std::uint8_t> body) {
      model.Dispatch(code, body);
    };
    reader = TSocketListen::Create(socket, ui, std::move(hooks));
  }

  ~ListenSide() {
    reader->Terminate();
    socket->Shutdown();
    ui.Stop();
    reader->WaitEnded(std::chrono::seconds(10));
  }
};

void BM_SocketListen(benchmark::State &state) {
  LoopbackFeed &feed = Feed();
  static ListenSide side(feed);
  double totalNs = 0;
  std::int64_t logins = 0;
  side.items = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    side.listEnd = false;
    feed.RequestLogin();
    while (!side.listEnd) {
      side.ui.WaitForPending(1);
      side.ui.RunPending();
    }
    totalNs +=
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    ++logins;
  }
  state.SetBytesProcessed(logins * static_cast<std::int64_t>(feed.LoginSize()));
  state.counters["commands_per_login"] =
      static_cast<double>(side.items) / static_cast<double>(logins);
  if (gPlainMeanNs > 0) {
    state.counters["ratio_to_plain"] = totalNs / static_cast<double>(logins) / gPlainMeanNs;
  }
}
BENCHMARK(BM_SocketListen)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
} // namespace zarvelin

BENCHMARK_MAIN();
