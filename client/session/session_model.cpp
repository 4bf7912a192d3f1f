/*
 * Keeps the state of a logged-in session: contacts, groups, web addresses, search results and the
 * own profile. The contact and group lists own their records on the heap in list order and keep an
 * id index beside them; both are changed together under the list's mutex. Search results go
 * straight to the local table or, once a worker is attached, to the worker and to a memory copy
 * that later reads use. They become visible for paging only when OpenResults loads them. The rest
 * asks the machine about its devices and addresses and reads province and city names from GBK
 * files.
 */
#include "client/session/session_model.h"

#include "client/session/system_queries.h"
#include "client/session/system_set.h"
#include "shared/base/app_dir.h"
#include "shared/base/blanks.h"
#include "shared/base/gbk.h"
#include "shared/deaudio/mixer_device.h"
#include "shared/storage/database.h"
#include "shared/storage/database_worker.h"
#include "shared/storage/iso_time.h"

#include <QDebug>
#include <algorithm>
#include <arpa/inet.h>
#include <fstream>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sstream>

namespace zarvelin {

namespace {

// Scans in list order and returns a pointer to the record itself, so the first match wins. It
// takes no lock: the caller must already hold the mutex of the list that owns `items`.
template <typename T, typename Pred>
T *FindIn(std::vector<std::unique_ptr<T>> &items, Pred &&pred) {
  for (auto &item : items) {
    if (pred(*item)) {
      return item.get();
    }
  }
  return nullptr;
}

// The fields that AddOrUpdateUser and UpdateUser copy from a TUserInfo.
void CopyUserInfo(const TUserInfo &info, TUserItem &item) {
  // Blocked, StrangerKind and Position are left out on purpose of the shared copy, because the two
  // callers treat them differently. A field added to TUserInfo reaches the contact record only if
  // it is added here or in those callers.
  item.UserId = info.UserId;
  item.NickName = info.NickName;
  item.Picture = info.Picture;
  item.Level = info.Level;
  item.Sex = info.Sex;
  item.Signature = info.Signature;
  item.Province = info.Province;
  item.City = info.City;
  item.Email = info.Email;
  item.Telephone = info.Telephone;
  item.Mobile = info.Mobile;
  item.RegisterTime = info.RegisterTime;
  item.Remark = info.Remark;
  item.State = info.State;
  item.HasAudio = info.HasAudio;
  item.HasVideo = info.HasVideo;
  item.GroupId = info.GroupId;
}

// A file that cannot be opened gives the same empty list as an empty file. Splitting the raw bytes
// before decoding works because the second byte of a GBK character is never a line feed or
// carriage return.
std::vector<std::string> ReadGbkLines(const std::filesystem::path &file) {
  std::vector<std::string> lines;
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    return lines;
  }
  std::string line;
  while (std::getline(in, line)) {
    // Binary mode leaves the carriage return of a CR LF line ending in place, and it would
    // otherwise become part of the name.
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    // Trimming serves only this test; a kept line goes into the list with its surrounding blanks.
    if (TrimBlanks(line).empty()) {
      continue;
    }
    lines.push_back(GbkToUtf8(line));
  }
  return lines;
}

} // namespace

// ---- TUserList ----

TUserItem *TUserList::FindLocked(std::int32_t userId) {
  // The caller must hold mu_. The public methods use this instead of FindUser while they hold the
  // lock, since std::mutex is not recursive and a second lock on the same thread would hang.
  auto it = byId_.find(userId);
  return it != byId_.end() ? it->second : nullptr;
}

// The lock covers the lookup only, not the caller's later use of the returned record.
TUserItem *TUserList::FindUser(std::int32_t userId) {
  std::lock_guard lock(mu_);
  return FindLocked(userId);
}

