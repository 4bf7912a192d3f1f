#pragma once
// The files the client hands to the programs beside it, and their starts:
// WebLogin.ini for the message manager (Morvane) and KX.ini for the
// meeting-room program. Both hold the user's password hash (protected in
// WebLogin.ini, as is in KX.ini, which an outside program reads) and are
// kept at mode 0600.
//
// Thread: UI thread (small local files; the programs are not waited for).
#include <cstdint>
#include <filesystem>
#include <string>

namespace zarvelin {

class SecretStore;
class TDesktop;

// Programs of the suite started from here, in AppDir.
inline constexpr const char *kMessageManagerProgram = "morvane";
inline constexpr const char *kMeetingRoomProgram = "kx";
inline constexpr const char *kKxIniFile = "KX.ini";
// [WebLogin] temppass (and fennickpass, written after each login for
// fennick) while no hand-off waits.
inline constexpr const char *kNoHandOffMark = "zarvelin";

// Makes `file` a regular file (created empty when missing) with mode 0600,
// so that the INI layer's atomic replace keeps that mode. Empty when done;
// otherwise why not (a link or other non-file is refused, never followed).
std::string PreparePrivateFile(const std::filesystem::path &file);

struct TMessageManagerHandOff {
  std::filesystem::path AppDir;
  std::string Host;         // system.ini [Network] CurrentServer
  std::string LoginName;    // TClientUser::LoginName
  std::string PasswordHash; // TClientUser::PasswordHash
  const SecretStore *Secrets = nullptr;
  TDesktop *Desktop = nullptr;
};

// Writes [WebLogin] Host, name and temppass (the protected password hash
// as upper-case hex) in one update of AppDir/WebLogin.ini, then starts
// AppDir/morvane without arguments. Nothing is shown on failure; the result
// says whether the program was started. When the hash cannot be protected,
// temppass says that no hand-off waits.
bool StartMessageManager(const TMessageManagerHandOff &handOff);

// The [KX] section of AppDir/KX.ini: RoomID, LoginName and Password (the
// password hash). False (logged) when the file could not be written.
bool WriteKxIni(const std::filesystem::path &appDir, std::int32_t roomId,
                const std::string &loginName, const std::string &passwordHash);

} // namespace zarvelin
