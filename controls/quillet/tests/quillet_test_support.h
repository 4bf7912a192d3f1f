#pragma once
// Test helpers of the web visitor control: loopback UDP and TCP peers, a
// recording sessions fake, and a fixture that runs the module with a manual
// clock against them.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "controls/quillet/quillet_hub.h"
#include "controls/quillet/quillet_link.h"
#include "controls/quillet/quillet_module.h"
#include "controls/quillet/quillet_transport.h"
#include "shared/base/clock.h"
#include "shared/base/record.h"
#include "tests/support/qt_pump.h"

namespace zarvelin::quillet::testing {

using Bytes = std::vector<std::uint8_t>;

// The id of the web visitor whose page runs the control in the tests.
inline constexpr std::int32_t kWebVisitor = 1000001;
// The user he talks to in the tests (alice, in the demo data).
inline constexpr std::int32_t kPeer = 10001;

// A command code and a record's body: one packet as the link sends it.
template <class R> Bytes Packet(std::uint8_t code, const R &r) {
  const auto body = EncodeRecord(r);
  Bytes out{code};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// The record R at `at` in `b` (zero when `b` is too short).
template <class R> R RecordAt(const Bytes &b, std::size_t at) {
  if (b.size() < at + R::kSize) {
    return R{};
  }
  return *TryDecodeRecord<R>(std::span<const std::uint8_t>(b).subspan(at, R::kSize));
}

// Runs the Qt event loop of the hub's thread until `done` or 10 s.
inline bool PumpUntil(const std::function<bool()> &done,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  return zarvelin::test::PumpQtUntil(done, limit);
}

struct Datagram {
  Bytes bytes;
  std::uint16_t fromPort = 0;
};

// 127.0.0.1 at `port`.
inline sockaddr_in LoopbackAddress(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

// A socket of `type` bound to a free port of 127.0.0.1, that port in `port`.
inline int BindLoopback(int type, std::uint16_t &port, bool reuseAddress = false) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (reuseAddress) {
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  }
  sockaddr_in a = LoopbackAddress(0);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// A UDP socket on 127.0.0.1 that plays the server or a peer.
class TestUdp {
public:
  TestUdp() { fd_ = BindLoopback(SOCK_DGRAM, port_); }
  ~TestUdp() { ::close(fd_); }
  std::uint16_t Port() const { return port_; }
  UdpEndpointText Endpoint() const { return {"127.0.0.1", port_}; }
  void SendTo(const Bytes &b, std::uint16_t port) const {
    const sockaddr_in a = LoopbackAddress(port);
    ::sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<const sockaddr *>(&a), sizeof a);
  }
  // The next datagram within `ms`, else nothing.
  std::optional<Datagram> Recv(int ms = 3000) const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) {
      return std::nullopt;
    }
    Datagram d;
    d.bytes.resize(65536);
    sockaddr_in from{};
    socklen_t len = sizeof from;
    long n = ::recvfrom(fd_, d.bytes.data(), d.bytes.size(), 0, reinterpret_cast<sockaddr *>(&from),
                        &len);
    if (n < 0) {
      return std::nullopt;
    }
    d.bytes.resize(static_cast<std::size_t>(n));
    d.fromPort = ntohs(from.sin_port);
    return d;
  }
  // Everything that arrives within `ms` of quiet.
  std::vector<Datagram> Drain(int ms = 150) const {
    std::vector<Datagram> out;
    while (auto d = Recv(ms)) {
      out.push_back(std::move(*d));
    }
    return out;
  }

private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A one-connection TCP server on 127.0.0.1.
class TestTcpServer {
public:
  TestTcpServer() {
    listen_ = BindLoopback(SOCK_STREAM, port_, true);
    ::listen(listen_, 8);
  }
  ~TestTcpServer() {
    CloseClient();
    ::close(listen_);
  }
  std::uint16_t Port() const { return port_; }
  bool Accept(int ms = 5000) {
    pollfd p{listen_, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) {
      return false;
    }
    CloseClient();
    client_ = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    return client_ >= 0;
  }
  int Client() const { return client_; }
  void Send(const Bytes &b) const { ::send(client_, b.data(), b.size(), MSG_NOSIGNAL); }
  // Exactly n bytes within `ms`, else what came.
  Bytes Read(std::size_t n, int ms = 5000) const { return ReadFrom(client_, n, ms); }
  static Bytes ReadFrom(int fd, std::size_t n, int ms = 5000) {
    Bytes out;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (out.size() < n) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            end - std::chrono::steady_clock::now())
                            .count();
      pollfd p{fd, POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) {
        break;
      }
      std::uint8_t buf[4096];
      long got = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
      if (got <= 0) {
        break;
      }
      out.insert(out.end(), buf, buf + got);
    }
    return out;
  }
  void CloseClient() {
    if (client_ >= 0) {
      ::close(client_);
      client_ = -1;
    }
  }
  // Keeps the old connection open (to see it closed by the other side).
  int TakeClient() {
    int fd = client_;
    client_ = -1;
    return fd;
  }

