/*
 * Shows video frames and plays sound that a host page pushes in block by block, and saves photos
 * and recordings of them. Video pages are joined by the assembler; a complete frame is queued for
 * a running recording, then decoded and drawn on the small panel or the large window. Sound blocks
 * go as they came to the wave-out, and through the converter, whose PCM output feeds the
 * recordings and the meter. Files are written by jobs on one writer queue, and their results come
 * back as page events. The picture size kept from VideoInfoHead drives decoding, photos and
 * recordings alike.
 */
#include "controls/lumbrix/lumbrix_control.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QMessageBox>
#include <QMetaObject>
#include <QMouseEvent>
#include <QPainter>
#include <QRegion>
#include <QScreen>

#include <cmath>
#include <cstring>

#include "controls/lumbrix/lumbrix_skin.h"
#include "shared/base/app_dir.h"
#include "shared/deaudio/wav_file.h"
#include "shared/media/bmp_file.h"

namespace zarvelin {

using namespace ax;
namespace skin = lumbrix_skin;

// The tables are built on the first call and shared by every control after that. A property has
// two rows under one dispid, told apart by the invoke kind. InvokeOwn reads its arguments by
// position, so the order of parameters here must match the indices there. A pointer marked
// kBytesInNextArg has its length in the argument that follows it.
const ControlTables &LumbrixTables() {
  using K = InvokeKind;
  using namespace lumbrix_dispid;
  const VarType I4 = VarType::I4;
  const VarType P = VarType::IntPtr;
  static const ControlTables tables(
      {
          {kVideoInfoHead, "VideoInfoHead", K::PropertyGet, P, {}, false, kPictureHeaderBytes},
          {kVideoInfoHead,
           "VideoInfoHead",
           K::PropertyPut,
           VarType::Empty,
           {{"Value", P, false, kPictureHeaderBytes}}},
          {kSetVideoDate,
           "SetVideoDate",
           K::Method,
           VarType::Empty,
           {{"Pbuffer", P, false, kBytesInNextArg},
            {"PbufferLen", I4},
            {"CountData", I4},
            {"PageNo", I4},
            {"PageCount", I4},
            {"nSampleNum", I4},
            {"_Type", I4}}},
          {kBigVideo, "BigVideo", K::PropertyGet, I4, {}},
          {kBigVideo, "BigVideo", K::PropertyPut, VarType::Empty, {{"Value", I4}}},
          {kXSName, "XSName", K::PropertyGet, VarType::Any, {}},
          {kXSName, "XSName", K::PropertyPut, VarType::Empty, {{"Value", VarType::Any}}},
          {kPicturePath, "PicturePath", K::PropertyGet, VarType::Any, {}},
          {kPicturePath, "PicturePath", K::PropertyPut, VarType::Empty, {{"Value", VarType::Any}}},
          {kSetAudioMacDate,
           "SetAudioMacDate",
           K::Method,
           VarType::Empty,
           {{"Buffer", P, false, kBytesInNextArg},
            {"BufferLen", I4},
            {"PageNo", I4},
            {"PageCount", I4},
            {"CoundData", I4},
            {"nSampleNum", I4}}},
          {kSetAudioFileDate,
           "SetAudioFileDate",
           K::Method,
           VarType::Empty,
           {{"Buffer", P, false, kBytesInNextArg}, {"BufferLen", I4}, {"ToPlay", I4}}},
          {kHaveManage, "HaveManage", K::PropertyGet, I4, {}},
          {kHaveManage, "HaveManage", K::PropertyPut, VarType::Empty, {{"Value", I4}}},
          {kTimerCaption, "TimerCaption", K::PropertyGet, VarType::Any, {}},
          {kTimerCaption,
           "TimerCaption",
           K::PropertyPut,
           VarType::Empty,
           {{"Value", VarType::Any}}},
          {kDestroyActive, "DestroyActive", K::Method, VarType::Empty, {}},
      },
      {
          {kOnVideoEven, "OnVideoEven", {{"Stype", I4}}},
          {kOnAirgraph, "OnAirgraph", {{"FileName", VarType::Any}}},
          {kOnRecord, "OnRecord", {{"FileName", VarType::Any}}},
          {kOnKinescope, "OnKinescope", {{"FileName", VarType::Any}}},
          {kOnAudioEven, "OnAudioEven", {{"IsAudio", I4}}},
          {kOnreceive, "Onreceive", {}},
          {kOnWrench, "OnWrench", {}},
          {kOnSubmit, "OnSubmit", {}},
          {kOnTurnoff, "OnTurnoff", {}},
      });
  return tables;
}

// The name must be in the class table, since the result of the lookup is dereferenced directly.
// The constructor takes the control's size from this entry.
const ControlClassEntry &LumbrixClass() {
  return *FindClassByName("Lumbrix");
}

// ---------------------------------------------------------------- parts

void LumbrixImage::mousePressEvent(QMouseEvent *event) {
  if (event->button() == Qt::LeftButton)
    emit pressed();
}

// Raises released before clicked, so a button shows its resting picture again before the click is
// acted on. A press that is dragged off the image and let go there gives released without clicked.
void LumbrixImage::mouseReleaseEvent(QMouseEvent *event) {
  if (event->button() != Qt::LeftButton)
    return;
  emit released();
  if (rect().contains(event->position().toPoint()))
    emit clicked();
}

LumbrixPicture::LumbrixPicture(QWidget *parent) : QWidget(parent) {
  // Qt does not clear the background for an opaque widget, so paintEvent has to cover the whole
  // rectangle, with black or with the picture.
  setAttribute(Qt::WA_OpaquePaintEvent);
}

void LumbrixPicture::SetPicture(const QImage &picture) {
  picture_ = picture;
  // Counts the pictures handed in, not the paints: update() only schedules one, and several calls
  // may end in a single paintEvent.
  ++drawn_;
  update();
}

void LumbrixPicture::paintEvent(QPaintEvent *) {
  QPainter p(this);
  if (picture_.isNull()) {
    p.fillRect(rect(), Qt::black);
    return;
  }
  // The picture is stretched to the widget without keeping its proportions.
  p.drawImage(rect(), picture_);
}

LumbrixMeter::LumbrixMeter(QWidget *parent, QPixmap meter)
    : QWidget(parent), meter_(std::move(meter)) {
  setAttribute(Qt::WA_OpaquePaintEvent);
}

// Repaints only when the value moves to another step of 1024. Going from 1000 to 1023 stays in
// step 0 and paints nothing, while 1023 to 1024 does paint. The exact value is stored either way.
void LumbrixMeter::SetValue(int value) {
  const bool changed = value / 1024 != value_ / 1024;
  value_ = value;
  if (changed) {
    ++repaints_;
    update();
  }
}

QImage LumbrixMeter::Render() const {
  // A QImage with a zero side is null and cannot be painted on, hence at least one pixel each way.
  QImage img(std::max(1, width()), std::max(1, height()), QImage::Format_RGB32);
  QPainter p(&img);
  p.fillRect(img.rect(), Qt::white);
  p.setPen(Qt::white);
  p.drawRect(0, 0, img.width() - 1, img.height() - 1);
  // 65535, not 32767: a full-scale 16-bit peak fills half the meter.
  const int right = static_cast<int>(std::lround(value_ / 65535.0 * meter_.width()));
  // Both corners of the rectangle are inside it. With a meter 100 pixels wide, a value of 32767
  // gives right = 50 and fills columns 1 to 49; with right at 1 or less there is no column to
  // fill.
  if (right > 1) {
    const QRect r(QPoint(1, 1), QPoint(right - 1, img.height() - 2));
    // The same rectangle serves as target and source, so the meter picture is uncovered from the
    // left and not squeezed.
    p.drawPixmap(r, meter_, r);
  }
  return img;
}

void LumbrixMeter::paintEvent(QPaintEvent *) {
  QPainter p(this);
  p.drawImage(0, 0, Render());
}

TBigVideoForm::TBigVideoForm(TLumbrix *owner) : QWidget(nullptr), owner_(owner) {
  setObjectName("BigVideoForm");
  setWindowTitle(QString::fromUtf8("大视频"));
  setWindowFlag(Qt::WindowStaysOnTopHint);
  // The window deletes itself once closed, so whoever keeps a pointer to it needs one that turns
  // null by itself.
  setAttribute(Qt::WA_DeleteOnClose);
  resize(320, 240);
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, Qt::black);
  setPalette(pal);
  face_ = new LumbrixPicture(this);
  face_->setObjectName("Image1");
  face_->setGeometry(rect());
  if (QScreen *screen = QGuiApplication::primaryScreen()) {
    const QRect s = screen->availableGeometry();
    // Centred in the part of the screen that is free of task bars and docks.
    move(s.center() - rect().center());
  }
}

