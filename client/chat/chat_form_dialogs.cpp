#include "client/chat/chat_form_dialogs.h"
#include "shared/base/qt_text.h"

#include "client/chat/sel_user_form.h"
#include "client/session/session_model.h"

#include <QFileDialog>
#include <QMessageBox>

#include <unordered_set>

namespace zarvelin {

namespace {

// The fallback group of a picker without the client's groups.
constexpr std::int32_t kPickerGroupId = 1;

} // namespace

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

void TQtChatFormDialogs::ShowMessage(QWidget *parent, const std::string &text) {
  QMessageBox box(QMessageBox::NoIcon, QString(), Q(text), QMessageBox::Ok, parent);
  box.setTextFormat(Qt::PlainText);
  box.exec();
}

void TQtChatFormDialogs::ShowInformation(QWidget *parent, const std::string &text,
                                         const std::string &caption) {
  QMessageBox box(QMessageBox::Information, Q(caption), Q(text), QMessageBox::Ok, parent);
  box.setTextFormat(Qt::PlainText);
  box.exec();
}

bool TQtChatFormDialogs::AskOkCancel(QWidget *parent, const std::string &text,
                                     const std::string &caption) {
  QMessageBox box(QMessageBox::Question, Q(caption), Q(text), QMessageBox::Ok | QMessageBox::Cancel,
                  parent);
  box.setTextFormat(Qt::PlainText);
  return box.exec() == QMessageBox::Ok;
}

std::optional<std::vector<TContactChoice>>
TQtChatFormDialogs::PickContacts(QWidget *parent, const TPickerAnchor &anchor, bool handOver,
                                 const std::vector<TContactChoice> &offered) {
  TSelUserForm dialog(parent, PickerSetup(services_, handOver, offered));
  dialog.move(PlaceInvitePicker(anchor.ButtonTopLeft, anchor.ButtonWidth, dialog.width(),
                                anchor.ScreenWidth));
  if (dialog.exec() != QDialog::Accepted) {
    return std::nullopt;
  }
  std::vector<TContactChoice> chosen;
  for (std::int32_t id : dialog.ChosenIds()) {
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
  const QString file = QFileDialog::getOpenFileName(parent, Q(title));
  if (file.isEmpty()) {
    return std::nullopt;
  }
  return std::filesystem::path(file.toStdString());
}

bool TQtChatFormDialogs::AskYesNo(QWidget *parent, const std::string &text,
                                  const std::string &caption) {
  QMessageBox box(QMessageBox::Question, Q(caption), Q(text), QMessageBox::Yes | QMessageBox::No,
                  parent);
  box.setTextFormat(Qt::PlainText);
  return box.exec() == QMessageBox::Yes;
}

void TQtChatFormDialogs::ShowError(QWidget *parent, const std::string &text,
                                   const std::string &caption) {
  QMessageBox box(QMessageBox::Critical, Q(caption), Q(text), QMessageBox::Ok, parent);
  box.setTextFormat(Qt::PlainText);
  box.exec();
}

std::optional<std::filesystem::path>
TQtChatFormDialogs::ChooseSaveFile(QWidget *parent, const std::filesystem::path &suggested,
                                   const std::string &defaultSuffix) {
  QFileDialog dialog(parent);
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.setFileMode(QFileDialog::AnyFile);
  dialog.setDefaultSuffix(Q(defaultSuffix));
  dialog.selectFile(QString::fromStdString(suggested.string()));
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
    return std::nullopt;
  }
  return std::filesystem::path(dialog.selectedFiles().front().toStdString());
}

} // namespace zarvelin
