#pragma once
// TLocalContactCache: the local copy, per logged-in user (the owner), of the
// last contact list and contact groups the server sent, in the tables
// UserList and GroupUser, and the user's recent contacts in ReceUser.
//
// At the first login of a process the cached lists fill the contact tree at
// once (LoadContactCache), before the server's items arrive; the server's
// items then rebuild the cache.
//
// A list is stored whole or not at all. The server's items (one command 7
// per group, one command 8 per contact, each list from position 0) are
// gathered in memory, and only when command 101 ends the list does
// ContactListComplete replace the owner's rows, in one transaction. A list
// cut short by a lost link, or a failed write, therefore leaves the previous
// cache as it was, and a relogin in the same process replaces the rows
// instead of adding a second copy (the tables have one row per owner and
// contact, or owner and group).
//
// Recent contacts: TouchRecentContact records the time a chat was opened;
// rows from before the start of the day seven days back are dropped, for
// every owner, each time.
//
// Database errors are swallowed, as everywhere in the client, and logged at
// debug level: a missing or locked database leaves the cache empty and the
// session works from the server's lists alone. A null database makes every
// operation do nothing.
//
// With the client's database worker every statement runs there and the UI
// thread waits for none: the list end and the recent contacts are written as
// jobs, the cached lists are shown when the worker has read them (unless the
// server's first list item came first), and the recent contacts are read
// once per owner and kept in memory from then on.
//
// Thread: UI thread; the statements on the worker's thread, or on the
// connection given (tools and tests without a worker).
#include "client/session/session_services.h"
#include "shared/storage/database_worker.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace zarvelin {

class Database;
class DatabaseWorker;

// Text capacities of the cached columns, in GBK bytes (those of the
// records' short strings).
inline constexpr std::size_t kCacheGroupNameCapacity = 20;
inline constexpr std::size_t kCacheNickNameCapacity = 40;
inline constexpr std::size_t kCachePictureCapacity = 20;
inline constexpr std::size_t kCacheSexCapacity = 2;
inline constexpr std::size_t kCacheSignTextCapacity = 64;

// How long a recent contact is kept, in days.
inline constexpr int kRecentContactDays = 7;

// The state text of a contact loaded from the cache.
inline constexpr const char *kCachedContactState = "断开";

// The first local date ("YYYY-MM-DD") whose recent contacts are kept at
// `now`: the day seven days before today. A row written before its start
// is dropped.
std::string RecentContactsCutoffDate(std::chrono::system_clock::time_point now);

class TLocalContactCache final : public TContactCache {
public:
  using WallClock = std::function<std::chrono::system_clock::time_point()>;

  // `db` may be null. `now` gives the wall-clock time (the system clock when
  // empty).
  // With `worker`, every statement runs there and `db` is not used.
  explicit TLocalContactCache(Database *db, WallClock now = {}, DatabaseWorker *worker = nullptr);

  // Adds the owner's cached groups and contacts to the lists (replacing
  // records of the same id). A contact comes back with state "断开", no
  // audio or video and not blocked (the relation byte is not read back);
  // texts are cut to their capacity. A read error ends the load; what was
  // added so far stays.
  void LoadContactCache(std::int32_t userId, TGroupList &groups, TUserList &users) override;
  // Reads the owner's cached lists and hands them to `show`: at once
  // without a worker, else when the worker has read them, and then only
  // while the list begun for the owner has no item from the server yet.
  void ShowCachedLists(std::int32_t userId, ShowListsFn show) override;
  // Runs (UI thread) when an owner's recent contacts were read by the
  // worker, so the tree can show them.
  void SetRecentContactsLoaded(std::function<void(std::int32_t ownerId)> hook) {
    recentLoaded_ = std::move(hook);
  }
  // Empties both lists, so that after the list end they hold exactly what
  // the server sent, and begins a new list of `userId` (BeginContactList).
  void ClearContactCache(std::int32_t userId, TGroupList &groups, TUserList &users) override;
  // Begins a new list of `userId`: the server's items that follow replace
  // the owner's rows when the list is complete. The stored rows stay until
  // then.
  void BeginContactList(std::int32_t userId);
  // One group of the list being received. A group at position 0 begins a
  // new list (groups come before contacts); a group of the same id replaces
  // the earlier one.
  void StoreGroupItem(std::int32_t userId, const TGroupItem &item) override;
  // One contact of the list being received. A contact at position 0 begins
  // the list's contacts again; a contact of the same id replaces the
  // earlier one.
  void StoreContactItem(std::int32_t userId, const TUserItem &item) override;

  // Command 101: the list of `userId` is complete. In one transaction the
  // owner's UserList and GroupUser rows are replaced by the list received
  // since its beginning. True when stored; false when no list of that owner
  // was being received or the write failed (the old rows then stay). Either
  // way the list received is let go.
  bool ContactListComplete(std::int32_t userId);
  // The link was lost while a list was coming: what was received is let go
  // and the cache keeps its rows.
  void AbandonContactList() override;
  // Whether a list is being received, and for which owner.
  std::optional<std::int32_t> ListOwner() const;

  // A chat with `userId` was opened now by `ownerId`: drops every recent
  // contact (of every owner) from before the cutoff date, then records or
  // updates the pair's time.
  void TouchRecentContact(std::int32_t ownerId, std::int32_t userId);
  // The owner's recent contacts in the order they were first recorded.
  // With a worker: what is known so far; the first call asks the worker for
  // the stored ones (see SetRecentContactsLoaded).
  std::vector<std::int32_t> RecentContacts(std::int32_t ownerId);

private:
  struct PendingList {
    std::int32_t Owner = 0;
    std::vector<TGroupItem> Groups;
    std::vector<TUserItem> Users;
    // Id -> place in Groups and Users.
    std::unordered_map<std::int32_t, std::size_t> GroupIndex;
    std::unordered_map<std::int32_t, std::size_t> UserIndex;
  };

  PendingList &ListOf(std::int32_t userId);

  Database *db_;
  DatabaseWorker *worker_;
  WallClock now_;
  std::optional<PendingList> pending_;
  // A server item arrived since the list began.
  bool listItemSeen_ = false;
  std::map<std::int32_t, std::vector<std::int32_t>> recent_;
  std::set<std::int32_t> recentAsked_;
  std::function<void(std::int32_t)> recentLoaded_;
  // Last: answers still coming when the cache goes are dropped.
  AnswerScope answers_;
};

} // namespace zarvelin
