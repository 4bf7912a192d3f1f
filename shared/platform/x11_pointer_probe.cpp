// TX11PointerProbe lives in a file of its own: Xlib's macros (None, Bool,
// Status) would clash with ordinary names elsewhere.
#include "shared/platform/pointer_probe.h"

#include <X11/Xlib.h>

namespace zarvelin {

struct TX11PointerProbe::Display {
  ::Display *dpy = nullptr;
  ~Display() {
    if (dpy != nullptr) {
      XCloseDisplay(dpy);
    }
  }
};

TX11PointerProbe::TX11PointerProbe() = default;
TX11PointerProbe::~TX11PointerProbe() = default;

std::optional<TPointerPos> TX11PointerProbe::PointerPos() {
  if (!tried_) {
    // Opened once: a missing display stays missing for this probe.
    tried_ = true;
    ::Display *dpy = XOpenDisplay(nullptr);
    if (dpy != nullptr) {
      display_ = std::make_unique<Display>();
      display_->dpy = dpy;
    }
  }
  if (!display_) {
    return std::nullopt;
  }
  ::Window root = DefaultRootWindow(display_->dpy);
  ::Window rootReturn = 0;
  ::Window childReturn = 0;
  int rootX = 0;
  int rootY = 0;
  int winX = 0;
  int winY = 0;
  unsigned int mask = 0;
  // A false answer only means the pointer is on another screen; the root
  // coordinates are filled in either way.
  XQueryPointer(display_->dpy, root, &rootReturn, &childReturn, &rootX, &rootY, &winX, &winY,
                &mask);
  return TPointerPos{rootX, rootY};
}

} // namespace zarvelin
