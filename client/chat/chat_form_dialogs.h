#pragma once
// The Qt forms of TChatFormDialogs: message boxes, the OK/Cancel question,
// the file chooser and the contact picker as a plain list of contacts
// (TSelUserListDialog), which the full picker window replaces later.
//
// Thread: UI thread.
#include "client/chat/chat_form_services.h"

#include <QDialog>

class QListWidget;
class QListWidgetItem;

namespace zarvelin {

// A modal list of contacts. Several may be checked; in hand-over mode one
// is selected instead. OK is offered only when the choice is not empty.
class TSelUserListDialog final : public QDialog {
public:
  TSelUserListDialog(QWidget *parent, bool handOver, const std::vector<TContactChoice> &offered);

  // The checked contacts in list order (hand-over: the selected one).
  std::vector<TContactChoice> Chosen() const;

  QListWidget *List() const { return list_; }

private:
  void UpdateOk();

  bool handOver_;
  std::vector<TContactChoice> offered_;
  QListWidget *list_ = nullptr;
  QWidget *ok_ = nullptr;
};

class TQtChatFormDialogs final : public TChatFormDialogs {
public:
  void ShowMessage(QWidget *parent, const std::string &text) override;
  void ShowInformation(QWidget *parent, const std::string &text,
                       const std::string &caption) override;
  bool AskOkCancel(QWidget *parent, const std::string &text, const std::string &caption) override;
  std::optional<std::vector<TContactChoice>>
  PickContacts(QWidget *parent, const TPickerAnchor &anchor, bool handOver,
               const std::vector<TContactChoice> &offered) override;
  std::optional<std::filesystem::path> ChooseFile(QWidget *parent,
                                                  const std::string &title) override;
  bool AskYesNo(QWidget *parent, const std::string &text, const std::string &caption) override;
  void ShowError(QWidget *parent, const std::string &text, const std::string &caption) override;
  std::optional<std::filesystem::path> ChooseSaveFile(QWidget *parent,
                                                      const std::filesystem::path &suggested,
                                                      const std::string &defaultSuffix) override;
};

} // namespace zarvelin
