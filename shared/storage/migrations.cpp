/*
 * Brings a database's schema up to the end of a numbered list. The numbering is checked first,
 * then the recorded version is read; only when something is missing does a transaction start, in
 * which each step runs together with its record. SchemaVersion is looked up in sqlite_master
 * before it is read, since preparing a SELECT on a missing table fails.
 */
#include "shared/storage/migrations.h"

#include "shared/storage/iso_time.h"

#include <chrono>
#include <stdexcept>
#include <string>

namespace zarvelin {

namespace {

constexpr std::string_view kCreateSchemaVersion = "CREATE TABLE IF NOT EXISTS SchemaVersion ("
                                                  " Version INTEGER PRIMARY KEY NOT NULL,"
                                                  " AppliedAt TEXT NOT NULL)";

bool HasSchemaVersionTable(Database &db) {
  Statement s =
      db.Prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'SchemaVersion'");
  return s.Step();
}

int ReadVersion(Database &db) {
  Statement s = db.Prepare("SELECT max(Version) FROM SchemaVersion");
  // max() over an empty table still gives one row, holding NULL, which counts as version 0.
  if (!s.Step() || s.IsNull(0)) {
    return 0;
  }
  return static_cast<int>(s.ColumnInt64(0));
}

} // namespace

int SchemaVersionOf(Database &db) {
  return HasSchemaVersionTable(db) ? ReadVersion(db) : 0;
}

void ApplyMigrations(Database &db, std::span<const Migration> migrations) {
  for (std::size_t i = 0; i < migrations.size(); ++i) {
    if (migrations[i].version != static_cast<int>(i) + 1) {
      throw std::logic_error("migrations must be numbered 1, 2, 3, ... without gaps");
    }
  }
  // Checked first without a write lock, so that an up-to-date database opens
  // without waiting for a writer of another connection.
  if (SchemaVersionOf(db) >= static_cast<int>(migrations.size())) {
    return;
  }
  Transaction tx(db);
  db.Exec(kCreateSchemaVersion);
  const int current = ReadVersion(db); // again, now under the write lock
  for (const Migration &m : migrations) {
    // With 1 recorded and a list of 1 to 3, step 1 is skipped and 2 and 3 run.
    if (m.version <= current) {
      continue;
    }
    db.Exec(m.sql);
    Statement record = db.Prepare("INSERT INTO SchemaVersion (Version, AppliedAt) VALUES (?, ?)");
    record.Bind(1, m.version);
    record.Bind(2, IsoDateTime(std::chrono::system_clock::now()));
    record.Execute();
  }
  tx.Commit();
}

} // namespace zarvelin
