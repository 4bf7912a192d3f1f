/*
 * Converts raw RGB, I420 and YUY2 frames to a QImage and paints it inside a Qt widget. SetFormat
 * comes first: it admits a header only if VideoFrameBytes gives it a size, and DrawFrame later
 * checks each buffer against that same function, so the converters may index without bounds checks
 * of their own. Format, scaling flags and control size meet in Relayout, which caches the drawing
 * size that paintEvent uses.
 */
#include "shared/media/video_disp.h"

#include <QMouseEvent>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace zarvelin {

namespace {

constexpr uint32_t kI420 = FourCC('I', '4', '2', '0');
constexpr uint32_t kI420Lower = FourCC('i', '4', '2', '0');
constexpr uint32_t kYuy2 = FourCC('Y', 'U', 'Y', '2');
constexpr uint32_t kYuy2Lower = FourCC('y', 'u', 'y', '2');

bool IsI420(uint32_t c) {
  return c == kI420 || c == kI420Lower;
}
bool IsYuy2(uint32_t c) {
  return c == kYuy2 || c == kYuy2Lower;
}

int Clamp255(int v) {
  return std::clamp(v, 0, 255);
}

// ITU-R BT.601, studio range.
QRgb YuvToRgb(int y, int u, int v) {
  // Coefficients are scaled by 256; adding 128 before the shift rounds to nearest. White (235,
  // 128, 128) gives c = 219 * 298 = 65262, and (65262 + 128) >> 8 = 255. Inputs outside the studio
  // range overshoot, hence the clamps.
  const int c = (y - 16) * 298;
  const int d = u - 128;
  const int e = v - 128;
  return qRgb(Clamp255((c + 409 * e + 128) >> 8), Clamp255((c - 100 * d - 208 * e + 128) >> 8),
              Clamp255((c + 516 * d + 128) >> 8));
}

QImage ImageFromI420(const uint8_t *bits, int w, int h) {
  QImage img(w, h, QImage::Format_RGB32);
  const uint8_t *yp = bits;
  // The planes lie back to back without padding. For 4 x 2, U starts at byte 8 and V at byte 10,
  // 12 bytes in all, which matches VideoFrameBytes.
  const uint8_t *up = yp + static_cast<size_t>(w) * h;
  const uint8_t *vp = up + static_cast<size_t>(w / 2) * (h / 2);
  for (int row = 0; row < h; ++row) {
    auto *line = reinterpret_cast<QRgb *>(img.scanLine(row));
    for (int x = 0; x < w; ++x) {
      // One chroma sample covers a 2 x 2 block, so row and column are both halved: pixel x = 3 of
      // row 1 in a 4-wide picture uses sample 1.
      const size_t ci = static_cast<size_t>(row / 2) * (w / 2) + std::min(x / 2, w / 2 - 1);
      line[x] = YuvToRgb(yp[static_cast<size_t>(row) * w + x], up[ci], vp[ci]);
    }
  }
  return img;
}

QImage ImageFromYuy2(const uint8_t *bits, int w, int h) {
  QImage img(w, h, QImage::Format_RGB32);
  for (int row = 0; row < h; ++row) {
    const uint8_t *src = bits + static_cast<size_t>(row) * w * 2;
    auto *line = reinterpret_cast<QRgb *>(img.scanLine(row));
    // Four bytes Y0 U Y1 V make two pixels sharing one chroma pair. An odd last column would stay
    // unwritten, which is why VideoFrameBytes refuses odd widths.
    for (int x = 0; x + 1 < w; x += 2) {
      const uint8_t *p = src + x * 2;
      line[x] = YuvToRgb(p[0], p[1], p[3]);
      line[x + 1] = YuvToRgb(p[2], p[1], p[3]);
    }
  }
  return img;
}

size_t DibStride(int width, int bitCount) {
  // Rounds the row's bits up to whole 32-bit words: 3 pixels of 24 bits are 72 bits, so 3 words or
  // 12 bytes, of which 9 hold pixels.
  return ((static_cast<size_t>(width) * bitCount + 31) / 32) * 4;
}

// Uncompressed 24- or 32-bit rows (blue, green, red[, unused]) to the
// painter's native format, upright. A copy: the caller reuses its buffer.
QImage ImageFromDib(const uint8_t *bits, int w, int h, int bitCount, bool bottomUp) {
  QImage img(w, h, QImage::Format_RGB32);
  const size_t stride = DibStride(w, bitCount);
  const int step = bitCount / 8;
  for (int row = 0; row < h; ++row) {
    // In a bottom-up picture of 100 rows, output row 0 reads stored row 99.
    const uint8_t *src = bits + stride * static_cast<size_t>(bottomUp ? h - 1 - row : row);
    auto *line = reinterpret_cast<QRgb *>(img.scanLine(row));
    for (int x = 0; x < w; ++x, src += step) {
      line[x] = qRgb(src[2], src[1], src[0]);
    }
  }
  return img;
}

} // namespace

QSize VideoDrawSize(int formatWidth, int formatHeight, int width, int height, bool scaleToWindow,
                    bool scaleProportional, QSize previous) {
  const int fh = std::abs(formatHeight);
  if (!scaleToWindow) {
    return QSize(formatWidth, fh);
  }
  if (!scaleProportional) {
    return QSize(width, height);
  }
  // Both heights are divisors below, so zero has to leave before the ratios are formed.
  if (fh == 0 || height == 0) {
    return previous;
  }
  const double r = static_cast<double>(formatWidth) / fh;
  const double q = static_cast<double>(width) / height;
  // nearbyint rounds halves to even under the default rounding mode.
  if (r >= q) {
    return QSize(width, static_cast<int>(std::nearbyint(width / r)));
  }
  return QSize(static_cast<int>(std::nearbyint(height * r)), height);
}

