#pragma once
// The program update: TfrmUpdate ("更新程序") downloads the new program
// named by the login reply into AppDir/update on TUpdateThread, shows the
// progress, verifies the download against the digest served beside it
// (the address + ".sha256", 64 hex digits of SHA-256 first), and ends the
// client through PostCloseClient(Finished); only a verified download sets
// Finished, which makes the client start it after it has ended.
//
// TUpdateProgress holds what the window shows and decides, without widgets.
//
// Thread: TfrmUpdate and TUpdateProgress on the UI thread. TUpdateThread
// runs the transfer on a std::thread of its own and hands every event to
// the UI thread through the window's event queue; the window waits (by
// timer steps, never blocking) until the thread has ended before it closes
// the file and goes.
#include "client/session/session_services.h"
#include "shared/base/clock.h"

#include <QPointer>
#include <QWidget>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

class QLabel;
class QProgressBar;
class QPushButton;

namespace zarvelin {

inline constexpr const char *kUpdateOldVersionText = "版本旧了，需要更新以后才可以用。";
inline constexpr const char *kUpdateDownloadingText = "正在下载新程序.........................";
inline constexpr const char *kUpdateNoLengthText = "下载失败...........";
inline constexpr const char *kUpdateDoneText = "完成下载...........";
inline constexpr const char *kUpdateFailedText = "下载失败";
inline constexpr const char *kUpdateCloseQuestion = "升级还未结束，确定要关闭吗！";
inline constexpr int kUpdateInitialMaximum = 1000;
inline constexpr Millis kUpdateClosePauseMs = 500;
inline constexpr std::size_t kUpdateDigestLimit = 1024;

// The digest file's first 64 characters as a lower-case SHA-256 hex text,
// or empty when they are not 64 hex digits.
std::string ParseUpdateDigest(const std::string &text);
// The lower-case hex SHA-256 of a file; empty when it cannot be read.
std::string FileSha256(const std::filesystem::path &file);

// What the update window shows, from the transfer's events.
struct TUpdateProgress {
  std::string Status = kUpdateOldVersionText;
  std::int64_t Maximum = kUpdateInitialMaximum;
  std::int64_t Position = 0;

  void Started(std::int64_t length);
  void Progress(std::int64_t received) { Position = received; }
  void Ended();
  void Failed();
};

// The transfer: GET of the address into the open file, then the digest.
class TUpdateThread {
public:
  struct Events {
    std::function<void(std::int64_t length)> Started;
    std::function<void(std::int64_t received)> Progress;
    std::function<void()> Ended; // the body's transfer ended (either way)
    // The body arrived whole; `verified` tells whether its digest matched
    // (then the file has mode 0700; else it is gone).
    std::function<void(bool verified)> Downloaded;
    // The transfer failed (connection, status, an address that is not http
    // or https); `aborted` when TransferActive stopped it (the partial file
    // then stays, else it is gone).
    std::function<void(bool aborted)> Failed;
  };
  // `active` is TransferActive: cleared, the transfer stops at its next
  // progress step. The events run on the thread; the caller posts them on.
  TUpdateThread(std::string url, std::filesystem::path file, std::ofstream &out,
                std::atomic<bool> &active, Events events);
  ~TUpdateThread(); // joins
  TUpdateThread(const TUpdateThread &) = delete;
  TUpdateThread &operator=(const TUpdateThread &) = delete;

  bool Finished() const { return finished_.load(); }
  // Between the transfer's start and its end.
  bool Connected() const { return connected_.load(); }
  void Join();

private:
  void Execute();

  std::string url_;
  std::filesystem::path file_;
  std::ofstream &out_;
  std::atomic<bool> &active_;
  Events events_;
  std::atomic<bool> connected_{false};
  std::atomic<bool> finished_{false};
  std::thread thread_;
};

struct TUpdateEnv {
  std::filesystem::path AppDir;
  TimerService *Timers = nullptr;
  // PostCloseClient: the client ends and, for true, starts the download.
  std::function<void(bool finished)> CloseClient;
  // The closing question; `done(true)` for OK.
  std::function<void(const std::string &text, std::function<void(bool)> done)> AskClose;
  // Each status the window shows (tests follow the sequence).
  std::function<void(const TUpdateProgress &)> Shown;
};

class TfrmUpdate : public QWidget {
  Q_OBJECT
public:
  TfrmUpdate(TUpdateEnv env, std::string url);
  ~TfrmUpdate() override;

  bool Finished() const { return finished_; }
  bool TransferActive() const { return active_.load(); }
  const TUpdateProgress &Progress() const { return progress_; }
  bool ThreadRunning() const { return thread_ && !thread_->Finished(); }
  std::filesystem::path File() const { return file_; }

  QLabel *Label1 = nullptr;
  QProgressBar *ProgressBar1 = nullptr;
  QPushButton *btnCancel = nullptr;

protected:
  void showEvent(QShowEvent *event) override;
  void closeEvent(QCloseEvent *event) override;

private:
  void Refresh();
  void Downloaded(bool verified);
  void TransferFailed();
  void BeginClose();
  void WaitForThread();
  void EndClose();

  TUpdateEnv env_;
  std::string url_;
  std::filesystem::path file_;
  std::ofstream out_;
  std::atomic<bool> active_{false};
  TUpdateProgress progress_;
  std::unique_ptr<TUpdateThread> thread_;
  bool finished_ = false;
  bool closing_ = false;
  bool closed_ = false;
  bool inCloseEvent_ = false;
  TimerId timer_ = 0;
};

// The session's update window: creates TfrmUpdate once and shows it.
class TQtUpdateWindow final : public TUpdateWindow {
public:
  explicit TQtUpdateWindow(TUpdateEnv env);
  ~TQtUpdateWindow() override;
  // PostCloseClient is the session core's, built after the window.
  void SetCloseClient(std::function<void(bool)> close) { env_.CloseClient = std::move(close); }
  void ShowUpdate(const std::string &url) override;
  TfrmUpdate *Window() const { return window_; }

private:
  TUpdateEnv env_;
  QPointer<TfrmUpdate> window_;
};

} // namespace zarvelin
