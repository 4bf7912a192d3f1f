#pragma once
// HeadThread: the avatar and advert download thread (global AvatarThread of
// the client).
//
// It keeps the picture folder (UserPicture/) and the avatar FTP server in
// step: the own picture goes up when the server's copy is smaller, missing
// contact pictures come down, and a newer advert picture (guanggao.gif)
// replaces Pic/gg.gif. The other parts of the client only queue names,
// request the advert and hand over the FTP account of the login reply; the
// thread talks to nothing but the FTP server and the picture files.
//
// A pass: connect and log in (repeated until it succeeds or the thread
// stops), the advert when requested, one upload, one download, disconnect.
// Passes repeat, a second apart, while a queue holds a name that can still
// be served; then the thread sleeps until the next wake-up. A wake-up during
// a pass is remembered. No single failure ends the thread: a name the server
// refuses (550) leaves its queue, another failure puts it back, at most three
// tries per name and run (a picture the server does not have yet counts as
// a failure: it may still be on its way up); the advert keeps its request for the next pass,
// also three tries per run.
//
// The account is copied in by value (the thread never reads session state);
// user name and password are deciphered for each connect attempt and wiped
// after the pass; they never reach a log.
//
// Thread: the public calls may come from any thread (the UI thread in the
// client); the work runs on the object's own std::thread. AdvertReady is
// called on that thread: the client posts it on to the UI thread.
#include "client/session/session_services.h"
#include "shared/base/clock.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace zarvelin {

class FtpSession;

// The key literals of the account's two cipher fields.
inline constexpr const char *kFtpUserKey = "Tabreshyomel";
inline constexpr const char *kFtpPasswordKey = "Tabreshyxu";

// The largest own picture uploaded, and the largest download accepted.
inline constexpr std::int64_t kMaxUploadBytes = 302400;
inline constexpr std::int64_t kMaxDownloadBytes = 4 * 1024 * 1024;
// The advert picture on the server and its two local names under Pic/.
inline constexpr const char *kAdvertServerFile = "guanggao.gif";
inline constexpr const char *kAdvertTempFile = "tt.gif";
inline constexpr const char *kAdvertFile = "gg.gif";

// The built-in picture names: shipped with the client, never uploaded.
bool IsBuiltInPictureName(const std::string &name);

struct THeadThreadConfig {
  std::filesystem::path UserPictureDir; // AppDir/UserPicture
  std::filesystem::path PicDir;         // AppDir/Pic
  std::filesystem::path AppDir;         // client.ini
  // The finished advert picture (Pic/gg.gif); called on the thread.
  std::function<void(const std::filesystem::path &)> AdvertReady;
  // The pauses of a pass (before each login step, before each queue step)
  // and between passes; the tests shorten them.
  Millis PauseMs = 1000;
  Millis RepeatMs = 1000;
  // Tries per name and per advert in one run.
  int MaxTries = 3;
};

class HeadThread : public TAvatarQueue {
public:
  // Starts the thread, which sleeps until the first wake-up. Reads the
  // stored advert version from client.ini.
  explicit HeadThread(THeadThreadConfig config);
  // Stop() and join.
  ~HeadThread() override;
  HeadThread(const HeadThread &) = delete;
  HeadThread &operator=(const HeadThread &) = delete;

  // ---- TAvatarQueue ----
  // Trimmed names that pass IsSafePictureName; built-in names never enter
  // the upload queue. A name already queued moves to the newest place.
  void AddUpload(const std::string &name) override;
  void AddDownload(const std::string &name) override;
  // The [kkkkkk] jjjjjj value read at creation (or at the last reload); the
  // thread's own writes leave it unchanged.
  std::int32_t StoredAdvertVersion() const override;
  void RequestAdvert(std::int32_t version) override;
  void SetFtpAccount(const TAvatarFtpAccount &account) override;

  // Reads [kkkkkk] jjjjjj again (after the settings dialog's OK).
  void ReloadStoredAdvertVersion();
  // Wakes every wait, aborts a transfer within about a second, joins.
  void Stop();

  bool AdvertPending() const;
  std::int32_t AdvertVersion() const;
  std::deque<std::string> UploadQueue() const;
  std::deque<std::string> DownloadQueue() const;
  // Waits until the thread sleeps with nothing left to do (tests); false
  // after `timeoutMs`.
  bool WaitIdle(Millis timeoutMs) const;

private:
  enum class Outcome { Done, Drop, Retry };
  void Run();
  void Wake();
  // True when the thread should keep working (a queue or the advert).
  bool HasWork() const;
  // Sleeps `ms` unless stopped; false when stopped.
  bool Pause(Millis ms);
  bool Stopped() const { return stop_.load(); }
  void RunPass();
  void AdvertStep(FtpSession &session);
  void UploadStep(FtpSession &session);
  void DownloadStep(FtpSession &session);
  Outcome Upload(FtpSession &session, const std::string &name);
  Outcome Download(FtpSession &session, const std::string &name);
  // After a failed step: drop, or put back while tries are left.
  void Settle(std::deque<std::string> &queue, const std::string &name, Outcome outcome, bool front);

  THeadThreadConfig config_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable std::condition_variable idleCv_;
  std::deque<std::string> uploads_;
  std::deque<std::string> downloads_;
  std::map<std::string, int> tries_;
  std::set<std::string> givenUp_;
  TAvatarFtpAccount account_;
  bool haveAccount_ = false;
  bool advertPending_ = false;
  std::int32_t advertVersion_ = 0;
  int advertTries_ = 0;
  std::int32_t storedAdvertVersion_ = 0;
  bool wake_ = false;
  bool busy_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

} // namespace zarvelin
