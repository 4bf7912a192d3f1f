#pragma once
// TfrmDM: the client's data module, holder of the local database
// connection ACon (AppDir/data/Client.db). Created by the program block
// before the main window; every part of the client prepares its own
// statements on ACon.
//
// A damaged database file does not stop the program: it is moved aside
// (MovedAside says where) and a fresh database takes its place.
//
// Thread: UI thread. Threads that need the database open their own
// connection with OpenClientDatabase.
#include "shared/storage/client_database.h"

#include <filesystem>
#include <string>

namespace zarvelin {

class TfrmDM {
public:
  // Opens (and on first use creates) the database under `appDir`, moving a
  // damaged file aside first. Throws DatabaseError when it cannot.
  explicit TfrmDM(const std::filesystem::path &appDir)
      : TfrmDM(OpenClientDatabaseMovingDamaged(appDir)) {}

  Database ACon;
  // Where a damaged database file was moved; empty when none was.
  std::filesystem::path MovedAside;
  // What was wrong with it (SQLite's message).
  std::string Damage;

private:
  explicit TfrmDM(ClientDatabaseOpening opened)
      : ACon(std::move(opened.Db)), MovedAside(std::move(opened.MovedAside)),
        Damage(std::move(opened.Damage)) {}
};

// What the user is told once after a damaged database was moved aside.
std::string DamagedDatabaseNotice(const TfrmDM &dataModule);

} // namespace zarvelin
