#pragma once
// A desktop-wide hot key: a key with modifiers that reaches the client
// whichever window has the focus (the main window's "show the next unread
// chat" key, Ctrl+Alt+D by default).
//
// The X11 layer grabs the key on the root window of its own display
// connection and watches that connection from the Qt event loop. Where no
// X display can be opened (a Wayland session without X, a machine without
// a display, the tests) it registers nothing and never fires: the client
// works without the hot key.
//
// Thread: UI thread (it needs the Qt event loop of that thread).
#include "shared/platform/virtual_keys.h"

#include <QtCore/qnamespace.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace zarvelin {

class TGlobalHotKey {
public:
  virtual ~TGlobalHotKey() = default;
  // Registers `key` (a virtual-key code as client.ini keeps it) with the
  // modifiers under `id`, replacing what `id` had. False when the key cannot
  // be grabbed (no display, a key this layer does not know, or another
  // program holds it).
  virtual bool Register(std::uint32_t id, Qt::KeyboardModifiers modifiers, std::int32_t key) = 0;
  virtual void Unregister(std::uint32_t id) = 0;
  // Runs on the UI thread when a registered key is pressed.
  std::function<void(std::uint32_t id)> OnHotKey;
};

// The X11 hot keys; without a reachable display, the no-op layer.
std::unique_ptr<TGlobalHotKey> CreateX11HotKey();

// A layer that registers nothing (Register is false).
std::unique_ptr<TGlobalHotKey> CreateNoHotKey();

} // namespace zarvelin