void TBigVideoForm::closeEvent(QCloseEvent *event) {
  // The control hears of it from its own queue, after this window is gone.
  if (owner_) {
    // The queued call carries its own guarded pointer and uses nothing of this form, which is gone
    // by then. The pointer reads null if the control is destroyed first.
    QPointer<TLumbrix> owner = owner_;
    QMetaObject::invokeMethod(
        owner.data(),
        [owner] {
          if (owner)
            owner->BigVideoClosed();
        },
        Qt::QueuedConnection);
  }
  event->accept();
}

// ---------------------------------------------------------------- control

namespace {

// Sets just the audio backend and the clock; the constructor fills in whatever else is left empty.
LumbrixDeps DefaultDeps() {
  LumbrixDeps d;
  d.audio = &DefaultAudioBackend();
  d.clock = &SystemClock();
  return d;
}

// A value that cannot be turned into a string gives empty text and not an error, so putting such a
// value clears the property.
std::string ToText(const Variant &v) {
  auto s = Coerce(v, VarType::String);
  return s ? s->str : std::string();
}

} // namespace

TLumbrix::TLumbrix(QWidget *parent) : TLumbrix(DefaultDeps(), parent) {}

// Fills the missing dependencies first, because the steps after them use them, then builds the
// widgets, the voice path, the codec and last the timer, whose callback needs the panel to exist.
TLumbrix::TLumbrix(LumbrixDeps deps, QWidget *parent)
    : TActiveFormImpl(LumbrixClass(), LumbrixTables(), parent), deps_(std::move(deps)) {
  // Has to be settled before the writer is made, which takes the dispatcher by reference.
  if (deps_.dispatcher == nullptr) {
    ownDispatcher_ = std::make_unique<QtUiDispatcher>();
    deps_.dispatcher = ownDispatcher_.get();
  }
  // While the writer thread runs (also after the control is gone, until
  // the disk is through) the library stays loaded.
  LumbrixFileWriter::ThreadHooks hooks;
  hooks.started = [] { LockServer(true); };
  hooks.ended = [] { LockServer(false); };
  writer_ = std::make_unique<LumbrixFileWriter>(deps_.files ? deps_.files
                                                            : std::make_shared<LumbrixDiskSink>(),
                                                *deps_.dispatcher, std::move(hooks));
  if (deps_.timers == nullptr) {
    ownTimers_ = std::make_unique<QtTimerService>();
    deps_.timers = ownTimers_.get();
  }
  if (deps_.clock == nullptr)
    deps_.clock = &SystemClock();
  if (deps_.audio == nullptr)
    deps_.audio = &DefaultAudioBackend();
  if (deps_.appDir.empty())
    deps_.appDir = AppDir();
  if (!deps_.now)
    deps_.now = [] { return QDateTime::currentDateTime(); };
  if (!deps_.showMessage) {
    // The box is shown without blocking, so the click that raised it returns at once, and the box
    // deletes itself when closed.
    deps_.showMessage = [this](const std::string &text) {
      auto *box = new QMessageBox(QMessageBox::Information, windowTitle(),
                                  QString::fromStdString(text), QMessageBox::Ok, this);
      box->setAttribute(Qt::WA_DeleteOnClose);
      box->show();
    };
  }
  resize(LumbrixClass().width, LumbrixClass().height);
  setFont(QFont(QString::fromUtf8("宋体"), 9));
  BuildParts();

  // Creation step 1: the voice path (errors ignored).
  audioOut_ = std::make_unique<TdeAudioOut>(*deps_.audio, *deps_.dispatcher);
  convertor_ = std::make_unique<TdeAudioConvertor>();
  // The wave-out and the converter are set up under separate guards: without a working sound
  // device the converter can still feed the meter and the recordings.
  try {
    audioOut_->SetFormat(TdeWaveFormat::Gsm610(11025));
    audioOut_->Open();
  } catch (...) {
  }
  try {
    // Turns GSM 6.10 into 16-bit mono PCM at 11025 Hz, the form in which the meter and the
    // recordings take the sound.
    convertor_->SetFormatIn(TdeWaveFormat::Gsm610(11025));
    convertor_->SetFormatOut(TdeWaveFormat::Pcm(1, 11025, 16));
    convertor_->OnAudioConverted = [this](TdeAudioComponent *, const std::uint8_t *data,
                                          std::uint32_t size, bool &) { Converted(data, size); };
    convertor_->SetActive(true);
  } catch (...) {
  }

  // Step 5: the codec for 320 x 240, decoding at the buffer's start.
  XvidConfig config = deps_.xvid;
  config.frame_buffer_size = kCodecBufferSize;
  config.max_key_interval = 300;
  config.decode_at_start = true;
  codec_ = std::make_unique<TZarvelinXVIDClass>(config);
  // A size for the time before the page sets VideoInfoHead, which replaces this codec with one of
  // the page's own size.
  codec_->Open(320, 240, 5);

  // Step 7.
  picturePath_ = deps_.appDir.string() + "/";
  // The callback uses this control, so the destructor stops the timer before it takes anything
  // down.
  timer_ = deps_.timers->Start(kTimerMs, true, [this] { TimerTick(); });
}

