#pragma once
// The Qt forms of TChatFormDialogs: message boxes, the OK/Cancel question,
// the file chooser and the contact picker (TSelUserForm over the main
// window's groups and contacts).
//
// Thread: UI thread.
#include "client/chat/chat_form_services.h"
#include "client/chat/sel_user_form.h"

namespace zarvelin {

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