private:
  int listen_ = -1;
  int client_ = -1;
  std::uint16_t port_ = 0;
};

// A loopback listener that never accepts, its backlog filled first: a
// further connection attempt gets no answer at all (the kernel drops its
// SYN) and runs into the connect bound.
class FullBacklogListener {
public:
  FullBacklogListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ::listen(fd_, 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    for (int i = 0; i < 64 && !full_; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      fillers_.push_back(fd);
      if (::connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0) {
        continue;
      }
      if (errno != EINPROGRESS) {
        return;
      }
      pollfd p{fd, POLLOUT, 0};
      full_ = ::poll(&p, 1, 300) == 0;
    }
  }
  ~FullBacklogListener() {
    for (int fd : fillers_) {
      ::close(fd);
    }
    ::close(fd_);
  }
  FullBacklogListener(const FullBacklogListener &) = delete;
  FullBacklogListener &operator=(const FullBacklogListener &) = delete;
  std::uint16_t Port() const { return port_; }
  bool Full() const { return full_; }

private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  bool full_ = false;
  std::vector<int> fillers_;
};

// Records every call as one line of text.
class RecordingSessions final : public QuilletSessions {
public:
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::size_t Count() const {
    std::lock_guard lock(mu_);
    return calls_.size();
  }
  void InvitedAudio(std::int32_t p, const std::string &n, std::span<const std::uint8_t>) override {
    Add("InvitedAudio " + std::to_string(p) + " " + n);
  }
  void InvitedVideo(std::int32_t p, const std::string &n, std::span<const std::uint8_t>) override {
    Add("InvitedVideo " + std::to_string(p) + " " + n);
  }
  void AudioReply(std::int32_t s, std::span<const std::uint8_t>) override {
    Add("AudioReply " + std::to_string(s));
  }
  void AudioCancel(std::int32_t s) override { Add("AudioCancel " + std::to_string(s)); }
  void AudioStop(std::int32_t s) override { Add("AudioStop " + std::to_string(s)); }
  void VideoReply(std::int32_t s, std::span<const std::uint8_t>) override {
    Add("VideoReply " + std::to_string(s));
  }
  void VideoCancel(std::int32_t s) override { Add("VideoCancel " + std::to_string(s)); }
  void VideoStop(std::int32_t s) override { Add("VideoStop " + std::to_string(s)); }
  void FileOffer(std::span<const std::uint8_t> b) override { Add("FileOffer", b.size()); }
  void FileAnswer(std::span<const std::uint8_t> b) override { Add("FileAnswer", b.size()); }
  void FileCancel(std::span<const std::uint8_t> b) override { Add("FileCancel", b.size()); }
  void FileInterrupt(std::span<const std::uint8_t> b) override { Add("FileInterrupt", b.size()); }
  void FileFinished(std::span<const std::uint8_t> b) override { Add("FileFinished", b.size()); }
  void OpenAudio(std::int32_t p, const std::string &n) override {
    Add("OpenAudio " + std::to_string(p) + " " + n);
  }
  void OpenVideo(std::int32_t p, const std::string &n) override {
    Add("OpenVideo " + std::to_string(p) + " " + n);
  }
  void TransmitFile(std::int32_t p, const std::string &n, const std::string &path) override {
    Add("TransmitFile " + std::to_string(p) + " " + n + " " + path);
  }
  void EndAll() override { Add("EndAll"); }
  void AudioBlock(std::span<const std::uint8_t> d) override { Add("AudioBlock", d.size()); }
  void VideoChunk(std::span<const std::uint8_t> d) override { Add("VideoChunk", d.size()); }
  void FileChunk(std::span<const std::uint8_t> d) override { Add("FileChunk", d.size()); }
  void FileAck(std::span<const std::uint8_t> d) override { Add("FileAck", d.size()); }

private:
  void Add(std::string s) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(s));
  }
  void Add(const char *what, std::size_t size) {
    Add(std::string(what) + " " + std::to_string(size));
  }
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

