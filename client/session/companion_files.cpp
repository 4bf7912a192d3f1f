/*
 * Writes the small INI files through which the client passes login data to its companion programs,
 * and starts the message manager. Both writers first call PreparePrivateFile, which settles the
 * file's type and mode, and only then open it as an IniFile and save with UpdateFile. Failures and
 * exceptions are logged and turned into a result, so none of the standard exceptions reaches the
 * caller.
 */
#include "client/session/companion_files.h"

#include "client/session/session_services.h"
#include "shared/base/hex_text.h"
#include "shared/base/ini_file.h"
#include "shared/base/secret_store.h"
#include "shared/base/socket_io.h"

#include <QDebug>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zarvelin {

namespace {

constexpr const char *kWebLoginFile = "WebLogin.ini";
constexpr const char *kWebLoginSection = "WebLogin";

} // namespace

std::string PreparePrivateFile(const std::filesystem::path &file) {
  // O_NOFOLLOW makes the open fail when the last path part is a symbolic link, and O_NONBLOCK
  // keeps it from hanging on a FIFO without a reader. There is no O_TRUNC, so an existing file
  // keeps its content. The 0600 counts only for a file created here.
  UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
  if (!fd.Valid()) {
    return file.string() + ": " + std::strerror(errno);
  }
  struct stat st {};
  // Asks the open descriptor and not the path, so the check and the mode change below concern the
  // very file that was opened.
  if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return file.string() + " is not a regular file";
  }
  // The mask 07777 takes in the set-id and sticky bits besides the permissions. An older file at
  // 0644 is changed to 0600; one already at 0600 skips the call.
  if ((st.st_mode & 07777) != 0600 && ::fchmod(fd.Get(), 0600) != 0) {
    return file.string() + ": " + std::strerror(errno);
  }
  return {};
}

bool StartMessageManager(const TMessageManagerHandOff &handOff) {
  try {
    const std::filesystem::path file = handOff.AppDir / kWebLoginFile;
    if (std::string why = PreparePrivateFile(file); !why.empty()) {
      qDebug() << "WebLogin.ini not written:" << why.c_str();
    } else {
      std::string temppass;
      if (handOff.Secrets != nullptr) {
        temppass = BytesToHex(handOff.Secrets->Protect(handOff.PasswordHash));
      }
      // Empty when no SecretStore was given or when protecting gave no bytes. The mark then
      // overwrites a temppass left from an earlier hand-off.
      if (temppass.empty()) {
        // Never the hash in the clear: the message manager then asks for
        // the login itself.
        qDebug() << "the password hash could not be protected; no hand-off to the message manager";
        temppass = kNoHandOffMark;
      }
      IniFile web(file);
      web.WriteString(kWebLoginSection, "Host", handOff.Host);
      web.WriteString(kWebLoginSection, "name", handOff.LoginName);
      web.WriteString(kWebLoginSection, "temppass", temppass);
      if (!web.UpdateFile()) {
        qDebug() << "WebLogin.ini not written";
      }
    }
  } catch (const std::exception &e) {
    qDebug() << "hand-off to the message manager:" << e.what();
  }
  // The start does not depend on the file: the program is launched even when WebLogin.ini was
  // refused or not saved, and the result speaks of the launch alone.
  if (handOff.Desktop == nullptr) {
    return false;
  }
  const bool started = handOff.Desktop->StartProgram(handOff.AppDir / kMessageManagerProgram, {});
  if (!started) {
    qDebug() << "the message manager did not start";
  }
  return started;
}

// Unlike StartMessageManager this starts nothing, so its result is about the file: a refused file,
// a failed update and an exception each give false.
bool WriteKxIni(const std::filesystem::path &appDir, std::int32_t roomId,
                const std::string &loginName, const std::string &passwordHash) {
  try {
    const std::filesystem::path file = appDir / kKxIniFile;
    if (std::string why = PreparePrivateFile(file); !why.empty()) {
      qDebug() << "KX.ini not written:" << why.c_str();
      return false;
    }
    IniFile kx(file);
    kx.WriteInteger("KX", "RoomID", roomId);
    kx.WriteString("KX", "LoginName", loginName);
    kx.WriteString("KX", "Password", passwordHash);
    if (!kx.UpdateFile()) {
      qDebug() << "KX.ini not written";
      return false;
    }
    return true;
  } catch (const std::exception &e) {
    qDebug() << "KX.ini not written:" << e.what();
    return false;
  }
}

} // namespace zarvelin
