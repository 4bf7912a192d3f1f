/*
 * Checks the automatic answers' store against a real client database in a temporary folder. Rows
 * go in through the store, or through raw SQL where a test needs a state the store would not
 * write. The tests of writing read the table back past the store and compare rows of all owners,
 * so a change to an unrelated row shows up too.
 */
#include "shared/storage/auto_answer_store.h"

#include "shared/base/gbk.h"
#include "shared/base/hex_text.h"
#include "shared/storage/client_database.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <map>
#include <tuple>

namespace zarvelin {
namespace {

// ID -> (owner, Issue, Answer)
using Table = std::map<std::int32_t, std::tuple<std::int32_t, std::string, std::string>>;

class AutoAnswerStoreTest : public ::testing::Test {
protected:
  // Members are destroyed in reverse order: the store goes first, then its connection, and the
  // folder last, once no file in it is open.
  test::TempDir dir{"zarvelin-answers"};
  Database db = OpenClientDatabase(dir.path());
  TAutoAnswerStore store{db};

  Table Rows() {
    Table t;
    Statement st = db.Prepare("SELECT ID, UserID, Issue, Answer FROM Automaticanswer");
    while (st.Step()) {
      t[static_cast<std::int32_t>(st.ColumnInt64(0))] = {
          static_cast<std::int32_t>(st.ColumnInt64(1)), st.ColumnText(2), st.ColumnText(3)};
    }
    return t;
  }
  // Rows whose question and answer are both `hex`.
  void Seed(std::initializer_list<std::pair<std::int32_t, std::int32_t>> idOwner) {
    for (auto [id, owner] : idOwner) {
      // The leading zero makes an even number of digits for ids 1 to 9 only (3 gives "03"); 12
      // would give "012", which Upsert refuses.
      store.Upsert(id, owner, "0" + std::to_string(id), "0" + std::to_string(id));
    }
  }
};

TEST_F(AutoAnswerStoreTest, UpsertInsertsUpdatesAndMovesToTheNewOwner) {
  store.Upsert(1, 5, "c4e3", "babc");
  // Lower-case hex is stored in upper case.
  EXPECT_EQ(Rows(), (Table{{1, {5, "C4E3", "BABC"}}}));
  store.Upsert(1, 5, "C4E3BAC3", "");
  EXPECT_EQ(Rows(), (Table{{1, {5, "C4E3BAC3", ""}}}));
  store.Upsert(2, 7, "AA", "BB");
  // Another owner's id takes the new owner; no other row changes.
  store.Upsert(1, 6, "01", "02");
  EXPECT_EQ(Rows(), (Table{{1, {6, "01", "02"}}, {2, {7, "AA", "BB"}}}));
}

TEST_F(AutoAnswerStoreTest, BadHexIsRefusedAndNothingIsWritten) {
  store.Upsert(1, 5, "AA", "BB");
  // The limit itself is still accepted. The bad list below goes two digits over it, which keeps
  // the count even, so that the length alone is the reason for the refusal.
  const std::string longest(kMaxAutoAnswerHex, 'a');
  EXPECT_NO_THROW(store.Upsert(2, 5, longest, "00"));
  for (const std::string &bad : {std::string("ABC"), std::string("GG"), std::string("A "),
                                 std::string(kMaxAutoAnswerHex + 2, 'a'), std::string("%%")}) {
    SCOPED_TRACE(bad.substr(0, 8));
    // Id 1 exists and id 3 does not, so a bad question is tried on an update and a bad answer on
    // an insert.
    EXPECT_THROW(store.Upsert(1, 5, bad, "00"), AutoAnswerError);
    EXPECT_THROW(store.Upsert(3, 5, "00", bad), AutoAnswerError);
  }
  Table t = Rows();
  EXPECT_EQ(t.size(), 2u);
  EXPECT_EQ(t[1], std::make_tuple(5, std::string("AA"), std::string("BB")));
  EXPECT_EQ(std::get<1>(t[2]), std::string(kMaxAutoAnswerHex, 'A'));
}

TEST_F(AutoAnswerStoreTest, ReplaceOwnerRowsKeepsOtherOwners) {
  struct Case {
    const char *name;
    std::vector<TAutoAnswerRow> server;
    Table expected;
  };
  const std::vector<Case> cases = {
      {"server rows 2 and 4",
       {{2, "22", "2A"}, {4, "44", "4A"}},
       {{2, {5, "22", "2A"}}, {3, {6, "03", "03"}}, {4, {5, "44", "4A"}}}},
      {"no server rows", {}, {{3, {6, "03", "03"}}}},
      {"the same id twice: the second wins",
       {{2, "AA", "AB"}, {2, "BB", "BC"}},
       {{2, {5, "BB", "BC"}}, {3, {6, "03", "03"}}}},
      {"another owner's id moves to this owner", {{3, "33", "3A"}}, {{3, {5, "33", "3A"}}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    db.Exec("DELETE FROM Automaticanswer");
    // Owner 5 starts with rows 1 and 2, owner 6 with row 3. In the first case row 1 vanishes
    // because the server list lacks it, 2 is overwritten, 4 is added and 3 stays.
    Seed({{1, 5}, {2, 5}, {3, 6}});
    store.ReplaceOwnerRows(5, c.server);
    EXPECT_EQ(Rows(), c.expected);
  }
}

TEST_F(AutoAnswerStoreTest, AFailingReplaceLeavesTheTableAsItWas) {
  Seed({{1, 5}, {2, 5}, {3, 6}});
  const Table before = Rows();
  // The valid row comes first, so the test would notice if it were written before the one-digit
  // "4" is refused.
  const std::vector<TAutoAnswerRow> badHex = {{2, "22", "2A"}, {4, "4", "4A"}};
  EXPECT_THROW(store.ReplaceOwnerRows(5, badHex), AutoAnswerError);
  EXPECT_EQ(Rows(), before);

  // A database failure half way through rolls the delete back too.
  db.Exec("CREATE TRIGGER refuse_four BEFORE INSERT ON Automaticanswer WHEN NEW.ID = 4 "
          "BEGIN SELECT RAISE(ABORT, 'no four'); END");
  // Valid hex passes the store's check, so this failure comes from SQLite at row 4.
  const std::vector<TAutoAnswerRow> refused = {{2, "22", "2A"}, {4, "44", "4A"}};
  EXPECT_THROW(store.ReplaceOwnerRows(5, refused), DatabaseError);
  EXPECT_EQ(Rows(), before);
}

TEST_F(AutoAnswerStoreTest, DeleteRemovesOneId) {
  Seed({{1, 5}, {2, 5}});
  store.Delete(1);
  // Deleting an unknown id is no error.
  store.Delete(99);
  EXPECT_EQ(Rows(), (Table{{2, {5, "02", "02"}}}));
  EXPECT_EQ(store.OwnerRows(5).size(), 1u);
}

TEST_F(AutoAnswerStoreTest, FindAnswerTakesTheFirstOwnRowWhoseQuestionStartsWithTheText) {
  const auto hex = [](const char *utf8) { return BytesToHex(Utf8ToGbk(utf8)); };
  store.Upsert(7, 5, hex("你好吗"), hex("很好"));
  // Stored after row 7 but with the lower id: "你好" starts both questions, and row 3 answers. Row 1
  // is lower still but belongs to owner 6.
  store.Upsert(3, 5, hex("你好"), hex("您好，请问有什么可以帮您？"));
  store.Upsert(1, 6, hex("你好"), hex("别人的"));
  store.Upsert(9, 5, hex("价格"), hex("x"));
  EXPECT_EQ(store.FindAnswer(5, "你好"), std::optional<std::string>("您好，请问有什么可以帮您？"));
  EXPECT_EQ(store.FindAnswer(5, "你好吗"), std::optional<std::string>("很好"));
  EXPECT_EQ(store.FindAnswer(6, "你"), std::optional<std::string>("别人的"));
  EXPECT_EQ(store.FindAnswer(5, "再见"), std::nullopt);
  // An empty text would be the start of any question, yet it finds nothing.
  EXPECT_EQ(store.FindAnswer(5, ""), std::nullopt);
  // A lower-case row written by an older program is found as well.
  db.Exec("UPDATE Automaticanswer SET Issue = lower(Issue) WHERE ID = 9");
  EXPECT_EQ(store.FindAnswer(5, "价格"), std::optional<std::string>("x"));
}

TEST_F(AutoAnswerStoreTest, FindAnswerCutsLongAnswersOnACharacterAndSurvivesBadRows) {
  // 600 two-byte characters: 1200 bytes, cut to 512 characters.
  std::string text;
  for (int i = 0; i < 600; ++i) {
    text += "好";
  }
  // The one-byte "a" puts the two-byte characters at odd offsets: 1 + 511 * 2 = 1023, while a
  // plain cut at 1024 bytes would leave half a character.
  store.Upsert(1, 5, BytesToHex(Utf8ToGbk("长")), BytesToHex(Utf8ToGbk("a" + text)));
  const auto found = store.FindAnswer(5, "长");
  ASSERT_TRUE(found);
  EXPECT_EQ(Utf8ToGbk(*found).size(), 1023u); // "a" and 511 characters
  // Neither text that is not hex nor, further down, a missing table makes the lookup throw; both
  // count as no answer.
  db.Exec("UPDATE Automaticanswer SET Answer = 'XYZ'");
  EXPECT_EQ(store.FindAnswer(5, "长"), std::nullopt);
  db.Exec("DROP TABLE Automaticanswer");
  EXPECT_EQ(store.FindAnswer(5, "长"), std::nullopt);
}

} // namespace
} // namespace zarvelin
