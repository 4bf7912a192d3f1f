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
class TfrmDM;

// The text that tells the user where the damaged database file was kept.
std::string DamagedDatabaseNotice(const TfrmDM &dataModule);

struct TClientProgramHooks {
  // Once the client is built, before the login starts.
  std::function<void(TZarvelinClient &)> Started;
  // Once the message loop has ended, before the client goes.
  std::function<void(TZarvelinClient &)> Ended;
};

// Runs the program inside an existing QApplication and returns the exit
// code of the message loop. A damaged database file is moved aside and the
// program goes on with a fresh one, telling the user once (a non-modal
// message box, shown before the login starts). A database that cannot be
// opened at all, or any other failure to build the client (a thread or a
// folder that cannot be made), ends the program with exit code 1 and the
// reason, in a message box when there is a display (ShowStartFailure).
int RunClientProgram(const TClientProgramHooks &hooks = {});

// "zarvelin --remember-login NAME": remembers NAME as the newest login of
// the program folder, with the password read from the first line of
// standard input kept (for automatic login). 0 on success.
int RememberLoginFromStdin(const std::string &loginName);

// "zarvelin --hand-off NAME": for the remembered login NAME (password
// kept), writes WebLogin.ini's Host, name and temppass as the menu command
// that starts the message manager does, and starts nothing. 0 on success.
int HandOffRememberedLogin(const std::string &loginName);

} // namespace zarvelin
