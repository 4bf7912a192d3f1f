/*
 * Checks that chat messages are stored as rows of hex text, in order, whatever state the database
 * is in. A saved row is written later by the archive's worker, so a test first lets the worker
 * catch up, through Settle(), a question to the worker or PumpUntil(), and then compares the
 * table. The failure tests hold SQLite's write lock from a second connection, or give the writer a
 * read-only connection through FailingArchive, and look at what the caller, the user and the
 * waiting rows get to see. The last tests need no database: they decode damaged rows and read time
 * texts.
 */
#include "client/chat/archive_store.h"

#include "archive_support.h"
#include "client/chat/archive_time.h"
#include "shared/base/gbk.h"

#include <QApplication>
#include <QMessageBox>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

using namespace zarvelin;
using namespace zarvelin::archive_test;

// The first message box of a process makes fontconfig fill caches it never
// frees. Weak, so that another test file of this program may name its own.
extern "C" __attribute__((weak)) const char *__lsan_default_suppressions() {
  return "leak:libfontconfig.so\n";
}

namespace {

std::vector<ArchivedMessage> AllRows(ArchiveFixture &f) {
  // Read straight from the table, not through the archive's own queries,
  // once the worker has answered a job handed to it after the rows.
  Settle(f.Archive);
  // The column numbers below follow the SELECT list, from 0 for msgID to 13 for Room; a column
  // added in the middle shifts those after it. Ordering by msgID lets the tests index the rows in
  // the order they were written.
  std::vector<ArchivedMessage> rows;
  Statement raw = f.Db.Prepare("SELECT msgID, SendTime, SenderID, ReceiverID, Content, Length, "
                               "FontName, FontColor, FonrSize, Bold, Italic, Underline, StrikeOut, "
                               "Room FROM Messages ORDER BY msgID");
  while (raw.Step()) {
    ArchivedMessage r;
    r.MsgId = raw.ColumnInt64(0);
    r.SendTime = raw.ColumnText(1);
    r.SenderId = static_cast<std::int32_t>(raw.ColumnInt64(2));
    r.ReceiverId = static_cast<std::int32_t>(raw.ColumnInt64(3));
    r.Content = raw.ColumnText(4);
    r.Length = static_cast<std::int32_t>(raw.ColumnInt64(5));
    r.FontName = raw.ColumnText(6);
    r.FontColor = static_cast<std::int32_t>(raw.ColumnInt64(7));
    r.FontSize = static_cast<std::int32_t>(raw.ColumnInt64(8));
    r.Bold = raw.ColumnInt64(9) != 0;
    r.Italic = raw.ColumnInt64(10) != 0;
    r.Underline = raw.ColumnInt64(11) != 0;
    r.StrikeOut = raw.ColumnInt64(12) != 0;
    r.Room = raw.ColumnText(13);
    rows.push_back(r);
  }
  return rows;
}

TEST(MessageArchive, OneRowPerOtherMemberOfAThreeMemberConversation) {
  ArchiveFixture f;
  // A (1) writes to {A, B, C}: the sender archives once per other member.
  TChatMessage m = Message(1, {1, 2, 3}, "abc", "2024-05-03 14:05:09");
  // ReceiverId is set anew for each call while Members stays whole, so both rows carry the same
  // Room.
  for (std::int32_t member : m.Members.Ids()) {
    if (member != 1) {
      m.ReceiverId = member;
      ASSERT_TRUE(f.Archive.SaveChatMessage(m));
    }
  }
  const auto rows = AllRows(f);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].ReceiverId, 2);
  EXPECT_EQ(rows[1].ReceiverId, 3);
  for (const ArchivedMessage &r : rows) {
    EXPECT_EQ(r.SenderId, 1);
    // Room holds the member ids in reverse order, each followed by a comma. It is not a sort:
    // {1002, 1001} gives "1001,1002," in the next test.
    EXPECT_EQ(r.Room, "3,2,1,");
    EXPECT_EQ(r.SendTime, "2024-05-03T14:05:09");
    // 3 plain bytes enciphered to 8: 16 digits ending in ten zeros.
    EXPECT_EQ(r.Length, 3);
    EXPECT_EQ(r.Content, "6162630000000000");
    EXPECT_EQ(ArchivedPlainGbk(r), "abc");
    EXPECT_EQ(r.FontName, "宋体");
    EXPECT_EQ(r.FontColor, 0x0080FF);
    EXPECT_EQ(r.FontSize, 10);
    EXPECT_TRUE(r.Italic);
    EXPECT_FALSE(r.Bold || r.Underline || r.StrikeOut);
  }
  EXPECT_LT(rows[0].MsgId, rows[1].MsgId);
}

