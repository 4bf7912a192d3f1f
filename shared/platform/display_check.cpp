#include "shared/platform/display_check.h"

#include <X11/Xlib.h>

#include <cstdlib>
#include <string_view>

namespace zarvelin {

namespace {

// Whether Qt will take xcb: QT_QPA_PLATFORM names it first ("xcb" or
// "xcb:options"), or is unset and no Wayland session could make Qt choose
// its Wayland platform instead.
bool QtWillUseXcb() {
  const char *platform = std::getenv("QT_QPA_PLATFORM");
  if (platform == nullptr || *platform == '\0') {
    const char *wayland = std::getenv("WAYLAND_DISPLAY");
    return wayland == nullptr || *wayland == '\0';
  }
  const std::string_view name(platform);
  return name.substr(0, name.find_first_of(":;")) == "xcb";
}

} // namespace

std::optional<std::string> UnreachableXDisplay() {
  if (!QtWillUseXcb()) {
    return std::nullopt;
  }
  const char *name = std::getenv("DISPLAY");
  if (name == nullptr || *name == '\0') {
    return std::string("(DISPLAY is not set)");
  }
  Display *display = XOpenDisplay(name);
  if (display == nullptr) {
    return std::string(name);
  }
  XCloseDisplay(display);
  return std::nullopt;
}

} // namespace zarvelin
