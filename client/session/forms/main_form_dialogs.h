#pragma once
// The question windows of the main window as simple Qt dialogs: the
// group-name window ("请输入组名"), the validation window ("验证信息") and
// the Yes/No question. Each is opened without a nested event loop, frees
// itself when it closes and answers through its callback exactly once.
//
// The find window and the user information window come with the part of
// the client that owns them; until then their commands only log.
//
// Thread: UI thread.
#include "client/session/main_form_services.h"

#include <QPointer>

class QWidget;

namespace zarvelin {

// The validation window ("验证信息") on its own, for any owner.
void AskValidationDialog(QWidget *owner, const std::string &nickname,
                         const std::vector<std::string> &groupNames,
                         std::function<void(std::optional<TValidationAnswer>)> done);

class TQtMainFormDialogs final : public TMainFormDialogs {
public:
  // `owner` is the main window: the dialogs centre on it, and
  // BringMainWindowToFront raises it.
  explicit TQtMainFormDialogs(QWidget *owner) : owner_(owner) {}

  void AskGroupName(const std::string &initial,
                    std::function<void(std::optional<std::string>)> done) override;
  void AskRemarkName(const std::string &initial,
                     std::function<void(std::optional<std::string>)> done) override;
  void AskCustomState(std::function<void(std::optional<std::string>)> done) override;
  void AskValidation(const std::string &nickname, const std::vector<std::string> &groupNames,
                     std::function<void(std::optional<TValidationAnswer>)> done) override;
  void AskYesNo(const std::string &text, std::function<void(bool)> done) override;
  void ShowFindWindow(int page) override;
  void ShowUserInfo(std::int32_t userId, int page) override;
  void BringMainWindowToFront() override;

  // Shows the user-information window of a contact on a page (0 the
  // information, 1 the note); without it the command only logs.
  std::function<void(std::int32_t userId, int page)> ShowContactInfo;
  // Opens the find window on a page; without it the command only logs.
  std::function<void(int page)> OpenFindWindow;

private:
  QPointer<QWidget> owner_;
};

} // namespace zarvelin
