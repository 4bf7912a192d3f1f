#pragma once
// The logged-in user of the message manager, shared by its windows, and the
// rows of its user lists.
//
// Thread: UI thread.
#include "shared/appserver/app_server_api.h"

#include <cstdint>
#include <string>

namespace zarvelin::morvane {

inline constexpr const char *kApplicationTitle = "Velmaro管理器";

struct TMorvaneSession {
  std::string LoginParam;   // parLoginName, as handed over
  std::string PasswordHash; // parLoginPass
  std::string LoginName;    // the login row's LoginName
  std::int32_t UserID = 0;
  // The base whose staff the user edits: from the login row, then from his
  // own row of the staff list whenever that list is loaded.
  std::int32_t BaseID = 0;
};

// One row of a user list: "用户名", "昵称", "来自", "E_Mail", "性别", "生日".
struct TUserItem {
  std::string Caption;
  std::string NickName;
  std::string From;
  std::string Email;
  std::string Sex;
  std::string Birthday;
  bool operator==(const TUserItem &) const = default;
};

inline TUserItem UserItemOf(const appserver::TLoginRow &r) {
  return {r.LoginName, r.NickName, r.UserProv + r.UserCity, r.UserEmail, r.UserSex, r.birthday};
}

} // namespace zarvelin::morvane
