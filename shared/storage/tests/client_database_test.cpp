/*
 * Exercises opening, migrating and repairing the client database on real files, in a fresh folder
 * for each test. A typical test opens a connection, closes it by leaving a block, changes the
 * schema or the file's bytes and opens again to see what is kept, made anew or refused. Scopes
 * therefore matter: the close is what folds the write-ahead log into the main file before its
 * bytes are touched. The expected schema stands in one map that is compared with what SQLite
 * reports, so a migration that changes a column has to be matched there.
 */
#include "shared/storage/client_database.h"

#include "tests/support/temp_dir.h"
#include <fstream>

#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <sys/stat.h>
#include <thread>
#include <vector>

using namespace zarvelin;
namespace fs = std::filesystem;

namespace {

// A fresh AppDir for each test, removed afterwards.
class ClientDatabaseTest : public ::testing::Test {
protected:
  // Declared before appDir_, which is bound to its path and so needs it built first.
  test::TempDir temp_{"zarvelin-appdir"};
  const fs::path &appDir_ = temp_.path();

  fs::path DbFile() const { return appDir_ / "data" / "Client.db"; }
};

mode_t ModeOf(const fs::path &p) {
  struct stat st {};
  // A failed stat is recorded without ending the test; the zeroed struct then gives mode 0.
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // Drops the file type and keeps the permission bits with setuid, setgid and sticky, so that a
  // plain private file compares equal to 0600.
  return st.st_mode & 07777;
}

// name -> declared type, in column order.
using Columns = std::vector<std::pair<std::string, std::string>>;

Columns ColumnsOf(Database &db, const std::string &table) {
  // Table names cannot be bound; this one comes from the test's own list.
  Statement s = db.Prepare("SELECT name, type FROM pragma_table_info(?) ORDER BY cid");
  s.Bind(1, table);
  Columns cols;
  while (s.Step()) {
    cols.emplace_back(s.ColumnText(0), s.ColumnText(1));
  }
  return cols;
}

// The names are compared letter by letter, although SQLite itself ignores their case: "Userid" and
// "UserID" differ here, and a spelling such as "FonrSize" has to match the schema exactly. The map
// is built once and lives until the program ends, so the returned reference stays valid.
const std::map<std::string, Columns> &ExpectedTables() {
  static const Columns kMessageColumns = {
      {"msgID", "INTEGER"},      {"SendTime", "TEXT"},     {"SenderID", "INTEGER"},
      {"ReceiverID", "INTEGER"}, {"Content", "TEXT"},      {"Length", "INTEGER"},
      {"FontName", "TEXT"},      {"FontColor", "INTEGER"}, {"FonrSize", "INTEGER"},
      {"Bold", "INTEGER"},       {"Italic", "INTEGER"},    {"Underline", "INTEGER"},
      {"StrikeOut", "INTEGER"},  {"Room", "TEXT"}};
  static const std::map<std::string, Columns> kTables = {
      {"LoginUsers",
       {{"UserName", "TEXT"},
        {"UserPwd", "TEXT"},
        {"LoginState", "INTEGER"},
        {"IsSave", "INTEGER"},
        {"LoginTime", "TEXT"}}},
      {"UserList",
       {{"ID", "INTEGER"},
        {"NickName", "TEXT"},
        {"picture", "TEXT"},
        {"UserLevel", "INTEGER"},
        {"Sex", "TEXT"},
        {"SignText", "TEXT"},
        {"Userprov", "TEXT"},
        {"UserCity", "TEXT"},
        {"UserEmail", "TEXT"},
        {"TelNumber", "TEXT"},
        {"Mobile", "TEXT"},
        {"RegistTime", "TEXT"},
        {"GroupID", "INTEGER"},
        {"Impede", "INTEGER"},
        {"age", "INTEGER"},
        {"Userid", "INTEGER"}}},
      {"GroupUser", {{"id", "INTEGER"}, {"Name", "TEXT"}, {"Userid", "INTEGER"}}},
      {"ReceUser", {{"userid", "INTEGER"}, {"ClientID", "INTEGER"}, {"Timer", "TEXT"}}},
      {"FindUsers",
       {{"UserID", "INTEGER"},
        {"LoginName", "TEXT"},
        {"Nickname", "TEXT"},
        {"Sex", "TEXT"},
        {"Age", "INTEGER"},
        {"UserProv", "TEXT"},
        {"UserCity", "TEXT"},
        {"state", "TEXT"},
        {"CanAddFriend", "INTEGER"},
        {"HaveVideoDevice", "INTEGER"},
        {"FindTime", "TEXT"},
        {"SearcherID", "INTEGER"}}},
      {"LeaveWord",
       {{"ID", "INTEGER"},
        {"LeWoText", "TEXT"},
        {"LeWoType", "INTEGER"},
        {"UserID", "INTEGER"},
        {"length", "INTEGER"}}},
      {"RelaRemark",
       {{"RelaID", "INTEGER"},
        {"UserID", "INTEGER"},
        {"RelaNickname", "TEXT"},
        {"Cooperate", "INTEGER"},
        {"Remark", "TEXT"},
        {"AddTime", "TEXT"},
        {"length", "INTEGER"}}},
      {"Messages", kMessageColumns},
      {"TempMessages", kMessageColumns},
      {"Automaticanswer",
       {{"ID", "INTEGER"}, {"UserID", "INTEGER"}, {"Issue", "TEXT"}, {"Answer", "TEXT"}}},
  };
  return kTables;
}

} // namespace