// The order matters: the timer goes first because its callback touches the panel, and the
// dispatcher is stopped last because the writer and the wave-out were both built on it.
TLumbrix::~TLumbrix() {
  deps_.timers->Stop(timer_);
  // The writer finishes what is queued and closes a recording still on by
  // itself, without us waiting; the events of those files are not raised
  // any more.
  writer_.reset();
  // The large window has no parent widget, so Qt would not delete it along with the control.
  if (bigForm_)
    delete bigForm_.data();
  convertor_.reset();
  audioOut_.reset();
  if (ownDispatcher_)
    ownDispatcher_->Stop();
}

// The object name is the key by which Part, and through it ToolbarState, finds the image again.
LumbrixImage *TLumbrix::MakeImage(const char *name, int x, int y, int w, int h) {
  auto *img = new LumbrixImage(this);
  img->setObjectName(name);
  img->setGeometry(x, y, w, h);
  return img;
}

// Widgets made later lie above earlier ones, so the order of creation is also the stacking order.
// Positions given as 0, 0 for the tools and the meter are provisional; Layout sets them at the
// end.
void TLumbrix::BuildParts() {
  toolImages_ = skin::ToolbarImages();
  buttonImages_ = skin::ButtonImages();
  image10_ = MakeImage("Image10", 0, 0, skin::kSkinWidth, skin::kSkinWithButtonsHeight);
  image10_->setPixmap(skin::Skin(skin::kSkinWithButtonsHeight));
  image1_ = MakeImage("Image1", 0, 0, skin::kSkinWidth, skin::kSkinHeight);
  image1_->setPixmap(skin::Skin(skin::kSkinHeight));
  image10_->lower(); // creation step 2

  panel_ = new LumbrixPicture(this);
  panel_->setObjectName("Panel1");
  panel_->setGeometry(6, 22, 162, 120);
  // Stays hidden until SetVideoDate receives a page, and TimerTick hides it again when pages stop
  // coming.
  panel_->hide();

  label1_ = new QLabel(this);
  label1_->setObjectName("Label1");
  label2_ = new QLabel(this);
  label2_->setObjectName("Label2");
  // Text from the page is shown as plain text.
  label1_->setTextFormat(Qt::PlainText);
  label2_->setTextFormat(Qt::PlainText);
  image2_ = MakeImage("Image2", 0, 5, skin::kIconSize, skin::kIconSize);
  image2_->setPixmap(skin::LargeWindowIcon());

  // The index in tools_ is used throughout: 0 records video, 1 switches the sound, 2 the picture,
  // 3 the large window, 4 takes a photo and 5 records sound.
  static const char *const kTools[6] = {"Image3", "Image4", "Image5", "Image6", "Image7", "Image8"};
  static const char *const kHints[6] = {
      "录象", "声音关闭和打开", "图象打开和关闭", "打开和关闭大窗口", "拍照", "录音"};
  for (int i = 0; i < 6; ++i) {
    tools_[i] = MakeImage(kTools[i], 0, 0, skin::kToolSize, skin::kToolSize);
    tools_[i]->setToolTip(QString::fromUtf8(kHints[i]));
  }
  image9_ = MakeImage("Image9", 0, 0, skin::kMeterWidth, skin::kToolSize);
  image9_->setPixmap(skin::Meter());
  // Lies over Image9 with the same geometry and draws the same picture up to the current level.
  meter_ = new LumbrixMeter(this, skin::Meter());
  meter_->setObjectName("PaintBox2");

  static const char *const kButtons[4] = {"Image11", "Image12", "Image13", "Image14"};
  static const char *const kLabels[4] = {"Label3", "Label4", "Label5", "Label6"};
  static const char *const kTexts[4] = {"收麦", "抢麦", "上麦", "关麦"};
  static const std::int32_t kEvents[4] = {lumbrix_dispid::kOnreceive, lumbrix_dispid::kOnWrench,
                                          lumbrix_dispid::kOnSubmit, lumbrix_dispid::kOnTurnoff};
  for (int i = 0; i < 4; ++i) {
    const int x = 6 + i * (skin::kButtonWidth + 5);
    buttons_[i] = MakeImage(kButtons[i], x, 166, skin::kButtonWidth, skin::kButtonHeight);
    SetButton(buttons_[i], 1);
    // The caption covers its button exactly and so receives the mouse. That is why the signals are
    // connected on the label while the button underneath changes its picture, 0 for pressed and 1
    // for resting.
    labels_[i] = MakeImage(kLabels[i], x, 166, skin::kButtonWidth, skin::kButtonHeight);
    labels_[i]->setText(QString::fromUtf8(kTexts[i]));
    labels_[i]->setAlignment(Qt::AlignCenter);
    LumbrixImage *button = buttons_[i];
    connect(labels_[i], &LumbrixImage::pressed, this, [this, button] { SetButton(button, 0); });
    connect(labels_[i], &LumbrixImage::released, this, [this, button] { SetButton(button, 1); });
    // Copied per pass, because the lambda runs long after the loop has ended.
    const std::int32_t event = kEvents[i];
    connect(labels_[i], &LumbrixImage::clicked, this, [this, event] { Fire(event); });
  }

  // Step 6: the toolbar states.
  SetTool(tools_[0], 0);
  SetTool(tools_[1], 2);
  SetTool(tools_[2], 5);
  SetTool(tools_[3], 10);
  SetTool(tools_[4], 8);
  SetTool(tools_[5], 6);

  // Shared by the icon and the toolbar button. It only passes the wanted value on; put_BigVideo
  // compares it with the old one to decide whether to open or close.
  auto toggleBig = [this] { put_BigVideo(bigVideo_ <= 0 ? 1 : 0); };
  connect(image2_, &LumbrixImage::pressed, this, [this] { SetTool(tools_[3], 11); });
  connect(image2_, &LumbrixImage::clicked, this, toggleBig);
  connect(tools_[3], &LumbrixImage::pressed, this, [this] { SetTool(tools_[3], 11); });
  connect(tools_[3], &LumbrixImage::released, this, [this] { SetTool(tools_[3], 10); });
  connect(tools_[3], &LumbrixImage::clicked, this, toggleBig);
  connect(tools_[2], &LumbrixImage::clicked, this, [this] { ClickPicture(); });
  connect(tools_[1], &LumbrixImage::clicked, this, [this] { ClickSound(); });
  connect(tools_[0], &LumbrixImage::clicked, this, [this] { ClickVideoRecording(); });
  connect(tools_[4], &LumbrixImage::pressed, this, [this] { SetTool(tools_[4], 9); });
  connect(tools_[4], &LumbrixImage::released, this, [this] { SetTool(tools_[4], 8); });
  connect(tools_[4], &LumbrixImage::clicked, this, [this] { ClickPhoto(); });
  connect(tools_[5], &LumbrixImage::clicked, this, [this] { ClickSoundRecording(); });

  // Must come after all parts exist, since it moves and sizes them through their pointers.
  Layout();
}

