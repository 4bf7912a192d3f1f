#pragma once
// The skin tint: recolouring of skin pictures to the theme colour, and the
// style sheet a window takes from the same colour.
//
// A tinted pixel takes the theme colour's hue and saturation and keeps its
// own lightness, through our own HSL conversion (HSLToRGB below is not the
// textbook formula: hue ramps in steps of 4.25 per degree and saturation
// pulls each channel towards 128). Pictures and style sheets both go through
// TintColor so that a window's painted parts and its pictures agree.
//
// Colours in the settings files are 0x00BBGGRR integers (red in the lowest
// byte); ColorFromColorRef and ColorRefFromColor convert.
//
// Thread: the functions are pure and may run on any thread.
#include <cstdint>

#include <QColor>
#include <QImage>
#include <QString>

namespace zarvelin {

// The theme colour's default in client.ini (0xB8DFE7, a light sand colour).
inline constexpr std::uint32_t kDefaultThemeColorRef = 0xB8DFE7;

// 0x00BBGGRR to a colour; the high byte is ignored.
QColor ColorFromColorRef(std::uint32_t colorRef);
// A colour to 0x00BBGGRR.
std::uint32_t ColorRefFromColor(const QColor &color);

struct HslValue {
  double H = 0; // degrees, 0 <= H < 360
  double S = 0; // percent
  double L = 0; // percent
};

struct RgbValue {
  int R = 0;
  int G = 0;
  int B = 0;
  friend bool operator==(const RgbValue &, const RgbValue &) = default;
};

// Channels 0..255 to hue in degrees and saturation and lightness in percent.
HslValue RGBToHSL(int r, int g, int b);

// Our own HSL to RGB (see above). Out-of-range input (H outside [0, 360), S
// or L outside [0, 100]) gives black.
RgbValue HSLToRGB(double h, double s, double l);

// The integer nearest to `x`, a tie going to the even integer.
double RoundHalfEven(double x);

// What TintBitmap makes of one pixel: the hue and saturation of `color` with
// the lightness of `pixel`. The pixel's alpha is kept.
QColor TintColor(const QColor &pixel, const QColor &color);

// Recolours `image` in place to `color` (see TintColor). An empty image is
// left alone. The image ends up with 24 bits per pixel (QImage::Format_RGB888)
// unless it has an alpha channel, which is kept (Format_ARGB32) so that our
// drawn pictures keep their transparent parts.
void TintBitmap(QImage &image, const QColor &color);

} // namespace zarvelin
