/*
 * Drives a capture window through three phases: a left press starts a rectangle (0 to 1), the
 * release fixes it (1 to 2), and a send cuts it from the still image and closes. TScreenImage
 * paints that image and hands mouse events to the form in widget coordinates, which match the
 * image's pixels because it is drawn at (0, 0). Keys arrive by another path, a filter on the
 * application, so they work whichever widget has the focus. The phase, the four corners and the
 * drag flag are shared by these handlers. Saving runs on a pool thread with copies of what it
 * needs, because the form is closed without waiting for it.
 */
#include "client/chat/copy_screen_form.h"

#include "client/chat/gif_writer.h"
#include "client/translation/multilanguage.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDebug>
#include <QDir>
#include <QFrame>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QThreadPool>
#include <QVBoxLayout>

#include <algorithm>
#include <exception>

namespace zarvelin {

namespace {

// The QPointer turns null when the form is destroyed. closeEvent clears it sooner, because
// WA_DeleteOnClose deletes the form only later, and an Open in between must create a new window,
// not raise the closing one.
QPointer<TCopyScreenForm> &OpenForm() {
  static QPointer<TCopyScreenForm> form;
  return form;
}

constexpr int kPanelMargin = 8;

// The label texts by situation: start, drawing, selection done.
struct LabelRow {
  const char *Action;
  const char *Cancel;
};
// The row number equals the phase it describes, and SetLabels indexes with it unchecked, so a new
// phase needs a row here.
constexpr LabelRow kLabelRows[] = {
    {"按住鼠标左键不放选择截取范围", "按鼠标右键退出"},
    {"松开鼠标左键以确定最终截取范围", "按鼠标右键取消当前选区"},
    {"按空格/回车/双击左键发送当前选区的图像", "按鼠标右键取消当前选区"},
};

bool IsSendKey(int key) {
  return key == Qt::Key_Space || key == Qt::Key_Return || key == Qt::Key_Enter;
}

} // namespace

// A friend of the form, so that it can read the selection and call the private mouse handlers.
class TScreenImage final : public QWidget {
public:
  TScreenImage(TCopyScreenForm *form, QWidget *parent) : QWidget(parent), form_(form) {
    setObjectName(QStringLiteral("ImgScreen"));
    // Without tracking, moves would arrive only while a button is held, and the colour readout,
    // the cursor change and the panel's jump would stop working between clicks.
    setMouseTracking(true);
    setCursor(Qt::CrossCursor);
  }

protected:
  void paintEvent(QPaintEvent *) override {
    QPainter p(this);
    p.drawImage(0, 0, form_->setup_.Screen);
    if (form_->frameShown_) {
      // Inverted colours under a 2-pixel pen: white XOR each pixel.
      p.setCompositionMode(QPainter::RasterOp_SourceXorDestination);
      QPen pen(Qt::white);
      pen.setWidth(2);
      pen.setJoinStyle(Qt::MiterJoin);
      p.setPen(pen);
      p.setBrush(Qt::NoBrush);
      // While drawing, the moving corner may lie left of or above the fixed one, so the rectangle
      // is put in order here without touching the stored corners.
      p.drawRect(QRect(QPoint(form_->selLeft_, form_->selTop_),
                       QPoint(form_->selRight_, form_->selBottom_))
                     .normalized());
    }
  }
  void mousePressEvent(QMouseEvent *e) override {
    form_->ImgScreenMouseDown(e->button(), e->position().toPoint());
  }
  void mouseMoveEvent(QMouseEvent *e) override {
    form_->ImgScreenMouseMove(e->position().toPoint());
  }
  void mouseReleaseEvent(QMouseEvent *) override { form_->ImgScreenMouseUp(); }
  // Qt sends press, release and then this event. In phase 0 a double click without movement has
  // therefore already made an empty selection in phase 2, and the window closes with no picture.
  void mouseDoubleClickEvent(QMouseEvent *e) override {
    if (e->button() == Qt::LeftButton) {
      form_->ImgScreenDoubleClick();
    }
  }

private:
  TCopyScreenForm *form_;
};

TCopyScreenForm *TCopyScreenForm::Open(TCopyScreenSetup setup) {
  if (TCopyScreenForm *open = OpenForm()) {
    open->raise();
    open->activateWindow();
    return open;
  }
  auto *form = new TCopyScreenForm(std::move(setup)); // freed on close
  OpenForm() = form;
  form->FormShow();
  form->showFullScreen();
  form->raise();
  form->activateWindow();
  return form;
}

TCopyScreenForm *TCopyScreenForm::Current() {
  return OpenForm();
}

TCopyScreenForm::TCopyScreenForm(TCopyScreenSetup setup)
    : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint),
      setup_(std::move(setup)) {
  setObjectName(QStringLiteral("CopyScreenForm"));
  setAttribute(Qt::WA_DeleteOnClose);
  // A null image would give the window no size, so one black pixel stands in.
  if (setup_.Screen.isNull()) {
    setup_.Screen = QImage(1, 1, QImage::Format_RGB32);
    setup_.Screen.fill(Qt::black);
  }
  // RGB32 has no transparency, so WriteGif later finds only opaque pixels and can use the full 256
  // colours.
  setup_.Screen = setup_.Screen.convertToFormat(QImage::Format_RGB32);
  setFixedSize(setup_.Screen.size());

  // Created before the panel: later siblings stack on top, so the panel stays visible over the
  // image.
  imgScreen_ = new TScreenImage(this, this);
  imgScreen_->setGeometry(rect());

  pnlInfo_ = new QFrame(this);
  pnlInfo_->setObjectName(QStringLiteral("PnlInfo"));
  pnlInfo_->setGeometry(kPanelMargin, kPanelMargin, 249, 99);
  pnlInfo_->setAutoFillBackground(true);
  QPalette pal = pnlInfo_->palette();
  pal.setColor(QPalette::Window, QColor(240, 250, 255));
  pal.setColor(QPalette::WindowText, Qt::black);
  pnlInfo_->setPalette(pal);
  pnlInfo_->setFrameShape(QFrame::Box);
  auto *layout = new QVBoxLayout(pnlInfo_);
  layout->setContentsMargins(8, 6, 8, 6);
  auto label = [this, layout](const char *name, const char *text) {
    auto *l = new QLabel(QString::fromUtf8(text), pnlInfo_);
    l->setObjectName(QString::fromLatin1(name));
    l->setTextFormat(Qt::PlainText);
    layout->addWidget(l);
    return l;
  };
  lblRGB_ = label("LblRGB", "当前像素RGB值（255、255、255）");
  lblActionInfo_ = label("LblActionInfo", kLabelRows[0].Action);
  lblCancelInfo_ = label("LblCancelInfo", kLabelRows[0].Cancel);
  label1_ = label("Label1", "按ESC键退出");
  // The panel lets the pointer through to the copy below, so moves over it
  // still reach the jump-away rule.
  pnlInfo_->setAttribute(Qt::WA_TransparentForMouseEvents);

  RegisterTranslation();
  qApp->installEventFilter(this);
}