void TUserList::PutItem(const TUserItem &item) {
  std::lock_guard lock(mu_);
  // An existing record is overwritten in place, so it keeps its address and its place in the list,
  // and pointers handed out earlier still lead to it.
  if (TUserItem *existing = FindLocked(item.UserId)) {
    *existing = item;
  } else {
    // The index stores the address of the heap record, not of the vector slot. When the vector
    // grows it moves the unique_ptrs while the records stay put, so the addresses in byId_ remain
    // good.
    items_.push_back(std::make_unique<TUserItem>(item));
    byId_[item.UserId] = items_.back().get();
  }
}

// Creates or refreshes the record under the lock, then reports a copy of it through the hook. The
// inner block exists to end the lock before the hook runs.
void TUserList::AddOrUpdateUser(const TUserInfo &info) {
  TUserItem stored;
  {
    std::lock_guard lock(mu_);
    TUserItem *item = FindLocked(info.UserId);
    TUserInfo in = info;
    if (item == nullptr) {
      // Only a contact that is new to the list is put into the stranger group. For a known contact
      // the group in `info` is taken as it stands, even with this kind.
      if (in.Kind == Wire(TFriendInfoKind::AddedAsStranger)) {
        in.GroupId = kStrangerGroupId;
      }
      auto fresh = std::make_unique<TUserItem>();
      fresh->Blocked = 0;
      // Position is set from this byte only when the record is created; later updates leave it
      // alone.
      fresh->Position = in.BlockedOrValidation;
      item = fresh.get();
      items_.push_back(std::move(fresh));
      byId_[info.UserId] = item;
    }
    CopyUserInfo(in, *item);
    item->StrangerKind = in.StrangerKind;
    // Kind 9 carries the stranger's validation choice in the blocked byte.
    item->Blocked = in.Kind == Wire(TFriendInfoKind::AddedAsStranger) ? 0 : in.BlockedOrValidation;
    // The copy is made under the lock and handed over after it is released. A hook that calls back
    // into this list, for example through FindUser, would deadlock if it ran inside the block.
    stored = *item;
  }
  if (contactEntry_) {
    contactEntry_(stored);
  }
}

// Unlike AddOrUpdateUser, this leaves StrangerKind and Position as they were and ignores an
// unknown id.
void TUserList::UpdateUser(const TUserInfo &info) {
  std::lock_guard lock(mu_);
  TUserItem *item = FindLocked(info.UserId);
  if (item == nullptr) {
    return;
  }
  CopyUserInfo(info, *item);
  item->Blocked = info.BlockedOrValidation;
}

void TUserList::RemoveUser(std::int32_t userId) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(items_.begin(), items_.end(),
                         [&](const auto &u) { return u->UserId == userId; });
  if (it != items_.end()) {
    // Erasing the vector entry destroys the record, so the index entry must go under the same lock
    // or a later FindLocked would return a dangling pointer. Pointers to this record held
    // elsewhere end here too.
    items_.erase(it);
    byId_.erase(userId);
  }
}

void TUserList::Clear() {
  std::lock_guard lock(mu_);
  items_.clear();
  byId_.clear();
}

std::size_t TUserList::Count() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

// Returns copies, so a caller can walk the contacts without the lock and may change the list while
// doing so; later changes do not show in the result.
std::vector<TUserItem> TUserList::Snapshot() const {
  std::lock_guard lock(mu_);
  std::vector<TUserItem> out;
  out.reserve(items_.size());
  for (const auto &u : items_) {
    out.push_back(*u);
  }
  return out;
}

// ---- TGroupList ----

TGroupItem *TGroupList::FindLocked(std::int32_t groupId) {
  // The caller must hold mu_, as with the contact list's FindLocked.
  auto it = byId_.find(groupId);
  return it != byId_.end() ? it->second : nullptr;
}

TGroupItem *TGroupList::FindGroup(std::int32_t groupId) {
  std::lock_guard lock(mu_);
  return FindLocked(groupId);
}

