// TX11ScreenGrabber lives in a file of its own: Xlib's macros (None, Bool,
// Status) would clash with ordinary names elsewhere.
#include "shared/platform/screen_grabber.h"

#include <QDebug>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <atomic>
#include <map>
#include <mutex>

namespace zarvelin {

namespace {

// Xlib reports protocol errors through one process-wide handler. Errors on a
// grabber's own connection are noted for that grabber (a failed shared
// memory grab falls back to XGetImage instead of ending the program); errors
// on any other connection go to the handler that was there before.
struct ErrorRouting {
  // Guards both fields below, since grabbers on different threads register here and errors arrive
  // on the thread that uses the connection.
  std::mutex mu;
  std::map<::Display *, std::atomic<int> *> flags;
  XErrorHandler previous = nullptr;
};

ErrorRouting &Routing() {
  static ErrorRouting routing;
  return routing;
}

// Looks the connection up under the lock but calls the earlier handler after releasing it, so
// foreign code does not run while the table is locked. Xlib ignores the returned value.
int RouteXError(::Display *dpy, XErrorEvent *event) {
  ErrorRouting &r = Routing();
  XErrorHandler previous = nullptr;
  {
    std::lock_guard lock(r.mu);
    auto it = r.flags.find(dpy);
    if (it != r.flags.end()) {
      it->second->store(event->error_code);
      return 0;
    }
    previous = r.previous;
  }
  return previous != nullptr ? previous(dpy, event) : 0;
}

// Installs the process-wide handler once, then ties this connection to its flag. The handler is
// swapped in under the lock, so an error that arrives at that moment waits until the previous
// handler is stored. The flag must outlive the entry.
void WatchErrors(::Display *dpy, std::atomic<int> *flag) {
  ErrorRouting &r = Routing();
  static std::once_flag installed;
  std::call_once(installed, [&r] {
    std::lock_guard lock(r.mu);
    r.previous = XSetErrorHandler(RouteXError);
  });
  std::lock_guard lock(r.mu);
  r.flags[dpy] = flag;
}

// Has to run before the connection is closed and its flag destroyed; a later display at the same
// address would otherwise find a dangling pointer. The handler itself stays installed.
void UnwatchErrors(::Display *dpy) {
  ErrorRouting &r = Routing();
  std::lock_guard lock(r.mu);
  r.flags.erase(dpy);
}

} // namespace

// The connection and what belongs to it. The width and height must match the shared image, so a
// change of size drops that image first. Each checked request clears lastError beforehand and
// reads it afterwards.
struct TX11ScreenGrabber::Impl {
  ::Display *dpy = nullptr;
  ::Window root = 0;
  ::Visual *visual = nullptr;
  int depth = 0;
  int width = 0;
  int height = 0;
  bool useShm = false;
  std::atomic<int> lastError{0};
  // The shared image, sized to the screen; made on the first shared grab.
  XImage *shmImage = nullptr;
  XShmSegmentInfo shm{};
  bool shmAttached = false;

  ~Impl() {
    // The detach request needs the open connection, so the segment goes before XCloseDisplay.
    FreeShm();
    if (dpy != nullptr) {
      UnwatchErrors(dpy);
      XCloseDisplay(dpy);
    }
  }

  // Undoes as much of MakeShm as was done, so its failure paths, a resize and the destructor can
  // all call it; with nothing built it merely resets the info.
  void FreeShm() {
    if (shmAttached) {
      XShmDetach(dpy, &shm);
      // Waits until the server has handled the detach before the memory is unmapped here.
      XSync(dpy, False);
      shmAttached = false;
    }
    if (shmImage != nullptr) {
      // The pixels belong to the segment, not to the image; shmdt below lets go of them.
      shmImage->data = nullptr;
      XDestroyImage(shmImage);
      shmImage = nullptr;
    }
    if (shm.shmaddr != nullptr && shm.shmaddr != reinterpret_cast<char *>(-1)) {
      shmdt(shm.shmaddr);
    }
    shm = XShmSegmentInfo{};
  }

