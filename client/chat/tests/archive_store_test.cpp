#include "client/chat/archive_store.h"

#include "archive_support.h"
#include "client/chat/archive_time.h"
#include "shared/base/gbk.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

using namespace zarvelin;
using namespace zarvelin::archive_test;

namespace {

std::vector<ArchivedMessage> AllRows(ArchiveFixture &f) {
  // Read straight from the table, not through the archive's own queries.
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
  EXPECT_EQ(rows[0].Content, "C4E3BAC3A3ACCAC0BDE7000000000000");
  EXPECT_EQ(GbkToUtf8(ArchivedPlainGbk(rows[0])), "你好，世界");
  EXPECT_EQ(rows[0].Room, "1001,1002,");

  // The longest text: 2538 bytes, 2544 cipher bytes, 5088 digits.
  TChatMessage longest = Message(1, {1, 2}, std::string(3000, 'z'), "2024-05-03 14:05:09");
  longest.ReceiverId = 2;
  ASSERT_TRUE(f.Archive.SaveChatMessage(longest));
  const auto after = AllRows(f);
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
  ASSERT_TRUE(f.Archive.SaveChatMessage(m));
  const auto rows = AllRows(f);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].FontName, "A'\"; DROP TABLE");
  EXPECT_EQ(ArchivedPlainGbk(rows[1]), "x'); DELETE FROM Messages; --");
}

TEST(MessageArchive, AnUnreadableTimeIsStillArchivedAtTheLocalTime) {
  ArchiveFixture f;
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
  m.Members.Count = 31;
  EXPECT_FALSE(f.Archive.SaveChatMessage(m));
  EXPECT_EQ(f.Count("SELECT COUNT(*) FROM Messages"), 0);
}

TEST(MessageArchive, ALockedDatabaseDropsTheRowAfterTheBusyTimeout) {
  ArchiveFixture f;
  // Keep the test short: the production wait is database.h's busy timeout.
  sqlite3_busy_timeout(f.Db.Handle(), 20);
  Database other(ClientDatabaseFile(f.Folder.Path()));
  other.Exec("BEGIN IMMEDIATE");
  TChatMessage m = Message(1, {1, 2}, "hi", "2024-05-03 14:05:09");
  m.ReceiverId = 2;
  EXPECT_FALSE(f.Archive.SaveChatMessage(m));
  other.Exec("ROLLBACK");
  EXPECT_TRUE(f.Archive.SaveChatMessage(m));
  EXPECT_EQ(f.Count("SELECT COUNT(*) FROM Messages"), 1);
  // The lock was released on the failed path too.
  EXPECT_TRUE(f.Lock.try_lock());
  f.Lock.unlock();
}

TEST(MessageArchive, DamagedRowsShowWhatTheyStillHold) {
  struct Case {
    const char *content;
    std::int32_t length;
    const char *plain;
  };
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
      EXPECT_FALSE(got.has_value()) << c.text << " gave " << got.value_or("");
    } else {
      EXPECT_EQ(got.value_or("(none)"), c.iso) << c.text;
    }
  }
  EXPECT_EQ(DisplaySendTime("2024-05-03T14:05:09"), "2024-05-03 14:05:09");
  EXPECT_EQ(DisplaySendTime("odd"), "odd");
}

TEST(ArchiveTime, StartOfTheDayNDaysBack) {
  const auto now = LocalTime(2024, 3, 2, 15, 20, 0);
  EXPECT_EQ(StartOfDayBefore(now, 0), "2024-03-02T00:00:00");
  EXPECT_EQ(StartOfDayBefore(now, 7), "2024-02-24T00:00:00");
  EXPECT_EQ(StartOfDayBefore(now, 31), "2024-01-31T00:00:00");
  EXPECT_EQ(StartOfDayBefore(now, 3650), "2014-03-05T00:00:00");
}

} // namespace
