/*
 * Builds a plain-text view from a contact record or an add-friend request and shows it in a small
 * read-only window. The two builders only join and copy strings and touch no widget. The
 * constructor creates the controls once; ShowView then overwrites every value, so a text left
 * empty by a builder clears what the previous person left there. Row and tab captions are
 * registered with the translator, while the texts about the person are not.
 */
#include "client/session/user_info_form.h"

#include "client/translation/multilanguage.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QTabWidget>
#include <QVBoxLayout>

namespace zarvelin {

namespace {

constexpr int kPictureSide = 48;

QString Q(const std::string &s) {
  return QString::fromStdString(s);
}

QLineEdit *ReadOnlyEdit(QWidget *parent) {
  auto *edit = new QLineEdit(parent);
  edit->setReadOnly(true);
  return edit;
}

} // namespace

std::string FormOfAddress(const std::string &sex) {
  if (sex == SexMale) {
    return "先生";
  }
  if (sex == SexFemale) {
    return "女士";
  }
  if (sex.empty()) {
    return "先生/女士";
  }
  // The builder still adds its parentheses around this empty result, so nickname "abc" with an
  // unrecognised sex is shown as "abc()".
  return {};
}

TUserInfoView UserInfoViewOf(const TUserItem &contact) {
  TUserInfoView v;
  v.ContactId = contact.UserId;
  v.Nickname = contact.NickName + "(" + FormOfAddress(contact.Sex) + ")";
  v.Sign = contact.Signature;
  v.Address = contact.Province + contact.City;
  v.Title = contact.NickName;
  v.Phone = contact.Telephone;
  v.Auth = contact.Mobile;
  v.Credit = contact.Email;
  v.RegTime = contact.RegisterTime;
  v.RemarkTabVisible = true;
  return v;
}

TUserInfoView UserInfoViewOf(const TAddFriendRequest &request) {
  TUserInfoView v;
  v.ContactId = request.RequesterId;
  v.Nickname = request.RequesterNickName;
  v.Title = request.RequesterNickName;
  // The dash is added whatever the parts hold: with province and city both empty the address reads
  // "-".
  v.Address = request.RequesterProvince + "-" + request.RequesterCity;
  v.RemarkTabVisible = false;
  v.StayOnTop = true;
  return v;
}

TfrmUserInfo::TfrmUserInfo(QWidget *parent) : QWidget(parent, Qt::Window) {
  setObjectName("frmUserInfo");
  setWindowTitle(QStringLiteral("用户信息"));
  auto *outer = new QVBoxLayout(this);
  auto *head = new QHBoxLayout;
  Image1 = new QLabel(this);
  Image1->setFixedSize(kPictureSide, kPictureSide);
  // A picture of any size is stretched to the fixed square; its proportions are not kept.
  Image1->setScaledContents(true);
  // The contact's own words: text, never markup.
  Label4 = new QLabel(this);
  Label4->setTextFormat(Qt::PlainText);
  head->addWidget(Image1);
  head->addWidget(Label4, 1);
  outer->addLayout(head);

  PageControl1 = new QTabWidget(this);
  TabSheet1 = new QWidget(PageControl1);
  auto *form = new QFormLayout(TabSheet1);
  edtNickname = ReadOnlyEdit(TabSheet1);
  memSign = new QPlainTextEdit(TabSheet1);
  memSign->setReadOnly(true);
  memSign->setMaximumHeight(60);
  edtAddress = ReadOnlyEdit(TabSheet1);
  Label12 = new QLabel(TabSheet1);
  // The telephone text is the contact's too; QLabel's default format detection could render tags
  // in it as rich text.
  Label12->setTextFormat(Qt::PlainText);
  edtAuth = ReadOnlyEdit(TabSheet1);
  edtCredit = ReadOnlyEdit(TabSheet1);
  edtRegTime = ReadOnlyEdit(TabSheet1);
  // The captions of the rows, named for the run-time translator.
  struct Row {
    const char *name;
    const char *caption;
    QWidget *field;
  };
  // The order here is the order on the page. The fields must already exist, because their pointers
  // are copied into the table.
  const Row rows[] = {
      {"Label1", "昵称：", edtNickname},    {"Label2", "个性签名：", memSign},
      {"Label3", "地址：", edtAddress},     {"Label5", "电话：", Label12},
      {"Label6", "手机：", edtAuth},        {"Label7", "电子邮件：", edtCredit},
      {"Label8", "注册时间：", edtRegTime},
  };
  auto *translator = new TMultilanguage(this);
  for (const Row &row : rows) {
    auto *caption = new QLabel(QString::fromUtf8(row.caption), TabSheet1);
    // The object name and the name given to the translator are the same string.
    caption->setObjectName(row.name);
    form->addRow(caption, row.field);
    translator->AddComponent(row.name, ComponentFamily::Label, caption);
  }
  TabSheet1->setObjectName("TabSheet1");
  PageControl1->addTab(TabSheet1, QStringLiteral("基本资料"));
  TabSheet2 = new QWidget(PageControl1);
  TabSheet2->setObjectName("TabSheet2");
  PageControl1->addTab(TabSheet2, QString::fromUtf8(kRemarkTabCaption));
  outer->addWidget(PageControl1);
  translator->AddComponent("PageControl1", ComponentFamily::PageControl, PageControl1);
  translator->SetActive(true);
  resize(360, 320);
}

void TfrmUserInfo::ShowView(const TUserInfoView &view, const QImage &picture) {
  contactId_ = view.ContactId;
  edtNickname->setText(Q(view.Nickname));
  memSign->setPlainText(Q(view.Sign));
  edtAddress->setText(Q(view.Address));
  Label4->setText(Q(view.Title));
  Label12->setText(Q(view.Phone));
  edtAuth->setText(Q(view.Auth));
  edtCredit->setText(Q(view.Credit));
  edtRegTime->setText(Q(view.RegTime));
  // Hiding the tab leaves the page in the control, so indexOf still finds it and a later view can
  // show it again.
  PageControl1->setTabVisible(PageControl1->indexOf(TabSheet2), view.RemarkTabVisible);
  // A reused window may still stand on the remark page.
  PageControl1->setCurrentIndex(0);
  Image1->setPixmap(QPixmap::fromImage(picture));
  // Changing a window flag hides a window that is already visible, so show() must come after this
  // call.
  setWindowFlag(Qt::WindowStaysOnTopHint, view.StayOnTop);
  show();
}

} // namespace zarvelin
