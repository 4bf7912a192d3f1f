#pragma once

// Small builders the chat tests share: the people of the chat window tests,
// a member set, a contact and a group, and the event rounds a test runs
// after a window has changed.

#include "client/chat/archive_viewer.h"
#include "client/session/session_model.h"
#include "shared/protocol/conversation_records.h"
#include "shared/protocol/session_records.h"

#include <QCoreApplication>
#include <QEvent>

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zarvelin::testing {

// The own user, three contacts (张三, 李四, 王五) and a web visitor.
inline constexpr std::int32_t kMe = 1001;
inline constexpr std::int32_t kZhang = 1002;
inline constexpr std::int32_t kLi = 1003;
inline constexpr std::int32_t kWang = 1004;
inline constexpr std::int32_t kVisitor = 1000123;

// The key the chat texts of these tests are enciphered with.
inline constexpr std::string_view kChatKey = "Kwopjurt";

inline TChatMembers Set(std::initializer_list<std::int32_t> ids) {
  return *MakeChatMembers(ids);
}

inline TChatMembers Set(const std::vector<std::int32_t> &ids) {
  return *MakeChatMembers(std::span<const std::int32_t>(ids));
}

inline std::vector<std::int32_t> Ids(const TChatMembers &m) {
  return std::vector<std::int32_t>(m.Ids().begin(), m.Ids().end());
}

// A contact of the own list; `os` is the system text the contact reports.
inline TUserItem Contact(std::int32_t id, const std::string &nick, const std::string &state,
                         const std::string &os = "") {
  TUserItem item;
  item.UserId = id;
  item.NickName = nick;
  item.State = state;
  item.WindowsVersion = os;
  return item;
}

// A contact as the main window hands its list to a picker or the message
// manager.
inline ContactCopy CopiedContact(std::int32_t id, const std::string &nick, std::int32_t group,
                                 const std::string &state = "") {
  ContactCopy c;
  c.User.UserId = id;
  c.User.NickName = nick;
  c.User.GroupId = group;
  c.User.State = state;
  return c;
}

inline TGroupItem Group(std::int32_t id, const std::string &name) {
  TGroupItem g;
  g.GroupId = id;
  g.GroupName = name;
  return g;
}

inline void ProcessDeferredDeletes() {
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// One round of events, then the deferred deletes of closed windows.
inline void Settle() {
  QCoreApplication::processEvents();
  ProcessDeferredDeletes();
}

// Three rounds of events: what a round posts (the platform's geometry
// changes of top-level windows among them) is handled too.
inline void ProcessEventRounds() {
  for (int i = 0; i < 3; ++i) {
    QCoreApplication::processEvents();
  }
}

} // namespace zarvelin::testing
