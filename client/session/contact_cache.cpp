/*
 * Keeps a per-owner copy of the contact list in the local database, along with the recent
 * contacts. Server items gather in pending_ through StoreGroupItem and StoreContactItem, and
 * ContactListComplete moves them out and writes them in one transaction. The free functions hold
 * the SQL and take the connection as a parameter, so the same code serves the worker's thread and
 * the direct connection. With a worker, jobs capture values and not the cache's members; answers
 * come back through answers_ and only there touch pending_ and recent_.
 */
#include "client/session/contact_cache.h"

#include "client/session/session_model.h"
#include "shared/base/gbk.h"
#include "shared/storage/database.h"
#include "shared/storage/database_worker.h"
#include "shared/storage/iso_time.h"

#include <QDebug>
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <limits>

namespace zarvelin {

namespace {

// NULL reads as an empty text, which is how the columns that WriteCachedLists leaves out come
// back.
std::string TextColumn(const Statement &st, int column, std::size_t capacity) {
  return st.IsNull(column) ? std::string() : CutToGbkCapacity(st.ColumnText(column), capacity);
}

std::int32_t IntColumn(const Statement &st, int column) {
  if (st.IsNull(column)) {
    return 0;
  }
  const std::int64_t v = st.ColumnInt64(column);
  using Limits = std::numeric_limits<std::int32_t>;
  // A number beyond 32 bits becomes 0 instead of being cut to some other id: 2147483648 is one
  // above the maximum and reads as 0.
  return v < Limits::min() || v > Limits::max() ? 0 : static_cast<std::int32_t>(v);
}

// A byte column outside 0-255 is not a value this cache wrote: read as 0.
std::uint8_t ByteColumn(const Statement &st, int column) {
  if (st.IsNull(column)) {
    return 0;
  }
  const std::int64_t v = st.ColumnInt64(column);
  // Without the range test 300 would be cut to 44 and pass for a real level or age.
  return v < 0 || v > 255 ? 0 : static_cast<std::uint8_t>(v);
}

// Replaces the item of the same key, or appends it; `index` maps each key to
// its item's place in `items`, so a list of thousands stays linear.
template <typename Item>
void PutByKey(std::vector<Item> &items, std::unordered_map<std::int32_t, std::size_t> &index,
              const Item &item, std::int32_t key) {
  // The next free place, items.size(), is stored only if the key is new; for a known key the entry
  // stays and tells where to overwrite. Keys 5, 9, 5 give places 0, 1, 0, so the list keeps the
  // order 5, 9 with the later record for 5.
  auto [it, added] = index.try_emplace(key, items.size());
  if (added) {
    items.push_back(item);
  } else {
    items[it->second] = item;
  }
}

} // namespace

std::string RecentContactsCutoffDate(std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  const std::time_t secs = system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&secs, &tm);
  // Calendar days, not 7 x 24 hours: a daylight-saving change in between
  // must not move the cutoff to another day.
  const year_month_day today{year{tm.tm_year + 1900}, month{static_cast<unsigned>(tm.tm_mon + 1)},
                             day{static_cast<unsigned>(tm.tm_mday)}};
  // Subtracting on sys_days carries over month ends and leap days: 2024-03-03 less seven days is
  // 2024-02-25.
  const year_month_day cutoff{sys_days{today} - days{kRecentContactDays}};
  char buf[16];
  // The zero padding matters because the date is compared as text: an unpadded "2024-2-5" would
  // sort after "2024-12-01".
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(cutoff.year()),
                static_cast<unsigned>(cutoff.month()), static_cast<unsigned>(cutoff.day()));
  return buf;
}

