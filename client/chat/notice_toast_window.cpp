/*
 * Builds the toast window, paints its frame and caption bar, and ties its life to its slide and to
 * the list of open toasts. The constructor places it below the work area and ShowAndSlide() starts
 * the rise, with each step coming back as a new top. Closing and destruction both go through
 * Leave(), which ends the slide and takes the toast off the list.
 */
#include "client/chat/notice_toast_window.h"

#include "client/translation/multilanguage.h"

#include "client/chat/notice_window.h"

#include <QCloseEvent>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QToolButton>

namespace zarvelin {

namespace {
const QColor kFrameColour(0x3b, 0x6e, 0xa5);
const QColor kCaptionTop(0x5b, 0x95, 0xd6);
const QColor kCaptionBottom(0x2f, 0x6c, 0xb3);
} // namespace

Tnoticeyouform::Tnoticeyouform(QWidget *owner, ThreadSafeRegistry<Tnoticeyouform> &toastForms,
                               TimerService &timers, const NoticeWorkArea &area)
    : QWidget(owner, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                         Qt::X11BypassWindowManagerHint),
      toastForms_(toastForms) {
  using namespace toast_form;
  setObjectName(QStringLiteral("noticeyouform"));
  setWindowTitle(QStringLiteral("提示："));
  setAttribute(Qt::WA_DeleteOnClose);
  // Keeps the keyboard focus where the user is typing when the toast appears.
  setAttribute(Qt::WA_ShowWithoutActivating);
  setFixedSize(kWidth, kHeight);

  auto *caption = new QLabel(QStringLiteral("提示："), this); // Qt parenting
  caption->setObjectName(QStringLiteral("caption"));
  // The caption spans x 7 to 247 and the button starts at 259, so the two do not overlap.
  caption->setGeometry(kBorder + 6, kBorder, kClientWidth - 40, kCaptionHeight);
  caption->setFont(NoticeSongFont(12, true));
  caption->setStyleSheet(QStringLiteral("color: white; background: transparent;"));

  closeButton_ = new QToolButton(this); // Qt parenting
  closeButton_->setObjectName(QStringLiteral("closeButton"));
  closeButton_->setText(QStringLiteral("×"));
  closeButton_->setToolTip(QStringLiteral("关闭"));
  closeButton_->setGeometry(kWidth - kBorder - 22, kBorder + 3, 18, 18);
  closeButton_->setStyleSheet(
      QStringLiteral("QToolButton { color: white; border: 1px solid #9cc3ef; border-radius: 3px;"
                     " background: transparent; font-weight: bold; }"
                     "QToolButton:hover { background: #d9534f; border-color: #d9534f; }"));
  // Going through close() runs closeEvent(), and WA_DeleteOnClose then frees the toast.
  QObject::connect(closeButton_, &QToolButton::clicked, this, [this] { close(); });
  // The captions in the current language (the text below is the server's).
  auto *translator = new TMultilanguage(this); // Qt parenting
  // Both captions are registered before the translator is switched on.
  translator->AddComponent("caption", ComponentFamily::Label, caption);
  translator->AddComponent("closeButton", ComponentFamily::SpeedButton, closeButton_);
  translator->SetActive(true);

  bsSkinMemo1 = new QPlainTextEdit(this); // Qt parenting
  bsSkinMemo1->setObjectName(QStringLiteral("bsSkinMemo1"));
  bsSkinMemo1->verticalScrollBar()->setObjectName(QStringLiteral("bsSkinScrollBar1"));
  // The box fills x 1 to 281 and y 25 to 158 of the 282 x 159 window, which leaves the one-pixel
  // frame visible.
  bsSkinMemo1->setGeometry(kBorder, kBorder + kCaptionHeight, kClientWidth, kClientHeight);
  bsSkinMemo1->setReadOnly(true);
  bsSkinMemo1->setFont(NoticeSongFont(14));
  bsSkinMemo1->setFrameShape(QFrame::NoFrame);
  bsSkinMemo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  bsSkinMemo1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  bsSkinMemo1->setStyleSheet(QStringLiteral("QPlainTextEdit { color: black; background: white; }"
                                            "QScrollBar:vertical { width: %1px; }")
                                 .arg(kScrollBarWidth));

  const NoticePosition start = NoticeStartPosition(area, kWidth);
  // The slide reports only a top, so the left edge is kept for every move.
  left_ = start.Left;
  move(start.Left, start.Top);
  SlideTimer = std::make_unique<ToastSlide>(timers, area, kHeight, start.Top, [this](int top) {
    move(left_, top);
    update();
  });
}

Tnoticeyouform::~Tnoticeyouform() {
  Leave();
}

void Tnoticeyouform::Leave() {
  // Runs at close and again from the destructor, so both steps must bear repeating. Leaving at
  // close matters because Qt defers the deletion: until then the toast would still be listed and
  // moving.
  SlideTimer->Stop();
  toastForms_.Remove(this);
}

void Tnoticeyouform::SetText(const std::string &text) {
  QString s = QString::fromStdString(text);
  s.replace(QLatin1String("\r\n"), QLatin1String("\n"));
  bsSkinMemo1->setPlainText(s);
}

QString Tnoticeyouform::Text() const {
  return bsSkinMemo1->toPlainText();
}

void Tnoticeyouform::ShowAndSlide() {
  show();
  raise();
  SlideTimer->Start();
}

void Tnoticeyouform::paintEvent(QPaintEvent *) {
  using namespace toast_form;
  QPainter p(this);
  QLinearGradient caption(0, 0, 0, kCaptionHeight);
  caption.setColorAt(0, kCaptionTop);
  caption.setColorAt(1, kCaptionBottom);
  // The fill is one pixel taller than the gradient, whose last colour carries on into that row.
  p.fillRect(QRect(0, 0, width(), kCaptionHeight + kBorder), caption);
  p.setPen(kFrameColour);
  p.setBrush(Qt::NoBrush);
  // A one-pixel pen draws the right and bottom edges just outside the rectangle, so it is shrunk
  // by one to stay within the window.
  p.drawRect(rect().adjusted(0, 0, -1, -1));
}

void Tnoticeyouform::closeEvent(QCloseEvent *event) {
  Leave();
  event->accept();
}

} // namespace zarvelin
