#pragma once
// Pixels of the pictures the session tests draw and read back.
#include <QColor>
#include <QImage>

namespace zarvelin::testing {

// The colour of the pixel at (x, y).
inline QColor At(const QImage &image, int x, int y) {
  return image.pixelColor(x, y);
}

} // namespace zarvelin::testing
