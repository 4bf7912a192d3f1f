/*
 * Runs an archive viewer against a client database in a temporary folder and checks what its
 * window would show, delete and export. Rows go in through the archive, the viewer opens a
 * conversation or a search, and its page is then compared with the expected texts. Reads run on
 * the archive's worker and their answers come back through the Qt event loop, so a step has to be
 * followed by a wait before its page is looked at. The fixture's clock is fixed, which keeps time
 * ranges the same on whatever day the tests run. The export writer is also called directly, into a
 * string and into a stream that runs full.
 */
#include "client/chat/archive_viewer.h"

#include "archive_support.h"
#include "client/chat/tests/chat_items.h"
#include "shared/storage/client_database.h"
#include "tests/support/write_lock.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QMetaObject>

#include <algorithm>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <streambuf>

using namespace zarvelin;
using namespace zarvelin::archive_test;

using zarvelin::testing::CopiedContact;
using zarvelin::testing::Group;

namespace {

// The order of the contacts matters: OpenContact, the tree and InitialContact use their indexes (0
// 老王, 1 Carol, 2 Dave), while Search takes a choice number from a list that runs backwards behind
// 全部. Dave's group 77 is left out of the groups on purpose. With `select` at 0 no contact matches
// and Start opens nothing.
ArchiveViewerSetup ViewerSetup(std::int32_t select = 0) {
  ArchiveViewerSetup s;
  s.Groups = {Group(kDefaultGroupId, "我的好友"), Group(10, "同事")};
  s.Contacts = {CopiedContact(kBob, "老王", kDefaultGroupId), CopiedContact(kCarol, "Carol", 10),
                CopiedContact(kDave, "Dave", 77)};
  s.SelectUserId = select;
  s.OwnUserId = kOwn;
  s.OwnNickName = "小明";
  return s;
}

// Exports through the viewer and waits for the outcome.
ArchiveExportOutcome ExportFile(ArchiveViewer &v, const std::filesystem::path &path) {
  std::optional<ArchiveExportOutcome> got;
  EXPECT_TRUE(v.ExportToFile(path, [&got](const ArchiveExportOutcome &o) { got = o; }));
  // The outcome is delivered by the event loop, so the export still counts as running here,
  // however fast the worker was.
  EXPECT_TRUE(v.Exporting());
  EXPECT_TRUE(test::PumpQtUntil([&got] { return got.has_value(); }, std::chrono::seconds(30)));
  EXPECT_FALSE(v.Exporting());
  // If no outcome came in time, the default one is returned, so the caller's checks go on without
  // reading an empty optional.
  return got.value_or(ArchiveExportOutcome{});
}

// Texts of the page now showing. A set ignores the order and merges equal texts, so tests that
// care about either look at PageRows themselves.
std::set<std::string> PageTexts(const ArchiveViewer &v) {
  std::set<std::string> out;
  for (const ArchiveGridRow &r : v.PageRows()) {
    out.insert(r.Text);
  }
  return out;
}

TEST(ArchiveViewer, TreeAndContactChoicesFollowTheCopies) {
  ArchiveFixture f;
  ArchiveViewer v(f.Archive, ViewerSetup(kCarol));
  EXPECT_EQ(v.ContactChoices(), (std::vector<std::string>{"全部", "Dave", "Carol", "老王"}));
  // Choice c stands for contact index 3 - c: choice 1 is Dave at index 2, choice 3 is 老王 at index
  // 0. Choice 0 means everybody and 4 is past the end, so neither names a contact.
  EXPECT_EQ(v.ContactOfChoice(1), 2u);
  EXPECT_EQ(v.ContactOfChoice(3), 0u);
  EXPECT_FALSE(v.ContactOfChoice(0));
  EXPECT_FALSE(v.ContactOfChoice(4));
  ASSERT_EQ(v.Tree().size(), 2u);
  EXPECT_EQ(v.Tree()[0].Group.GroupName, "我的好友");
  // Dave's group is unknown: he goes under the default group.
  EXPECT_EQ(v.Tree()[0].Contacts, (std::vector<std::size_t>{2, 0}));
  EXPECT_EQ(v.Tree()[1].Contacts, (std::vector<std::size_t>{1}));
  EXPECT_EQ(v.InitialContact(), 1u);
  EXPECT_EQ(v.NickNameOf(kBob), "老王");
  EXPECT_EQ(v.NickNameOf(4242), "");

  // Without a default group such a contact has no node, and the rest still
  // fill the tree.
  ArchiveViewerSetup s = ViewerSetup();
  // Now Dave has neither his own group nor a default to fall back on. He drops out of the tree but
  // stays in the choices, which therefore still number four.
  s.Groups = {Group(10, "同事")};
  ArchiveViewer noDefault(f.Archive, s);
  EXPECT_EQ(noDefault.Tree()[0].Contacts, (std::vector<std::size_t>{1}));
  EXPECT_EQ(noDefault.ContactChoices().size(), 4u);
  EXPECT_FALSE(noDefault.InitialContact());
}

// 41 rows make pages of 20, 20 and 1, so the first, a middle and a short last page can be told
// apart by their labels, rows and buttons.
TEST(ArchiveViewer, PagesOfTwenty) {
  ArchiveFixture f;
  const auto t0 = LocalTime(2024, 6, 1, 8, 0, 0);
  for (int i = 1; i <= 41; ++i) {
    // Odd numbers are the user's own messages, so m1 in row 0 and m2 in row 1 show both directions
    // of the names. The minute equals the number: m41 is sent at 08:41.
    const bool mine = i % 2 == 1;
    Archive2(f.Archive, mine ? kOwn : kBob, mine ? kBob : kOwn, "m" + std::to_string(i),
             t0 + std::chrono::minutes(i));
  }
  // Older than m1 and from another conversation: if it leaked in, it would push m1 from the top
  // and leave two rows on the last page.
  Archive2(f.Archive, kOwn, kCarol, "to carol", t0);

  ArchiveViewer closed(f.Archive, ViewerSetup());
  closed.Start();
  // No conversation is open, which differs from an empty one: the label is blank here, but reads
  // 0/0 for Dave's conversation below.
  EXPECT_FALSE(closed.IsOpen());
  EXPECT_EQ(closed.PageLabel(), "");

  ArchiveViewer v(f.Archive, ViewerSetup(kBob));
  v.Start();
  Wait(v);
  ASSERT_TRUE(v.IsOpen());
  // A conversation opens at its newest rows, on the last page.
  EXPECT_EQ(v.PageLabel(), "当前第3/3页");
  ASSERT_EQ(v.PageRows().size(), 1u);
  EXPECT_EQ(v.PageRows()[0].Text, "m41");
  EXPECT_EQ(v.PageRows()[0].SendTime, "2024-06-01 08:41:00");
  auto b = v.Buttons();
  EXPECT_TRUE(b.First && b.Prior);
  EXPECT_FALSE(b.Next || b.Last);

  v.FirstPage();
  Wait(v);
  EXPECT_EQ(v.PageLabel(), "当前第1/3页");
  ASSERT_EQ(v.PageRows().size(), 20u);
  EXPECT_EQ(v.PageRows().front().Text, "m1");
  EXPECT_EQ(v.PageRows().back().Text, "m20");
  // Own rows: own nickname to the contact; the contact's rows the other way.
  EXPECT_EQ(v.PageRows()[0].Sender, "小明");
  EXPECT_EQ(v.PageRows()[0].Receiver, "老王");
  EXPECT_EQ(v.PageRows()[1].Sender, "老王");
  EXPECT_EQ(v.PageRows()[1].Receiver, "小明");
  b = v.Buttons();
  EXPECT_FALSE(b.First || b.Prior);
  EXPECT_TRUE(b.Next && b.Last);

  v.NextPage();
  Wait(v);
  EXPECT_EQ(v.PageLabel(), "当前第2/3页");
  EXPECT_EQ(v.PageRows().front().Text, "m21");
  b = v.Buttons();
  EXPECT_TRUE(b.First && b.Prior && b.Next && b.Last);
  v.PriorPage();
  Wait(v);
  v.PriorPage(); // stays on the first page
  Wait(v);
  EXPECT_EQ(v.PageNo(), 1);
  v.LastPage();
  Wait(v);
  v.NextPage(); // stays on the last page
  Wait(v);
  EXPECT_EQ(v.PageLabel(), "当前第3/3页");

  // Rows archived while the result is open are not part of it.
  Archive2(f.Archive, kBob, kOwn, "late", t0 + std::chrono::hours(5));
  // Leaves the last page and comes back to it, so that the check does not just see rows that were
  // already showing. The late message is the newest and would stand beside m41.
  v.FirstPage();
  Wait(v);
  v.LastPage();
  Wait(v);
  EXPECT_EQ(PageTexts(v), (std::set<std::string>{"m41"}));

  // A conversation without rows: page 0 of 0, every button off.
  v.OpenContact(2); // Dave
  Wait(v);
  EXPECT_EQ(v.PageLabel(), "当前第0/0页");
  EXPECT_TRUE(v.PageRows().empty());
  b = v.Buttons();
  EXPECT_FALSE(b.First || b.Prior || b.Next || b.Last);
}

TEST(ArchiveViewer, SelectedRowShowsTheSendersFont) {
  ArchiveFixture f;
  TChatMessage m = Message(kBob, {kBob, kOwn}, "你好\r\n再见", "2024-05-03 14:05:09");
  m.ReceiverId = kOwn;
  // The lowest byte is red, the reverse of the usual RGB notation: 0x00336699 gives red 0x99,
  // green 0x66 and blue 0x33.
  m.FontColor = 0x00336699; // blue 33, green 66, red 99
  m.Bold = true;
  m.StrikeOut = true;
  ASSERT_TRUE(f.Archive.SaveChatMessage(m));
  m.FontColor = static_cast<std::int32_t>(0x80000008); // a system colour of the sender
  // Saved a second time with the same send time. Both rows are kept, in the order they were saved,
  // so the system colour is in row 1.
  ASSERT_TRUE(f.Archive.SaveChatMessage(m));

  ArchiveViewer v(f.Archive, ViewerSetup(kBob));
  v.Start();
  Wait(v);
  const auto d = v.SelectRow(0);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->Text, "你好\r\n再见");
  EXPECT_EQ(d->SendTimeLabel, "发送时间：2024-05-03 14:05:09");
  EXPECT_EQ(d->SenderLabel, "发信人：老王");
  EXPECT_EQ(d->ReceiverLabel, "接收人：小明");
  EXPECT_EQ(d->Font.Name, "宋体");
  EXPECT_EQ(d->Font.Size, 10);
  EXPECT_EQ(d->Font.Red, 0x99);
  EXPECT_EQ(d->Font.Green, 0x66);
  EXPECT_EQ(d->Font.Blue, 0x33);
  EXPECT_TRUE(d->Font.Bold && d->Font.Italic && d->Font.StrikeOut);
  EXPECT_FALSE(d->Font.Underline);
  const auto system = v.SelectRow(1);
  ASSERT_TRUE(system.has_value());
  // A system colour has no RGB value of its own to take from the number, so the text is shown in
  // black instead of with the low byte 08 as red.
  EXPECT_EQ(system->Font.Red + system->Font.Green + system->Font.Blue, 0);
  EXPECT_FALSE(v.SelectRow(2).has_value());
  EXPECT_TRUE(v.RowHasMessage(1));
  EXPECT_FALSE(v.RowHasMessage(2));
}