// Also covers a form destroyed without being closed. The comparison matters because a newer window
// may already be registered by the time a closed one is deleted.
TCopyScreenForm::~TCopyScreenForm() {
  qApp->removeEventFilter(this);
  if (OpenForm() == this) {
    OpenForm().clear();
  }
}

void TCopyScreenForm::RegisterTranslation() {
  translator_ = new TMultilanguage(this); // Qt parenting
  translator_->AddComponent("Label1", ComponentFamily::Label, label1_);
  translator_->SetActive(true);
}

QWidget *TCopyScreenForm::ImgScreen() const {
  return imgScreen_;
}

QRect TCopyScreenForm::Selection() const {
  return QRect(QPoint(selLeft_, selTop_), QPoint(selRight_, selBottom_));
}

// With all corners at -1 the cut is 0 wide, so a SendSelection called in this state just closes.
void TCopyScreenForm::FormShow() {
  phase_ = 0;
  dragging_ = false;
  frameShown_ = false;
  selLeft_ = selTop_ = selBottom_ = selRight_ = -1;
  SetLabels(0);
}

void TCopyScreenForm::SetLabels(int row) {
  lblActionInfo_->setText(QString::fromUtf8(kLabelRows[row].Action));
  lblCancelInfo_->setText(QString::fromUtf8(kLabelRows[row].Cancel));
}

