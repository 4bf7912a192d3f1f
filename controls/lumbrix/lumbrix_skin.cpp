/*
 * Paints the control's pictures at run time, so no image files are loaded. Apart from the meter,
 * each picture starts as a vertical gradient from Filled and gets its outline and details painted
 * on top. Nothing is cached: each call builds new pixmaps. The two list functions are tied to
 * their users by position, so their order must not change.
 */
#include "controls/lumbrix/lumbrix_skin.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

namespace zarvelin::lumbrix_skin {

namespace {

// A new QPixmap has undefined contents, so the gradient has to cover the whole area before
// anything else is drawn.
QPixmap Filled(int w, int h, const QColor &top, const QColor &bottom) {
  QPixmap pm(w, h);
  QPainter p(&pm);
  QLinearGradient g(0, 0, 0, h);
  g.setColorAt(0, top);
  g.setColorAt(1, bottom);
  p.fillRect(0, 0, w, h, g);
  return pm;
}

// One toolbar state: a raised or sunk square with a glyph; `on` draws the
// glyph lit, `crossed` strikes it through.
QPixmap Tool(int glyph, bool on, bool crossed) {
  QPixmap pm = Filled(kToolSize, kToolSize, on ? QColor(120, 170, 230) : QColor(235, 240, 248),
                      on ? QColor(60, 110, 190) : QColor(190, 205, 225));
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QColor(90, 110, 140));
  p.drawRect(0, 0, kToolSize - 1, kToolSize - 1);
  const QColor ink = on ? Qt::white : QColor(40, 60, 100);
  p.setPen(QPen(ink, 1.5));
  p.setBrush(Qt::NoBrush);
  switch (glyph) {
  case 0: // video recording: a dot, red while recording
    p.setBrush(on ? QColor(230, 40, 40) : QColor(150, 40, 40));
    // 11.5 is the middle of the 23-pixel square; the other glyphs are placed by the same
    // half-pixel grid.
    p.drawEllipse(QPointF(11.5, 11.5), 5, 5);
    break;
  case 1: { // sound: a speaker
    QPainterPath path;
    path.moveTo(5, 9);
    path.lineTo(9, 9);
    path.lineTo(13, 5);
    path.lineTo(13, 18);
    path.lineTo(9, 14);
    path.lineTo(5, 14);
    path.closeSubpath();
    p.setBrush(ink);
    p.drawPath(path);
    // Arc angles are in sixteenths of a degree, counted counter-clockwise from three o'clock: -60
    // with a span of 120 opens a sound wave to the right.
    p.drawArc(QRectF(12, 7, 6, 9), -60 * 16, 120 * 16);
    break;
  }
  case 2: // picture: a screen
    p.drawRect(QRectF(4.5, 6.5, 14, 10));
    p.drawLine(QPointF(9, 18.5), QPointF(14, 18.5));
    break;
  case 3: // large window: two frames
    p.drawRect(QRectF(3.5, 3.5, 16, 16));
    p.drawRect(QRectF(7.5, 7.5, 8, 8));
    break;
  case 4: // photo: a camera
    p.drawRoundedRect(QRectF(4.5, 7.5, 14, 10), 2, 2);
    p.drawEllipse(QPointF(11.5, 12.5), 3, 3);
    break;
  default: // sound recording: a microphone
    p.drawRoundedRect(QRectF(9, 4, 5, 9), 2.5, 2.5);
    p.drawArc(QRectF(6.5, 7, 10, 9), 180 * 16, 180 * 16);
    p.drawLine(QPointF(11.5, 16), QPointF(11.5, 19));
    break;
  }
  if (crossed) {
    p.setPen(QPen(QColor(210, 30, 30), 2));
    p.drawLine(4, 19, 19, 4);
  }
  return pm;
}

} // namespace

QPixmap Skin(int height) {
  QPixmap pm = Filled(kSkinWidth, height, QColor(214, 228, 246), QColor(160, 188, 226));
  QPainter p(&pm);
  p.setPen(QColor(80, 110, 160));
  // The pen adds a pixel to a rectangle's right and bottom, so the size is one less to keep the
  // border inside. fillRect has no pen and covers exactly columns 5 to 168 and rows 21 to 142.
  p.drawRect(0, 0, kSkinWidth - 1, height - 1);
  p.fillRect(5, 21, 164, 122, QColor(60, 80, 110)); // the panel's frame
  return pm;
}

std::vector<QPixmap> ToolbarImages() {
  // Glyph numbers are not list positions: glyph 5 fills 6 and 7, glyph 3 fills 10 and 11. The
  // second of each pair is lit, except for sound and picture, where it is crossed out.
  return {Tool(0, false, false), Tool(0, true, false), Tool(1, false, false), Tool(1, false, true),
          Tool(2, true, false),  Tool(2, false, true), Tool(5, false, false), Tool(5, true, false),
          Tool(4, false, false), Tool(4, true, false), Tool(3, false, false), Tool(3, true, false)};
}

std::vector<QPixmap> ButtonImages() {
  std::vector<QPixmap> out;
  // Pressed comes first to become index 0. Its gradient runs dark to light, the reverse of the
  // released one, which makes the button look sunk.
  for (bool pressed : {true, false}) {
    QPixmap pm =
        Filled(kButtonWidth, kButtonHeight, pressed ? QColor(150, 180, 220) : QColor(245, 248, 252),
               pressed ? QColor(200, 215, 235) : QColor(200, 214, 234));
    QPainter p(&pm);
    p.setPen(QColor(90, 110, 140));
    p.drawRoundedRect(0, 0, kButtonWidth - 1, kButtonHeight - 1, 3, 3);
    out.push_back(pm);
  }
  return out;
}

QPixmap LargeWindowIcon() {
  QPixmap pm = Filled(kIconSize, kIconSize, QColor(235, 240, 248), QColor(190, 205, 225));
  QPainter p(&pm);
  p.setPen(QColor(40, 60, 100));
  p.drawRect(1, 3, 13, 10);
  p.fillRect(3, 5, 10, 7, QColor(60, 110, 190));
  return pm;
}

QPixmap Meter() {
  QPixmap pm(kMeterWidth, kToolSize);
  QPainter p(&pm);
  QLinearGradient g(0, 0, kMeterWidth, 0);
  g.setColorAt(0, QColor(40, 190, 60));
  // Yellow sits at 60 percent, about column 23 of 38, between green at the left and red at the
  // right.
  g.setColorAt(0.6, QColor(230, 210, 40));
  g.setColorAt(1, QColor(220, 40, 30));
  p.fillRect(0, 0, kMeterWidth, kToolSize, g);
  return pm;
}

} // namespace zarvelin::lumbrix_skin
