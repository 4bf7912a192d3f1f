/*
 * Moves picture files over FTP on a worker thread, so callers only queue names and return. The Add
 * and Request methods record work under mu_ and wake Run(), which repeats RunPass() while an
 * account is set and work remains. A pass logs in, then handles at most one advert, one upload and
 * one download; Settle() decides whether a failed name is queued again. The queues, counters and
 * flags are shared under mu_, which is released during transfers. Files arrive under a temporary
 * name and are renamed when complete.
 */
#include "client/session/avatar_thread.h"

#include "client/session/client_ini.h"
#include "client/session/safe_names.h"
#include "shared/base/blanks.h"
#include "shared/base/string_cipher.h"
#include "shared/platform/ftp_client.h"

#include <QDebug>

#include <algorithm>
#include <array>
#include <fstream>

namespace zarvelin {

namespace {

// AddUpload() and Upload() refuse these names; the download side accepts them.
constexpr std::array<const char *, 9> kBuiltInPictures = {"zarvelin",  "zarvelin1",  "zarvelin2",
                                                          "2k8118437", "2k8124359",  "2k8140953",
                                                          "2k8150484", "2k34523343", "2k34529062"};

void Wipe(std::string &secret) {
  // Overwrites the characters first, because clear() by itself only resets the length.
  std::fill(secret.begin(), secret.end(), '\0');
  secret.clear();
}

// Gives -1 for a missing file, a non-regular file or an error, so that an existing empty file (0)
// can be told apart.
std::int64_t LocalSize(const std::filesystem::path &file) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) {
    return -1;
  }
  const auto size = std::filesystem::file_size(file, ec);
  return ec ? -1 : static_cast<std::int64_t>(size);
}

std::string ReadHead(const std::filesystem::path &file, std::int64_t count) {
  std::ifstream in(file, std::ios::binary);
  std::string data(static_cast<std::size_t>(count), '\0');
  in.read(data.data(), count);
  // Cuts the buffer to what was really read; a short or failed read then compares unequal to the
  // expected head instead of matching on zero padding.
  data.resize(static_cast<std::size_t>(in.gcount()));
  return data;
}

const char *StatusText(FtpStatus s) {
  switch (s) {
  case FtpStatus::Ok:
    return "ok";
  case FtpStatus::NotFound:
    return "not found";
  case FtpStatus::LoginDenied:
    return "login denied";
  case FtpStatus::RestRefused:
    return "restart refused";
  case FtpStatus::TooLarge:
    return "too large";
  case FtpStatus::Aborted:
    return "aborted";
  case FtpStatus::BadArgument:
    return "refused argument";
  case FtpStatus::Failed:
    break;
  }
  return "failed";
}

} // namespace

bool IsBuiltInPictureName(const std::string &name) {
  return std::find(kBuiltInPictures.begin(), kBuiltInPictures.end(), name) !=
         kBuiltInPictures.end();
}

HeadThread::HeadThread(THeadThreadConfig config) : config_(std::move(config)) {
  // Read without the lock, which is fine only because the thread starts on the next line.
  storedAdvertVersion_ = ReadAdvertVersion(config_.AppDir);
  thread_ = std::thread([this] { Run(); });
}

HeadThread::~HeadThread() {
  Stop();
}

void HeadThread::Stop() {
  {
    std::lock_guard lock(mu_);
    // Set under mu_ so that a waiter cannot test its condition, miss the change and then sleep
    // through the notification.
    stop_ = true;
  }
  cv_.notify_all();
  idleCv_.notify_all();
  // A thread cannot join itself, and AdvertReady runs on the worker, so a Stop() from there only
  // sets the flag. After a completed join, joinable() is false and a further call does nothing.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) {
    thread_.join();
  }
}

void HeadThread::Wake() {
  {
    std::lock_guard lock(mu_);
    wake_ = true;
  }
  cv_.notify_all();
}

void HeadThread::AddUpload(const std::string &name) {
  const std::string trimmed(TrimBlanks(name));
  if (trimmed.empty() || !IsSafePictureName(trimmed) || IsBuiltInPictureName(trimmed)) {
    return;
  }
  {
    std::lock_guard lock(mu_);
    // Keeps a name queued once and moves it to the back, where uploads wait longest. Forgetting
    // its tries gives a newly requested upload the full number of attempts.
    std::erase(uploads_, trimmed);
    uploads_.push_back(trimmed);
    tries_.erase("u:" + trimmed);
  }
  Wake();
}