// The edges do not count: corners at 10 and 30 accept x from 11 to 29. It works with corners in
// either order, and the empty selection of a plain click contains no point and so cannot be
// dragged.
bool TCopyScreenForm::InsideSelection(QPoint pos) const {
  const int left = std::min(selLeft_, selRight_);
  const int right = std::max(selLeft_, selRight_);
  const int top = std::min(selTop_, selBottom_);
  const int bottom = std::max(selTop_, selBottom_);
  return pos.x() > left && pos.x() < right && pos.y() > top && pos.y() < bottom;
}

// A rectangle drawn from x 200 back to 50 is stored as 50 and 200. The edge tests while moving and
// the width of the cut both rely on this order.
void TCopyScreenForm::Normalise() {
  if (selLeft_ > selRight_) {
    std::swap(selLeft_, selRight_);
  }
  if (selTop_ > selBottom_) {
    std::swap(selTop_, selBottom_);
  }
}

void TCopyScreenForm::ImgScreenMouseDown(Qt::MouseButton button, QPoint pos) {
  if (button == Qt::RightButton) {
    Cancel();
    return;
  }
  // A press outside a finished selection changes nothing; a new one can be drawn only after the
  // right button has brought the phase back to 0.
  if (phase_ == 2 && InsideSelection(pos)) {
    dragging_ = true;
    dragX_ = pos.x();
    dragY_ = pos.y();
  }
  if (phase_ == 0) {
    frameShown_ = false;
    dragging_ = true;
    phase_ = 1;
    selLeft_ = selRight_ = pos.x();
    selTop_ = selBottom_ = pos.y();
    SetLabels(1);
    imgScreen_->update();
  }
}

void TCopyScreenForm::ImgScreenMouseMove(QPoint pos) {
  const int x = pos.x();
  const int y = pos.y();
  const QRect panel = pnlInfo_->geometry();
  if (x > panel.left() && x < panel.left() + panel.width() && y > panel.top() &&
      y < panel.top() + panel.height()) {
    // The panel swaps sides to uncover what lies under it. On an image 1920 wide, the panel of 249
    // jumps from x 8 to 1920 - 249 - 8 = 1663, and from there back to 8.
    pnlInfo_->move(panel.left() != kPanelMargin
                       ? kPanelMargin
                       : setup_.Screen.width() - panel.width() - kPanelMargin,
                   panel.top());
  }
  if (phase_ == 2) {
    const bool inside = InsideSelection(pos);
    imgScreen_->setCursor(inside ? Qt::SizeAllCursor : Qt::ArrowCursor);
    if (dragging_) {
      // Corners are in order since the release that ended the drawing.
      const int dx = x - dragX_;
      // Each axis is tested alone, so a selection stopped at one side still slides along it. A
      // step that would cross the edge is dropped whole, not shortened: with the right corner at
      // 1910 of 1920, a dx of 15 does nothing. The right corner may equal the width because the
      // cut leaves that column out.
      if (selLeft_ + dx > 0 && selRight_ + dx <= setup_.Screen.width()) {
        selLeft_ += dx;
        selRight_ += dx;
      }
      const int dy = y - dragY_;
      if (selTop_ + dy > 0 && selBottom_ + dy <= setup_.Screen.height()) {
        selTop_ += dy;
        selBottom_ += dy;
      }
      frameShown_ = true;
      // The anchor follows the pointer even after a dropped step, so dx and dy are measured from
      // the previous move, not from the press.
      dragX_ = x;
      dragY_ = y;
      imgScreen_->update();
    }
  } else {
    imgScreen_->setCursor(Qt::CrossCursor);
  }
  if (phase_ == 1 && dragging_) {
    selRight_ = x;
    selBottom_ = y;
    frameShown_ = true;
    imgScreen_->update();
  }
  const QImage &screen = setup_.Screen;
  // A held button keeps moves coming after the pointer leaves the widget, so the position can lie
  // outside the image. The label then keeps the last colour.
  if (screen.valid(x, y)) {
    const QRgb c = screen.pixel(x, y);
    lblRGB_->setText(
        QStringLiteral("当前像素RGB值（%1、%2、%3）").arg(qRed(c)).arg(qGreen(c)).arg(qBlue(c)));
  }
}

