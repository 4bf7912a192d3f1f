#include "shared/storage/client_database.h"

#include <sqlite3.h>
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

constexpr Migration kClientMigrations[] = {
    {1, kMigration1},
    {2, kMigration2},
};

} // namespace

std::span<const Migration> ClientMigrations() {
  return kClientMigrations;
}

std::filesystem::path ClientDatabaseFile(const std::filesystem::path &appDir) {
  return appDir / kClientDatabasePath;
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
  return db;
}

} // namespace zarvelin
