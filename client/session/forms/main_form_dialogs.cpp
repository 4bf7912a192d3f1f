/*
 * Puts the main form's questions to the user as Qt dialogs and hands each answer to a callback
 * instead of returning it. The one-line questions and the yes/no box are built here, while group
 * names and validation go to forms of their own. Dialogs built here are opened without blocking,
 * so the asking method has returned before the user answers. The find and user information windows
 * are reached through optional hooks, and without a hook the request is only logged.
 */
#include "client/session/forms/main_form_dialogs.h"
#include "client/session/forms/once_callback.h"
#include "shared/base/qt_text.h"

#include "client/session/forms/validate_form.h"
#include "client/session/system_set.h"

#include <QComboBox>
#include <QDebug>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QInputDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QVBoxLayout>

#include <memory>

namespace zarvelin {

namespace {

// A one-line question that frees itself when it closes; `done` gets the
// typed text (as typed, not trimmed) cut to `capacity` GBK bytes, or
// nothing on cancel.
void AskLine(QWidget *owner, const QString &title, const QString &label, const std::string &initial,
             std::size_t capacity, std::function<void(std::optional<std::string>)> done) {
  auto *dialog = new QInputDialog(owner);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowTitle(title);
  dialog->setLabelText(label);
  dialog->setTextValue(Q(initial));
  dialog->setWindowFlag(Qt::WindowStaysOnTopHint);
  auto callback = Once(std::move(done));
  // Everything the handler needs is captured by value, because this function's frame is gone when
  // it runs. The dialog pointer is still good then: delete-on-close defers the deletion until
  // after the signal.
  QObject::connect(dialog, &QDialog::finished, dialog, [dialog, callback, capacity](int result) {
    std::optional<std::string> text;
    if (result == QDialog::Accepted) {
      // Only an accepted dialog fills the optional, so OK on an empty line gives an empty string,
      // while cancel gives no value.
      text = CutToGbkCapacity(dialog->textValue().toStdString(), capacity);
    }
    RunOnce(callback, std::move(text));
  });
  dialog->open();
}

} // namespace

void TQtMainFormDialogs::AskGroupName(const std::string &initial,
                                      std::function<void(std::optional<std::string>)> done) {
  OpenEditGroupForm(owner_, initial, std::move(done));
}

void TQtMainFormDialogs::AskRemarkName(const std::string &initial,
                                       std::function<void(std::optional<std::string>)> done) {
  AskLine(owner_, "请输入备注用户名", "名字：", initial, kRemarkNameCapacity, std::move(done));
}

// GBK takes at most two bytes a character, so 20 characters need at most 40 bytes and the 1024
// limit never shortens them.
void TQtMainFormDialogs::AskCustomState(std::function<void(std::optional<std::string>)> done) {
  // The state text is cut to 20 characters where it is sent.
  AskLine(owner_, "自定义状态", "状态", "", 1024, std::move(done));
}

void TQtMainFormDialogs::AskValidation(const std::string &nickname,
                                       const std::vector<std::string> &groupNames,
                                       std::function<void(std::optional<TValidationAnswer>)> done) {
  AskValidationDialog(owner_, nickname, groupNames, std::move(done));
}

// Needs only a parent widget, so the form can also be opened without a dialogs object.
void AskValidationDialog(QWidget *owner, const std::string &nickname,
                         const std::vector<std::string> &groupNames,
                         std::function<void(std::optional<TValidationAnswer>)> done) {
  OpenValidateForm(owner, nickname, groupNames, std::move(done));
}

void TQtMainFormDialogs::AskYesNo(const std::string &text, std::function<void(bool)> done) {
  auto *box = new QMessageBox(QMessageBox::Information, owner_ ? owner_->windowTitle() : QString(),
                              Q(text), QMessageBox::Yes | QMessageBox::No, owner_);
  // The question names peers (a room invitation's inviter and room).
  box->setTextFormat(Qt::PlainText);
  box->setAttribute(Qt::WA_DeleteOnClose);
  auto callback = Once(std::move(done));
  QObject::connect(box, &QMessageBox::finished, box, [box, callback](int) {
    // Compares the button instead of using the result code: No, or Escape, which Qt maps to No
    // here, gives false.
    RunOnce(callback, box->clickedButton() == box->button(QMessageBox::Yes));
  });
  box->open();
}

void TQtMainFormDialogs::ShowFindWindow(int page) {
  if (OpenFindWindow) {
    OpenFindWindow(page);
    return;
  }
  qDebug() << "find window (page" << page << ") is not part of this build";
}

void TQtMainFormDialogs::ShowUserInfo(std::int32_t userId, int page) {
  if (ShowContactInfo) {
    ShowContactInfo(userId, page);
    return;
  }
  qDebug() << "user information of" << userId << "(page" << page << ") is not part of this build";
}

// A window hidden to the tray has to be shown before raising and activating it can have a visible
// effect.
void TQtMainFormDialogs::BringMainWindowToFront() {
  if (owner_) {
    owner_->show();
    owner_->raise();
    owner_->activateWindow();
  }
}

} // namespace zarvelin