TGroupItem *TGroupList::FindGroupByName(std::string_view name) {
  const std::string_view wanted = TrimBlanks(name);
  std::lock_guard lock(mu_);
  // Names have no index, so this walks the list. Two groups may bear the same name; the earlier
  // one in the list is returned.
  return FindIn(items_, [&](const TGroupItem &g) { return TrimBlanks(g.GroupName) == wanted; });
}

void TGroupList::AddGroup(const TGroupItem &item) {
  std::lock_guard lock(mu_);
  if (TGroupItem *existing = FindLocked(item.GroupId)) {
    *existing = item;
  } else {
    // As in the contact list, the index points at the heap record, which does not move when the
    // vector grows.
    items_.push_back(std::make_unique<TGroupItem>(item));
    byId_[item.GroupId] = items_.back().get();
  }
}

void TGroupList::UpdateGroup(const TGroupItem &item) {
  std::lock_guard lock(mu_);
  if (TGroupItem *existing = FindLocked(item.GroupId)) {
    *existing = item;
  }
}

void TGroupList::RemoveGroup(std::int32_t groupId) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(items_.begin(), items_.end(),
                         [&](const auto &g) { return g->GroupId == groupId; });
  if (it != items_.end()) {
    // The record is freed here, so its index entry has to be removed before the lock is released.
    items_.erase(it);
    byId_.erase(groupId);
  }
}

void TGroupList::Clear() {
  std::lock_guard lock(mu_);
  items_.clear();
  byId_.clear();
}

std::size_t TGroupList::Count() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

std::vector<TGroupItem> TGroupList::Snapshot() const {
  std::lock_guard lock(mu_);
  std::vector<TGroupItem> out;
  out.reserve(items_.size());
  for (const auto &g : items_) {
    out.push_back(*g);
  }
  return out;
}

// ---- TWebURLList ----

void TWebURLList::AddItem(const TWebURLItem &item) {
  std::lock_guard lock(mu_);
  // Appends without looking for an equal entry, so duplicates are kept.
  items_.push_back(std::make_unique<TWebURLItem>(item));
}

void TWebURLList::Clear() {
  std::lock_guard lock(mu_);
  items_.clear();
}

std::size_t TWebURLList::Count() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

std::vector<TWebURLItem> TWebURLList::Snapshot() const {
  std::lock_guard lock(mu_);
  std::vector<TWebURLItem> out;
  out.reserve(items_.size());
  for (const auto &w : items_) {
    out.push_back(*w);
  }
  return out;
}

// ---- TFindUsersList ----

TFindUsersList::TFindUsersList(Database *db, std::function<std::int32_t()> searcherId)
    : db_(db), searcherId_(std::move(searcherId)),
      today_([] { return IsoDate(std::chrono::system_clock::now()); }) {}

