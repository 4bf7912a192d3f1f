#pragma once
// Whether the X display a Qt GUI program is about to use can be opened.
//
// Without one, Qt's xcb platform ends the program with SIGABRT (and a core)
// while QApplication is made. A program asks this first and ends with a
// plain message and exit status 1 instead. Only the xcb platform is
// checked: with QT_QPA_PLATFORM naming another (offscreen in tests and
// scripts, wayland, ...) there is nothing to check.
//
// Thread: the main thread, before QApplication is made.
#include <optional>
#include <string>

namespace zarvelin {

// std::nullopt when Qt will not use xcb or the X display opens; otherwise
// the display's name as Qt would take it ($DISPLAY), or "(DISPLAY is not
// set)".
std::optional<std::string> UnreachableXDisplay();

} // namespace zarvelin
