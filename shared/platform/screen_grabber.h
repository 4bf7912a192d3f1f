#pragma once
// Whole-screen grabs: the screen-region capture window takes a still copy of
// the screen, and remote desktop sends the screen picture by picture.
//
// A grab is BGRX: four bytes a pixel (blue, green, red, one unused byte),
// rows top-down, stride width x 4.
//
// Thread: a grabber belongs to the thread that grabs through it. The X11
// grabber opens its own display connection (never the one of the UI
// toolkit), so a sharer thread and the UI thread never share Xlib state.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zarvelin {

struct TScreenGrab {
  int Width = 0;
  int Height = 0;
  std::vector<std::uint8_t> Bgrx; // Width x Height x 4 bytes, top-down

  int Stride() const { return Width * 4; }
};

class TScreenGrabber {
public:
  virtual ~TScreenGrabber() = default;
  // The screen's current size; 0 x 0 when it cannot be told.
  virtual int Width() const = 0;
  virtual int Height() const = 0;
  // Grabs the whole screen into `out` (resized as needed). False when
  // nothing could be grabbed; `out` is then left as it was.
  virtual bool Grab(TScreenGrab &out) = 0;
};

// How a single X image's pixels are laid out, enough to turn them into BGRX.
struct TXPixelLayout {
  int BitsPerPixel = 32; // 24 or 32
  int BytesPerLine = 0;
  bool MsbFirst = false; // the image's byte order
  std::uint32_t RedMask = 0xFF0000;
  std::uint32_t GreenMask = 0x00FF00;
  std::uint32_t BlueMask = 0x0000FF;
};

// Converts an X image of a 24- or 32-bit TrueColor visual into BGRX rows
// (stride width x 4). False for other depths or masks that are not 8 bits
// wide, and when `bytes` is shorter than the layout needs.
bool ConvertXPixels(const std::uint8_t *bytes, std::size_t size, int width, int height,
                    const TXPixelLayout &layout, std::uint8_t *bgrx);

// The grabber of an X11 screen: XShmGetImage through a shared memory segment
// when the server offers MIT-SHM, else XGetImage.
class TX11ScreenGrabber final : public TScreenGrabber {
public:
  enum class Method { Auto, SharedMemory, GetImage };

  // Opens a display connection of the calling thread (`display` as for
  // XOpenDisplay; nullptr: $DISPLAY). Nothing when there is no reachable X
  // server, the default visual is not 24- or 32-bit TrueColor, or
  // `SharedMemory` was asked for and MIT-SHM cannot be used.
  static std::unique_ptr<TX11ScreenGrabber>
  Open(const char *display = nullptr, Method method = Method::Auto, std::string *error = nullptr);
  ~TX11ScreenGrabber() override;
  TX11ScreenGrabber(const TX11ScreenGrabber &) = delete;
  TX11ScreenGrabber &operator=(const TX11ScreenGrabber &) = delete;

  int Width() const override;
  int Height() const override;
  bool Grab(TScreenGrab &out) override;
  // The method grabs use now (SharedMemory falls back to GetImage for good
  // when a shared grab fails).
  bool UsesSharedMemory() const;

private:
  struct Impl;
  explicit TX11ScreenGrabber(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A grabber for tests and machines without a screen: either fixed pictures
// given in turn (the last one repeats), or the deterministic moving pattern
// of Pattern().
class TFakeScreenGrabber final : public TScreenGrabber {
public:
  // The moving pattern at width x height.
  TFakeScreenGrabber(int width, int height);
  // Fixed pictures, all of one size.
  explicit TFakeScreenGrabber(std::vector<TScreenGrab> pictures);

  int Width() const override { return width_; }
  int Height() const override { return height_; }
  bool Grab(TScreenGrab &out) override;
  std::uint64_t Grabs() const { return grabs_; }

  // Frame n of the moving pattern: a smooth colour field with a 32 x 32
  // white square that moves four pixels a frame.
  static void Pattern(std::uint64_t n, int width, int height, std::uint8_t *bgrx);

private:
  int width_ = 0;
  int height_ = 0;
  std::vector<TScreenGrab> pictures_;
  std::uint64_t grabs_ = 0;
};

} // namespace zarvelin
