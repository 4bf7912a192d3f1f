/*
 * Runs one sync of a user's automatic answers, or lists the stored ones. A sync passes
 * WebLogin.ini's endpoint, user id and one-time login to the server API, and the fetched rows then
 * go to the answer store. Helpers report failure by exception, and SyncAutoAnswers turns these
 * into a false result with a text, which FennickMain logs and maps to the exit code.
 */
#include "companions/fennick/fennick_sync.h"

#include "shared/appserver/app_server_api.h"
#include "shared/appserver/app_server_endpoint.h"
#include "shared/base/app_dir.h"
#include "shared/base/gbk.h"
#include "shared/base/hex_text.h"
#include "shared/base/ini_file.h"
#include "shared/base/secret_store.h"
#include "shared/storage/auto_answer_store.h"
#include "shared/storage/client_database.h"

#include <QDebug>

#include <string.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

namespace zarvelin::fennick {

namespace {

// Questions and answers are stored as hex of their GBK bytes, so "3132" prints as "12". Text that
// is not hex prints as "?" and the listing goes on.
std::string Decoded(const std::string &hex) {
  const auto bytes = HexToBytes(hex);
  return bytes ? GbkToUtf8(*bytes) : "?";
}

// Having no rows is not an error: nothing is printed and the result is 0.
int ListAnswers(const std::filesystem::path &appDir) {
  try {
    Database db = OpenClientDatabase(appDir);
    TAutoAnswerStore store(db);
    for (const TAutoAnswerRow &r : store.OwnerRows(ReadMeId(appDir))) {
      std::printf("%d %s → %s\n", r.ID, Decoded(r.Issue).c_str(), Decoded(r.Answer).c_str());
    }
    return 0;
  } catch (const std::exception &e) {
    std::fprintf(stderr, "fennick: %s\n", e.what());
    return 1;
  }
}

} // namespace

std::int32_t ReadMeId(const std::filesystem::path &appDir) {
  return IniFile(appDir / appserver::kWebLoginFile)
      .ReadInteger(appserver::kWebLoginSection, "MeID", 0);
}

TFennickLogin TakeFennickLogin(const std::filesystem::path &appDir, const SecretStore &secrets) {
  IniFile ini(appDir / appserver::kWebLoginFile);
  const char *section = appserver::kWebLoginSection;
  TFennickLogin login;
  login.Name = ini.ReadString(section, "name", "");
  std::string pass = ini.ReadString(section, "fennickpass", kNoFennickLogin);
  // The default above makes a missing key look like one already taken, so neither case writes the
  // file.
  if (pass != kNoFennickLogin) {
    ini.WriteString(section, "fennickpass", kNoFennickLogin);
    if (!ini.UpdateFile()) {
      qDebug() << "fennick: the login key could not be reset";
    }
    // The reset comes before decoding, so an unusable value is used up too. PasswordHash then
    // stays empty.
    if (const auto bytes = HexToBytes(pass); bytes && !bytes->empty()) {
      login.PasswordHash = secrets.Unprotect(*bytes);
    }
  }
  return login;
}

// `error` must not be null: each failure path writes through it, while success leaves it alone.
bool SyncAutoAnswers(const std::filesystem::path &appDir, const SecretStore &secrets,
                     std::string *error, appserver::TAppServerTimeouts timeouts) {
  try {
    const appserver::TAppServerEndpoint endpoint = appserver::ReadAppServerEndpoint(appDir);
    const std::int32_t meId = ReadMeId(appDir);
    // Taken after the endpoint and id are read, so an exception there leaves the login waiting for
    // the next run.
    TFennickLogin login = TakeFennickLogin(appDir, secrets);
    if (!login.PasswordHash) {
      *error = "no login was handed over ([WebLogin] fennickpass)";
      return false;
    }

    // Fetch first: nothing local is touched until the rows are here.
    appserver::TAppServerConnection connection(endpoint.Host, endpoint.Port, timeouts);
    appserver::AppServerApi api(connection);
    // A refusal shows as an empty data set, not as an exception.
    const bool loggedIn = !api.LoginDataSet(login.Name, *login.PasswordHash).empty();
    ::explicit_bzero(login.PasswordHash->data(), login.PasswordHash->size());
    if (!loggedIn) {
      *error = "the application server refused the login of " + login.Name;
      return false;
    }
    const std::vector<appserver::TAnswerRow> fetched = api.AnswerDataSet(meId);
    std::vector<TAutoAnswerRow> rows;
    rows.reserve(fetched.size());
    for (const appserver::TAnswerRow &r : fetched) {
      rows.push_back({r.ID, r.Issue, r.Answer});
    }

    // SQLite would open a file it may not write read-only and fail only at
    // the first write; the database layer would even widen the file's mode.
    // A database the user made read-only stays untouched.
    const std::filesystem::path file = ClientDatabaseFile(appDir);
    // A missing file passes this check.
    if (std::filesystem::exists(file) && ::access(file.c_str(), W_OK) != 0) {
      // Caught below, so the caller gets this text in `error`.
      throw DatabaseError(0, file.string() + " is read-only");
    }
    Database db = OpenClientDatabase(appDir);
    TAutoAnswerStore(db).ReplaceOwnerRows(meId, rows);
    return true;
  } catch (const std::exception &e) {
    *error = e.what();
    return false;
  }
}

int FennickMain(int argc, char **argv) {
  const std::filesystem::path appDir = AppDir();
  // Any other first argument is ignored and starts a sync, which uses up the waiting login.
  if (argc > 1 && std::string(argv[1]) == "--list") {
    return ListAnswers(appDir);
  }
  // The user's own key, as the client's.
  const SecretStore secrets;
  std::string error;
  if (!SyncAutoAnswers(appDir, secrets, &error)) {
    qDebug() << "fennick: the automatic answers were not synced:" << error.c_str();
    return 1;
  }
  return 0;
}

} // namespace zarvelin::fennick
