#pragma once
// The client's local database, AppDir + "data/Client.db", shared with the
// message manager and the automatic-answer sync program.
//
// Its ten tables keep the table and column names of the old client database:
// LoginUsers (remembered logins), UserList, GroupUser and ReceUser (contact
// cache and recent contacts), FindUsers (search results), LeaveWord (quick
// and automatic replies), RelaRemark (notes on contacts), Messages and
// TempMessages (message archive and its search scratch table) and
// Automaticanswer (answers to web visitors). Column types: integers are
// INTEGER, Booleans INTEGER 0/1, texts TEXT in UTF-8 (the hex-encoded
// columns hold upper-case hex digits of GBK bytes), dates and times TEXT in
// ISO-8601 (iso_time.h). The old database's password has no counterpart:
// the file is protected by its mode (0600) instead.
//
// Schema changes are appended as numbered migrations to ClientMigrations()
// (client_database.cpp); migration 1 creates the ten tables, migration 2
// gives the contact cache and recent-contact tables a unique key each.
// A table that went missing after its migration (dropped by another program
// or a damaged copy) is created again, empty, when the database opens.
//
// Thread: one connection per thread (see database.h). Writes to the message
// archive are serialised by the caller's MessageArchiveLock.
#include "shared/storage/database.h"
#include "shared/storage/migrations.h"

#include <chrono>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace zarvelin {

// The database file, relative to AppDir.
inline constexpr const char *kClientDatabasePath = "data/Client.db";

// The migrations of the client database, in order.
std::span<const Migration> ClientMigrations();

// appDir / "data/Client.db".
std::filesystem::path ClientDatabaseFile(const std::filesystem::path &appDir);

// Opens the client database under `appDir` (normally AppDir()), creating the
// data folder and the file when missing, and brings its schema up to date,
// tables that went missing included. Throws DatabaseError when the folder
// cannot be made, the file cannot be opened or is not a database, or a
// migration fails.
Database OpenClientDatabase(const std::filesystem::path &appDir);

// Creates, as the migrations define them, the tables of the client schema
// that `db` lacks, with their indexes, and the indexes missing on the tables
// it has (one that cannot be made, a unique key over repeated rows, is left
// out with a debug line). Returns the names of the tables created. Does
// nothing, and takes no write lock, when nothing is missing.
std::vector<std::string> RestoreMissingClientTables(Database &db);

// True when the error says that the file is damaged or not a database.
bool IsDamagedDatabaseError(const DatabaseError &e);

struct ClientDatabaseOpening {
  Database Db;
  // Where the damaged file was moved to; empty when it opened as it was.
  std::filesystem::path MovedAside;
  // SQLite's message about the damage.
  std::string Damage;
};

// OpenClientDatabase; a file that turns out damaged or not a database is
// moved aside, with its -wal and -shm companions, as
// "Client.db.broken-<YYYYMMDD-HHMMSS>" (local `now`; a number is added when
// that name is taken) and a fresh database is created in its place. Other
// errors, and a damaged file that cannot be moved, throw DatabaseError.
ClientDatabaseOpening OpenClientDatabaseMovingDamaged(
    const std::filesystem::path &appDir,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

} // namespace zarvelin