TEST(MessageArchive, ChineseTextRoundTripsThroughHex) {
  ArchiveFixture f;
  TChatMessage m = Message(1002, {1002, 1001}, "你好，世界", "2024-05-03 14:05:09");
  m.ReceiverId = 1001;
  ASSERT_TRUE(f.Archive.SaveChatMessage(m));
  const auto rows = AllRows(f);
  ASSERT_EQ(rows.size(), 1u);
  // 10 GBK bytes, enciphered to 16: "00" pairs up to 32 digits.
  EXPECT_EQ(rows[0].Length, 10);
  // Five characters of two bytes each make 20 digits; filling up to 16 bytes adds six zero bytes,
  // or twelve zeros. Length keeps the 10, which tells the text from the filling.
  EXPECT_EQ(rows[0].Content, "C4E3BAC3A3ACCAC0BDE7000000000000");
  EXPECT_EQ(GbkToUtf8(ArchivedPlainGbk(rows[0])), "你好，世界");
  EXPECT_EQ(rows[0].Room, "1001,1002,");

  // The longest text: 2538 bytes, 2544 cipher bytes, 5088 digits.
  TChatMessage longest = Message(1, {1, 2}, std::string(3000, 'z'), "2024-05-03 14:05:09");
  longest.ReceiverId = 2;
  ASSERT_TRUE(f.Archive.SaveChatMessage(longest));
  const auto after = AllRows(f);
  // Of the 3000 letters 2538 are kept. The next multiple of 8 is 318 * 8 = 2544 bytes, at two
  // digits each 5088. Index 1, because the Chinese row is still in the table.
  EXPECT_EQ(after[1].Length, 2538);
  EXPECT_EQ(after[1].Content.size(), 5088u);
  EXPECT_EQ(ArchivedPlainGbk(after[1]), std::string(2538, 'z'));
}

TEST(MessageArchive, ValuesAreBoundNeverSpliced) {
  ArchiveFixture f;
  TChatMessage m = Message(1, {1, 2}, "x'); DELETE FROM Messages; --", "2024-05-03 14:05:09");
  m.FontName = "A'\"; DROP TABLE";
  m.ReceiverId = 2;
  ASSERT_TRUE(f.Archive.SaveChatMessage(m));
  // The second save proves that the first one neither emptied nor dropped the table: a value
  // pasted into the SQL text would have ended its string at the quote and run the rest as a
  // statement.
  ASSERT_TRUE(f.Archive.SaveChatMessage(m));
  const auto rows = AllRows(f);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].FontName, "A'\"; DROP TABLE");
  EXPECT_EQ(ArchivedPlainGbk(rows[1]), "x'); DELETE FROM Messages; --");
}

TEST(MessageArchive, AnUnreadableTimeIsStillArchivedAtTheLocalTime) {
  ArchiveFixture f;
  // A fixed clock makes the substitute time predictable. The four texts are empty, no date at all,
  // a date with the year last, and a month 13.
  f.Now = LocalTime(2024, 6, 15, 9, 30, 5);
  for (std::string_view when : {"", "garbage", "03/05/2024 14:05", "2024-13-01 10:00:00"}) {
    TChatMessage m = Message(1, {1, 2}, "hi", when);
    m.ReceiverId = 2;
    ASSERT_TRUE(f.Archive.SaveChatMessage(m)) << when;
  }
  for (const ArchivedMessage &r : AllRows(f)) {
    EXPECT_EQ(r.SendTime, "2024-06-15T09:30:05");
  }
}

TEST(MessageArchive, RefusedRecordsAreNotStored) {
  ArchiveFixture f;
  TChatMessage m = Message(1, {1, 2}, "hi", "2024-05-03 14:05:09");
  // One more than the 30 members that the next test archives. The refusal is SaveChatMessage's
  // direct answer, so there is no queued row to wait for before counting.
  m.Members.Count = 31;
  EXPECT_FALSE(f.Archive.SaveChatMessage(m));
  EXPECT_EQ(f.Count("SELECT COUNT(*) FROM Messages"), 0);
}

