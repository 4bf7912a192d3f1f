#pragma once
// Bringing a window to the front: restored when minimised, shown, raised
// and activated. The desktop may refuse the activation (focus stealing
// prevention); the result says whether the window ended up active.
//
// Thread: UI thread.

class QWidget;

namespace zarvelin {

// Restores `window` when it is minimised; true at once when it already is
// the active window; otherwise shows, raises and activates it and reports
// whether it is the active window now. False for a null window.
bool ForceForegroundWindow(QWidget *window);

// The left edge that brings a window back into the screen horizontally: a
// left edge below 0 becomes 10; a right edge beyond the screen width puts
// the window 10 pixels inside the screen's right edge; otherwise `left`.
int LeftInsideScreen(int left, int width, int screenWidth);

} // namespace zarvelin
