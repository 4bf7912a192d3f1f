#pragma once
// What the staff window (TSetBaseUserForm) decides, without widgets: the
// service staff of the user's base and his friends, and the changes of the
// staff list on the application server.
//
// Thread: UI thread.
#include "companions/morvane/data_module.h"
#include "companions/morvane/prompter.h"
#include "companions/morvane/session.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zarvelin::morvane {

class TStaffController {
public:
  // `session`'s base id is updated whenever the staff list is loaded.
  TStaffController(TDataModule2 &data, IMorvanePrompter &prompter, TMorvaneSession &session);

  std::function<void()> OnChanged;

  void LoadStaffList(std::int32_t userId);
  void LoadFriendList(std::int32_t userId);
  // A result of 0 reloads the staff list; a refusal changes and shows
  // nothing.
  void AddStaff(const std::string &loginName);
  void RemoveStaff(const std::string &loginName);

  // "设为客服" with the friend of row `index`; "取消客服" with the staff
  // member of row `index`; "增加客服" asks for a login name.
  void MakeFriendStaff(int index);
  void RemoveStaffAt(int index);
  void AskAndAddStaff();

  const std::vector<TUserItem> &Staff() const { return staff_; }
  const std::vector<TUserItem> &Friends() const { return friends_; }

private:
  void Changed();
  void ChangeStaff(bool add, const std::string &loginName);

  TDataModule2 &data_;
  IMorvanePrompter &prompter_;
  TMorvaneSession &session_;
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
  std::vector<TUserItem> staff_;
  std::vector<TUserItem> friends_;
};

} // namespace zarvelin::morvane