// Another program holds the write lock for 3 s while a message to 29
// members is archived: every call returns at once, the rows wait in order
// and are all there once the lock is gone.
TEST(MessageArchive, ALockedDatabaseDelaysTheRowsButNeverTheCaller) {
  ArchiveFixture f;
  std::atomic<bool> held{false};
  std::atomic<bool> released{false};
  std::thread holder([&] {
    Database other(ClientDatabaseFile(f.Folder.Path()));
    // BEGIN IMMEDIATE takes SQLite's write lock at once; a plain BEGIN would take it with the
    // first write.
    other.Exec("BEGIN IMMEDIATE");
    held = true;
    std::this_thread::sleep_for(std::chrono::seconds(3));
    // Set before the ROLLBACK, so as long as the flag reads false the lock is certainly still
    // held. The other order would leave a moment in which it is free and the flag still false.
    released = true;
    other.Exec("ROLLBACK");
  });
  // The saves must not start before the lock is taken, or some rows could be written straight
  // away.
  while (!held) {
    std::this_thread::yield();
  }
  std::vector<std::int32_t> ids;
  for (std::int32_t id = 1; id <= 30; ++id) {
    ids.push_back(id);
  }
  TChatMessage m = Message(1, {1, 2}, "to everyone", "2024-05-03 14:05:09");
  m.Members = *MakeChatMembers(ids);
  for (std::int32_t member : ids) {
    if (member != 1) {
      m.ReceiverId = member;
      EXPECT_TRUE(f.Archive.SaveChatMessage(m));
    }
  }
  // Every call came back while the other program still held its lock.
  EXPECT_FALSE(released);
  // 30 members less the sender, with no row written yet.
  EXPECT_EQ(f.Archive.UnsavedRows(), 29u);
  holder.join();
  const auto rows = AllRows(f);
  ASSERT_EQ(rows.size(), 29u);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Member 1 was skipped, so row 0 went to member 2 and row 28 to member 30.
    EXPECT_EQ(rows[i].ReceiverId, static_cast<std::int32_t>(i) + 2);
    EXPECT_EQ(ArchivedPlainGbk(rows[i]), "to everyone");
  }
  EXPECT_EQ(f.Archive.UnsavedRows(), 0u);
  // The client's archive lock is free again.
  EXPECT_TRUE(f.Lock.try_lock());
  f.Lock.unlock();
}

// The destruction writes what still waits, once the lock is released.
TEST(MessageArchive, TheEndWritesTheRowsStillWaiting) {
  ArchiveFixture f;
  Database other(ClientDatabaseFile(f.Folder.Path()));
  other.Exec("BEGIN IMMEDIATE");
  // Declared outside the block, because the thread has to run on while the archive's destructor
  // waits at the closing brace, and is joined after it.
  std::thread releaser;
  {
    MessageArchive archive(f.Db, f.Lock);
    for (std::int32_t to : {2, 3, 4}) {
      TChatMessage m = Message(1, {1, to}, "bye", "2024-05-03 14:05:09");
      m.ReceiverId = to;
      ASSERT_TRUE(archive.SaveChatMessage(m));
    }
    releaser = std::thread([&] {
      // Long enough that the destructor normally starts while the lock is held. It has to wait for
      // the ROLLBACK and then write the three rows.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      other.Exec("ROLLBACK");
    });
  }
  releaser.join();
  // Counted without Settle(): once the destructor has returned, the rows have to be in the table.
  EXPECT_EQ(f.Count("SELECT COUNT(*) FROM Messages"), 3);
}

namespace {

// Runs the UI thread's events until `done` (at most 30 s).
template <class P> bool PumpUntil(P done) {
  // Taken from the steady clock, which a change of the system time does not move.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    // Failures and answers come to this thread through Qt's event loop, so a loop that just slept
    // would wait in vain.
    QCoreApplication::processEvents();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // One more round delivers what was queued while `done` turned true, such as a second failure
  // report that a test wants to rule out.
  QCoreApplication::processEvents();
  return true;
}

// An archive whose writer's connection is read-only while `ReadOnly` is set
// (the test runs as any user, so file modes cannot make it so) and whose
// failures are collected.
struct FailingArchive {
  // Members are destroyed in reverse order. Archive comes last and so ends first, while the flags,
  // the list and the fixture that its callbacks reach through `this` still exist.
  ArchiveFixture F;
  std::atomic<bool> ReadOnly{true};
  std::atomic<int> Opens{0};
  std::vector<ArchiveWriteFailure> Failures;
  std::unique_ptr<MessageArchive> Archive;

