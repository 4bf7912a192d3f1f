/*
 * Shows a small frameless picker with six background thumbnails and two text entries, and hands
 * the chosen file path to the caller's SetBackground. Open replaces any picker still showing, so
 * there is one current picker, kept in OpenPicker. An event filter on the eight labels turns mouse
 * events into Hover, Press and Release by tag, and a release inside the label leads through Click
 * to Choose, which applies the choice and closes. While a frame is shown, a timer polls the
 * pointer and clears the frame once it has left the window.
 */
#include "client/chat/sel_back_form.h"

#include "client/translation/multilanguage.h"
#include "shared/base/qt_timer_service.h"

#include <QCloseEvent>
#include <QCursor>
#include <QDebug>
#include <QFileDialog>
#include <QMouseEvent>
#include <QPainter>

#include <exception>

namespace zarvelin {

namespace {

// A QPointer turns null by itself when the form is freed, so no dangling address can be read here.
// Closing clears it earlier, because the freeing comes later.
QPointer<TSelBackForm> &OpenPicker() {
  static QPointer<TSelBackForm> form;
  return form;
}

constexpr Millis kTimer1Interval = 200;
const QColor kLight(245, 245, 245);
const QColor kShade(166, 202, 240);

// Geometry of the eight pictures, by tag - 1.
const QRect kImageRects[8] = {
    {5, 4, 120, 53},   {128, 4, 120, 53},   {5, 60, 120, 53},  {128, 60, 120, 53},
    {5, 116, 120, 53}, {128, 116, 120, 53}, {6, 172, 119, 20}, {128, 172, 120, 20},
};
// Same order as kImageRects: index is tag - 1, so tag 7 is ImageCancel and tag 8 ImageCustom.
const char *const kImageNames[8] = {"Image1", "Image2", "Image3",      "Image4",
                                    "Image5", "Image6", "ImageCancel", "ImageCustom"};

} // namespace

// ImgDraw: the surface behind the pictures on which the frame is drawn.
class TBackFrameSurface final : public QWidget {
public:
  explicit TBackFrameSurface(QWidget *parent) : QWidget(parent) {
    setObjectName(QStringLiteral("ImgDraw"));
  }
  // A frame 2 pixels outside `around` (the picker's coordinates).
  void DrawFrame(const QRect &around, bool sunken) {
    // Translating by -pos() turns the picker's coordinates into this surface's own. With the
    // surface at (2, 2), Image1 at (5, 4) sized 120 x 53 gets a frame at (1, 0) sized 123 x 56.
    frame_ = around.adjusted(-2, -2, 1, 1).translated(-pos());
    sunken_ = sunken;
    update();
  }
  void Clear() {
    frame_ = QRect();
    update();
  }
  bool HasFrame() const { return !frame_.isNull(); }

protected:
  // Filling with white first wipes the previous frame. Swapping the two colours between the edge
  // pairs makes the frame look raised or sunken.
  void paintEvent(QPaintEvent *) override {
    QPainter p(this);
    p.fillRect(rect(), Qt::white);
    if (frame_.isNull()) {
      return;
    }
    const QColor topLeft = sunken_ ? kShade : kLight;
    const QColor bottomRight = sunken_ ? kLight : kShade;
    p.setPen(topLeft);
    p.drawLine(frame_.topRight(), frame_.topLeft());
    p.drawLine(frame_.topLeft(), frame_.bottomLeft());
    p.setPen(bottomRight);
    p.drawLine(frame_.bottomLeft(), frame_.bottomRight());
    p.drawLine(frame_.bottomRight(), frame_.topRight());
  }

private:
  QRect frame_;
  bool sunken_ = false;
};

// `buttonTopLeft` is in screen coordinates. The picker's bottom edge meets the button's top: with
// the button at y 500 and a height of 198, the picker starts at y 302.
TSelBackForm *TSelBackForm::Open(TSelBackSetup setup, QPoint buttonTopLeft) {
  if (TSelBackForm *open = OpenPicker()) {
    open->close();
  }
  auto *form = new TSelBackForm(std::move(setup)); // freed on close
  OpenPicker() = form;
  form->move(buttonTopLeft.x(), buttonTopLeft.y() - form->height());
  form->show();
  form->raise();
  form->activateWindow();
  return form;
}

TSelBackForm *TSelBackForm::Current() {
  return OpenPicker();
}

// Creation order sets the stacking: the border, then the frame surface, then the labels on top,
// where they receive the mouse. The surface is inset by 2 pixels so that the border stays visible.
TSelBackForm::TSelBackForm(TSelBackSetup setup)
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint),
      setup_(std::move(setup)) {
  setObjectName(QStringLiteral("SelBackForm"));
  setAttribute(Qt::WA_DeleteOnClose);
  setFixedSize(254, 198);
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, Qt::white);
  setPalette(pal);
  // A timer service from the setup is borrowed and must outlive the picker; without one the picker
  // makes and owns its own.
  if (setup_.Timers != nullptr) {
    timers_ = setup_.Timers;
  } else {
    ownTimers_ = std::make_unique<QtTimerService>();
    timers_ = ownTimers_.get();
  }

  shape1_ = new QWidget(this);
  shape1_->setObjectName(QStringLiteral("Shape1"));
  shape1_->setGeometry(rect());
  shape1_->setStyleSheet(QStringLiteral("#Shape1 { border: 1px solid rgb(128, 128, 128); }"));
  shape1_->setAttribute(Qt::WA_StyledBackground);
  imgDraw_ = new TBackFrameSurface(this);
  imgDraw_->setGeometry(2, 2, 250, 194);

  for (int i = 0; i < 8; ++i) {
    auto *image = new QLabel(this);
    image->setObjectName(QString::fromLatin1(kImageNames[i]));
    image->setGeometry(kImageRects[i]);
    // Without tracking, moves arrive only while a button is held, and hovering would draw no
    // frame.
    image->setMouseTracking(true);
    image->setProperty("Tag", i + 1);
    image->installEventFilter(this);
    if (i < 6) {
      // The thumbnails are the bundled backgrounds, stretched.
      const QString file = setup_.ProgramFolder + "/Back/" + QString::number(i + 1) + ".jpg";
      // A file that cannot be read leaves its label without a picture, but the label still takes
      // the mouse.
      QImage picture(file);
      if (!picture.isNull()) {
        image->setPixmap(QPixmap::fromImage(
            picture.scaled(image->size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation)));
      }
    } else {
      image->setTextFormat(Qt::PlainText);
      image->setContentsMargins(4, 0, 0, 0);
    }
    images_[static_cast<std::size_t>(i)] = image;
  }
  images_[6]->setText(QStringLiteral("取消聊天场景"));
  images_[7]->setText(QStringLiteral("自定义聊天场景..."));
  RegisterTranslation();
}