// Rows at known ages before the fixture's clock (2024-06-15 12:00).
void ArchiveAges(ArchiveFixture &f) {
  struct Row {
    std::int32_t from, to;
    int daysAgo;
    const char *text;
  };
  // The ages fall on both sides of the range limits: 100 days is inside the 122 days of a contact
  // search and 200 is outside. The last row has neither sender nor receiver equal to the own user,
  // so no search may find it, even with a matching word.
  const Row rows[] = {
      {kBob, kOwn, 3, "apple"},
      {kOwn, kBob, 20, "banana"},
      {kBob, kOwn, 50, "cherry"},
      {kOwn, kBob, 80, "date"},
      {kBob, kOwn, 100, "elder"},
      {kOwn, kBob, 200, "fig"},
      {kCarol, kOwn, 3, "apple pie"},
      {kBob, kOwn, 2, "100%_off"},
      {kOwn, kBob, 2, "100 percent off"},
      {kCarol, kOwn, 5, "丄"},
      {kOwn, kCarol, 5, "ABC"},
      {kBob, kOwn, 1, "你好吗"},
      {kBob, kCarol, 1, "apple between others"},
  };
  for (const Row &r : rows) {
    Archive2(f.Archive, r.from, r.to, r.text, f.Now - std::chrono::hours(24 * r.daysAgo));
  }
  // Just before the start of the day 7 days back, and just after it.
  Archive2(f.Archive, kBob, kOwn, "edge out", LocalTime(2024, 6, 7, 23, 59, 59));
  // Seven days before the fixture's clock is 8 June at 12:00, and both edge rows are older than
  // that. This one is still found because the range is counted from the start of that day.
  Archive2(f.Archive, kBob, kOwn, "edge in", LocalTime(2024, 6, 8, 0, 0, 1));
}

