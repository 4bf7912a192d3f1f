/*
 * Reads the room settings from KX.ini, prints them, and then reports window messages on stdout
 * until a client-exit message or an exit signal ends the Qt event loop. KxMain joins the steps:
 * TakeKxSettings reads and deletes the file, KxStartText words the result, and KxActionFor turns
 * each message into a line and a decision to quit.
 */
#include "servers/meeting/kx.h"

#include "shared/base/app_dir.h"
#include "shared/base/hex_text.h"
#include "shared/base/ini_file.h"
#include "shared/base/qt_ui_dispatcher.h"
#include "shared/base/start_failure.h"
#include "shared/platform/exit_signals.h"

#include <QCoreApplication>

#include <algorithm>
#include <iostream>

namespace zarvelin::meeting {

namespace {

constexpr std::uint32_t kEnterRoomMessage = 2259;
constexpr std::uint32_t kClientExitMessage = 2260;

// Checks only the form: exactly 32 hex digits.
bool IsHash(const std::string &text) {
  return text.size() == 32 &&
         std::all_of(text.begin(), text.end(), [](char c) { return HexDigitValue(c) >= 0; });
}

} // namespace

// Without the file the defaults come back with Found false. The password text is not kept, only
// whether it has the form of a hash.
TKxSettings ReadKxSettings(const std::filesystem::path &appDir) {
  TKxSettings s;
  std::error_code ec;
  const std::filesystem::path file = appDir / "KX.ini";
  if (!std::filesystem::is_regular_file(file, ec)) {
    return s;
  }
  const IniFile ini(file);
  s.Found = true;
  s.RoomId = ini.ReadInteger("KX", "RoomID", 0);
  s.LoginName = ini.ReadString("KX", "LoginName", "");
  s.PasswordIsHash = IsHash(ini.ReadString("KX", "Password", ""));
  return s;
}

TKxSettings TakeKxSettings(const std::filesystem::path &appDir) {
  TKxSettings s = ReadKxSettings(appDir);
  std::error_code ec;
  // remove also returns false when the file is already gone, but without an error code, so only a
  // real failure is reported.
  if (s.Found && !std::filesystem::remove(appDir / "KX.ini", ec) && ec) {
    std::cerr << "kx: KX.ini not deleted: " << ec.message() << "\n";
  }
  return s;
}

std::string KxStartText(const TKxSettings &settings) {
  if (!settings.Found) {
    return "kx: no KX.ini\n";
  }
  return "kx: room " + std::to_string(settings.RoomId) + " for " + settings.LoginName + "\n" +
         (settings.PasswordIsHash ? "kx: password hash ok\n"
                                  : "kx: password hash missing or malformed\n");
}

// Message 2259 with WParam 7 gives "kx: enter room 7" and goes on; 2260 gives "kx: user 7 left"
// and quits. Others give no action, and the endpoint's handler answers them with 0.
std::optional<TKxAction> KxActionFor(const TWindowMessage &message) {
  if (message.Message == kEnterRoomMessage) {
    return TKxAction{"kx: enter room " + std::to_string(message.WParam), false};
  }
  if (message.Message == kClientExitMessage) {
    return TKxAction{"kx: user " + std::to_string(message.WParam) + " left", true};
  }
  return std::nullopt;
}

int KxMain(int argc, char **argv) {
  QCoreApplication app(argc, argv);
  // A thread that cannot be made (the endpoint's): a reason and status 1,
  // not std::terminate's abort.
  return RunReportingFailure("kx", [] {
    std::cout << KxStartText(TakeKxSettings(AppDir())) << std::flush;

    // Declared before the endpoint, which is given a reference to it, and so destroyed after it;
    // the Stop calls below keep the same order.
    QtUiDispatcher ui;
    TWindowEndpoint endpoint(kMeetingRoomWindowClass, ui, [](const TWindowMessage &message) {
      const std::optional<TKxAction> action = KxActionFor(message);
      if (!action) {
        return 0;
      }
      std::cout << action->Line << std::endl;
      if (action->Quit) {
        QCoreApplication::quit();
      }
      return 1;
    });
    if (!endpoint.Bound()) {
      std::cerr << "kx: " << endpoint.Error() << "\n";
      return 1;
    }
    TExitSignals exitSignals([] { QCoreApplication::quit(); });
    const int rc = QCoreApplication::exec();
    endpoint.Stop();
    ui.Stop();
    return rc;
  });
}

} // namespace zarvelin::meeting
