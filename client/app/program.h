#pragma once
// The client's program: what runs from main() until the message loop ends.
//
//   1. take AppDir; the application title is empty;
//   2. build the client (globals, data module, settings, session, chat,
//      main window) on that folder;
//   3. start the login (automatic login or the login dialog);
//   4. run the message loop; SIGTERM, SIGINT and SIGHUP run the exit.
//
// Thread: UI (main) thread.
#include <functional>
#include <string>

namespace zarvelin {

class TZarvelinClient;

struct TClientProgramHooks {
  // Once the client is built, before the login starts.
  std::function<void(TZarvelinClient &)> Started;
  // Once the message loop has ended, before the client goes.
  std::function<void(TZarvelinClient &)> Ended;
};

// Runs the program inside an existing QApplication and returns the exit
// code of the message loop. A database that cannot be opened ends the
// program with a message box and exit code 1.
int RunClientProgram(const TClientProgramHooks &hooks = {});

// "zarvelin --remember-login NAME": remembers NAME as the newest login of
// the program folder, with the password read from the first line of
// standard input kept (for automatic login). 0 on success.
int RememberLoginFromStdin(const std::string &loginName);

} // namespace zarvelin
