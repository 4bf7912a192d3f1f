/*
 * Puts the prompter interface on the screen with modal dialogs: each method returns only once its
 * dialog has closed. Where the caller expects a value, cancelling gives nullopt. The dialogs take
 * parent_ as their parent, and being a QPointer it turns null when that window is destroyed, so
 * later dialogs simply have no parent.
 */
#include "companions/morvane/qt_prompter.h"

#include "companions/morvane/form_helpers.h"
#include "companions/morvane/input_form.h"

#include <QFileDialog>
#include <QInputDialog>
#include <QMessageBox>

namespace zarvelin::morvane {

void TQtPrompter::ShowMessage(const std::string &text) {
  // Plain text: the texts may come from the server.
  QMessageBox box(QMessageBox::NoIcon, Q(kApplicationTitle), Q(text), QMessageBox::Ok, parent_);
  // Under the default Qt::AutoText, text that looks like HTML would be rendered as markup.
  box.setTextFormat(Qt::PlainText);
  box.exec();
}

void TQtPrompter::ShowError(const std::string &caption, const std::string &text) {
  QMessageBox box(QMessageBox::Critical, Q(caption), Q(text), QMessageBox::Ok, parent_);
  box.setTextFormat(Qt::PlainText);
  box.exec();
}

std::optional<std::string> TQtPrompter::InputQuery(const std::string &caption,
                                                   const std::string &prompt,
                                                   const std::string &value) {
  bool ok = false;
  const QString text =
      QInputDialog::getText(parent_, Q(caption), Q(prompt), QLineEdit::Normal, Q(value), &ok);
  // Only `ok` tells a cancelled dialog from an empty text that was confirmed; the latter is
  // returned as an empty string.
  if (!ok) {
    return std::nullopt;
  }
  return text.toStdString();
}

std::optional<std::filesystem::path> TQtPrompter::SaveFileName(const std::string &defaultExt,
                                                               const std::string &filter) {
  // "All *.txt|*.txt": a caption and its pattern.
  QString qtFilter = Q(filter);
  // "All *.txt|*.txt" becomes "All *.txt (*.txt)", since Qt takes the pattern from the
  // parentheses. A filter without a bar passes unchanged.
  if (const auto bar = qtFilter.indexOf('|'); bar >= 0) {
    qtFilter = qtFilter.left(bar) + " (" + qtFilter.mid(bar + 1) + ")";
  }
  QFileDialog dialog(parent_);
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  // Qt appends this suffix when the typed name has none.
  dialog.setDefaultSuffix(Q(defaultExt));
  dialog.setNameFilter(qtFilter);
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
    return std::nullopt;
  }
  return std::filesystem::path(dialog.selectedFiles().front().toStdString());
}

std::optional<TQuestionAnswer> TQtPrompter::EditAnswer(const TQuestionAnswer &initial,
                                                       const AnswerCheck &check) {
  TInputForm form(initial, check, *this, parent_);
  if (form.exec() != QDialog::Accepted) {
    return std::nullopt;
  }
  // The texts go into the result before the form, a local object, is destroyed.
  return form.Texts();
}

} // namespace zarvelin::morvane
