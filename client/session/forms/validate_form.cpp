/*
 * Asks two small questions in dialogs, one for a validation text with a group and one for a group
 * name, and hands the answer to a callback. The Open functions create the dialog on the heap, let
 * it free itself on closing and return while it is still open. Each ties two signals to one shared
 * callback: finished brings the answer or nothing, and destroyed covers a dialog that goes without
 * finishing. Texts are cut to their GBK capacity before they leave, so callers receive strings
 * that fit the records.
 */
#include "client/session/forms/validate_form.h"
#include "client/session/forms/once_callback.h"
#include "shared/base/qt_text.h"

#include "client/session/system_set.h"
#include "client/translation/multilanguage.h"

#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QShowEvent>
#include <QVBoxLayout>

#include <memory>

namespace zarvelin {

TfrmValidate::TfrmValidate(QWidget *owner, const std::string &loginName,
                           const std::vector<std::string> &groupNames)
    : QDialog(owner) {
  setObjectName("frmValidate");
  setWindowTitle(QStringLiteral("验证信息"));
  auto *layout = new QVBoxLayout(this);
  auto *head = new QHBoxLayout;
  auto *label1 = new QLabel(QStringLiteral("你将要添加"), this);
  label1->setObjectName("Label1");
  // A login name from the server: text, never markup.
  lblName = new QLabel(Q(loginName), this);
  lblName->setTextFormat(Qt::PlainText);
  head->addWidget(label1);
  head->addWidget(lblName, 1);
  layout->addLayout(head);
  auto *form = new QFormLayout;
  auto *label2 = new QLabel(QStringLiteral("请选择分组："), this);
  label2->setObjectName("Label2");
  CBGroup = new QComboBox(this);
  // The first name added becomes the current one, so a group is chosen from the start. With an
  // empty list nothing is current and Answer returns an empty group name.
  for (const std::string &g : groupNames) {
    CBGroup->addItem(Q(g));
  }
  form->addRow(label2, CBGroup);
  layout->addLayout(form);
  auto *label3 = new QLabel(QStringLiteral("在下面输入您的验证信息："), this);
  label3->setObjectName("Label3");
  layout->addWidget(label3);
  memValidate = new QPlainTextEdit(this);
  layout->addWidget(memValidate, 1);
  auto *buttons = new QHBoxLayout;
  buttons->addStretch(1);
  btnOK = new QPushButton(QStringLiteral("确定"), this);
  btnCancel = new QPushButton(QStringLiteral("取消"), this);
  // Enter confirms from the group box, but inside memValidate it starts a new line instead.
  btnOK->setDefault(true);
  buttons->addWidget(btnOK);
  buttons->addWidget(btnCancel);
  layout->addLayout(buttons);
  connect(btnOK, &QPushButton::clicked, this, &QDialog::accept);
  connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);

  auto *translator = new TMultilanguage(this);
  translator->AddComponent("Label1", ComponentFamily::Label, label1);
  translator->AddComponent("Label2", ComponentFamily::Label, label2);
  translator->AddComponent("Label3", ComponentFamily::Label, label3);
  translator->AddComponent("btnOK", ComponentFamily::Button, btnOK);
  translator->AddComponent("btnCancel", ComponentFamily::Button, btnCancel);
  translator->SetActive(true);
  resize(320, 260);
}

TValidationAnswer TfrmValidate::Answer() const {
  TValidationAnswer answer;
  // The limit counts GBK bytes, not characters: 25 Chinese characters of two bytes each fill the
  // 50. After 49 ASCII letters a Chinese character would end at byte 51, so it is left out whole.
  // The box itself keeps the full text.
  answer.Text = CutToGbkCapacity(memValidate->toPlainText().toStdString(), kValidateTextCapacity);
  answer.GroupName = CBGroup->currentText().toStdString();
  return answer;
}

