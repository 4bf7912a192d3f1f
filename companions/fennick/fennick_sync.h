#pragma once
// Fennick: copies the logged-in user's automatic answers from the
// application server into the local table, which the client reads when it
// answers web visitors.
//
// SyncAutoAnswers fetches first and only then replaces the user's rows in
// one transaction, so a failure anywhere (no server, a bad answer, a
// database that cannot be written) leaves the table as it was.
//
// Thread: the program's only thread; blocking.
#include "shared/appserver/app_server_connection.h"

#include <cstdint>
#include <filesystem>
#include <string>

namespace zarvelin::fennick {

// [WebLogin] MeID of WebLogin.ini, 0 when missing: then the server is asked
// for user 0 and the rows of owner 0 are replaced.
std::int32_t ReadMeId(const std::filesystem::path &appDir);

// Reads the endpoint and MeID from appDir/WebLogin.ini, fetches the user's
// answers (answerDataSetProvider, TempUserID = MeID) and replaces the rows
// of owner MeID in appDir/data/Client.db with them (a row's own UserID is
// not used). False with the reason in `error` on any failure.
bool SyncAutoAnswers(const std::filesystem::path &appDir, std::string *error,
                     appserver::TAppServerTimeouts timeouts = {});

// The program: `fennick` syncs (exit 0, or 1 with the reason in the debug
// log); `fennick --list` prints MeID's stored answers, one line each:
// the id, the question, " → ", the answer.
int FennickMain(int argc, char **argv);

} // namespace zarvelin::fennick
