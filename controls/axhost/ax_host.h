#pragma once
// The scriptable control host: loads a control library, registers it, lists
// its tables, or creates its control and runs a list of steps on it (get,
// put, call), printing every event the control raises as one line.
//
// Thread: the Qt main thread; events raised on a control's streaming thread
// are printed from that thread under the output lock.
#include <ostream>
#include <string>
#include <vector>

namespace zarvelin::axhost {

struct HostOptions {
  std::string command; // "register", "unregister", "typelib" or "" (run a control)
  std::string library; // a library path (commands, --library)
  std::string progId;
  std::string clsid;
  std::string registry; // --registry FILE
  double runSeconds = 0;
  std::string screenshot;
  std::vector<std::string> steps; // the step words as given
};

// Parses the command line (without the program name). False with *error set
// when it is not a valid one.
bool ParseHostArgs(const std::vector<std::string> &args, HostOptions &options, std::string *error);
std::string HostUsage();

// Runs the options; needs a QApplication. Returns the exit code: 0 when
// every step succeeded.
int RunHost(const HostOptions &options, std::ostream &out, std::ostream &err);

} // namespace zarvelin::axhost
