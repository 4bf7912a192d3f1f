#pragma once
// A thin C++ wrapper over SQLite for the suite's local databases.
//
// Every value reaches SQL through a bound parameter (Statement::Bind); SQL
// text is never assembled from data. Exec runs fixed statements only (DDL and
// pragmas of our own).
//
// A Database opens (creating when missing) one file, with the settings every
// database of the suite uses: write-ahead log (WAL), so readers and one
// writer do not block each other, also across processes; a 5-second busy
// timeout, so a statement waits for another connection's lock instead of
// failing at once; and file mode 0600 for the file and its -wal and -shm
// companions. Dates are stored as ISO-8601 text (iso_time.h).
//
// Errors are thrown as DatabaseError carrying SQLite's message; callers that
// must not fail (most of the client swallows database errors) catch it where
// the step is taken.
//
// Thread: one connection per thread. A Database and its Statements are used
// by one thread at a time; open a Database of its own on each thread that
// needs one. Writers that must not interleave (the message archive) are
// serialised by the caller's lock.
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace zarvelin {

// How long a statement waits for another connection's lock.
inline constexpr int kBusyTimeoutMs = 5000;

class DatabaseError : public std::runtime_error {
public:
  DatabaseError(int code, const std::string &message) : std::runtime_error(message), code_(code) {}
  // The SQLite result code (extended where SQLite gave one).
  int Code() const { return code_; }

private:
  int code_;
};

// One prepared statement. Parameters are numbered from 1 ("?" or "?NNN") or
// named (":name"); columns are numbered from 0.
class Statement {
public:
  Statement(Statement &&other) noexcept;
  Statement &operator=(Statement &&other) noexcept;
  Statement(const Statement &) = delete;
  Statement &operator=(const Statement &) = delete;
  ~Statement();

  // Integers (bool included) are stored as 64-bit integers. An unsigned value
  // beyond the signed 64-bit range is refused with DatabaseError.
  template <std::integral I> Statement &Bind(int index, I value) {
    if constexpr (std::is_unsigned_v<I> && sizeof(I) >= sizeof(std::int64_t)) {
      if (value > static_cast<I>(std::numeric_limits<std::int64_t>::max())) {
        ThrowRange("integer too large for a 64-bit column");
      }
    }
    return BindInt64(index, static_cast<std::int64_t>(value));
  }
  Statement &Bind(int index, double value);
  // Text is stored as given (UTF-8 by convention), embedded NULs included.
  Statement &Bind(int index, std::string_view text);
  Statement &Bind(int index, std::nullptr_t);
  Statement &BindNull(int index);
  Statement &BindBlob(int index, std::span<const std::uint8_t> bytes);
  Statement &BindBlob(int index, std::string_view bytes);

  template <typename V> Statement &Bind(std::string_view name, V &&value) {
    return Bind(ParameterIndex(name), std::forward<V>(value));
  }
  Statement &BindNull(std::string_view name) { return BindNull(ParameterIndex(name)); }
  Statement &BindBlob(std::string_view name, std::string_view bytes) {
    return BindBlob(ParameterIndex(name), bytes);
  }

  // The index of a named parameter (":name", "@name" or "$name", written with
  // its prefix); DatabaseError when the statement has no such parameter.
  int ParameterIndex(std::string_view name) const;

  // Advances: true when a row is ready to be read, false when the statement
  // has finished.
  bool Step();
  // Steps to the end, ignoring any rows; returns the number of rows changed.
  int Execute();
  // Makes the statement ready to run again; bound values are kept.
  void Reset();
  // Sets every parameter back to NULL.
  void ClearBindings();

  // Column access, valid only while Step's last result was true; a column
  // index out of range or a read without a row throws DatabaseError.
  int ColumnCount() const;
  std::string ColumnName(int column) const;
  bool IsNull(int column) const;
  std::int64_t ColumnInt64(int column) const;
  double ColumnDouble(int column) const;
  std::string ColumnText(int column) const;
  std::vector<std::uint8_t> ColumnBlob(int column) const;

private:
  friend class Database;
  Statement(sqlite3 *db, sqlite3_stmt *stmt) : db_(db), stmt_(stmt) {}
  Statement &BindInt64(int index, std::int64_t value);
  void CheckBind(int rc) const;
  void CheckColumn(int column) const;
  [[noreturn]] static void ThrowRange(const char *what);

  sqlite3 *db_ = nullptr;
  sqlite3_stmt *stmt_ = nullptr;
  bool hasRow_ = false;
};

class Database {
public:
  // Opens the database file at `path`, creating it (mode 0600) when it does
  // not exist; its folder must exist. Throws DatabaseError when the file
  // cannot be opened or is not a database.
  explicit Database(const std::filesystem::path &path);
  Database(Database &&other) noexcept;
  Database &operator=(Database &&other) noexcept;
  Database(const Database &) = delete;
  Database &operator=(const Database &) = delete;
  // Statements prepared on this connection must be gone before it closes.
  ~Database();

  // Runs fixed SQL of our own (DDL, pragmas; several statements allowed).
  // Never pass text that holds data: use Prepare and Bind.
  void Exec(std::string_view sql);

  // Prepares exactly one statement; trailing text other than blanks and a
  // final ';' is refused.
  Statement Prepare(std::string_view sql);

  std::int64_t LastInsertRowId() const;
  // Rows changed by the last INSERT, UPDATE or DELETE.
  int Changes() const;
  // The journal mode in force ("wal" normally).
  std::string JournalMode();
  const std::filesystem::path &Path() const { return path_; }
  sqlite3 *Handle() const { return db_; }

private:
  void Close() noexcept;
  // Brings the file and its -wal and -shm companions, when they exist, to
  // mode 0600. Companions made later get the file's mode from SQLite.
  void RestrictFileModes() const;

  sqlite3 *db_ = nullptr;
  std::filesystem::path path_;
};

// A transaction that rolls back unless committed. Immediate (the default)
// takes the write lock at once, waiting up to the busy timeout, so that two
// connections never meet in a read-to-write upgrade that SQLite must refuse.
class Transaction {
public:
  enum class Mode { Deferred, Immediate };
  explicit Transaction(Database &db, Mode mode = Mode::Immediate);
  ~Transaction();
  Transaction(const Transaction &) = delete;
  Transaction &operator=(const Transaction &) = delete;

  void Commit();
  void Rollback();

private:
  Database &db_;
  bool open_ = true;
};

} // namespace zarvelin
