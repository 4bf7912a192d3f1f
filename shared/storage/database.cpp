#include "shared/storage/database.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace zarvelin {

namespace {
// Pause between attempts to switch a file that another program is creating.
constexpr int kWalRetryMs = 10;
} // namespace

namespace {

constexpr mode_t kFileMode = 0600;

[[noreturn]] void ThrowFromDb(sqlite3 *db, int rc, std::string_view context) {
  std::string message(context);
  message += ": ";
  message += db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  throw DatabaseError(db != nullptr ? sqlite3_extended_errcode(db) : rc, message);
}

// Creates the file with mode 0600 when it does not exist, so that SQLite
// (which gives -wal and -shm the mode of the main file) never makes a file
// that others can read, whatever the umask.
void CreatePrivateFile(const std::filesystem::path &path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, kFileMode);
  if (fd < 0) {
    if (errno == EEXIST) {
      return; // there already, or created by another connection just now
    }
    throw DatabaseError(SQLITE_CANTOPEN,
                        "cannot create " + path.string() + ": " + std::strerror(errno));
  }
  ::fchmod(fd, kFileMode); // the umask may have taken bits away
  ::close(fd);
}

} // namespace

// ---------------------------------------------------------------- Statement

Statement::Statement(Statement &&other) noexcept
    : db_(other.db_), stmt_(other.stmt_), hasRow_(other.hasRow_) {
  other.stmt_ = nullptr;
  other.hasRow_ = false;
}

Statement &Statement::operator=(Statement &&other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    db_ = other.db_;
    stmt_ = other.stmt_;
    hasRow_ = other.hasRow_;
    other.stmt_ = nullptr;
    other.hasRow_ = false;
  }
  return *this;
}

Statement::~Statement() {
  sqlite3_finalize(stmt_);
}

void Statement::ThrowRange(const char *what) {
  throw DatabaseError(SQLITE_RANGE, what);
}

void Statement::CheckBind(int rc) const {
  if (rc != SQLITE_OK) {
    ThrowFromDb(db_, rc, "bind");
  }
}

Statement &Statement::BindInt64(int index, std::int64_t value) {
  CheckBind(sqlite3_bind_int64(stmt_, index, value));
  return *this;
}

Statement &Statement::Bind(int index, double value) {
  CheckBind(sqlite3_bind_double(stmt_, index, value));
  return *this;
}

Statement &Statement::Bind(int index, std::string_view text) {
  CheckBind(
      sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}

Statement &Statement::Bind(int index, std::nullptr_t) {
  return BindNull(index);
}

Statement &Statement::BindNull(int index) {
  CheckBind(sqlite3_bind_null(stmt_, index));
  return *this;
}

Statement &Statement::BindBlob(int index, std::span<const std::uint8_t> bytes) {
  // A null pointer would bind NULL instead of an empty blob.
  static const std::uint8_t kEmpty = 0;
  CheckBind(sqlite3_bind_blob64(stmt_, index, bytes.empty() ? &kEmpty : bytes.data(), bytes.size(),
                                SQLITE_TRANSIENT));
  return *this;
}

Statement &Statement::BindBlob(int index, std::string_view bytes) {
  return BindBlob(index, std::span<const std::uint8_t>(
                             reinterpret_cast<const std::uint8_t *>(bytes.data()), bytes.size()));
}

int Statement::ParameterIndex(std::string_view name) const {
  int index = sqlite3_bind_parameter_index(stmt_, std::string(name).c_str());
  if (index == 0) {
    throw DatabaseError(SQLITE_RANGE, "no parameter named " + std::string(name));
  }
  return index;
}

bool Statement::Step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) {
    hasRow_ = true;
    return true;
  }
  hasRow_ = false;
  if (rc == SQLITE_DONE) {
    return false;
  }
  // The statement must be reset before it can run again; the error message
  // is read first, since the reset may replace it.
  std::string message = std::string("step: ") + sqlite3_errmsg(db_);
  int code = sqlite3_extended_errcode(db_);
  sqlite3_reset(stmt_);
  throw DatabaseError(code, message);
}

int Statement::Execute() {
  while (Step()) {
  }
  return sqlite3_changes(db_);
}

void Statement::Reset() {
  hasRow_ = false;
  sqlite3_reset(stmt_); // its result repeats the last Step's error, already reported
}

void Statement::ClearBindings() {
  sqlite3_clear_bindings(stmt_);
}

int Statement::ColumnCount() const {
  return sqlite3_column_count(stmt_);
}

std::string Statement::ColumnName(int column) const {
  if (column < 0 || column >= ColumnCount()) {
    ThrowRange("column index out of range");
  }
  const char *name = sqlite3_column_name(stmt_, column);
  return name != nullptr ? name : "";
}

void Statement::CheckColumn(int column) const {
  if (!hasRow_) {
    ThrowRange("no row to read: Step did not return a row");
  }
  if (column < 0 || column >= sqlite3_data_count(stmt_)) {
    ThrowRange("column index out of range");
  }
}

