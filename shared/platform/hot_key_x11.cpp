// The X11 hot key layer. It lives apart from the rest of the client: Xlib's
// macros (None, Bool, Status, KeyPress) clash with ordinary names, so Qt
// headers come first and nothing of Xlib leaks into a header.
#include "shared/platform/hot_key.h"
#include "shared/platform/virtual_keys.h"

#include <QDebug>
#include <QSocketNotifier>

#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <map>

namespace zarvelin {

namespace {

class NoHotKey final : public TGlobalHotKey {
public:
  bool Register(std::uint32_t, Qt::KeyboardModifiers, std::int32_t) override { return false; }
  void Unregister(std::uint32_t) override {}
};

// Errors of the grab requests arrive asynchronously; the handler only notes
// that one came while a grab was being checked.
bool g_grabFailed = false;
int NoteGrabError(::Display *, XErrorEvent *event) {
  if (event->error_code == BadAccess) {
    g_grabFailed = true;
  }
  return 0;
}

class X11HotKey final : public TGlobalHotKey {
public:
  explicit X11HotKey(::Display *dpy) : dpy_(dpy) {
    notifier_ = std::make_unique<QSocketNotifier>(ConnectionNumber(dpy_), QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { ReadEvents(); });
  }

  ~X11HotKey() override {
    notifier_.reset();
    for (const auto &[id, grab] : grabs_) {
      Ungrab(grab);
    }
    XCloseDisplay(dpy_);
  }

  bool Register(std::uint32_t id, Qt::KeyboardModifiers modifiers, std::int32_t key) override {
    Unregister(id);
    const std::optional<unsigned long> sym = X11KeySymOfVirtualKey(key);
    if (!sym) {
      return false;
    }
    Grab grab;
    grab.keycode = XKeysymToKeycode(dpy_, *sym);
    if (grab.keycode == 0) {
      return false;
    }
    if (modifiers & Qt::ControlModifier) {
      grab.mask |= ControlMask;
    }
    if (modifiers & Qt::AltModifier) {
      grab.mask |= Mod1Mask;
    }
    if (modifiers & Qt::ShiftModifier) {
      grab.mask |= ShiftMask;
    }
    g_grabFailed = false;
    XErrorHandler previous = XSetErrorHandler(NoteGrabError);
    for (unsigned int extra : kLockMasks) {
      XGrabKey(dpy_, grab.keycode, grab.mask | extra, DefaultRootWindow(dpy_), False, GrabModeAsync,
               GrabModeAsync);
    }
    XSync(dpy_, False);
    XSetErrorHandler(previous);
    if (g_grabFailed) {
      qDebug() << "hot key is held by another program";
      Ungrab(grab);
      XSync(dpy_, False);
      return false;
    }
    grabs_[id] = grab;
    return true;
  }

  void Unregister(std::uint32_t id) override {
    auto it = grabs_.find(id);
    if (it == grabs_.end()) {
      return;
    }
    Ungrab(it->second);
    XFlush(dpy_);
    grabs_.erase(it);
  }

private:
  struct Grab {
    unsigned int keycode = 0;
    unsigned int mask = 0;
  };
  // Caps Lock and Num Lock must not stop the key.
  static constexpr unsigned int kLockMasks[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};

  void Ungrab(const Grab &grab) {
    for (unsigned int extra : kLockMasks) {
      XUngrabKey(dpy_, grab.keycode, grab.mask | extra, DefaultRootWindow(dpy_));
    }
  }

  void ReadEvents() {
    while (XPending(dpy_) > 0) {
      XEvent event;
      XNextEvent(dpy_, &event);
      if (event.type != KeyPress) {
        continue;
      }
      const unsigned int state = event.xkey.state & ~(LockMask | Mod2Mask);
      for (const auto &[id, grab] : grabs_) {
        if (event.xkey.keycode == grab.keycode && state == grab.mask && OnHotKey) {
          OnHotKey(id);
          break;
        }
      }
    }
  }

  ::Display *dpy_;
  std::unique_ptr<QSocketNotifier> notifier_;
  std::map<std::uint32_t, Grab> grabs_;
};

} // namespace

std::unique_ptr<TGlobalHotKey> CreateNoHotKey() {
  return std::make_unique<NoHotKey>();
}

std::unique_ptr<TGlobalHotKey> CreateX11HotKey() {
  ::Display *dpy = XOpenDisplay(nullptr);
  if (dpy == nullptr) {
    return CreateNoHotKey();
  }
  return std::make_unique<X11HotKey>(dpy);
}

} // namespace zarvelin
