/*
 * Tests the SQLite wrapper against a real file in a temporary folder, and the time formatters
 * under fixed time zones. Each DatabaseTest case starts from a new file holding one empty table T,
 * then prepares, binds, steps and reads back. An executed statement is Reset before it is bound or
 * run again. The time test changes the process-wide TZ variable, so it puts the old state back at
 * its end.
 */
#include "shared/storage/database.h"
#include "shared/storage/iso_time.h"

#include "tests/support/temp_dir.h"
#include <cmath>
#include <cstdlib>

#include <gtest/gtest.h>

using namespace zarvelin;
namespace fs = std::filesystem;

namespace {

class DatabaseTest : public ::testing::Test {
protected:
  void SetUp() override {
    db_ = std::make_unique<Database>(dir_ / "t.db");
    db_->Exec("CREATE TABLE T (i INTEGER, r REAL, t TEXT, b BLOB)");
  }
  void TearDown() override { db_.reset(); }
  test::TempDir temp_{"zarvelin-db"};
  // Members are built in this order: dir_ refers into temp_, so temp_ must come first.
  const fs::path &dir_ = temp_.path();
  std::unique_ptr<Database> db_;
};

} // namespace

TEST_F(DatabaseTest, ValuesRoundTripThroughBindAndColumns) {
  Statement ins = db_->Prepare("INSERT INTO T (i, r, t, b) VALUES (?, ?, ?, ?)");
  const std::uint8_t blob[] = {0, 1, 0xFF, 0};
  // The integer is -(2^53 + 1), which a double cannot hold, so a detour through floating point
  // would change it. The blob starts and ends with zero bytes to show that its length does not
  // come from a terminator.
  ins.Bind(1, std::int64_t{-9007199254740993}).Bind(2, 2.5).Bind(3, "文本").BindBlob(4, blob);
  EXPECT_EQ(ins.Execute(), 1);
  ins.Reset();
  // A default string_view has a null data pointer, and SQLite binds a null pointer as NULL, so the
  // wrapper has to treat the empty blob specially.
  ins.Bind(1, true).Bind(2, nullptr).Bind(3, std::string()).BindBlob(4, std::string_view());
  ins.Execute();

  Statement s = db_->Prepare("SELECT i, r, t, b FROM T ORDER BY rowid");
  ASSERT_EQ(s.ColumnCount(), 4);
  EXPECT_EQ(s.ColumnName(2), "t");
  ASSERT_TRUE(s.Step());
  EXPECT_EQ(s.ColumnInt64(0), -9007199254740993);
  EXPECT_DOUBLE_EQ(s.ColumnDouble(1), 2.5);
  EXPECT_EQ(s.ColumnText(2), "文本");
  EXPECT_EQ(s.ColumnBlob(3), (std::vector<std::uint8_t>{0, 1, 0xFF, 0}));
  ASSERT_TRUE(s.Step());
  EXPECT_EQ(s.ColumnInt64(0), 1);
  EXPECT_TRUE(s.IsNull(1));
  EXPECT_FALSE(s.IsNull(2)); // empty text is not NULL
  EXPECT_EQ(s.ColumnText(2), "");
  EXPECT_FALSE(s.IsNull(3)); // nor is an empty blob
  EXPECT_TRUE(s.ColumnBlob(3).empty());
  EXPECT_FALSE(s.Step());
}