// The Quillet.ini a test module starts from: its server on loopback and no
// codec to fetch.
inline constexpr std::string_view kTestQuilletIni =
    "[Quillet]\r\nDefaultServer=127.0.0.1\r\nCodecUrl=\r\nCodecSha256=\r\n";

// Empties or makes `folder` and writes the test Quillet.ini into it.
inline void PrepareModuleFolder(const std::filesystem::path &folder) {
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "Quillet.ini") << kTestQuilletIni;
}

// A prepared module folder under the temporary directory, named after
// `prefix`, this process and `number`.
inline std::filesystem::path MakeModuleFolder(const std::string &prefix, int number) {
  std::filesystem::path folder =
      std::filesystem::temp_directory_path() /
      (prefix + "-" + std::to_string(::getpid()) + "-" + std::to_string(number));
  PrepareModuleFolder(folder);
  return folder;
}

// The options of a module in `folder` on the manual `clock` (its timers
// too); notices are dropped until a test sets its own sink.
inline QuilletOptions ManualClockOptions(ManualClock &clock, const std::filesystem::path &folder) {
  QuilletOptions o;
  o.clock = &clock;
  o.timers = &clock;
  o.folder = folder;
  o.notify = [](const std::string &) {};
  return o;
}

// The module on a manual clock, its folder in a temporary place, its server
// address 127.0.0.1 and its UDP port the fake server's.
class QuilletFixture : public ::testing::Test {
protected:
  void SetUp() override { StartModule(); }
  void TearDown() override { StopControlModule(); }

  void StartModule(bool overrideUdp = true,
                   const std::function<void(QuilletOptions &)> &adjust = {}) {
    folder_ = MakeModuleFolder("quillet-test", ++counter_);
    QuilletOptions o = ManualClockOptions(clock_, folder_);
    if (overrideUdp) {
      o.udpPort = server_.Port();
    }
    if (adjust) {
      adjust(o);
    }
    o.notify = [this](const std::string &text) {
      std::lock_guard lock(notesMu_);
      notes_.push_back(text);
    };
    o.sessions = [this] {
      auto s = std::make_unique<RecordingSessions>();
      sessions_ = s.get();
      return s;
    };
    StartControlModule(std::move(o));
  }

  QuilletModule &Module() { return *CurrentModule(); }
  std::vector<std::string> Notes() {
    std::lock_guard lock(notesMu_);
    return notes_;
  }

  static inline int counter_ = 0;
  ManualClock clock_;
  TestUdp server_;
  std::filesystem::path folder_;
  RecordingSessions *sessions_ = nullptr;
  std::mutex notesMu_;
  std::vector<std::string> notes_;
};

} // namespace zarvelin::quillet::testing