TEST(ArchiveViewer, SearchByContactTimeRangeAndKeyword) {
  using R = ArchiveTimeRange;
  struct Case {
    const char *what;
    std::size_t choice; // 0 全部, 1 Dave, 2 Carol, 3 老王
    std::optional<R> range;
    const char *keyword;
    std::set<std::string> found;
  };
  // Some texts are paired to catch a wrong match. As an SQL LIKE pattern, "100%_off" would also
  // find "100 percent off". In GBK, 丄 is the bytes 81 41, and 41 is the letter A, so a comparison
  // by bytes would find it when looking for "A".
  const Case cases[] = {
      {"a week with Bob",
       3,
       R::Week,
       "",
       {"apple", "100%_off", "100 percent off", "你好吗", "edge in"}},
      {"a month with Bob",
       3,
       R::Month,
       "",
       {"apple", "banana", "100%_off", "100 percent off", "你好吗", "edge in", "edge out"}},
      {"two months with Bob, keyword",
       3,
       R::TwoMonths,
       "e",
       {"apple", "cherry", "100 percent off", "edge in", "edge out"}},
      {"three months with Bob", 3, R::ThreeMonths, "d", {"date", "edge in", "edge out"}},
      {"全部内 with a contact stops at 122 days",
       3,
       R::All,
       "",
       {"apple", "banana", "cherry", "date", "elder", "100%_off", "100 percent off", "你好吗",
        "edge in", "edge out"}},
      {"全部内 with a contact: too old", 3, R::All, "fig", {}},
      {"全部内 with 全部 reaches 3650 days", 0, R::All, "fig", {"fig"}},
      {"no range: no limit", 3, std::nullopt, "fig", {"fig"}},
      {"a week with everyone", 0, R::Week, "apple", {"apple", "apple pie"}},
      {"% and _ match literally", 3, R::Week, "100%_off", {"100%_off"}},
      {"a letter never matches inside a Chinese character", 0, R::Month, "A", {"ABC"}},
      {"Chinese keyword", 0, R::Week, "你好", {"你好吗"}},
      {"case-sensitive", 0, R::Week, "APPLE", {}},
      {"only older rows hold the word", 3, R::Week, "cherry", {}},
      {"blanks are no keyword", 2, R::Week, "   ", {"丄", "ABC", "apple pie"}},
  };
  ArchiveFixture f;
  ArchiveAges(f);
  // One viewer runs the whole table without Start, so a search needs no open conversation and has
  // to replace the result of the case before it.
  ArchiveViewer v(f.Archive, ViewerSetup());
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(v.Search(c.choice, c.range, c.keyword));
    Wait(v);
    v.FirstPage();
    Wait(v);
    EXPECT_EQ(PageTexts(v), c.found);
    // The largest expected set has ten texts, so a result fits on one page. An empty one has 0
    // pages, not one blank page.
    EXPECT_EQ(v.PageCount(), c.found.empty() ? 0 : 1);
  }
  // The choices run from 0 to 3. A number beyond them is refused at once by the return value, with
  // nothing to wait for.
  EXPECT_FALSE(v.Search(9, R::Week, "")); // no such choice
}

