/*
 * Supplies encoded video frames to a session from one of two sources: a wrapped capture control,
 * or a generated picture encoded on a thread of its own. Both end in RaiseBufferData, which calls
 * the session's handler on the capture thread while holding the handler lock. The pattern source
 * also leaves each picture in a shared state from which its preview widget paints on the UI
 * thread. Widgets belong to a Qt parent that may destroy them first, so they are reached through
 * guarded pointers and a missing one is skipped. Capture has to stop before the objects its thread
 * uses are released.
 */
#include "client/media/capture_source.h"

#include <QCoreApplication>
#include <QImage>
#include <QMetaObject>
#include <QPainter>
#include <QWidget>

#include <algorithm>
#include <chrono>

#include "controls/ostrela/ostrela_control.h"
#include "shared/media/test_pattern.h"
#include "shared/media/xvid_codec.h"

namespace zarvelin {

// ---- TCaptureSource ----

void TCaptureSource::SetSize(int width, int height) {
  if (QWidget *w = Widget()) {
    w->resize(std::max(0, width), std::max(0, height));
  }
}

void TCaptureSource::SetVisible(bool visible) {
  if (QWidget *w = Widget()) {
    w->setVisible(visible);
  }
}

void TCaptureSource::SetOnBufferData(BufferHandler handler) {
  // The mutex is not recursive and is held while a handler runs, so a handler must not call this
  // itself.
  std::lock_guard lock(handlerMu_);
  handler_ = std::move(handler);
}

void TCaptureSource::RaiseBufferData(const std::uint8_t *buffer, std::int32_t length,
                                     std::int32_t type) {
  std::lock_guard lock(handlerMu_);
  if (handler_) {
    handler_(buffer, length, type);
  }
}

// ---- TOstrelaCaptureSource ----

// The container's event sink: OnBufferData goes to the source's handler on
// the control's capture thread; the other events are not used here.
class TOstrelaCaptureSource::Sink final : public ax::IEventSink {
public:
  explicit Sink(TOstrelaCaptureSource *owner) : owner_(owner) {}
  ax::HRESULT Invoke(std::int32_t dispid, std::vector<ax::Variant> &args) override {
    // The event carries an address, a length and a type as plain numbers. An event of another
    // shape, a null address or a length of zero or less is passed over, still with S_OK.
    if (dispid == ostrela_dispid::kOnBufferData && args.size() == 3) {
      const auto *data = reinterpret_cast<const std::uint8_t *>(args[0].num);
      const auto length = static_cast<std::int32_t>(args[1].num);
      if (data != nullptr && length > 0) {
        owner_->RaiseBufferData(data, length, static_cast<std::int32_t>(args[2].num));
      }
    }
    return ax::S_OK;
  }

private:
  // Not owned. The source has to detach the sink before it goes, which its destructor does.
  TOstrelaCaptureSource *owner_;
};

TOstrelaCaptureSource::TOstrelaCaptureSource(QWidget *parent)
    : control_(new TOstrela(parent)), widget_(control_) { // Qt parenting
  Attach();
}

TOstrelaCaptureSource::TOstrelaCaptureSource(OstrelaDeps deps, QWidget *parent)
    : control_(new TOstrela(std::move(deps), parent)), widget_(control_) { // Qt parenting
  Attach();
}

// Shared by both constructors. The control is initialized before the sink is attached, and sink_
// keeps a reference of its own beside the one handed over.
void TOstrelaCaptureSource::Attach() {
  control_->Initialize();
  sink_ = std::make_shared<Sink>(this);
  control_->Advise(sink_);
}

TOstrelaCaptureSource::~TOstrelaCaptureSource() {
  // If the Qt parent has already destroyed the control, there is nothing left to stop or delete.
  if (TOstrela *c = Control()) {
    // The capture thread ends before the sink that points here goes.
    c->StopVideo();
    c->Advise(nullptr);
    delete c;
  }
}

std::int32_t TOstrelaCaptureSource::Audio() const {
  std::int32_t v = 0;
  if (TOstrela *c = Control()) {
    c->get_Audio(&v);
  }
  return v;
}

void TOstrelaCaptureSource::SetAudio(std::int32_t value) {
  if (TOstrela *c = Control()) {
    c->put_Audio(value);
  }
}

std::int32_t TOstrelaCaptureSource::BitmapWidth() const {
  std::int32_t v = 0;
  if (TOstrela *c = Control()) {
    c->get_BitmapWidth(&v);
  }
  return v;
}

void TOstrelaCaptureSource::SetBitmapWidth(std::int32_t value) {
  if (TOstrela *c = Control()) {
    // Only the upper bound is applied: 320 becomes 176, 120 stays 120, and zero or a negative
    // value passes through.
    c->put_BitmapWidth(std::min(kMaxBitmapWidth, value));
  }
}

std::int32_t TOstrelaCaptureSource::VideoIndex() const {
  std::int32_t v = 0;
  if (TOstrela *c = Control()) {
    c->get_VideoIndex(&v);
  }
  return v;
}

void TOstrelaCaptureSource::SetVideoIndex(std::int32_t value) {
  if (TOstrela *c = Control()) {
    c->put_VideoIndex(value);
  }
}

TCaptureHead TOstrelaCaptureSource::GetBitmaphead() {
  TCaptureHead head;
  ax::Variant v;
  TOstrela *c = Control();
  if (c == nullptr || c->GetBitmaphead(&v) != ax::S_OK || v.IsEmpty()) {
    return head;
  }
  head.Camera = true;
  // The number is the address of a header of kBitmapInfoHeaderSize bytes. Zero means a camera
  // without a plain header, so Camera stays true and Header empty.
  if (v.num != 0) {
    head.Header =
        ParseBitmapInfoHeader(reinterpret_cast<const std::uint8_t *>(v.num), kBitmapInfoHeaderSize);
  }
  return head;
}

void TOstrelaCaptureSource::StartVideo() {
  if (TOstrela *c = Control()) {
    c->StartVideo();
  }
}

void TOstrelaCaptureSource::StopVideo() {
  if (TOstrela *c = Control()) {
    c->StopVideo();
  }
}

QWidget *TOstrelaCaptureSource::Widget() {
  return widget_.data();
}

// ---- TPatternCaptureSource ----

// The own picture of the stand-in: the latest source picture, letter-boxed
// on black. The capture thread writes the picture into the shared state and
// asks the UI thread to repaint; it never touches the widget, which may go
// with its parent at any time.
struct TPatternCaptureSource::PreviewState {
  std::mutex mu;
  QImage image;
  QPointer<QWidget> widget; // UI thread only
};

class TPatternCaptureSource::Preview final : public QWidget {
public:
  Preview(QWidget *parent, std::shared_ptr<PreviewState> state)
      : QWidget(parent), state_(std::move(state)) {
    setObjectName(QStringLiteral("PatternPreview"));
    // This tells Qt that the widget paints all of its area itself, so paintEvent has to fill the
    // whole rectangle before it may return early.
    setAttribute(Qt::WA_OpaquePaintEvent);
    state_->widget = this;
  }

protected:
  void paintEvent(QPaintEvent *) override {
    QPainter p(this);
    p.fillRect(rect(), Qt::black);
    QImage image;
    {
      std::lock_guard lock(state_->mu);
      // QImage shares its pixels on copy, so the lock is held only briefly and the drawing happens
      // outside it.
      image = state_->image;
    }
    if (image.isNull() || width() <= 0 || height() <= 0) {
      return;
    }
    // A 176 x 144 picture in a 352 x 400 widget is scaled to 352 x 288 and drawn at x = 0, y =
    // (400 - 288) / 2 = 56.
    const QSize s = image.size().scaled(size(), Qt::KeepAspectRatio);
    p.drawImage(QRect(QPoint((width() - s.width()) / 2, (height() - s.height()) / 2), s), image);
  }

private:
  std::shared_ptr<PreviewState> state_;
};

namespace {

// Capture thread: the bottom-up BGR picture as an upright image.
QImage UprightImage(const std::vector<std::uint8_t> &bgrBottomUp, int width, int height) {
  QImage image(width, height, QImage::Format_BGR888);
  // Source rows are packed without padding, while QImage may pad its rows, hence the copy row by
  // row. For height 144, row 0 of the image comes from source row 143.
  const std::size_t row = static_cast<std::size_t>(width) * 3;
  for (int y = 0; y < height; ++y) {
    const auto *src = bgrBottomUp.data() + static_cast<std::size_t>(height - 1 - y) * row;
    std::copy(src, src + row, image.scanLine(y));
  }
  return image;
}

} // namespace

TPatternCaptureSource::TPatternCaptureSource(QWidget *parent, Millis intervalMs)
    : intervalMs_(std::max<Millis>(0, intervalMs)), previewState_(std::make_shared<PreviewState>()),
      preview_(new Preview(parent, previewState_)) {} // Qt parenting

TPatternCaptureSource::~TPatternCaptureSource() {
  // The thread uses the encoder and the locks of this object, so it is joined before any member is
  // destroyed.
  StopVideo();
  delete preview_.data();
}

void TPatternCaptureSource::SetBitmapWidth(std::int32_t value) {
  bitmapWidth_ = std::min(kMaxBitmapWidth, value);
}

std::vector<std::uint8_t> TPatternCaptureSource::Picture(int t) {
  return MovingTestPicture(kWidth, kHeight, t);
}

bool TPatternCaptureSource::EnsureEncoder() {
  // Opening is tried once. A failure is remembered, and later calls return false without another
  // attempt.
  if (!encoderTried_) {
    encoderTried_ = true;
    XvidConfig config;
    config.frame_buffer_size = 3686400; // the capture control's buffer
    config.max_key_interval = 300;
    auto encoder = std::make_unique<TZarvelinXVIDClass>(config);
    if (encoder->Open(kWidth, kHeight, 15)) {
      encoder_ = std::move(encoder);
    }
  }
  return encoder_ != nullptr;
}

TCaptureHead TPatternCaptureSource::GetBitmaphead() {
  TCaptureHead head;
  if (!EnsureEncoder()) {
    return head;
  }
  head.Camera = true;
  TBitmapInfoHeader h;
  h.biSize = kBitmapInfoHeaderSize;
  h.biWidth = kWidth;
  h.biHeight = kHeight;
  h.biPlanes = 1;
  h.biBitCount = 24;
  h.biCompression = kBiRgb;
  h.biSizeImage = kWidth * kHeight * 3;
  head.Header = h;
  return head;
}

void TPatternCaptureSource::StartVideo() {
  // Assigning to a thread object that is still joinable would terminate the process, so an earlier
  // run is joined first. That also lets stop_ be reset below without the lock.
  StopVideo();
  if (!EnsureEncoder()) {
    return;
  }
  // A fresh encoder: the first frame after a start is a key frame.
  encoder_->Open(kWidth, kHeight, 15);
  stop_ = false;
  raised_ = 0;
  thread_ = std::thread([this] { Run(); });
}

void TPatternCaptureSource::StopVideo() {
  {
    // The flag changes under the mutex so that Run cannot miss the wake-up between testing it and
    // starting to wait.
    std::lock_guard lock(stopMu_);
    stop_ = true;
  }
  stopCv_.notify_all();
  // The handler must not call StopVideo, because the capture thread cannot join itself.
  if (thread_.joinable()) {
    thread_.join();
  }
}

QWidget *TPatternCaptureSource::Widget() {
  return preview_.data();
}

// Capture thread: picture, encode, raise, wait; until StopVideo.
void TPatternCaptureSource::Run() {
  const std::shared_ptr<PreviewState> preview = previewState_;
  for (int t = 0;; ++t) {
    {
      std::lock_guard lock(stopMu_);
      if (stop_) {
        return;
      }
    }
    const std::vector<std::uint8_t> picture = Picture(t);
    XvidEncodeInput in;
    in.picture = picture.data();
    in.stride = kWidth * 3;
    in.length = picture.size();
    // Pictures 0, 30, 60 and so on are forced to be key frames; for the others the encoder
    // chooses. The flag raised below comes from the encoder, so a key frame of its own choice is
    // marked too.
    in.type = t % kKeyEvery == 0 ? XVID_TYPE_IVOP : XVID_TYPE_AUTO;
    bool key = false;
    const int length = encoder_->EncodeFrame(in, &key);
    if (length > 0) {
      RaiseBufferData(encoder_->EncodedArea(), length, key ? 1 : 0);
      ++raised_;
    }
    {
      // Converted before the lock is taken, so a paint waits only for a move.
      QImage image = UprightImage(picture, kWidth, kHeight);
      std::lock_guard lock(preview->mu);
      preview->image = std::move(image);
    }
    // The call is queued on the application object, not on the widget, whose pointer may be read
    // only on the UI thread.
    if (QCoreApplication *app = QCoreApplication::instance()) {
      QMetaObject::invokeMethod(
          app,
          [preview] {
            if (preview->widget) {
              preview->widget->update();
            }
          },
          Qt::QueuedConnection);
    }
    std::unique_lock lock(stopMu_);
    stopCv_.wait_for(lock, std::chrono::milliseconds(intervalMs_), [this] { return stop_; });
  }
}

} // namespace zarvelin
