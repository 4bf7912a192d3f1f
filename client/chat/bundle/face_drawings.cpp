/*
 * Paints small chat pictures with plain QPainter calls, in a space of about 24 by 24 units whose y
 * axis points down. DrawFace picks one of eighty drawings by number, and DrawViewPicture picks one
 * by file name and reports whether it knew the name. Both build their drawings from the shared
 * helpers above them and add shapes of their own. The painter's pen and brush are the shared
 * state: a helper leaves behind what it set, so a shape drawn directly after it must set its own
 * where they differ. Shapes cover what was drawn before them, so the order of calls is part of
 * each drawing. Both entry points save the painter on entry and restore it on exit, so the caller
 * gets its state back.
 */
#include "client/chat/bundle/face_drawings.h"

#include <QPainterPath>
#include <QtMath>

namespace zarvelin::bundle {

namespace {

// The shared palette. kInk is the default pen colour and kYellow the default head colour of the
// helpers below, so changing either recolours each drawing that passes no colour of its own.
const QColor kYellow(255, 212, 59);
const QColor kInk(90, 55, 10);
const QColor kRed(220, 40, 50);
const QColor kPink(255, 150, 170);
const QColor kBlue(60, 140, 230);
const QColor kWhite(255, 255, 255);
const QColor kGreen(70, 170, 60);

// The width is in drawing units, so outlines grow with the painter's scale. Round caps carry a
// stroke half its width past its end points: a line of width 1.4 reaches 0.7 further at both ends.
QPen Ink(double width = 1.4, QColor colour = kInk) {
  QPen pen(colour, width);
  pen.setCapStyle(Qt::RoundCap);
  pen.setJoinStyle(Qt::RoundJoin);
  return pen;
}

// A circle of radius 10 round (12, 12), which leaves 2 units free on each side for hands, horns
// and drops. It must come before the features, since its fill would cover them.
void Head(QPainter &p, QColor fill = kYellow) {
  p.setPen(Ink(1.2));
  p.setBrush(fill);
  p.drawEllipse(QRectF(2, 2, 20, 20));
}

// Leaves the painter without a pen, so an outlined shape drawn after a dot has to set a pen first.
void Dot(QPainter &p, double x, double y, double r = 1.4, QColor c = kInk) {
  p.setPen(Qt::NoPen);
  p.setBrush(c);
  p.drawEllipse(QPointF(x, y), r, r);
}

// Sets the pen but not the brush, so a fill chosen before a line still holds after it.
void Line(QPainter &p, double x1, double y1, double x2, double y2, double w = 1.4,
          QColor c = kInk) {
  p.setPen(Ink(w, c));
  p.drawLine(QPointF(x1, y1), QPointF(x2, y2));
}

// An arc through the box; angles in degrees like QPainter::drawArc.
void Arc(QPainter &p, QRectF box, double start, double span, double w = 1.4, QColor c = kInk) {
  p.setPen(Ink(w, c));
  // A brush set before an arc is lost here; a filled shape that follows must set its brush again.
  p.setBrush(Qt::NoBrush);
  // Qt counts arc angles in sixteenths of a degree, anticlockwise from three o'clock. A start of
  // 200 and a span of 140 become 3200 and 2240 and run through the bottom of the box, which makes
  // a smile.
  p.drawArc(box, qRound(start * 16), qRound(span * 16));
}

void Text(QPainter &p, QRectF box, const QString &text, QColor c, double px, bool bold = true) {
  QFont f(QStringLiteral("DejaVu Sans"));
  // The pixel size is in the painter's units and scales with the picture. The lower bound of 1 is
  // there because Qt accepts only sizes above zero.
  f.setPixelSize(qMax(1, qRound(px)));
  f.setBold(bold);
  p.setFont(f);
  p.setPen(c);
  p.drawText(box, Qt::AlignCenter, text);
}

// Starts at the lower tip, goes up the left side to the notch and down the right side back to the
// tip. With c = (12, 12) and s = 9 the tip lies at y = 20.1 and the notch at y = 8.4. The control
// points may lie outside the picture, as the curve stays inside their hull.
void Heart(QPainter &p, QPointF c, double s, QColor fill) {
  QPainterPath path;
  path.moveTo(c.x(), c.y() + s * 0.9);
  path.cubicTo(c.x() - s * 1.4, c.y() - s * 0.1, c.x() - s * 0.6, c.y() - s * 1.2, c.x(),
               c.y() - s * 0.4);
  path.cubicTo(c.x() + s * 0.6, c.y() - s * 1.2, c.x() + s * 1.4, c.y() - s * 0.1, c.x(),
               c.y() + s * 0.9);
  p.setPen(Ink(0.8, fill.darker(150)));
  p.setBrush(fill);
  p.drawPath(path);
}

void Star(QPainter &p, QPointF c, double r, QColor fill) {
  QPainterPath path;
  for (int i = 0; i < 10; ++i) {
    // Ten corners 36 degrees apart, starting at -90 degrees, which is straight up because y grows
    // downwards. Even corners lie on r and odd ones on 0.45 r: for r = 10.5 the points reach 10.5
    // and the notches 4.725.
    double a = -M_PI / 2 + i * M_PI / 5;
    double rr = i % 2 == 0 ? r : r * 0.45;
    QPointF pt(c.x() + rr * qCos(a), c.y() + rr * qSin(a));
    // The first point has to be a moveTo, because a lineTo on an empty path would draw a line from
    // (0, 0).
    if (i == 0) {
      path.moveTo(pt);
    } else {
      path.lineTo(pt);
    }
  }
  path.closeSubpath();
  p.setPen(Ink(0.8, fill.darker(160)));
  p.setBrush(fill);
  p.drawPath(path);
}

// Eyes and mouths of the round faces.
void EyesDots(QPainter &p) {
  Dot(p, 9, 10);
  Dot(p, 15, 10);
}
void EyesClosedHappy(QPainter &p) {
  // From 0 over 180 degrees is the upper half of the box, so the closed eyes arch upwards.
  Arc(p, QRectF(7, 9, 4, 3), 0, 180);
  Arc(p, QRectF(13, 9, 4, 3), 0, 180);
}
void EyesClosedFlat(QPainter &p) {
  Line(p, 7.5, 10.5, 10.5, 10.5);
  Line(p, 13.5, 10.5, 16.5, 10.5);
}
// dx and dy shift the pupils and leave the whites in place. The whites have radii 2.4 and 2.6 and
// the pupils 1.1, so a shift along one axis stays inside up to 1.3 sideways or 1.5 up and down;
// the eye roll uses exactly -1.5.
void EyesRound(QPainter &p, double dx = 0, double dy = 0) {
  p.setPen(Ink(0.9));
  p.setBrush(kWhite);
  p.drawEllipse(QPointF(9, 10), 2.4, 2.6);
  p.drawEllipse(QPointF(15, 10), 2.4, 2.6);
  Dot(p, 9 + dx, 10 + dy, 1.1);
  Dot(p, 15 + dx, 10 + dy, 1.1);
}
void MouthSmile(QPainter &p) {
  Arc(p, QRectF(7, 10, 10, 7), 200, 140);
}
void MouthFrown(QPainter &p) {
  // From 20 to 160 degrees runs over the top of the box, so the corners of the mouth hang down.
  Arc(p, QRectF(8, 15, 8, 5), 20, 140);
}
void MouthOpen(QPainter &p, QColor fill = QColor(150, 30, 30)) {
  QPainterPath path;
  path.moveTo(7, 13.5);
  path.lineTo(17, 13.5);
  // The box is centred on (12, 13.5), so angle 0 is the point (17, 13.5) where the upper lip
  // ended. The negative span runs clockwise through the bottom at y = 18 and back to the left
  // corner, giving a half disc without a stray joining line.
  path.arcTo(QRectF(7, 9, 10, 9), 0, -180);
  path.closeSubpath();
  p.setPen(Ink(1));
  p.setBrush(fill);
  p.drawPath(path);
}
// r is the vertical radius and the mouth is 0.8 of that across: r = 3 gives an opening 6 high and
// 4.8 wide.
void MouthO(QPainter &p, double r = 2) {
  p.setPen(Ink(1));
  p.setBrush(QColor(150, 30, 30));
  p.drawEllipse(QPointF(12, 16.5), r * 0.8, r);
}
void MouthFlat(QPainter &p) {
  Line(p, 9, 16, 15, 16);
}
void MouthWavy(QPainter &p) {
  QPainterPath path;
  path.moveTo(8, 16);
  path.cubicTo(9.5, 14.5, 10.5, 17.5, 12, 16);
  // The control points on both sides of (12, 16) lie on one straight line through it, so the two
  // halves of the wave join without a kink.
  path.cubicTo(13.5, 14.5, 14.5, 17.5, 16, 16);
  p.setPen(Ink(1.2));
  p.setBrush(Qt::NoBrush);
  p.drawPath(path);
}
void Blush(QPainter &p) {
  p.setPen(Qt::NoPen);
  // Partly transparent, so the head's colour shines through; the head has to be painted before it.
  p.setBrush(QColor(255, 120, 120, 170));
  p.drawEllipse(QPointF(6.5, 14), 2, 1.3);
  p.drawEllipse(QPointF(17.5, 14), 2, 1.3);
}
// (x, y) is the upper point of the drop, and the drop hangs 4 units below it.
void Tear(QPainter &p, double x, double y) {
  QPainterPath path;
  path.moveTo(x, y);
  path.cubicTo(x - 1.8, y + 2.5, x - 1.2, y + 4, x, y + 4);
  path.cubicTo(x + 1.2, y + 4, x + 1.8, y + 2.5, x, y);
  p.setPen(Ink(0.6, kBlue.darker(130)));
  p.setBrush(QColor(120, 190, 255));
  p.drawPath(path);
}
// The inner ends lie 2 units lower than the outer ones, which gives the scowl; SadBrows turns that
// slope round.
void AngryBrows(QPainter &p) {
  Line(p, 6.5, 6.5, 10.5, 8.5, 1.5);
  Line(p, 17.5, 6.5, 13.5, 8.5, 1.5);
}
void SadBrows(QPainter &p) {
  Line(p, 6.5, 8.5, 10.5, 6.5, 1.2);
  Line(p, 17.5, 8.5, 13.5, 6.5, 1.2);
}
void Tongue(QPainter &p, double x = 12) {
  p.setPen(Ink(0.8, QColor(170, 40, 60)));
  p.setBrush(QColor(240, 90, 110));
  // drawChord takes sixteenths of a degree directly, unlike Arc above. Half a turn from 180
  // degrees is the lower half of the box, so the tongue has its flat edge at y = 17.5 and ends at
  // y = 20.5.
  p.drawChord(QRectF(x - 2.5, 14.5, 5, 6), 180 * 16, 180 * 16);
}
void Spiral(QPainter &p, QPointF c) {
  QPainterPath path;
  for (int i = 0; i <= 40; ++i) {
    // Radius and angle grow together over 41 points, up to 18 radians (nearly three turns) and a
    // radius of 2.55. Two spirals 6 units apart, as the faces use them for eyes, therefore just
    // stay clear of each other.
    double a = i * 0.45;
    double r = 0.15 + i * 0.06;
    QPointF pt(c.x() + r * qCos(a), c.y() + r * qSin(a));
    if (i == 0) {
      path.moveTo(pt);
    } else {
      path.lineTo(pt);
    }
  }
  p.setPen(Ink(0.8));
  p.setBrush(Qt::NoBrush);
  p.drawPath(path);
}
void Hand(QPainter &p, QPointF c, double r = 3) {
  p.setPen(Ink(0.9));
  p.setBrush(QColor(255, 200, 120));
  p.drawEllipse(c, r, r * 0.85);
}

// Objects.
void Glass(QPainter &p, double x, double tilt) {
  // The glass is drawn round its own origin, then moved to (x, 13) and turned, with positive
  // angles clockwise. The save and restore keep that transform from reaching the next glass.
  p.save();
  p.translate(x, 13);
  p.rotate(tilt);
  QPainterPath path;
  path.moveTo(-3.5, -8);
  path.lineTo(3.5, -8);
  path.lineTo(2.5, 6);
  path.lineTo(-2.5, 6);
  path.closeSubpath();
  p.setPen(Ink(1, QColor(120, 90, 30)));
  p.setBrush(QColor(250, 190, 40));
  p.drawPath(path);
  p.setPen(Qt::NoPen);
  p.setBrush(kWhite);
  // The foam spans y = -10 to -7 and the glass begins at -8, so it has to be drawn second to cover
  // the rim.
  p.drawRoundedRect(QRectF(-4, -10, 8, 3), 1.5, 1.5);
  p.restore();
}

void Thumb(QPainter &p, bool up) {
  p.save();
  if (!up) {
    // Moving by 24 and turning by 180 degrees sends (x, y) to (24 - x, 24 - y), a half turn about
    // the picture's centre. The cuff at x = 3 to 6 thus ends up at 18 to 21.
    p.translate(24, 24);
    p.rotate(180);
  }
  p.setPen(Ink(1.1));
  p.setBrush(QColor(255, 200, 120));
  p.drawRoundedRect(QRectF(6, 11, 12, 10), 3, 3);
  p.drawRoundedRect(QRectF(8, 3, 5, 10), 2.5, 2.5);
  p.setBrush(kBlue);
  p.drawRect(QRectF(3, 11, 3, 10));
  p.restore();
}

void Rose(QPainter &p, bool wilted) {
  QColor petal = wilted ? QColor(140, 90, 90) : QColor(230, 30, 60);
  QColor stem = wilted ? QColor(130, 120, 60) : kGreen;
  p.setPen(Ink(1.4, stem));
  // drawPath fills open paths too; without this the bent stem could come out as a filled shape.
  p.setBrush(Qt::NoBrush);
  if (wilted) {
    QPainterPath path;
    path.moveTo(12, 22);
    path.cubicTo(12, 12, 14, 8, 18, 9);
    p.drawPath(path);
  } else {
    p.drawLine(QPointF(12, 22), QPointF(12, 10));
    p.setBrush(stem);
    p.drawEllipse(QRectF(12, 14, 5, 2.5));
  }
  p.save();
  if (wilted) {
    // Transforms act on points in reverse order: (12, 7), near the middle of the bloom, is first
    // moved to the origin, then turned, then put at (18, 12) by the end of the bent stem. The stem
    // is drawn before this block so that it isn't turned as well.
    p.translate(18, 12);
    p.rotate(120);
    p.translate(-12, -7);
  }
  p.setPen(Ink(0.8, petal.darker(150)));
  p.setBrush(petal);
  p.drawEllipse(QRectF(7, 2, 10, 9));
  Arc(p, QRectF(9.5, 4, 5, 4.5), 0, 300, 0.8, petal.darker(170));
  p.restore();
}

void Clock(QPainter &p) {
  p.setPen(Ink(1.4, QColor(60, 60, 80)));
  p.setBrush(kWhite);
  p.drawEllipse(QRectF(3, 3, 18, 18));
  for (int i = 0; i < 12; ++i) {
    // One tick each 30 degrees, from radius 7.5 to 8.3, inside the rim of radius 9.
    double a = i * M_PI / 6;
    Line(p, 12 + 7.5 * qCos(a), 12 + 7.5 * qSin(a), 12 + 8.3 * qCos(a), 12 + 8.3 * qSin(a), 0.8,
         QColor(60, 60, 80));
  }
  Line(p, 12, 12, 12, 6.5, 1.4, QColor(40, 40, 40));
  Line(p, 12, 12, 16, 13, 1.4, QColor(40, 40, 40));
  // Drawn last so that it covers the joint of the two hands.
  Dot(p, 12, 12, 1, kRed);
}

} // namespace

// Draws face n, for n from 1 to 80, in the 24-unit space; the caller sets position and scale
// through the painter's transform. Another number draws nothing and isn't reported. The numbers
// are the only key to the drawings, so renumbering a case changes the picture that number gives.
void DrawFace(QPainter &p, int n) {
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  switch (n) {
  case 1: // laugh
    Head(p);
    EyesClosedHappy(p);
    MouthOpen(p);
    break;
  case 2: // smile
    Head(p);
    EyesDots(p);
    MouthSmile(p);
    break;
  case 3: // kiss
    Head(p);
    EyesClosedHappy(p);
    // The arcs of the eyes left the painter without a brush, so the mouth needs both pen and brush
    // set again.
    p.setPen(Ink(0.8, kRed.darker(140)));
    p.setBrush(kRed);
    p.drawEllipse(QPointF(12, 16), 1.8, 1.4);
    Heart(p, QPointF(19, 5), 2.5, kRed);
    break;
  case 4: // hug
    Head(p);
    EyesClosedHappy(p);
    MouthSmile(p);
    Hand(p, QPointF(3, 17));
    Hand(p, QPointF(21, 17));
    break;
  case 5: // envy: starry eyes and a drop
    Head(p);
    Star(p, QPointF(9, 10), 3, QColor(255, 140, 0));
    Star(p, QPointF(15, 10), 3, QColor(255, 140, 0));
    MouthO(p, 1.6);
    Tear(p, 14.5, 17);
    break;
  case 6: // disappointed
    Head(p);
    EyesClosedFlat(p);
    SadBrows(p);
    MouthFrown(p);
    break;
  case 7: // sleepy yawn
    Head(p);
    EyesClosedFlat(p);
    MouthO(p, 3);
    break;
  case 8: // shy
    Head(p);
    EyesClosedHappy(p);
    Blush(p);
    Arc(p, QRectF(10, 13, 4, 3), 200, 140, 1.1);
    break;
  case 9: // cool
    Head(p);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(30, 30, 30));
    p.drawRoundedRect(QRectF(5.5, 8, 6, 4), 1.5, 1.5);
    p.drawRoundedRect(QRectF(12.5, 8, 6, 4), 1.5, 1.5);
    Line(p, 11, 9, 13, 9, 1, QColor(30, 30, 30));
    Arc(p, QRectF(9, 12, 8, 5), 200, 120);
    break;
  case 10: // dizzy
    Head(p, QColor(200, 230, 120));
    Spiral(p, QPointF(9, 10));
    Spiral(p, QPointF(15, 10));
    MouthWavy(p);
    break;
  case 11: // wink
    Head(p);
    Dot(p, 9, 10);
    Arc(p, QRectF(13, 9, 4, 3), 0, 180);
    MouthSmile(p);
    break;
  case 12: // tongue out
    Head(p);
    Dot(p, 9, 10);
    Line(p, 13.5, 10, 16.5, 10);
    MouthFlat(p);
    Tongue(p, 13);
    break;
  case 13: // hush
    Head(p);
    EyesDots(p);
    MouthFlat(p);
    p.setPen(Ink(0.8));
    p.setBrush(QColor(255, 200, 120));
    // The finger comes after the mouth and covers its middle, from x = 11 to 13.5.
    p.drawRoundedRect(QRectF(11, 11, 2.5, 9), 1.2, 1.2);
    break;
  case 14: // surprised
    Head(p);
    EyesRound(p);
    MouthO(p, 2.6);
    break;
  case 15: // eye roll
    Head(p);
    EyesRound(p, 0, -1.5);
    MouthFlat(p);
    break;
  case 16: // cheers
    Glass(p, 8, -15);
    Glass(p, 16, 15);
    break;
  case 17: // confused
    Head(p);
    Dot(p, 9, 10);
    p.setPen(Ink(0.9));
    p.setBrush(kWhite);
    p.drawEllipse(QPointF(15, 10), 2, 2);
    MouthWavy(p);
    break;
  case 18: // question
    Head(p, QColor(255, 230, 140));
    EyesDots(p);
    MouthFlat(p);
    Text(p, QRectF(14, 0, 10, 10), QStringLiteral("?"), kBlue, 10);
    break;
  case 19: // sleep
    Head(p);
    EyesClosedFlat(p);
    MouthO(p, 1.2);
    Text(p, QRectF(14, 0, 10, 9), QStringLiteral("z"), kBlue, 9);
    break;
  case 20: // bye
    Head(p);
    EyesClosedHappy(p);
    MouthSmile(p);
    Hand(p, QPointF(20, 7), 3.2);
    Arc(p, QRectF(16, 0, 8, 6), 30, 120, 0.8);
    break;
  case 21: // crying
    Head(p);
    EyesClosedFlat(p);
    SadBrows(p);
    MouthOpen(p);
    Tear(p, 7, 12);
    Tear(p, 17, 12);
    break;
  case 22: // annoyed
    Head(p, QColor(255, 190, 120));
    Line(p, 7.5, 9.5, 10.5, 10.5);
    Line(p, 16.5, 9.5, 13.5, 10.5);
    MouthFrown(p);
    Blush(p);
    break;
  case 23: // vomit
    Head(p, QColor(160, 210, 90));
    EyesClosedFlat(p);
    p.setPen(Ink(0.8, QColor(60, 120, 30)));
    p.setBrush(QColor(110, 200, 60));
    p.drawEllipse(QRectF(8, 14, 8, 9));
    break;
  case 24: // cursing
    Head(p, QColor(255, 160, 90));
    AngryBrows(p);
    EyesDots(p);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(40, 40, 40));
    p.drawRoundedRect(QRectF(6, 13.5, 12, 5.5), 1.5, 1.5);
    // The text box is higher than the dark bar but shares its centre at y = 16.25, so the
    // characters sit in the middle of the bar and have room to spare.
    Text(p, QRectF(6, 12.5, 12, 7.5), QStringLiteral("#!"), kWhite, 6);
    break;
  case 25: // zipped mouth
    Head(p);
    EyesDots(p);
    Line(p, 7, 16, 17, 16, 1.2);
    for (int i = 0; i < 5; ++i) {
      Line(p, 8 + i * 2, 14.8, 8 + i * 2, 17.2, 0.9);
    }
    break;
  case 26: // hit: a fist
    p.setPen(Ink(1.1));
    p.setBrush(QColor(255, 200, 120));
    p.drawRoundedRect(QRectF(5, 6, 14, 12), 4, 4);
    for (int i = 0; i < 3; ++i) {
      Line(p, 9 + i * 3.3, 6.5, 9 + i * 3.3, 11, 1);
    }
    // Line changed only the pen, so the cuff is outlined with the pen of the last knuckle line, 1
    // unit wide in kInk.
    p.setBrush(kBlue);
    p.drawRect(QRectF(8, 18, 8, 4));
    Line(p, 1, 4, 4, 7, 1.2, kRed);
    Line(p, 20, 3, 23, 1, 1.2, kRed);
    break;
  case 27: // really angry
    Head(p, QColor(240, 70, 50));
    AngryBrows(p);
    EyesDots(p);
    MouthFrown(p);
    break;
  case 28: // great
    Thumb(p, true);
    break;
  case 29: // so-so
    Thumb(p, false);
    break;
  case 30: // energy: lightning
  {
    // The braces end the path's life inside this case. C++ doesn't allow a switch to jump past an
    // initialised local into a later case label.
    QPainterPath bolt;
    bolt.moveTo(14, 1);
    bolt.lineTo(5, 13);
    bolt.lineTo(11, 13);
    bolt.lineTo(8, 23);
    bolt.lineTo(19, 9);
    bolt.lineTo(13, 9);
    bolt.closeSubpath();
    p.setPen(Ink(0.9, QColor(200, 120, 0)));
    p.setBrush(QColor(255, 220, 0));
    p.drawPath(bolt);
    break;
  }
  case 31: // broken heart
    Heart(p, QPointF(12, 12), 9, kRed);
    p.setPen(Ink(1.6, kWhite));
    // A polyline is stroked and not filled, so the crack stays a thin white zigzag over the heart.
    p.drawPolyline(QPolygonF({QPointF(12, 8), QPointF(10, 12), QPointF(14, 15), QPointF(12, 21)}));
    break;
  case 32: // heart
    Heart(p, QPointF(12, 12), 9, kRed);
    break;
  case 33: // lips
  {
    QPainterPath lips;
    lips.moveTo(3, 12);
    lips.cubicTo(7, 5, 10, 7, 12, 9);
    lips.cubicTo(14, 7, 17, 5, 21, 12);
    lips.cubicTo(17, 19, 7, 19, 3, 12);
    p.setPen(Ink(0.9, QColor(150, 0, 30)));
    p.setBrush(QColor(225, 20, 60));
    p.drawPath(lips);
    Line(p, 4, 12, 20, 12, 0.9, QColor(150, 0, 30));
    break;
  }
  case 34: // wilted rose
    Rose(p, true);
    break;
  case 35: // rose
    Rose(p, false);
    break;
  case 36: // birthday cake
    p.setPen(Ink(1));
    p.setBrush(QColor(250, 220, 230));
    p.drawRect(QRectF(4, 12, 16, 9));
    p.setBrush(QColor(200, 120, 70));
    p.drawRect(QRectF(4, 16, 16, 2));
    p.setBrush(QColor(120, 180, 255));
    p.drawRect(QRectF(11, 6, 2, 6));
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(255, 150, 0));
    // The candle stands on the cake's top edge at y = 12 and ends at y = 6, which is where the
    // flame, centred on y = 4 with a radius of 2, begins.
    p.drawEllipse(QPointF(12, 4), 1.3, 2);
    break;
  case 37: // gift
    p.setPen(Ink(1));
    p.setBrush(QColor(80, 150, 230));
    p.drawRect(QRectF(4, 9, 16, 12));
    p.setPen(Qt::NoPen);
    p.setBrush(kRed);
    p.drawRect(QRectF(10.5, 9, 3, 12));
    p.drawRect(QRectF(4, 13.5, 16, 3));
    p.setPen(Ink(1.2, kRed));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(QRectF(7, 4, 5, 5));
    p.drawEllipse(QRectF(12, 4, 5, 5));
    break;
  case 38: // apple
    p.setPen(Ink(1, QColor(140, 0, 0)));
    p.setBrush(QColor(220, 30, 30));
    p.drawEllipse(QRectF(4, 6, 16, 16));
    Line(p, 12, 7, 13, 2, 1.4, QColor(110, 70, 20));
    p.setPen(Qt::NoPen);
    p.setBrush(kGreen);
    p.drawEllipse(QRectF(13, 2, 6, 3));
    break;
  case 39: // watermelon
    p.setPen(Ink(1, QColor(30, 110, 30)));
    p.setBrush(QColor(40, 150, 50));
    p.drawChord(QRectF(2, -4, 20, 24), 180 * 16, 180 * 16);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(240, 60, 70));
    // Both chords have their box centre at y = 8, so rind and flesh share one flat upper edge. The
    // flesh is 2 units smaller at the sides and the bottom, and what remains visible is the rind.
    p.drawChord(QRectF(4, -2, 16, 20), 180 * 16, 180 * 16);
    for (int i = 0; i < 4; ++i) {
      // The remainder of i by 2 puts the seeds alternately at y = 12 and 13.
      Dot(p, 7.5 + i * 3, 12 + (i % 2), 0.8, QColor(30, 30, 30));
    }
    break;
  case 40: // coffee
    p.setPen(Ink(1));
    p.setBrush(kWhite);
    p.drawRoundedRect(QRectF(4, 9, 12, 11), 2, 2);
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(QRectF(14, 11, 6, 6));
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(110, 60, 20));
    p.drawRect(QRectF(5, 10, 10, 2.5));
    // From 90 degrees over 180 is the left half of the box, so the two wisps of steam bend the
    // same way.
    Arc(p, QRectF(7, 1, 3, 7), 90, 180, 0.9, QColor(150, 150, 150));
    Arc(p, QRectF(11, 1, 3, 7), 90, 180, 0.9, QColor(150, 150, 150));
    break;
  case 41: // football
    p.setPen(Ink(1, QColor(30, 30, 30)));
    p.setBrush(kWhite);
    p.drawEllipse(QRectF(3, 3, 18, 18));
    {
      QPolygonF penta;
      for (int i = 0; i < 5; ++i) {
        double a = -M_PI / 2 + i * 2 * M_PI / 5;
        penta << QPointF(12 + 3.5 * qCos(a), 12 + 3.5 * qSin(a));
      }
      p.setBrush(QColor(30, 30, 30));
      p.drawPolygon(penta);
      for (const QPointF &pt : penta) {
        // Each seam runs from a corner of the pentagon straight outwards to 2.5 times its distance
        // from the centre: 3.5 becomes 8.75, just short of the ball's outline at radius 9.
        Line(p, pt.x(), pt.y(), 12 + (pt.x() - 12) * 2.5, 12 + (pt.y() - 12) * 2.5, 0.9,
             QColor(30, 30, 30));
      }
    }
    break;
  case 42: // telephone
    p.setPen(Ink(1, QColor(120, 0, 0)));
    p.setBrush(QColor(220, 40, 40));
    p.drawRoundedRect(QRectF(4, 11, 16, 10), 2, 2);
    p.drawRoundedRect(QRectF(2, 5, 20, 4), 2, 2);
    p.setBrush(kWhite);
    p.drawEllipse(QRectF(9, 13, 6, 6));
    break;
  case 43: // star
    Star(p, QPointF(12, 12.5), 10.5, QColor(255, 215, 0));
    break;
  case 44: // elf
    Head(p, QColor(150, 220, 130));
    EyesRound(p);
    MouthSmile(p);
    {
      QPainterPath hat;
      hat.moveTo(5, 6);
      hat.lineTo(19, 6);
      hat.lineTo(15, -1);
      hat.closeSubpath();
      p.setPen(Ink(0.8));
      p.setBrush(kRed);
      p.drawPath(hat);
    }
    break;
  case 45: // clown
    Head(p, kWhite);
    EyesDots(p);
    MouthOpen(p, kRed);
    // The nose comes after the mouth because it reaches down to y = 15.2 and overlaps the upper
    // lip at 13.5.
    Dot(p, 12, 13, 2.2, kRed);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(255, 140, 0));
    p.drawEllipse(QRectF(0, 2, 6, 7));
    p.drawEllipse(QRectF(18, 2, 6, 7));
    break;
  case 46: // fury: steam
    Head(p, QColor(250, 110, 60));
    AngryBrows(p);
    EyesDots(p);
    MouthOpen(p, QColor(90, 0, 0));
    Arc(p, QRectF(0, 0, 4, 6), 90, 180, 1, QColor(150, 150, 150));
    // 270 degrees over 180 is the right half, the mirror of the line above, so both puffs bulge
    // away from the head.
    Arc(p, QRectF(20, 0, 4, 6), 270, 180, 1, QColor(150, 150, 150));
    break;
  case 47: // sick
    Head(p, QColor(210, 225, 170));
    EyesClosedFlat(p);
    MouthWavy(p);
    p.setPen(Ink(0.8));
    p.setBrush(kWhite);
    p.save();
    // The thermometer's origin is put at (17, 17) before the turn. After the restore the red dot
    // can use face coordinates, and it lands on the same end of the stick.
    p.translate(17, 17);
    p.rotate(-35);
    p.drawRoundedRect(QRectF(-1, -1, 8, 2), 1, 1);
    p.restore();
    Dot(p, 17, 17, 1.2, kRed);
    break;
  case 48: // cute
    Head(p, QColor(255, 220, 120));
    EyesRound(p, 0.4, 0.4);
    Dot(p, 8.3, 9.2, 0.5, kWhite);
    Dot(p, 14.3, 9.2, 0.5, kWhite);
    Blush(p);
    Arc(p, QRectF(10, 14, 4, 3), 200, 140, 1);
    break;
  case 49: // mask
    Head(p);
    EyesDots(p);
    p.setPen(Ink(0.8, QColor(120, 120, 120)));
    p.setBrush(QColor(235, 245, 250));
    p.drawRoundedRect(QRectF(6, 12.5, 12, 7), 2, 2);
    Line(p, 6, 14, 2.5, 11, 0.8, QColor(120, 120, 120));
    Line(p, 18, 14, 21.5, 11, 0.8, QColor(120, 120, 120));
    break;
  case 50: // greedy: licking
    Head(p);
    Star(p, QPointF(9, 10), 2.2, QColor(255, 140, 0));
    Star(p, QPointF(15, 10), 2.2, QColor(255, 140, 0));
    MouthSmile(p);
    Tongue(p, 15);
    break;
  case 51: // police
    Head(p);
    EyesDots(p);
    MouthFlat(p);
    p.setPen(Ink(0.8));
    p.setBrush(QColor(30, 50, 120));
    p.drawChord(QRectF(3, 0, 18, 12), 0, 180 * 16);
    // The cap's chord has its flat edge at y = 6; the brim from 5.5 to 7.5 overlaps it, so no gap
    // shows between them.
    p.drawRect(QRectF(3, 5.5, 18, 2));
    Star(p, QPointF(12, 3.5), 1.8, QColor(255, 215, 0));
    break;
  case 52: // crazy
    Head(p, QColor(255, 200, 60));
    EyesRound(p, -0.8, 0.8);
    MouthOpen(p);
    for (int i = 0; i < 5; ++i) {
      // The roots are 3 units apart and the tips 3.4, so the hairs fan out: the first goes from x
      // = 6 to 5, the last from 18 to 18.6.
      Line(p, 6 + i * 3, 3.5, 5 + i * 3.4, 0, 1.1);
    }
    break;
  case 53: // sad
    Head(p);
    EyesDots(p);
    SadBrows(p);
    MouthFrown(p);
    break;
  case 54: // sweat
    Head(p);
    EyesDots(p);
    MouthFlat(p);
    Tear(p, 19, 4);
    break;
  case 55: // thinking
    Head(p);
    Dot(p, 9, 9.5);
    Dot(p, 15, 9.5);
    Line(p, 9, 16, 14, 15, 1.2);
    Hand(p, QPointF(16, 19), 2.6);
    p.setPen(Ink(0.8));
    p.setBrush(kWhite);
    p.drawEllipse(QPointF(20, 3), 3, 2.4);
    break;
  case 56: // money eyes
    Head(p);
    // The two text boxes are centred on (9, 10) and (15, 10), the places where EyesDots puts its
    // eyes; their overlap does no harm, as they only serve to centre the signs.
    Text(p, QRectF(5, 5, 8, 10), QStringLiteral("$"), kGreen.darker(130), 9);
    Text(p, QRectF(11, 5, 8, 10), QStringLiteral("$"), kGreen.darker(130), 9);
    MouthOpen(p);
    break;
  case 57: // grin with teeth
    Head(p);
    EyesDots(p);
    p.setPen(Ink(1));
    p.setBrush(kWhite);
    p.drawRoundedRect(QRectF(6.5, 13, 11, 5), 2, 2);
    Line(p, 6.5, 15.5, 17.5, 15.5, 0.7);
    // The row of teeth is 11 wide, so a step of 2.75 splits it into four. The loop runs from 1 to
    // 3 because the rectangle's outline already draws both ends.
    for (int i = 1; i < 4; ++i) {
      Line(p, 6.5 + i * 2.75, 13, 6.5 + i * 2.75, 18, 0.7);
    }
    break;
  case 58: // turning: circling stars
    Head(p, QColor(255, 230, 150));
    Spiral(p, QPointF(9, 11));
    Spiral(p, QPointF(15, 11));
    MouthO(p, 1.5);
    // A full turn draws the whole flat ellipse, the track of the stars, which are painted over it
    // next.
    Arc(p, QRectF(3, 0, 18, 6), 0, 360, 0.8, kBlue);
    Star(p, QPointF(4, 3), 1.8, QColor(255, 200, 0));
    Star(p, QPointF(19, 2.5), 1.8, QColor(255, 200, 0));
    break;
  case 59: // heart eyes
    Head(p);
    Heart(p, QPointF(8.5, 10), 2.6, kRed);
    Heart(p, QPointF(15.5, 10), 2.6, kRed);
    MouthSmile(p);
    break;
  case 60: // pig
    p.setPen(Ink(1, QColor(200, 90, 110)));
    p.setBrush(kPink);
    p.drawEllipse(QRectF(2, 3, 20, 19));
    p.drawPolygon(QPolygonF({QPointF(3, 6), QPointF(5, 0), QPointF(9, 4)}));
    p.drawPolygon(QPolygonF({QPointF(21, 6), QPointF(19, 0), QPointF(15, 4)}));
    p.setBrush(QColor(255, 120, 150));
    p.drawEllipse(QRectF(8, 12, 8, 6));
    // The dots come last in this drawing: they take the pen away, and the head, ears and snout
    // share the one set at the top.
    Dot(p, 10.5, 15, 0.9, QColor(150, 40, 70));
    Dot(p, 13.5, 15, 0.9, QColor(150, 40, 70));
    Dot(p, 8, 9.5, 1.1);
    Dot(p, 16, 9.5, 1.1);
    break;
  case 61: // poop
    p.setPen(Ink(0.9, QColor(70, 40, 10)));
    p.setBrush(QColor(140, 90, 40));
    // The heap is stacked from the bottom upwards, each layer overlapping the upper edge of the
    // one below.
    p.drawEllipse(QRectF(3, 15, 18, 7));
    p.drawEllipse(QRectF(5, 10, 14, 7));
    p.drawEllipse(QRectF(8, 5, 8, 6));
    p.drawPolygon(QPolygonF({QPointF(11, 6), QPointF(14, 1), QPointF(14, 6)}));
    Dot(p, 10, 13, 1, kWhite);
    Dot(p, 14, 13, 1, kWhite);
    break;
  case 62: // moon
  {
    QPainterPath moon;
    moon.addEllipse(QRectF(3, 2, 19, 19));
    QPainterPath cut;
    cut.addEllipse(QRectF(9, 0, 17, 17));
    p.setPen(Ink(0.9, QColor(190, 150, 0)));
    p.setBrush(QColor(255, 225, 80));
    // Cutting one circle out of the other leaves a true crescent: the background shows in the gap,
    // and the outline follows the inner curve too.
    p.drawPath(moon.subtracted(cut));
    break;
  }
  case 63: // music
    p.setPen(Ink(1.5, QColor(40, 40, 150)));
    p.drawLine(QPointF(9, 18), QPointF(9, 4));
    p.drawLine(QPointF(19, 16), QPointF(19, 2));
    p.drawLine(QPointF(9, 4), QPointF(19, 2));
    p.drawLine(QPointF(9, 7), QPointF(19, 5));
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(40, 40, 150));
    p.drawEllipse(QPointF(6.5, 18.5), 3, 2.3);
    p.drawEllipse(QPointF(16.5, 16.5), 3, 2.3);
    break;
  case 64: // rice bowl
    p.setPen(Ink(1));
    p.setBrush(kWhite);
    p.drawEllipse(QRectF(5, 7, 14, 7));
    p.setBrush(QColor(70, 130, 200));
    // The bowl is the lower half of its box, from y = 11.5 down, and hides the lower part of the
    // rice drawn before it.
    p.drawChord(QRectF(3, 2, 18, 19), 180 * 16, 180 * 16);
    Line(p, 8, 10, 20, 1, 1.1, QColor(150, 100, 40));
    Line(p, 10, 10, 22, 3, 1.1, QColor(150, 100, 40));
    break;
  case 65: // prank: devil
    Head(p, QColor(200, 60, 200));
    p.setPen(Ink(0.8));
    p.setBrush(kRed);
    p.drawPolygon(QPolygonF({QPointF(4, 7), QPointF(3, 0), QPointF(9, 4)}));
    p.drawPolygon(QPolygonF({QPointF(20, 7), QPointF(21, 0), QPointF(15, 4)}));
    AngryBrows(p);
    EyesDots(p);
    MouthSmile(p);
    break;
  case 66: // snicker
    Head(p);
    Line(p, 7.5, 10, 10.5, 9, 1.2);
    Line(p, 16.5, 10, 13.5, 9, 1.2);
    // The hand takes the place of the mouth, which is why no mouth is drawn here.
    Hand(p, QPointF(12, 16.5), 3.3);
    break;
  case 67: // rain
    p.setPen(Ink(0.9, QColor(110, 120, 140)));
    p.setBrush(QColor(180, 190, 210));
    p.drawEllipse(QRectF(3, 5, 10, 8));
    p.drawEllipse(QRectF(8, 2, 11, 10));
    p.drawRoundedRect(QRectF(3, 8, 18, 6), 3, 3);
    for (int i = 0; i < 4; ++i) {
      Line(p, 6 + i * 4, 16, 5 + i * 4, 20 + (i % 2), 1.2, kBlue);
    }
    break;
  case 68: // cat
    p.setPen(Ink(1, QColor(120, 80, 20)));
    p.setBrush(QColor(250, 170, 70));
    // The ears come before the head, so that the head hides their lower edges.
    p.drawPolygon(QPolygonF({QPointF(3, 10), QPointF(4, 1), QPointF(10, 6)}));
    p.drawPolygon(QPolygonF({QPointF(21, 10), QPointF(20, 1), QPointF(14, 6)}));
    p.drawEllipse(QRectF(2, 4, 20, 18));
    Dot(p, 8.5, 12, 1.3);
    Dot(p, 15.5, 12, 1.3);
    Dot(p, 12, 15, 0.9, kPink.darker(130));
    Line(p, 3, 15, 8, 15.5, 0.7);
    Line(p, 21, 15, 16, 15.5, 0.7);
    // The two lower half arcs meet at (12, 15.75), just under the nose, and form the muzzle.
    Arc(p, QRectF(9.5, 14.5, 2.5, 2.5), 180, 180, 0.8);
    Arc(p, QRectF(12, 14.5, 2.5, 2.5), 180, 180, 0.8);
    break;
  case 69: // dog
    p.setPen(Ink(1, QColor(90, 60, 30)));
    p.setBrush(QColor(210, 170, 120));
    p.drawEllipse(QRectF(4, 3, 16, 18));
    p.setBrush(QColor(130, 80, 40));
    p.drawEllipse(QRectF(0, 4, 6, 12));
    p.drawEllipse(QRectF(18, 4, 6, 12));
    Dot(p, 9, 10, 1.3);
    Dot(p, 15, 10, 1.3);
    p.setBrush(QColor(40, 30, 20));
    // The eyes left no pen set, so the nose has no outline.
    p.drawEllipse(QRectF(10, 13, 4, 3));
    Tongue(p, 12);
    break;
  case 70: // skull
    p.setPen(Ink(1, QColor(90, 90, 90)));
    p.setBrush(QColor(240, 240, 235));
    p.drawEllipse(QRectF(3, 2, 18, 16));
    p.drawRoundedRect(QRectF(7, 14, 10, 7), 2, 2);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(40, 40, 40));
    p.drawEllipse(QRectF(6.5, 8, 4.5, 4.5));
    p.drawEllipse(QRectF(13, 8, 4.5, 4.5));
    p.drawPolygon(QPolygonF({QPointF(12, 13), QPointF(11, 15), QPointF(13, 15)}));
    for (int i = 0; i < 3; ++i) {
      Line(p, 9.5 + i * 2.5, 17.5, 9.5 + i * 2.5, 20.5, 0.8, QColor(90, 90, 90));
    }
    break;
  case 71: // nerd: glasses and teeth
    Head(p);
    p.setPen(Ink(1.2, QColor(30, 30, 30)));
    p.setBrush(kWhite);
    p.drawEllipse(QPointF(8.5, 10), 3, 3);
    p.drawEllipse(QPointF(15.5, 10), 3, 3);
    // The lenses of radius 3 end at x = 11.5 and begin again at 12.5; the bridge fills exactly
    // that gap.
    Line(p, 11.5, 10, 12.5, 10, 1.2, QColor(30, 30, 30));
    Dot(p, 8.5, 10, 1);
    Dot(p, 15.5, 10, 1);
    MouthSmile(p);
    p.setPen(Ink(0.6));
    p.setBrush(kWhite);
    p.drawRect(QRectF(10.5, 16, 3, 2.5));
    break;
  case 72: // sun
    for (int i = 0; i < 8; ++i) {
      double a = i * M_PI / 4;
      // Eight rays 45 degrees apart from radius 7 to 11; the disc has radius 6, so a narrow gap
      // stays between them.
      Line(p, 12 + 7 * qCos(a), 12 + 7 * qSin(a), 12 + 11 * qCos(a), 12 + 11 * qSin(a), 1.6,
           QColor(255, 150, 0));
    }
    p.setPen(Ink(0.9, QColor(230, 120, 0)));
    p.setBrush(QColor(255, 200, 0));
    p.drawEllipse(QPointF(12, 12), 6, 6);
    break;
  case 73: // mail
    p.setPen(Ink(1, QColor(90, 90, 120)));
    p.setBrush(kWhite);
    p.drawRect(QRectF(2, 6, 20, 13));
    p.drawPolyline(QPolygonF({QPointF(2, 6), QPointF(12, 14), QPointF(22, 6)}));
    Heart(p, QPointF(18, 15.5), 1.8, kRed);
    break;
  case 74: // boy
    Head(p, QColor(255, 215, 170));
    EyesDots(p);
    MouthSmile(p);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(60, 40, 20));
    // The chord runs from 10 to 170 degrees rather than over the full half, which puts the fringe
    // at about y = 6.8, clear of the eyes.
    p.drawChord(QRectF(2, 1, 20, 14), 10 * 16, 160 * 16);
    break;
  case 75: // girl
    Head(p, QColor(255, 215, 170));
    EyesDots(p);
    MouthSmile(p);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(60, 40, 20));
    p.drawChord(QRectF(2, 1, 20, 14), 10 * 16, 160 * 16);
    p.drawEllipse(QRectF(0, 6, 4, 9));
    p.drawEllipse(QRectF(20, 6, 4, 9));
    Dot(p, 2, 6, 1.5, kRed);
    Dot(p, 22, 6, 1.5, kRed);
    Blush(p);
    break;
  case 76: // television
    p.setPen(Ink(1));
    p.setBrush(QColor(120, 80, 50));
    p.drawRoundedRect(QRectF(2, 6, 20, 15), 2, 2);
    p.setBrush(QColor(120, 200, 240));
    p.drawRoundedRect(QRectF(4, 8, 13, 11), 1.5, 1.5);
    Line(p, 8, 6, 5, 1, 1);
    Line(p, 12, 6, 16, 1, 1);
    Dot(p, 19.5, 10, 1, QColor(230, 230, 230));
    Dot(p, 19.5, 14, 1, QColor(230, 230, 230));
    break;
  case 77: // umbrella
    p.setPen(Ink(0.9, QColor(120, 0, 80)));
    p.setBrush(QColor(200, 60, 160));
    p.drawChord(QRectF(2, 3, 20, 16), 0, 180 * 16);
    Line(p, 12, 11, 12, 20, 1.4, QColor(60, 60, 60));
    // The hook's arc starts at (12, 20), the foot of the pole, and passes below to (16, 20).
    Arc(p, QRectF(12, 18, 4, 4), 180, 180, 1.4, QColor(60, 60, 60));
    break;
  case 78: // film
    p.setPen(Ink(1, QColor(20, 20, 20)));
    p.setBrush(QColor(50, 50, 50));
    p.drawRect(QRectF(2, 9, 20, 12));
    p.save();
    // The origin moves to the board's upper left corner before the turn, so the clapper swings
    // about that corner as a hinge and its right end rises.
    p.translate(2, 9);
    p.rotate(-18);
    p.setBrush(kWhite);
    p.drawRect(QRectF(0, -4, 20, 4));
    for (int i = 0; i < 4; ++i) {
      p.setBrush(QColor(30, 30, 30));
      // Each stripe leans 2 units to the right and is 3 wide, at steps of 5; the last one ends at
      // x = 20, the clapper's right edge.
      p.drawPolygon(QPolygonF({QPointF(2 + i * 5, -4), QPointF(5 + i * 5, -4),
                               QPointF(3 + i * 5, 0), QPointF(0 + i * 5, 0)}));
    }
    p.restore();
    // Drawn after the restore, so the sign stays upright on the board.
    Text(p, QRectF(2, 10, 20, 10), QStringLiteral("▶"), kWhite, 8);
    break;
  case 79: // clock
    Clock(p);
    break;
  case 80: // bulb
    p.setPen(Ink(0.9, QColor(190, 150, 0)));
    p.setBrush(QColor(255, 240, 120));
    p.drawEllipse(QRectF(5, 1, 14, 14));
    p.setBrush(QColor(160, 160, 170));
    p.drawRect(QRectF(9, 14, 6, 5));
    Line(p, 9, 16, 15, 16, 0.8, QColor(90, 90, 90));
    Line(p, 9, 18, 15, 18, 0.8, QColor(90, 90, 90));
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(90, 90, 90));
    p.drawRect(QRectF(10.5, 19, 3, 2));
    Arc(p, QRectF(9, 5, 6, 6), 200, 140, 0.8, QColor(230, 140, 0));
    break;
  default:
    break;
  }
  p.restore();
}