// Records the index next to the picture, as ToolbarState cannot read it back from a pixmap. The
// index is not checked here and must lie within the toolbar pictures.
void TLumbrix::SetTool(LumbrixImage *image, int index) {
  image->setPixmap(toolImages_[static_cast<std::size_t>(index)]);
  toolState_[image] = index;
}

void TLumbrix::SetButton(LumbrixImage *image, int index) {
  image->setPixmap(buttonImages_[static_cast<std::size_t>(index)]);
  toolState_[image] = index;
}

// Gives -1 for a name that no child has, and for a child that was never given a state. The four
// page buttons answer as well, since SetButton writes to the same map.
int TLumbrix::ToolbarState(const char *image) const {
  const QWidget *w = Part(image);
  auto it = toolState_.find(w);
  return it == toolState_.end() ? -1 : it->second;
}

QWidget *TLumbrix::Part(const char *name) const {
  // Only direct children are searched. The face of the large window is also called Image1, but it
  // belongs to another window and is not found here.
  return findChild<QWidget *>(QString::fromLatin1(name), Qt::FindDirectChildrenOnly);
}

// Can be run again at any time. A HaveManage of 0 shows the row of four buttons on the taller
// skin, and any other value hides it. The window is resized first, because the icon is placed from
// the right edge and the captions from the icon.
void TLumbrix::Layout() {
  const bool buttons = haveManage_ == 0;
  image10_->setVisible(buttons);
  image1_->setVisible(!buttons);
  for (int i = 0; i < 4; ++i) {
    buttons_[i]->setVisible(buttons);
    labels_[i]->setVisible(buttons);
  }
  const int h = buttons ? skin::kSkinWithButtonsHeight : skin::kSkinHeight;
  resize(skin::kSkinWidth, h);

  // QRect::bottom() is the last row inside the rectangle: a panel at y 22 with height 120 ends at
  // 141, so the toolbar starts at 142.
  const int y = panel_->geometry().bottom() + 1;
  int x = 2;
  // Neighbouring tools overlap by two pixels. With a tool size of 25 they would stand at 2, 25,
  // 48, 71, 94 and 117.
  for (int i = 0; i < 6; ++i) {
    if (i > 0)
      x += skin::kToolSize - 2;
    tools_[i]->move(x, y);
  }
  x += skin::kMeterWidth - 2;
  image9_->move(x, y);
  meter_->setGeometry(image9_->geometry());

  image2_->move(width() - image2_->width() - 5, 5);
  // The caption needs its new width before it is placed, as it grows to the left from the icon.
  // The name label then gets what remains, down to zero width when the caption is long.
  label2_->adjustSize();
  label2_->move(image2_->x() - 2 - label2_->width(), 5);
  label1_->setGeometry(6, 5, std::max(0, label2_->x() - 2 - 6), label2_->height());
  // The outline depends on the height, so it has to be cut anew whenever the button row comes or
  // goes.
  setMask(QRegion(LumbrixRegionPolygon(h)));
}

// ---------------------------------------------------------------- frames