  explicit FailingArchive(bool withHook = true, std::size_t maxBytes = 64u << 20) {
    MessageArchiveOptions o;
    // Without the hook the archive falls back to its message box, which one test looks for.
    if (withHook) {
      o.OnWriteFailure = [this](const ArchiveWriteFailure &e) { Failures.push_back(e); };
    }
    o.OpenWriter = [this](const std::filesystem::path &file) {
      // Counts how often the writer opens its connection. With ReadOnly set it opens again after
      // failing, so the tests take a rising count as proof of further attempts.
      ++Opens;
      Database db(file);
      // Looked at when a connection is opened, so a change of ReadOnly takes effect with the next
      // one. Under query_only SQLite refuses writes on the connection but still answers reads.
      if (ReadOnly) {
        db.Exec("PRAGMA query_only = 1");
      }
      return db;
    };
    // Short, so that many attempts fit into a test.
    o.RetryPause = std::chrono::milliseconds(5);
    o.MaxUnsavedBytes = maxBytes;
    Archive = std::make_unique<MessageArchive>(
        F.Db, F.Lock, std::string(kDefaultStringCipherKey), [this] { return F.Now; }, std::move(o));
  }
  // Expects the row to be accepted; the test about refused rows calls SaveChatMessage itself.
  void Save(std::int32_t to, std::string_view text) {
    TChatMessage m = Message(1, {1, to}, text, "2024-05-03 14:05:09");
    m.ReceiverId = to;
    EXPECT_TRUE(Archive->SaveChatMessage(m));
  }
  // The rows written, counted on the worker.
  std::int64_t Rows() {
    return AskArchive<std::int64_t>(*Archive, [](ArchiveReader &reader) {
      Statement st = reader.Db().Prepare("SELECT COUNT(*) FROM Messages");
      st.Step();
      return st.ColumnInt64(0);
    });
  }
  std::vector<ArchivedMessage> Conversation(std::int32_t own, std::int32_t peer) {
    return AskArchive<std::vector<ArchivedMessage>>(*Archive, [own, peer](ArchiveReader &reader) {
      // From the first row on, at most 100 rows.
      return reader.ReadRows(reader.OpenConversation(own, peer), 0, 100);
    });
  }
};

} // namespace

TEST(MessageArchive, AReadOnlyDatabaseIsToldOnceAndItsRowsAreKept) {
  FailingArchive a;
  for (int i = 0; i < 5; ++i) {
    a.Save(2, "kept " + std::to_string(i));
  }
  ASSERT_TRUE(PumpUntil([&] { return !a.Failures.empty(); }));
  // Many more attempts fail; the user hears of it once.
  ASSERT_TRUE(PumpUntil([&] { return a.Opens > 6; }));
  a.Save(3, "later");
  // Counts from here, so that the three further openings come after the new row was handed over: a
  // new row must not bring a second report either.
  const int opens = a.Opens;
  ASSERT_TRUE(PumpUntil([&] { return a.Opens > opens + 3; }));
  ASSERT_EQ(a.Failures.size(), 1u);
  EXPECT_EQ(a.Failures[0].What, ArchiveWriteFailure::Cause::ReadOnly);
  EXPECT_EQ(a.Failures[0].UnsavedRows, 5u);
  // rfind with position 0 looks at the start alone, so this tests the prefix. The word "readonly"
  // below comes from SQLite's own error text.
  EXPECT_EQ(a.Failures[0].Text().rfind("聊天记录保存失败：", 0), 0u) << a.Failures[0].Text();
  EXPECT_NE(a.Failures[0].Text().find("readonly"), std::string::npos) << a.Failures[0].Text();
  // Jobs go on meanwhile: the count answers while the rows wait.
  EXPECT_EQ(a.Rows(), 0);
  // Five rows to contact 2 and one to contact 3.
  EXPECT_EQ(a.Archive->UnsavedRows(), 6u);

  // Writable again: the kept rows follow in their order.
  a.ReadOnly = false;
  ASSERT_TRUE(PumpUntil([&] { return a.Rows() == 6; }));
  EXPECT_EQ(a.Archive->UnsavedRows(), 0u);
  const auto rows = a.Conversation(1, 2);
  // The sixth row belongs to the conversation with contact 3.
  ASSERT_EQ(rows.size(), 5u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(ArchivedPlainGbk(rows[i]), "kept " + std::to_string(i));
  }
  EXPECT_EQ(a.Rows(), 6);
}

