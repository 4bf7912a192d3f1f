/*
 * Staff and friends are each read on the data module's worker into a shared row vector, which the
 * completion then copies into the list kept here before it calls OnChanged. A failed job shows the
 * error and leaves the old list. Adding and removing share one path that sends the session's base
 * id, so the staff list has to be loaded first for that id to be current. The list is never edited
 * locally: a change shows only through the reload after a 0.
 */
#include "companions/morvane/staff_controller.h"

namespace zarvelin::morvane {

TStaffController::TStaffController(TDataModule2 &data, IMorvanePrompter &prompter,
                                   TMorvaneSession &session)
    : data_(data), prompter_(prompter), session_(session) {}

void TStaffController::Changed() {
  if (OnChanged) {
    OnChanged();
  }
}

void TStaffController::LoadStaffList(std::int32_t userId) {
  auto rows = std::make_shared<std::vector<appserver::TLoginRow>>();
  data_.Run([=](TWorkerContext &ctx) { *rows = ctx.Api().BaseUserListDataSet(userId); },
            [this, rows](const TJobResult &result) {
              if (!result.Ok()) {
                prompter_.ShowError(kApplicationTitle, result.Error);
                return;
              }
              staff_.clear();
              for (const appserver::TLoginRow &r : *rows) {
                staff_.push_back(UserItemOf(r));
                // Only the row of the logged-in user sets the base id; if no row matches, the
                // earlier id stays.
                if (r.LoginName == session_.LoginName) {
                  session_.BaseID = r.BaseID;
                }
              }
              Changed();
            },
            life_);
}

void TStaffController::LoadFriendList(std::int32_t userId) {
  auto rows = std::make_shared<std::vector<appserver::TLoginRow>>();
  data_.Run([=](TWorkerContext &ctx) { *rows = ctx.Api().FriendUserDataSet(userId); },
            [this, rows](const TJobResult &result) {
              if (!result.Ok()) {
                prompter_.ShowError(kApplicationTitle, result.Error);
                return;
              }
              friends_.clear();
              for (const appserver::TLoginRow &r : *rows) {
                friends_.push_back(UserItemOf(r));
              }
              Changed();
            },
            life_);
}

void TStaffController::ChangeStaff(bool add, const std::string &loginName) {
  // Copied on the calling thread, so the worker never reads the session.
  const std::int32_t base = session_.BaseID;
  const std::int32_t user = session_.UserID;
  // Starts at -1, so only a 0 from the server leads to the reload.
  auto outcome = std::make_shared<std::int32_t>(-1);
  data_.Run(
      [=](TWorkerContext &ctx) {
        std::int32_t b = base;
        std::string name = loginName;
        *outcome = add ? ctx.Api().AddWebBaseUserList(b, name, user)
                       : ctx.Api().DeleteWebBaseUserList(b, name, user);
      },
      [this, outcome, user](const TJobResult &result) {
        if (!result.Ok()) {
          prompter_.ShowError(kApplicationTitle, result.Error);
          return;
        }
        if (*outcome == 0) {
          LoadStaffList(user);
        }
      },
      life_);
}

void TStaffController::AddStaff(const std::string &loginName) {
  ChangeStaff(true, loginName);
}

void TStaffController::RemoveStaff(const std::string &loginName) {
  ChangeStaff(false, loginName);
}

void TStaffController::MakeFriendStaff(int index) {
  // With two friends, rows 0 and 1 pass, while -1 and 2 do nothing.
  if (index >= 0 && index < static_cast<int>(friends_.size())) {
    AddStaff(friends_[static_cast<std::size_t>(index)].Caption);
  }
}

void TStaffController::RemoveStaffAt(int index) {
  if (index >= 0 && index < static_cast<int>(staff_.size())) {
    RemoveStaff(staff_[static_cast<std::size_t>(index)].Caption);
  }
}

void TStaffController::AskAndAddStaff() {
  const auto name = prompter_.InputQuery("用户名", "请输入用户名", "");
  if (name && !name->empty()) {
    AddStaff(*name);
  }
}

} // namespace zarvelin::morvane
