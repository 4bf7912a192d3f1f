// What the message manager puts on the wire to log in: never the password
// hash, and after a lost connection a fresh login before anything else.
#include "morvane_rig.h"
#include "servers/messaging/tcp_socket.h"

#include <QPushButton>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <thread>

namespace zarvelin::morvane::test {
namespace {

// A loopback proxy to the application server that records every byte its
// clients send. Thread: one thread per proxied connection; Bytes() from
// any thread.
class RecordingProxy {
public:
  explicit RecordingProxy(std::uint16_t upstream) : upstream_(upstream) {
    std::string error;
    listen_ = messaging::ListenLoopback(0, &port_, &error);
    EXPECT_TRUE(listen_.Valid()) << error;
    accept_ = std::thread([this] { AcceptLoop(); });
  }
  ~RecordingProxy() {
    stop_.Signal();
    accept_.join();
    for (std::thread &t : pumps_) {
      t.join();
    }
  }
  std::uint16_t Port() const { return port_; }
  std::string Bytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
  }
  int Connections() const {
    std::lock_guard lock(mutex_);
    return connections_;
  }

private:
  void AcceptLoop() {
    for (;;) {
      UniqueFd client = messaging::AcceptOrStop(listen_.Get(), stop_);
      if (!client.Valid()) {
        if (stop_.Signalled()) {
          return;
        }
        continue;
      }
      {
        std::lock_guard lock(mutex_);
        ++connections_;
      }
      pumps_.emplace_back([this, c = std::move(client)]() mutable { Pump(std::move(c)); });
    }
  }
  void Pump(UniqueFd client) {
    UniqueFd server = messaging::ConnectLoopback(upstream_);
    if (!server.Valid()) {
      return;
    }
    char buffer[65536];
    for (;;) {
      pollfd fds[3] = {
          {client.Get(), POLLIN, 0}, {server.Get(), POLLIN, 0}, {stop_.Fd(), POLLIN, 0}};
      if (::poll(fds, 3, -1) < 0 || fds[2].revents != 0) {
        return;
      }
      for (int i = 0; i < 2; ++i) {
        if (fds[i].revents == 0) {
          continue;
        }
        const ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
          return; // either side gone: both close
        }
        if (i == 0) {
          std::lock_guard lock(mutex_);
          bytes_.append(buffer, static_cast<std::size_t>(n));
        }
        const int to = i == 0 ? server.Get() : client.Get();
        if (!SendAll(to, buffer, static_cast<std::size_t>(n), kNoIoDeadline).ok()) {
          return;
        }
      }
    }
  }

  std::uint16_t upstream_;
  std::uint16_t port_ = 0;
  UniqueFd listen_;
  WakeEvent stop_;
  std::thread accept_;
  std::vector<std::thread> pumps_; // accept thread only
  mutable std::mutex mutex_;
  std::string bytes_;
  int connections_ = 0;
};

std::string Upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

TEST_F(MorvaneTest, TheHashNeverTravelsAndALostConnectionLogsInAgain) {
  StartServer();
  RecordingProxy proxy(server->Port());
  WriteHandOff("alice", Protected(AliceHash(), KeyFile()), proxy.Port());
  auto app = std::make_unique<TMorvaneApp>(Options(), prompter);
  ASSERT_TRUE(app->Start());
  ASSERT_TRUE(WaitIdle(*app->DataModule()));
  TMainForm *form = app->MainForm();
  ASSERT_EQ(Column(form->Users(), 0), (std::vector<std::string>{"alice", "bob"}));

  // The connection breaks in the middle of an answer; the next query
  // connects again, and the server serves it only after a new login.
  form->Users()->setCurrentItem(form->Users()->topLevelItem(0));
  server->DropMidAnswer("OpenMessageAdo");
  form->QueryButton()->click();
  ASSERT_TRUE(WaitIdle(*app->DataModule()));
  ASSERT_EQ(prompter.errors.size(), 1u);
  server->ClearLog();
  form->QueryButton()->click();
  ASSERT_TRUE(WaitIdle(*app->DataModule()));
  EXPECT_EQ(prompter.errors.size(), 1u) << prompter.errors.back().second;
  EXPECT_EQ(form->MessageView()->topLevelItemCount(), 20);
  EXPECT_EQ(proxy.Connections(), 2);
  std::vector<std::string> names;
  for (const auto &r : server->Log()) {
    names.push_back(r.name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"LoginDataSetProvider", "OpenMessageAdo",
                                             "MessageDataSetProvider"}));

  const std::string wire = proxy.Bytes();
  EXPECT_NE(wire.find("hmac-sha256:"), std::string::npos);
  EXPECT_EQ(wire.find(AliceHash()), std::string::npos);
  EXPECT_EQ(wire.find(Upper(AliceHash())), std::string::npos);
}

} // namespace
} // namespace zarvelin::morvane::test