// Runs for the release of any button. After a right press has cancelled a drawing the phase is 0,
// so the releases that follow only clear the drag flag.
void TCopyScreenForm::ImgScreenMouseUp() {
  dragging_ = false;
  if (phase_ == 1) {
    Normalise();
    SetLabels(2);
    phase_ = 2;
  }
}

void TCopyScreenForm::ImgScreenDoubleClick() {
  if (phase_ == 2) {
    SendSelection();
  }
}

// The corners keep their old values; the next left press overwrites them.
void TCopyScreenForm::Cancel() {
  if (phase_ != 0) {
    frameShown_ = false;
    dragging_ = false;
    phase_ = 0;
    SetLabels(0);
    imgScreen_->update();
  } else {
    close();
  }
}

// Does not test the phase itself; the key and double-click handlers do that first. Exceptions are
// caught here so that none passes into Qt's event loop and close() is still reached.
void TCopyScreenForm::SendSelection() {
  try {
    Normalise();
    // The right column and bottom row are left out: corners at 10 and 30 cut 20 pixels, 10 to 29,
    // while Selection() reports a width of 21 for the same corners.
    const QRect cut(selLeft_, selTop_, selRight_ - selLeft_, selBottom_ - selTop_);
    frameShown_ = false;
    phase_ = 0;
    // An empty rectangle (a click without a drag) has no picture to send.
    if (cut.width() > 0 && cut.height() > 0 && selLeft_ >= 0 && selTop_ >= 0) {
      const QImage picture = setup_.Screen.copy(cut);
      const Clock &clock = setup_.TickClock != nullptr ? *setup_.TickClock : SystemClock();
      // Only the low 32 bits go into the file name, so a clock value of 4294967301 gives SC5.gif.
      const auto tick = static_cast<std::uint32_t>(clock.NowMs());
      const QString folder =
          setup_.ProgramFolder + QStringLiteral("/Screens/") + QString::number(setup_.OwnUserId);
      const QString file = folder + QStringLiteral("/SC") + QString::number(tick) + ".gif";
      auto insert = setup_.InsertPicture;
      QPointer<QWidget> chat = setup_.ChatForm;
      // Later a null pointer could mean either that no chat window was set or that it has been
      // destroyed. This flag tells them apart: the first case still inserts, the second does not.
      const bool guarded = !chat.isNull();
      // The disk write runs off the UI thread; the insertion comes back to
      // it once the file is complete.
      QThreadPool::globalInstance()->start([picture, folder, file, insert, chat, guarded] {
        QString error;
        // The error text stays empty when the folder could not be made, since only WriteGif fills
        // it.
        if (!QDir().mkpath(folder) || !WriteGif(picture, file, &error)) {
          qDebug() << "screen capture not saved:" << file << error;
          return;
        }
        QMetaObject::invokeMethod(
            qApp,
            [picture, file, insert, chat, guarded] {
              if (insert && (!guarded || chat)) {
                // The outer try has ended long before this runs, so the insertion needs its own.
                try {
                  insert(picture, file);
                } catch (const std::exception &e) {
                  qDebug() << "inserting the screen capture failed:" << e.what();
                }
              }
            },
            Qt::QueuedConnection);
      });
    }
  } catch (const std::exception &e) {
    qDebug() << "screen capture failed:" << e.what();
  }
  close();
}

