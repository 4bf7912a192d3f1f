/*
 * Paints a small frameless notice with heading, title and text, slides it by timer and acts on
 * clicks. A caller fills it through SetTexts and Bind and sets it going with ShowAndSlide;
 * NoticeSlide then calls back with new top positions and finally closes it. The labels let the
 * mouse through, so the window itself maps press and release to an area, has PlanNoticeClick
 * decide what follows and carries out that plan. Closing and destruction both go through Leave,
 * which stops the slide and takes the notice off the shared list.
 */
#include "client/chat/notice_window.h"
#include "client/translation/multilanguage.h"

#include "shared/base/lang_strings.h"

#include <QBitmap>
#include <QCloseEvent>
#include <QDebug>
#include <QImage>
#include <QLabel>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <exception>

namespace zarvelin {

namespace {

// Leaves "\n" as the one kind of line break. The pair must be replaced first: "a\r\nb\rc" becomes
// "a\nb\nc", while the other order would turn the pair into two breaks.
QString PlainLines(const std::string &text) {
  QString s = QString::fromStdString(text);
  s.replace(QLatin1String("\r\n"), QLatin1String("\n"));
  s.replace(QLatin1Char('\r'), QLatin1Char('\n'));
  return s;
}

QRect ToQRect(const NoticeRect &r) {
  return QRect(r.Left, r.Top, r.Width, r.Height);
}

// The notice's background: a rounded panel with a light heading band and a
// speech-bubble mark, on the see-through colour. Drawn without
// antialiasing so that the see-through colour stays exact at the edges.
QImage DrawNoticeBackground() {
  using namespace msg_form;
  QImage image(kWidth, kHeight, QImage::Format_RGB32);
  image.fill(QColor::fromRgb(kTransparentRgb));
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing, false);

  QPainterPath panel;
  // One pixel less than the image each way, because the 1-pixel outline is drawn on the far edges
  // and would otherwise fall outside.
  panel.addRoundedRect(QRectF(0, 0, kWidth - 1, kHeight - 1), 7, 7);
  QLinearGradient body(0, 0, 0, kHeight);
  body.setColorAt(0.0, QColor(0xd6, 0xe7, 0xfa));
  // Two stops only 0.01 apart make a sharp edge between the heading band and the lighter body
  // instead of a gradual blend.
  body.setColorAt(0.3, QColor(0xbf, 0xd8, 0xf4));
  body.setColorAt(0.31, QColor(0xfb, 0xfd, 0xff));
  body.setColorAt(1.0, QColor(0xe6, 0xf0, 0xfb));
  p.setPen(QPen(QColor(0x3b, 0x6e, 0xa5), 1));
  p.setBrush(body);
  p.drawPath(panel);

  p.setPen(QColor(0x9d, 0xbf, 0xe6));
  p.drawLine(6, 32, kWidth - 7, 32);
  p.drawLine(9, 64, kWidth - 10, 64);

  // Speech bubble left of the heading.
  p.setPen(QPen(QColor(0x2a, 0x5d, 0x99), 1));
  p.setBrush(QColor(0xff, 0xc8, 0x3d));
  p.drawRoundedRect(QRect(14, 9, 22, 15), 4, 4);
  const QPoint tail[3] = {QPoint(19, 24), QPoint(25, 24), QPoint(18, 29)};
  p.drawPolygon(tail, 3);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0x2a, 0x5d, 0x99));
  // Three 2 x 2 dots, 5 pixels apart, inside the bubble, which spans x 14 to 35.
  for (int x : {19, 24, 29}) {
    p.drawRect(x, 15, 2, 2);
  }
  return image;
}

// RxLabel1: the heading, drawn with a white shadow to the bottom right.
class NoticeHeading final : public QWidget {
public:
  NoticeHeading(QWidget *parent, QString text) : QWidget(parent), text_(std::move(text)) {}
  const QString &Text() const { return text_; }

protected:
  // The shifted white copy goes first so that the dark text covers it and just the lower right rim
  // shows.
  void paintEvent(QPaintEvent *) override {
    QPainter p(this);
    p.setFont(font());
    const QRect r = rect();
    const int flags = Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine;
    p.setPen(Qt::white);
    p.drawText(r.translated(1, 1), flags, text_);
    p.setPen(QColor(0x10, 0x2a, 0x4c));
    p.drawText(r, flags, text_);
  }

private:
  QString text_;
};