TEST(ArchiveViewer, DeleteAfterASearchLeavesTheArchive) {
  ArchiveFixture f;
  ArchiveAges(f);
  // Count asks the worker after the rows handed over so far, so the 15 rows of ArchiveAges are in
  // the number.
  const std::int64_t archived = f.Count("SELECT COUNT(*) FROM Messages");
  ArchiveViewer v(f.Archive, ViewerSetup(kBob));
  ASSERT_TRUE(v.Search(3, ArchiveTimeRange::Week, "apple"));
  Wait(v);
  ASSERT_EQ(v.PageRows().size(), 1u);
  ASSERT_TRUE(v.DeleteResult());
  Wait(v);
  EXPECT_EQ(f.Count("SELECT COUNT(*) FROM Messages"), archived);
  // Deleting a search result empties the table of found rows and leaves Messages as it was.
  EXPECT_EQ(f.Count("SELECT COUNT(*) FROM TempMessages"), 0);
  EXPECT_EQ(v.PageLabel(), "当前第0/0页");
  EXPECT_TRUE(v.PageRows().empty());

  // Deleting a conversation removes its rows only, and not those that came
  // after it was opened.
  v.OpenContact(0); // 老王
  Wait(v);
  const std::int64_t bobRows = f.Count("SELECT COUNT(*) FROM Messages WHERE SenderID = 1002 OR "
                                       "ReceiverID = 1002");
  Archive2(f.Archive, kBob, kOwn, "arrived while open", f.Now);
  ASSERT_TRUE(v.DeleteResult());
  Wait(v);
  // 12 of the 15 rows name Bob. His open conversation holds 11 of them, as the row to Carol is not
  // in it, and one new row arrived: 15 + 1 - 11 = 5, the same as 15 - 12 + 2.
  EXPECT_EQ(f.Count("SELECT COUNT(*) FROM Messages"), archived - bobRows + 2);
  // Left: the new row and Bob's row to Carol (not the user's conversation).
  EXPECT_EQ(f.Count("SELECT COUNT(*) FROM Messages WHERE SenderID = 1002 OR ReceiverID = 1002"), 2);
  EXPECT_EQ(v.PageLabel(), "当前第0/0页");
  ArchiveViewer closed(f.Archive, ViewerSetup());
  EXPECT_FALSE(closed.DeleteResult());
}