TEST(MessageArchive, WithoutAHookTheFailureShowsAsOneMessageBox) {
  FailingArchive a(false);
  auto boxes = [] {
    std::vector<QMessageBox *> out;
    for (QWidget *w : QApplication::topLevelWidgets()) {
      if (auto *box = qobject_cast<QMessageBox *>(w)) {
        out.push_back(box);
      }
    }
    return out;
  };
  // Boxes left open by other tests of the process are counted first, so that the comparison is
  // about the new one.
  const std::size_t before = boxes().size();
  a.Save(2, "x");
  a.Save(2, "y");
  ASSERT_TRUE(PumpUntil([&] { return boxes().size() > before; }));
  // Gives a second box the time to appear: two rows and more than six openings must still give a
  // single one.
  ASSERT_TRUE(PumpUntil([&] { return a.Opens > 6; }));
  const auto shown = boxes();
  ASSERT_EQ(shown.size(), before + 1);
  QMessageBox *box = shown.back();
  EXPECT_TRUE(box->text().startsWith(QString::fromUtf8("聊天记录保存失败")));
  // Plain text shows an error text with < or & in it as it stands; the default would guess whether
  // it is rich text.
  EXPECT_EQ(box->textFormat(), Qt::PlainText);
  EXPECT_FALSE(box->isModal());
  box->close();
  a.ReadOnly = false;
  EXPECT_TRUE(PumpUntil([&] { return a.Rows() == 2; }));
}

TEST(MessageArchive, TooManyUnsavedRowsRefuseTheNewOnesAndKeepTheOld) {
  // Room for about three rows.
  FailingArchive a(true, 3 * 400);
  TChatMessage m = Message(1, {1, 2}, "r", "2024-05-03 14:05:09");
  m.ReceiverId = 2;
  int taken = 0;
  // Stops at the first refusal. The limit of 100 ends the loop if the archive keeps taking rows,
  // and the check after it then fails.
  while (a.Archive->SaveChatMessage(m) && taken < 100) {
    ++taken;
  }
  ASSERT_GT(taken, 0);
  ASSERT_LT(taken, 100);
  // A second refusal in a row, for the check below that the user is told once and not with each
  // refused row.
  EXPECT_FALSE(a.Archive->SaveChatMessage(m));
  ASSERT_TRUE(PumpUntil([&] {
    // Filtered by cause, since the read-only connection can add a report of its own to the list.
    return std::any_of(a.Failures.begin(), a.Failures.end(), [](const ArchiveWriteFailure &e) {
      return e.What == ArchiveWriteFailure::Cause::TooManyUnsaved;
    });
  }));
  EXPECT_EQ(std::count_if(a.Failures.begin(), a.Failures.end(),
                          [](const ArchiveWriteFailure &e) {
                            return e.What == ArchiveWriteFailure::Cause::TooManyUnsaved;
                          }),
            1);
  a.ReadOnly = false;
  // Exactly the accepted rows arrive: no old one was dropped for a new one and no refused one
  // slipped in. Writing them makes room again, so the next save is taken.
  ASSERT_TRUE(PumpUntil([&] { return a.Rows() == taken; }));
  EXPECT_TRUE(a.Archive->SaveChatMessage(m));
}

// A table dropped while the client runs is created again by the writer; the
// row is written and nobody is bothered.
TEST(MessageArchive, AMissingMessagesTableIsCreatedAgain) {
  FailingArchive a;
  a.ReadOnly = false;
  a.Save(2, "before");
  ASSERT_TRUE(PumpUntil([&] { return a.Rows() == 1; }));
  {
    Database other(ClientDatabaseFile(a.F.Folder.Path()));
    other.Exec("DROP TABLE Messages");
  }
  a.Save(2, "after");
  const auto rows = a.Conversation(1, 2);
  // "before" went with the dropped table. The question is asked once, without PumpUntil(), so
  // "after" has to be written by the time it is answered.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(ArchivedPlainGbk(rows[0]), "after");
  QCoreApplication::processEvents();
  EXPECT_TRUE(a.Failures.empty());
  // SQLite drops a table's indexes with it, so the writer has to create this one again as well.
  Statement index =
      a.F.Db.Prepare("SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = 'MessagesPeers'");
  EXPECT_TRUE(index.Step());
}