HRESULT TLumbrix::get_VideoInfoHead(std::intptr_t *value) {
  // Hands out the address of the control's own header, not a copy. It is valid while the control
  // lives, and a later put changes the bytes behind it.
  return Get(value, [&] { return reinterpret_cast<std::intptr_t>(header_); });
}

// Checks the header and builds the new codec before it touches any member, so a refused size
// leaves the old header and codec working together. The caller's pointer must give
// kBitmapInfoHeaderSize readable bytes.
HRESULT TLumbrix::put_VideoInfoHead(std::intptr_t value) {
  if (value == 0)
    return E_POINTER;
  return Guarded([&]() -> HRESULT {
    std::uint8_t bytes[kBitmapInfoHeaderSize];
    std::memcpy(bytes, reinterpret_cast<const void *>(value), sizeof bytes);
    const TBitmapInfoHeader h = *ParseBitmapInfoHeader(bytes, sizeof bytes);
    const int w = h.biWidth;
    // A negative height marks a top-down bitmap; only its magnitude counts as the size. Odd sizes
    // are refused below, so 321 x 240 gives E_INVALIDARG.
    const int ht = h.biHeight < 0 ? -h.biHeight : h.biHeight;
    // The wrapper's own rule for a size it decodes; the buffer follows the
    // size, never below one 320 x 240 picture.
    if (w <= 0 || ht <= 0 || w % 2 != 0 || ht % 2 != 0 ||
        w > TZarvelinXVIDClass::kMaxPictureWidth || ht > TZarvelinXVIDClass::kMaxPictureHeight) {
      return E_INVALIDARG;
    }
    XvidConfig config = deps_.xvid;
    // At three bytes a pixel, 640 x 480 asks for 921600 bytes, while 160 x 120 asks for 57600 and
    // is given kCodecBufferSize.
    config.frame_buffer_size =
        std::max(kCodecBufferSize, static_cast<std::size_t>(w) * static_cast<std::size_t>(ht) * 3);
    config.max_key_interval = 300;
    config.decode_at_start = true;
    auto codec = std::make_unique<TZarvelinXVIDClass>(config);
    codec->Open(w, ht, 15); // a missing library leaves it closed
    // Taken over only once it has been built and opened; if that throws, the previous codec and
    // header stay.
    codec_ = std::move(codec);
    std::memcpy(header_, bytes, sizeof bytes);
    headerFields_ = h;
    assembler_.Wait();
    return S_OK;
  });
}

// Takes one page of a compressed frame. Pages are collected until the assembler reports the frame
// complete; then the frame is recorded, decoded and drawn within this same call.
HRESULT TLumbrix::SetVideoDate(std::intptr_t buffer, std::int32_t bufferLen, std::int32_t countData,
                               std::int32_t pageNo, std::int32_t pageCount, std::int32_t sampleNum,
                               std::int32_t type) {
  // countData is the size of the whole frame and bufferLen that of this page, so with countData
  // 2500 a page of 1000 bytes passes and one of 2600 does not. Page numbers start at 1. A null
  // buffer is accepted only with length 0.
  if (countData < 1 || countData > FrameAssembler::kMaxFrameBytes || bufferLen < 0 ||
      bufferLen > countData || pageNo < 1 || (buffer == 0 && bufferLen > 0)) {
    return E_INVALIDARG;
  }
  return Guarded([&] {
    // Pages are dropped before they reach the recording too, so while the picture is off a running
    // video recording gets no frames.
    if (pictureOff_) {
      assembler_.Wait();
      return;
    }
    const Millis now = deps_.clock->NowMs();
    // Any page, not just a finished frame, shows the panel and restarts its idle time, so a frame
    // that arrives slowly does not make it vanish.
    if (!bigForm_) {
      panelLastPage_ = now;
      if (panel_->isHidden())
        panel_->show();
    }
    const auto page = assembler_.Add(reinterpret_cast<const std::uint8_t *>(buffer), bufferLen,
                                     countData, pageNo, pageCount, sampleNum, type);
    if (page != FrameAssembler::Page::Complete)
      return;
    // The recording takes the compressed frame as it came and is served before decoding, so it
    // does not depend on whether the frame can be decoded here.
    if (videoRecording_)
      QueueFrame(assembler_.Frame(), assembler_.KeyFrame(), now);
    DecodeAndDraw(assembler_.Frame());
  });
}

// Copies the bytes because the job runs later on the writer, when the assembler may hold another
// frame. The arrival time travels along, so a slow disk does not shift the timing. If a key frame
// is queued and the next frame refused, the following ones are skipped until another key frame
// arrives.
void TLumbrix::QueueFrame(std::span<const std::uint8_t> frame, bool keyFrame, Millis now) {
  if (frameNeedsKey_ && !keyFrame)
    return;
  const bool queued = writer_->QueueSample(
      [bytes = std::vector<std::uint8_t>(frame.begin(), frame.end()), keyFrame,
       now](LumbrixFileSink &sink) {
        sink.WriteFrame(bytes, keyFrame, now);
        return true;
      },
      frame.size());
  // A frame refused by a full queue is lost as a failed write would be;
  // the frames that depend on it would not decode, so the recording goes on
  // from the next key frame.
  frameNeedsKey_ = !queued;
}

LumbrixPicture &TLumbrix::Target() {
  return bigForm_ ? bigForm_->Face() : *panel_;
}

