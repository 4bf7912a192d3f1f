#include "client/session/forms/contact_card.h"
#include "shared/base/qt_text.h"

#include "client/session/forms/click_label.h"
#include "client/session/forms/user_info_form.h"
#include "client/session/forms/visitor_note_form.h"
#include "client/session/web_users.h"
#include "client/translation/multilanguage.h"

#include <QLabel>
#include <QPainter>
#include <QPixmap>

#include <algorithm>

namespace zarvelin {

namespace {

bool HasMoreThanBlanks(const std::string &s) {
  return s.find_first_not_of(' ') != std::string::npos;
}

std::string Trimmed(const std::string &s) {
  const auto first = s.find_first_not_of(' ');
  if (first == std::string::npos) {
    return {};
  }
  return s.substr(first, s.find_last_not_of(' ') - first + 1);
}

QString Lines(const std::vector<std::string> &lines) {
  QString text;
  for (const std::string &line : lines) {
    text += Q(line) + "\r\n";
  }
  return text;
}

// A picture of Pic/, or a plain one of `size` in `colour` when it is missing.
QPixmap CardPicture(const std::filesystem::path &appDir, const char *name, QSize size,
                    const QColor &colour) {
  if (!appDir.empty()) {
    QPixmap file(QString::fromStdString((appDir / "Pic" / name).string()));
    if (!file.isNull()) {
      return file;
    }
  }
  QPixmap plain(size);
  plain.fill(colour);
  return plain;
}

} // namespace

QPoint CardPosition(QPoint cursor, QSize card, QRect mainWindow) {
  const int top = std::max(cursor.y() - card.height() / 2, 0);
  const int leftOfMain = mainWindow.left() - card.width();
  const int left = leftOfMain > 0 ? leftOfMain : mainWindow.left() + mainWindow.width();
  return {left, top};
}

QPolygon CardOutline() {
  static constexpr int kPoints[36][2] = {
      {4, 0},     {4, 1},     {3, 1},     {2, 1},     {2, 2},     {1, 2},
      {1, 3},     {1, 4},     {0, 4},     {0, 100},   {1, 100},   {1, 101},
      {1, 102},   {2, 102},   {2, 103},   {3, 103},   {4, 103},   {4, 104},
      {180, 104}, {181, 103}, {182, 103}, {183, 103}, {183, 102}, {183, 101},
      {184, 101}, {184, 100}, {185, 100}, {184, 4},   {183, 4},   {183, 3},
      {183, 2},   {182, 2},   {182, 1},   {181, 1},   {180, 1},   {180, 0}};
  QPolygon outline;
  for (const auto &p : kPoints) {
    outline << QPoint(p[0], p[1]);
  }
  return outline;
}

QRegion CardMask() {
  return QRegion(CardOutline(), Qt::OddEvenFill);
}

std::string WebUserCardName(const TWebUserPack &v) {
  return HasMoreThanBlanks(v.Record.Name) ? v.Record.Name : v.DisplayName;
}

std::vector<std::string> WebUserCardLines(const TWebUserPack &v) {
  std::vector<std::string> lines;
  const TWebUserRecord &r = v.Record;
  lines.push_back(HasMoreThanBlanks(r.Email) ? "E_Mail:" + r.Email
                                             : "来自：" + v.Country + "  " + v.Area);
  lines.push_back(HasMoreThanBlanks(r.OfficePhone) ? "办公电话:" + r.OfficePhone
                                                   : "访问页面：" + r.PageUrl);
  if (HasMoreThanBlanks(r.Mobile)) {
    lines.push_back("手机:" + r.Mobile);
  }
  return lines;
}

TCardForm::TCardForm(const std::filesystem::path &appDir, QWidget *parent)
    : QFrame(parent, Qt::ToolTip | Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus),
      userPictureDir_(appDir.empty() ? std::filesystem::path() : appDir / "UserPicture") {
  setObjectName("CardForm");
  setAttribute(Qt::WA_ShowWithoutActivating);
  setFixedSize(184, 104);
  setMask(CardMask());

  Image2 = new QLabel(this);
  Image2->setGeometry(0, 0, 184, 104);
  Image2->setScaledContents(true);
  Image2->setPixmap(CardPicture(appDir, kCardBackPicture, {184, 104}, QColor(232, 242, 252)));
  Image17 = new QLabel(this);
  Image17->setGeometry(8, 12, 44, 44);
  Image17->setPixmap(CardPicture(appDir, kCardFramePicture, {44, 44}, QColor(150, 180, 210)));
  Image1 = new QLabel(this);
  Image1->setGeometry(10, 14, 40, 40);
  Image1->setScaledContents(true);

  // Names, signatures, visitor names and addresses come from peers and the
  // server: shown as text, never as markup.
  Label1 = new TClickLabel(this);
  Label1->setTextFormat(Qt::PlainText);
  Label1->setGeometry(62, 12, 118, 18);
  Label1->setStyleSheet("color: blue;");
  Label1->setCursor(Qt::PointingHandCursor);
  Label1->OnClick = [this] { Label1Click(); };
  Label2 = new QLabel(this);
  Label2->setTextFormat(Qt::PlainText);
  Label2->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  Label2->setGeometry(60, 35, 120, 62);

  Image3 = new TClickLabel(this);
  Image3->setObjectName("Image3");
  Image3->setGeometry(12, 84, 32, 32);
  Image3->setPixmap(CardPicture(appDir, kCardChatPicture, {32, 32}, QColor(60, 140, 220)));
  Image3->setToolTip(QStringLiteral("发送即时消息"));
  Image3->setCursor(Qt::PointingHandCursor);
  Image3->OnClick = [this] { Image3Click(); };
  Image4 = new TClickLabel(this);
  Image4->setObjectName("Image4");
  Image4->setGeometry(35, 82, 19, 19);
  Image4->setPixmap(CardPicture(appDir, kCardVideoPicture, {19, 19}, QColor(60, 170, 90)));
  Image4->setToolTip(QStringLiteral("视频聊天"));
  Image4->setCursor(Qt::PointingHandCursor);
  Image4->OnClick = [this] { Image4Click(); };
  // The portrait in front of the background.
  Image2->lower();
  Image1->raise();

  auto *translator = new TMultilanguage(this);
  translator->AddComponent("Image3", ComponentFamily::Image, Image3);
  translator->AddComponent("Image4", ComponentFamily::Image, Image4);
  translator->SetActive(true);
}

void TCardForm::ShowContact(const TUserItem &u, const QImage &picture) {
  cardTag_ = 0;
  nameTag_ = u.UserId;
  QImage portrait = picture;
  if (portrait.isNull() && !userPictureDir_.empty()) {
    portrait = QImage(
        QString::fromStdString(ContactPicturePath(userPictureDir_, Trimmed(u.Picture)).string()));
  }
  Image1->setPixmap(QPixmap::fromImage(portrait));
  Label1->setText(Q(u.NickName));
  std::vector<std::string> lines;
  std::string rest = u.Signature;
  for (std::size_t at; (at = rest.find('\n')) != std::string::npos; rest.erase(0, at + 1)) {
    std::string line = rest.substr(0, at);
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    lines.push_back(line);
  }
  if (!rest.empty()) {
    lines.push_back(rest);
  }
  Label2->setText(Lines(lines));
}

void TCardForm::ShowWebUser(const TWebUserPack &v) {
  cardTag_ = 1;
  nameTag_ = v.Record.VisitorId;
  QImage portrait;
  if (!userPictureDir_.empty()) {
    portrait = QImage(QString::fromStdString((userPictureDir_ / "zarvelin.bmp").string()));
  }
  Image1->setPixmap(QPixmap::fromImage(portrait));
  Label1->setText(Q(WebUserCardName(v)));
  Label2->setText(Lines(WebUserCardLines(v)));
}

QString TCardForm::Title() const {
  return Label1->text();
}

QString TCardForm::Details() const {
  return Label2->text();
}

void TCardForm::Label1Click() {
  if (cardTag_ == 0) {
    if (Actions.ShowContactInfo) {
      Actions.ShowContactInfo(nameTag_);
    }
    return;
  }
  if (!Actions.FindWebUser) {
    return;
  }
  // A visitor who has left: nothing.
  const std::optional<std::vector<std::uint8_t>> record = Actions.FindWebUser(nameTag_);
  if (!record) {
    return;
  }
  OpenVisitorNoteForm(nullptr, *record, Actions.SendPacket);
}

void TCardForm::Image3Click() {
  if (Actions.OpenChat) {
    Actions.OpenChat(nameTag_, cardTag_ == 1);
  }
}

void TCardForm::Image4Click() {
  if (Actions.OpenVideoChat) {
    Actions.OpenVideoChat(nameTag_, cardTag_ == 1);
  } else if (Actions.OpenChat) {
    Actions.OpenChat(nameTag_, cardTag_ == 1);
  }
}

} // namespace zarvelin
