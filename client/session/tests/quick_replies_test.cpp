/*
 * Checks the stored phrases of a user: how text is encoded for the LeaveWord table, and how
 * TLeaveWord loads, adds, edits and deletes rows. The first load for a user with neither rows nor
 * a mark in LeaveWord.ini inserts five defaults and sets the mark, which later keeps deleted
 * defaults from returning. The fixture gives each test a real database in its own folder. Its
 * helpers read and write rows and marks directly, so results are checked against what is stored
 * and not just against what TLeaveWord reports.
 */
#include "client/session/quick_replies.h"

#include "shared/base/gbk.h"
#include "shared/base/ini_file.h"
#include "shared/storage/client_database.h"

#include <gtest/gtest.h>
#include <unistd.h>

using namespace zarvelin;
namespace fs = std::filesystem;

namespace {

// A row as it lies in the table, with the text still in hex, so that encoding and length can be
// checked without the decoder.
struct StoredRow {
  std::string hex;
  std::int64_t type;
  std::int64_t user;
  std::int64_t length;
  friend bool operator==(const StoredRow &, const StoredRow &) = default;
};

class QuickRepliesTest : public ::testing::Test {
protected:
  void SetUp() override {
    // Process id and test name keep tests that run at the same time out of each other's folders.
    dir_ = fs::temp_directory_path() /
           ("zv_leaveword_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an aborted run with the same process id may have left; an old mark or row would
    // change the seeding.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    db_ = std::make_unique<Database>(OpenClientDatabase(dir_));
  }
  void TearDown() override {
    // The database is closed before its folder is removed.
    db_.reset();
    fs::remove_all(dir_);
  }

  std::vector<StoredRow> Rows(std::int64_t user) {
    std::vector<StoredRow> rows;
    // Ordering by ID makes the row added last come back last, which the tests rely on when they
    // look at back().
    Statement st = db_->Prepare(
        "SELECT LeWoText, LeWoType, UserID, length FROM LeaveWord WHERE UserID = ?1 ORDER BY ID");
    st.Bind(1, user);
    while (st.Step()) {
      rows.push_back({st.ColumnText(0), st.ColumnInt64(1), st.ColumnInt64(2), st.ColumnInt64(3)});
    }
    return rows;
  }
  // Goes around the encoder, so a test can store hex, kind and length that do not fit together.
  void InsertRaw(std::string_view hex, std::int64_t type, std::int64_t user, std::int64_t length) {
    Statement st = db_->Prepare(
        "INSERT INTO LeaveWord (LeWoText, LeWoType, UserID, length) VALUES (?1, ?2, ?3, ?4)");
    st.Bind(1, hex).Bind(2, type).Bind(3, user).Bind(4, length);
    st.Execute();
  }
  bool Marked(std::int32_t user) {
    // Opens the file anew on every call and so sees what was really written; a missing entry reads
    // as false.
    return IniFile(dir_ / "LeaveWord.ini").ReadBool("LeaveWord", std::to_string(user), false);
  }
  static std::vector<std::string> Texts(const std::vector<TPhrase> &phrases) {
    std::vector<std::string> texts;
    for (const TPhrase &p : phrases) {
      texts.push_back(p.Text);
    }
    return texts;
  }

  fs::path dir_;
  std::unique_ptr<Database> db_;
};

// Compared as a whole list, so the order counts as well as the texts.
const std::vector<std::string> kDefaults = {"你好!", "最近一切可好", "很高兴认识你",
                                            "非常感谢您的支持", "希望有机会合作"};

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += s;
  }
  return out;
}

} // namespace

