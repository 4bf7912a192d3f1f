#include "companions/morvane/morvane_startup.h"

#include "shared/appserver/app_server_endpoint.h"
#include "shared/base/hex_text.h"
#include "shared/base/ini_file.h"
#include "shared/base/secret_store.h"

#include <QDebug>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace zarvelin::morvane {

namespace {

std::string Errno(const std::string &what) {
  return what + ": " + std::strerror(errno);
}

} // namespace

std::filesystem::path UserRuntimeFolder(std::string *error) {
  std::filesystem::path folder;
  const char *xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg != nullptr && xdg[0] == '/') {
    folder = std::filesystem::path(xdg) / "zarvelin";
  } else {
    folder = "/tmp/zarvelin-" + std::to_string(::getuid());
  }
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    *error = Errno("cannot create " + folder.string());
    return {};
  }
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) {
    *error = Errno("cannot examine " + folder.string());
    return {};
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
    *error = folder.string() + " is not a folder of this user";
    return {};
  }
  if ((st.st_mode & 0777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) {
    *error = Errno("cannot restrict " + folder.string());
    return {};
  }
  return folder;
}

std::unique_ptr<TInstanceLock> TInstanceLock::TryAcquire(const std::filesystem::path &file,
                                                         Outcome *outcome, std::string *why) {
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    *outcome = Outcome::Failed;
    *why = Errno("cannot open " + file.string());
    return nullptr;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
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
  return std::unique_ptr<TInstanceLock>(new TInstanceLock(fd));
}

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
  return h;
}

std::optional<std::string> UnprotectHandOff(const std::string &tempPass,
                                            const SecretStore &secrets) {
  if (tempPass == kNoHandOff) {
    return std::nullopt;
  }
  const auto bytes = HexToBytes(tempPass);
  if (!bytes || bytes->empty()) {
    return std::nullopt;
  }
  return secrets.Unprotect(*bytes);
}

} // namespace zarvelin::morvane
