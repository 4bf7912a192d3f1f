#pragma once
// Test helpers of the chat tests that draw or read pictures: a plain picture
// of one colour, and the count of pixels near a colour.
#include <QColor>
#include <QImage>
#include <QRect>
#include <QSize>

#include <cstdlib>

namespace zarvelin::testing {

inline QImage Picture(QColor colour, QSize size) {
  QImage image(size, QImage::Format_RGB32);
  image.fill(colour);
  return image;
}

// The pixels of `area` whose red, green and blue are each within
// `tolerance` of `c`.
inline int CountNear(const QImage &image, const QRect &area, QColor c, int tolerance) {
  int n = 0;
  for (int y = area.top(); y <= area.bottom(); ++y) {
    for (int x = area.left(); x <= area.right(); ++x) {
      const QColor p = image.pixelColor(x, y);
      if (std::abs(p.red() - c.red()) <= tolerance &&
          std::abs(p.green() - c.green()) <= tolerance &&
          std::abs(p.blue() - c.blue()) <= tolerance) {
        ++n;
      }
    }
  }
  return n;
}

// The same over the whole image.
inline int CountNear(const QImage &image, QColor c, int tolerance) {
  return CountNear(image, image.rect(), c, tolerance);
}

} // namespace zarvelin::testing
