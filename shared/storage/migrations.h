#pragma once
// Numbered schema migrations.
//
// A database records the migrations applied to it in the table
// SchemaVersion (Version, AppliedAt). ApplyMigrations runs, in one immediate
// transaction, every migration whose number is above the highest recorded,
// so opening a database twice, or from two connections at once, applies each
// migration exactly once. Later code changes a schema by appending migration
// N+1 to its list, never by editing an applied one.
//
// A database that already records a number above the list's last (written by
// a newer program) is left as it is.
//
// Thread: the thread of the Database passed in.
#include "shared/storage/database.h"

#include <span>
#include <string_view>

namespace zarvelin {

struct Migration {
  int version;          // 1, 2, 3, ... without gaps
  std::string_view sql; // fixed DDL; several statements allowed
};

// The highest applied migration; 0 for a database without SchemaVersion.
int SchemaVersionOf(Database &db);

// Applies the missing migrations. Throws std::logic_error for a list that is
// not numbered 1, 2, 3, ... and DatabaseError when a step fails (the
// transaction is rolled back and the database stays at its old version).
void ApplyMigrations(Database &db, std::span<const Migration> migrations);

} // namespace zarvelin