bool Statement::IsNull(int column) const {
  CheckColumn(column);
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

std::int64_t Statement::ColumnInt64(int column) const {
  CheckColumn(column);
  return sqlite3_column_int64(stmt_, column);
}

double Statement::ColumnDouble(int column) const {
  CheckColumn(column);
  return sqlite3_column_double(stmt_, column);
}

std::string Statement::ColumnText(int column) const {
  CheckColumn(column);
  const unsigned char *text = sqlite3_column_text(stmt_, column);
  int size = sqlite3_column_bytes(stmt_, column);
  if (text == nullptr || size <= 0) {
    return {};
  }
  return std::string(reinterpret_cast<const char *>(text), static_cast<std::size_t>(size));
}

std::vector<std::uint8_t> Statement::ColumnBlob(int column) const {
  CheckColumn(column);
  const void *data = sqlite3_column_blob(stmt_, column);
  int size = sqlite3_column_bytes(stmt_, column);
  if (data == nullptr || size <= 0) {
    return {};
  }
  const auto *bytes = static_cast<const std::uint8_t *>(data);
  return std::vector<std::uint8_t>(bytes, bytes + size);
}

// ----------------------------------------------------------------- Database

Database::Database(const std::filesystem::path &path) : path_(path) {
  CreatePrivateFile(path);
  int rc =
      sqlite3_open_v2(path.c_str(), &db_,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string message = "open " + path.string() + ": " +
                          (db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc));
    Close();
    throw DatabaseError(rc, message);
  }
  try {
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
    // The first statement reads the file's header: a file that is not a
    // database fails here, with SQLite's "file is not a database".
    //
    // Switching a fresh file to WAL while another program creates it too can
    // fail at once with "database is locked": SQLite skips the busy handler
    // where waiting could deadlock two lock upgrades. Such a clash clears as
    // soon as the other side is done, so it is tried again within the same
    // time the busy handler would have waited.
    for (int waited = 0;; waited += kWalRetryMs) {
      try {
        Statement wal = Prepare("PRAGMA journal_mode=WAL");
        wal.Step();
        // In WAL mode a commit then waits for no disk flush: a crash of the
        // program loses nothing, a power failure at most the last commits.
        Exec("PRAGMA synchronous=NORMAL");
        break;
      } catch (const DatabaseError &e) {
        if ((e.Code() & 0xFF) != SQLITE_BUSY || waited >= kBusyTimeoutMs) {
          throw;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kWalRetryMs));
      }
    }
    RestrictFileModes();
  } catch (...) {
    Close();
    throw;
  }
}

Database::Database(Database &&other) noexcept : db_(other.db_), path_(std::move(other.path_)) {
  other.db_ = nullptr;
}

Database &Database::operator=(Database &&other) noexcept {
  if (this != &other) {
    Close();
    db_ = other.db_;
    path_ = std::move(other.path_);
    other.db_ = nullptr;
  }
  return *this;
}

Database::~Database() {
  Close();
}

void Database::Close() noexcept {
  if (db_ != nullptr) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

void Database::RestrictFileModes() const {
  for (const char *suffix : {"", "-wal", "-shm"}) {
    std::filesystem::path p = path_;
    p += suffix;
    struct stat st;
    if (::stat(p.c_str(), &st) == 0 && (st.st_mode & 07777) != kFileMode) {
      ::chmod(p.c_str(), kFileMode);
    }
  }
}

void Database::Exec(std::string_view sql) {
  char *error = nullptr;
  int rc = sqlite3_exec(db_, std::string(sql).c_str(), nullptr, nullptr, &error);
  if (rc != SQLITE_OK) {
    std::string message = std::string("exec: ") + (error != nullptr ? error : sqlite3_errstr(rc));
    sqlite3_free(error);
    throw DatabaseError(sqlite3_extended_errcode(db_), message);
  }
}

Statement Database::Prepare(std::string_view sql) {
  sqlite3_stmt *stmt = nullptr;
  const char *tail = nullptr;
  if (sql.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    throw DatabaseError(SQLITE_TOOBIG, "prepare: statement too long");
  }
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK) {
    ThrowFromDb(db_, rc, "prepare");
  }
  Statement statement(db_, stmt);
  if (stmt == nullptr) {
    throw DatabaseError(SQLITE_MISUSE, "prepare: no statement in the text");
  }
  for (const char *p = tail; p != nullptr && p < sql.data() + sql.size(); ++p) {
    if (*p != ' ' && *p != '\t' && *p != '\r' && *p != '\n' && *p != ';') {
      throw DatabaseError(SQLITE_MISUSE, "prepare: more than one statement in the text");
    }
  }
  return statement;
}

std::int64_t Database::LastInsertRowId() const {
  return sqlite3_last_insert_rowid(db_);
}

int Database::Changes() const {
  return sqlite3_changes(db_);
}

std::string Database::JournalMode() {
  Statement s = Prepare("PRAGMA journal_mode");
  return s.Step() ? s.ColumnText(0) : std::string();
}

// -------------------------------------------------------------- Transaction

Transaction::Transaction(Database &db, Mode mode) : db_(db) {
  db_.Exec(mode == Mode::Immediate ? "BEGIN IMMEDIATE" : "BEGIN");
}

Transaction::~Transaction() {
  if (open_) {
    try {
      Rollback();
    } catch (const DatabaseError &) {
      // A failed rollback leaves SQLite to roll back when the connection
      // closes; nothing more can be done in a destructor.
    }
  }
}

void Transaction::Commit() {
  db_.Exec("COMMIT");
  open_ = false;
}

void Transaction::Rollback() {
  open_ = false;
  db_.Exec("ROLLBACK");
}

} // namespace zarvelin
