#pragma once
// TMeetingRoomLauncher: the client's side of the outside meeting-room
// program, which the client knows only by its window class
// (kMeetingRoomWindowClass), by messages 2259 (enter a room) and 2260 (the
// user has left), and by its reading KX.ini when it starts.
//
//   EnterMeetingRoom     with the program's window there, message 2259 with
//                        WParam = LParam = the room; otherwise KX.ini is
//                        written and AppDir/kx started
//   NotifyMeetingRoomExit at the client's exit: message 2260 with the own
//                        id, only when the program's window is there; and
//                        KX.ini, which holds the password hash, is deleted
//
// Thread: UI thread. A post waits at most kPostWindowMessageTimeoutMs on a
// local socket.
#include "client/session/main_form_services.h"

#include <cstdint>
#include <filesystem>

namespace zarvelin {

class TClientUser;
class TDesktop;

inline constexpr std::uint32_t kKXEnterRoomMessage = 2259;
inline constexpr std::uint32_t kKXClientExitMessage = 2260;

struct TMeetingRoomDeps {
  std::filesystem::path AppDir;
  // Where the program's endpoint is looked for; empty: the default folder.
  std::filesystem::path EndpointFolder;
  const TClientUser *User = nullptr; // login name, password hash, own id
  TDesktop *Desktop = nullptr;
};

class TMeetingRoomLauncher final : public TMeetingRooms {
public:
  explicit TMeetingRoomLauncher(TMeetingRoomDeps deps) : deps_(std::move(deps)) {}
  void EnterMeetingRoom(std::int32_t roomId) override;
  void NotifyMeetingRoomExit() override;

private:
  TMeetingRoomDeps deps_;
};

} // namespace zarvelin