QImage ScreenGrabPicture(const TScreenGrab &grab) {
  // The cast makes the product size_t, so a large screen does not overflow int. A 1920 x 1080 grab
  // needs 8294400 bytes; a shorter buffer gives a null picture instead of a read past its end.
  if (grab.Width <= 0 || grab.Height <= 0 ||
      grab.Bgrx.size() < static_cast<std::size_t>(grab.Width) * grab.Height * 4) {
    return {};
  }
  QImage picture(grab.Width, grab.Height, QImage::Format_RGB32);
  for (int y = 0; y < grab.Height; ++y) {
    const std::uint8_t *src = grab.Bgrx.data() + static_cast<std::size_t>(y) * grab.Stride();
    auto *dst = reinterpret_cast<QRgb *>(picture.scanLine(y));
    for (int x = 0; x < grab.Width; ++x, src += 4) {
      // The bytes lie blue, green, red, so red is src[2]; the fourth is ignored and qRgb sets the
      // pixel opaque.
      dst[x] = qRgb(src[2], src[1], src[0]);
    }
  }
  return picture;
}

TCopyScreenForm *OpenCopyScreen(TScreenGrabber *grabber, TCopyScreenSetup setup) {
  if (TCopyScreenForm::Current() != nullptr) {
    // One capture at a time: the open window comes forward.
    return TCopyScreenForm::Open(std::move(setup));
  }
  // Keeps a grabber opened here alive until the function returns; one passed in remains the
  // caller's. Opening may also yield null, hence the second null test below.
  std::unique_ptr<TScreenGrabber> own;
  if (grabber == nullptr) {
    own = TX11ScreenGrabber::Open();
    grabber = own.get();
  }
  TScreenGrab grab;
  if (grabber == nullptr || !grabber->Grab(grab)) {
    qDebug() << "no screen to capture";
    return nullptr;
  }
  setup.Screen = ScreenGrabPicture(grab);
  if (setup.Screen.isNull()) {
    return nullptr;
  }
  return TCopyScreenForm::Open(std::move(setup));
}

// Acts on KeyPress alone: ShortcutOverride comes ahead of the press for the same key, and acting
// on both would close or send twice. Send keys are swallowed in the other phases too.
bool TCopyScreenForm::eventFilter(QObject *watched, QEvent *event) {
  if (event->type() == QEvent::KeyPress || event->type() == QEvent::ShortcutOverride) {
    const auto *key = static_cast<QKeyEvent *>(event);
    if (key->key() == Qt::Key_Escape) {
      if (event->type() == QEvent::KeyPress) {
        close();
      }
      return true;
    }
    if (IsSendKey(key->key())) {
      if (event->type() == QEvent::KeyPress && phase_ == 2) {
        SendSelection();
      }
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

// The filter goes now, not in the destructor, so that keys work normally again while the closed
// form waits for deletion.
void TCopyScreenForm::closeEvent(QCloseEvent *event) {
  qApp->removeEventFilter(this);
  if (OpenForm() == this) {
    OpenForm().clear();
  }
  if (QWidget *chat = setup_.ChatForm) {
    // Clears just the minimised bit, so a maximised chat window comes back maximised.
    chat->setWindowState(chat->windowState() & ~Qt::WindowMinimized);
    chat->show();
  }
  QWidget::closeEvent(event);
}

} // namespace zarvelin
