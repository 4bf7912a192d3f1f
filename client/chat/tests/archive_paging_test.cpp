// The message manager's pages read by key and its keyword test on the
// stored hex text, against the order and the hits of reading rows by count
// and decoding them.
#include "client/chat/archive_viewer.h"

#include "archive_support.h"

#include "shared/base/gbk.h"
#include "shared/base/hex_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace zarvelin;
using namespace zarvelin::archive_test;

namespace {

constexpr std::int32_t kPagingOwn = 2001;
constexpr std::int32_t kPagingPeer = 2002;
constexpr std::int32_t kPagingOther = 2003;

ArchiveViewerSetup PagingSetup() {
  ArchiveViewerSetup s;
  TGroupItem g;
  g.GroupId = kDefaultGroupId;
  g.GroupName = "我的好友";
  s.Groups = {g};
  for (std::int32_t id : {kPagingPeer, kPagingOther}) {
    ContactCopy c;
    c.User.UserId = id;
    c.User.NickName = "c" + std::to_string(id);
    c.User.GroupId = kDefaultGroupId;
    s.Contacts.push_back(c);
  }
  s.OwnUserId = kPagingOwn;
  s.OwnNickName = "me";
  return s;
}

// The texts of page `page` (1 first) as the rows counted off in msgID
// order give it.
std::vector<std::string> CountedPage(ArchiveReader &reader, const ArchiveResult &result, int page) {
  std::vector<std::string> out;
  for (const ArchivedMessage &row :
       reader.ReadRows(result, static_cast<std::int64_t>(page - 1) * ArchiveViewer::kPageSize,
                       ArchiveViewer::kPageSize)) {
    out.push_back(GbkToUtf8(ArchivedPlainGbk(row)));
  }
  return out;
}

std::vector<std::string> Shown(const ArchiveViewer &v) {
  std::vector<std::string> out;
  for (const ArchiveGridRow &r : v.PageRows()) {
    out.push_back(r.Text);
  }
  return out;
}

// 45 rows with the peer in both directions, with rows of another contact
// between them (the conversation's msgIDs are not consecutive).
void ArchiveConversation(ArchiveFixture &f, int rows) {
  for (int i = 0; i < rows; ++i) {
    const bool mine = i % 3 != 0;
    Archive2(f.Archive, mine ? kPagingOwn : kPagingPeer, mine ? kPagingPeer : kPagingOwn,
             "m" + std::to_string(i), f.Now);
    if (i % 4 == 0) {
      Archive2(f.Archive, kPagingOther, kPagingOwn, "x" + std::to_string(i), f.Now);
    }
  }
}

} // namespace

TEST(ArchivePaging, PagesByKeyAreThoseCountedOffAtEveryBoundary) {
  ArchiveFixture f;
  ArchiveConversation(f, 45);
  ArchiveViewer v(f.Archive, PagingSetup());
  v.OpenContact(0);
  Wait(v);
  ASSERT_EQ(v.PageCount(), 3);
  ArchiveReader reader = f.Reader();
  const ArchiveResult counted = reader.OpenConversation(kPagingOwn, kPagingPeer);
  ASSERT_EQ(reader.CountRows(counted), 45);

  struct Step {
    const char *what;
    void (ArchiveViewer::*go)();
    int page;
  };
  const Step steps[] = {
      {"prior from the last", &ArchiveViewer::PriorPage, 2},
      {"prior to the first", &ArchiveViewer::PriorPage, 1},
      {"prior on the first stays", &ArchiveViewer::PriorPage, 1},
      {"next from the first", &ArchiveViewer::NextPage, 2},
      {"next to the last", &ArchiveViewer::NextPage, 3},
      {"next on the last stays", &ArchiveViewer::NextPage, 3},
      {"first", &ArchiveViewer::FirstPage, 1},
      {"last", &ArchiveViewer::LastPage, 3},
  };
  // Opening shows the last page: 5 rows.
  EXPECT_EQ(v.PageNo(), 3);
  EXPECT_EQ(Shown(v), CountedPage(reader, counted, 3));
  EXPECT_EQ(v.PageRows().size(), 5u);
  for (const Step &s : steps) {
    SCOPED_TRACE(s.what);
    (v.*s.go)();
    Wait(v);
    EXPECT_EQ(v.PageNo(), s.page);
    EXPECT_EQ(Shown(v), CountedPage(reader, counted, s.page));
  }

  // A row archived while the result is open is not part of it: the last
  // page stays as it was.
  Archive2(f.Archive, kPagingPeer, kPagingOwn, "late", f.Now);
  Settle(f.Archive);
  v.PriorPage();
  Wait(v);
  v.LastPage();
  Wait(v);
  EXPECT_EQ(Shown(v), CountedPage(reader, counted, 3));

  // After a delete the result is empty; the conversation opened again holds
  // what came after, on page 1 of 1.
  ASSERT_TRUE(v.DeleteResult());
  Wait(v);
  EXPECT_EQ(v.PageLabel(), "当前第0/0页");
  EXPECT_TRUE(v.PageRows().empty());
  v.NextPage();
  Wait(v);
  EXPECT_TRUE(v.PageRows().empty());
  v.OpenContact(0);
  Wait(v);
  EXPECT_EQ(v.PageLabel(), "当前第1/1页");
  EXPECT_EQ(Shown(v), (std::vector<std::string>{"late"}));
  v.FirstPage();
  Wait(v);
  EXPECT_EQ(Shown(v), (std::vector<std::string>{"late"}));
}

