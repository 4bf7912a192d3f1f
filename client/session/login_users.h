#pragma once
// TLoginUsers: the remembered logins of the local table LoginUsers, one row
// per login name, newest LoginTime first.
//
// The password is kept only for a row whose "保存用户名和密码" box was
// ticked: UserPwd holds it enciphered with the string cipher, in hex text,
// under the installation's cipher key. A row without it still remembers the
// name and the chosen login state.
//
// Every statement runs with bound parameters. Database errors are swallowed
// and logged at debug level: a failed step leaves the table as it was.
//
// With the client's database worker attached, the rows are read once (at
// start-up) and kept in memory; every change updates the memory at once and
// is written by the worker, so the UI thread runs no statement.
//
// Thread: UI thread (the database connection belongs to it; the worker's
// statements run on its thread).
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarvelin {

class Database;
class DatabaseWorker;

inline constexpr std::int32_t kLoginStateOnline = 1;
inline constexpr std::int32_t kLoginStateInvisible = 3;

struct TLoginUserRow {
  std::string UserName;
  std::string UserPwd; // enciphered hex text; empty when no password is kept
  std::int32_t LoginState = kLoginStateOnline;
  bool IsSave = false;
  std::string LoginTime; // ISO-8601 local date and time
};

class TLoginUsers {
public:
  using WallClock = std::function<std::chrono::system_clock::time_point()>;

  // `db` may be null (no local database): nothing is remembered then.
  TLoginUsers(Database *db, std::string cipherKey, WallClock now = {});

  // The login names, newest LoginTime first.
  std::vector<std::string> Names();
  std::optional<TLoginUserRow> Find(std::string_view userName);
  // The row with the newest LoginTime.
  std::optional<TLoginUserRow> Newest();

  // A login from the dialog: the name (cut to 20 bytes of GBK), the state
  // chosen, whether to keep the password, and the time now. The password
  // is stored only when `save` is set; otherwise any kept one is dropped.
  void Remember(std::string_view userName, std::string_view password, bool invisible, bool save);
  void Delete(std::string_view userName);
  // After the server confirmed a password change: replaces the kept
  // password of that name, when one is kept.
  void StoreChangedPassword(std::string_view userName, std::string_view newPassword);

  // Reads every row now (start-up, on `db`) and from then on keeps them in
  // memory and writes through `worker`; null goes back to `db`.
  void AttachWorker(DatabaseWorker *worker);

  // The clear password of a row; nothing when none is kept or it does not
  // decipher.
  std::optional<std::string> Password(const TLoginUserRow &row) const;

  // The stored forms, also used by the tests.
  std::string EncipherPassword(std::string_view password) const;

private:
  std::optional<TLoginUserRow> QueryOne(std::string_view sql, std::optional<std::string_view> name);

  std::vector<TLoginUserRow>::iterator InMemory(std::string_view userName);

  Database *db_;
  std::string key_;
  WallClock now_;
  DatabaseWorker *worker_ = nullptr;
  std::optional<std::vector<TLoginUserRow>> memory_; // with a worker, newest first
};

} // namespace zarvelin