// Length counts GBK bytes, not characters or hex digits: 你好! is 2 + 2 + 1 = 5 bytes and ten
// digits. In the mixed case, 1 + 100 * 2 = 201 bytes is over the limit of 200. A cut at 200 would
// split the last 你, so 99 of them stay and the length is 1 + 99 * 2 = 199.
TEST(LeaveWordTextTest, EncodesAsUpperCaseHexOfGbkWithByteCount) {
  struct Case {
    std::string text;
    std::string hex;
    std::int32_t length;
  } cases[] = {
      {"你好!", "C4E3BAC321", 5},
      {"", "", 0},
      {"a;'\"", "613B2722", 4},
      {Repeat("x", 200), Repeat("78", 200), 200},
      // 201 bytes: cut to 200 on a character boundary.
      {"a" + Repeat("你", 100), "61" + Repeat("C4E3", 99), 199},
      {Repeat("x", 201), Repeat("78", 200), 200},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    const TStoredText stored = EncodeLeaveWordText(c.text);
    EXPECT_EQ(stored.Hex, c.hex);
    EXPECT_EQ(stored.Length, c.length);
  }
}

// The stored length is a wish, bounded by the bytes present and by 200. Length 3 of C4E3BAC321
// ends on BA, the first half of 好, which is dropped. Hex that cannot be read gives an empty text,
// not an error.
TEST(LeaveWordTextTest, DecodesTheStoredLengthWithinBounds) {
  struct Case {
    std::string hex;
    std::int64_t length;
    std::string text;
  } cases[] = {
      {"C4E3BAC321", 5, "你好!"},
      {"c4e3bac321", 5, "你好!"},
      {"C4E3BAC321", 2, "你"},
      {"C4E3BAC321", 3, "你"},     // no half character
      {"C4E3BAC321", 99, "你好!"}, // no more than the hex holds
      {"C4E3BAC321", 0, ""},
      {"C4E3BAC321", -4, ""},
      {"C4E3BAC32", 5, ""}, // odd digit count
      {"ZZ", 1, ""},
      {"", 10, ""},
      {Repeat("41", 250), 250, Repeat("A", 200)}, // at most 200 bytes
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::Message() << c.hex.substr(0, 12) << " / " << c.length);
    EXPECT_EQ(DecodeLeaveWordText(c.hex, c.length), c.text);
  }
}

TEST_F(QuickRepliesTest, NewUserGetsTheFiveDefaultsOnceAndIsMarked) {
  TLeaveWord words(*db_, dir_, 1001);
  const std::vector<TPhrase> loaded = words.LoadForUser(1001);
  EXPECT_EQ(Texts(loaded), kDefaults);
  for (const TPhrase &p : loaded) {
    EXPECT_EQ(p.LeWoType, kQuickReply);
    EXPECT_EQ(words.GetText(p.ID), p.Text);
  }
  const std::vector<StoredRow> rows = Rows(1001);
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0], (StoredRow{"C4E3BAC321", 1, 1001, 5}));
  // The last default has seven characters of two bytes each.
  EXPECT_EQ(rows[4].length, 14);
  EXPECT_TRUE(Marked(1001));

  // A second load, and a load on a fresh connection, add nothing.
  EXPECT_EQ(words.LoadForUser(1001), loaded);
  // The Database that words was built on is destroyed here, so from now on only again may be used.
  db_ = std::make_unique<Database>(OpenClientDatabase(dir_));
  TLeaveWord again(*db_, dir_, 1001);
  EXPECT_EQ(again.LoadForUser(1001), loaded);
  EXPECT_EQ(Rows(1001).size(), 5u);
}