void HeadThread::AddDownload(const std::string &name) {
  const std::string trimmed(TrimBlanks(name));
  if (trimmed.empty() || !IsSafePictureName(trimmed)) {
    return;
  }
  {
    std::lock_guard lock(mu_);
    // A contact picture is asked for at every redraw while it is missing: a
    // name the server does not have is not asked for again in this run.
    if (givenUp_.count(trimmed) != 0) {
      return;
    }
    // Downloads are taken from the back, so asking again raises the priority: with a, b queued, a
    // new request for a gives b, a, and a is next.
    std::erase(downloads_, trimmed);
    downloads_.push_back(trimmed);
  }
  Wake();
}

std::int32_t HeadThread::StoredAdvertVersion() const {
  std::lock_guard lock(mu_);
  return storedAdvertVersion_;
}

void HeadThread::ReloadStoredAdvertVersion() {
  // The file is read before mu_ is taken, so the worker is not held up by disk access.
  // AdvertStep() writes the file but leaves storedAdvertVersion_ alone, so this call is what makes
  // a new version visible.
  const std::int32_t v = ReadAdvertVersion(config_.AppDir);
  std::lock_guard lock(mu_);
  storedAdvertVersion_ = v;
}

void HeadThread::RequestAdvert(std::int32_t version) {
  {
    std::lock_guard lock(mu_);
    advertVersion_ = version;
    advertPending_ = true;
  }
  Wake();
}

void HeadThread::SetFtpAccount(const TAvatarFtpAccount &account) {
  std::lock_guard lock(mu_);
  // Clears the old ciphers before the assignment, which need not overwrite all their characters.
  Wipe(account_.UserCipher);
  Wipe(account_.PasswordCipher);
  account_ = account;
  haveAccount_ = true;
  // Names queued before the login have already used up their wake-up, so the worker is woken again
  // here. wake_ is set directly because mu_ is already held and Wake() would lock it again.
  if (HasWork()) {
    wake_ = true;
    cv_.notify_all();
  }
}

bool HeadThread::AdvertPending() const {
  std::lock_guard lock(mu_);
  return advertPending_;
}

std::int32_t HeadThread::AdvertVersion() const {
  std::lock_guard lock(mu_);
  return advertVersion_;
}

std::deque<std::string> HeadThread::UploadQueue() const {
  std::lock_guard lock(mu_);
  return uploads_;
}

std::deque<std::string> HeadThread::DownloadQueue() const {
  std::lock_guard lock(mu_);
  return downloads_;
}

bool HeadThread::WaitIdle(Millis timeoutMs) const {
  std::unique_lock lock(mu_);
  // Idle does not mean empty queues: without an account the worker goes back to waiting with names
  // still queued. A stop also ends the wait with true.
  return idleCv_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                          [this] { return stop_ || (!busy_ && !wake_); });
}

// The caller holds mu_. An advert that has used up its tries no longer counts, otherwise it would
// keep the passes repeating forever.
bool HeadThread::HasWork() const {
  return !uploads_.empty() || !downloads_.empty() ||
         (advertPending_ && advertTries_ < config_.MaxTries);
}

// Returns false once the thread is to stop. Call it without holding mu_. A Wake() does not shorten
// the pause, since the condition looks at stop_ alone.
bool HeadThread::Pause(Millis ms) {
  std::unique_lock lock(mu_);
  if (ms > 0) {
    cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stop_.load(); });
  }
  return !stop_;
}

void HeadThread::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    busy_ = false;
    idleCv_.notify_all();
    cv_.wait(lock, [this] { return stop_ || wake_; });
    if (stop_) {
      return;
    }
    // wake_ falls and busy_ rises under one hold of the lock, so WaitIdle() never sees a gap
    // between them and reports idle too early.
    wake_ = false;
    busy_ = true;
    // Passes repeat while there is something to do; a wake-up that came
    // during a pass is taken by the next one.
    while (!stop_ && haveAccount_ && HasWork()) {
      lock.unlock();
      RunPass();
      lock.lock();
      // Loses no work: whatever was queued during the pass shows up in HasWork(), which the loop
      // tests again.
      wake_ = false;
      if (!stop_ && HasWork()) {
        cv_.wait_for(lock, std::chrono::milliseconds(config_.RepeatMs),
                     [this] { return stop_.load(); });
      }
    }
  }
}