// Under another program's write lock a search waits on the worker: the
// viewer says so and keeps what it showed, a later read replaces it, and a
// viewer that is gone hears nothing.
TEST(ArchiveViewer, StepsWaitingForTheDatabaseKeepTheViewUsable) {
  ArchiveFixture f;
  ArchiveAges(f);
  ArchiveViewer v(f.Archive, ViewerSetup(kBob));
  int changes = 0;
  v.SetChangeHook([&changes] { ++changes; });
  v.Start();
  Wait(v);
  const auto bobPage = PageTexts(v);
  ASSERT_FALSE(bobPage.empty());

  auto gone = std::make_unique<ArchiveViewer>(f.Archive, ViewerSetup(kBob));
  int goneChanges = 0;
  gone->SetChangeHook([&goneChanges] { ++goneChanges; });
  // Taken before the searches are asked, so that neither can finish until the lock is released.
  test::WriteLockHolder lock(ClientDatabaseFile(f.Folder.Path()));
  ASSERT_TRUE(gone->Search(0, std::nullopt, ""));
  // The viewer goes away while its search is still waiting. The answer must not reach the hook,
  // which the count at the end of the test proves.
  gone.reset();

  ASSERT_TRUE(v.Search(0, std::nullopt, "apple"));
  EXPECT_TRUE(v.Searching());
  // The buttons are off although Bob's page is still showing, since paging would have to wait
  // behind the pending read.
  const ArchivePagingButtons off = v.Buttons();
  EXPECT_FALSE(off.First || off.Prior || off.Next || off.Last);
  v.FirstPage(); // refused while a read waits
  EXPECT_TRUE(v.Searching());
  EXPECT_EQ(PageTexts(v), bobPage);
  // Carol's conversation, asked later, is what shows in the end.
  v.OpenContact(1);
  EXPECT_TRUE(v.Reading());
  EXPECT_FALSE(v.Searching());
  // Read after OpenContact, so that changes reported by the steps themselves are not counted and
  // what follows comes from answers.
  const int before = changes;
  // The UI thread goes on meanwhile.
  bool ran = false;
  // A queued call runs when the event loop gets to it. It would not run if the viewer blocked this
  // thread while the worker waits for the lock.
  QMetaObject::invokeMethod(
      QCoreApplication::instance(), [&ran] { ran = true; }, Qt::QueuedConnection);
  ASSERT_TRUE(test::PumpQtUntil([&ran] { return ran; }, std::chrono::seconds(30)));
  EXPECT_TRUE(v.Reading());
  EXPECT_EQ(changes, before);

  lock.Release();
  Wait(v);
  EXPECT_EQ(PageTexts(v), (std::set<std::string>{"apple pie", "丄", "ABC"}));
  EXPECT_EQ(changes, before + 1); // the search's answer was dropped
  // The worker must have finished the search of the viewer that is gone, and its posted events
  // must be handled, before a count of 0 means anything.
  Settle(f.Archive);
  QCoreApplication::processEvents();
  EXPECT_EQ(goneChanges, 0);
}

