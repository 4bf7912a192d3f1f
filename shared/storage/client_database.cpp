#include "shared/storage/client_database.h"

#include <QDebug>
#include <sqlite3.h>

#include <ctime>
#include <set>
#include <system_error>

namespace zarvelin {

namespace {

// Migration 1: the ten tables of the old client database. Text widths of the
// old tables are noted where the writers cut to them; SQLite does not enforce
// them.
constexpr std::string_view kMigration1 = R"sql(
-- Remembered logins, one row per login name, newest LoginTime first.
CREATE TABLE LoginUsers (
  UserName   TEXT PRIMARY KEY NOT NULL, -- up to 20 characters
  UserPwd    TEXT,                      -- enciphered password, hex text
  LoginState INTEGER,                   -- 3 invisible, 1 online
  IsSave     INTEGER,                   -- Boolean
  LoginTime  TEXT                       -- ISO-8601 date and time
);

-- Cached contacts, per owner (Userid); rows of one contact may repeat.
CREATE TABLE UserList (
  ID         INTEGER, -- the contact's user id
  NickName   TEXT,    -- up to 40
  picture    TEXT,    -- up to 20
  UserLevel  INTEGER, -- 0-255
  Sex        TEXT,    -- up to 2
  SignText   TEXT,    -- up to 64
  Userprov   TEXT,    -- up to 6
  UserCity   TEXT,    -- up to 6
  UserEmail  TEXT,    -- up to 30
  TelNumber  TEXT,    -- up to 20
  Mobile     TEXT,    -- up to 20
  RegistTime TEXT,    -- up to 20
  GroupID    INTEGER,
  Impede     INTEGER, -- relation byte 0-255
  age        INTEGER, -- 0-255
  Userid     INTEGER  -- owner
);
CREATE INDEX UserListOwner ON UserList (Userid);

-- Cached contact groups, per owner.
CREATE TABLE GroupUser (
  id     INTEGER, -- group id
  Name   TEXT,    -- up to 20
  Userid INTEGER  -- owner
);

-- Recent contacts, per owner (ClientID).
CREATE TABLE ReceUser (
  userid   INTEGER, -- the contact
  ClientID INTEGER, -- owner
  Timer    TEXT     -- ISO-8601 date and time of the last chat opened
);

-- Search results of every user of the installation, per SearcherID.
CREATE TABLE FindUsers (
  UserID          INTEGER,
  LoginName       TEXT,    -- up to 20
  Nickname        TEXT,    -- up to 40
  Sex             TEXT,    -- up to 2
  Age             INTEGER, -- 0-255
  UserProv        TEXT,    -- up to 6
  UserCity        TEXT,    -- up to 6
  state           TEXT,    -- up to 20
  CanAddFriend    INTEGER, -- 0-255
  HaveVideoDevice INTEGER, -- Boolean
  FindTime        TEXT,    -- ISO-8601 date
  SearcherID      INTEGER
);

-- Quick replies (LeWoType 1) and automatic replies (2), per owner.
CREATE TABLE LeaveWord (
  ID       INTEGER PRIMARY KEY AUTOINCREMENT,
  LeWoText TEXT,    -- hex of the GBK bytes, up to 400 digits
  LeWoType INTEGER,
  UserID   INTEGER, -- owner
  length   INTEGER  -- byte length of the text, at most 200
);

-- Private notes on contacts, one row per contact (RelaID) and owner (UserID).
CREATE TABLE RelaRemark (
  RelaID       INTEGER,
  UserID       INTEGER,
  RelaNickname TEXT,    -- up to 40
  Cooperate    INTEGER, -- 1 to 4
  Remark       TEXT,    -- hex of the GBK bytes of the note
  AddTime      TEXT,    -- ISO-8601 date
  length       INTEGER  -- byte length of the note, at most 511
);

-- The message archive; msgID gives the order of the rows.
CREATE TABLE Messages (
  msgID      INTEGER PRIMARY KEY AUTOINCREMENT,
  SendTime   TEXT,    -- ISO-8601 date and time
  SenderID   INTEGER,
  ReceiverID INTEGER,
  Content    TEXT,    -- hex of the plain text, padded with "00" pairs
  Length     INTEGER, -- byte length of the plain text
  FontName   TEXT,
  FontColor  INTEGER,
  FonrSize   INTEGER,
  Bold       INTEGER,
  Italic     INTEGER,
  Underline  INTEGER,
  StrikeOut  INTEGER,
  Room       TEXT     -- member ids, each followed by ","
);
CREATE INDEX MessagesPeers ON Messages (SenderID, ReceiverID);

-- The rows found by the last archive search: the columns of Messages, rows
-- copied with their msgID.
CREATE TABLE TempMessages (
  msgID      INTEGER PRIMARY KEY,
  SendTime   TEXT,
  SenderID   INTEGER,
  ReceiverID INTEGER,
  Content    TEXT,
  Length     INTEGER,
  FontName   TEXT,
  FontColor  INTEGER,
  FonrSize   INTEGER,
  Bold       INTEGER,
  Italic     INTEGER,
  Underline  INTEGER,
  StrikeOut  INTEGER,
  Room       TEXT
);

-- Answers to web visitors, one row per id given by the application server.
CREATE TABLE Automaticanswer (
  ID     INTEGER PRIMARY KEY,
  UserID INTEGER, -- owner
  Issue  TEXT,    -- hex of the GBK bytes of the question
  Answer TEXT     -- hex of the GBK bytes of the answer
);
)sql";

// Migration 2: one row per key in the contact cache and the recent contacts,
// so that storing a list again replaces rows instead of repeating them.
// Repeats already stored keep their newest row.
constexpr std::string_view kMigration2 = R"sql(
DELETE FROM UserList WHERE rowid NOT IN (SELECT max(rowid) FROM UserList GROUP BY Userid, ID);
CREATE UNIQUE INDEX UserListKey ON UserList (Userid, ID);

DELETE FROM GroupUser WHERE rowid NOT IN (SELECT max(rowid) FROM GroupUser GROUP BY Userid, id);
CREATE UNIQUE INDEX GroupUserKey ON GroupUser (Userid, id);

DELETE FROM ReceUser WHERE rowid NOT IN (SELECT max(rowid) FROM ReceUser GROUP BY ClientID, userid);
CREATE UNIQUE INDEX ReceUserKey ON ReceUser (ClientID, userid);
)sql";

