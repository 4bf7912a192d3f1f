/*
 * Runs the modal boxes of the chat windows: message boxes, the contact picker and the file
 * dialogs. The TQtChatFormDialogs methods build a box, run its event loop and turn the result into
 * a bool, an optional value or nothing. ExecChatModal ties a running box to the chat window above
 * it, so that the window can close while the loop runs. PickerSetup prepares the groups and
 * contacts that the picker shows.
 */
#include "client/chat/chat_form_dialogs.h"
#include "shared/base/qt_text.h"

#include "client/chat/chat_form.h"
#include "client/chat/sel_user_form.h"
#include "client/session/session_model.h"

#include <QFileDialog>
#include <QMessageBox>

#include <optional>
#include <unordered_set>

namespace zarvelin {

namespace {

// The fallback group of a picker without the client's groups.
constexpr std::int32_t kPickerGroupId = 1;

} // namespace

// `offered` only filters when the client's lists exist: the records come from UserList, in its
// order, and an offered id that is not there is dropped. With 5 and 9 offered and 5 and 7 in the
// list, the picker holds 5 alone. Without the lists, bare records are made from the offered ids
// and names under one group.
TSelUserSetup PickerSetup(const TChatFormServices *services, bool singleChoice,
                          const std::vector<TContactChoice> &offered) {
  TSelUserSetup setup;
  setup.SingleChoice = singleChoice;
  std::unordered_set<std::int32_t> ids;
  for (const TContactChoice &c : offered) {
    ids.insert(c.UserId);
  }
  if (services != nullptr && services->User != nullptr) {
    setup.Groups = services->User->GroupList.Snapshot();
    for (TUserItem &u : services->User->UserList.Snapshot()) {
      if (ids.count(u.UserId) != 0) {
        // The image index is taken first because the next line moves the record away.
        const int image = services->ContactImageIndex ? services->ContactImageIndex(u) : 0;
        setup.Contacts.push_back(ContactCopy{std::move(u), image});
      }
    }
    if (services->ContactNodeHeight) {
      setup.NodeHeight = services->ContactNodeHeight();
    }
    setup.TreeImage = services->ContactImage;
  } else {
    TGroupItem group;
    group.GroupId = kPickerGroupId;
    group.GroupName = "商友";
    setup.Groups.push_back(group);
    for (const TContactChoice &c : offered) {
      TUserItem u;
      u.UserId = c.UserId;
      u.NickName = c.Nickname;
      u.GroupId = kPickerGroupId;
      setup.Contacts.push_back(ContactCopy{std::move(u), 0});
    }
  }
  return setup;
}

int ExecChatModal(QDialog &dialog) {
  TChatingForm *form = nullptr;
  for (QWidget *w = dialog.parentWidget(); w != nullptr && form == nullptr; w = w->parentWidget()) {
    form = qobject_cast<TChatingForm *>(w);
  }
  // A closing window opens no more boxes; its callers see a cancelled one.
  if (form != nullptr && form->IsClosing()) {
    return QDialog::Rejected;
  }
  // The box can be destroyed inside its own loop, for instance along with its parent; the guard
  // then turns whatever exec returned into Rejected.
  QPointer<QDialog> guard(&dialog);
  // Stays empty for a box with no chat window among its parents. Otherwise it lasts until this
  // function returns, after the result is settled.
  std::optional<TChatingForm::TModalScope> scope;
  if (form != nullptr) {
    scope.emplace(*form, dialog);
  }
  const int result = dialog.exec();
  return guard.isNull() ? QDialog::Rejected : result;
}

namespace {

// A plain-text message box of the chat windows; its result.
int RunChatMessageBox(QWidget *parent, QMessageBox::Icon icon, const std::string &caption,
                      const std::string &text, QMessageBox::StandardButtons buttons) {
  TChatModal<QMessageBox> box(icon, Q(caption), Q(text), buttons, parent);
  // Otherwise Qt would guess the format and could render text that looks like HTML as markup.
  box->setTextFormat(Qt::PlainText);
  return box.Exec();
}

} // namespace

void TQtChatFormDialogs::ShowMessage(QWidget *parent, const std::string &text) {
  RunChatMessageBox(parent, QMessageBox::NoIcon, std::string(), text, QMessageBox::Ok);
}

void TQtChatFormDialogs::ShowInformation(QWidget *parent, const std::string &text,
                                         const std::string &caption) {
  RunChatMessageBox(parent, QMessageBox::Information, caption, text, QMessageBox::Ok);
}

// Rejected is 0 and matches no button, so a box that was closed or never opened counts as a
// refusal.
bool TQtChatFormDialogs::AskOkCancel(QWidget *parent, const std::string &text,
                                     const std::string &caption) {
  return RunChatMessageBox(parent, QMessageBox::Question, caption, text,
                           QMessageBox::Ok | QMessageBox::Cancel) == QMessageBox::Ok;
}

// Cancelling gives nullopt, while accepting without a usable choice gives an empty vector. A
// hand-over allows a single contact.
std::optional<std::vector<TContactChoice>>
TQtChatFormDialogs::PickContacts(QWidget *parent, const TPickerAnchor &anchor, bool handOver,
                                 const std::vector<TContactChoice> &offered) {
  TChatModal<TSelUserForm> dialog(parent, PickerSetup(services_, handOver, offered));
  dialog->move(PlaceInvitePicker(anchor.ButtonTopLeft, anchor.ButtonWidth, dialog->width(),
                                 anchor.ScreenWidth));
  if (dialog.Exec() != QDialog::Accepted) {
    return std::nullopt;
  }
  std::vector<TContactChoice> chosen;
  // The result follows the order of the chosen ids: 9, 5 picked from 5, 9 comes back as 9, 5. Ids
  // that were not offered are skipped.
  for (std::int32_t id : dialog->ChosenIds()) {
    for (const TContactChoice &c : offered) {
      if (c.UserId == id) {
        chosen.push_back(c);
        break;
      }
    }
  }
  return chosen;
}

std::optional<std::filesystem::path> TQtChatFormDialogs::ChooseFile(QWidget *parent,
                                                                    const std::string &title) {
  TChatModal<QFileDialog> dialog(parent, Q(title));
  dialog->setAcceptMode(QFileDialog::AcceptOpen);
  dialog->setFileMode(QFileDialog::ExistingFile);
  // The result is tested first, so the dialog is not touched again after a rejection, when it may
  // be gone.
  if (dialog.Exec() != QDialog::Accepted || dialog->selectedFiles().isEmpty()) {
    return std::nullopt;
  }
  return std::filesystem::path(dialog->selectedFiles().front().toStdString());
}

bool TQtChatFormDialogs::AskYesNo(QWidget *parent, const std::string &text,
                                  const std::string &caption) {
  return RunChatMessageBox(parent, QMessageBox::Question, caption, text,
                           QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
}

void TQtChatFormDialogs::ShowError(QWidget *parent, const std::string &text,
                                   const std::string &caption) {
  RunChatMessageBox(parent, QMessageBox::Critical, caption, text, QMessageBox::Ok);
}

std::optional<std::filesystem::path>
TQtChatFormDialogs::ChooseSaveFile(QWidget *parent, const std::filesystem::path &suggested,
                                   const std::string &defaultSuffix) {
  TChatModal<QFileDialog> dialog(parent);
  dialog->setAcceptMode(QFileDialog::AcceptSave);
  // Lets the user type the name of a file that does not exist yet; the default suffix completes a
  // name typed without one.
  dialog->setFileMode(QFileDialog::AnyFile);
  dialog->setDefaultSuffix(Q(defaultSuffix));
  dialog->selectFile(QString::fromStdString(suggested.string()));
  if (dialog.Exec() != QDialog::Accepted || dialog->selectedFiles().isEmpty()) {
    return std::nullopt;
  }
  return std::filesystem::path(dialog->selectedFiles().front().toStdString());
}

} // namespace zarvelin
