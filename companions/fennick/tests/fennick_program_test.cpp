// The built fennick program with a temporary AppDir against the stand-in
// application server on a free loopback port.
#include "servers/application/application_server.h"
#include "shared/base/gbk.h"
#include "shared/base/hex_text.h"
#include "shared/base/ini_file.h"
#include "shared/base/secret_store.h"
#include "shared/storage/auto_answer_store.h"
#include "shared/storage/client_database.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <tuple>

namespace zarvelin {
namespace {

using appserver::AppFixture;
using appserver::ApplicationServer;

// ID -> (owner, Issue, Answer)
using Table = std::map<std::int32_t, std::tuple<std::int32_t, std::string, std::string>>;

constexpr uid_t kNobody = 65534;

// Runs fennick with `appDir` as its AppDir; `asUser`: under that user id
// (the test runs as root). The exit code, or -1.
int RunFennick(const std::filesystem::path &appDir, std::optional<uid_t> asUser = std::nullopt) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("ZARVELIN_APPDIR", appDir.c_str(), 1);
    // The user's key lives here, as the client's does.
    ::setenv("XDG_CONFIG_HOME", (appDir / "config").c_str(), 1);
    if (asUser) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(*asUser) != 0 || ::setuid(*asUser) != 0) {
        ::_exit(120);
      }
    }
    ::execl(ZARVELIN_FENNICK_PROGRAM, "fennick", static_cast<char *>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
    return -1;
  }
  return WEXITSTATUS(status);
}

// User 5, "e", with the password hash "e5e5".
constexpr const char *kUserE = R"("users":[{"id":5,"name":"e","password_md5":"e5e5"}])";

std::string Hex(const char *utf8) {
  return BytesToHex(Utf8ToGbk(utf8));
}

class FennickProgram : public ::testing::Test {
protected:
  void StartServer(const std::string &fixtureJson) {
    std::string error;
    auto fixture = appserver::ParseAppFixture(fixtureJson, &error);
    ASSERT_TRUE(fixture) << error;
    server = std::make_unique<ApplicationServer>(std::move(*fixture));
    ASSERT_TRUE(server->Start(0, &error)) << error;
  }
  void WriteWebLogin(const std::string &lines) {
    test::WriteFileBytes(dir / "WebLogin.ini", "[WebLogin]\r\n" + lines);
  }
  // The user's key file, where fennick (with XDG_CONFIG_HOME of RunFennick)
  // finds it.
  std::filesystem::path KeyFile() const { return dir / "config" / "zarvelin" / "secret.key"; }
  // `hash` protected with the user's key, as the client leaves it.
  std::string Protected(const std::string &hash) const {
    return BytesToHex(SecretStore(KeyFile()).Protect(hash));
  }
  // WebLogin.ini as the client leaves it after e's login, plus `lines`.
  void WriteLogin(const std::string &lines, const std::string &hash = "e5e5") {
    WriteWebLogin("name=e\r\nfennickpass=" + Protected(hash) + "\r\n" + lines);
  }
  std::string FennickPass() const {
    return IniFile(dir / "WebLogin.ini").ReadString("WebLogin", "fennickpass", "");
  }
  std::vector<std::string> LoggedNames() const {
    std::vector<std::string> names;
    for (const auto &r : server->Log()) {
      names.push_back(r.name);
    }
    return names;
  }
  std::string PortLine() const { return "Port=" + std::to_string(server->Port()) + "\r\n"; }
  // Local rows before the sync: 1 and 2 of owner 5, 3 of owner 6.
  void SeedLocal() {
    Database db = OpenClientDatabase(dir.path());
    TAutoAnswerStore store(db);
    store.Upsert(1, 5, "01", "01");
    store.Upsert(2, 5, "02", "02");
    store.Upsert(3, 6, "03", "03");
  }
  Table Rows() {
    Database db = OpenClientDatabase(dir.path());
    Table t;
    Statement st = db.Prepare("SELECT ID, UserID, Issue, Answer FROM Automaticanswer");
    while (st.Step()) {
      t[static_cast<std::int32_t>(st.ColumnInt64(0))] = {
          static_cast<std::int32_t>(st.ColumnInt64(1)), st.ColumnText(2), st.ColumnText(3)};
    }
    return t;
  }