namespace {

// Builds in memory the row that InsertFindRow writes to the table. The two must agree field by
// field, or the results would differ between the worker and the direct path.
TFindUsersRow FindRowOf(const TFindResult &r, std::string findTime) {
  TFindUsersRow row;
  row.UserID = r.UserId;
  row.LoginName = r.LoginName;
  row.Nickname = r.NickName;
  row.Sex = r.Sex;
  row.Age = r.Age;
  row.UserProv = r.Province;
  row.UserCity = r.City;
  row.state = r.State;
  row.CanAddFriend = r.AddWithoutValidation ? 1 : 0;
  row.HaveVideoDevice = r.HasVideo;
  row.FindTime = std::move(findTime);
  return row;
}

void InsertFindRow(Database &db, const TFindResult &r, const std::string &today,
                   std::int32_t searcher) {
  Statement st = db.Prepare(
      "INSERT INTO FindUsers (UserID, LoginName, Nickname, Sex, Age, UserProv, UserCity, "
      "state, CanAddFriend, HaveVideoDevice, FindTime, SearcherID) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  // Parameters count from 1, while the column reads in OpenResults and FindByLoginName count from
  // 0. The order here must follow the column list of the statement.
  st.Bind(1, r.UserId)
      .Bind(2, r.LoginName)
      .Bind(3, r.NickName)
      .Bind(4, r.Sex)
      .Bind(5, r.Age)
      .Bind(6, r.Province)
      .Bind(7, r.City)
      .Bind(8, r.State)
      .Bind(9, r.AddWithoutValidation ? 1 : 0)
      .Bind(10, r.HasVideo)
      .Bind(11, today)
      .Bind(12, searcher);
  st.Execute();
}

} // namespace

// The memory copy starts empty. Rows already in the table are not loaded, so OpenResults and
// FindByLoginName no longer see them while a worker is attached. A null worker switches back to
// the direct path.
void TFindUsersList::AttachWorker(DatabaseWorker *worker) {
  worker_ = worker;
  found_.clear();
}

void TFindUsersList::AddResult(const TFindResult &r) {
  if (worker_ != nullptr) {
    // The date is read once, so the memory row and the table row carry the same one.
    const std::string today = today_();
    found_.push_back(FindRowOf(r, today));
    // The job captures copies of the result, date and searcher id and not `this`, so it depends
    // neither on the caller's reference nor on this object. The searcher id is the one at the time
    // of this call, not at the time of the write.
    worker_->Run([r, today, searcher = searcherId_ ? searcherId_() : 0](Database &db) {
      InsertFindRow(db, r, today, searcher);
    });
    return;
  }
  if (db_ == nullptr) {
    return;
  }
  try {
    Statement st = db_->Prepare(
        "INSERT INTO FindUsers (UserID, LoginName, Nickname, Sex, Age, UserProv, UserCity, "
        "state, CanAddFriend, HaveVideoDevice, FindTime, SearcherID) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    st.Bind(1, r.UserId)
        .Bind(2, r.LoginName)
        .Bind(3, r.NickName)
        .Bind(4, r.Sex)
        .Bind(5, r.Age)
        .Bind(6, r.Province)
        .Bind(7, r.City)
        .Bind(8, r.State)
        .Bind(9, r.AddWithoutValidation ? 1 : 0)
        .Bind(10, r.HasVideo)
        .Bind(11, today_())
        .Bind(12, searcherId_ ? searcherId_() : 0);
    st.Execute();
  } catch (const std::exception &e) {
    qDebug() << "FindUsers insert failed:" << e.what();
  }
}

// The loaded rows and the open flag are reset before the database is touched, so the list reads as
// closed and empty even if the delete fails.
void TFindUsersList::Clear() {
  rows_.clear();
  open_ = false;
  if (worker_ != nullptr) {
    found_.clear();
    // This relies on the worker running its jobs in the order given: an earlier insert that ran
    // after the delete would leave its row in the table.
    worker_->Run([](Database &db) { db.Prepare("DELETE FROM FindUsers").Execute(); });
    return;
  }
  if (db_ == nullptr) {
    return;
  }
  try {
    db_->Prepare("DELETE FROM FindUsers").Execute();
  } catch (const std::exception &e) {
    qDebug() << "FindUsers clear failed:" << e.what();
  }
}

void TFindUsersList::OpenResults() {
  rows_.clear();
  open_ = false;
  if (worker_ != nullptr) {
    // The rows the worker is writing, as they will read back.
    rows_ = found_;
    // rows_ is a copy of found_, so results added from now on appear only after the next
    // OpenResults.
    open_ = true;
    return;
  }
  if (db_ == nullptr) {
    return;
  }
  try {
    Statement st = db_->Prepare(
        "SELECT UserID, LoginName, Nickname, Sex, Age, UserProv, UserCity, state, CanAddFriend, "
        "HaveVideoDevice, FindTime FROM FindUsers WHERE SearcherID = ? ORDER BY rowid");
    // The direct path filters by the own user id as it is now; ordering by rowid returns the rows
    // in the order they were inserted.
    st.Bind(1, searcherId_ ? searcherId_() : 0);
    while (st.Step()) {
      TFindUsersRow row;
      row.UserID = static_cast<std::int32_t>(st.ColumnInt64(0));
      row.LoginName = st.ColumnText(1);
      row.Nickname = st.ColumnText(2);
      row.Sex = st.ColumnText(3);
      row.Age = static_cast<std::int32_t>(st.ColumnInt64(4));
      row.UserProv = st.ColumnText(5);
      row.UserCity = st.ColumnText(6);
      row.state = st.ColumnText(7);
      row.CanAddFriend = static_cast<std::int32_t>(st.ColumnInt64(8));
      row.HaveVideoDevice = st.ColumnInt64(9) != 0;
      row.FindTime = st.ColumnText(10);
      rows_.push_back(std::move(row));
    }
    // Set only after the last row is read, so IsOpen never reports a partly loaded list.
    open_ = true;
  } catch (const std::exception &e) {
    qDebug() << "FindUsers query failed:" << e.what();
    // Drops the rows read before the error; with open_ still false the list ends closed and empty.
    rows_.clear();
  }
}

TFindResult TFindUsersList::FindByLoginName(std::string_view loginName) {
  TFindResult result;
  // A user id of 0 tells the caller that nothing was found.
  result.UserId = 0;
  if (worker_ != nullptr) {
    for (const TFindUsersRow &row : found_) {
      if (row.LoginName == loginName) {
        result.UserId = row.UserID;
        result.LoginName = row.LoginName;
        result.NickName = row.Nickname;
        result.Sex = row.Sex;
        // The result holds the age in one byte, so it is clamped before the cast: 300 becomes 255
        // and -1 becomes 0, where a bare cast would give 44 and 255.
        result.Age = static_cast<std::uint8_t>(std::clamp<std::int32_t>(row.Age, 0, 255));
        result.Province = row.UserProv;
        result.City = row.UserCity;
        result.State = row.state;
        result.AddWithoutValidation = row.CanAddFriend != 0;
        // Reported as false whatever the row holds, which matches the table path, whose query does
        // not select the video column.
        result.HasVideo = false;
        break;
      }
    }
    return result;
  }
  if (db_ == nullptr) {
    return result;
  }
  try {
    Statement st =
        db_->Prepare("SELECT UserID, LoginName, Nickname, Sex, Age, UserProv, UserCity, state, "
                     "CanAddFriend FROM FindUsers WHERE LoginName = ? ORDER BY rowid LIMIT 1");
    st.Bind(1, loginName);
    if (!st.Step()) {
      return result;
    }
    result.UserId = static_cast<std::int32_t>(st.ColumnInt64(0));
    result.LoginName = st.ColumnText(1);
    result.NickName = st.ColumnText(2);
    result.Sex = st.ColumnText(3);
    result.Age = static_cast<std::uint8_t>(std::clamp<std::int64_t>(st.ColumnInt64(4), 0, 255));
    result.Province = st.ColumnText(5);
    result.City = st.ColumnText(6);
    result.State = st.ColumnText(7);
    result.AddWithoutValidation = st.ColumnInt64(8) != 0;
    result.HasVideo = false;
  } catch (const std::exception &e) {
    qDebug() << "FindUsers lookup failed:" << e.what();
    // Discards fields filled before the error, so a half-read row is not returned.
    result = TFindResult{};
  }
  return result;
}

// ---- Host queries ----

std::vector<std::string> HostIPv4Addresses() {
  std::vector<std::string> out;
  ifaddrs *list = nullptr;
  if (getifaddrs(&list) != 0) {
    return out;
  }
  for (ifaddrs *a = list; a != nullptr; a = a->ifa_next) {
    // getifaddrs may list an interface without an address, so the null test has to come before the
    // family is read.
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET || !(a->ifa_flags & IFF_UP)) {
      continue;
    }
    char text[INET_ADDRSTRLEN] = {};
    const auto *sin = reinterpret_cast<const sockaddr_in *>(a->ifa_addr);
    if (inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text) != nullptr) {
      out.emplace_back(text);
    }
  }
  // Frees the whole list, including the addresses it points to; the texts in `out` are already
  // copies.
  freeifaddrs(list);
  return out;
}

