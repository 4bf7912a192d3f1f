/*
 * Seeds two plain-text editors from a question and answer pair and reads them back through
 * Texts(), which serves both the caller's check and whoever uses the dialog after it closes. Both
 * buttons end in QDialog's own result: cancel goes to reject() directly, while OK passes through
 * the accept() override, where the check can refuse. Complaints go out through the prompter
 * reference, which must outlive the dialog.
 */
#include "companions/morvane/input_form.h"

#include "client/translation/multilanguage.h"
#include "companions/morvane/form_helpers.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace zarvelin::morvane {

TInputForm::TInputForm(const TQuestionAnswer &initial, IMorvanePrompter::AnswerCheck check,
                       IMorvanePrompter &messages, QWidget *parent)
    : QDialog(parent), check_(std::move(check)), messages_(messages) {
  setObjectName("InputForm");
  setWindowTitle(QString::fromUtf8("问题和答案"));
  resize(420, 330);
  auto *layout = new QVBoxLayout(this);
  auto *label1 = new QLabel(QString::fromUtf8("请输入问题："), this);
  label1->setObjectName("Label1");
  bsSkinMemo1_ = new QPlainTextEdit(Q(initial.Question), this);
  bsSkinMemo1_->setObjectName("bsSkinMemo1");
  auto *label2 = new QLabel(QString::fromUtf8("请输入问题的回答："), this);
  label2->setObjectName("Label2");
  bsSkinMemo2_ = new QPlainTextEdit(Q(initial.Answer), this);
  bsSkinMemo2_->setObjectName("bsSkinMemo2");
  layout->addWidget(label1);
  // The stretch factors 1 and 2 give the answer box twice the question box's share of spare
  // height.
  layout->addWidget(bsSkinMemo1_, 1);
  layout->addWidget(label2);
  layout->addWidget(bsSkinMemo2_, 2);
  auto *buttons = new QHBoxLayout;
  buttons->addStretch();
  okButton_ = new QPushButton(QString::fromUtf8("确定"), this);
  okButton_->setObjectName("bsSkinButton1");
  okButton_->setDefault(false);
  auto *cancel = new QPushButton(QString::fromUtf8("取消"), this);
  cancel->setObjectName("bsSkinButton2");
  buttons->addWidget(okButton_);
  buttons->addWidget(cancel);
  layout->addLayout(buttons);
  connect(okButton_, &QPushButton::clicked, this, &TInputForm::accept);
  connect(cancel, &QPushButton::clicked, this, &TInputForm::reject);
  new TMinimiseCloser(this);

  auto *translator = new TMultilanguage(this);
  translator->AddComponent("Label1", ComponentFamily::Label, label1);
  translator->AddComponent("Label2", ComponentFamily::Label, label2);
  translator->AddComponent("bsSkinButton1", ComponentFamily::Button, okButton_);
  translator->AddComponent("bsSkinButton2", ComponentFamily::Button, cancel);
  translator->SetActive(true);
}

TQuestionAnswer TInputForm::Texts() const {
  return {bsSkinMemo1_->toPlainText().toStdString(), bsSkinMemo2_->toPlainText().toStdString()};
}

void TInputForm::accept() {
  // Calling an empty std::function throws, so a dialog made without a check accepts at once.
  if (check_) {
    const std::string problem = check_(Texts());
    // An empty string from the check means the texts are fine; other text is the message to show.
    if (!problem.empty()) {
      messages_.ShowMessage(problem);
      return;
    }
  }
  // The qualified call reaches the base version, which hides the dialog and sets the Accepted
  // result; an unqualified one would recurse.
  QDialog::accept();
}

} // namespace zarvelin::morvane