TEST_F(QuickRepliesTest, DeletedDefaultsStayDeletedAndEachUserHasHisOwn) {
  {
    TLeaveWord words(*db_, dir_, 1001);
    for (const TPhrase &p : words.LoadForUser(1001)) {
      EXPECT_TRUE(words.Delete(p.ID));
    }
    // There are no rows now, just as for a new user; the mark alone prevents a new seeding.
    EXPECT_TRUE(words.LoadForUser(1001).empty());
    EXPECT_TRUE(words.LoadForUser(1001).empty());
    EXPECT_TRUE(Rows(1001).empty());
  }
  TLeaveWord other(*db_, dir_, 2002);
  EXPECT_EQ(Texts(other.LoadForUser(2002)), kDefaults);
  EXPECT_TRUE(Marked(1001));
  EXPECT_TRUE(Marked(2002));
  EXPECT_TRUE(Rows(1001).empty());
  const std::string ini = [&] {
    IniFile f(dir_ / "LeaveWord.ini");
    return f.ReadString("LeaveWord", "1001", "") + "," + f.ReadString("LeaveWord", "2002", "");
  }();
  // The mark is the value 1 under the user's id, one entry per user in a shared section.
  EXPECT_EQ(ini, "1,1");
}

TEST_F(QuickRepliesTest, UserWithRowsButNoMarkIsNotSeeded) {
  InsertRaw(EncodeLeaveWordText("自己的").Hex, kAutoReply, 1001, 6);
  TLeaveWord words(*db_, dir_, 1001);
  const std::vector<TPhrase> loaded = words.LoadForUser(1001);
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].Text, "自己的");
  EXPECT_EQ(loaded[0].LeWoType, kAutoReply);
  // Existing rows are enough to prevent seeding, and the load does not set the mark afterwards.
  EXPECT_FALSE(Marked(1001));
}

TEST_F(QuickRepliesTest, AddEditDeleteAndKinds) {
  TLeaveWord words(*db_, dir_, 1001);
  words.LoadForUser(1001); // seeds
  // The quote and the SQL behind it must be stored as plain text; the reads below show the table
  // still there and the phrase unchanged.
  const auto quick = words.Add("晚上好'); DROP TABLE LeaveWord; --", kQuickReply);
  const auto automatic = words.Add("我现在不在，稍后回复", kAutoReply);
  ASSERT_TRUE(quick && automatic);
  EXPECT_NE(*quick, *automatic);
  EXPECT_EQ(words.GetText(*quick), "晚上好'); DROP TABLE LeaveWord; --");

  std::vector<std::string> expectedQuick = kDefaults;
  expectedQuick.push_back("晚上好'); DROP TABLE LeaveWord; --");
  EXPECT_EQ(Texts(words.LoadForUser(1001, kQuickReply)), expectedQuick);
  const std::vector<TPhrase> autos = words.LoadForUser(1001, kAutoReply);
  ASSERT_EQ(autos.size(), 1u);
  EXPECT_EQ(autos[0], (TPhrase{*automatic, "我现在不在，稍后回复", kAutoReply}));
  // Five defaults and the two added phrases. Without a kind, the load returns both kinds.
  EXPECT_EQ(words.LoadForUser(1001).size(), 7u);

  // Edit replaces text and length in place; an over-long text is cut.
  EXPECT_TRUE(words.Edit(*automatic, "马上回来"));
  EXPECT_EQ(words.GetText(*automatic), "马上回来");
  // The automatic phrase was added last and keeps its place when edited, so it is still the last
  // row. Four characters make 8 bytes.
  EXPECT_EQ(Rows(1001).back(), (StoredRow{"C2EDC9CFBBD8C0B4", kAutoReply, 1001, 8}));
  // 150 characters are 300 bytes; the limit of 200 leaves 100 characters.
  EXPECT_TRUE(words.Edit(*automatic, Repeat("长", 150)));
  EXPECT_EQ(words.GetText(*automatic), Repeat("长", 100));
  EXPECT_EQ(Rows(1001).back().length, 200);

  // Delete removes exactly one row; a second delete finds nothing.
  EXPECT_TRUE(words.Delete(*quick));
  EXPECT_FALSE(words.Delete(*quick));
  EXPECT_EQ(words.GetText(*quick), "");
  // Editing a deleted phrase fails and does not create it again.
  EXPECT_FALSE(words.Edit(*quick, "x"));
  EXPECT_EQ(Texts(words.LoadForUser(1001, kQuickReply)), kDefaults);
  EXPECT_EQ(words.LoadForUser(1001).size(), 6u);
}

