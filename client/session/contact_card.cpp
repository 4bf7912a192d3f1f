/*
 * Fills a small fixed-size popup with a picture and two text labels, and computes where it should
 * stand. The constructor builds the labels once; ShowContact and ShowWebUser then overwrite all
 * three, so nothing of the previous entry stays behind. Neither of them moves or shows the window:
 * the caller does that, with the point from CardPosition.
 */
#include "client/session/contact_card.h"

#include "client/session/web_users.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QVBoxLayout>

#include <algorithm>

namespace zarvelin {

namespace {

QString Q(const std::string &s) {
  return QString::fromStdString(s);
}

constexpr int kCardPictureSize = 48;

} // namespace

// With a 240 x 96 card and the main window at x 300, left is 60; at x 100 with width 280 the card
// would start at -140, so it goes to 380 instead. A cursor at y 30 gives 30 - 48 = -18, raised to
// 0.
QPoint CardPosition(QPoint cursor, QSize card, QRect mainWindow) {
  const int top = std::max(cursor.y() - card.height() / 2, 0);
  const int leftOfMain = mainWindow.left() - card.width();
  const int left = leftOfMain > 0 ? leftOfMain : mainWindow.left() + mainWindow.width();
  return {left, top};
}

TCardForm::TCardForm(QWidget *parent)
    : QFrame(parent, Qt::ToolTip | Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus) {
  setObjectName("CardForm");
  setFrameShape(QFrame::Box);
  setAttribute(Qt::WA_ShowWithoutActivating);
  auto *layout = new QHBoxLayout(this);
  picture_ = new QLabel(this);
  picture_->setFixedSize(kCardPictureSize, kCardPictureSize);
  auto *texts = new QVBoxLayout();
  // Nickname, remark, signature, visitor name and page address come from
  // peers and the server: shown as text, never as markup.
  title_ = new QLabel(this);
  title_->setTextFormat(Qt::PlainText);
  QFont bold = title_->font();
  bold.setBold(true);
  title_->setFont(bold);
  details_ = new QLabel(this);
  details_->setTextFormat(Qt::PlainText);
  details_->setWordWrap(true);
  texts->addWidget(title_);
  texts->addWidget(details_);
  texts->addStretch();
  layout->addWidget(picture_);
  layout->addLayout(texts);
  setFixedSize(240, 96);
}

void TCardForm::ShowContact(const TUserItem &u, const QImage &picture) {
  picture_->setPixmap(
      QPixmap::fromImage(picture.scaled(kCardPictureSize, kCardPictureSize, Qt::KeepAspectRatio)));
  // Remark "Bob" with nickname "bb" gives "Bob (bb)".
  const std::string name = u.Remark.empty() ? u.NickName : u.Remark + " (" + u.NickName + ")";
  title_->setText(Q(name));
  QStringList lines;
  lines << Q(u.State);
  if (!u.Signature.empty()) {
    lines << Q(u.Signature);
  }
  if (!u.Province.empty() || !u.City.empty()) {
    // Trimming drops the joining space when only one of the two is filled.
    lines << Q(u.Province + " " + u.City).trimmed();
  }
  details_->setText(lines.join('\n'));
}

void TCardForm::ShowWebUser(const TWebUserPack &v) {
  picture_->clear();
  title_->setText(Q(v.Record.Name.empty() ? v.DisplayName : v.Record.Name));
  QStringList lines;
  if (!v.Record.Ip.empty()) {
    lines << "IP: " + Q(v.Record.Ip);
  }
  if (!v.Record.PageUrl.empty()) {
    lines << Q(v.Record.PageUrl);
  }
  if (!v.Country.empty() || !v.Area.empty()) {
    lines << Q(v.Country + " " + v.Area).trimmed();
  }
  details_->setText(lines.join('\n'));
}

QString TCardForm::Title() const {
  return title_->text();
}

QString TCardForm::Details() const {
  return details_->text();
}

} // namespace zarvelin
