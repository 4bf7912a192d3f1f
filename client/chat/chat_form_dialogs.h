#pragma once
// The Qt forms of TChatFormDialogs: message boxes, the OK/Cancel question,
// the file chooser and the contact picker (TSelUserForm over the main
// window's groups and contacts).
//
// Every one of them runs modally through ExecChatModal on a dialog made on
// the heap (TChatModal): the session's end can come inside the dialog's
// event loop (a signal, the tray's exit) and close the chat window under
// it, so the dialog is no stack object that the window's children could
// take along, and the window stays until the dialog has returned.
//
// Thread: UI thread.
#include "client/chat/chat_form_services.h"
#include "client/chat/sel_user_form.h"

#include <QDialog>
#include <QPointer>

#include <utility>

namespace zarvelin {

// Runs `dialog` modally as a box of the chat window that its parent belongs
// to, if any (TChatingForm::TModalScope). Returns the dialog's result, or
// QDialog::Rejected when that window is closing (the dialog is not shown)
// or the dialog was freed while it ran.
int ExecChatModal(QDialog &dialog);

// A dialog made on the heap for one modal run and freed with this object,
// unless something freed it before (its parent going).
template <typename D> class TChatModal {
public:
  template <typename... Args>
  explicit TChatModal(Args &&...args) : dialog_(new D(std::forward<Args>(args)...)) {}
  ~TChatModal() { delete dialog_.data(); }
  TChatModal(const TChatModal &) = delete;
  TChatModal &operator=(const TChatModal &) = delete;

  // The dialog; null once it was freed.
  D *operator->() const { return dialog_.data(); }
  D *Get() const { return dialog_.data(); }
  int Exec() { return dialog_.isNull() ? QDialog::Rejected : ExecChatModal(*dialog_); }

private:
  QPointer<D> dialog_;
};

// The contact picker's copies for `offered` (the contacts in the client's
// list order, with their groups, states and tree images).
TSelUserSetup PickerSetup(const TChatFormServices *services, bool singleChoice,
                          const std::vector<TContactChoice> &offered);

class TQtChatFormDialogs final : public TChatFormDialogs {
public:
  // `services` gives the contact picker the groups, the contacts' states
  // and the tree images; without it the offered contacts form one group.
  explicit TQtChatFormDialogs(const TChatFormServices *services = nullptr) : services_(services) {}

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

private:
  const TChatFormServices *services_;
};

} // namespace zarvelin
