/*
 * Recolours pixels to a theme colour by swapping hue and saturation while holding lightness.
 * TintBitmap and TintColor both reduce the theme colour to an HslValue through TargetOf, then pass
 * each pixel to TintRgb, which runs RGBToHSL for the lightness and HSLToRGB for the result. No
 * state is shared between calls.
 */
#include "client/session/skin_tint.h"

#include <algorithm>
#include <cmath>

namespace zarvelin {

QColor ColorFromColorRef(std::uint32_t colorRef) {
  return QColor(static_cast<int>(colorRef & 0xFF), static_cast<int>((colorRef >> 8) & 0xFF),
                static_cast<int>((colorRef >> 16) & 0xFF));
}

std::uint32_t ColorRefFromColor(const QColor &color) {
  const QColor rgb = color.toRgb();
  return static_cast<std::uint32_t>(rgb.red()) | (static_cast<std::uint32_t>(rgb.green()) << 8) |
         (static_cast<std::uint32_t>(rgb.blue()) << 16);
}

double RoundHalfEven(double x) {
  const double down = std::floor(x);
  const double diff = x - down;
  if (diff < 0.5) {
    return down;
  }
  if (diff > 0.5) {
    return down + 1;
  }
  // A tie goes to the even neighbour: 2.5 gives 2, 3.5 gives 4.
  return std::fmod(down, 2.0) == 0 ? down : down + 1;
}

HslValue RGBToHSL(int r8, int g8, int b8) {
  const double r = r8 / 255.0;
  const double g = g8 / 255.0;
  const double b = b8 / 255.0;
  const double max = std::max({r, g, b});
  const double min = std::min({r, g, b});
  HslValue out;
  const double l = (max + min) / 2;
  double h = 0;
  double s = 0;
  if (max != min) {
    const double d = max - min;
    // Neither divisor can be zero here, since max != min rules out both black and white.
    s = l >= 0.5 ? d / (2 - max - min) : d / (max + min);
    if (max == r) {
      h = (g - b) / d;
    } else if (max == g) {
      h = (b - r) / d + 2;
    } else {
      h = (r - g) / d + 4;
    }
    h /= 6;
    // Only the red case with g < b goes negative: 255, 0, 128 gives about -0.084, which wraps to
    // about 330 degrees.
    if (h < 0) {
      h += 1;
    }
  }
  out.H = h * 360;
  out.S = s * 100;
  out.L = l * 100;
  return out;
}

RgbValue HSLToRGB(double h, double s, double l) {
  // The negated form also turns NaN into black.
  if (!(h >= 0 && h < 360) || !(s >= 0 && s <= 100) || !(l >= 0 && l <= 100)) {
    return {};
  }
  // Pure hue: each ramp rises or falls by 255/60 per degree.
  double c[3];
  if (h <= 60) {
    c[0] = 255, c[1] = RoundHalfEven(4.25 * h), c[2] = 0;
  } else if (h <= 120) {
    c[0] = RoundHalfEven(255 - 4.25 * (h - 60)), c[1] = 255, c[2] = 0;
  } else if (h <= 180) {
    c[0] = 0, c[1] = 255, c[2] = RoundHalfEven(4.25 * (h - 120));
  } else if (h <= 240) {
    c[0] = 0, c[1] = RoundHalfEven(255 - 4.25 * (h - 180)), c[2] = 255;
  } else if (h <= 300) {
    c[0] = RoundHalfEven(4.25 * (h - 240)), c[1] = 0, c[2] = 255;
  } else {
    c[0] = 255, c[1] = 0, c[2] = RoundHalfEven(255 - 4.25 * (h - 300));
  }
  // Saturation pulls every channel towards the middle grey.
  const double k = std::abs(s - 100) / 100;
  for (double &v : c) {
    v = RoundHalfEven(v - (v - 128) * k);
  }
  // Lightness moves towards black below 50 and towards white above.
  const double e = (l - 50) / 50;
  for (double &v : c) {
    if (e < 0) {
      v = RoundHalfEven(v + e * v);
    } else if (e > 0) {
      v = RoundHalfEven(v + e * (255 - v));
    }
  }
  auto channel = [](double v) { return static_cast<int>(std::clamp(v, 0.0, 255.0)); };
  return {channel(c[0]), channel(c[1]), channel(c[2])};
}

namespace {

// The target's own L is ignored, so a dark and a light theme colour of equal hue and saturation
// tint alike.
RgbValue TintRgb(int r, int g, int b, const HslValue &target) {
  return HSLToRGB(target.H, target.S, RGBToHSL(r, g, b).L);
}

HslValue TargetOf(const QColor &color) {
  const QColor rgb = color.toRgb();
  return RGBToHSL(rgb.red(), rgb.green(), rgb.blue());
}

} // namespace

QColor TintColor(const QColor &pixel, const QColor &color) {
  const QColor p = pixel.toRgb();
  const RgbValue v = TintRgb(p.red(), p.green(), p.blue(), TargetOf(color));
  return QColor(v.R, v.G, v.B, p.alpha());
}

void TintBitmap(QImage &image, const QColor &color) {
  if (image.isNull()) {
    return;
  }
  const HslValue target = TargetOf(color);
  if (image.hasAlphaChannel()) {
    // Unpremultiplied 32-bit pixels are needed: the QRgb cast relies on the size, and channels
    // scaled by alpha would yield too low a lightness.
    image.convertTo(QImage::Format_ARGB32);
    for (int y = 0; y < image.height(); ++y) {
      auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
      for (int x = 0; x < image.width(); ++x) {
        const QRgb p = line[x];
        const RgbValue v = TintRgb(qRed(p), qGreen(p), qBlue(p), target);
        line[x] = qRgba(v.R, v.G, v.B, qAlpha(p));
      }
    }
    return;
  }
  image.convertTo(QImage::Format_RGB888);
  for (int y = 0; y < image.height(); ++y) {
    // Rows are fetched one by one because QImage pads them to 4 bytes: 5 pixels take 15 bytes in a
    // 16-byte row.
    uchar *line = image.scanLine(y);
    for (int x = 0; x < image.width(); ++x) {
      uchar *p = line + 3 * x;
      const RgbValue v = TintRgb(p[0], p[1], p[2], target);
      p[0] = static_cast<uchar>(v.R);
      p[1] = static_cast<uchar>(v.G);
      p[2] = static_cast<uchar>(v.B);
    }
  }
}

} // namespace zarvelin
