#pragma once
// TClientUser: the logged-in session. The own profile as the login reply
// delivered it, the own state text, the password digest used for relogin,
// the company information, and the four collections that the server fills:
// contacts (TUserList), groups (TGroupList), web addresses (TWebURLList)
// and search results (TFindUsersList, rows of the local table FindUsers).
// Its small device and host queries live here too.
//
// Thread: UI thread. The three record lists take their own lock for each
// scan or change, as other parts may look records up from timers; a record
// returned by a lookup stays valid until the UI thread removes it.
#include "shared/protocol/session_records.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zarvelin {

class Database;
class DatabaseWorker;

// The contacts, one record per user id.
class TUserList {
public:
  // Called by AddOrUpdateUser with the stored record, so the main window can
  // add or refresh the contact's tree entry.
  using ContactEntryHook = std::function<void(const TUserItem &)>;

  TUserList() = default;
  TUserList(const TUserList &) = delete;
  TUserList &operator=(const TUserList &) = delete;

  void SetContactEntryHook(ContactEntryHook hook) { contactEntry_ = std::move(hook); }

  // The record of `userId`, or nullptr.
  TUserItem *FindUser(std::int32_t userId);
  // Replaces the whole record of that user id, or stores a copy.
  void PutItem(const TUserItem &item);
  // Converts `info` into the record of its user id (creating it when there
  // is none), then runs the contact-entry hook.
  void AddOrUpdateUser(const TUserInfo &info);
  // The same conversion into an existing record only; no hook.
  void UpdateUser(const TUserInfo &info);
  void RemoveUser(std::int32_t userId);
  void Clear();

  std::size_t Count() const;
  // Copies of the records in list order.
  std::vector<TUserItem> Snapshot() const;

private:
  TUserItem *FindLocked(std::int32_t userId);

  mutable std::mutex mu_;
  std::vector<std::unique_ptr<TUserItem>> items_;
  // User id -> its record in items_ (a login brings thousands).
  std::unordered_map<std::int32_t, TUserItem *> byId_;
  ContactEntryHook contactEntry_;
};

// The contact groups, one record per group id.
class TGroupList {
public:
  TGroupList() = default;
  TGroupList(const TGroupList &) = delete;
  TGroupList &operator=(const TGroupList &) = delete;

  TGroupItem *FindGroup(std::int32_t groupId);
  // The first group whose name, without surrounding blanks, equals `name`
  // without surrounding blanks (exact, case-sensitive).
  TGroupItem *FindGroupByName(std::string_view name);
  // Replaces the group of that id or stores a copy.
  void AddGroup(const TGroupItem &item);
  // Replaces the group of that id; nothing when there is none.
  void UpdateGroup(const TGroupItem &item);
  void RemoveGroup(std::int32_t groupId);
  void Clear();

  std::size_t Count() const;
  std::vector<TGroupItem> Snapshot() const;

private:
  TGroupItem *FindLocked(std::int32_t groupId);

  mutable std::mutex mu_;
  std::vector<std::unique_ptr<TGroupItem>> items_;
  // Group id -> its record in items_.
  std::unordered_map<std::int32_t, TGroupItem *> byId_;
};

// The web addresses of the login; it only grows.
class TWebURLList {
public:
  TWebURLList() = default;
  TWebURLList(const TWebURLList &) = delete;
  TWebURLList &operator=(const TWebURLList &) = delete;

  void AddItem(const TWebURLItem &item);
  void Clear();
  std::size_t Count() const;
  std::vector<TWebURLItem> Snapshot() const;

private:
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<TWebURLItem>> items_;
};

// One row of FindUsers as the find window pages through it.
struct TFindUsersRow {
  std::int32_t UserID = 0;
  std::string LoginName;
  std::string Nickname;
  std::string Sex;
  std::int32_t Age = 0;
  std::string UserProv;
  std::string UserCity;
  std::string state;
  std::int32_t CanAddFriend = 0;
  bool HaveVideoDevice = false;
  std::string FindTime;
};

// The search results, kept in the local table FindUsers. The results of
// every user of the computer share the table, told apart by SearcherID.
// Database errors are swallowed (logged at debug level): a failed insert
// loses that one result.
class TFindUsersList {
public:
  // `db` may be null (no local database): every operation then does nothing.
  // `searcherId` reads the own user id at the time of each call.
  TFindUsersList(Database *db, std::function<std::int32_t()> searcherId);
  TFindUsersList(const TFindUsersList &) = delete;
  TFindUsersList &operator=(const TFindUsersList &) = delete;

