/*
 * Shows the emoticon sheet as a pop-up and puts the clicked face into the chat input. The sheet
 * widget passes mouse moves and clicks to the form. The form turns a position into a face index,
 * places the hint and asks for a repaint, which reads shownIndex_ to draw the frame. Closing
 * deletes the form later, from the event loop, so for a while a closed picker and its successor
 * can both exist; the shared pointer to the open picker has to follow the newer one.
 */
#include "client/chat/sel_face_form.h"

#include "client/chat/chat_input_edit.h"
#include "client/chat/emoticon_table.h"
#include "client/translation/multilanguage.h"
#include "shared/base/app_dir.h"

#include <QCloseEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>

#include <algorithm>

namespace zarvelin {

namespace {

// The QPointer turns null when the picker is deleted, so Current() cannot return a dangling
// pointer.
QPointer<TSelFaceForm> &OpenFacePicker() {
  static QPointer<TSelFaceForm> form;
  return form;
}

constexpr int kSheetWidth = kFaceSheetCell * kFaceSheetColumns + 1;
constexpr int kSheetHeight = kFaceSheetCell * kFaceSheetRows + 1;

} // namespace

int FaceAtSheetPoint(int x, int y) {
  if (x < 0 || y < 0 || x >= kSheetWidth || y >= kSheetHeight) {
    return 0;
  }
  // At the right edge x = 300 gives 300 / 30 = 10, cut to 9. With y = 65 the row is 2, and the
  // face is 2 * 10 + 9 + 1 = 30.
  const int column = std::min(x / kFaceSheetCell, kFaceSheetColumns - 1);
  const int row = std::min(y / kFaceSheetCell, kFaceSheetRows - 1);
  return row * kFaceSheetColumns + column + 1;
}

class TFaceSheet final : public QWidget {
public:
  TFaceSheet(TSelFaceForm *form, QWidget *parent) : QWidget(parent), form_(form) {
    setObjectName(QStringLiteral("ImgFace"));
    // Without tracking, Qt reports moves only while a button is down, and hovering would frame
    // nothing.
    setMouseTracking(true);
    setFixedSize(kSheetWidth, kSheetHeight);
    sheet_ = QImage(QString::fromStdString(AppPath(kFacePickerSheetPath).string()));
    if (sheet_.isNull()) {
      sheet_ = QImage(kSheetWidth, kSheetHeight, QImage::Format_RGB32);
      sheet_.fill(Qt::white);
    }
  }

protected:
  void paintEvent(QPaintEvent *) override {
    QPainter p(this);
    p.drawImage(0, 0, sheet_);
    const int shown = form_->shownIndex_;
    if (shown >= 1 && shown <= kEmoticonCount) {
      const int c = (shown - 1) % kFaceSheetColumns;
      const int r = (shown - 1) / kFaceSheetColumns;
      // Yellow XOR: the frame shows on any face colour.
      p.setCompositionMode(QPainter::RasterOp_SourceXorDestination);
      p.setPen(QColor(255, 255, 0));
      p.setBrush(Qt::NoBrush);
      // Face 22 has c = 1 and r = 2: the corners are (33, 63) and (60, 90), in the cell that
      // starts at (30, 60).
      p.drawRect(QRect(QPoint(c * kFaceSheetCell + 3, r * kFaceSheetCell + 3),
                       QPoint(c * kFaceSheetCell + 30, r * kFaceSheetCell + 30)));
    }
  }
  void mouseMoveEvent(QMouseEvent *e) override { form_->ImgFaceMouseMove(e->position().toPoint()); }
  void mouseReleaseEvent(QMouseEvent *e) override {
    // The press grabs the mouse, so a release outside the sheet arrives here too; dragging off the
    // sheet cancels the click.
    if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint())) {
      form_->ImgFaceClick();
    }
  }

private:
  TSelFaceForm *form_;
  QImage sheet_;
};