// For a loopback address followed by A and B the result is B; for a loopback address alone it is
// that address. A twelfth entry is not looked at, even if the first eleven are all loopback.
std::string PickLocalIP(const std::vector<std::string> &addresses) {
  constexpr std::size_t kExamined = 11;
  const std::size_t n = std::min(addresses.size(), kExamined);
  std::string last;
  std::string lastOutside;
  for (std::size_t i = 0; i < n; ++i) {
    last = addresses[i];
    // Searching backwards from position 0 can match only at the start of the text, so this is a
    // prefix test.
    if (addresses[i].rfind("127.", 0) != 0) {
      lastOutside = addresses[i];
    }
  }
  return lastOutside.empty() ? last : lastOutside;
}

// ---- TClientUser ----

TClientUser::TClientUser(std::filesystem::path appDir, Database *db, TDeviceQueries devices)
    : FindUsersList(db, [this] { return UserID; }), appDir_(std::move(appDir)),
      devices_(std::move(devices)) {
  // Only queries left empty get a default, so a caller can replace one and keep the others.
  // Afterwards all three can be called, which the query methods below rely on without checking.
  if (!devices_.HasAudio) {
    devices_.HasAudio = [] {
      // A failing mixer query counts as having no audio device, so the exception does not reach
      // the caller.
      try {
        return !DefaultMixerBackend().MixerNames().empty();
      } catch (const std::exception &e) {
        qDebug() << "mixer query:" << e.what();
        return false;
      }
    };
  }
  if (!devices_.HasVideo) {
    devices_.HasVideo = [] { return HasVideoInputDevice(); };
  }
  if (!devices_.HostIPv4) {
    devices_.HostIPv4 = [] { return HostIPv4Addresses(); };
  }
}