void HeadThread::RunPass() {
  // Works on a copy, so the login and the transfers run without mu_ and a new account can be set
  // meanwhile; a pass already begun keeps the old one.
  TAvatarFtpAccount account;
  {
    std::lock_guard lock(mu_);
    account = account_;
  }
  // An account that names no server cannot be served: nothing is tried, and
  // the queues wait for the next login.
  if (account.Host.empty() || account.Port < 1 || account.Port > 65535) {
    std::lock_guard lock(mu_);
    haveAccount_ = false;
    Wipe(account.UserCipher);
    Wipe(account.PasswordCipher);
    return;
  }
  // Connect and log in until it works or the thread stops; the names are
  // deciphered for each attempt and wiped as soon as the session has them.
  std::string user;
  std::string password;
  std::unique_ptr<FtpSession> session;
  while (!Stopped()) {
    if (!Pause(config_.PauseMs)) {
      break;
    }
    Wipe(user);
    Wipe(password);
    // A cipher that cannot be deciphered becomes an empty string, and the login is still tried
    // with it.
    user = DecipherString(account.UserCipher, kFtpUserKey).value_or(std::string());
    password = DecipherString(account.PasswordCipher, kFtpPasswordKey).value_or(std::string());
    if (!Pause(config_.PauseMs)) {
      break;
    }
    FtpAccount ftp{account.Host, account.Port, user, password};
    session = std::make_unique<FtpSession>(ftp, [this] { return Stopped(); });
    Wipe(ftp.User);
    Wipe(ftp.Password);
    const FtpResult r = session->Connect();
    if (r.ok()) {
      break;
    }
    qDebug() << "avatar FTP login:" << StatusText(r.Status) << r.ReplyCode;
    // Leaves the pointer null after a failed login, so that leaving the loop on a stop skips the
    // steps below. There is no limit on login attempts; the pauses space them out.
    session.reset();
  }
  if (session && !Stopped()) {
    AdvertStep(*session);
    if (!Stopped()) {
      UploadStep(*session);
    }
    if (!Stopped()) {
      DownloadStep(*session);
    }
    session->Close();
  }
  session.reset();
  Wipe(user);
  Wipe(password);
  Wipe(account.UserCipher);
  Wipe(account.PasswordCipher);
}

void HeadThread::AdvertStep(FtpSession &session) {
  std::int32_t version = 0;
  {
    std::lock_guard lock(mu_);
    if (!advertPending_ || advertTries_ >= config_.MaxTries) {
      return;
    }
    version = advertVersion_;
  }
  std::error_code ec;
  std::filesystem::create_directories(config_.PicDir, ec);
  const auto temp = config_.PicDir / kAdvertTempFile;
  const auto final = config_.PicDir / kAdvertFile;
  // The download starts at offset 0, so a leftover from an earlier run is removed first.
  std::filesystem::remove(temp, ec);
  const FtpResult r = session.Download(kAdvertServerFile, temp, 0, kMaxDownloadBytes);
  bool done = r.ok();
  if (done) {
    std::filesystem::remove(final, ec);
    std::filesystem::rename(temp, final, ec);
    // Each filesystem call resets ec, so this reflects the rename alone; a missing old file does
    // not matter.
    done = !ec;
  } else {
    std::filesystem::remove(temp, ec);
    qDebug() << "advert download:" << StatusText(r.Status) << r.ReplyCode;
  }
  {
    std::lock_guard lock(mu_);
    if (!done) {
      // A transfer cut short by a stop is not the server's failure and costs no try.
      if (r.Status != FtpStatus::Aborted) {
        ++advertTries_;
      }
      return;
    }
    // A newer request that came during the download stays pending.
    if (advertVersion_ == version) {
      advertPending_ = false;
    }
  }
  if (config_.AdvertReady) {
    // Runs on the worker thread without mu_, so the callback may call this object's locking
    // methods. It comes before the version is written.
    config_.AdvertReady(final);
  }
  if (!WriteAdvertVersion(config_.AppDir, version)) {
    qDebug() << "advert version not written";
  }
}

