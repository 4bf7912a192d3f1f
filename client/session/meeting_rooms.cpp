#include "client/session/meeting_rooms.h"

#include "client/session/companion_files.h"
#include "client/session/session_model.h"
#include "client/session/session_services.h"
#include "shared/platform/window_endpoint.h"

#include <QDebug>

namespace zarvelin {

void TMeetingRoomLauncher::EnterMeetingRoom(std::int32_t roomId) {
  if (FindWindow(kMeetingRoomWindowClass, deps_.EndpointFolder) &&
      PostWindowMessage(kMeetingRoomWindowClass, {kKXEnterRoomMessage, roomId, roomId, 0, {}},
                        deps_.EndpointFolder)) {
    return;
  }
  // Not running (or gone since): it starts with the room in its file.
  const std::string login = deps_.User != nullptr ? deps_.User->LoginName : std::string();
  const std::string hash = deps_.User != nullptr ? deps_.User->PasswordHash : std::string();
  WriteKxIni(deps_.AppDir, roomId, login, hash);
  if (deps_.Desktop == nullptr ||
      !deps_.Desktop->StartProgram(deps_.AppDir / kMeetingRoomProgram, {})) {
    qDebug() << "the meeting-room program did not start";
  }
}

void TMeetingRoomLauncher::NotifyMeetingRoomExit() {
  const std::int32_t own = deps_.User != nullptr ? deps_.User->UserID : 0;
  if (FindWindow(kMeetingRoomWindowClass, deps_.EndpointFolder)) {
    PostWindowMessage(kMeetingRoomWindowClass, {kKXClientExitMessage, own, own, 0, {}},
                      deps_.EndpointFolder);
  }
  // KX.ini holds the password hash: it goes with the client, also when the
  // meeting-room program never started to read (and delete) it.
  std::error_code ec;
  if (!std::filesystem::remove(deps_.AppDir / kKxIniFile, ec) && ec) {
    qDebug() << "KX.ini not deleted:" << ec.message().c_str();
  }
}

} // namespace zarvelin
