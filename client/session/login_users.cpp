/*
 * Keeps the remembered logins in the LoginUsers table, ordered by login time, with passwords
 * stored enciphered. Without a worker, each call uses the database directly. Once AttachWorker has
 * loaded the rows into memory, reads come from that list, while changes are made to it first and
 * then handed to the worker as jobs. Both paths must apply the same rules for name matching, order
 * and kept passwords, or the list and the table drift apart.
 */
#include "client/session/login_users.h"

#include "client/session/system_set.h"
#include "shared/base/gbk.h"
#include "shared/base/string_cipher.h"
#include "shared/storage/database.h"
#include "shared/storage/database_worker.h"
#include "shared/storage/iso_time.h"

#include <QDebug>
#include <algorithm>

namespace zarvelin {

namespace {

constexpr std::size_t kUserNameCapacity = 20;

// Login names compare without regard to case, as the old table did.
constexpr const char *kSelectColumns =
    "SELECT UserName, UserPwd, LoginState, IsSave, LoginTime FROM LoginUsers ";

// Reads by position, so the indexes must follow the column order of kSelectColumns. Null columns
// become an empty text, 0 or false.
TLoginUserRow ReadRow(Statement &st) {
  TLoginUserRow row;
  row.UserName = st.ColumnText(0);
  row.UserPwd = st.IsNull(1) ? std::string() : st.ColumnText(1);
  row.LoginState = st.IsNull(2) ? 0 : static_cast<std::int32_t>(st.ColumnInt64(2));
  row.IsSave = !st.IsNull(3) && st.ColumnInt64(3) != 0;
  row.LoginTime = st.IsNull(4) ? std::string() : st.ColumnText(4);
  return row;
}

// Updates the row first and inserts only when no row matched, both in one transaction. The update
// also rewrites UserName, so the latest spelling wins: logging in as ABC over a stored abc leaves
// one row, ABC.
void RememberRow(Database &db, const std::string &name, const std::string &pwd, std::int32_t state,
                 bool save, const std::string &when) {
  Transaction tx(db);
  Statement up = db.Prepare("UPDATE LoginUsers SET UserName = ?, UserPwd = ?, LoginState = ?, "
                            "IsSave = ?, LoginTime = ? WHERE UserName = ? COLLATE NOCASE");
  up.Bind(1, name).Bind(2, pwd).Bind(3, state).Bind(4, save).Bind(5, when).Bind(6, name);
  if (up.Execute() == 0) {
    Statement ins = db.Prepare("INSERT INTO LoginUsers (UserName, UserPwd, LoginState, IsSave, "
                               "LoginTime) VALUES (?, ?, ?, ?, ?)");
    ins.Bind(1, name).Bind(2, pwd).Bind(3, state).Bind(4, save).Bind(5, when);
    ins.Execute();
  }
  tx.Commit();
}

void DeleteRow(Database &db, std::string_view userName) {
  Statement st = db.Prepare("DELETE FROM LoginUsers WHERE UserName = ? COLLATE NOCASE");
  st.Bind(1, userName);
  st.Execute();
}

// The IsSave condition keeps a password out of rows whose user chose not to store it; a null
// IsSave does not match either.
void ChangePassword(Database &db, std::string_view userName, const std::string &pwdHex) {
  Statement st = db.Prepare("UPDATE LoginUsers SET UserPwd = ? WHERE UserName = ? COLLATE "
                            "NOCASE AND IsSave <> 0");
  st.Bind(1, pwdHex).Bind(2, userName);
  st.Execute();
}

// SQLite's NOCASE: ASCII letters only.
bool SameNameNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    // For example 'A' is 65 and becomes 97, 'a'. Bytes of non-ASCII characters pass unchanged and
    // must match exactly, as in the SQL comparisons.
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) {
      return false;
    }
  }
  return true;
}

} // namespace

// Loads the rows through the direct connection before switching to the worker. Passing null drops
// the list and returns to direct access.
void TLoginUsers::AttachWorker(DatabaseWorker *worker) {
  memory_.reset();
  if (worker == nullptr) {
    worker_ = nullptr;
    return;
  }
  std::vector<TLoginUserRow> rows;
  if (db_ != nullptr) {
    try {
      Statement st = db_->Prepare(std::string(kSelectColumns) + "ORDER BY LoginTime DESC");
      while (st.Step()) {
        rows.push_back(ReadRow(st));
      }
    } catch (const std::exception &e) {
      qDebug() << "LoginUsers load:" << e.what();
      // A failed load gives an empty list rather than half of one.
      rows.clear();
    }
  }
  // The list is set even when empty, so memory_ holds a value whenever worker_ is set. The write
  // methods rely on this when they call InMemory without a check.
  memory_ = std::move(rows);
  worker_ = worker;
}

// Needs memory_ to hold a list. The iterator is good only until the next insert or erase.
std::vector<TLoginUserRow>::iterator TLoginUsers::InMemory(std::string_view userName) {
  return std::find_if(memory_->begin(), memory_->end(), [userName](const TLoginUserRow &row) {
    return SameNameNoCase(row.UserName, userName);
  });
}

TLoginUsers::TLoginUsers(Database *db, std::string cipherKey, WallClock now)
    : db_(db), key_(std::move(cipherKey)), now_(std::move(now)) {
  if (!now_) {
    now_ = [] { return std::chrono::system_clock::now(); };
  }
}