// A frame that fails to decode leaves lastPicture_ as it was, and the last good picture is drawn
// again. Nothing is drawn before the first success.
void TLumbrix::DecodeAndDraw(std::span<const std::uint8_t> frame) {
  const int w = headerFields_.biWidth;
  const int h = headerFields_.biHeight < 0 ? -headerFields_.biHeight : headerFields_.biHeight;
  try {
    if (codec_ && codec_->Opened() && codec_->DecoderEntry() != nullptr && w > 0 && h > 0) {
      // Pictures are decoded to BGR for drawing, bottom-up.
      const XvidDecodeResult r =
          codec_->DecodeFrame(frame.data(), frame.size(), XVID_CSP_BGR | XVID_CSP_VFLIP, w * 3);
      if (r.status == XvidDecodeStatus::Decoded) {
        // Rows are packed without padding: 320 x 240 takes 230400 bytes. The copy is kept, bottom
        // row first, because ClickPhoto builds its bitmap from it later.
        const std::size_t bytes = static_cast<std::size_t>(w) * h * 3;
        lastPicture_.assign(codec_->DecodedArea(), codec_->DecodedArea() + bytes);
      }
    }
  } catch (...) {
  }
  // Set for every complete frame, decoded or not, so RecentFrame says that frames are arriving.
  // ClickPhoto therefore also checks that there is a picture.
  lastDecoded_ = deps_.clock->NowMs();
  if (lastPicture_.empty())
    return;
  // The row length is given explicitly because QImage otherwise expects rows padded to four bytes:
  // a width of 322 has 966 bytes a row, not 968. Mirroring brings the top row first.
  const QImage picture = QImage(lastPicture_.data(), w, h, w * 3, QImage::Format_BGR888).mirrored();
  if (bigForm_) {
    if (bigForm_->Face().isHidden())
      bigForm_->Face().show();
  } else {
    panelLastPage_ = deps_.clock->NowMs();
    panel_->show();
  }
  Target().SetPicture(picture);
}

// While the large window is open, pages do not renew the panel's time, so the panel hides itself
// after kPanelIdleMs. Once the window is gone the next page shows it again.
void TLumbrix::TimerTick() {
  if (!panel_->isHidden() && deps_.clock->NowMs() - panelLastPage_ >= kPanelIdleMs)
    panel_->hide();
}

// False until the first complete frame has come. An age of exactly kRecentFrameMs still counts as
// recent.
bool TLumbrix::RecentFrame() const {
  return lastDecoded_ && deps_.clock->NowMs() - *lastDecoded_ <= kRecentFrameMs;
}

// ---------------------------------------------------------------- voice

HRESULT TLumbrix::SetAudioMacDate(std::intptr_t, std::int32_t, std::int32_t, std::int32_t,
                                  std::int32_t, std::int32_t) {
  // Accepts the call and does nothing with the data; sound is taken through SetAudioFileDate.
  return S_OK;
}

// Takes one block of GSM 6.10 sound of at most 1048576 bytes. An empty block succeeds without any
// work.
HRESULT TLumbrix::SetAudioFileDate(std::intptr_t buffer, std::int32_t bufferLen,
                                   std::int32_t toPlay) {
  constexpr std::int32_t kMaxBlock = 1 << 20;
  if (bufferLen < 0 || bufferLen > kMaxBlock || (buffer == 0 && bufferLen > 0))
    return E_INVALIDARG;
  if (bufferLen == 0)
    return S_OK;
  return Guarded([&] {
    const auto *data = reinterpret_cast<const std::uint8_t *>(buffer);
    const auto size = static_cast<std::uint32_t>(bufferLen);
    // Conversion does not depend on muting or on toPlay, so the meter and the recordings go on
    // while nothing is heard.
    if (convertor_->Active())
      convertor_->Convert(data, size);
    // The device was opened for GSM 6.10, so it gets the block as received and not the converted
    // PCM. Only a toPlay of 0 is played.
    if (!muted_ && audioOut_->Active() && toPlay == 0) {
      audioOut_->WriteBuffer(data, size);
      ++playedBlocks_;
    }
  });
}

// Called by the converter with decoded PCM, which it passes to the video recording, the sound
// recording and the meter.
void TLumbrix::Converted(const std::uint8_t *data, std::uint32_t size) {
  const std::span<const std::uint8_t> pcm(data, size);
  if (videoRecording_ && !pcm.empty()) {
    // The result is not needed: a refused sound block leaves a gap, but later blocks do not depend
    // on it as video frames depend on a key frame.
    writer_->QueueSample(
        [bytes = std::vector<std::uint8_t>(pcm.begin(), pcm.end())](LumbrixFileSink &sink) {
          sink.WriteSound(bytes);
          return true;
        },
        pcm.size());
  }
  // A sound recording stays in memory until it is stopped. At 11025 samples of two bytes it grows
  // by 22050 bytes a second, about 1.3 MB a minute.
  if (soundRecording_)
    soundRecording_->insert(soundRecording_->end(), pcm.begin(), pcm.end());
  const auto [left, right] = PeakLevels(convertor_->FormatOut(), data, size);
  (void)right;
  // The format is mono, so one channel is enough. The meter wants a size without a sign: -12000
  // shows as 12000.
  meter_->SetValue(std::abs(left));
}

// ---------------------------------------------------------------- toolbar

void TLumbrix::FireText(std::int32_t dispid, const std::string &text) {
  std::vector<Variant> args{Variant::Str(text)};
  Fire(dispid, args);
}

void TLumbrix::FireInt(std::int32_t dispid, std::int32_t value) {
  std::vector<Variant> args{Variant::I4(value)};
  Fire(dispid, args);
}

void TLumbrix::ClickPicture() {
  // Takes effect with the next page, which SetVideoDate checks against this flag. The event
  // carries 1 when the picture has just been switched off.
  pictureOff_ = !pictureOff_;
  FireInt(lumbrix_dispid::kOnVideoEven, pictureOff_ ? 1 : 0);
  SetTool(tools_[2], pictureOff_ ? 5 : 4);
}

void TLumbrix::ClickSound() {
  // Affects the wave-out alone. The event carries 1 when the sound has just been muted and 0 when
  // it is heard again.
  muted_ = !muted_;
  FireInt(lumbrix_dispid::kOnAudioEven, muted_ ? 1 : 0);
  SetTool(tools_[1], muted_ ? 3 : 2);
}

std::filesystem::path TLumbrix::PhotoFolder() const {
  // Photos, videos and sound recordings all go to this folder. Joining paths works whether or not
  // the page's path ends in a slash.
  return std::filesystem::path(picturePath_) / "photo";
}