// Draws the still picture for a name and returns true; for an unknown name it draws nothing and
// returns false. The comparison is exact, including upper and lower case. The lambdas hold the
// base pictures, so that the "Close" names can reuse them with a cross on top.
bool DrawViewPicture(QPainter &p, const QString &name) {
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  bool known = true;
  auto cross = [&p] {
    // The cross fills the lower right part, from 14 to 22 both ways, and must follow the base
    // picture to be seen.
    Line(p, 14, 14, 22, 22, 2.4, QColor(200, 0, 0));
    Line(p, 22, 14, 14, 22, 2.4, QColor(200, 0, 0));
  };
  auto camera = [&p] {
    p.setPen(Ink(1, QColor(30, 60, 110)));
    p.setBrush(QColor(70, 130, 210));
    p.drawRoundedRect(QRectF(1, 7, 15, 11), 2, 2);
    p.drawPolygon(QPolygonF({QPointF(16, 11), QPointF(23, 7), QPointF(23, 18), QPointF(16, 14)}));
    p.setBrush(kWhite);
    p.drawEllipse(QRectF(5, 9.5, 6, 6));
  };
  auto speaker = [&p] {
    p.setPen(Ink(1, QColor(30, 90, 30)));
    p.setBrush(QColor(80, 180, 80));
    p.drawPolygon(QPolygonF({QPointF(2, 9), QPointF(7, 9), QPointF(13, 3), QPointF(13, 21),
                             QPointF(7, 15), QPointF(2, 15)}));
    // From -60 over 120 degrees lies evenly about three o'clock, so both sound waves open to the
    // right of the horn.
    Arc(p, QRectF(12, 7, 6, 10), -60, 120, 1.5, QColor(30, 90, 30));
    Arc(p, QRectF(12, 3, 10, 18), -60, 120, 1.5, QColor(30, 90, 30));
  };
  auto document = [&p] {
    QPainterPath page;
    page.moveTo(4, 1);
    page.lineTo(15, 1);
    page.lineTo(20, 6);
    page.lineTo(20, 23);
    page.lineTo(4, 23);
    page.closeSubpath();
    p.setPen(Ink(1, QColor(80, 80, 110)));
    p.setBrush(kWhite);
    p.drawPath(page);
    p.setBrush(QColor(210, 210, 230));
    // The page's outline cuts its corner from (15, 1) to (20, 6); this triangle lies on the inner
    // side of that cut as the turned-down corner.
    p.drawPolygon(QPolygonF({QPointF(15, 1), QPointF(15, 6), QPointF(20, 6)}));
    for (int i = 0; i < 4; ++i) {
      Line(p, 7, 10 + i * 3, 17, 10 + i * 3, 1, QColor(120, 150, 200));
    }
  };
  if (name == u"progress.gif") {
    // An hourglass: the picture waits here until the file has arrived.
    p.setPen(Ink(1.2, QColor(90, 60, 20)));
    p.setBrush(QColor(240, 230, 200));
    // The outline goes through (12, 12) twice, so a single polygon forms both bulbs, joined at the
    // waist.
    p.drawPolygon(QPolygonF({QPointF(5, 2), QPointF(19, 2), QPointF(12, 12), QPointF(19, 22),
                             QPointF(5, 22), QPointF(12, 12)}));
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(230, 170, 40));
    p.drawPolygon(QPolygonF({QPointF(8, 6), QPointF(16, 6), QPointF(12, 11)}));
    p.drawPolygon(QPolygonF({QPointF(12, 16), QPointF(17, 21), QPointF(7, 21)}));
    Line(p, 3, 2, 21, 2, 2, QColor(90, 60, 20));
    Line(p, 3, 22, 21, 22, 2, QColor(90, 60, 20));
  } else if (name == u"Video.gif") {
    camera();
  } else if (name == u"VideoClose.gif") {
    camera();
    cross();
  } else if (name == u"Audio.gif") {
    speaker();
  } else if (name == u"AudioClose.gif") {
    speaker();
    cross();
  } else if (name == u"File.gif") {
    document();
  } else if (name == u"FileClose.gif") {
    document();
    cross();
  } else {
    known = false;
  }
  // All branches meet here, so the painter is restored for an unknown name as well.
  p.restore();
  return known;
}

} // namespace zarvelin::bundle
