#pragma once
// TfrmDM: the client's data module, holder of the local database
// connection ACon (AppDir/data/Client.db). Created by the program block
// before the main window; every part of the client prepares its own
// statements on ACon.
//
// Thread: UI thread. Threads that need the database open their own
// connection with OpenClientDatabase.
#include "shared/storage/client_database.h"

#include <filesystem>

namespace zarvelin {

class TfrmDM {
public:
  // Opens (and on first use creates) the database under `appDir`. Throws
  // DatabaseError when it cannot.
  explicit TfrmDM(const std::filesystem::path &appDir) : ACon(OpenClientDatabase(appDir)) {}

  Database ACon;
};

} // namespace zarvelin
