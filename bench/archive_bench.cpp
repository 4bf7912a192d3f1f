// The message manager over a large archive: a generated Messages table of
// 1,000,000 rows between the user and 50 contacts, one of whom has 500,000
// of them, in a client database (data/Client.db of a temporary program
// folder) as the client opens it.
//
//   open_large        the click on the large contact: its conversation
//                     opened, counted and its last page shown
//   first_page        "首页" on it
//   next_page         "下一页" from the first page
//   prior_page        "上一页" from the last page
//   last_page         "尾页"
//   middle_page       the page in the middle of the conversation, reached by
//                     "下一页" from the page before it
//   search_all        a keyword over every row of the user (1,000,000)
//   search_contact    the same keyword over the large contact's rows
//   search_rare_all   a keyword that only 50 rows hold, over every row
//
// Each figure is the median of a few runs, in milliseconds, with the pages
// and hits found. The message latency of the write path is
// zarvelin_bench_message_latency. Take the figures from a release build.
//
//   zarvelin_bench_archive [ROWS]   (default 1000000)
#include "client/chat/archive_store.h"
#include "client/chat/archive_viewer.h"
#include "shared/base/gbk.h"
#include "shared/base/hex_text.h"
#include "shared/storage/client_database.h"
#include "tests/support/qt_pump.h"
#include "tests/support/temp_dir.h"

#include <QCoreApplication>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace zarvelin::bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::int32_t kOwn = 10001;
constexpr std::int32_t kFirstContact = 20000;
constexpr int kContacts = 50;
constexpr int kRuns = 5;

// The texts the rows take in turn; "发票" in two rows of 100 (one of them
// the large contact's), "退款单号" in 50 rows in all.
const char *const kTexts[] = {
    "您好，请问有什么可以帮您？",
    "我想问一下订单的发货时间",
    "好的，我帮您查一下",
    "已经发货了，预计明天到达",
    "谢谢",
    "不客气，还有其他问题吗？",
    "价格可以便宜一点吗",
    "这是最低价了",
    "Hello, is anyone there?",
    "请稍等",
};

std::string HexOf(const std::string &utf8, std::size_t *length) {
  const std::string gbk = Utf8ToGbk(utf8);
  *length = gbk.size();
  std::string hex = BytesToHex(gbk);
  // The cipher's length: a multiple of 8 bytes.
  const std::size_t padded = (gbk.size() + 7) / 8 * 8;
  hex.append(2 * (padded - gbk.size()), '0');
  return hex;
}

void Generate(Database &db, int rows) {
  Transaction tx(db);
  Statement st = db.Prepare("INSERT INTO Messages (SendTime, SenderID, ReceiverID, Content, "
                            "Length, FontName, FontColor, FonrSize, Bold, Italic, Underline, "
                            "StrikeOut, Room) VALUES (?, ?, ?, ?, ?, '宋体', 0, 9, 0, 0, 0, 0, ?)");
  const int large = rows / 2;
  int rare = 0;
  for (int i = 0; i < rows; ++i) {
    // Every other row is the large contact's; the rest go round the others.
    const std::int32_t peer =
        (i % 2 == 0 && i / 2 < large) ? kFirstContact : kFirstContact + 1 + (i % (kContacts - 1));
    const bool fromOwn = (i / 2) % 2 == 0;
    std::string text = kTexts[i % 10];
    if (i % 100 == 7 || i % 100 == 8) {
      text += "，发票已开";
    }
    if (i % (rows / 50) == 3 && rare < 50) {
      text += "，退款单号12345";
      ++rare;
    }
    std::size_t length = 0;
    const std::string hex = HexOf(text, &length);
    // One row a minute, back from now.
    const std::time_t t = std::time(nullptr) - static_cast<std::time_t>(rows - i) * 60;
    std::tm tm{};
    localtime_r(&t, &tm);
    char when[32];
    std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S", &tm);
    const std::int32_t sender = fromOwn ? kOwn : peer;
    const std::int32_t receiver = fromOwn ? peer : kOwn;
    const std::string room = std::to_string(std::max(sender, receiver)) + "," +
                             std::to_string(std::min(sender, receiver)) + ",";
    st.Reset();
    st.Bind(1, std::string_view(when))
        .Bind(2, sender)
        .Bind(3, receiver)
        .Bind(4, std::string_view(hex))
        .Bind(5, static_cast<std::int64_t>(length))
        .Bind(6, std::string_view(room));
    st.Execute();
  }
  tx.Commit();
}

ArchiveViewerSetup Setup() {
  ArchiveViewerSetup s;
  TGroupItem g;
  g.GroupId = kDefaultGroupId;
  g.GroupName = "我的好友";
  s.Groups.push_back(g);
  for (int i = 0; i < kContacts; ++i) {
    ContactCopy c;
    c.User.UserId = kFirstContact + i;
    c.User.NickName = "联系人" + std::to_string(i);
    c.User.GroupId = kDefaultGroupId;
    s.Contacts.push_back(c);
  }
  s.OwnUserId = kOwn;
  s.OwnNickName = "我";
  return s;
}