std::string TLumbrix::FileBase() const {
  // The name label, cleaned for use in a file name, followed by the clock in milliseconds. Two
  // calls within one millisecond give the same base, so the files are made through
  // CreateUniqueFile.
  return SafeNamePart(label1_->text().toStdString()) + std::to_string(deps_.clock->NowMs());
}

void TLumbrix::ClickPhoto() {
  // Without a fresh frame the click does nothing, and unlike the video recording it shows no
  // message.
  if (!RecentFrame() || lastPicture_.empty())
    return;
  try {
    const int w = headerFields_.biWidth;
    const int h = headerFields_.biHeight < 0 ? -headerFields_.biHeight : headerFields_.biHeight;
    auto bmp = BuildBmp24(w, h, lastPicture_, static_cast<std::size_t>(w) * 3);
    if (bmp.empty())
      return;
    // Folder and name are worked out now, on the control's thread, because the job must not read
    // widgets and the page may change the path meanwhile. The event is raised only when the file
    // was saved.
    writer_->Queue(
        [folder = PhotoFolder(), base = FileBase(), bmp = std::move(bmp)](LumbrixFileSink &sink) {
          return CreateUniqueFile(
                     folder, base, ".bmp",
                     [&](const std::filesystem::path &p) { return sink.WriteFile(p, bmp); })
              .has_value();
        },
        [this](bool saved) {
          if (saved)
            FireInt(lumbrix_dispid::kOnAirgraph, 33);
        });
  } catch (...) {
  }
}

void TLumbrix::ClickVideoRecording() {
  if (videoRecording_) {
    StopVideoRecording();
  } else {
    // Checked only when starting, so a recording can still be stopped after the frames have dried
    // up.
    if (!RecentFrame()) {
      deps_.showMessage("没有图像信息");
      return;
    }
    StartVideoRecording();
  }
  SetTool(tools_[0], videoRecording_ ? 1 : 0);
}

void TLumbrix::StartVideoRecording() {
  // The recording is on at once; the file is made on the writer, and
  // frames queued meanwhile follow it there in order.
  const std::uint64_t session = ++videoSession_;
  videoRecording_ = true;
  // The file has to begin with a key frame; frames that come before one are left out.
  frameNeedsKey_ = true;
  writer_->Queue(
      [folder = PhotoFolder(), base = FileBase(), picture = headerFields_](LumbrixFileSink &sink) {
        return CreateUniqueFile(
                   folder, base, ".avi",
                   [&](const std::filesystem::path &p) { return sink.StartVideo(p, picture); })
            .has_value();
      },
      [this, session](bool made) {
        // No file could be made: the recording ends as one that never
        // started.
        if (!made && videoRecording_ && videoSession_ == session) {
          // The session number guards a later recording: if number 1 fails after the user has
          // stopped it and started number 2, the late answer must not end number 2.
          videoRecording_ = false;
          SetTool(tools_[0], 0);
        }
      });
}

// The flag is cleared first so that nothing more is queued behind the stop job; what was queued
// earlier is written before it. The event is raised whatever the result. The toolbar picture is
// left to the caller.
void TLumbrix::StopVideoRecording() {
  videoRecording_ = false;
  writer_->Queue([](LumbrixFileSink &sink) { return sink.StopVideo(); },
                 [this](bool) { FireInt(lumbrix_dispid::kOnKinescope, 11); });
}

void TLumbrix::ClickSoundRecording() {
  if (soundRecording_)
    StopAudioRecording();
  else
    StartAudioRecording();
  SetTool(tools_[5], soundRecording_ ? 7 : 6);
}

void TLumbrix::StartAudioRecording() {
  // An empty buffer means that recording is on but no sound has come yet; no buffer at all means
  // that it is off.
  soundRecording_.emplace();
}

void TLumbrix::StopAudioRecording() {
  if (!soundRecording_)
    return;
  std::vector<std::uint8_t> wav;
  // With nothing recorded the job writes no file, yet the page still gets OnRecord, with an empty
  // name.
  if (!soundRecording_->empty())
    wav = BuildWav(LumbrixPcmFormat20(), *soundRecording_);
  // Comes after the WAV has been built, since that reads the buffer; from here on new sound is no
  // longer collected.
  soundRecording_.reset();
  // Filled on the writer; read here after the hand-back. Empty when
  // nothing was recorded or the file could not be written.
  auto name = std::make_shared<std::string>();
  writer_->Queue(
      [folder = PhotoFolder(), base = FileBase(), wav = std::move(wav),
       name](LumbrixFileSink &sink) {
        if (wav.empty())
          return true;
        const auto made =
            CreateUniqueFile(folder, base, ".wav", [&](const std::filesystem::path &p) {
              return sink.WriteFile(p, wav);
            });
        // The name is set only on success, so an empty name in OnRecord also tells the page of a
        // failed write.
        if (made)
          *name = made->string();
        return made.has_value();
      },
      [this, name](bool) { FireText(lumbrix_dispid::kOnRecord, *name); });
}

// ---------------------------------------------------------------- window

HRESULT TLumbrix::get_BigVideo(std::int32_t *value) {
  return Get(value, [&] { return bigVideo_; });
}

// Opens the window on a change from 0 to a positive value and closes it on a change from positive
// to 0. For example 1 opens it, a following 2 is just stored, and 0 closes it.
HRESULT TLumbrix::put_BigVideo(std::int32_t value) {
  try {
    if (value > 0 && !bigForm_ && bigVideo_ == 0) {
      auto *form = new TBigVideoForm(this); // deletes itself on close
      bigForm_ = form;
      form->show();
      // Gives the new window the panel's last picture, so it does not stay black until the next
      // frame.
      if (!lastPicture_.empty())
        form->Face().SetPicture(panel_->Picture());
    } else if (value == 0 && bigVideo_ > 0 && bigForm_) {
      // Closing also queues BigVideoClosed, which clears the pointer after the window has gone.
      bigForm_->close();
    }
  } catch (...) {
    return S_OK; // the value is not stored
  }
  bigVideo_ = value;
  return S_OK;
}

