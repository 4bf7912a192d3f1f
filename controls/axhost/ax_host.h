#pragma once
// The scriptable control host: loads a control library, registers it, lists
// its tables, or creates its control and runs a list of steps on it (get,
// put, call), printing every event the control raises as one line.
//
// Thread: the Qt main thread; events raised on a control's streaming thread
// are printed from that thread under the output lock.
#include <optional>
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
  bool offscreen = false; // --offscreen: draw offscreen even with a display
  std::string openFile;   // --open-file FILE: what the control's open-file dialog returns
  std::string saveSound;  // --save-sound FILE.wav: every OnAudioData as PCM mono 11025 Hz 16-bit
  std::vector<std::string> steps; // the step words as given
};

// Parses the command line (without the program name). False with *error set
// when it is not a valid one.
bool ParseHostArgs(const std::vector<std::string> &args, HostOptions &options, std::string *error);
std::string HostUsage();

// What the host finds in its environment before Qt starts.
struct HostEnvironment {
  std::string qpaPlatform;    // QT_QPA_PLATFORM
  std::string display;        // DISPLAY
  std::string waylandDisplay; // WAYLAND_DISPLAY
};

// The Qt platform to run on: "offscreen" when --offscreen asks for it, ""
// (Qt's own choice: QT_QPA_PLATFORM, else the display) when a platform is
// named or there is a display. Without either, a command (which shows
// nothing) runs offscreen and a control is nullopt: its windows would have
// nowhere to show.
std::optional<std::string> HostPlatform(const HostOptions &options, const HostEnvironment &env);

// Runs the options; needs a QApplication. Returns the exit code: 0 when
// every step succeeded.
int RunHost(const HostOptions &options, std::ostream &out, std::ostream &err);

} // namespace zarvelin::axhost
