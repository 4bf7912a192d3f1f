// The message manager's data module closes at once even while its worker
// waits for an application server that never answers.
#include "companions/morvane/data_module.h"
#include "shared/base/manual_ui_dispatcher.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

namespace zarvelin::morvane {
namespace {

// A loopback listener that never accepts nor answers: the kernel completes
// the connection, and the connect request waits for its answer.
class SilentServer {
public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ::listen(fd_, 8);
    ::getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentServer() { ::close(fd_); }
  SilentServer(const SilentServer &) = delete;
  SilentServer &operator=(const SilentServer &) = delete;
  std::uint16_t Port() const { return port_; }

private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

TEST(DataModule2Close, ReturnsAtOnceDuringACallToASilentServer) {
  zarvelin::test::TempDir dir;
  SilentServer server;
  ManualUiDispatcher ui;
  std::atomic<bool> started{false};
  std::mutex mu;
  std::string jobError;
  bool doneRan = false;
  {
    // An answer bound far beyond any test's run: only the close ends the wait.
    appserver::TAppServerTimeouts timeouts;
    timeouts.Answer = std::chrono::hours(1);
    TDataModule2 data(dir.path(), ui, timeouts);
    auto owner = std::make_shared<int>(0);
    data.Run(
        [&](TWorkerContext &context) {
          context.SetEndpoint("127.0.0.1", server.Port());
          started = true;
          try {
            context.Connection().Connect();
          } catch (const appserver::AppServerError &e) {
            std::lock_guard lock(mu);
            jobError = e.what();
            throw;
          }
        },
        [&](const TJobResult &) { doneRan = true; }, owner);
    for (int i = 0; i < 10000 && !started; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(started.load());
  }
  // The worker has been joined: its call ended on the close.
  {
    std::lock_guard lock(mu);
    EXPECT_NE(jobError.find("cancelled"), std::string::npos) << jobError;
  }
  ui.RunPending();
  EXPECT_FALSE(doneRan); // the window that asked is gone with the module
  ui.Stop();
}

} // namespace
} // namespace zarvelin::morvane
