#pragma once
// The client's program block: what runs from main() until the message loop
// ends.
//
//   1. take AppDir; the application title is empty;
//   2. set up the globals (folders, registries) and the data module;
//   3. create the main window, which builds the rest of the session and logs
//      in (or shows the login dialog);
//   4. run the message loop.
//
// Thread: UI (main) thread.
#include <QMainWindow>
#include <functional>
#include <memory>

namespace zarvelin {

struct ClientGlobals;
class TfrmDM;

// Everything the program block sets up before the main window exists.
struct ClientProcess {
  ClientGlobals &Globals;
  TfrmDM &DataModule;
};

// Builds the main window. It may return null when it decided to end the
// program before showing anything (for example a cancelled login dialog).
using MainWindowFactory = std::function<std::unique_ptr<QWidget>(ClientProcess &)>;

// Runs the program block inside an existing QApplication and returns the
// exit code of the message loop. A damaged database file is moved aside and
// the program goes on with a fresh one, telling the user once (a non-modal
// message box, shown before the main window is built). A database that
// cannot be opened at all ends the program with a message box and exit code
// 1.
int RunClientProgram(ClientGlobals &globals, const MainWindowFactory &createMainWindow);

} // namespace zarvelin