size_t VideoFrameBytes(const TBitmapInfoHeader &f) {
  const int w = f.biWidth;
  const int h = std::abs(f.biHeight);
  // The side limit also bounds the products below: the largest is 8192 * 8192 * 4 = 268435456
  // bytes, which fits a 32-bit size_t.
  if (w <= 0 || h <= 0 || w > TVideoDisp::kMaxSide || h > TVideoDisp::kMaxSide) {
    return 0;
  }
  if (f.biCompression == kBiRgb && (f.biBitCount == 24 || f.biBitCount == 32)) {
    return DibStride(w, f.biBitCount) * h;
  }
  // Only RGB may carry a negative height. The YUV converters take the first stored row as the top
  // one and halve both sides without a remainder.
  if (IsI420(f.biCompression) && f.biHeight > 0 && w % 2 == 0 && h % 2 == 0) {
    return static_cast<size_t>(w) * h * 3 / 2;
  }
  if (IsYuy2(f.biCompression) && f.biHeight > 0 && w % 2 == 0) {
    return static_cast<size_t>(w) * h * 2;
  }
  return 0;
}

TVideoDisp::TVideoDisp(QWidget *parent) : QWidget(parent) {
  format_.biWidth = 100;
  format_.biHeight = 100;
  resize(100, 75);
  // Qt no longer erases the background with this attribute, so paintEvent must cover the whole
  // rectangle itself.
  setAttribute(Qt::WA_OpaquePaintEvent);
  // Qt holds back the resize event of a hidden widget until it is shown, so the first layout is
  // computed here.
  Relayout(width(), height());
}

bool TVideoDisp::SetFormat(const TBitmapInfoHeader &header) {
  TBitmapInfoHeader f = header;
  // Overwrites the caller's value. A nonzero biSize is what HasFormat tests, so storing this copy
  // is what enables drawing.
  f.biSize = static_cast<uint32_t>(kBitmapInfoHeaderSize);
  if (VideoFrameBytes(f) == 0) {
    return false;
  }
  format_ = f;
  frame_ = QImage(); // a frame of the old format does not belong to the new one
  Relayout(width(), height());
  update();
  return true;
}

bool TVideoDisp::DrawFrame(const uint8_t *bits, size_t length, bool /*keyFrame*/) {
  if (!HasFormat() || bits == nullptr) {
    return false;
  }
  const size_t need = VideoFrameBytes(format_);
  // A longer buffer is accepted and its surplus ignored.
  if (need == 0 || length < need) {
    return false;
  }
  const int w = format_.biWidth;
  const int h = std::abs(format_.biHeight);
  QImage img;
  if (format_.biCompression == kBiRgb) {
    img = ImageFromDib(bits, w, h, format_.biBitCount, format_.biHeight > 0);
  } else if (IsI420(format_.biCompression)) {
    img = ImageFromI420(bits, w, h);
  } else {
    img = ImageFromYuy2(bits, w, h);
  }
  frame_ = std::move(img);
  update();
  return true;
}

void TVideoDisp::SetScaleToWindow(bool on) {
  if (on == scale_to_window_) {
    return;
  }
  scale_to_window_ = on;
  Relayout(width(), height());
  update();
}

void TVideoDisp::SetScaleProportional(bool on) {
  if (on == scale_proportional_) {
    return;
  }
  scale_proportional_ = on;
  Relayout(width(), height());
  update();
}

void TVideoDisp::SetColor(const QColor &color) {
  color_ = color;
  update();
}

// Passes the current size as the fallback, so a control squeezed to height zero keeps its last
// layout.
void TVideoDisp::Relayout(int width, int height) {
  draw_size_ = VideoDrawSize(format_.biWidth, format_.biHeight, width, height, scale_to_window_,
                             scale_proportional_, draw_size_);
}

void TVideoDisp::paintEvent(QPaintEvent *) {
  QPainter painter(this);
  painter.fillRect(rect(), color_);
  if (HasFormat() && !frame_.isNull() && !draw_size_.isEmpty()) {
    painter.drawImage(QRect(QPoint(0, 0), draw_size_), frame_);
  }
}

void TVideoDisp::resizeEvent(QResizeEvent *event) {
  QWidget::resizeEvent(event);
  Relayout(width(), height());
}

// Without mouse tracking, which this class does not turn on, Qt sends moves only while a button is
// held.
void TVideoDisp::mouseMoveEvent(QMouseEvent *event) {
  emit MouseMove(event->position().toPoint(), event->buttons());
}

void TVideoDisp::mousePressEvent(QMouseEvent *event) {
  emit MouseDown(event->position().toPoint(), event->button());
}

void TVideoDisp::mouseReleaseEvent(QMouseEvent *event) {
  emit MouseUp(event->position().toPoint(), event->button());
  // Qt keeps sending events to the pressed widget, so a release can arrive from outside; that one
  // gives MouseUp but no Click. Any button counts.
  if (rect().contains(event->position().toPoint())) {
    emit Click();
  }
}

// Replaces the base handler, which would call mousePressEvent. A double click therefore emits
// MouseDown, MouseUp, Click, DblClick, MouseUp, Click.
void TVideoDisp::mouseDoubleClickEvent(QMouseEvent *) {
  emit DblClick();
}

} // namespace zarvelin