// Stops the timer for a picker freed without being closed, since its callback uses this object.
// The comparison matters when Open replaces a picker: the old one is freed after the new one is
// registered and must not clear the new entry.
TSelBackForm::~TSelBackForm() {
  StopTimer1();
  if (OpenPicker() == this) {
    OpenPicker().clear();
  }
}

// Needs the labels to exist already, so the constructor calls it last.
void TSelBackForm::RegisterTranslation() {
  auto *translator = new TMultilanguage(this); // Qt parenting
  translator->AddComponent("ImageCancel", ComponentFamily::Label, images_[6]);
  translator->AddComponent("ImageCustom", ComponentFamily::Label, images_[7]);
  translator->SetActive(true);
}

QLabel *TSelBackForm::Image(int tag) const {
  return tag >= 1 && tag <= 8 ? images_[static_cast<std::size_t>(tag - 1)] : nullptr;
}

// `tag` must be 1 to 8, as it indexes kImageRects. Further moves over the framed picture do
// nothing, so they neither repaint nor keep restarting the timer.
void TSelBackForm::Hover(int tag) {
  hoverTag_ = tag;
  if (hoverTag_ != framedTag_) {
    imgDraw_->DrawFrame(kImageRects[tag - 1], false);
    framedTag_ = hoverTag_;
    StartTimer1();
  }
}

// The timer is stopped so that the sunken frame stays while the button is held, even with the
// pointer outside. The picture shifts by one pixel: Image1 goes from (5, 4) to (6, 5).
void TSelBackForm::Press(int tag) {
  imgDraw_->DrawFrame(kImageRects[tag - 1], true);
  StopTimer1();
  Image(tag)->move(kImageRects[tag - 1].topLeft() + QPoint(1, 1));
}

// Undoes the shift and restarts the polling before the click, because the click may close the
// picker, and closing stops the timer again.
void TSelBackForm::Release(int tag, bool inside) {
  Image(tag)->move(kImageRects[tag - 1].topLeft());
  imgDraw_->DrawFrame(kImageRects[tag - 1], false);
  StartTimer1();
  if (inside) {
    Click(tag);
  }
}

