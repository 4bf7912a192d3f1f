#pragma once
// The two small question windows around contacts:
//
// - TfrmValidate "验证信息": whom the user is about to add, the group to put
//   him in and the request text (cut to 50 GBK bytes on a character
//   boundary). Asked by the find window, the add-friend window and the main
//   window's move command.
// - TfrmEditGroup "请输入组名": a group's name; every change of the box is
//   copied, untrimmed and cut to 20 bytes, into the window's Group record.
//   Asked by the main window's new-group and rename-group commands.
//
// Both open without a nested event loop (window-modal over their owner),
// free themselves when they close and answer their callback exactly once.
//
// Thread: UI thread.
#include "client/session/main_form_services.h"
#include "shared/protocol/session_records.h"

#include <QDialog>

#include <functional>
#include <optional>
#include <string>
#include <vector>

class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace zarvelin {

// Capacities of the answers, in GBK bytes.
inline constexpr std::size_t kValidateTextCapacity = 50;
inline constexpr std::size_t kEditGroupNameCapacity = 20;

class TfrmValidate final : public QDialog {
  Q_OBJECT
public:
  TfrmValidate(QWidget *owner, const std::string &loginName,
               const std::vector<std::string> &groupNames);

  // The answer as the window holds it now: the text cut to 50 bytes and
  // the chosen group's name.
  TValidationAnswer Answer() const;

  QLabel *lblName = nullptr;
  QComboBox *CBGroup = nullptr;
  QPlainTextEdit *memValidate = nullptr;
  QPushButton *btnOK = nullptr;
  QPushButton *btnCancel = nullptr;
};

class TfrmEditGroup final : public QDialog {
  Q_OBJECT
public:
  TfrmEditGroup(QWidget *owner, const TGroupItem &group);

  // The group with the name as typed (untrimmed, cut to 20 bytes).
  const TGroupItem &Group() const { return group_; }

  QLineEdit *edtGroupName = nullptr;
  QPushButton *btnOK = nullptr;
  QPushButton *btnCancel = nullptr;

protected:
  void showEvent(QShowEvent *event) override;

private:
  TGroupItem group_;
};

// Opens the validation window over `owner`; `done` gets the answer on
// "确定", nothing on "取消" or when the window goes otherwise.
TfrmValidate *OpenValidateForm(QWidget *owner, const std::string &loginName,
                               const std::vector<std::string> &groupNames,
                               std::function<void(std::optional<TValidationAnswer>)> done);
// Opens the group-name window over `owner` with `initial` in its box;
// `done` gets the name on "确定", nothing otherwise.
TfrmEditGroup *OpenEditGroupForm(QWidget *owner, const std::string &initial,
                                 std::function<void(std::optional<std::string>)> done);

} // namespace zarvelin