std::vector<std::string> TLoginUsers::Names() {
  std::vector<std::string> names;
  if (memory_) {
    for (const TLoginUserRow &row : *memory_) {
      names.push_back(row.UserName);
    }
    return names;
  }
  if (db_ == nullptr) {
    return names;
  }
  try {
    Statement st = db_->Prepare("SELECT UserName FROM LoginUsers ORDER BY LoginTime DESC");
    while (st.Step()) {
      names.push_back(st.ColumnText(0));
    }
  } catch (const std::exception &e) {
    qDebug() << "LoginUsers names:" << e.what();
    // A read that breaks off returns no names instead of some of them.
    names.clear();
  }
  return names;
}

// The text in sql is appended to kSelectColumns and may hold one placeholder, filled by name. A
// database error is logged and looks like no match to the caller.
std::optional<TLoginUserRow> TLoginUsers::QueryOne(std::string_view sql,
                                                   std::optional<std::string_view> name) {
  if (db_ == nullptr) {
    return std::nullopt;
  }
  try {
    Statement st = db_->Prepare(std::string(kSelectColumns) + std::string(sql));
    if (name) {
      st.Bind(1, *name);
    }
    if (st.Step()) {
      return ReadRow(st);
    }
  } catch (const std::exception &e) {
    qDebug() << "LoginUsers query:" << e.what();
  }
  return std::nullopt;
}

std::optional<TLoginUserRow> TLoginUsers::Find(std::string_view userName) {
  if (memory_) {
    const auto it = InMemory(userName);
    return it == memory_->end() ? std::nullopt : std::optional<TLoginUserRow>(*it);
  }
  return QueryOne("WHERE UserName = ? COLLATE NOCASE LIMIT 1", userName);
}

std::optional<TLoginUserRow> TLoginUsers::Newest() {
  if (memory_) {
    // The front is the newest: the load sorts by descending time and Remember inserts at the
    // front.
    return memory_->empty() ? std::nullopt : std::optional<TLoginUserRow>(memory_->front());
  }
  return QueryOne("ORDER BY LoginTime DESC LIMIT 1", std::nullopt);
}

// Password undoes these steps in reverse, so the encoding and the key must stay the same in both,
// or stored passwords can no longer be read.
std::string TLoginUsers::EncipherPassword(std::string_view password) const {
  return EncipherStringHex(Utf8ToGbk(password), key_);
}

// An empty or undecipherable value gives nothing, which AutoLogin answers by showing the dialog.
std::optional<std::string> TLoginUsers::Password(const TLoginUserRow &row) const {
  if (row.UserPwd.empty()) {
    return std::nullopt;
  }
  auto gbk = DecipherStringHex(row.UserPwd, key_);
  if (!gbk) {
    return std::nullopt;
  }
  return GbkToUtf8(*gbk);
}

void TLoginUsers::Remember(std::string_view userName, std::string_view password, bool invisible,
                           bool save) {
  if (db_ == nullptr && worker_ == nullptr) {
    return;
  }
  // Cut before the lookup, so the search, the list and the table all use the name in its stored
  // form.
  const std::string name = CutToGbkCapacity(std::string(userName), kUserNameCapacity);
  // Without save an empty text is stored, which also wipes a password kept earlier for this name.
  const std::string pwd = save ? EncipherPassword(password) : std::string();
  const std::int32_t state = invisible ? kLoginStateInvisible : kLoginStateOnline;
  // Taken once, so the list and the table hold the same time. ORDER BY LoginTime compares this
  // text, so it must sort in time order.
  const std::string when = IsoDateTime(now_());
  if (worker_ != nullptr) {
    // The newest login goes first, as the table's order has it.
    if (const auto it = InMemory(name); it != memory_->end()) {
      memory_->erase(it);
    }
    memory_->insert(memory_->begin(), TLoginUserRow{name, pwd, state, save, when});
    // The job owns copies of its values and does not touch memory_, so it does not depend on the
    // list or the caller's strings when it runs.
    worker_->Run([name, pwd, state, save, when](Database &db) {
      RememberRow(db, name, pwd, state, save, when);
    });
    return;
  }
  try {
    RememberRow(*db_, name, pwd, state, save, when);
  } catch (const std::exception &e) {
    qDebug() << "LoginUsers remember:" << e.what();
  }
}

void TLoginUsers::Delete(std::string_view userName) {
  if (worker_ != nullptr) {
    if (const auto it = InMemory(userName); it != memory_->end()) {
      memory_->erase(it);
    }
    // The name is copied, because the caller's view need not outlive this call.
    worker_->Run([name = std::string(userName)](Database &db) { DeleteRow(db, name); });
    return;
  }
  if (db_ == nullptr) {
    return;
  }
  try {
    DeleteRow(*db_, userName);
  } catch (const std::exception &e) {
    qDebug() << "LoginUsers delete:" << e.what();
  }
}

// Changes only a login whose password is kept; the IsSave test on the list mirrors the condition
// in ChangePassword. LoginTime stays, so the order of names does not change.
void TLoginUsers::StoreChangedPassword(std::string_view userName, std::string_view newPassword) {
  const std::string pwd = EncipherPassword(newPassword);
  if (worker_ != nullptr) {
    if (const auto it = InMemory(userName); it != memory_->end() && it->IsSave) {
      it->UserPwd = pwd;
    }
    worker_->Run(
        [name = std::string(userName), pwd](Database &db) { ChangePassword(db, name, pwd); });
    return;
  }
  if (db_ == nullptr) {
    return;
  }
  try {
    ChangePassword(*db_, userName, pwd);
  } catch (const std::exception &e) {
    qDebug() << "LoginUsers password change:" << e.what();
  }
}

} // namespace zarvelin