void HeadThread::Settle(std::deque<std::string> &queue, const std::string &name, Outcome outcome,
                        bool front) {
  // Called under mu_.
  const std::string key = (&queue == &uploads_ ? "u:" : "d:") + name;
  // With MaxTries 3 the first two failures queue the name again and the third falls through to be
  // given up. The search avoids a duplicate when the name was queued again during the transfer.
  if (outcome == Outcome::Retry && ++tries_[key] < config_.MaxTries) {
    if (std::find(queue.begin(), queue.end(), name) == queue.end()) {
      if (front) {
        queue.push_front(name);
      } else {
        queue.push_back(name);
      }
    }
    return;
  }
  tries_.erase(key);
  // Only downloads are remembered as given up, which makes AddDownload() ignore them; a dropped
  // upload may be queued again.
  if (outcome != Outcome::Done && &queue == &downloads_) {
    givenUp_.insert(name);
  }
}

void HeadThread::UploadStep(FtpSession &session) {
  std::string name;
  {
    std::lock_guard lock(mu_);
    if (uploads_.empty()) {
      return;
    }
    name = uploads_.front();
    uploads_.pop_front();
  }
  if (!Pause(config_.PauseMs)) {
    std::lock_guard lock(mu_);
    uploads_.push_front(name);
    return;
  }
  const Outcome outcome = Upload(session, name);
  std::lock_guard lock(mu_);
  // An attempt interrupted by a stop goes back where it came from without counting as a try.
  if (Stopped() && outcome == Outcome::Retry) {
    uploads_.push_front(name);
    return;
  }
  Settle(uploads_, name, outcome, true);
}

HeadThread::Outcome HeadThread::Upload(FtpSession &session, const std::string &name) {
  if (!IsSafePictureName(name) || IsBuiltInPictureName(name)) {
    return Outcome::Drop;
  }
  const auto local = config_.UserPictureDir / (name + ".bmp");
  const std::int64_t localSize = LocalSize(local);
  if (localSize < 0 || localSize > kMaxUploadBytes) {
    return Outcome::Drop;
  }
  const std::string remote = name + ".bmp";
  // The data grows under this second name, so the real name appears on the server only after the
  // size check and the rename.
  const std::string partial = remote + "k";
  auto fail = [](const FtpResult &r) {
    qDebug() << "avatar upload:" << StatusText(r.Status) << r.ReplyCode;
    return r.Status == FtpStatus::NotFound ? Outcome::Drop : Outcome::Retry;
  };
  std::int64_t remoteSize = -1;
  if (FtpResult r = session.Size(remote, &remoteSize); !r.ok()) {
    return fail(r);
  }
  // A server copy at least as large as the local file ends the job without a transfer; a missing
  // one is reported as a negative size and goes on.
  if (localSize <= remoteSize) {
    return Outcome::Done;
  }
  // Append only onto a leftover that is the start of this very file.
  std::int64_t partialSize = -1;
  if (FtpResult r = session.Size(partial, &partialSize); !r.ok()) {
    return fail(r);
  }
  std::int64_t from = 0;
  // With 5000 bytes local and 2000 in the partial file, those 2000 are fetched and compared; if
  // equal, the append starts at 2000. If they differ, or the partial is larger than the local
  // file, from stays 0 and the partial is deleted. A matching partial of full size skips the
  // append and goes straight to the check and rename.
  if (partialSize > 0 && partialSize <= localSize) {
    std::string head;
    FtpResult r = session.Fetch(partial, &head, partialSize);
    if (!r.ok() && r.Status != FtpStatus::TooLarge) {
      return fail(r);
    }
    if (r.ok() && head == ReadHead(local, partialSize)) {
      from = partialSize;
    }
  }
  if (partialSize >= 0 && from == 0) {
    if (FtpResult r = session.Delete(partial); !r.ok()) {
      return fail(r);
    }
  }
  if (from < localSize) {
    if (FtpResult r = session.Append(partial, local, from); !r.ok()) {
      return fail(r);
    }
  }
  std::int64_t uploaded = -1;
  if (FtpResult r = session.Size(partial, &uploaded); !r.ok()) {
    return fail(r);
  }
  if (uploaded != localSize) {
    qDebug() << "avatar upload: partial file has" << uploaded << "of" << localSize << "bytes";
    return Outcome::Retry;
  }
  if (FtpResult r = session.Rename(partial, remote); !r.ok()) {
    return fail(r);
  }
  return Outcome::Done;
}

