#pragma once
// The running client's main window with everything the program builds
// around it: the notice windows, the local contact cache, the termination
// signals, the mixer and the protected settings. The program block's factory calls
// CreateClientMainWindow; the window keeps the rest and ends the session
// when it is destroyed.
//
// Thread: UI thread.
#include "client/session/main_form.h"

#include <memory>
#include <string>

namespace zarvelin {

struct ClientProcess;

// Builds the main window and its session and starts the login (automatic
// login or the login dialog). SIGTERM, SIGINT and SIGHUP run its exit.
std::unique_ptr<TfrmMainZarvelin> CreateClientMainWindow(ClientProcess &process);

// "zarvelin --remember-login NAME": remembers NAME as the newest login of
// the program folder, with the password read from the first line of
// standard input kept (for automatic login). 0 on success.
int RememberLoginFromStdin(const std::string &loginName);

} // namespace zarvelin