TEST_F(ClientDatabaseTest, FreshAppDirGetsAPrivateDatabaseWithTheTenTables) {
  // A permissive umask must not leak into the files' modes.
  mode_t old = umask(0);
  {
    Database db = OpenClientDatabase(appDir_);
    db.Exec("CREATE TABLE Probe (x INTEGER)"); // a write, so -wal and -shm exist
    EXPECT_EQ(db.JournalMode(), "wal");
    EXPECT_EQ(ModeOf(DbFile()), 0600u);
    // Looked at while db is still open, because the last connection to close normally removes both
    // files.
    for (const char *suffix : {"-wal", "-shm"}) {
      fs::path companion = DbFile();
      companion += suffix;
      ASSERT_TRUE(fs::exists(companion)) << companion;
      EXPECT_EQ(ModeOf(companion), 0600u) << companion;
    }
    for (const auto &[table, columns] : ExpectedTables()) {
      EXPECT_EQ(ColumnsOf(db, table), columns) << table;
    }
    // Exactly those ten, plus the version table (and our probe).
    Statement s = db.Prepare("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name "
                             "NOT LIKE 'sqlite_%' AND name NOT IN ('SchemaVersion', 'Probe')");
    ASSERT_TRUE(s.Step());
    EXPECT_EQ(s.ColumnInt64(0), 10);
    EXPECT_EQ(SchemaVersionOf(db), static_cast<int>(ClientMigrations().size()));
  }
  // The mask belongs to the whole process, so it is put back for the tests that follow.
  umask(old);
}

TEST_F(ClientDatabaseTest, OpeningAgainKeepsRowsAndAppliesNothingTwice) {
  {
    Database db = OpenClientDatabase(appDir_);
    Statement ins = db.Prepare("INSERT INTO LoginUsers (UserName, LoginState) VALUES (?, ?)");
    ins.Bind(1, "alice").Bind(2, 1).Execute();
  }
  // The first connection was closed with its block. These two are open together, and each is used
  // for one check: the version table through the second, the row through the first.
  Database db = OpenClientDatabase(appDir_);
  Database again = OpenClientDatabase(appDir_);
  Statement rows = again.Prepare("SELECT count(*) FROM SchemaVersion");
  ASSERT_TRUE(rows.Step());
  // One row per migration: neither opening recorded anything more.
  EXPECT_EQ(rows.ColumnInt64(0), static_cast<std::int64_t>(ClientMigrations().size()));
  Statement s = db.Prepare("SELECT LoginState FROM LoginUsers WHERE UserName = ?");
  s.Bind(1, "alice");
  ASSERT_TRUE(s.Step());
  EXPECT_EQ(s.ColumnInt64(0), 1);
}