TEST_F(DatabaseTest, MisuseIsReportedAsDatabaseError) {
  EXPECT_THROW(db_->Prepare("SELEC nonsense"), DatabaseError);
  EXPECT_THROW(db_->Prepare("SELECT 1; DROP TABLE T"), DatabaseError);
  EXPECT_THROW(db_->Prepare("   "), DatabaseError);
  EXPECT_NO_THROW(db_->Prepare("SELECT 1 ;\n"));
  EXPECT_THROW(db_->Exec("CREATE TABLE T (x)"), DatabaseError);

  Statement s = db_->Prepare("SELECT i FROM T WHERE i = :i");
  EXPECT_THROW(s.Bind(2, 1), DatabaseError);       // no such parameter number
  EXPECT_THROW(s.Bind(":nope", 1), DatabaseError); // nor name
  // 2^63 is one more than the largest signed 64-bit integer; it must be refused, not wrapped to a
  // negative number.
  EXPECT_THROW(s.Bind(1, std::uint64_t{1} << 63), DatabaseError);
  s.Bind(":i", 5);
  EXPECT_THROW(s.ColumnInt64(0), DatabaseError); // before Step
  // T has no rows here, so the first Step already reports the end.
  EXPECT_FALSE(s.Step());
  EXPECT_THROW(s.ColumnText(0), DatabaseError); // after the last row

  Statement one = db_->Prepare("SELECT 1");
  ASSERT_TRUE(one.Step());
  EXPECT_THROW(one.ColumnInt64(1), DatabaseError);
  EXPECT_THROW(one.ColumnInt64(-1), DatabaseError);

  db_->Exec("CREATE TABLE U (k INTEGER PRIMARY KEY)");
  Statement dup = db_->Prepare("INSERT INTO U (k) VALUES (1)");
  dup.Execute();
  dup.Reset();
  try {
    dup.Execute();
    ADD_FAILURE() << "duplicate key accepted";
  } catch (const DatabaseError &e) {
    EXPECT_NE(std::string(e.what()).find("UNIQUE"), std::string::npos) << e.what();
    EXPECT_NE(e.Code(), 0);
  }
  // SQLite's own reset returns the failed step's error once more; Reset must not throw because of
  // it.
  dup.Reset(); // usable again after the error
}

TEST_F(DatabaseTest, TransactionRollsBackUnlessCommitted) {
  Statement ins = db_->Prepare("INSERT INTO T (i) VALUES (?)");
  {
    Transaction tx(*db_);
    ins.Bind(1, 1).Execute();
    ins.Reset();
  } // no commit
  {
    Transaction tx(*db_, Transaction::Mode::Deferred);
    ins.Bind(1, 2).Execute();
    ins.Reset();
    tx.Commit();
  }
  // Unwinding destroys tx before the handler runs, so row 3 must be gone by then.
  try {
    Transaction tx(*db_);
    ins.Bind(1, 3).Execute();
    throw std::runtime_error("failure in the middle");
  } catch (const std::runtime_error &) {
  }
  Statement s = db_->Prepare("SELECT group_concat(i) FROM T");
  ASSERT_TRUE(s.Step());
  // group_concat joins the surviving rows with commas, so a leaked row 1 would give "1,2".
  EXPECT_EQ(s.ColumnText(0), "2");
}

TEST_F(DatabaseTest, ExistingFileWithLooseModeIsMadePrivate) {
  fs::path p = dir_ / "loose.db";
  { Database first(p); }
  fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                         fs::perms::others_read);
  Database db(p);
  db.Exec("CREATE TABLE X (x)");
  // db is still open here: SQLite normally removes the -wal and -shm files when the last
  // connection closes.
  for (const char *suffix : {"", "-wal", "-shm"}) {
    fs::path f = p;
    f += suffix;
    EXPECT_EQ(fs::status(f).permissions(), fs::perms::owner_read | fs::perms::owner_write) << f;
  }
}

TEST_F(DatabaseTest, MissingFolderGivesDatabaseError) {
  EXPECT_THROW(Database(dir_ / "no" / "such" / "x.db"), DatabaseError);
}

TEST(IsoTime, FixedWidthLocalText) {
  const char *oldTz = std::getenv("TZ");
  // Copied because setenv may invalidate the pointer that getenv returned.
  std::string saved = oldTz != nullptr ? oldTz : "";
  setenv("TZ", "UTC", 1);
  tzset();
  auto t = std::chrono::system_clock::time_point(
      std::chrono::seconds(1700000000)); // 2023-11-14 22:13:20 UTC
  EXPECT_EQ(IsoDate(t), "2023-11-14");
  EXPECT_EQ(IsoDateTime(t), "2023-11-14T22:13:20");
  EXPECT_EQ(IsoDateTime(std::chrono::system_clock::time_point(std::chrono::seconds(0))),
            "1970-01-01T00:00:00");
  // Text order is time order.
  EXPECT_LT(IsoDateTime(t), IsoDateTime(t + std::chrono::hours(24 * 40)));
  // POSIX offsets count westward, so -8 means eight hours ahead of UTC: 22:13:20 becomes 06:13:20
  // on the next day.
  setenv("TZ", "CST-8", 1); // POSIX form: needs no zone files
  tzset();
  EXPECT_EQ(IsoDateTime(t), "2023-11-15T06:13:20"); // local time, no zone suffix
  // An unset TZ differs from an empty one, so each is restored in its own way.
  if (oldTz != nullptr) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}
