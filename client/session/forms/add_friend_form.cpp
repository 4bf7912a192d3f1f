#include "client/session/forms/add_friend_form.h"
#include "shared/base/qt_text.h"

#include "client/translation/multilanguage.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStringList>
#include <QVBoxLayout>

namespace zarvelin {

namespace {

// Our own 24 x 24 icon: two heads, the second with a plus.
QPixmap AddFriendIcon() {
  QPixmap pixmap(24, 24);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0x3A, 0x7B, 0xC8));
  p.drawEllipse(QRectF(3, 3, 8, 8));
  p.drawPie(QRectF(0, 12, 14, 14), 0, 180 * 16);
  p.setBrush(QColor(0x2E, 0xA0, 0x4A));
  p.drawRect(QRectF(16, 8, 2, 10));
  p.drawRect(QRectF(12, 12, 10, 2));
  return pixmap;
}

} // namespace

TAddFriendShowInfoForm::TAddFriendShowInfoForm(ThreadSafeRegistry<TClosableWindow> &registry,
                                               std::weak_ptr<TAddFriendActions *> actions,
                                               const TAddFriendRequest &received,
                                               const TAddFriendText &text,
                                               const std::string &productName)
    : QWidget(nullptr, Qt::Window | Qt::WindowStaysOnTopHint), registry_(registry),
      actions_(std::move(actions)), received_(received), mode_(text.Mode) {
  setAttribute(Qt::WA_DeleteOnClose);
  setFixedSize(282, 196);

  Image1 = new QLabel(this);
  Image1->setPixmap(AddFriendIcon());
  Image1->setFixedSize(24, 24);
  Label2 = new QLabel(Q(productName + "："), this);
  Label3 = new QLabel(this);
  Label3->setTextFormat(Qt::PlainText);
  Label1 = new QLabel(Q(kAddFriendDetails), this);
  // The design text in the current language; the link around it is ours.
  auto *translator = new TMultilanguage(this);
  setObjectName("AddFriendShowInfoForm");
  translator->AddComponent("Label1", ComponentFamily::Label, Label1);
  translator->SetActive(true);
  Label1->setText(QStringLiteral("<a href=\"details\">%1</a>").arg(Label1->text().toHtmlEscaped()));
  Label1->setTextFormat(Qt::RichText);
  Label1->setTextInteractionFlags(Qt::LinksAccessibleByMouse);
  connect(Label1, &QLabel::linkActivated, this, [this](const QString &) { Label1Click(); });
  Memo1 = new QPlainTextEdit(this);
  Memo1->setReadOnly(true);
  BitBtn1 = new QPushButton(this);
  BitBtn2 = new QPushButton(this);
  connect(BitBtn1, &QPushButton::clicked, this, [this] { BitBtn1Click(); });
  connect(BitBtn2, &QPushButton::clicked, this, [this] { BitBtn2Click(); });

  auto *outer = new QVBoxLayout(this);
  auto *head = new QHBoxLayout;
  head->addWidget(Image1);
  head->addWidget(Label2);
  head->addWidget(Label3, 1);
  head->addWidget(Label1);
  outer->addLayout(head);
  outer->addWidget(Memo1, 1);
  auto *buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(BitBtn1);
  buttons->addWidget(BitBtn2);
  outer->addLayout(buttons);

  ShowRequest(received, text);
  registry_.Add(this);
}

void TAddFriendShowInfoForm::ShowRequest(const TAddFriendRequest &received,
                                         const TAddFriendText &text) {
  received_ = received;
  mode_ = text.Mode;
  setWindowTitle(Q(text.Caption));
  Label3->setText(Q(received.RequesterLoginName));
  QStringList lines;
  for (const std::string &line : text.Lines) {
    lines << Q(line);
  }
  Memo1->setPlainText(lines.join('\n'));
  BitBtn1->setText(Q(text.Button1));
  BitBtn1->setVisible(text.Button1Visible);
  BitBtn2->setText(Q(text.Button2));
}

TAddFriendShowInfoForm::~TAddFriendShowInfoForm() {
  registry_.Remove(this);
}

void TAddFriendShowInfoForm::CloseWindow() {
  close();
}

void TAddFriendShowInfoForm::BitBtn1Click() {
  // The window closes whatever the answer does (also when it fails).
  if (auto actions = actions_.lock()) {
    try {
      // By the mode the notice's handler gave, not by the button's text
      // (which the language file may change).
      if (mode_ == TAddFriendMode::Approve) {
        (*actions)->ApproveFriend(received_);
      } else {
        (*actions)->AddFriendBack(received_);
      }
    } catch (const std::exception &) {
      // Nothing to tell: the answer is simply not sent.
    }
  }
  close();
}

void TAddFriendShowInfoForm::BitBtn2Click() {
  close();
}

void TAddFriendShowInfoForm::Label1Click() {
  if (auto actions = actions_.lock()) {
    (*actions)->ShowRequesterInfo(received_);
  }
}

} // namespace zarvelin