struct Figure {
  std::string name;
  double medianMs = 0;
  std::string detail;
};

double MedianMs(int runs, const std::function<void()> &setup, const std::function<void()> &run) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    if (setup) {
      setup();
    }
    const auto start = Clock::now();
    run();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

// The viewer's steps answer through the event loop: turned until they did.
void Done(const ArchiveViewer &v) {
  test::PumpQtUntil([&v] { return !v.Waiting(); }, std::chrono::minutes(10));
}

std::string PageOf(const ArchiveViewer &v) {
  return v.PageLabel() + " rows " + std::to_string(v.PageRows().size());
}

int Run(int rows) {
  test::TempDir dir("zv_bench_archive");
  Database db = OpenClientDatabase(dir.path());
  const auto genStart = Clock::now();
  Generate(db, rows);
  std::printf("generated %d rows in %.1f s\n", rows,
              std::chrono::duration<double>(Clock::now() - genStart).count());
  std::mutex lock;
  MessageArchive archive(db, lock);
  ArchiveViewer v(archive, Setup());
  // The large contact is the first copy; its choice in the contact box is
  // the last (the box lists the copies from the last to the first).
  const std::size_t largeChoice = kContacts;

  std::vector<Figure> figures;
  // The figure is taken first, then what the viewer shows after it.
  auto add = [&figures](std::string name, double ms, const std::function<std::string()> &detail) {
    figures.push_back({std::move(name), ms, detail()});
  };
  auto page = [&v] { return PageOf(v); };
  add("open_large",
      MedianMs(kRuns, nullptr,
               [&] {
                 v.OpenContact(0);
                 Done(v);
               }),
      page);
  add("first_page",
      MedianMs(
          kRuns,
          [&] {
            v.LastPage();
            Done(v);
          },
          [&] {
            v.FirstPage();
            Done(v);
          }),
      page);
  add("next_page",
      MedianMs(
          kRuns,
          [&] {
            v.FirstPage();
            Done(v);
          },
          [&] {
            v.NextPage();
            Done(v);
          }),
      page);
  add("prior_page",
      MedianMs(
          kRuns,
          [&] {
            v.LastPage();
            Done(v);
          },
          [&] {
            v.PriorPage();
            Done(v);
          }),
      page);
  add("last_page",
      MedianMs(
          kRuns,
          [&] {
            v.FirstPage();
            Done(v);
          },
          [&] {
            v.LastPage();
            Done(v);
          }),
      page);
  // The read of the page in the middle, as the viewer's next-page step does
  // it: the rows after the last one of the page before (found untimed).
  ArchiveReader reader(db, lock);
  const ArchiveResult large = reader.OpenConversation(kOwn, kFirstContact);
  const std::int64_t middle = reader.CountRows(large) / 2 / ArchiveViewer::kPageSize;
  const std::int64_t before =
      reader.ReadRows(large, middle * ArchiveViewer::kPageSize - 1, 1).at(0).MsgId;
  std::size_t middleRows = 0;
  add("middle_page",
      MedianMs(kRuns, nullptr,
               [&] {
                 middleRows = reader.ReadRowsAfter(large, before, ArchiveViewer::kPageSize).size();
               }),
      [&] { return "page " + std::to_string(middle + 1) + " rows " + std::to_string(middleRows); });
  add("search_all",
      MedianMs(kRuns, nullptr,
               [&] {
                 v.Search(0, std::nullopt, "发票");
                 Done(v);
               }),
      page);
  add("search_contact",
      MedianMs(kRuns, nullptr,
               [&] {
                 v.Search(largeChoice, std::nullopt, "发票");
                 Done(v);
               }),
      page);
  add("search_rare_all",
      MedianMs(kRuns, nullptr,
               [&] {
                 v.Search(0, std::nullopt, "退款单号");
                 Done(v);
               }),
      page);

  std::printf("\n== message manager over %d rows (median of %d runs) ==\n", rows, kRuns);
  for (const Figure &f : figures) {
    std::printf("%-16s %10.2f ms   %s\n", f.name.c_str(), f.medianMs, f.detail.c_str());
  }
  return 0;
}

} // namespace
} // namespace zarvelin::bench

int main(int argc, char **argv) {
  QCoreApplication app(argc, argv);
  int rows = 1000000;
  if (argc > 1) {
    rows = std::atoi(argv[1]);
    if (rows < 1000) {
      std::fprintf(stderr, "usage: zarvelin_bench_archive [ROWS >= 1000]\n");
      return 2;
    }
  }
  return zarvelin::bench::Run(rows);
}