void HeadThread::DownloadStep(FtpSession &session) {
  std::string name;
  {
    std::lock_guard lock(mu_);
    if (downloads_.empty()) {
      return;
    }
    // Newest first.
    name = downloads_.back();
    downloads_.pop_back();
  }
  if (!Pause(config_.PauseMs)) {
    std::lock_guard lock(mu_);
    downloads_.push_back(name);
    return;
  }
  const Outcome outcome = Download(session, name);
  std::lock_guard lock(mu_);
  if (Stopped() && outcome == Outcome::Retry) {
    downloads_.push_back(name);
    return;
  }
  // A retried name goes behind the newer ones.
  Settle(downloads_, name, outcome, true);
}

HeadThread::Outcome HeadThread::Download(FtpSession &session, const std::string &name) {
  if (!IsSafePictureName(name)) {
    return Outcome::Drop;
  }
  const auto final = config_.UserPictureDir / (name + ".bmp");
  // The unfinished file has no extension, so it is not mistaken for the finished picture that the
  // next check looks for.
  const auto partial = config_.UserPictureDir / name;
  if (LocalSize(final) >= 0) {
    return Outcome::Done;
  }
  std::error_code ec;
  std::filesystem::create_directories(config_.UserPictureDir, ec);
  const std::string remote = name + ".bmp";
  auto fail = [](const FtpResult &r) {
    qDebug() << "avatar download:" << StatusText(r.Status) << r.ReplyCode;
    return r.Status == FtpStatus::NotFound || r.Status == FtpStatus::TooLarge ? Outcome::Drop
                                                                              : Outcome::Retry;
  };
  std::int64_t remoteSize = -1;
  if (FtpResult r = session.Size(remote, &remoteSize); !r.ok()) {
    return fail(r);
  }
  if (remoteSize < 0) {
    // Not there (yet: a contact's new picture may still be on its way up);
    // asked again in the next passes, then given up for this run.
    return Outcome::Retry;
  }
  if (remoteSize > kMaxDownloadBytes) {
    std::filesystem::remove(partial, ec);
    return Outcome::Drop;
  }
  std::int64_t have = LocalSize(partial);
  // A partial longer than the server's file cannot be its beginning, so it is thrown away and the
  // download starts over.
  if (have > remoteSize) {
    std::filesystem::remove(partial, ec);
    have = -1;
  }
  // With 4000 of 9000 bytes present the transfer resumes at 4000; with no partial, have is -1 and
  // max() makes the offset 0. A complete partial, for example after a failed rename, needs only
  // the rename.
  if (have != remoteSize) {
    FtpResult r =
        session.Download(remote, partial, std::max<std::int64_t>(have, 0), kMaxDownloadBytes);
    // A server that refuses to restart in the middle is asked once more for the whole file.
    if (r.Status == FtpStatus::RestRefused) {
      r = session.Download(remote, partial, 0, kMaxDownloadBytes);
    }
    if (r.Status == FtpStatus::TooLarge) {
      std::filesystem::remove(partial, ec);
    }
    if (!r.ok()) {
      return fail(r);
    }
  }
  // The size is checked even after a successful transfer; on a mismatch the partial is kept and
  // the next try resumes or replaces it.
  if (LocalSize(partial) != remoteSize) {
    return Outcome::Retry;
  }
  if (LocalSize(final) >= 0) {
    std::filesystem::remove(partial, ec); // came meanwhile
    return Outcome::Done;
  }
  std::filesystem::rename(partial, final, ec);
  return ec ? Outcome::Retry : Outcome::Done;
}

} // namespace zarvelin