TEST_F(ClientDatabaseTest, LaterMigrationsApplyOnTopOfAnOlderDatabase) {
  { OpenClientDatabase(appDir_); }
  // What a later change looks like: migration 2 appended to the list.
  std::vector<Migration> extended(ClientMigrations().begin(), ClientMigrations().end());
  // The number is the list's length plus one, which keeps the numbering free of gaps;
  // ApplyMigrations throws otherwise.
  extended.push_back(
      {static_cast<int>(extended.size()) + 1, "ALTER TABLE LeaveWord ADD COLUMN Extra TEXT"});
  // Opened directly, so that the migrations run here are those of the extended list passed below.
  Database db(DbFile());
  ApplyMigrations(db, extended);
  ApplyMigrations(db, extended); // a second run adds nothing (ALTER would fail)
  EXPECT_EQ(SchemaVersionOf(db), static_cast<int>(extended.size()));
  EXPECT_EQ(ColumnsOf(db, "LeaveWord").back().first, "Extra");
  // An older program opening the newer database leaves it alone.
  ApplyMigrations(db, ClientMigrations());
  // With n client migrations the database records n + 1, which is not below n, so ApplyMigrations
  // returned before it started a transaction.
  EXPECT_EQ(SchemaVersionOf(db), static_cast<int>(extended.size()));
}

TEST_F(ClientDatabaseTest, FailingMigrationLeavesTheOldVersion) {
  Database db(appDir_ / "other.db");
  // Step 2 creates B and then fails on A, which step 1 has made. The error thus comes after
  // finished work in both steps and in the middle of a string of two statements.
  const Migration bad[] = {{1, "CREATE TABLE A (x INTEGER)"},
                           {2, "CREATE TABLE B (y INTEGER); CREATE TABLE A (z INTEGER)"}};
  EXPECT_THROW(ApplyMigrations(db, bad), DatabaseError);
  // SchemaVersion is created inside the same transaction, so the rollback removes it as well, and
  // a database without it reads as 0.
  EXPECT_EQ(SchemaVersionOf(db), 0);
  EXPECT_TRUE(ColumnsOf(db, "A").empty()); // migration 1 was rolled back too
  EXPECT_TRUE(ColumnsOf(db, "B").empty());

  const Migration gap[] = {{1, "CREATE TABLE A (x INTEGER)"}, {3, "CREATE TABLE C (x INTEGER)"}};
  // The second entry should be 2 and is 3; the list is refused before any statement runs.
  EXPECT_THROW(ApplyMigrations(db, gap), std::logic_error);
}

TEST_F(ClientDatabaseTest, BoundTextIsStoredVerbatim) {
  Database db = OpenClientDatabase(appDir_);
  // Quotes, statement ends, comment marks, non-ASCII text and a NUL byte, which would change the
  // statement or cut the value short if text were pasted into SQL or passed without its length.
  // The last string gives its length, 8 + 1 + 3 = 12, because a construction from the literal
  // alone would stop at the NUL.
  const std::string hostile[] = {
      "Robert'); DROP TABLE Messages;--",
      "\"quoted\" 'single' ;;; -- comment /* block */",
      "中文 text with \\ backslash",
      std::string("embedded\0nul", 12),
  };
  Statement ins = db.Prepare(
      "INSERT INTO LeaveWord (LeWoText, LeWoType, UserID, length) VALUES (:text, 1, :user, :len)");
  for (const std::string &text : hostile) {
    ins.Bind(":text", text).Bind(":user", 7).Bind(":len", text.size());
    ins.Execute();
    // ID is not among the inserted columns; the lookup by it works because it takes the value of
    // the row id.
    std::int64_t id = db.LastInsertRowId();
    // SQLite refuses to bind to a statement that has been stepped and not reset, so this has to
    // come before the next round.
    ins.Reset();
    Statement get = db.Prepare("SELECT LeWoText, length FROM LeaveWord WHERE ID = ?");
    get.Bind(1, id);
    ASSERT_TRUE(get.Step());
    EXPECT_EQ(get.ColumnText(0), text);
    EXPECT_EQ(get.ColumnInt64(1), static_cast<std::int64_t>(text.size()));
  }
  EXPECT_EQ(ColumnsOf(db, "Messages").size(), 14u); // still there
}