// Migration 3: the message manager reads a conversation (the rows between
// two users, either direction) page by page in msgID order, and counts it:
// one index range per conversation, already in that order.
constexpr std::string_view kMigration3 = R"sql(
CREATE INDEX MessagesConversation
  ON Messages (min(SenderID, ReceiverID), max(SenderID, ReceiverID), msgID);
)sql";

constexpr Migration kClientMigrations[] = {
    {1, kMigration1},
    {2, kMigration2},
    {3, kMigration3},
};

} // namespace

std::span<const Migration> ClientMigrations() {
  return kClientMigrations;
}

std::filesystem::path ClientDatabaseFile(const std::filesystem::path &appDir) {
  return appDir / kClientDatabasePath;
}

namespace {

// One table or index of the client schema as the migrations leave it.
struct SchemaObject {
  bool IsTable = false;
  std::string Name;
  std::string Table; // an index: its table
  std::string Sql;
};

// The client schema, read once from a scratch in-memory database that the
// migrations were applied to, so that the migrations stay its one source.
const std::vector<SchemaObject> &ClientSchemaObjects() {
  static const std::vector<SchemaObject> objects = [] {
    std::vector<SchemaObject> out;
    sqlite3 *mem = nullptr;
    if (sqlite3_open(":memory:", &mem) != SQLITE_OK) {
      sqlite3_close(mem);
      return out;
    }
    for (const Migration &m : ClientMigrations()) {
      if (sqlite3_exec(mem, std::string(m.sql).c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
        qDebug() << "client schema: migration" << m.version << "failed on a scratch database";
      }
    }
    sqlite3_stmt *st = nullptr;
    // Tables first (rowid order is creation order), then the indexes; the
    // indexes SQLite makes for keys by itself have no SQL.
    if (sqlite3_prepare_v2(mem,
                           "SELECT type, name, tbl_name, sql FROM sqlite_master WHERE type IN "
                           "('table', 'index') AND sql IS NOT NULL AND name NOT LIKE 'sqlite_%' "
                           "ORDER BY type = 'index', rowid",
                           -1, &st, nullptr) == SQLITE_OK) {
      while (sqlite3_step(st) == SQLITE_ROW) {
        auto text = [st](int i) {
          const unsigned char *t = sqlite3_column_text(st, i);
          return t != nullptr ? std::string(reinterpret_cast<const char *>(t)) : std::string();
        };
        out.push_back({text(0) == "table", text(1), text(2), text(3)});
      }
    }
    sqlite3_finalize(st);
    sqlite3_close(mem);
    return out;
  }();
  return objects;
}

std::set<std::string> ExistingObjects(Database &db, const char *type) {
  std::set<std::string> names;
  Statement st = db.Prepare("SELECT name FROM sqlite_master WHERE type = ?");
  st.Bind(1, std::string_view(type));
  while (st.Step()) {
    names.insert(st.ColumnText(0));
  }
  return names;
}

// "20241231-235959" in local time.
std::string BrokenStamp(std::chrono::system_clock::time_point now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

// Moves `file` and its companions to a free name beside it; returns that
// name. Throws DatabaseError when the main file cannot be moved.
std::filesystem::path MoveAside(const std::filesystem::path &file,
                                std::chrono::system_clock::time_point now) {
  namespace fs = std::filesystem;
  const std::string base = file.filename().string() + ".broken-" + BrokenStamp(now);
  fs::path target;
  for (int n = 1;; ++n) {
    target = file.parent_path() / (n == 1 ? base : base + "-" + std::to_string(n));
    std::error_code ec;
    bool taken = fs::exists(target, ec);
    for (const char *suffix : {"-wal", "-shm"}) {
      taken = taken || fs::exists(fs::path(target) += suffix, ec);
    }
    if (!taken) {
      break;
    }
  }
  std::error_code ec;
  fs::rename(file, target, ec);
  if (ec) {
    throw DatabaseError(SQLITE_CANTOPEN, "cannot move the damaged database " + file.string() +
                                             " aside: " + ec.message());
  }
  // The companions go with it: a -wal left behind would be read into the
  // fresh file. SQLite pairs "<name>-wal" with "<name>", so the moved copy
  // still opens with its log.
  for (const char *suffix : {"-wal", "-shm"}) {
    fs::path from = file;
    from += suffix;
    if (fs::exists(from, ec)) {
      fs::rename(from, fs::path(target) += suffix, ec);
      if (ec) {
        fs::remove(from, ec);
      }
    }
  }
  return target;
}

} // namespace

std::vector<std::string> RestoreMissingClientTables(Database &db) {
  const auto &schema = ClientSchemaObjects();
  auto missing = [&db, &schema] {
    const std::set<std::string> tables = ExistingObjects(db, "table");
    const std::set<std::string> indexes = ExistingObjects(db, "index");
    std::vector<const SchemaObject *> out;
    for (const SchemaObject &o : schema) {
      if (!(o.IsTable ? tables : indexes).contains(o.Name)) {
        out.push_back(&o);
      }
    }
    return out;
  };
  if (missing().empty()) {
    return {};
  }
  std::vector<std::string> created;
  Transaction tx(db);
  for (const SchemaObject *o : missing()) { // again, now under the write lock
    if (o->IsTable) {
      db.Exec(o->Sql);
      created.push_back(o->Name);
      continue;
    }
    try {
      db.Exec("SAVEPOINT restore_index");
      db.Exec(o->Sql);
      db.Exec("RELEASE restore_index");
    } catch (const DatabaseError &e) {
      db.Exec("ROLLBACK TO restore_index");
      db.Exec("RELEASE restore_index");
      qDebug() << "client schema: index" << o->Name.c_str() << "not restored:" << e.what();
    }
  }
  tx.Commit();
  for (const std::string &name : created) {
    qDebug() << "client schema: table" << name.c_str() << "was missing and is created again";
  }
  return created;
}

bool IsDamagedDatabaseError(const DatabaseError &e) {
  const int primary = e.Code() & 0xFF;
  return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
}

ClientDatabaseOpening OpenClientDatabaseMovingDamaged(const std::filesystem::path &appDir,
                                                      std::chrono::system_clock::time_point now) {
  try {
    return {OpenClientDatabase(appDir), {}, {}};
  } catch (const DatabaseError &e) {
    if (!IsDamagedDatabaseError(e)) {
      throw;
    }
    const std::filesystem::path moved = MoveAside(ClientDatabaseFile(appDir), now);
    qDebug() << "local database damaged (" << e.what() << "), moved to" << moved.c_str();
    return {OpenClientDatabase(appDir), moved, e.what()};
  }
}

Database OpenClientDatabase(const std::filesystem::path &appDir) {
  std::filesystem::path file = ClientDatabaseFile(appDir);
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) {
    throw DatabaseError(SQLITE_CANTOPEN,
                        "cannot create " + file.parent_path().string() + ": " + ec.message());
  }
  Database db(file);
  ApplyMigrations(db, ClientMigrations());
  RestoreMissingClientTables(db);
  return db;
}

} // namespace zarvelin
