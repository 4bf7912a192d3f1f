/*
 * Keeps a lock per user by means of flock and takes a waiting login out of an ini file.
 * TInstanceLock ties the lock to an open descriptor, so it lasts as long as the object.
 * TakeHandOff reads the name and the protected text and overwrites both with a marker;
 * UnprotectHandOff later decodes that text and treats the same marker as no login waiting.
 */
#include "companions/morvane/morvane_startup.h"

#include "shared/appserver/app_server_endpoint.h"
#include "shared/base/hex_text.h"
#include "shared/base/ini_file.h"
#include "shared/base/secret_store.h"
#include "shared/platform/window_endpoint.h"

#include <QDebug>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zarvelin::morvane {

namespace {

// Describes whatever errno holds at the call, so a caller that has made another system call since
// the failure must put the old value back first.
std::string Errno(const std::string &what) {
  return what + ": " + std::strerror(errno);
}

} // namespace

std::filesystem::path UserRuntimeFolder(std::string *error) {
  const std::filesystem::path folder = DefaultWindowEndpointFolder();
  *error = PrepareWindowEndpointFolder(folder);
  return error->empty() ? folder : std::filesystem::path();
}

std::unique_ptr<TInstanceLock> TInstanceLock::TryAcquire(const std::filesystem::path &file,
                                                         Outcome *outcome, std::string *why) {
  // O_NOFOLLOW makes the open fail when the file is a symbolic link, and O_CLOEXEC keeps the
  // descriptor, and the lock with it, out of programs started by exec.
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    *outcome = Outcome::Failed;
    *why = Errno("cannot open " + file.string());
    return nullptr;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved because close() may change errno; it decides the outcome and is restored before the
    // message is made.
    const int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK) {
      *outcome = Outcome::HeldElsewhere;
    } else {
      *outcome = Outcome::Failed;
      errno = e;
      *why = Errno("cannot lock " + file.string());
    }
    return nullptr;
  }
  *outcome = Outcome::Acquired;
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<TInstanceLock>(new TInstanceLock(fd));
}

// The file stays on disk. Only the flock counts, so a leftover file does not stop the next start.
TInstanceLock::~TInstanceLock() {
  ::close(fd_); // releases the flock
}

THandOff TakeHandOff(const std::filesystem::path &appDir) {
  IniFile ini(appDir / appserver::kWebLoginFile);
  const char *section = appserver::kWebLoginSection;
  THandOff h{ini.ReadString(section, "name", kNoHandOff),
             ini.ReadString(section, "temppass", kNoHandOff)};
  ini.WriteString(section, "name", kNoHandOff);
  ini.WriteString(section, "temppass", kNoHandOff);
  if (!ini.UpdateFile()) {
    qDebug() << "morvane: the hand-off keys could not be reset";
  }
  // The login already read is returned even when the reset failed.
  return h;
}

std::optional<std::string> UnprotectHandOff(const std::string &tempPass,
                                            const SecretStore &secrets) {
  if (tempPass == kNoHandOff) {
    return std::nullopt;
  }
  const auto bytes = HexToBytes(tempPass);
  // Text that is no hex and text that decodes to no bytes both end here, so Unprotect gets at
  // least one byte.
  if (!bytes || bytes->empty()) {
    return std::nullopt;
  }
  return secrets.Unprotect(*bytes);
}

} // namespace zarvelin::morvane