TEST(ArchiveViewer, SearchErrorsKeepWhatWasShown) {
  ArchiveFixture f;
  ArchiveAges(f);
  ArchiveViewer v(f.Archive, ViewerSetup(kCarol));
  v.Start();
  Wait(v);
  const auto before = PageTexts(v);
  ASSERT_FALSE(before.empty());
  // Searches keep their found rows in this table, so the next one fails on the worker.
  f.Db.Exec("DROP TABLE TempMessages");
  // The request is accepted all the same: true means that the search was handed over, not that it
  // worked. The failure has to end the waiting state too, or paging would stay off.
  EXPECT_TRUE(v.Search(0, ArchiveTimeRange::Week, ""));
  EXPECT_TRUE(v.Searching());
  Wait(v);
  EXPECT_FALSE(v.Searching());
  EXPECT_EQ(PageTexts(v), before);
  EXPECT_EQ(v.PageLabel(), "当前第1/1页");
}

TEST(ArchiveViewer, ExportIsGbkTextWithCrLf) {
  ArchiveFixture f;
  auto at = [](int h, int m, int s) { return LocalTime(2024, 5, 3, h, m, s); };
  Archive2(f.Archive, kOwn, kBob, "你好", at(14, 5, 9));
  Archive2(f.Archive, kBob, kOwn, "hi\r\nthere", at(14, 6, 0));
  Archive2(f.Archive, 4242, kOwn, "who?", at(14, 7, 0)); // nobody the copies know
  ArchiveViewer v(f.Archive, ViewerSetup(kBob));
  const ArchiveNames names(ViewerSetup(kBob));
  v.Start();
  Wait(v);
  ArchiveReader reader = f.Reader();
  std::ostringstream out;
  // Writes straight from a reader into a string, without the viewer, so the bytes can be checked
  // before a file is involved. The row from 4242 is not between these two users and is left out.
  auto outcome = WriteArchiveExport(reader, reader.OpenConversation(kOwn, kBob), names, out);
  ASSERT_TRUE(outcome.Ok) << outcome.Error;
  EXPECT_EQ(outcome.Rows, 2u);
  // clang-format off
  const std::string golden =
      "2024-05-03 14:05:09 \xD0\xA1\xC3\xF7\r\n"  // time, 小明
      "\xC4\xE3\xBA\xC3\r\n\r\n\r\n"              // 你好
      "2024-05-03 14:06:00 \xC0\xCF\xCD\xF5\r\n"  // 老王
      "hi\r\nthere\r\n\r\n\r\n";
  // clang-format on
  EXPECT_EQ(out.str(), golden);

  // Through the viewer into a file, replacing what was there.
  const auto path = f.Folder.Path() / "export.txt";
  {
    std::ofstream old(path);
    // At 500 bytes the old content is longer than the 77 of the export, so a file that was
    // overwritten but not cut short would show leftover letters.
    old << std::string(500, 'o');
  }
  outcome = ExportFile(v, path);
  ASSERT_TRUE(outcome.Ok) << outcome.Error;
  EXPECT_EQ(outcome.Rows, 2u);
  auto fileText = [](const std::filesystem::path &file) {
    // Binary mode keeps the CR LF pairs as they are on disk on platforms that would translate
    // them.
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  EXPECT_EQ(fileText(path), golden);

  // A file that cannot be made.
  outcome = ExportFile(v, f.Folder.Path() / "missing" / "export.txt");
  // The export was accepted and the failure arrives with the outcome, because the file is not
  // opened until the job runs. The message names the file.
  EXPECT_FALSE(outcome.Ok);
  EXPECT_NE(outcome.Error.find("export.txt"), std::string::npos);

  // A search result exports the found rows of everyone.
  ASSERT_TRUE(v.Search(0, std::nullopt, "who"));
  Wait(v);
  ASSERT_TRUE(ExportFile(v, path).Ok);
  // A sender without a known nickname leaves an empty name, so the blank after the time stands
  // directly before the line end.
  EXPECT_EQ(fileText(path), "2024-05-03 14:07:00 \r\nwho?\r\n\r\n\r\n");

  // Nothing open: no export starts.
  ArchiveViewer closed(f.Archive, ViewerSetup());
  EXPECT_FALSE(closed.ExportToFile(path, {}));
  EXPECT_FALSE(closed.Exporting());
}

// A stream that takes `room` bytes, then fails.
class FullDisk : public std::streambuf {
public:
  explicit FullDisk(std::size_t room) : room_(room) {}
  std::string written;

protected:
  // Takes what still fits and returns the shorter count, which makes the ostream set its bad
  // state. With 5 bytes of room, a block of 20 stores its first 5.
  std::streamsize xsputn(const char *s, std::streamsize n) override {
    const auto take = std::min<std::streamsize>(n, static_cast<std::streamsize>(room_));
    written.append(s, static_cast<std::size_t>(take));
    room_ -= static_cast<std::size_t>(take);
    return take;
  }
  // There is no buffer, so single characters put into the stream end up here and fail even while
  // room is left. Only block writes get through.
  int overflow(int) override { return traits_type::eof(); }

private:
  std::size_t room_;
};

TEST(ArchiveViewer, AWriteErrorEndsTheExportAndKeepsTheRowsWritten) {
  ArchiveFixture f;
  for (int i = 0; i < 3; ++i) {
    Archive2(f.Archive, kBob, kOwn, "row" + std::to_string(i), LocalTime(2024, 5, 3, 10, i, 0));
  }
  const ArchiveNames names(ViewerSetup(kBob));
  ArchiveReader reader = f.Reader();
  const ArchiveResult result = reader.OpenConversation(kOwn, kBob);
  std::ostringstream whole;
  ASSERT_TRUE(WriteArchiveExport(reader, result, names, whole).Ok);
  // The three rows differ in one digit of the minute and of the text, so they are equally long:
  // 108 / 3 = 36 bytes.
  const std::size_t rowBytes = whole.str().size() / 3;
  // Room for 41 bytes: the first row fits and the second breaks off after the "2024-" of its time.
  FullDisk disk(rowBytes + 5);
  std::ostream out(&disk);
  const auto outcome = WriteArchiveExport(reader, result, names, out);
  EXPECT_FALSE(outcome.Ok);
  EXPECT_FALSE(outcome.Error.empty());
  // The row that was cut off does not count, though its 5 bytes stay in the output.
  EXPECT_EQ(outcome.Rows, 1u);
  EXPECT_EQ(disk.written, whole.str().substr(0, rowBytes + 5));
}

} // namespace
