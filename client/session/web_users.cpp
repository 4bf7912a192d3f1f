/*
 * Runs an entry's callback when the entry is destroyed, and finds entries by visitor id.
 */
#include "client/session/web_users.h"

namespace zarvelin {

TWebUserPack::~TWebUserPack() {
  if (OnFree) {
    // Moved to a local first, so the callback can reassign OnFree without destroying itself while
    // running.
    auto onFree = std::move(OnFree);
    OnFree = nullptr;
    onFree(*this);
  }
}

TWebUserPack *FindWebUser(const ThreadSafeRegistry<TOwnedEntry> &webUsers, std::int32_t visitorId) {
  TOwnedEntry *found = webUsers.Find([visitorId](const TOwnedEntry &entry) {
    const auto *pack = dynamic_cast<const TWebUserPack *>(&entry);
    return pack != nullptr && pack->Record.VisitorId == visitorId;
  });
  return static_cast<TWebUserPack *>(found);
}

} // namespace zarvelin
