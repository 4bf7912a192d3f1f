#pragma once
// The program update: TfrmUpdate ("更新程序") downloads the new program
// named by the login reply into AppDir/update on TUpdateThread, shows the
// progress, checks the publisher's Ed25519 signature of the whole file
// (fetched from the address + ".sig") against the installation's publisher
// key, and ends the client through PostCloseClient(Finished). Only a valid
// signature sets Finished (and mode 0700), which makes the client start the
// program after it has ended; any other download is deleted and a box says
// so. Whoever answers the login names the address, so the address and the
// server behind it are never trusted: only the key is.
//
// The publisher key is system.ini [Update] PublisherKey (64 hex digits),
// else the build's default; without one nothing is fetched.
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
#include "shared/base/ed25519.h"

#include <QPointer>
#include <QWidget>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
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
inline constexpr const char *kUpdateBadSignatureText = "更新程序的签名无效，已删除，不会运行。";
inline constexpr const char *kUpdateNoPublisherKeyText =
    "未设置更新程序的发布者公钥，无法验证更新程序。";
// The .sig beside the program: 128 hex digits and white space, at most this.
inline constexpr std::size_t kUpdateSignatureLimit = 1024;

// system.ini [Update] PublisherKey, or the build's default when the key is
// missing or empty; nothing when neither names a key or the one in force is
// not 64 hex digits.
std::optional<Ed25519Key> UpdatePublisherKey(const std::filesystem::path &appDir);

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

// The transfer: GET of the address into the open file, then its .sig and
// the signature check.
class TUpdateThread {
public:
  struct Events {
    std::function<void(std::int64_t length)> Started;
    std::function<void(std::int64_t received)> Progress;
    std::function<void()> Ended; // the body's transfer ended (either way)
    // The body arrived whole and was checked; `verified` tells whether the
    // publisher signed it (then the file has mode 0700; else it is gone).
    std::function<void(bool verified)> Downloaded;
    // The transfer failed (connection, status, an address that is not http
    // or https) or was cancelled; `aborted` when TransferActive or the
    // cancel stopped it (the file then stays, never executable; else it is
    // gone).
    std::function<void(bool aborted)> Failed;
  };
  // `active` is TransferActive: cleared, the transfer stops at its next
  // progress step. `cancel`, once set, stops the transfer at any stage
  // (also before its headers) and fetches and checks nothing more; unlike
  // TransferActive, nothing sets it back. The events run on the thread; the
  // caller posts them on.
  TUpdateThread(std::string url, std::filesystem::path file, std::ofstream &out,
                std::atomic<bool> &active, const std::atomic<bool> &cancel, Ed25519Key publisherKey,
                Events events);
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
  const std::atomic<bool> &cancel_;
  Ed25519Key publisherKey_;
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
  // A box telling why nothing will run (plain text); `done` once it is
  // closed.
  std::function<void(const std::string &text, std::function<void()> done)> Tell;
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
  // "下载失败" and the box, then the window closes with Finished false.
  void Refuse(const std::string &text);
  void TransferFailed();
  void BeginClose();
  void WaitForThread();
  void EndClose();

  TUpdateEnv env_;
  std::string url_;
  std::filesystem::path file_;
  std::ofstream out_;
  std::atomic<bool> active_{false};
  std::atomic<bool> cancel_{false};
  std::optional<Ed25519Key> publisherKey_;
  TUpdateProgress progress_;
  std::unique_ptr<TUpdateThread> thread_;
  bool finished_ = false;
  bool closing_ = false;
  bool closed_ = false;
  bool refused_ = false; // the box says why nothing will run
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
