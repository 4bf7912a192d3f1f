#pragma once
// kx: the stand-in meeting-room program. The real one is outside the suite;
// the client relies only on its window class (kMeetingRoomWindowClass), on
// messages 2259 and 2260, and on its reading KX.ini when it starts. This
// stand-in does just that and prints what it was told, one line each:
//
//   kx: room R for LOGIN          at start, from AppDir/KX.ini, which kx
//                                 then deletes (it holds the password hash)
//   kx: password hash ok          or "kx: password hash missing or malformed"
//                                 (the password itself is never printed)
//   kx: enter room R              message 2259 (WParam = the room)
//   kx: user U left               message 2260 (WParam = the user); kx ends
//
// A second kx finds the endpoint taken, says so on stderr and ends with 1.
// SIGTERM, SIGINT and SIGHUP end it with 0.
//
// Thread: KxMain runs on the program's UI thread; the endpoint's accept
// thread hands each message to it.
#include "shared/platform/window_endpoint.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace zarvelin::meeting {

struct TKxSettings {
  bool Found = false; // KX.ini was there
  std::int32_t RoomId = 0;
  std::string LoginName;
  bool PasswordIsHash = false; // 32 hexadecimal digits
};

TKxSettings ReadKxSettings(const std::filesystem::path &appDir);
// ReadKxSettings, then AppDir/KX.ini is deleted: the password hash in it
// stays on disk no longer than it is needed.
TKxSettings TakeKxSettings(const std::filesystem::path &appDir);

// The start lines for `settings`, each ending in '\n'.
std::string KxStartText(const TKxSettings &settings);

// What a window message makes kx do: the line to print (without '\n') and
// whether kx then ends; nothing for a message it does not know.
struct TKxAction {
  std::string Line;
  bool Quit = false;
};
std::optional<TKxAction> KxActionFor(const TWindowMessage &message);

int KxMain(int argc, char **argv);

} // namespace zarvelin::meeting