TEST(MessageArchive, DamagedRowsShowWhatTheyStillHold) {
  struct Case {
    const char *content;
    std::int32_t length;
    const char *plain;
  };
  // Decoding stops at whichever comes first: Length, the last full pair of digits, a pair that is
  // not hex, or a NUL byte. "61ZZ63" therefore gives "a", and the valid 63 behind the bad pair is
  // not picked up.
  const Case cases[] = {
      {"616263", 3, "abc"},
      {"616263", 2, "ab"},
      {"616263", 10, "abc"},               // Length beyond the digits
      {"61626", 3, "ab"},                  // odd digit count
      {"61ZZ63", 3, "a"},                  // not hex
      {"6100620000", 3, "a"},              // a NUL ends the text
      {"616263", -4, ""},                  // negative length
      {"c4e3bac3", 4, "\xC4\xE3\xBA\xC3"}, // lower-case digits
  };
  for (const Case &c : cases) {
    ArchivedMessage row;
    row.Content = c.content;
    row.Length = c.length;
    EXPECT_EQ(ArchivedPlainGbk(row), c.plain) << c.content << " / " << c.length;
  }
}

TEST(ArchiveTime, SenderTimeTextsAreReadLeniently) {
  struct Case {
    const char *text;
    const char *iso; // nullptr: not readable
  };
  // The order is year, month, day; the separators may vary. Missing minutes or seconds matter
  // differently: "14:05" gets :00, but an hour alone is not readable. 2:05 PM becomes 14:05 and
  // 12:05 AM becomes 00:05, while 13:00 PM contradicts itself and is refused, as is a day the
  // calendar lacks: 29 February exists in 2024 and not in 2023.
  const Case cases[] = {
      {"2024-05-03 14:05:09", "2024-05-03T14:05:09"},
      {"2024-5-3 4:05:09", "2024-05-03T04:05:09"},
      {"2024/05/03 14:05", "2024-05-03T14:05:00"},
      {"2024.5.3", "2024-05-03T00:00:00"},
      {"24-5-3 14:05:09", "2024-05-03T14:05:09"},
      {"2024-05-03T14:05:09", "2024-05-03T14:05:09"},
      {"2024-5-3 2:05:09 PM", "2024-05-03T14:05:09"},
      {"2024-5-3 12:05:09 AM", "2024-05-03T00:05:09"},
      {"2024-5-3 下午 2:05:09", "2024-05-03T14:05:09"},
      {"2024-5-3 上午 12:00:00", "2024-05-03T00:00:00"},
      {"2024年5月3日 14时5分", "2024-05-03T14:05:00"},
      {"2024-02-29 10:00:00", "2024-02-29T10:00:00"},
      {"2024-05-03 14:05:09.123", "2024-05-03T14:05:09"},
      {"2023-02-29 10:00:00", nullptr},
      {"2024-13-01 10:00:00", nullptr},
      {"2024-05-03 24:00:00", nullptr},
      {"2024-05-03 13:00:00 PM", nullptr},
      {"2024-05-03 14", nullptr},
      {"03/05/2024 14:05:09", nullptr},
      {"20240503", nullptr},
      {"", nullptr},
      {"hello", nullptr},
      {"99999-1-1", nullptr},
  };
  for (const Case &c : cases) {
    const auto got = ParseSendTimeText(c.text);
    if (c.iso == nullptr) {
      // value_or supplies the wrongly accepted result for the failure message.
      EXPECT_FALSE(got.has_value()) << c.text << " gave " << got.value_or("");
    } else {
      EXPECT_EQ(got.value_or("(none)"), c.iso) << c.text;
    }
  }
  EXPECT_EQ(DisplaySendTime("2024-05-03T14:05:09"), "2024-05-03 14:05:09");
  // A stored time of another form is shown unchanged.
  EXPECT_EQ(DisplaySendTime("odd"), "odd");
}

TEST(ArchiveTime, StartOfTheDayNDaysBack) {
  const auto now = LocalTime(2024, 3, 2, 15, 20, 0);
  EXPECT_EQ(StartOfDayBefore(now, 0), "2024-03-02T00:00:00");
  // Counts calendar days and drops the time of day. 2024 is a leap year, so two days back from 2
  // March is 29 February and seven is the 24th.
  EXPECT_EQ(StartOfDayBefore(now, 7), "2024-02-24T00:00:00");
  EXPECT_EQ(StartOfDayBefore(now, 31), "2024-01-31T00:00:00");
  // The ten years back to 2 March 2014 hold three leap days, 3653 days in all; 3650 days end three
  // days short of that, on 5 March.
  EXPECT_EQ(StartOfDayBefore(now, 3650), "2014-03-05T00:00:00");
}

} // namespace
