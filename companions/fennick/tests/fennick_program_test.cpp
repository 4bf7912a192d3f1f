// The built fennick program with a temporary AppDir against the stand-in
// application server on a free loopback port.
#include "servers/application/application_server.h"
#include "shared/base/gbk.h"
#include "shared/base/hex_text.h"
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
  StartServer(R"({"users":[{"id":5,"name":"e"}],"answers":[
      {"id":2,"user":5,"row_user":99,"issue":"你好","answer":"您好"},
      {"id":4,"user":5,"row_user":99,"issue":"价格","answer":"便宜"},
      {"id":8,"user":7,"issue":"别人","answer":"别人的"}]})");
  SeedLocal();
  WriteWebLogin("Host=127.0.0.1\r\nname=e\r\nMeID=5\r\n" + PortLine());
  EXPECT_EQ(RunFennick(dir.path()), 0);
  EXPECT_EQ(Rows(), (Table{{2, {5, Hex("你好"), Hex("您好")}},
                           {3, {6, "03", "03"}},
                           {4, {5, Hex("价格"), Hex("便宜")}}}));
  const auto log = server->Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].name, "answerDataSetProvider");
  EXPECT_EQ(log[0].values, std::vector<appserver::Value>{appserver::Value::Integer(5)});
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
  WriteWebLogin("MeID=5\r\nPort=" + std::to_string(port) + "\r\n");
  EXPECT_EQ(RunFennick(dir.path()), 1);
  EXPECT_EQ(test::ReadFileBytes(dir / "data" / "Client.db"), before);
  EXPECT_FALSE(std::filesystem::exists(dir / "data" / "Client.db-wal"));
}

TEST_F(FennickProgram, WithoutMeIdUserZeroIsAskedAndOwnerZeroReplaced) {
  StartServer(R"({"answers":[{"id":9,"user":0,"issue":"a","answer":"b"}]})");
  {
    Database db = OpenClientDatabase(dir.path());
    TAutoAnswerStore(db).Upsert(1, 0, "00", "00");
    TAutoAnswerStore(db).Upsert(2, 5, "02", "02");
  }
  WriteWebLogin(PortLine());
  EXPECT_EQ(RunFennick(dir.path()), 0);
  const auto log = server->Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].paramNames, std::vector<std::string>{"TempUserID"});
  EXPECT_EQ(log[0].values, std::vector<appserver::Value>{appserver::Value::Integer(0)});
  EXPECT_EQ(Rows(), (Table{{2, {5, "02", "02"}}, {9, {0, "61", "62"}}}));
}

TEST_F(FennickProgram, OfTwoRowsWithTheSameIdTheSecondWins) {
  StartServer(R"({"answers":[{"id":3,"user":5,"issue":"一","answer":"first"},
                             {"id":3,"user":5,"issue":"二","answer":"second"}]})");
  WriteWebLogin("MeID=5\r\n" + PortLine());
  EXPECT_EQ(RunFennick(dir.path()), 0);
  EXPECT_EQ(Rows(), (Table{{3, {5, Hex("二"), Hex("second")}}}));
}

TEST_F(FennickProgram, ABadAnswerFromTheServerChangesNothing) {
  StartServer(R"({"answers":[{"id":1,"user":5,"issue":"a","answer":"b"}]})");
  SeedLocal();
  const Table before = Rows();
  WriteWebLogin("MeID=5\r\n" + PortLine());
  server->ForceError("answerDataSetProvider", "database gone");
  EXPECT_EQ(RunFennick(dir.path()), 1);
  EXPECT_EQ(Rows(), before);
  WriteWebLogin("MeID=5\r\nPort=99999\r\n");
  EXPECT_EQ(RunFennick(dir.path()), 1);
  EXPECT_EQ(Rows(), before);
}

TEST_F(FennickProgram, AReadOnlyDatabaseIsLeftUnchanged) {
  StartServer(R"({"answers":[{"id":1,"user":5,"issue":"a","answer":"b"}]})");
  SeedLocal();
  const std::filesystem::path file = dir / "data" / "Client.db";
  const std::string before = test::ReadFileBytes(file);
  WriteWebLogin("MeID=5\r\n" + PortLine());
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
  EXPECT_EQ(server->Log().size(), 1u);
}

} // namespace
} // namespace zarvelin
