/*
 * Builds a two-page window for one person: a read-only profile page, and a note page whose mark
 * and text can be edited and saved. ShowView puts up any profile and cuts the link to the previous
 * person's note store; ShowContactInfo runs it first, then attaches the store and asks it for the
 * note. The store answers through callbacks, so each request carries a weak pointer to
 * generation_, and an answer is used only while that same showing lasts. Saving reads the controls
 * back through Cooperate and memRemark.
 */
#include "client/session/forms/user_info_form.h"
#include "shared/base/qt_text.h"

#include "client/session/safe_names.h"
#include "client/translation/multilanguage.h"

#include <QButtonGroup>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <system_error>

namespace zarvelin {

namespace {

constexpr int kPictureSide = 48;

QLineEdit *ReadOnlyEdit(QWidget *parent) {
  auto *edit = new QLineEdit(parent);
  edit->setReadOnly(true);
  return edit;
}

} // namespace

TfrmUserInfo::TfrmUserInfo(QWidget *parent) : QWidget(parent, Qt::Window) {
  setObjectName("frmUserInfo");
  setWindowTitle(QStringLiteral("用户信息"));
  auto *outer = new QVBoxLayout(this);
  auto *head = new QHBoxLayout;
  Image1 = new QLabel(this);
  Image1->setFixedSize(kPictureSide, kPictureSide);
  // A picture of any size is stretched to the 48 by 48 square without keeping its proportions; a
  // null picture leaves the square empty.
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
  // Go by the captions, not the member names: edtAuth holds the mobile number and edtCredit the
  // e-mail address. The names skip Label4 because that member is the title beside the picture.
  const Row rows[] = {
      {"Label1", "昵称：", edtNickname},    {"Label2", "个性签名：", memSign},
      {"Label3", "地址：", edtAddress},     {"Label5", "电话：", Label12},
      {"Label6", "手机：", edtAuth},        {"Label7", "电子邮件：", edtCredit},
      {"Label8", "注册时间：", edtRegTime},
  };
  auto *translator = new TMultilanguage(this);
  for (const Row &row : rows) {
    auto *caption = new QLabel(QString::fromUtf8(row.caption), TabSheet1);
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

  // The note page: whose note, the mark of cooperation, the text.
  auto *notes = new QVBoxLayout(TabSheet2);
  lblRelaName = new QLabel(TabSheet2);
  lblRelaName->setTextFormat(Qt::PlainText);
  notes->addWidget(lblRelaName);
  auto *marks = new QHBoxLayout;
  auto *cooperate = new QLabel(QStringLiteral("合作意向："), TabSheet2);
  cooperate->setObjectName("Label9");
  marks->addWidget(cooperate);
  auto *group = new QButtonGroup(TabSheet2);
  const char *markCaptions[] = {"无", "★", "★★", "★★★"};
  // RB and markCaptions are walked with one index, so both need the same length. Button i gets the
  // id i + 1, the same number that Cooperate returns for it: "★★" sits at index 2 and stands for
  // mark 3.
  for (std::size_t i = 0; i < RB.size(); ++i) {
    RB[i] = new QRadioButton(QString::fromUtf8(markCaptions[i]), TabSheet2);
    RB[i]->setObjectName(QStringLiteral("RB%1").arg(i));
    group->addButton(RB[i], static_cast<int>(i) + 1);
    marks->addWidget(RB[i]);
  }
  RB[0]->setChecked(true);
  marks->addStretch(1);
  notes->addLayout(marks);
  auto *noteCaption = new QLabel(QStringLiteral("备注："), TabSheet2);
  noteCaption->setObjectName("Label10");
  notes->addWidget(noteCaption);
  memRemark = new QPlainTextEdit(TabSheet2);
  notes->addWidget(memRemark, 1);
  auto *buttons = new QHBoxLayout;
  buttons->addStretch(1);
  btnModify = new QPushButton(QStringLiteral("修改"), TabSheet2);
  btnModify->setObjectName("btnModify");
  btnClose = new QPushButton(QStringLiteral("关闭"), TabSheet2);
  btnClose->setObjectName("btnClose");
  buttons->addWidget(btnModify);
  buttons->addWidget(btnClose);
  notes->addLayout(buttons);
  connect(btnModify, &QPushButton::clicked, this, [this] { btnModifyClick(); });
  connect(btnClose, &QPushButton::clicked, this, [this] { close(); });

  translator->AddComponent("Label9", ComponentFamily::Label, cooperate);
  // RB1 to RB3 are not registered, since their captions are only stars and hold no words to
  // translate.
  translator->AddComponent("RB0", ComponentFamily::Button, RB[0]);
  translator->AddComponent("Label10", ComponentFamily::Label, noteCaption);
  translator->AddComponent("btnModify", ComponentFamily::Button, btnModify);
  translator->AddComponent("btnClose", ComponentFamily::Button, btnClose);
  translator->AddComponent("PageControl1", ComponentFamily::PageControl, PageControl1);
  translator->SetActive(true);
  // The default box opens without blocking and frees itself when closed, so callers go on at once.
  // The title is read at the time of the call and therefore names the person shown then. A caller
  // may replace this function or leave it empty, which is why btnModifyClick tests it before use.
  ShowMessage = [this](const std::string &text) {
    auto *box =
        new QMessageBox(QMessageBox::Information, windowTitle(), Q(text), QMessageBox::Ok, this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
  };
  resize(360, 320);
}

void TfrmUserInfo::ShowView(const TUserInfoView &view, const QImage &picture) {
  // A new person: what the store still answers for the last one is dropped.
  generation_ = std::make_shared<int>(0);
  // Without a store "修改" can only report failure. A plain ShowView stays in that state;
  // ShowContactInfo sets the store again afterwards.
  remarks_ = nullptr;
  contactId_ = view.ContactId;
  setWindowTitle(view.Caption.empty() ? QStringLiteral("用户信息") : Q(view.Caption));
  lblRelaName->setText(Q(view.RelaName));
  // The note page is reset here because the store may have no note for the new person, and then
  // nothing else would remove the last one's mark and text.
  RB[0]->setChecked(true);
  memRemark->clear();
  edtNickname->setText(Q(view.Nickname));
  memSign->setPlainText(Q(view.Sign));
  edtAddress->setText(Q(view.Address));
  Label4->setText(Q(view.Title));
  Label12->setText(Q(view.Phone));
  edtAuth->setText(Q(view.Auth));
  edtCredit->setText(Q(view.Credit));
  edtRegTime->setText(Q(view.RegTime));
  PageControl1->setTabVisible(PageControl1->indexOf(TabSheet2), view.RemarkTabVisible);
  PageControl1->setCurrentIndex(0);
  Image1->setPixmap(QPixmap::fromImage(picture));
  // Changing a window flag hides a window that is already visible, so show() has to come after
  // this line, also when the window is being reused.
  setWindowFlag(Qt::WindowStaysOnTopHint, view.StayOnTop);
  show();
}

void TfrmUserInfo::ShowContactInfo(const TUserItem &contact, const QImage &picture,
                                   TRemarkStore *remarks, std::int32_t ownUserId, int page) {
  // This has to come first: it sets contactId_, renews generation_ and clears remarks_, and
  // everything below builds on those values.
  ShowView(ContactInfoViewOf(contact), picture);
  // A page that is not there leaves the window on its first page.
  if (page > 0 && page < PageControl1->count() && PageControl1->isTabVisible(page)) {
    // A hidden tab still counts in count(), hence the extra visibility test: with the note tab
    // hidden, page 1 passes 1 < 2 but is refused by isTabVisible, and the window stays on page 0.
    PageControl1->setCurrentIndex(page);
  }
  contactNickname_ = contact.NickName;
  remarks_ = remarks;
  ownUserId_ = ownUserId;
  if (remarks_ == nullptr) {
    return;
  }
  // Taken after ShowView, so it refers to the new showing. The next ShowView or the form's
  // destruction releases the only shared owner, and the callback then returns before it touches
  // any member.
  std::weak_ptr<int> current = generation_;
  remarks_->Load(ownUserId_, contactId_, [this, current](std::optional<TRemark> remark) {
    if (!current.expired() && remark) {
      ShowRemark(*remark);
    }
  });
}

void TfrmUserInfo::ShowRemark(const TRemark &remark) {
  // The stored mark is forced into the valid range before it becomes an index, so an odd value
  // from the store cannot reach past RB. A mark of 3 gives index 2, "★★".
  const int index = std::clamp(remark.Cooperate, kCooperateNone, kCooperateMost) - 1;
  RB[static_cast<std::size_t>(index)]->setChecked(true);
  memRemark->setPlainText(Q(remark.Remark));
}

std::int32_t TfrmUserInfo::Cooperate() const {
  for (std::size_t i = 0; i < RB.size(); ++i) {
    if (RB[i]->isChecked()) {
      return static_cast<std::int32_t>(i) + 1;
    }
  }
  return kCooperateNone;
}

void TfrmUserInfo::btnModifyClick() {
  // An emptied note becomes a single space, in the box as well, so the text handed to the store is
  // never empty. This happens even if no store is attached.
  if (memRemark->toPlainText().isEmpty()) {
    memRemark->setPlainText(QStringLiteral(" "));
  }
  if (remarks_ == nullptr) {
    if (ShowMessage) {
      ShowMessage(kRemarkFailedText);
    }
    return;
  }
  const TRemark remark = RemarkOfPage(contactId_, contactNickname_, Cooperate(),
                                      memRemark->toPlainText().toStdString());
  std::weak_ptr<int> current = generation_;
  // If another person is shown before the answer comes, only the message is dropped; the save has
  // already been handed to the store with the old contact's id.
  remarks_->Save(ownUserId_, remark, [this, current](bool ok) {
    if (!current.expired() && ShowMessage) {
      ShowMessage(ok ? kRemarkSavedText : kRemarkFailedText);
    }
  });
}

} // namespace zarvelin
