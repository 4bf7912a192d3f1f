#pragma once
// TExitSignals: SIGTERM, SIGINT and SIGHUP become a call on the UI thread, so
// that a desktop session that ends (or a script that stops the client) runs
// the client's own exit: "断开" to the server, every session ended, the link
// closed, exit code 0.
//
// The signal handler only writes one byte into a pipe; the UI thread's event
// loop reads it and runs the callback. One instance at a time; its
// destruction puts the default actions back.
//
// Thread: construct and destroy on the UI thread.
#include <QObject>

#include <functional>
#include <memory>

class QSocketNotifier;

namespace zarvelin {

class TExitSignals final : public QObject {
  Q_OBJECT
public:
  explicit TExitSignals(std::function<void()> onSignal, QObject *parent = nullptr);
  ~TExitSignals() override;
  TExitSignals(const TExitSignals &) = delete;
  TExitSignals &operator=(const TExitSignals &) = delete;

  // Whether the handlers are in place (false when another instance holds
  // them or the pipe could not be made).
  bool Installed() const { return installed_; }

private:
  void Drain();

  std::function<void()> onSignal_;
  std::unique_ptr<QSocketNotifier> notifier_;
  bool installed_ = false;
};

} // namespace zarvelin
