#pragma once
// Fennick: copies the logged-in user's automatic answers from the
// application server into the local table, which the client reads when it
// answers web visitors.
//
// The server serves nothing before a login, so fennick logs in as the
// client's user: [WebLogin] name and fennickpass, the password hash that the
// client leaves protected for this user after each login. fennickpass is
// taken once: it is reset to "zarvelin" before anything else happens.
//
// SyncAutoAnswers fetches first and only then replaces the user's rows in
// one transaction, so a failure anywhere (no server, a bad answer, a
// database that cannot be written) leaves the table as it was.
//
// Thread: the program's only thread; blocking.
#include "shared/appserver/app_server_connection.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace zarvelin {
class SecretStore;
}

namespace zarvelin::fennick {

// [WebLogin] fennickpass while no login waits, and once taken.
inline constexpr const char *kNoFennickLogin = "zarvelin";

struct TFennickLogin {
  std::string Name;                        // [WebLogin] name
  std::optional<std::string> PasswordHash; // nothing: no usable login waits
};

// Reads [WebLogin] name and fennickpass of appDir/WebLogin.ini and resets
// fennickpass to "zarvelin" (a failed write is logged). The hash is nothing
// when fennickpass is missing or "zarvelin", no hex, or was not protected
// with this user's key.
TFennickLogin TakeFennickLogin(const std::filesystem::path &appDir, const SecretStore &secrets);

// [WebLogin] MeID of WebLogin.ini, 0 when missing: then the server is asked
// for user 0 and the rows of owner 0 are replaced.
std::int32_t ReadMeId(const std::filesystem::path &appDir);

// Reads the endpoint and MeID from appDir/WebLogin.ini, takes the login
// (TakeFennickLogin), logs in, fetches the user's answers
// (answerDataSetProvider, TempUserID = MeID) and replaces the rows of owner
// MeID in appDir/data/Client.db with them (a row's own UserID is not used).
// False with the reason in `error` on any failure, the database untouched.
bool SyncAutoAnswers(const std::filesystem::path &appDir, const SecretStore &secrets,
                     std::string *error, appserver::TAppServerTimeouts timeouts = {});

// The program: `fennick` syncs (exit 0, or 1 with the reason in the debug
// log); `fennick --list` prints MeID's stored answers, one line each:
// the id, the question, " → ", the answer.
int FennickMain(int argc, char **argv);

} // namespace zarvelin::fennick
