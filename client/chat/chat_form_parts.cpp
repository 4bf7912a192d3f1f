/*
 * Draws the chat window's small pictures in code and supplies helpers for labels, tool tips and
 * fonts. DrawGlyph paints vector shapes at whatever size is asked for; the panels use it for the
 * default user picture. NewLabel and PlainToolTip both make sure that text from a peer or the
 * server appears as typed and is not read as markup. The two font functions convert field by field
 * in opposite directions, with the color going through its own conversion. The functions share no
 * state and can be called in any order.
 */
#include "client/chat/chat_form_parts.h"

#include "client/chat/chat_input_edit.h"

#include <QLabel>
#include <QPainter>
#include <QPainterPath>

namespace zarvelin {

namespace chat_form {

QPixmap DrawGlyph(Glyph glyph, int size) {
  QPixmap pixmap(size, size);
  // A new pixmap's contents are undefined until filled; transparent lets the background show
  // around the shape.
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  // Shapes are drawn on a grid of 32 by 32 units. At size 80 the factor is 2.5, so the pen of 1.6
  // units comes out 4 pixels wide.
  p.scale(size / 32.0, size / 32.0);
  const QColor ink(0x2F, 0x5D, 0x8A);
  const QColor fill(0x9C, 0xC8, 0xEE);
  p.setPen(QPen(ink, 1.6));
  p.setBrush(fill);
  switch (glyph) {
  case Glyph::Camera:
    p.drawRoundedRect(QRectF(3, 10, 19, 14), 3, 3);
    p.drawPolygon(QPolygonF({QPointF(22, 15), QPointF(29, 11), QPointF(29, 23), QPointF(22, 19)}));
    p.setBrush(Qt::white);
    p.drawEllipse(QPointF(12.5, 17), 4, 4);
    break;
  case Glyph::Microphone:
    p.drawRoundedRect(QRectF(12, 4, 8, 15), 4, 4);
    p.setBrush(Qt::NoBrush);
    // Qt counts angles in sixteenths of a degree, counterclockwise from three o'clock. Starting at
    // 180 degrees and turning 180 more draws the lower half, the holder under the microphone.
    p.drawArc(QRectF(8, 9, 16, 15), 180 * 16, 180 * 16);
    p.drawLine(QPointF(16, 24), QPointF(16, 28));
    p.drawLine(QPointF(11, 28), QPointF(21, 28));
    break;
  case Glyph::File: {
    QPainterPath page;
    page.moveTo(7, 3);
    page.lineTo(19, 3);
    page.lineTo(25, 9);
    page.lineTo(25, 29);
    page.lineTo(7, 29);
    page.closeSubpath();
    p.setBrush(Qt::white);
    p.drawPath(page);
    p.drawLine(QPointF(19, 3), QPointF(19, 9));
    p.drawLine(QPointF(19, 9), QPointF(25, 9));
    p.setPen(QPen(fill.darker(130), 1.4));
    // Three text lines, at y = 14, 19 and 24.
    for (int y = 14; y <= 24; y += 5) {
      p.drawLine(QPointF(11, y), QPointF(21, y));
    }
    break;
  }
  // The three share one figure, a head and shoulders; Invite adds a green plus and HandOver an
  // orange arrow.
  case Glyph::Invite:
  case Glyph::Person:
  case Glyph::HandOver:
    p.drawEllipse(QPointF(13, 10), 5.5, 5.5);
    // The upper half of a circle, closed by a straight edge at y = 27.
    p.drawChord(QRectF(3, 17, 20, 20), 0, 180 * 16);
    if (glyph == Glyph::Invite) {
      p.setPen(QPen(QColor(0x2E, 0x9B, 0x2E), 3));
      p.drawLine(QPointF(25, 12), QPointF(25, 24));
      p.drawLine(QPointF(19, 18), QPointF(31, 18));
    } else if (glyph == Glyph::HandOver) {
      p.setPen(QPen(QColor(0xD0, 0x70, 0x10), 2.6));
      p.drawLine(QPointF(20, 18), QPointF(30, 18));
      p.drawLine(QPointF(26, 14), QPointF(30, 18));
      p.drawLine(QPointF(26, 22), QPointF(30, 18));
    }
    break;
  case Glyph::Remote:
    p.drawRect(QRectF(3, 5, 26, 17));
    p.drawLine(QPointF(16, 22), QPointF(16, 27));
    p.drawLine(QPointF(9, 27), QPointF(23, 27));
    break;
  case Glyph::ArrowLeft:
  case Glyph::ArrowRight: {
    const bool left = glyph == Glyph::ArrowLeft;
    p.setBrush(ink);
    // Without an outline the triangle keeps its exact size.
    p.setPen(Qt::NoPen);
    p.drawPolygon(left ? QPolygonF({QPointF(20, 6), QPointF(10, 16), QPointF(20, 26)})
                       : QPolygonF({QPointF(12, 6), QPointF(22, 16), QPointF(12, 26)}));
    break;
  }
  }
  return pixmap;
}

// The parent owns the label. Its width comes from the layout and not from its text, and that is
// the width TChatingForm::Wrap breaks lines to.
QLabel *NewLabel(QWidget *parent, const QString &text) {
  auto *label = new QLabel(text, parent);
  // Peer and server texts are shown as they are: rich text would load
  // pictures and follow links named by the peer.
  label->setTextFormat(Qt::PlainText);
  // Long texts are wrapped by us to the label's width; they must never widen
  // the window.
  label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  label->setMinimumWidth(0);
  return label;
}

QString PlainToolTip(const QString &text) {
  // An empty text must stay empty: Qt shows no tool tip for it, while the added tags would make it
  // count as text.
  if (text.isEmpty()) {
    return text;
  }
  // A tool tip is rich text whenever it looks like markup; escaped inside
  // an explicit rich-text block it shows the characters themselves.
  return QStringLiteral("<qt>") + text.toHtmlEscaped() + QStringLiteral("</qt>");
}

ChatFont ToChatFont(const TChatFont &font) {
  ChatFont f;
  f.Name = Q(font.Name);
  f.Size = font.Size;
  // The color is the one field whose type differs in kind; FromChatFont turns it back with the
  // opposite function.
  f.Color = QColorToChatColor(font.Color);
  f.Bold = font.Bold;
  f.Italic = font.Italic;
  f.Underline = font.Underline;
  f.StrikeOut = font.StrikeOut;
  return f;
}

TChatFont FromChatFont(const ChatFont &font) {
  TChatFont f;
  f.Name = font.Name.toStdString();
  f.Size = font.Size;
  f.Color = ChatColorToQColor(font.Color);
  f.Bold = font.Bold;
  f.Italic = font.Italic;
  f.Underline = font.Underline;
  f.StrikeOut = font.StrikeOut;
  return f;
}

} // namespace chat_form

} // namespace zarvelin
