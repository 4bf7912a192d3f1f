#pragma once
// TTempForm: the module's hidden hub on the thread that started the module.
// It owns the hub's own UiDispatcher (the server link's reader and the UDP
// side hand work to this thread through it), runs Timer1 (registration and
// keep-alive every 1000 ms, from the module's timer service) and creates and
// frees the A/V and file windows for the other threads.
//
// The window messages of the original are typed calls here: 5122 and 5124
// (create, the caller waits) run through Invoke, 5121, 5123 and 5125-5128
// are posted. 5125-5128 raise OnSendFileComplete, OnReceFileComplete,
// OnStopAudio and OnStopVideo on every live control that has a sink.
//
// Thread: construct, destroy and the handlers on the hub's thread; the typed
// calls from any thread.
#include <QObject>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "shared/base/clock.h"
#include "shared/base/qt_ui_dispatcher.h"

class QWidget;

namespace zarvelin::quillet {

class QuilletModule;

class TTempForm final : public QObject {
public:
  explicit TTempForm(QuilletModule &module);
  ~TTempForm() override;

  UiDispatcher &Dispatcher() { return dispatcher_; }
  bool OnHubThread() const { return std::this_thread::get_id() == thread_; }
  // Starts Timer1 (FormCreate's last step, once the UDP socket is open).
  void StartTimer();
  // Stops Timer1 and the dispatcher: work handed over later is dropped and
  // waiting hand-offs return Cancelled. Idempotent.
  void StopAll();

  // Runs `fn` on the hub's thread after `delayMs` of the module's clock.
  void Schedule(Millis delayMs, std::function<void()> fn);

  // 5121-5124. A 5121 closes only the A/V window that existed when it was
  // requested: one queued by an ended session is carried out before 5122
  // makes the next window (by CreateAvWindow itself), never on the new one.
  void CloseAvWindow();
  bool CreateAvWindow();
  void CloseFileWindow();
  bool CreateFileWindow();
  // The file window's generation, bumped by every CreateFileWindow: a close
  // posted for an older one (by a transfer that ended before the new one
  // was made) leaves the window alone.
  std::uint64_t FileWindowGeneration() const { return fileGeneration_.load(); }
  void CloseFileWindow(std::uint64_t generation);
  QWidget *AvWindow() const { return avWindow_.get(); }
  QWidget *FileWindow() const { return fileWindow_.get(); }
  // 5125-5128.
  void FileSent(std::string path, std::int32_t peer, std::string name);
  void FileReceived(std::string path, std::int32_t peer, std::string name);
  void AudioStopped(std::int32_t peer, std::string name);
  void VideoStopped(std::int32_t peer, std::string name);

  // Timer1's tick (public for the tests that drive it by hand).
  void Timer1Timer();

private:
  void Raise(std::int32_t dispid, std::vector<std::string> texts, std::int32_t peer);

  QuilletModule &module_;
  std::thread::id thread_;
  QtUiDispatcher dispatcher_;
  std::shared_ptr<std::atomic<bool>> alive_;
  TimerId timer1_ = 0;
  std::unique_ptr<QWidget> avWindow_;
  // The A/V window's generation (hub thread) and the newest generation a
  // 5121 was requested for.
  std::atomic<std::uint64_t> avGeneration_{0};
  std::atomic<std::uint64_t> avCloseRequested_{0};
  std::unique_ptr<QWidget> fileWindow_;
  std::atomic<std::uint64_t> fileGeneration_{0};
};

} // namespace zarvelin::quillet