  // Builds image, segment and server attachment in that order, because the image's line length
  // decides the segment's size. On failure nothing is kept and shmImage is null again.
  bool MakeShm() {
    shmImage = XShmCreateImage(dpy, visual, static_cast<unsigned>(depth), ZPixmap, nullptr, &shm,
                               static_cast<unsigned>(width), static_cast<unsigned>(height));
    if (shmImage == nullptr) {
      return false;
    }
    // The line length comes from Xlib and may include padding. At 1920 x 1080 with 7680 bytes per
    // line this asks for 8294400 bytes.
    shm.shmid =
        shmget(IPC_PRIVATE, static_cast<std::size_t>(shmImage->bytes_per_line) * shmImage->height,
               IPC_CREAT | 0600);
    if (shm.shmid < 0) {
      FreeShm();
      return false;
    }
    // Attaching comes before the removal below: a segment marked for removal while nobody is
    // attached is destroyed at once.
    shm.shmaddr = static_cast<char *>(shmat(shm.shmid, nullptr, 0));
    // The segment goes when the last user detaches, also if we crash.
    shmctl(shm.shmid, IPC_RMID, nullptr);
    if (shm.shmaddr == reinterpret_cast<char *>(-1)) {
      shm.shmaddr = nullptr;
      FreeShm();
      return false;
    }
    shmImage->data = shm.shmaddr;
    shm.readOnly = False;
    lastError = 0;
    XShmAttach(dpy, &shm);
    // XShmAttach has no reply, so a refusal (a server on another machine, for example) arrives as
    // an error event. XSync waits for it, and lastError then tells the outcome.
    XSync(dpy, False);
    if (lastError != 0) {
      FreeShm();
      return false;
    }
    shmAttached = true;
    return true;
  }

  // The screen may have been resized since the last grab.
  void RefreshSize() {
    ::Window rootReturn = 0;
    int x = 0;
    int y = 0;
    unsigned int w = 0;
    unsigned int h = 0;
    unsigned int border = 0;
    unsigned int depthReturn = 0;
    // Asks the server, because DisplayWidth and DisplayHeight repeat what Xlib holds locally. On a
    // new size the old segment no longer fits; GrabShm builds another when it finds shmImage null.
    // If the query fails, the old size stays.
    if (XGetGeometry(dpy, root, &rootReturn, &x, &y, &w, &h, &border, &depthReturn) != 0 &&
        (static_cast<int>(w) != width || static_cast<int>(h) != height)) {
      FreeShm();
      width = static_cast<int>(w);
      height = static_cast<int>(h);
    }
  }

  static bool Convert(const XImage *image, int w, int h, TScreenGrab &out) {
    TXPixelLayout layout;
    layout.BitsPerPixel = image->bits_per_pixel;
    layout.BytesPerLine = image->bytes_per_line;
    layout.MsbFirst = image->byte_order == MSBFirst;
    layout.RedMask = static_cast<std::uint32_t>(image->red_mask);
    layout.GreenMask = static_cast<std::uint32_t>(image->green_mask);
    layout.BlueMask = static_cast<std::uint32_t>(image->blue_mask);
    // Converts into a buffer of its own and moves it over at the end, so a failed conversion
    // leaves `out` as it was.
    std::vector<std::uint8_t> bgrx(static_cast<std::size_t>(w) * h * 4);
    const std::size_t size = static_cast<std::size_t>(image->bytes_per_line) * image->height;
    if (!ConvertXPixels(reinterpret_cast<const std::uint8_t *>(image->data), size, w, h, layout,
                        bgrx.data())) {
      return false;
    }
    out.Width = w;
    out.Height = h;
    out.Bgrx = std::move(bgrx);
    return true;
  }