TEST_F(QuickRepliesTest, RowsOfAnotherUserAreOutOfReach) {
  // Both objects work on the same table, so an id from one names a real row for the other. What
  // keeps them apart is the user each was built for.
  TLeaveWord alice(*db_, dir_, 1001);
  TLeaveWord bob(*db_, dir_, 2002);
  const auto id = alice.Add("只给我看", kAutoReply);
  ASSERT_TRUE(id);
  EXPECT_EQ(bob.GetText(*id), "");
  EXPECT_FALSE(bob.Edit(*id, "改了"));
  EXPECT_FALSE(bob.Delete(*id));
  EXPECT_EQ(alice.GetText(*id), "只给我看");
  // Add stores under the own user whichever list is shown.
  EXPECT_TRUE(bob.Add("鲍勃的", kQuickReply));
  // Neither user was loaded, so no defaults were added and each has just the one row.
  EXPECT_EQ(Rows(2002).size(), 1u);
  EXPECT_EQ(Rows(1001).size(), 1u);
}

TEST_F(QuickRepliesTest, DamagedRowsDecodeWithinTheirBounds) {
  InsertRaw("C4E3BAC321", kQuickReply, 1001, 500); // length beyond the text
  InsertRaw("NOTHEX", kQuickReply, 1001, 3);
  InsertRaw(Repeat("42", 300), kQuickReply, 1001, 300);
  InsertRaw("41", 7, 1001, 1); // an unknown kind is kept as it is
  TLeaveWord words(*db_, dir_, 1001);
  const std::vector<TPhrase> loaded = words.LoadForUser(1001);
  // A row that cannot be decoded stays in the list with an empty text, so its id can still be used
  // to edit or delete it.
  ASSERT_EQ(loaded.size(), 4u);
  EXPECT_EQ(loaded[0].Text, "你好!");
  EXPECT_EQ(loaded[1].Text, "");
  EXPECT_EQ(loaded[2].Text, Repeat("B", 200));
  EXPECT_EQ(loaded[3].LeWoType, 7);
  EXPECT_EQ(words.GetText(loaded[2].ID), Repeat("B", 200));
}

TEST_F(QuickRepliesTest, DatabaseErrorsAreSwallowedAndSeedNothing) {
  // With the table gone, every call must give its empty or false result instead of throwing.
  db_->Exec("DROP TABLE LeaveWord");
  TLeaveWord words(*db_, dir_, 1001);
  EXPECT_TRUE(words.LoadForUser(1001).empty());
  EXPECT_FALSE(words.Add("x", kQuickReply).has_value());
  EXPECT_FALSE(words.Edit(1, "x"));
  EXPECT_FALSE(words.Delete(1));
  EXPECT_EQ(words.GetText(1), "");
  // No mark after a failed load; otherwise the user would never get the defaults.
  EXPECT_FALSE(Marked(1001));
}

TEST_F(QuickRepliesTest, FailedSeedingLeavesNoPartialDefaultsAndTriesAgain) {
  // A trigger makes the third insert fail part-way through the defaults.
  db_->Exec("CREATE TRIGGER fail_third BEFORE INSERT ON LeaveWord "
            "WHEN (SELECT count(*) FROM LeaveWord) >= 2 "
            "BEGIN SELECT RAISE(ABORT, 'disk full'); END;");
  TLeaveWord words(*db_, dir_, 1001);
  EXPECT_TRUE(words.LoadForUser(1001).empty());
  EXPECT_TRUE(Rows(1001).empty());
  EXPECT_FALSE(Marked(1001));

  db_->Exec("DROP TRIGGER fail_third");
  // With neither rows nor mark left behind, the same object seeds again on its next load.
  EXPECT_EQ(Texts(words.LoadForUser(1001)), kDefaults);
  EXPECT_TRUE(Marked(1001));
}