  test::TempDir dir{"zarvelin-fennick"};
  std::unique_ptr<ApplicationServer> server;
};

TEST_F(FennickProgram, StoresTheUsersRowsUnderTheOwnerItAskedFor) {
  StartServer(std::string("{") + kUserE + R"(,"answers":[
      {"id":2,"user":5,"row_user":99,"issue":"你好","answer":"您好"},
      {"id":4,"user":5,"row_user":99,"issue":"价格","answer":"便宜"},
      {"id":8,"user":7,"issue":"别人","answer":"别人的"}]})");
  SeedLocal();
  WriteLogin("Host=127.0.0.1\r\nMeID=5\r\n" + PortLine());
  EXPECT_EQ(RunFennick(dir.path()), 0);
  EXPECT_EQ(Rows(), (Table{{2, {5, Hex("你好"), Hex("您好")}},
                           {3, {6, "03", "03"}},
                           {4, {5, Hex("价格"), Hex("便宜")}}}));
  // It logged in as e, with a proof, not the hash, and took the key once.
  const auto log = server->Log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].name, "LoginDataSetProvider");
  ASSERT_EQ(log[0].values.size(), 2u);
  EXPECT_EQ(log[0].values[0], appserver::Value::String("e"));
  EXPECT_EQ(log[0].values[1].text.rfind("hmac-sha256:", 0), 0u) << log[0].values[1].text;
  EXPECT_EQ(log[1].name, "answerDataSetProvider");
  EXPECT_EQ(log[1].values, std::vector<appserver::Value>{appserver::Value::Integer(5)});
  EXPECT_EQ(FennickPass(), "zarvelin");
  // A second start without a fresh login asks nothing.
  EXPECT_EQ(RunFennick(dir.path()), 1);
  EXPECT_EQ(server->Log().size(), 2u);
}

TEST_F(FennickProgram, WithoutAUsableLoginNothingIsAskedOrChanged) {
  StartServer(std::string("{") + kUserE +
              R"(,"answers":[{"id":1,"user":5,"issue":"a","answer":"b"}]})");
  SeedLocal();
  const Table before = Rows();
  const std::string otherKey =
      BytesToHex(SecretStore(dir / "other" / "secret.key").Protect("e5e5"));
  for (const std::string &pass :
       {std::string(), std::string("fennickpass=zarvelin\r\n"), "fennickpass=" + otherKey + "\r\n",
        std::string("fennickpass=e5e5\r\n")}) {
    SCOPED_TRACE(pass);
    WriteWebLogin("name=e\r\nMeID=5\r\n" + pass + PortLine());
    EXPECT_EQ(RunFennick(dir.path()), 1);
    EXPECT_TRUE(server->Log().empty());
    EXPECT_EQ(Rows(), before);
  }
  // A hash the server does not take: the login is refused, nothing fetched.
  WriteLogin("MeID=5\r\n" + PortLine(), "0000");
  EXPECT_EQ(RunFennick(dir.path()), 1);
  EXPECT_EQ(LoggedNames(), std::vector<std::string>{"LoginDataSetProvider"});
  EXPECT_EQ(Rows(), before);
  EXPECT_EQ(FennickPass(), "zarvelin");
}

TEST_F(FennickProgram, AnUnreachableServerLeavesTheDatabaseByteForByte) {
  SeedLocal();
  const std::string before = test::ReadFileBytes(dir / "data" / "Client.db");
  std::uint16_t port = 0;
  {
    std::string error;
    UniqueFd gone = messaging::ListenLoopback(0, &port, &error);
    ASSERT_TRUE(gone.Valid()) << error;
  }
  WriteLogin("MeID=5\r\nPort=" + std::to_string(port) + "\r\n");
  EXPECT_EQ(RunFennick(dir.path()), 1);
  EXPECT_EQ(test::ReadFileBytes(dir / "data" / "Client.db"), before);
  EXPECT_FALSE(std::filesystem::exists(dir / "data" / "Client.db-wal"));
}