TEST_F(ClientDatabaseTest, TwoConnectionsOpenAtOnceAndWorkSideBySide) {
  // Both create the file, switch to WAL and migrate at the same moment.
  for (int round = 0; round < 5; ++round) {
    // Each round starts without a file, so the creation itself is raced again and not just the
    // opening.
    fs::remove_all(appDir_ / "data");
    std::vector<std::thread> openers;
    // A thread whose opening fails leaves its -1, which the comparison after the joins reports
    // too. The vector keeps its size and each thread writes only its own element, so no lock is
    // needed.
    std::vector<int> versions(4, -1);
    for (int i = 0; i < 4; ++i) {
      openers.emplace_back([&, i] {
        // An exception that left the thread's function would end the whole test program, so a
        // database error is turned into a test failure here.
        try {
          Database db = OpenClientDatabase(appDir_);
          versions[i] = SchemaVersionOf(db);
        } catch (const DatabaseError &e) {
          ADD_FAILURE() << e.what();
        }
      });
    }
    for (auto &t : openers) {
      t.join();
    }
    for (int v : versions) {
      EXPECT_EQ(v, static_cast<int>(ClientMigrations().size()));
    }
  }

  // WAL: a reader in the middle of a read does not stop a writer, and keeps
  // seeing the rows as they were when it began.
  Database writer = OpenClientDatabase(appDir_);
  Database reader = OpenClientDatabase(appDir_);
  Statement add = writer.Prepare("INSERT INTO ReceUser (userid, ClientID, Timer) VALUES (?, 1, ?)");
  for (int i = 0; i < 3; ++i) {
    add.Bind(1, i).Bind(2, "2024-01-01T00:00:00").Execute();
    add.Reset();
  }
  Statement read = reader.Prepare("SELECT userid FROM ReceUser ORDER BY userid");
  ASSERT_TRUE(read.Step()); // read transaction open
  {
    Transaction tx(writer);
    add.Bind(1, 99).Execute();
    tx.Commit();
  }
  // The row already fetched counts as the first. The loop adds two more, 1 + 2 = 3, and the row
  // with userid 99, committed in the meantime, stays unseen.
  int seen = 1;
  while (read.Step()) {
    ++seen;
  }
  EXPECT_EQ(seen, 3);
  // Ends the read transaction; the next step starts a new one that sees the committed row, so the
  // count becomes 4. Without the reset the reader would hold on to its old view.
  read.Reset();
  seen = 0;
  while (read.Step()) {
    ++seen;
  }
  EXPECT_EQ(seen, 4);
}