QLabel *MakeTextLabel(QWidget *parent, const char *name, const NoticeRect &r, bool bold) {
  auto *label = new QLabel(parent); // owned by the notice (Qt parenting)
  label->setObjectName(QLatin1String(name));
  label->setGeometry(ToQRect(r));
  label->setTextFormat(Qt::PlainText); // a nickname is never markup
  label->setWordWrap(true);
  label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  label->setFont(NoticeSongFont(12, bold));
  label->setAttribute(Qt::WA_TransparentForMouseEvents); // the notice hit-tests itself
  QPalette pal = label->palette();
  // `bold` also picks the colour: the title is bold and blue, the text regular and black.
  pal.setColor(QPalette::WindowText, bold ? QColor(0x12, 0x3e, 0x7a) : Qt::black);
  label->setPalette(pal);
  return label;
}

} // namespace

// Null is ignored. A minimised window needs showNormal(), since show() would leave it minimised.
void BringWindowToFront(QWidget *window) {
  if (window == nullptr) {
    return;
  }
  if (window->isMinimized()) {
    window->showNormal();
  } else {
    window->show();
  }
  window->raise();
  window->activateWindow();
}

// Families are tried in the order listed. The size is in pixels, not points, so that the text
// keeps its proportion to the fixed pixel geometry of the labels on any screen resolution.
QFont NoticeSongFont(int pixelSize, bool bold) {
  QFont font;
  font.setFamilies({QStringLiteral("SimSun"), QStringLiteral("宋体"),
                    QStringLiteral("WenQuanYi Micro Hei"), QStringLiteral("Noto Sans CJK SC")});
  font.setPixelSize(pixelSize);
  font.setBold(bold);
  return font;
}

std::string NoticeHeadingText() {
  std::string heading = LookupLangString("zhuangtaitishi");
  return heading.empty() ? std::string("状态提示") : heading;
}

// Builds the notice hidden and at its start position; nothing moves until ShowAndSlide. The slide
// is made last because its callbacks act on this window and use left_.
TMsgForm::TMsgForm(QWidget *owner, ThreadSafeRegistry<TMsgForm> &msgForms, TimerService &timers,
                   const NoticeWorkArea &area, OpenChatWithUserFn openChatWithUser)
    : QWidget(owner, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                         Qt::WindowDoesNotAcceptFocus | Qt::X11BypassWindowManagerHint),
      msgForms_(msgForms), openChatWithUser_(std::move(openChatWithUser)) {
  using namespace msg_form;
  setObjectName(QStringLiteral("MsgForm"));
  setAttribute(Qt::WA_DeleteOnClose);
  setAttribute(Qt::WA_ShowWithoutActivating);
  setFixedSize(kWidth, kHeight);

  // The caption in the current language; the texts shown are the server's
  // or the peer's and are left alone.
  (new TMultilanguage(this))->SetActive(true); // Qt parenting
  const QImage background = DrawNoticeBackground();
  Image1 = QPixmap::fromImage(background);
  // Cuts the pixels of the see-through colour out of the window's shape. The whole 32-bit value is
  // compared, so the colour goes through QColor, which gives it the same opaque alpha as the
  // filled image.
  setMask(QBitmap::fromImage(
      background.createMaskFromColor(QColor::fromRgb(kTransparentRgb).rgb(), Qt::MaskInColor)));

  bsSkinTextLabel2 = MakeTextLabel(this, "bsSkinTextLabel2", kTitle, true);
  bsSkinTextLabel1 = MakeTextLabel(this, "bsSkinTextLabel1", kText, false);
  auto *heading = new NoticeHeading(this, QString::fromStdString(NoticeHeadingText()));
  heading->setObjectName(QStringLiteral("RxLabel1"));
  heading->setGeometry(ToQRect(kHeading));
  heading->setFont(NoticeSongFont(14, true));
  heading->setAttribute(Qt::WA_TransparentForMouseEvents);
  RxLabel1 = heading;

  const NoticePosition start = NoticeStartPosition(area, kWidth);
  // The slide reports just a top coordinate, so the column is kept here for every later move.
  left_ = start.Left;
  move(start.Left, start.Top);
  AnimateSlide = std::make_unique<NoticeSlide>(
      timers, area, kHeight, start.Top, [this](int top) { move(left_, top); }, [this] { close(); });
}