// The limit is counted in GBK bytes, not in characters: Chinese characters take two bytes each
// there, so ten of them fill the 20. Assigning StateText directly bypasses the cut.
void TClientUser::SetStateText(const std::string &text) {
  StateText = CutToGbkCapacity(text, kStateTextCapacity);
}

// Asks the machine at each call; the profile field HasAudio is separate and is not updated here.
bool TClientUser::HasAudioDevice() const {
  return devices_.HasAudio();
}

bool TClientUser::HasVideoDevice() const {
  return devices_.HasVideo();
}

std::int32_t TClientUser::ClientVersion() const {
  // The qualification is needed because the member of the same name hides the free function inside
  // the class.
  return zarvelin::ClientVersion(appDir_);
}

std::string TClientUser::LocalIP() const {
  return PickLocalIP(devices_.HostIPv4());
}

// ---- Provinces, cities, groups ----

std::vector<std::string> ReadProvinces(const std::filesystem::path &appDir) {
  return ReadGbkLines(appDir / "data" / "Prov.dat");
}

std::vector<std::string> ReadCities(const std::filesystem::path &appDir,
                                    std::string_view province) {
  // The province comes from a list the user picks from, but it names a file:
  // only a bare name inside data/ is accepted.
  const auto bare = SafeFileName(province);
  // A province that SafeFileName would alter is refused instead of being used in its altered form,
  // which could open the file of a different name.
  if (!bare || *bare != province) {
    return {};
  }
  return ReadGbkLines(appDir / "data" / (*bare + ".dat"));
}

std::vector<std::string> GroupChoiceNames(const TGroupList &groups) {
  std::vector<std::string> names;
  for (const TGroupItem &g : groups.Snapshot()) {
    // Both bounds matter: of the ids 1, 5, 10 and 11, only 1 and 11 are offered.
    if (g.GroupId == kDefaultGroupId || g.GroupId > kFirstOwnGroupId) {
      names.push_back(g.GroupName);
    }
  }
  return names;
}

} // namespace zarvelin