TEST_F(ClientDatabaseTest, CorruptFileGivesDatabaseError) {
  // A database whose schema page is overwritten, and a file that never was a
  // database.
  { OpenClientDatabase(appDir_); } // the last close folds the WAL back in
  // Pages in a leftover log would take precedence over those in the main file and could hide the
  // damage done below.
  ASSERT_FALSE(fs::exists(fs::path(DbFile()) += "-wal"));
  const std::string garbage(3000, '\x5A');
  {
    // Opening for reading and writing keeps the existing content; an output stream alone would
    // empty the file, and the test would no longer be about an overwritten page.
    std::fstream f(DbFile(), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(100); // the schema table's page header follows the file header
    f.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }
  EXPECT_THROW(OpenClientDatabase(appDir_), DatabaseError);

  fs::remove(DbFile());
  {
    std::ofstream f(DbFile(), std::ios::binary);
    f << "This is not a database at all, just some text." << garbage;
  }
  try {
    OpenClientDatabase(appDir_);
    ADD_FAILURE() << "no error";
  } catch (const DatabaseError &e) {
    // The type alone is not enough here: SQLite's own message has to reach the caller, which is
    // why this case catches the error by hand.
    EXPECT_NE(std::string(e.what()).find("not a database"), std::string::npos) << e.what();
  }
}

TEST_F(ClientDatabaseTest, UnusableFolderGivesDatabaseError) {
  // "data" is a file, so the folder cannot be made.
  std::ofstream(appDir_ / "data") << "x";
  // The folder's failure arrives as the same exception type as SQLite's errors, so a caller has
  // one type to catch.
  EXPECT_THROW(OpenClientDatabase(appDir_), DatabaseError);
}

TEST_F(ClientDatabaseTest, MissingTablesAndIndexesAreCreatedAgainAtOpen) {
  {
    Database db = OpenClientDatabase(appDir_);
    db.Prepare("INSERT INTO LoginUsers (UserName, LoginState) VALUES ('alice', 1)").Execute();
    // The order matters: the two equal rows (5, 1) go in only once the unique index UserListKey is
    // gone. Dropping Messages also takes its index MessagesPeers along, which is checked below
    // without being named here.
    db.Exec("DROP TABLE Messages; DROP INDEX GroupUserKey; DROP INDEX UserListKey;"
            "INSERT INTO UserList (ID, Userid) VALUES (5, 1), (5, 1)");
  }
  Database db = OpenClientDatabase(appDir_);
  EXPECT_EQ(ColumnsOf(db, "Messages"), ExpectedTables().at("Messages"));
  auto hasIndex = [&db](const char *name) {
    Statement s = db.Prepare("SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = ?");
    s.Bind(1, std::string_view(name));
    return s.Step();
  };
  EXPECT_TRUE(hasIndex("MessagesPeers"));
  EXPECT_TRUE(hasIndex("GroupUserKey"));
  // A unique key over rows that repeat cannot be made; the open goes on.
  EXPECT_FALSE(hasIndex("UserListKey"));
  {
    Statement s = db.Prepare("SELECT count(*) FROM LoginUsers");
    ASSERT_TRUE(s.Step());
    EXPECT_EQ(s.ColumnInt64(0), 1);
  }
  // Nothing missing: nothing to do.
  EXPECT_TRUE(RestoreMissingClientTables(db).empty());
  // The list was empty just now although UserListKey is still absent, so it names restored tables
  // and not an index that could not be made. The call also works on a connection that is already
  // open.
  db.Exec("DROP TABLE TempMessages");
  EXPECT_EQ(RestoreMissingClientTables(db), std::vector<std::string>{"TempMessages"});
}

TEST_F(ClientDatabaseTest, ADamagedFileIsMovedAsideAndAFreshDatabaseOpens) {
  // A fixed time puts all damage of this test into the same second, so names built from the time
  // alone would collide in the last loop.
  const auto now = std::chrono::system_clock::from_time_t(1734400000);
  auto fill = [this] {
    fs::remove_all(appDir_ / "data");
    Database db = OpenClientDatabase(appDir_);
    Transaction tx(db);
    Statement ins = db.Prepare("INSERT INTO Messages (SenderID, Content) VALUES (1, ?)");
    // 400 rows of 500 bytes are about 200,000 bytes of text, enough for many pages, so that
    // halving the file cuts off pages in use. One transaction around them saves a commit per row.
    for (int i = 0; i < 400; ++i) {
      ins.Reset();
      ins.Bind(1, std::string(500, static_cast<char>('A' + i % 26))).Execute();
    }
    tx.Commit();
  };
  struct Case {
    const char *name;
    std::function<void()> damage;
  };
  const Case cases[] = {
      {"truncated",
       [&] {
         fill();
         // fill has closed its connection by now, so the rows are in the main file and not in a
         // log that could bring them back.
         fs::resize_file(DbFile(), fs::file_size(DbFile()) / 2);
       }},
      {"random bytes",
       [&] {
         fs::remove_all(appDir_ / "data");
         fs::create_directories(appDir_ / "data");
         std::string bytes(8192, '\0');
         // A fixed seed gives the same bytes in each run, so a failure can be repeated. The
         // arithmetic wraps at 32 bits, and the top byte is taken because the low bits of such a
         // generator repeat after a short period.
         std::uint32_t x = 12345;
         for (char &c : bytes) {
           x = x * 1103515245u + 12345u;
           c = static_cast<char>(x >> 24);
         }
         test::WriteFileBytes(DbFile(), bytes);
       }},
      {"schema page overwritten",
       [&] {
         fill();
         std::fstream f(DbFile(), std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(100);
         const std::string garbage(3000, '\x5A');
         f.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    c.damage();
    // Taken before the opening, to show afterwards that the damaged file was kept at its full size
    // under the new name.
    const auto damagedSize = fs::file_size(DbFile());
    // A log of the damaged file must not be read into the fresh one.
    test::WriteFileBytes(fs::path(DbFile()) += "-wal", "not a log");
    ClientDatabaseOpening opened = OpenClientDatabaseMovingDamaged(appDir_, now);
    ASSERT_FALSE(opened.MovedAside.empty());
    EXPECT_EQ(opened.MovedAside.parent_path(), DbFile().parent_path());
    // rfind with position 0 looks only at the start of the name, so a result of 0 means that it
    // begins with the prefix.
    EXPECT_EQ(opened.MovedAside.filename().string().rfind("Client.db.broken-", 0), 0u)
        << opened.MovedAside;
    EXPECT_EQ(fs::file_size(opened.MovedAside), damagedSize);
    const fs::path wal = fs::path(DbFile()) += "-wal";
    // The fresh database may have a log of its own under this name, so the file may exist; only
    // the planted content must be gone.
    EXPECT_FALSE(fs::exists(wal) && test::ReadFileBytes(wal) == "not a log");
    EXPECT_FALSE(opened.Damage.empty());
    for (const auto &[table, columns] : ExpectedTables()) {
      EXPECT_EQ(ColumnsOf(opened.Db, table), columns) << table;
    }
    Statement rows = opened.Db.Prepare("SELECT count(*) FROM Messages");
    ASSERT_TRUE(rows.Step());
    EXPECT_EQ(rows.ColumnInt64(0), 0);
  }
  // Each damage of the same second got a name of its own; a sound file
  // opens as it is.
  std::vector<std::string> names;
  for (const auto &entry : fs::directory_iterator(appDir_ / "data")) {
    const std::string name = entry.path().filename().string();
    // Companion files may carry the same "broken" name, so they are left out and the count is of
    // databases moved aside.
    if (name.find("broken") != std::string::npos && name.find("-wal") == std::string::npos &&
        name.find("-shm") == std::string::npos) {
      names.push_back(name);
    }
  }
  EXPECT_EQ(names.size(), 1u); // the data folder was emptied before each case
  EXPECT_TRUE(OpenClientDatabaseMovingDamaged(appDir_, now).MovedAside.empty());

  fs::path first;
  for (int i = 0; i < 2; ++i) {
    test::WriteFileBytes(DbFile(), std::string(4096, 'x'));
    ClientDatabaseOpening opened = OpenClientDatabaseMovingDamaged(appDir_, now);
    // In the first round this only shows that something was moved, as the path compared with is
    // empty. The second round has the same time and the first file still in place, so it needs a
    // different name; reusing the old one would overwrite the earlier copy.
    EXPECT_NE(opened.MovedAside, first);
    first = opened.MovedAside;
  }
}
