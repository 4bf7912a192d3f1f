#include "client/chat/notice_system_window.h"
#include "client/translation/multilanguage.h"

#include "client/chat/notice_layout.h"
#include "client/chat/notice_window.h"

#include <QCloseEvent>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <algorithm>

namespace zarvelin {

namespace {

// Room that the window frame and the screen's panels may take beside the
// client area; a text line wider than the screen leaves this free.
constexpr int kScreenSlack = 40;

QRect ScreenRect(const QWidget *w) {
  const QScreen *screen = w->screen() != nullptr ? w->screen() : QGuiApplication::primaryScreen();
  return screen != nullptr ? screen->geometry() : QRect(0, 0, 1024, 768);
}

} // namespace

TNoticeForm::TNoticeForm(ThreadSafeRegistry<TClosableWindow> &noticeForms)
    : QWidget(nullptr, Qt::Window | Qt::WindowStaysOnTopHint), noticeForms_(noticeForms) {
  using namespace system_notice;
  setObjectName(QStringLiteral("NoticeForm"));
  setWindowTitle(QStringLiteral("系统消息"));
  setAttribute(Qt::WA_DeleteOnClose);
  setFont(NoticeSongFont(14));
  resize(kDesignWidth, kDesignHeight);

  // The caption in the current language; the texts shown are the server's
  // or the peer's and are left alone.
  (new TMultilanguage(this))->SetActive(true); // Qt parenting
  bsSkinStdLabel1 = new QLabel(this);          // Qt parenting
  bsSkinStdLabel1->setObjectName(QStringLiteral("bsSkinStdLabel1"));
  bsSkinStdLabel1->setTextFormat(Qt::PlainText);
  bsSkinStdLabel1->setFont(NoticeSongFont(14, true));
  bsSkinStdLabel1->move(kTextLeft, kTitleTop);

  bsSkinTextLabel1 = new QLabel(this); // Qt parenting
  bsSkinTextLabel1->setObjectName(QStringLiteral("bsSkinTextLabel1"));
  bsSkinTextLabel1->setTextFormat(Qt::PlainText);
  bsSkinTextLabel1->setWordWrap(true);
  bsSkinTextLabel1->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  bsSkinTextLabel1->setTextInteractionFlags(Qt::TextSelectableByMouse);
  bsSkinTextLabel1->move(kTextLeft, kTextTop);

  noticeForms_.Add(this);
}

TNoticeForm::~TNoticeForm() {
  Leave();
}

void TNoticeForm::Leave() {
  noticeForms_.Remove(this);
}

void TNoticeForm::SetNotice(const std::string &title, const std::string &text) {
  QString body = QString::fromStdString(text);
  body.replace(QLatin1String("\r\n"), QLatin1String("\n"));
  bsSkinStdLabel1->setText(QString::fromStdString(title));
  bsSkinTextLabel1->setText(body);
}

void TNoticeForm::ShowAndActivate() {
  show();
  raise();
  activateWindow();
}

void TNoticeForm::CloseWindow() {
  close();
}

void TNoticeForm::showEvent(QShowEvent *event) {
  FormShow();
  QWidget::showEvent(event);
}

void TNoticeForm::FormShow() {
  using namespace system_notice;
  const QRect screen = ScreenRect(this);

  // The text label sizes itself to its text, one line per line of text; a
  // line wider than the screen wraps instead of running off it.
  const int maxTextWidth = std::max(100, screen.width() - kTextLeft - kRightMargin - kScreenSlack);
  const QFontMetrics textMetrics(bsSkinTextLabel1->font());
  const QRect textBox = textMetrics.boundingRect(QRect(0, 0, maxTextWidth, 1 << 20),
                                                 Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap,
                                                 bsSkinTextLabel1->text());
  bsSkinTextLabel1->setGeometry(kTextLeft, kTextTop, textBox.width(), textBox.height());

  const QFontMetrics titleMetrics(bsSkinStdLabel1->font());
  const QString title = bsSkinStdLabel1->text();
  const int titleWidth = titleMetrics.horizontalAdvance(title);
  const SystemNoticeGeometry g = LayoutSystemNotice(textBox.width(), textBox.height(), titleWidth);
  bsSkinStdLabel1->setGeometry(g.TitleLeft, kTitleTop, titleWidth, titleMetrics.height());

  resize(g.Width, g.Height);
  move(screen.left() + (screen.width() - g.Width) / 2,
       screen.top() + (screen.height() - g.Height) / 2);
}

void TNoticeForm::closeEvent(QCloseEvent *event) {
  Leave();
  event->accept();
}

} // namespace zarvelin