  // Builds the segment if a resize dropped it, has the server fill it, then copies the pixels out;
  // the segment is reused by the next grab.
  bool GrabShm(TScreenGrab &out) {
    if (shmImage == nullptr && !MakeShm()) {
      return false;
    }
    lastError = 0;
    const bool ok = XShmGetImage(dpy, root, shmImage, 0, 0, AllPlanes) != 0;
    XSync(dpy, False);
    if (!ok || lastError != 0) {
      return false;
    }
    return Convert(shmImage, width, height, out);
  }

  // XGetImage allocates a new image per call, so it is destroyed here whether or not the
  // conversion worked.
  bool GrabPlain(TScreenGrab &out) {
    lastError = 0;
    XImage *image = XGetImage(dpy, root, 0, 0, static_cast<unsigned>(width),
                              static_cast<unsigned>(height), AllPlanes, ZPixmap);
    if (image == nullptr) {
      return false;
    }
    const bool ok = lastError == 0 && Convert(image, width, height, out);
    XDestroyImage(image);
    return ok;
  }
};

std::unique_ptr<TX11ScreenGrabber> TX11ScreenGrabber::Open(const char *display, Method method,
                                                           std::string *error) {
  auto fail = [error](const char *why) {
    if (error != nullptr) {
      *error = why;
    }
    return std::unique_ptr<TX11ScreenGrabber>();
  };
  auto impl = std::make_unique<Impl>();
  impl->dpy = XOpenDisplay(display);
  if (impl->dpy == nullptr) {
    return fail("no X display");
  }
  // Comes before MakeShm, whose attach may be refused; unwatched, that error would reach the
  // previous handler, and Xlib's default one ends the program.
  WatchErrors(impl->dpy, &impl->lastError);
  const int screen = DefaultScreen(impl->dpy);
  impl->root = RootWindow(impl->dpy, screen);
  impl->visual = DefaultVisual(impl->dpy, screen);
  impl->depth = DefaultDepth(impl->dpy, screen);
  impl->width = DisplayWidth(impl->dpy, screen);
  impl->height = DisplayHeight(impl->dpy, screen);
  if (impl->visual == nullptr || impl->visual->c_class != TrueColor ||
      (impl->depth != 24 && impl->depth != 32)) {
    return fail("the screen is not 24- or 32-bit TrueColor");
  }
  // Builds the segment already here, so MIT-SHM that is offered but does not work shows up now.
  // Auto then goes on with XGetImage, while SharedMemory fails; on that return impl closes the
  // connection.
  if (method != Method::GetImage) {
    impl->useShm = XShmQueryExtension(impl->dpy) != 0;
    if (impl->useShm && !impl->MakeShm()) {
      impl->useShm = false;
    }
    if (!impl->useShm && method == Method::SharedMemory) {
      return fail("MIT-SHM cannot be used");
    }
  }
  return std::unique_ptr<TX11ScreenGrabber>(new TX11ScreenGrabber(std::move(impl)));
}

TX11ScreenGrabber::TX11ScreenGrabber(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here because unique_ptr can delete Impl only where the type is complete.
TX11ScreenGrabber::~TX11ScreenGrabber() = default;

// The size as of Open or the last Grab; the server is not asked.
int TX11ScreenGrabber::Width() const {
  return impl_->width;
}

int TX11ScreenGrabber::Height() const {
  return impl_->height;
}

bool TX11ScreenGrabber::UsesSharedMemory() const {
  return impl_->useShm;
}

// Takes up a changed screen size first, then tries the segment if it is in use. When that fails,
// the same call goes on to XGetImage, so the caller can still get a picture.
bool TX11ScreenGrabber::Grab(TScreenGrab &out) {
  impl_->RefreshSize();
  if (impl_->width <= 0 || impl_->height <= 0) {
    return false;
  }
  if (impl_->useShm) {
    if (impl_->GrabShm(out)) {
      return true;
    }
    // A server that refuses the segment once refuses it again.
    qDebug() << "shared-memory screen grab failed; using XGetImage";
    impl_->FreeShm();
    impl_->useShm = false;
  }
  return impl_->GrabPlain(out);
}

} // namespace zarvelin
