/*
 * Puts the capture core behind a control that can be called both through typed methods and by
 * dispatch id. InvokeOwn leads late-bound calls into the same accessors, which forward to the
 * core. In the other direction the core's callbacks are packed into Variant arguments and fired as
 * events, while preview frames go to the child video window. That window takes frames on the
 * capture thread and paints on the control's thread, with one mutex-guarded image between them.
 * The core keeps raw pointers to the dispatcher and the window, so it must be destroyed before
 * both.
 */
#include "controls/ostrela/ostrela_control.h"

#include <QMetaObject>
#include <QPainter>
#include <QPointer>

#include "shared/deaudio/audio_device.h"

namespace zarvelin {

using namespace ax;

// The tables are built once, on the first call, and shared by all instances. InvokeOwn reads
// args[0].num for a property put, so each put row has to declare its one numeric argument.
const ControlTables &OstrelaTables() {
  using K = InvokeKind;
  using ostrela_dispid::kAudio, ostrela_dispid::kBitmapWidth, ostrela_dispid::kVideoIndex;
  // Rows stand in method-table order, not in id order: GetBitmaphead has the lowest id, 217, but
  // is the fifth row.
  static const ControlTables tables(
      {
          {ostrela_dispid::kStartVideo, "StartVideo", K::Method, VarType::Empty, {}},
          {ostrela_dispid::kStopVideo, "StopVideo", K::Method, VarType::Empty, {}},
          {kVideoIndex, "VideoIndex", K::PropertyGet, VarType::I4, {}},
          {kVideoIndex, "VideoIndex", K::PropertyPut, VarType::Empty, {{"Value", VarType::I4}}},
          {ostrela_dispid::kGetBitmaphead,
           "GetBitmaphead",
           K::Method,
           VarType::Any,
           {},
           false,
           kPictureHeaderBytes},
          {kBitmapWidth, "BitmapWidth", K::PropertyGet, VarType::I4, {}},
          {kBitmapWidth, "BitmapWidth", K::PropertyPut, VarType::Empty, {{"Value", VarType::I4}}},
          {kAudio, "Audio", K::PropertyGet, VarType::I4, {}},
          {kAudio, "Audio", K::PropertyPut, VarType::Empty, {{"Value", VarType::I4}}},
          {ostrela_dispid::kVideoActivex, "VideoActivex", K::PropertyGet, VarType::Any, {}},
          {ostrela_dispid::kDestroyActive, "DestroyActive", K::Method, VarType::Empty, {}},
      },
      {
          {ostrela_dispid::kOnBufferData,
           "OnBufferData",
           {{"VideoBuffer", VarType::IntPtr, false, kBytesInNextArg},
            {"VideoBufferLen", VarType::I4},
            {"_Type", VarType::I4}}},
          {ostrela_dispid::kOnAudioData,
           "OnAudioData",
           {{"AudioBuffer", VarType::IntPtr, false, kBytesInNextArg}, {"BufferLen", VarType::I4}}},
          {ostrela_dispid::kOnBitmapHead,
           "OnBitmapHead",
           {{"BitmapHeadP", VarType::IntPtr, false, kPictureHeaderBytes}}},
      });
  return tables;
}

const ControlClassEntry &OstrelaClass() {
  return *FindClassByName("Ostrela");
}

OstrelaVideoWindow::OstrelaVideoWindow(QWidget *parent) : QWidget(parent) {
  setObjectName("DSVideoWindowEx21");
  // With this attribute Qt does not clear the background before painting, so paintEvent has to
  // cover every pixel itself; its black fill does that.
  setAttribute(Qt::WA_OpaquePaintEvent);
}

// Runs on the capture thread. The QImage constructor only wraps the camera's buffer, so copy()
// takes the pixels while the frame is still valid. The copy is made before locking, which keeps
// the painter from waiting for more than a move.
void OstrelaVideoWindow::SetFrame(const CameraFrame &frame) {
  // Qt's BGR888 is the byte order B, G, R.
  QImage copy =
      QImage(frame.data, frame.width, frame.height, frame.stride, QImage::Format_BGR888).copy();
  {
    std::lock_guard lock(mu_);
    frame_ = std::move(copy);
  }
  // Widgets may be updated only on their own thread, so the repaint is queued to it instead of
  // being called from here.
  QMetaObject::invokeMethod(this, qOverload<>(&QWidget::update), Qt::QueuedConnection);
}

// The returned QImage shares its pixels with frame_, so the copy under the lock is cheap. A later
// SetFrame replaces frame_ and leaves the pixels held by the caller as they are.
QImage OstrelaVideoWindow::Frame() const {
  std::lock_guard lock(mu_);
  return frame_;
}

void OstrelaVideoWindow::paintEvent(QPaintEvent *) {
  QPainter p(this);
  p.fillRect(rect(), Qt::black);
  QImage img = Frame();
  if (img.isNull() || width() <= 0 || height() <= 0)
    return;
  // A 320 x 240 picture in a 252 x 175 window is limited by the height: the width becomes 175 *
  // 320 / 240 = 233, and the target starts at x = (252 - 233) / 2 = 9, y = 0.
  QSize s = img.size().scaled(size(), Qt::KeepAspectRatio);
  QRect target(QPoint((width() - s.width()) / 2, (height() - s.height()) / 2), s);
  p.drawImage(target, img);
}

namespace {

// The dispatcher stays null here, which makes the constructor create one of its own.
OstrelaDeps DefaultDeps() {
  OstrelaDeps d;
  d.camera = &DefaultCameraBackend();
  d.audio = &DefaultAudioBackend();
  d.clock = &SystemClock();
  d.makeEncoder = [] { return MakeXvidCaptureEncoder(); };
  return d;
}

} // namespace

TOstrela::TOstrela(QWidget *parent) : TOstrela(DefaultDeps(), parent) {}

TOstrela::TOstrela(OstrelaDeps deps, QWidget *parent)
    : TActiveFormImpl(OstrelaClass(), OstrelaTables(), parent) {
  video_ = new OstrelaVideoWindow(this);
  FillWithVideoView(video_);
  if (deps.dispatcher == nullptr) {
    ownDispatcher_ = std::make_unique<QtUiDispatcher>();
    deps.dispatcher = ownDispatcher_.get();
  }
  // The core reads the clock for each grabbed frame, so a missing one is filled in before the deps
  // are moved away.
  if (deps.clock == nullptr)
    deps.clock = &SystemClock();
  OstrelaEvents events;
  events.onBufferData = [this](const std::uint8_t *data, std::int32_t length, std::int32_t type) {
    // The order must match the event's row in OstrelaTables: the address first, then its byte
    // length, since the row describes the buffer's size by the argument that follows it.
    std::vector<Variant> args{Variant::Pointer(data), Variant::I4(length), Variant::I4(type)};
    Fire(ostrela_dispid::kOnBufferData, args);
  };
  events.onAudioData = [this](const std::uint8_t *data, std::int32_t length) {
    std::vector<Variant> args{Variant::Pointer(data), Variant::I4(length)};
    Fire(ostrela_dispid::kOnAudioData, args);
  };
  events.onBitmapHead = [this](const std::uint8_t *header) {
    std::vector<Variant> args{Variant::Pointer(header)};
    Fire(ostrela_dispid::kOnBitmapHead, args);
  };
  // The preview callback captures the window pointer and not the control, so the capture thread
  // reaches the widget through SetFrame alone.
  OstrelaVideoWindow *video = video_;
  events.onPreview = [video](const CameraFrame &frame) { video->SetFrame(frame); };
  core_ = std::make_unique<OstrelaCore>(std::move(deps), std::move(events));
}

TOstrela::~TOstrela() {
  // The capture thread touches the video window: it ends first.
  core_.reset();
  // The core posts to this dispatcher through a raw pointer, so it is stopped only after the core
  // is gone. An injected dispatcher belongs to its owner and keeps running.
  if (ownDispatcher_)
    ownDispatcher_->Stop();
}

HRESULT TOstrela::StartVideo() {
  return Guarded([&] { core_->StartVideo(); });
}
HRESULT TOstrela::StopVideo() {
  return Guarded([&] { core_->StopVideo(); });
}
HRESULT TOstrela::get_VideoIndex(std::int32_t *v) {
  return Get(v, [&] { return core_->VideoIndex(); });
}
HRESULT TOstrela::put_VideoIndex(std::int32_t v) {
  return Guarded([&] { core_->SetVideoIndex(v); });
}
// Two kinds of nothing stay apart here: nullopt leaves an empty Variant, while an optional that
// holds a null pointer becomes a Pointer variant of 0. Testing *h instead of h would merge them.
HRESULT TOstrela::GetBitmaphead(Variant *result) {
  if (result == nullptr)
    return E_POINTER;
  return Guarded([&] {
    auto h = core_->GetBitmaphead();
    *result = h ? Variant::Pointer(*h) : Variant{};
  });
}
HRESULT TOstrela::get_BitmapWidth(std::int32_t *v) {
  return Get(v, [&] { return core_->BitmapWidth(); });
}
HRESULT TOstrela::put_BitmapWidth(std::int32_t v) {
  return Guarded([&] { core_->SetBitmapWidth(v); });
}
HRESULT TOstrela::get_Audio(std::int32_t *v) {
  return Get(v, [&] { return core_->Audio(); });
}
HRESULT TOstrela::put_Audio(std::int32_t v) {
  return Guarded([&] { core_->SetAudio(v); });
}
HRESULT TOstrela::get_VideoActivex(Variant *v) {
  return Get(v, [&] { return Variant::Bool(core_->VideoActivex()); });
}
HRESULT TOstrela::DestroyActive() {
  return Guarded([&] { core_->DestroyActive(); });
}

// The dispatch id picks the member, and for the three integer properties the kind picks getter or
// putter. args[0] is touched only on a put, so a get may come with an empty argument list. Members
// that produce a Variant write r themselves and return at once.
HRESULT TOstrela::InvokeOwn(const MemberInfo &m, std::vector<Variant> &args, Variant &r) {
  const bool get = m.kind == InvokeKind::PropertyGet;
  std::int32_t i = 0;
  HRESULT hr = S_OK;
  switch (m.dispid) {
  case ostrela_dispid::kStartVideo:
    return StartVideo();
  case ostrela_dispid::kStopVideo:
    return StopVideo();
  case ostrela_dispid::kDestroyActive:
    return DestroyActive();
  case ostrela_dispid::kGetBitmaphead:
    return GetBitmaphead(&r);
  case ostrela_dispid::kVideoActivex:
    return get_VideoActivex(&r);
  case ostrela_dispid::kVideoIndex:
    hr = get ? get_VideoIndex(&i) : put_VideoIndex(static_cast<std::int32_t>(args[0].num));
    break;
  case ostrela_dispid::kBitmapWidth:
    hr = get ? get_BitmapWidth(&i) : put_BitmapWidth(static_cast<std::int32_t>(args[0].num));
    break;
  case ostrela_dispid::kAudio:
    hr = get ? get_Audio(&i) : put_Audio(static_cast<std::int32_t>(args[0].num));
    break;
  default:
    return DISP_E_MEMBERNOTFOUND;
  }
  // Only a successful get stores i; after a put or a failed get the caller's result is left
  // unchanged.
  if (get && Succeeded(hr))
    r = Variant::I4(i);
  return hr;
}

} // namespace zarvelin