  // Inserts one row for the own user, dated today.
  void AddResult(const TFindResult &result);
  // Deletes every row of FindUsers (of all searchers).
  void Clear();
  // Loads the own user's rows; the find window pages through Results().
  void OpenResults();
  bool IsOpen() const { return open_; }
  const std::vector<TFindUsersRow> &Results() const { return rows_; }
  // The first row of that login name among all searchers' rows. When none
  // is found only the result's user id is set, to 0.
  TFindResult FindByLoginName(std::string_view loginName);

  // From here on the rows are written by `worker` and read back from memory
  // (the rows added since the last Clear), so the UI thread runs no
  // statement.
  void AttachWorker(DatabaseWorker *worker);

  // Tests: the date written into FindTime.
  void SetToday(std::function<std::string()> today) { today_ = std::move(today); }

private:
  Database *db_;
  std::function<std::int32_t()> searcherId_;
  std::function<std::string()> today_;
  bool open_ = false;
  std::vector<TFindUsersRow> rows_;
  DatabaseWorker *worker_ = nullptr;
  std::vector<TFindUsersRow> found_; // with a worker: the rows since Clear
};

// Device and host questions the session asks of the machine. Each may be
// replaced (tests, and the audio layer once it exists).
struct TDeviceQueries {
  std::function<bool()> HasAudio; // default: the audio layer has at least one mixer device
  std::function<bool()> HasVideo; // default: HasVideoInputDevice()
  // The host's IPv4 addresses in interface order, loopback included.
  std::function<std::vector<std::string>()> HostIPv4;
};

// The IPv4 addresses of the host's interfaces that are up (getifaddrs).
std::vector<std::string> HostIPv4Addresses();
// The address LocalIP reports: of the first eleven, the last that is not a
// loopback address, else the last; empty when there is none.
std::string PickLocalIP(const std::vector<std::string> &addresses);

class TClientUser {
public:
  // Capacities of the profile's short strings (GBK bytes).
  static constexpr std::size_t kLoginNameCapacity = 20;
  static constexpr std::size_t kStateTextCapacity = 20;

  TClientUser(std::filesystem::path appDir, Database *db, TDeviceQueries devices = {});
  TClientUser(const TClientUser &) = delete;
  TClientUser &operator=(const TClientUser &) = delete;

  // Created in this order, freed in the reverse.
  TGroupList GroupList;
  TUserList UserList;
  TWebURLList WebURLList;
  TFindUsersList FindUsersList;

  // The profile block; zero and empty at creation.
  std::int32_t UserID = 0;
  std::string LoginName;
  std::string PasswordHash; // the digest the login reply gave; sent again by relogin
  std::string Nickname;
  std::string Picture; // UserPicture/<Picture>.bmp
  std::uint8_t UserLevel = 0;
  std::string Sex;
  std::string Birthday;
  std::string Signature;
  std::string Province;
  std::string City;
  std::string RegistTime;
  std::string Email;
  std::string Telephone;
  std::string Mobile;
  std::uint8_t ValidationChoice = 0;
  std::string StateText; // "断开" while offline
  std::uint8_t HasAudio = 0;
  std::uint8_t HasVideo = 0;
  TCompanyInfo CompanyInfo;
  std::string BaseID;

  // Sets StateText, cut to its capacity.
  void SetStateText(const std::string &text);

  bool HasAudioDevice() const;
  bool HasVideoDevice() const;
  // system.ini [Version] Version, default 100.
  std::int32_t ClientVersion() const;
  std::string LocalIP() const;

  const std::filesystem::path &AppDirectory() const { return appDir_; }

private:
  std::filesystem::path appDir_;
  TDeviceQueries devices_;
};

// The province names of data/Prov.dat (GBK, one a line), blank lines left
// out; empty when the file cannot be read.
std::vector<std::string> ReadProvinces(const std::filesystem::path &appDir);
// The city names of data/<province>.dat. A province that is not a bare file
// name (a path, "..", a NUL byte) gives no cities.
std::vector<std::string> ReadCities(const std::filesystem::path &appDir, std::string_view province);
// The names a group choice offers, in list order: group 1 and groups above
// 10.
std::vector<std::string> GroupChoiceNames(const TGroupList &groups);

} // namespace zarvelin