TfrmEditGroup::TfrmEditGroup(QWidget *owner, const TGroupItem &group)
    : QDialog(owner), group_(group) {
  setObjectName("frmEditGroup");
  setWindowTitle(QStringLiteral("请输入组名"));
  auto *layout = new QVBoxLayout(this);
  auto *form = new QFormLayout;
  auto *label1 = new QLabel(QStringLiteral("组名："), this);
  label1->setObjectName("Label1");
  edtGroupName = new QLineEdit(this);
  form->addRow(label1, edtGroupName);
  layout->addLayout(form);
  auto *buttons = new QHBoxLayout;
  buttons->addStretch(1);
  btnOK = new QPushButton(QStringLiteral("确定"), this);
  btnCancel = new QPushButton(QStringLiteral("取消"), this);
  btnOK->setDefault(true);
  buttons->addWidget(btnOK);
  buttons->addWidget(btnCancel);
  layout->addLayout(buttons);
  connect(btnOK, &QPushButton::clicked, this, &QDialog::accept);
  connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
  // Every change, as typed: no trimming, only the record's capacity.
  connect(edtGroupName, &QLineEdit::textChanged, this, [this](const QString &text) {
    // Only the record is cut; the box goes on showing what was typed. Eleven Chinese characters
    // are 22 bytes, so the record keeps the first ten.
    group_.GroupName = CutToGbkCapacity(text.toStdString(), kEditGroupNameCapacity);
  });

  auto *translator = new TMultilanguage(this);
  translator->AddComponent("Label1", ComponentFamily::Label, label1);
  translator->AddComponent("btnOK", ComponentFamily::Button, btnOK);
  translator->AddComponent("btnCancel", ComponentFamily::Button, btnCancel);
  translator->SetActive(true);
  setWindowFlag(Qt::WindowStaysOnTopHint);
  resize(260, 100);
}

void TfrmEditGroup::showEvent(QShowEvent *event) {
  QDialog::showEvent(event);
  // The box shows the group's name when the window appears.
  if (!event->spontaneous()) {
    // setText fires textChanged, which writes the name back into group_ through the same cut. A
    // name that already fits comes out unchanged.
    edtGroupName->setText(Q(group_.GroupName));
    edtGroupName->selectAll();
  }
}

TfrmValidate *OpenValidateForm(QWidget *owner, const std::string &loginName,
                               const std::vector<std::string> &groupNames,
                               std::function<void(std::optional<TValidationAnswer>)> done) {
  auto *form = new TfrmValidate(owner, loginName, groupNames);
  // The deletion waits for the event loop, so the form is still whole when the finished handler
  // reads Answer(). Callers must not keep the returned pointer beyond the closing.
  form->setAttribute(Qt::WA_DeleteOnClose);
  auto callback = Once(std::move(done));
  // Closing by the title bar counts as a rejection too, so it arrives here and yields nothing.
  QObject::connect(form, &QDialog::finished, form, [form, callback](int result) {
    RunOnce(callback, result == QDialog::Accepted ? std::optional(form->Answer()) : std::nullopt);
  });
  // A window that goes without finishing (its owner went) answers nothing.
  QObject::connect(form, &QObject::destroyed, [callback] {
    RunOnce<std::optional<TValidationAnswer>>(callback, std::nullopt);
  });
  form->open();
  return form;
}

TfrmEditGroup *OpenEditGroupForm(QWidget *owner, const std::string &initial,
                                 std::function<void(std::optional<std::string>)> done) {
  TGroupItem group;
  // Cut before the dialog exists, so the name fits the record even if the user confirms without
  // typing.
  group.GroupName = CutToGbkCapacity(initial, kEditGroupNameCapacity);
  auto *form = new TfrmEditGroup(owner, group);
  form->setAttribute(Qt::WA_DeleteOnClose);
  auto callback = Once(std::move(done));
  QObject::connect(form, &QDialog::finished, form, [form, callback](int result) {
    RunOnce(callback,
            result == QDialog::Accepted ? std::optional(form->Group().GroupName) : std::nullopt);
  });
  QObject::connect(form, &QObject::destroyed,
                   [callback] { RunOnce<std::optional<std::string>>(callback, std::nullopt); });
  form->open();
  return form;
}

} // namespace zarvelin
