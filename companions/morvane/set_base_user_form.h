#pragma once
// TSetBaseUserForm ("设置客服人员"): the service staff beside the user's
// friends; friends are made staff, staff removed, or a login name added.
// Thin over TStaffController.
//
// Thread: UI thread.
#include "companions/morvane/form_helpers.h"
#include "companions/morvane/staff_controller.h"

#include <QWidget>

#include <memory>

class QPushButton;
class QTreeWidget;

namespace zarvelin::morvane {

class TSetBaseUserForm : public QWidget {
  Q_OBJECT
public:
  TSetBaseUserForm(TDataModule2 &data, IMorvanePrompter &prompter, TMorvaneSession &session,
                   QWidget *parent = nullptr);
  ~TSetBaseUserForm() override;

  TStaffController &Controller() { return *controller_; }
  QTreeWidget *StaffList() const { return lvUsers_; }
  QTreeWidget *FriendList() const { return lvUsersFirend_; }

protected:
  void resizeEvent(QResizeEvent *event) override;

private:
  void Render();
  void SetColumnWidths();
  void SetBusy(bool busy);
  static int SelectedRow(QTreeWidget *list);

  std::unique_ptr<TStaffController> controller_;
  TDataModule2 &data_;
  QTreeWidget *lvUsers_;
  QTreeWidget *lvUsersFirend_;
  TButtonRow buttons_;
};

} // namespace zarvelin::morvane