TSelFaceForm *TSelFaceForm::Open(ChatInputEdit *input, QPoint buttonTopLeft) {
  if (TSelFaceForm *open = OpenFacePicker()) {
    open->close();
  }
  auto *form = new TSelFaceForm(input); // freed on close
  OpenFacePicker() = form;
  form->move(buttonTopLeft.x(), buttonTopLeft.y() - form->height());
  form->show();
  form->activateWindow();
  return form;
}

TSelFaceForm *TSelFaceForm::Current() {
  return OpenFacePicker();
}

TSelFaceForm::TSelFaceForm(ChatInputEdit *input)
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint), chatInput_(input) {
  setObjectName(QStringLiteral("SelFaceForm"));
  setAttribute(Qt::WA_DeleteOnClose);
  setFixedSize(kSheetWidth, kSheetHeight);
  imgFace_ = new TFaceSheet(this, this);
  imgFace_->move(0, 0);
  faceHint_ = new QLabel(this, Qt::ToolTip);
  faceHint_->setObjectName(QStringLiteral("FaceHint"));
  faceHint_->setTextFormat(Qt::PlainText);
  faceHint_->setAutoFillBackground(true);
  faceHint_->setBackgroundRole(QPalette::ToolTipBase);
  faceHint_->setForegroundRole(QPalette::ToolTipText);
  faceHint_->setContentsMargins(4, 0, 4, 0);
  auto *translator = new TMultilanguage(this); // Qt parenting
  translator->SetActive(true);
}

TSelFaceForm::~TSelFaceForm() {
  // A replaced picker is destroyed after Open() has stored the new one, which must stay stored.
  if (OpenFacePicker() == this) {
    OpenFacePicker().clear();
  }
}

QWidget *TSelFaceForm::ImgFace() const {
  return imgFace_;
}

void TSelFaceForm::ImgFaceMouseMove(QPoint pos) {
  // hotIndex_ follows the pointer and is what a click inserts. shownIndex_ is the face last
  // framed, so moves within one cell, or to a point outside the sheet, leave the frame and hint as
  // they are.
  hotIndex_ = FaceAtSheetPoint(pos.x(), pos.y());
  if (hotIndex_ < 1 || hotIndex_ > kEmoticonCount || hotIndex_ == shownIndex_) {
    return;
  }
  const int c = (hotIndex_ - 1) % kFaceSheetColumns;
  const int r = (hotIndex_ - 1) / kFaceSheetColumns;
  faceHint_->setText(EmoticonName(hotIndex_) + QLatin1Char(' ') + EmoticonCode(hotIndex_));
  const int textWidth = faceHint_->fontMetrics().horizontalAdvance(faceHint_->text());
  const QPoint origin = mapToGlobal(QPoint(0, 0));
  // The hint is a window, so its geometry is in screen coordinates.
  faceHint_->setGeometry(origin.x() + c * kFaceSheetCell + 30, origin.y() + r * kFaceSheetCell + 30,
                         textWidth + 10, std::max(16, faceHint_->sizeHint().height()));
  faceHint_->show();
  shownIndex_ = hotIndex_;
  ++frameChanges_;
  imgFace_->update();
}

void TSelFaceForm::ImgFaceClick() {
  if (hotIndex_ < 1 || hotIndex_ > kEmoticonCount) {
    return;
  }
  // If the chat input is gone by now, the picker just closes.
  if (ChatInputEdit *input = chatInput_) {
    input->InsertEmoticon(hotIndex_);
    input->activateWindow();
    input->setFocus();
  }
  close();
}

bool TSelFaceForm::event(QEvent *event) {
  if (event->type() == QEvent::WindowDeactivate && isVisible()) {
    close();
  }
  return QWidget::event(event);
}

void TSelFaceForm::closeEvent(QCloseEvent *event) {
  // Hiding the picker does not hide the hint, which is a separate window.
  faceHint_->hide();
  if (OpenFacePicker() == this) {
    OpenFacePicker().clear();
  }
  QWidget::closeEvent(event);
}

} // namespace zarvelin
