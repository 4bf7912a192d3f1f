#pragma once
// TInputForm ("问题和答案"): the dialog in which a question and its answer
// are typed. "确定" runs the caller's check first; a check that fails shows
// its message and keeps the dialog open.
//
// Thread: UI thread.
#include "companions/morvane/prompter.h"

#include <QDialog>

class QPlainTextEdit;
class QPushButton;

namespace zarvelin {
class TMultilanguage;
}

namespace zarvelin::morvane {

class TInputForm : public QDialog {
  Q_OBJECT
public:
  TInputForm(const TQuestionAnswer &initial, IMorvanePrompter::AnswerCheck check,
             IMorvanePrompter &messages, QWidget *parent = nullptr);

  TQuestionAnswer Texts() const;
  QPlainTextEdit *QuestionMemo() const { return bsSkinMemo1_; }
  QPlainTextEdit *AnswerMemo() const { return bsSkinMemo2_; }
  QPushButton *OkButton() const { return okButton_; }

  void accept() override;

private:
  IMorvanePrompter::AnswerCheck check_;
  IMorvanePrompter &messages_;
  QPlainTextEdit *bsSkinMemo1_;
  QPlainTextEdit *bsSkinMemo2_;
  QPushButton *okButton_;
};

} // namespace zarvelin::morvane
