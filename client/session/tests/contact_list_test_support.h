#pragma once
// Contact-list entries as the server sends them (groups and contacts), and
// the user ids the session tests log in with.
#include "shared/protocol/session_records.h"

#include <cstdint>
#include <string>
#include <utility>

namespace zarvelin::testing {

// The own user of the tests that log a main window in.
inline constexpr std::int32_t kOwn = 10001;
// Two users of the tests on the stored contact list and the remark names.
inline constexpr std::int32_t kAlice = 1001;
inline constexpr std::int32_t kBob = 1002;

// A group entry; `position` is its place in the server's list (0 first).
inline TGroupItem Group(std::int32_t id, std::string name, std::int32_t position = 0) {
  TGroupItem g;
  g.Position = position;
  g.GroupId = id;
  g.GroupName = std::move(name);
  return g;
}

// A contact entry in `group`, online ("联机") unless `state` says otherwise.
inline TUserItem Contact(std::int32_t id, std::string nick, std::int32_t group,
                         std::string state = "联机", std::uint8_t blocked = 0) {
  TUserItem u;
  u.UserId = id;
  u.NickName = std::move(nick);
  u.GroupId = group;
  u.State = std::move(state);
  u.Blocked = blocked;
  return u;
}

// An online contact that has a remark name, "备注<id>".
inline TUserItem RemarkedContact(std::int32_t id, std::string nick, std::int32_t group,
                                 std::uint8_t blocked = 0) {
  TUserItem u = Contact(id, std::move(nick), group, "联机", blocked);
  u.Remark = "备注" + std::to_string(id);
  return u;
}

} // namespace zarvelin::testing