// Reached through the queue when the window is closed, and directly from DestroyActive. It brings
// the property back to 0, so the next toggle opens a window again.
void TLumbrix::BigVideoClosed() {
  bigVideo_ = 0;
  bigForm_.clear();
}

// ---------------------------------------------------------------- texts

HRESULT TLumbrix::get_XSName(Variant *value) {
  return Get(value, [&] { return Variant::Str(label1_->text().toStdString()); });
}
HRESULT TLumbrix::put_XSName(const Variant &value) {
  return Guarded([&] { label1_->setText(QString::fromStdString(ToText(value))); });
}
HRESULT TLumbrix::get_PicturePath(Variant *value) {
  return Get(value, [&] { return Variant::Str(picturePath_); });
}
HRESULT TLumbrix::put_PicturePath(const Variant &value) {
  return Guarded([&] { picturePath_ = ToText(value); });
}
HRESULT TLumbrix::get_TimerCaption(Variant *value) {
  return Get(value, [&] { return Variant::Str(label2_->text().toStdString()); });
}
HRESULT TLumbrix::put_TimerCaption(const Variant &value) {
  return Guarded([&] {
    label2_->setText(QString::fromStdString(ToText(value)));
    // The caption's width decides where it starts and how much room the name has, so the layout is
    // run again. XSName needs no such step, as its label has a width that does not depend on its
    // text.
    Layout();
  });
}
HRESULT TLumbrix::get_HaveManage(std::int32_t *value) {
  return Get(value, [&] { return haveManage_; });
}
HRESULT TLumbrix::put_HaveManage(std::int32_t value) {
  return Guarded([&] {
    haveManage_ = value;
    Layout();
  });
}

// ---------------------------------------------------------------- release

void TLumbrix::Log(const std::string &message) {
  WriteLogLine(deps_.appDir, deps_.now(), message);
}

// Releases what the control holds while the widget itself stays. Recordings are stopped before the
// writer is told to finish, so their last jobs are already queued. Later calls find the codec gone
// and the sound parts inactive, which DecodeAndDraw and SetAudioFileDate check for.
HRESULT TLumbrix::DestroyActive() {
  // Every step runs under its own guard: one failing step is logged and
  // the others still release what they hold.
  auto step = [&](const char *name, const std::function<void()> &fn) {
    try {
      // Runs inside the guard, so an exception thrown by the hook skips this one step and is
      // logged like any other failure.
      if (deps_.beforeDestroyStep)
        deps_.beforeDestroyStep(name);
      fn();
    } catch (const std::exception &e) {
      Log(e.what());
    } catch (...) {
      Log(std::string(name) + " failed");
    }
  };
  step("stop sound recording", [&] {
    if (soundRecording_)
      StopAudioRecording();
  });
  step("stop video recording", [&] {
    if (videoRecording_) {
      StopVideoRecording();
      // StopVideoRecording leaves the toolbar alone, so the resting picture is set here.
      SetTool(tools_[0], 0);
    }
  });
  // The writer finishes the recordings' files by itself; their events come
  // when it is through, as on any other stop. Nothing waits for the disk.
  step("finish the files", [&] { writer_->Finish(); });
  step("free the large window", [&] {
    if (bigForm_) {
      // Deleting the window directly does not go through its closeEvent, so BigVideoClosed is
      // called by hand.
      delete bigForm_.data();
      BigVideoClosed();
    }
  });
  step("close wave-out", [&] { audioOut_->Close(); });
  step("deactivate the converter", [&] { convertor_->SetActive(false); });
  step("free the codec", [&] {
    if (codec_)
      codec_->Close();
    codec_.reset();
  });
  step("free the meter", [&] { meter_->SetValue(0); });
  return S_OK;
}

// Maps a dispid to the method behind it. Arguments are read by index without a check, so the
// caller must already have matched them to the tables. The integer properties leave the switch
// through break and have iv wrapped at the end; the other members return directly.
HRESULT TLumbrix::InvokeOwn(const MemberInfo &m, std::vector<Variant> &args, Variant &r) {
  using namespace lumbrix_dispid;
  const bool get = m.kind == InvokeKind::PropertyGet;
  auto i32 = [&](std::size_t k) { return static_cast<std::int32_t>(args[k].num); };
  auto ptr = [&](std::size_t k) { return static_cast<std::intptr_t>(args[k].num); };
  std::int32_t iv = 0;
  HRESULT hr = S_OK;
  switch (m.dispid) {
  case kVideoInfoHead: {
    if (!get)
      return put_VideoInfoHead(ptr(0));
    std::intptr_t p = 0;
    hr = get_VideoInfoHead(&p);
    // The result is filled in only on success; after a failure the caller's variant stays
    // untouched.
    if (Succeeded(hr))
      r = Variant::IntPtr(p);
    return hr;
  }
  case kSetVideoDate:
    return SetVideoDate(ptr(0), i32(1), i32(2), i32(3), i32(4), i32(5), i32(6));
  case kBigVideo:
    hr = get ? get_BigVideo(&iv) : put_BigVideo(i32(0));
    break;
  case kXSName:
    return get ? get_XSName(&r) : put_XSName(args[0]);
  case kPicturePath:
    return get ? get_PicturePath(&r) : put_PicturePath(args[0]);
  case kSetAudioMacDate:
    return SetAudioMacDate(ptr(0), i32(1), i32(2), i32(3), i32(4), i32(5));
  case kSetAudioFileDate:
    return SetAudioFileDate(ptr(0), i32(1), i32(2));
  case kHaveManage:
    hr = get ? get_HaveManage(&iv) : put_HaveManage(i32(0));
    break;
  case kTimerCaption:
    return get ? get_TimerCaption(&r) : put_TimerCaption(args[0]);
  case kDestroyActive:
    return DestroyActive();
  default:
    return DISP_E_MEMBERNOTFOUND;
  }
  if (get && Succeeded(hr))
    r = Variant::I4(iv);
  return hr;
}

} // namespace zarvelin
