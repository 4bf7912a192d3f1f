#pragma once

// Small builders the chat tests share: a member set, a contact, and the
// deferred deletes a closed window leaves behind.

#include "client/session/session_model.h"
#include "shared/protocol/conversation_records.h"

#include <QCoreApplication>
#include <QEvent>

#include <cstdint>
#include <initializer_list>
#include <string>

namespace zarvelin::testing {

inline TChatMembers Set(std::initializer_list<std::int32_t> ids) {
  return *MakeChatMembers(ids);
}

inline TUserItem Contact(std::int32_t id, const std::string &nick, const std::string &state) {
  TUserItem item;
  item.UserId = id;
  item.NickName = nick;
  item.State = state;
  return item;
}

inline void ProcessDeferredDeletes() {
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

} // namespace zarvelin::testing
