#pragma once
// The running client's main window with everything behind it: settings,
// the Qt UI dispatcher and timers, the pointer probe, the notice windows,
// the stand-in windows and the session core. The program block's factory
// calls CreateClientMainWindow; the window owns the rest and ends the
// session when it is destroyed.
//
// Thread: UI thread.
#include "client/session/main_window.h"

#include <memory>

namespace zarvelin {

struct ClientProcess;

// Builds the main window and its session and starts the login (automatic
// login or the login dialog).
std::unique_ptr<TfrmMainZarvelin> CreateClientMainWindow(ClientProcess &process);

} // namespace zarvelin
