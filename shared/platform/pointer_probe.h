#pragma once
// Where the pointer is on the screen: the idle-away check of the client
// reads it once a second.
//
// Thread: one thread per probe. The X11 probe opens its own display
// connection on first use.
#include <memory>
#include <optional>

namespace zarvelin {

// The pointer position on the screen.
struct TPointerPos {
  int x = 0;
  int y = 0;
  bool operator==(const TPointerPos &) const = default;
};

// Where the pointer is; nothing when it cannot be told (no display).
class TPointerProbe {
public:
  virtual ~TPointerProbe() = default;
  virtual std::optional<TPointerPos> PointerPos() = 0;
};

// Asks the X server for the pointer position on the default screen's root
// window (XQueryPointer). Without a reachable X display (DISPLAY unset, a
// Wayland session without X) it answers nothing, and the idle check then
// never turns the user away.
class TX11PointerProbe final : public TPointerProbe {
public:
  TX11PointerProbe();
  ~TX11PointerProbe() override;
  TX11PointerProbe(const TX11PointerProbe &) = delete;
  TX11PointerProbe &operator=(const TX11PointerProbe &) = delete;

  std::optional<TPointerPos> PointerPos() override;

private:
  struct Display;
  std::unique_ptr<Display> display_;
  bool tried_ = false;
};

// A probe moved by hand, for tests and for platforms without a pointer.
class TFakePointerProbe final : public TPointerProbe {
public:
  std::optional<TPointerPos> PointerPos() override { return pos_; }
  void MoveTo(int x, int y) { pos_ = TPointerPos{x, y}; }
  void Lose() { pos_.reset(); }

private:
  std::optional<TPointerPos> pos_ = TPointerPos{};
};

} // namespace zarvelin
