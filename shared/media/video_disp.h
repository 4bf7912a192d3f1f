#pragma once
// A widget that shows uncompressed frames of a set picture format, drawn
// from its top left corner at the size its scaling properties give.
//
// The widget keeps the last frame it was handed and paints it in
// paintEvent; owners that want a steady picture hand frames in again from
// a timer, as before. The layout (the drawing size) is a pure computation,
// VideoDrawSize, so it is tested without a screen.
//
// Thread: UI thread only.
#include <QColor>
#include <QImage>
#include <QSize>
#include <QWidget>

#include <cstddef>
#include <cstdint>

#include "shared/media/bitmap_info_header.h"

namespace zarvelin {

// The drawing size for a picture of formatWidth x formatHeight (rows count
// as a height whatever their order) in a control of width x height:
// - ScaleToWindow false: the picture's own size (clipped by the control);
// - ScaleToWindow true, ScaleProportional false: the control's size;
// - both true: the largest size of the picture's aspect that fits, rounded
//   to the nearest integer, halves to even.
// A zero height of the picture or the control keeps `previous`.
QSize VideoDrawSize(int formatWidth, int formatHeight, int width, int height, bool scaleToWindow,
                    bool scaleProportional, QSize previous);

// Bytes a whole frame of the format occupies (rows of 24/32-bit pictures
// padded to 4 bytes); 0 for a format the widget cannot draw.
size_t VideoFrameBytes(const TBitmapInfoHeader &format);

class TVideoDisp : public QWidget {
  Q_OBJECT
  Q_PROPERTY(bool ScaleToWindow READ ScaleToWindow WRITE SetScaleToWindow)
  Q_PROPERTY(int StreamRate READ StreamRate WRITE SetStreamRate)
  Q_PROPERTY(bool ScaleProportional READ ScaleProportional WRITE SetScaleProportional)
  Q_PROPERTY(QColor Color READ Color WRITE SetColor)

public:
  explicit TVideoDisp(QWidget *parent = nullptr);

  // Takes the picture format and recomputes the layout. False (format
  // unchanged) for sizes outside 1..kMaxSide or a format that cannot be
  // drawn: 24- or 32-bit uncompressed, I420 or YUY2.
  bool SetFormat(const TBitmapInfoHeader &header);
  const TBitmapInfoHeader &Format() const { return format_; }
  bool HasFormat() const { return format_.biSize != 0; }

  // Shows one frame of the set format. False, and nothing changes, before a
  // format is set or when `length` is short of a whole frame. The key-frame
  // flag does not change how a frame is drawn.
  bool DrawFrame(const uint8_t *bits, size_t length, bool keyFrame);

  bool ScaleToWindow() const { return scale_to_window_; }
  void SetScaleToWindow(bool on);
  bool ScaleProportional() const { return scale_proportional_; }
  void SetScaleProportional(bool on);
  // Microseconds per frame; stored only (66667: 15 frames per second).
  int StreamRate() const { return stream_rate_; }
  void SetStreamRate(int rate) { stream_rate_ = rate; }
  QColor Color() const { return color_; }
  void SetColor(const QColor &color);

  QSize DrawSize() const { return draw_size_; }
  // The last frame as handed in, upright; null before the first.
  const QImage &LastFrame() const { return frame_; }

  static constexpr int kMaxSide = 8192;

signals:
  void MouseMove(QPoint pos, Qt::MouseButtons buttons);
  void MouseDown(QPoint pos, Qt::MouseButton button);
  void MouseUp(QPoint pos, Qt::MouseButton button);
  void Click();
  void DblClick();

protected:
  void paintEvent(QPaintEvent *event) override;
  void resizeEvent(QResizeEvent *event) override;
  void mouseMoveEvent(QMouseEvent *event) override;
  void mousePressEvent(QMouseEvent *event) override;
  void mouseReleaseEvent(QMouseEvent *event) override;
  void mouseDoubleClickEvent(QMouseEvent *event) override;

private:
  void Relayout(int width, int height);

  TBitmapInfoHeader format_;
  QSize draw_size_;
  int stream_rate_ = 66667;
  bool scale_to_window_ = false;
  bool scale_proportional_ = false;
  QColor color_ = Qt::black;
  QImage frame_;
};

} // namespace zarvelin