// Also covers a notice that its owner deletes without closing it first, where no closeEvent runs.
TMsgForm::~TMsgForm() {
  Leave();
}

// Runs twice for a notice that is closed and then freed. It can also be reached from the slide's
// own closing callback, so the slide is stopped here but not destroyed; it lives until the window
// is freed. With ChatForm_ cleared, a late click finds no chat window to bring forward.
void TMsgForm::Leave() {
  if (AnimateSlide) {
    AnimateSlide->Stop();
  }
  ChatForm_ = nullptr;
  msgForms_.Remove(this);
}

void TMsgForm::SetTexts(const std::string &title, const std::string &text) {
  bsSkinTextLabel2->setText(PlainLines(title));
  bsSkinTextLabel1->setText(PlainLines(text));
}

// The chat window is borrowed, not owned, and must outlive the binding. Both values are kept for
// HandleClick, which passes them to PlanNoticeClick.
void TMsgForm::Bind(NoticeChatWindow *chatForm, std::int32_t userId) {
  ChatForm_ = chatForm;
  UserId_ = userId;
}

void TMsgForm::ShowAndSlide() {
  show();
  raise();
  AnimateSlide->Start();
}

NoticeSlide::Phase TMsgForm::SlidePhase() const {
  return AnimateSlide->CurrentPhase();
}

QString TMsgForm::TitleText() const {
  return bsSkinTextLabel2->text();
}
QString TMsgForm::BodyText() const {
  return bsSkinTextLabel1->text();
}
QString TMsgForm::HeadingText() const {
  // The cast holds because the constructor stores nothing but a NoticeHeading in RxLabel1.
  return static_cast<NoticeHeading *>(RxLabel1)->Text();
}

void TMsgForm::paintEvent(QPaintEvent *) {
  QPainter p(this);
  p.drawPixmap(0, 0, Image1);
}

// A press merely records where it fell; the action waits for the release.
void TMsgForm::mousePressEvent(QMouseEvent *event) {
  if (event->button() == Qt::LeftButton) {
    const QPoint at = event->position().toPoint();
    pressed_ = NoticeClickAreaAt(at.x(), at.y());
  }
  event->accept();
}

void TMsgForm::mouseReleaseEvent(QMouseEvent *event) {
  event->accept();
  if (event->button() != Qt::LeftButton) {
    return;
  }
  const QPoint at = event->position().toPoint();
  const NoticeClickArea area = NoticeClickAreaAt(at.x(), at.y());
  const NoticeClickArea pressed = pressed_;
  // Reset before the click is handled, so that a later release without its own press does not
  // match the old area. A press on the title released over the picture gives two different areas
  // and does nothing.
  pressed_ = NoticeClickArea::None;
  if (area == pressed) { // a click is a press and a release on the same part
    HandleClick(area);
  }
}

// The plan is made once, before any call into the chat windows, so plan.Close still holds whatever
// those calls change. A user id of 0 in the plan means that no chat is to be opened.
void TMsgForm::HandleClick(NoticeClickArea area) {
  const NoticeClickPlan plan = PlanNoticeClick(area, ChatForm_ != nullptr, UserId_);
  // Whatever fails in the chat windows, the notice still closes.
  try {
    if (plan.BringChatForward && ChatForm_ != nullptr) {
      ChatForm_->BringToFront();
    }
    if (plan.OpenChatUserId != 0 && openChatWithUser_) {
      openChatWithUser_(plan.OpenChatUserId);
    }
  } catch (const std::exception &e) {
    qDebug() << "notice click failed:" << e.what();
  } catch (...) {
    qDebug() << "notice click failed";
  }
  if (plan.Close) {
    close();
  }
}

void TMsgForm::closeEvent(QCloseEvent *event) {
  // Leaves MsgForms and stops the slide at once; the window itself is freed
  // later from the event loop (WA_DeleteOnClose).
  Leave();
  event->accept();
}

} // namespace zarvelin