TEST_F(FennickProgram, WithoutMeIdUserZeroIsAskedAndRefused) {
  StartServer(std::string("{") + kUserE +
              R"(,"answers":[{"id":9,"user":0,"issue":"a","answer":"b"}]})");
  {
    Database db = OpenClientDatabase(dir.path());
    TAutoAnswerStore(db).Upsert(1, 0, "00", "00");
    TAutoAnswerStore(db).Upsert(2, 5, "02", "02");
  }
  const Table before = Rows();
  WriteLogin(PortLine());
  EXPECT_EQ(RunFennick(dir.path()), 1);
  const auto log = server->Log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].paramNames, std::vector<std::string>{"TempUserID"});
  EXPECT_EQ(log[1].values, std::vector<appserver::Value>{appserver::Value::Integer(0)});
  // User 0 is not e's to ask for: the owner-0 rows stay.
  EXPECT_EQ(Rows(), before);
}

TEST_F(FennickProgram, OfTwoRowsWithTheSameIdTheSecondWins) {
  StartServer(std::string("{") + kUserE +
              R"(,"answers":[{"id":3,"user":5,"issue":"一","answer":"first"},
                             {"id":3,"user":5,"issue":"二","answer":"second"}]})");
  WriteLogin("MeID=5\r\n" + PortLine());
  EXPECT_EQ(RunFennick(dir.path()), 0);
  EXPECT_EQ(Rows(), (Table{{3, {5, Hex("二"), Hex("second")}}}));
}

TEST_F(FennickProgram, ABadAnswerFromTheServerChangesNothing) {
  StartServer(std::string("{") + kUserE +
              R"(,"answers":[{"id":1,"user":5,"issue":"a","answer":"b"}]})");
  SeedLocal();
  const Table before = Rows();
  WriteLogin("MeID=5\r\n" + PortLine());
  server->ForceError("answerDataSetProvider", "database gone");
  EXPECT_EQ(RunFennick(dir.path()), 1);
  EXPECT_EQ(Rows(), before);
  WriteLogin("MeID=5\r\nPort=99999\r\n");
  EXPECT_EQ(RunFennick(dir.path()), 1);
  EXPECT_EQ(Rows(), before);
}

TEST_F(FennickProgram, AReadOnlyDatabaseIsLeftUnchanged) {
  StartServer(std::string("{") + kUserE +
              R"(,"answers":[{"id":1,"user":5,"issue":"a","answer":"b"}]})");
  SeedLocal();
  const std::filesystem::path file = dir / "data" / "Client.db";
  const std::string before = test::ReadFileBytes(file);
  WriteLogin("MeID=5\r\n" + PortLine());
  std::optional<uid_t> as;
  if (::geteuid() == 0) {
    // Root writes any file: run the program as an ordinary user who may use
    // the folder but not the database file (root's, mode 0644).
    for (const auto &entry : std::filesystem::recursive_directory_iterator(dir.path())) {
      ASSERT_EQ(::chown(entry.path().c_str(), kNobody, kNobody), 0);
    }
    ASSERT_EQ(::chown(dir.path().c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::chown(file.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    as = kNobody;
  } else {
    ASSERT_EQ(::chmod(file.c_str(), 0444), 0);
  }
  EXPECT_EQ(RunFennick(dir.path(), as), 1);
  EXPECT_EQ(test::ReadFileBytes(file), before);
  // The fetch came first; the refusal is the database's.
  EXPECT_EQ(LoggedNames(),
            (std::vector<std::string>{"LoginDataSetProvider", "answerDataSetProvider"}));
}

} // namespace
} // namespace zarvelin