// Tags 1 to 6 pass the path of the bundled picture, 7 an empty path, and 8 the file that the user
// picks; an empty answer there chooses nothing.
void TSelBackForm::Click(int tag) {
  if (tag >= 1 && tag <= 6) {
    Choose((setup_.ProgramFolder + "/Back/" + QString::number(tag) + ".jpg").toStdString());
  } else if (tag == 7) {
    Choose(std::string());
  } else if (tag == 8) {
    const QString file =
        setup_.ChoosePicture
            ? setup_.ChoosePicture(this)
            : QFileDialog::getOpenFileName(this, QString(), QString(),
                                           QStringLiteral("图片文件(*.jpg *.jpeg *.gif)"));
    if (!file.isEmpty()) {
      Choose(file.toStdString());
    }
  }
}

// A std::exception from the callback is logged and the picker still closes. Giving the input the
// focus may already close it through WindowDeactivate; the object remains usable until control is
// back in the event loop.
void TSelBackForm::Choose(const std::string &file) {
  try {
    if (setup_.SetBackground) {
      setup_.SetBackground(file);
    }
  } catch (const std::exception &e) {
    qDebug() << "setting the chat background failed:" << e.what();
  }
  // The input takes the focus, which ends the picker.
  if (QWidget *input = setup_.ChatInput) {
    input->activateWindow();
    input->setFocus();
  }
  close();
}

// Stopping first keeps at most one timer running; timer1_ is 0 when there is none.
void TSelBackForm::StartTimer1() {
  StopTimer1();
  timer1_ = timers_->Start(kTimer1Interval, true, [this] { Timer1Timer(); });
}

void TSelBackForm::StopTimer1() {
  if (timer1_ != 0) {
    timers_->Stop(timer1_);
    timer1_ = 0;
  }
}

void TSelBackForm::Timer1Timer() {
  const QPoint pointer = setup_.PointerPos ? setup_.PointerPos() : QCursor::pos();
  // The edges count as inside.
  const QRect screenRect(pos(), size());
  // Adds the full width because QRect::right() is one less: with left 100 and width 254, x 354
  // still counts as inside, while right() is 353.
  if (pointer.x() < screenRect.left() || pointer.x() > screenRect.left() + width() ||
      pointer.y() < screenRect.top() || pointer.y() > screenRect.top() + height()) {
    imgDraw_->Clear();
    // Forgetting both tags lets the next Hover draw a frame again, even over the same picture.
    hoverTag_ = -1;
    framedTag_ = -1;
    StopTimer1();
  }
}

bool TSelBackForm::eventFilter(QObject *watched, QEvent *event) {
  auto *image = qobject_cast<QLabel *>(watched);
  // An object that is no label, or has no "Tag" property, gives 0 and falls through to the default
  // handling.
  const int tag = image != nullptr ? image->property("Tag").toInt() : 0;
  if (tag >= 1 && tag <= 8) {
    switch (event->type()) {
    case QEvent::MouseMove:
      Hover(tag);
      break;
    case QEvent::MouseButtonPress:
      if (static_cast<QMouseEvent *>(event)->button() == Qt::LeftButton) {
        Press(tag);
        return true;
      }
      break;
    case QEvent::MouseButtonRelease:
      if (static_cast<QMouseEvent *>(event)->button() == Qt::LeftButton) {
        // The label pressed keeps receiving the mouse until the release, so this position can lie
        // outside it; the picture is then restored without a click.
        const QPoint at = static_cast<QMouseEvent *>(event)->position().toPoint();
        Release(tag, image->rect().contains(at));
        return true;
      }
      break;
    default:
      break;
    }
  }
  return QWidget::eventFilter(watched, event);
}

bool TSelBackForm::event(QEvent *event) {
  // Hiding the window while it closes can bring a deactivation too; the visibility test keeps that
  // from closing it again.
  if (event->type() == QEvent::WindowDeactivate && isVisible()) {
    close();
  }
  return QWidget::event(event);
}

void TSelBackForm::closeEvent(QCloseEvent *event) {
  StopTimer1();
  // Cleared now rather than on freeing, so that Current() returns null as soon as the picker
  // closes.
  if (OpenPicker() == this) {
    OpenPicker().clear();
  }
  QWidget::closeEvent(event);
}

} // namespace zarvelin
