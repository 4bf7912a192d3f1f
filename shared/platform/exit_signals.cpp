/*
 * Turns termination signals into a callback on the Qt event loop: the handler writes to a
 * non-blocking pipe, a QSocketNotifier wakes on the read end, and Drain empties it and runs the
 * callback. The pipe ends are process-wide, so a second instance stays uninstalled while the first
 * holds them.
 */
#include "shared/platform/exit_signals.h"

#include <QSocketNotifier>

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace zarvelin {

namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

// The pipe the handler writes into; -1 while no instance is installed.
std::atomic<int> g_writeFd{-1};
int g_readFd = -1;

void OnSignal(int) {
  const int fd = g_writeFd.load();
  if (fd >= 0) {
    const char byte = 1;
    // A full pipe already holds a wake-up: the byte may be dropped.
    [[maybe_unused]] ssize_t n = ::write(fd, &byte, 1);
  }
}

} // namespace

TExitSignals::TExitSignals(std::function<void()> onSignal, QObject *parent)
    : QObject(parent), onSignal_(std::move(onSignal)) {
  if (g_writeFd.load() >= 0) {
    return;
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    return;
  }
  g_readFd = fds[0];
  g_writeFd.store(fds[1]);
  notifier_ = std::make_unique<QSocketNotifier>(g_readFd, QSocketNotifier::Read);
  connect(notifier_.get(), &QSocketNotifier::activated, this, [this] { Drain(); });
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  // The pipe is stored in g_writeFd before this point, so a signal arriving right after sigaction
  // already has somewhere to write.
  for (int s : kSignals) {
    sigaction(s, &action, nullptr);
  }
  installed_ = true;
}

TExitSignals::~TExitSignals() {
  if (!installed_) {
    return;
  }
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  for (int s : kSignals) {
    sigaction(s, &action, nullptr);
  }
  notifier_.reset();
  const int writeFd = g_writeFd.exchange(-1);
  ::close(writeFd);
  ::close(g_readFd);
  g_readFd = -1;
}

void TExitSignals::Drain() {
  char buffer[16];
  // The read end does not block, so this stops once the pipe is empty; several waiting signals
  // give one callback.
  while (::read(g_readFd, buffer, sizeof buffer) > 0) {
  }
  if (onSignal_) {
    onSignal_();
  }
}

} // namespace zarvelin
