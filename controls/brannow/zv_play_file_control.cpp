/*
 * Joins a Qt widget to the playback core. Calls by dispatch id enter through InvokeOwn, pass
 * through the same methods a direct caller uses and reach core_; reports from the core come back
 * through callbacks set in the constructor, which mostly pack them into variants and fire them as
 * events. Pictures also take a side path: a streaming thread copies them into a mutex-guarded
 * image, which the control's thread paints. The video window must exist before the callbacks that
 * capture it and must outlive the core.
 */
#include "controls/brannow/zv_play_file_control.h"

#include <QMetaObject>
#include <QPainter>

#include <cstring>

namespace zarvelin {

using namespace ax;

const ControlTables &ZVPlayFileTables() {
  using K = InvokeKind;
  using namespace brannow_dispid;
  // Built once, on the first call. kOutAudioFormat has two rows under one id, told apart by their
  // kind.
  static const ControlTables tables(
      {
          {kOpenFile, "OpenFile", K::Method, VarType::Any, {{"filename", VarType::Any}}},
          {kStop, "Stop", K::Method, VarType::Empty, {}},
          {kOutAudioFormat, "OutAudioFormat", K::PropertyGet, VarType::I4, {}},
          {kOutAudioFormat,
           "OutAudioFormat",
           K::PropertyPut,
           VarType::Empty,
           {{"Value", VarType::I4}}},
          {kDestroyActive, "DestroyActive", K::Method, VarType::Empty, {}},
      },
      {
          {kOnBitmapInfoHead,
           "OnBitmapInfoHead",
           {{"Pbitmapinfohead", VarType::IntPtr, false, kPictureHeaderBytes}}},
          {kOnAudioFormer, "OnAudioFormer", {{"Paudioformer", VarType::I4}}},
          {kOnVideoData,
           "OnVideoData",
           {{"PVideoBuffer", VarType::IntPtr, false, kBytesInNextArg},
            {"PVideoBufferLen", VarType::I4}}},
          {kOnAudioData,
           "OnAudioData",
           {{"PAudioBuffer", VarType::IntPtr, false, kBytesInNextArg},
            {"PAudioBufferLen", VarType::I4}}},
          {kOnCloseVideo, "OnCloseVideo", {}},
          {kOnAudioHead,
           "OnAudioHead",
           {{"pAudioHead", VarType::IntPtr, false, kSoundFormatBytes}}},
      });
  return tables;
}

const ControlClassEntry &ZVPlayFileClass() {
  return *FindClassByName("Brannow");
}

ZVVideoWindow::ZVVideoWindow(QWidget *parent) : QWidget(parent) {
  setObjectName("DSVideoWindowEx21");
  // Qt does not clear the background of such a widget, so paintEvent must cover the whole area
  // itself, even before the first picture.
  setAttribute(Qt::WA_OpaquePaintEvent);
}

void ZVVideoWindow::SetFrame(const std::uint8_t *bgr, int width, int height) {
  {
    std::lock_guard lock(mu_);
    // One picture, reused while the size stays: rows turned top-down.
    if (frame_.width() != width || frame_.height() != height)
      frame_ = QImage(width, height, QImage::Format_BGR888);
    const std::size_t row = static_cast<std::size_t>(width) * 3;
    for (int y = 0; y < height; ++y)
      std::memcpy(frame_.scanLine(height - 1 - y), bgr + y * row, row);
  }
  // One repaint queued at a time; a later frame is drawn by it.
  if (!updatePending_.exchange(true)) {
    QMetaObject::invokeMethod(
        this,
        [this] {
          // A frame is stored before the flag is tested, so one that finds it still set is already
          // in place when the paint queued here reads it.
          updatePending_ = false;
          update();
        },
        Qt::QueuedConnection);
  }
}

QImage ZVVideoWindow::Frame() const {
  std::lock_guard lock(mu_);
  // The returned QImage shares its pixels, so painting needs no lock; a later scanLine call in
  // SetFrame detaches first and leaves the painter's copy unchanged.
  return frame_;
}

void ZVVideoWindow::paintEvent(QPaintEvent *) {
  QPainter p(this);
  p.fillRect(rect(), Qt::black);
  const QImage img = Frame();
  if (img.isNull() || width() <= 0 || height() <= 0)
    return;
  // A 352 x 288 picture in a 295 x 223 window becomes 272 x 223 and starts at x = 11, y = 0.
  QSize s = img.size().scaled(size(), Qt::KeepAspectRatio);
  QRect target(QPoint((width() - s.width()) / 2, (height() - s.height()) / 2), s);
  p.drawImage(target, img);
}

TZVPlayFile::TZVPlayFile(QWidget *parent) : TZVPlayFile(ZVPlayFileDeps{}, parent) {}

TZVPlayFile::TZVPlayFile(ZVPlayFileDeps deps, QWidget *parent)
    : TActiveFormImpl(ZVPlayFileClass(), ZVPlayFileTables(), parent) {
  resize(ZVPlayFileClass().width, ZVPlayFileClass().height);
  video_ = new ZVVideoWindow(this);
  FillWithVideoView(video_);
  if (deps.dispatcher == nullptr) {
    ownDispatcher_ = std::make_unique<QtUiDispatcher>();
    deps.dispatcher = ownDispatcher_.get();
  }
  ZVPlayFileEvents events;
  // The handler's result goes back to the core, which gives up opening the file if it is a
  // failure.
  events.onBitmapInfoHead = [this](const std::uint8_t *header) {
    std::vector<Variant> args{Variant::Pointer(header)};
    return Fire(brannow_dispid::kOnBitmapInfoHead, args);
  };
  events.onAudioHead = [this](const std::uint8_t *format) {
    std::vector<Variant> args{Variant::Pointer(format)};
    return Fire(brannow_dispid::kOnAudioHead, args);
  };
  events.onVideoData = [this](const std::uint8_t *data, std::int32_t length) {
    std::vector<Variant> args{Variant::Pointer(data), Variant::I4(length)};
    Fire(brannow_dispid::kOnVideoData, args);
  };
  events.onAudioData = [this](const std::uint8_t *data, std::int32_t length) {
    std::vector<Variant> args{Variant::Pointer(data), Variant::I4(length)};
    Fire(brannow_dispid::kOnAudioData, args);
  };
  events.onCloseVideo = [this] { Fire(brannow_dispid::kOnCloseVideo); };
  ZVVideoWindow *video = video_;
  events.onFrameShown = [video](const std::uint8_t *bgr, int w, int h) {
    video->SetFrame(bgr, w, h);
  };
  events.onVideoWindow = [video](bool attached) { video->setVisible(attached); };
  // An unpaced core gets a null backend below, which keeps its audio thread from opening a device.
  AudioBackend *audio = deps.audio != nullptr ? deps.audio : &DefaultAudioBackend();
  core_ = std::make_unique<ZVPlayFileCore>(*deps.dispatcher, std::move(events), deps.paced,
                                           deps.paced ? audio : nullptr, deps.cdDevice);
}

TZVPlayFile::~TZVPlayFile() {
  // The streaming threads touch the video window: they end first.
  core_.reset();
  // Streaming threads post through the dispatcher, so it stops only after the core has joined
  // them.
  if (ownDispatcher_)
    ownDispatcher_->Stop();
}

HRESULT TZVPlayFile::OpenFile(const Variant &fileName, Variant *result) {
  if (result == nullptr)
    return E_POINTER;
  *result = Variant::Bool(false);
  return Guarded([&] {
    // A value that does not convert to text leaves the result false and never reaches the core, so
    // the current file plays on.
    auto text = Coerce(fileName, VarType::String);
    *result = Variant::Bool(text && core_->OpenFile(text->str));
  });
}

HRESULT TZVPlayFile::Stop() {
  return Guarded([&] { core_->Stop(); });
}

HRESULT TZVPlayFile::get_OutAudioFormat(std::int32_t *value) {
  // Nothing is stored: success with 0.
  return Get(value, [] { return std::int32_t{0}; });
}

HRESULT TZVPlayFile::put_OutAudioFormat(std::int32_t) {
  return S_OK;
}

HRESULT TZVPlayFile::DestroyActive() {
  return Guarded([&] { core_->DestroyActive(); });
}

HRESULT TZVPlayFile::InvokeOwn(const MemberInfo &m, std::vector<Variant> &args, Variant &r) {
  using namespace brannow_dispid;
  switch (m.dispid) {
  case kOpenFile:
    return OpenFile(args.empty() ? Variant{} : args[0], &r);
  case kStop:
    return Stop();
  case kDestroyActive:
    return DestroyActive();
  case kOutAudioFormat: {
    // Get and put share one id, so the kind decides; r is filled only when the read succeeds.
    if (m.kind == InvokeKind::PropertyGet) {
      std::int32_t v = 0;
      HRESULT hr = get_OutAudioFormat(&v);
      if (Succeeded(hr))
        r = Variant::I4(v);
      return hr;
    }
    return put_OutAudioFormat(static_cast<std::int32_t>(args[0].num));
  }
  default:
    return DISP_E_MEMBERNOTFOUND;
  }
}

} // namespace zarvelin