namespace {

// The statements of the cache, on whichever connection runs them.
void ReadCachedLists(Database &db, std::int32_t userId, TGroupList &groups, TUserList &users) {
  // Rowid order is the order in which WriteCachedLists inserted the rows, so the lists come back
  // as the server sent them.
  Statement g = db.Prepare("SELECT id, Name FROM GroupUser WHERE Userid = ?1 ORDER BY rowid");
  g.Bind(1, userId);
  while (g.Step()) {
    TGroupItem item;
    item.GroupId = IntColumn(g, 0);
    item.GroupName = TextColumn(g, 1, kCacheGroupNameCapacity);
    groups.AddGroup(item);
  }
  Statement u = db.Prepare(
      "SELECT ID, NickName, picture, UserLevel, Sex, SignText, Userprov, UserCity, UserEmail, "
      "TelNumber, Mobile, RegistTime, GroupID, age FROM UserList WHERE Userid = ?1 "
      "ORDER BY rowid");
  u.Bind(1, userId);
  while (u.Step()) {
    TUserItem item;
    item.UserId = IntColumn(u, 0);
    item.NickName = TextColumn(u, 1, kCacheNickNameCapacity);
    item.Picture = TextColumn(u, 2, kCachePictureCapacity);
    item.Level = ByteColumn(u, 3);
    item.Sex = TextColumn(u, 4, kCacheSexCapacity);
    item.Signature = TextColumn(u, 5, kCacheSignTextCapacity);
    item.Province = TextColumn(u, 6, 6);
    item.City = TextColumn(u, 7, 6);
    item.Email = TextColumn(u, 8, 30);
    item.Telephone = TextColumn(u, 9, 20);
    item.Mobile = TextColumn(u, 10, 20);
    item.RegisterTime = TextColumn(u, 11, 20);
    item.GroupId = IntColumn(u, 12);
    item.Age = ByteColumn(u, 13);
    item.State = kCachedContactState;
    users.PutItem(item);
  }
}

// Deletes and inserts share one transaction, so an exception before Commit leaves the owner's
// former rows in place. Rows of other owners are not touched, as both deletes select by Userid.
void WriteCachedLists(Database &db, std::int32_t owner, const std::vector<TGroupItem> &groups,
                      const std::vector<TUserItem> &users) {
  Transaction tx(db);
  for (const char *sql :
       {"DELETE FROM GroupUser WHERE Userid = ?1", "DELETE FROM UserList WHERE Userid = ?1"}) {
    db.Prepare(sql).Bind(1, owner).Execute();
  }
  Statement g =
      db.Prepare("INSERT OR REPLACE INTO GroupUser (id, Name, Userid) VALUES (?1, ?2, ?3)");
  for (const TGroupItem &item : groups) {
    // SQLite refuses new bindings on a statement that has been stepped until it is reset.
    g.Reset();
    g.Bind(1, item.GroupId)
        .Bind(2, CutToGbkCapacity(item.GroupName, kCacheGroupNameCapacity))
        .Bind(3, owner)
        .Execute();
  }
  // Province, city, e-mail, phone, mobile and registration time are not
  // kept; they stay NULL and load as empty texts.
  Statement u = db.Prepare(
      "INSERT OR REPLACE INTO UserList (ID, NickName, picture, UserLevel, Sex, SignText, GroupID, "
      "Impede, age, Userid) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
  for (const TUserItem &item : users) {
    u.Reset();
    u.Bind(1, item.UserId)
        .Bind(2, CutToGbkCapacity(item.NickName, kCacheNickNameCapacity))
        .Bind(3, CutToGbkCapacity(item.Picture, kCachePictureCapacity))
        .Bind(4, item.Level)
        .Bind(5, CutToGbkCapacity(item.Sex, kCacheSexCapacity))
        .Bind(6, CutToGbkCapacity(item.Signature, kCacheSignTextCapacity))
        .Bind(7, item.GroupId)
        .Bind(8, item.Blocked)
        .Bind(9, item.Age)
        .Bind(10, owner)
        .Execute();
  }
  tx.Commit();
}

// Expiry and recording each have their own try block, so a failed clean-up does not keep the new
// contact from being recorded.
void WriteRecentContact(Database &db, std::int32_t ownerId, std::int32_t userId,
                        std::chrono::system_clock::time_point now) {
  // ISO text compares in time order: every time on the cutoff day sorts
  // after the bare date, every earlier one before it.
  try {
    db.Prepare("DELETE FROM ReceUser WHERE Timer < ?1")
        .Bind(1, RecentContactsCutoffDate(now))
        .Execute();
  } catch (const std::exception &e) {
    qDebug() << "recent contacts expiry:" << e.what();
  }
  try {
    // In this table userid is the contact and ClientID the owner, while Userid in the other two
    // tables is the owner. On a repeat only Timer changes and the row keeps its rowid, which
    // ReadRecentContacts sorts by; replacing the row would move the contact to the end.
    db.Prepare("INSERT INTO ReceUser (userid, ClientID, Timer) VALUES (?1, ?2, ?3) "
               "ON CONFLICT (ClientID, userid) DO UPDATE SET Timer = excluded.Timer")
        .Bind(1, userId)
        .Bind(2, ownerId)
        .Bind(3, IsoDateTime(now))
        .Execute();
  } catch (const std::exception &e) {
    qDebug() << "recent contact:" << e.what();
  }
}

std::vector<std::int32_t> ReadRecentContacts(Database &db, std::int32_t ownerId) {
  std::vector<std::int32_t> ids;
  try {
    Statement st = db.Prepare("SELECT userid FROM ReceUser WHERE ClientID = ?1 ORDER BY rowid");
    st.Bind(1, ownerId);
    while (st.Step()) {
      ids.push_back(IntColumn(st, 0));
    }
  } catch (const std::exception &e) {
    qDebug() << "recent contacts:" << e.what();
    // A read that fails halfway gives no contacts rather than a part of them.
    ids.clear();
  }
  return ids;
}

} // namespace

TLocalContactCache::TLocalContactCache(Database *db, WallClock now, DatabaseWorker *worker)
    : db_(db), worker_(worker), now_(std::move(now)) {
  // After this now_ can be called without a test, as TouchRecentContact does.
  if (!now_) {
    now_ = [] { return std::chrono::system_clock::now(); };
  }
}

void TLocalContactCache::LoadContactCache(std::int32_t userId, TGroupList &groups,
                                          TUserList &users) {
  if (db_ == nullptr) {
    return;
  }
  try {
    ReadCachedLists(*db_, userId, groups, users);
  } catch (const std::exception &e) {
    qDebug() << "contact cache load:" << e.what();
  }
}

// With a worker the answer is shown only while a list of the same owner is pending, so
// ClearContactCache or BeginContactList must have run for `userId` before the answer arrives.
// Without a worker `show` runs before this returns, and no pending list is needed.
void TLocalContactCache::ShowCachedLists(std::int32_t userId, ShowListsFn show) {
  if (worker_ == nullptr) {
    TGroupList groups;
    TUserList users;
    LoadContactCache(userId, groups, users);
    show(groups.Snapshot(), users.Snapshot());
    return;
  }
  struct Lists {
    std::vector<TGroupItem> Groups;
    std::vector<TUserItem> Users;
  };
  // The job fills lists of its own and passes them over by shared pointer, so the two threads
  // share no cache state. The token from answers_ drops the answer once the cache is gone, which
  // is what lets the second function use `this`.
  worker_->Ask<std::shared_ptr<Lists>>(
      [userId](Database &db) {
        TGroupList groups;
        TUserList users;
        try {
          ReadCachedLists(db, userId, groups, users);
        } catch (const std::exception &e) {
          qDebug() << "contact cache load:" << e.what();
        }
        return std::make_shared<Lists>(Lists{groups.Snapshot(), users.Snapshot()});
      },
      answers_.token(),
      [this, userId, show = std::move(show)](std::shared_ptr<Lists> lists) {
        // The server's list came first: it is what the tree shows now, and
        // the older cached copy must not replace it.
        if (lists == nullptr || !pending_ || pending_->Owner != userId || listItemSeen_) {
          // Reached as well when the list has already been completed or abandoned, or when another
          // owner's list has begun since.
          qDebug() << "contact cache: the cached lists came after the server's; not shown";
          return;
        }
        show(lists->Groups, lists->Users);
      });
}

void TLocalContactCache::ClearContactCache(std::int32_t userId, TGroupList &groups,
                                           TUserList &users) {
  // Cached contacts and groups the server no longer lists would otherwise
  // stay known for the whole session whenever its list is empty (no item at
  // position 0 clears them), and the list end would keep their nodes.
  users.Clear();
  groups.Clear();
  BeginContactList(userId);
}

void TLocalContactCache::BeginContactList(std::int32_t userId) {
  pending_ = PendingList{userId, {}, {}, {}, {}};
  // Reset here and not in ListOf, whose callers set the flag to true straight afterwards.
  listItemSeen_ = false;
}

// Lets an item arrive without a begun list: it then starts one. A pending list of another owner is
// thrown away, so items of two owners never mix.
TLocalContactCache::PendingList &TLocalContactCache::ListOf(std::int32_t userId) {
  if (!pending_ || pending_->Owner != userId) {
    pending_ = PendingList{userId, {}, {}, {}, {}};
  }
  return *pending_;
}

void TLocalContactCache::StoreGroupItem(std::int32_t userId, const TGroupItem &item) {
  // Must come before ListOf, since it replaces the pending list. It drops gathered contacts as
  // well as groups, whereas position 0 of a contact clears the contacts alone and keeps the groups
  // received before them.
  if (item.Position == 0) {
    BeginContactList(userId);
  }
  PendingList &list = ListOf(userId);
  listItemSeen_ = true;
  PutByKey(list.Groups, list.GroupIndex, item, item.GroupId);
}

void TLocalContactCache::StoreContactItem(std::int32_t userId, const TUserItem &item) {
  PendingList &list = ListOf(userId);
  listItemSeen_ = true;
  if (item.Position == 0) {
    // The vector and its index have to be emptied together: an old entry pointing to place 3 would
    // make PutByKey write beyond the end of the emptied vector.
    list.Users.clear();
    list.UserIndex.clear();
  }
  PutByKey(list.Users, list.UserIndex, item, item.UserId);
}

// With a worker, true means that the write was handed over; a failure there is only logged.
// Without one, true means that the transaction was committed.
bool TLocalContactCache::ContactListComplete(std::int32_t userId) {
  if (!pending_ || pending_->Owner != userId) {
    return false;
  }
  // The list moves into a shared object that the job keeps alive. Since pending_ is empty from
  // here on, a new list can begin while the old one is still being written, and a second call for
  // the same list returns false.
  auto list = std::make_shared<const PendingList>(std::move(*pending_));
  pending_.reset();
  if (worker_ != nullptr) {
    worker_->Run([list](Database &db) {
      try {
        WriteCachedLists(db, list->Owner, list->Groups, list->Users);
      } catch (const std::exception &e) {
        qDebug() << "contact cache store:" << e.what();
      }
    });
    return true;
  }
  if (db_ == nullptr) {
    return false;
  }
  try {
    WriteCachedLists(*db_, list->Owner, list->Groups, list->Users);
    return true;
  } catch (const std::exception &e) {
    qDebug() << "contact cache store:" << e.what();
    return false;
  }
}

// An answer to ShowCachedLists that comes after this is not shown, because no list is pending any
// more.
void TLocalContactCache::AbandonContactList() {
  pending_.reset();
}

std::optional<std::int32_t> TLocalContactCache::ListOwner() const {
  if (!pending_) {
    return std::nullopt;
  }
  return pending_->Owner;
}

void TLocalContactCache::TouchRecentContact(std::int32_t ownerId, std::int32_t userId) {
  // Taken before the job is queued, so the stored time is that of opening the chat and not of the
  // worker getting to it.
  const auto now = now_();
  if (worker_ != nullptr) {
    std::vector<std::int32_t> &ids = recent_[ownerId];
    // A known contact keeps its place, matching the stored order, in which a repeat changes only
    // the time.
    if (std::find(ids.begin(), ids.end(), userId) == ids.end()) {
      ids.push_back(userId);
    }
    worker_->Run(
        [ownerId, userId, now](Database &db) { WriteRecentContact(db, ownerId, userId, now); });
    return;
  }
  if (db_ != nullptr) {
    WriteRecentContact(*db_, ownerId, userId, now);
  }
}

std::vector<std::int32_t> TLocalContactCache::RecentContacts(std::int32_t ownerId) {
  if (worker_ == nullptr) {
    return db_ == nullptr ? std::vector<std::int32_t>{} : ReadRecentContacts(*db_, ownerId);
  }
  // The insert succeeds once per owner, so later calls just return the list in memory. A failed
  // read answers with an empty list and is not asked for again.
  if (recentAsked_.insert(ownerId).second) {
    // Read once; the chats opened meanwhile are kept in memory, and the
    // stored ones go before them, in the order they were first recorded.
    worker_->Ask<std::vector<std::int32_t>>(
        [ownerId](Database &db) { return ReadRecentContacts(db, ownerId); }, answers_.token(),
        [this, ownerId](std::vector<std::int32_t> stored) {
          std::vector<std::int32_t> &ids = recent_[ownerId];
          // Adds the contacts touched since the request that the stored list lacks. Stored 4, 9
          // and in memory 9, 2 give 4, 9, 2.
          for (std::int32_t id : ids) {
            if (std::find(stored.begin(), stored.end(), id) == stored.end()) {
              stored.push_back(id);
            }
          }
          // Put in place before the hook runs, so a hook that calls RecentContacts gets the merged
          // list.
          ids = std::move(stored);
          if (recentLoaded_) {
            recentLoaded_(ownerId);
          }
        });
  }
  // On the first call this returns before the answer is in: the contacts touched so far in this
  // process, or an empty list.
  return recent_[ownerId];
}

} // namespace zarvelin