TEST(ArchivePaging, SearchPagesFollowTheFoundRowsInOrder) {
  ArchiveFixture f;
  ArchiveConversation(f, 45);
  ArchiveViewer v(f.Archive, PagingSetup());
  // Every row of the user: 45 + 12 rows, 3 pages.
  ASSERT_TRUE(v.Search(0, std::nullopt, ""));
  Wait(v);
  EXPECT_EQ(v.PageCount(), 3);
  EXPECT_EQ(v.PageRows().size(), 17u);
  std::vector<std::string> walked;
  v.FirstPage();
  Wait(v);
  for (int page = 1; page <= v.PageCount(); ++page) {
    const auto rows = Shown(v);
    walked.insert(walked.end(), rows.begin(), rows.end());
    v.NextPage();
    Wait(v);
  }
  std::vector<std::string> all;
  Settle(f.Archive);
  Statement st = f.Db.Prepare("SELECT Content, Length FROM Messages ORDER BY msgID");
  while (st.Step()) {
    ArchivedMessage row;
    row.Content = st.ColumnText(0);
    row.Length = static_cast<std::int32_t>(st.ColumnInt64(1));
    all.push_back(GbkToUtf8(ArchivedPlainGbk(row)));
  }
  EXPECT_EQ(walked, all);
  // Nothing is copied into the scratch table.
  EXPECT_EQ(f.Count("SELECT COUNT(*) FROM TempMessages"), 0);
}

TEST(ArchivePaging, KeywordMatchesOnlyOnCharacterBoundaries) {
  // "你好" is C4 E3 BA C3; E3 BA on its own is "愫", 4E is "N".
  struct Case {
    const char *what;
    std::string text;    // UTF-8
    std::string keyword; // UTF-8
    bool hit;
  };
  const Case cases[] = {
      {"whole characters", "说你好呀", "你好", true},
      {"a character across two", "你好", "愫", false},
      {"the hex at an odd digit", "你好", "N", false},
      {"a letter after a character", "丄A", "A", true},
      {"a letter inside a character (81 41)", "丄", "A", false},
      {"ascii", "order 12345", "1234", true},
      {"a later hit on a boundary", "愫你好愫", "愫", true},
      {"empty text", "", "a", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string gbk = Utf8ToGbk(c.text);
    const std::string hex = BytesToHex(gbk) + "0000000000000000";
    EXPECT_EQ(ArchiveHexContains(hex, static_cast<std::int64_t>(gbk.size()), Utf8ToGbk(c.keyword)),
              c.hit);
    // The same answer as decoding the row and comparing on UTF-8.
    ArchivedMessage row;
    row.Content = hex;
    row.Length = static_cast<std::int32_t>(gbk.size());
    EXPECT_EQ(ArchiveTextContains(ArchivedPlainGbk(row), c.keyword), c.hit);
  }
  // Rows written in lower-case or mixed-case digits are read the same.
  EXPECT_TRUE(ArchiveHexContains("c4e3bac3", 4, Utf8ToGbk("你好")));
  EXPECT_TRUE(ArchiveHexContains("C4e3BAc3", 4, Utf8ToGbk("你好")));
  EXPECT_FALSE(ArchiveHexContains("c4e3bac3", 4, Utf8ToGbk("愫")));
  // Digits of the keyword at an odd offset or past the length are no hit.
  EXPECT_FALSE(ArchiveHexContains("0414200000", 3, "A"));
  EXPECT_FALSE(ArchiveHexContains("4243410000", 2, "A"));
  // The text ends at its length and at a NUL byte.
  EXPECT_FALSE(ArchiveHexContains("4100420000000000", 3, "B"));
  EXPECT_TRUE(ArchiveHexContains("4100420000000000", 3, "A"));
  EXPECT_FALSE(ArchiveHexContains("4142000000000000", 1, "B"));
}

TEST(ArchivePaging, SearchFindsNoHitAcrossACharacterBoundary) {
  ArchiveFixture f;
  Archive2(f.Archive, kPagingPeer, kPagingOwn, "你好", f.Now);
  Archive2(f.Archive, kPagingOwn, kPagingPeer, "愫", f.Now);
  Archive2(f.Archive, kPagingOther, kPagingOwn, "丄", f.Now);
  Archive2(f.Archive, kPagingOwn, kPagingOther, "A计划", f.Now);
  ArchiveViewer v(f.Archive, PagingSetup());
  ASSERT_TRUE(v.Search(0, std::nullopt, "愫"));
  Wait(v);
  EXPECT_EQ(Shown(v), (std::vector<std::string>{"愫"}));
  ASSERT_TRUE(v.Search(0, std::nullopt, "A"));
  Wait(v);
  EXPECT_EQ(Shown(v), (std::vector<std::string>{"A计划"}));
  // With the contact chosen (choice 2 is the first copy, kPagingPeer).
  ASSERT_TRUE(v.Search(2, std::nullopt, "好"));
  Wait(v);
  EXPECT_EQ(Shown(v), (std::vector<std::string>{"你好"}));
  // A keyword GBK cannot hold finds nothing.
  ASSERT_TRUE(v.Search(0, std::nullopt, "😀"));
  Wait(v);
  EXPECT_TRUE(v.PageRows().empty());
  EXPECT_EQ(v.PageLabel(), "当前第0/0页");
}
