#pragma once
// What the message manager window decides, without widgets: the tree of
// groups and contacts copied from the main window at opening, the contact
// choices of the search bar, the open result with its pages of 20 rows, the
// search by contact, time range and keyword, the row detail with the
// sender's font, deleting and exporting.
//
// THistroyForm (history_form.h) shows it; tests drive it without a screen.
//
// Every statement runs on the archive's database worker (MessageArchive::
// Ask): a step returns at once and its answer changes what the viewer shows
// later, on the UI thread, then the change hook runs. While a step waits the
// viewer says so (Reading, Searching, Deleting, Exporting), so the window
// shows the wait and keeps the control that started it disabled. Answers
// for a viewer that is gone are dropped; a read asked again before its
// answer came replaces it.
//
// Thread: UI thread.
#include "client/chat/archive_store.h"
#include "shared/protocol/session_records.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace zarvelin {

// A copy of one contact of the main window: its record and the index of its
// state image in the main window's tree images.
struct ContactCopy {
  TUserItem User;
  int StateImage = 0;
};

struct ArchiveViewerSetup {
  std::vector<TGroupItem> Groups;    // the main window's groups, in its order
  std::vector<ContactCopy> Contacts; // the main window's contact nodes, in list order
  std::int32_t SelectUserId = 0;     // contact to open at start, 0 for none
  std::int32_t OwnUserId = 0;
  std::string OwnNickName; // the user's own nickname
};

// The search bar's time ranges, in the order of its box.
enum class ArchiveTimeRange : std::uint8_t { Week, Month, TwoMonths, ThreeMonths, All };
inline constexpr std::array<std::string_view, 5> kArchiveTimeRangeTexts = {
    "一个星期内", "一个月内", "两个月内", "三个月内", "全部内"};

// Days back to the start of the range: 7, 31, 61, 92; "全部内" reaches 122
// days with a contact chosen and 3650 with "全部".
int ArchiveTimeRangeDays(ArchiveTimeRange range, bool contactChosen);

inline constexpr std::string_view kAllContactsChoice = "全部";

struct ArchiveTreeGroup {
  TGroupItem Group;
  std::vector<std::size_t> Contacts; // indexes into ArchiveViewer::Contacts(), in tree order
};

// One line of the grid: time, sender, receiver, text (UTF-8).
struct ArchiveGridRow {
  std::string SendTime;
  std::string Sender;
  std::string Receiver;
  std::string Text;
};

struct ArchiveMessageFont {
  std::string Name;
  int Size = 0; // points; 0 or less: keep the default size
  std::uint8_t Red = 0;
  std::uint8_t Green = 0;
  std::uint8_t Blue = 0;
  bool Bold = false;
  bool Italic = false;
  bool Underline = false;
  bool StrikeOut = false;
};

// A colour value (red in the low byte) as red, green and blue; a value with
// its high byte set (a system colour of the sender's platform) gives black.
ArchiveMessageFont ArchiveFontOf(const ArchivedMessage &row);

// The selected message as the detail pane shows it.
struct ArchiveMessageDetail {
  std::string Text;
  std::string SendTimeLabel; // "发送时间：" and the time
  std::string SenderLabel;   // "发信人：" and the name
  std::string ReceiverLabel; // "接收人：" and the name
  ArchiveMessageFont Font;
};

struct ArchivePagingButtons {
  bool First = false; // "首页"
  bool Prior = false; // "上一页"
  bool Next = false;  // "下一页"
  bool Last = false;  // "尾页"
};

struct ArchiveExportOutcome {
  bool Ok = false;
  std::size_t Rows = 0; // rows written completely
  std::string Error;
};

// The names a row shows: the own nickname for the own id, else the
// nickname of the first contact copy with the id (empty when there is none).
class ArchiveNames {
public:
  ArchiveNames() = default;
  explicit ArchiveNames(const ArchiveViewerSetup &setup);
  std::string NickNameOf(std::int32_t userId) const;
  std::string SenderName(const ArchivedMessage &row) const;
  std::string ReceiverName(const ArchivedMessage &row) const;

private:
  std::int32_t ownId_ = 0;
  std::string ownNickName_;
  std::map<std::int32_t, std::string> nickNames_;
};

// Writes every row of `result`, from the first, as GBK text: the time, a
// blank, the sender's name, CR LF, the text, CR LF CR LF CR LF. Stops at the
// first write error; the rows written so far stay. On the reader's thread.
ArchiveExportOutcome WriteArchiveExport(ArchiveReader &reader, const ArchiveResult &result,
                                        const ArchiveNames &names, std::ostream &out);

class ArchiveViewer {
public:
  static constexpr int kPageSize = 20;

  // Builds the tree and the contact choices from the copies. Nothing is
  // opened until Start.
  ArchiveViewer(MessageArchive &archive, ArchiveViewerSetup setup);

  // Runs after each answer that changed what the viewer shows or waits for.
  void SetChangeHook(std::function<void()> changed) { changed_ = std::move(changed); }

  const std::vector<ContactCopy> &Contacts() const { return setup_.Contacts; }
  const std::vector<ArchiveTreeGroup> &Tree() const { return tree_; }
  // "全部", then one nickname per contact from the last copy to the first.
  std::vector<std::string> ContactChoices() const;
  // The contact index behind choice `choice` (1 and up); nothing for "全部"
  // or a choice out of range.
  std::optional<std::size_t> ContactOfChoice(std::size_t choice) const;
  // The contact whose id is SelectUserId.
  std::optional<std::size_t> InitialContact() const { return initial_; }
  // The nickname of the contact copy with `userId`; empty when there is none.
  std::string NickNameOf(std::int32_t userId) const { return names_.NickNameOf(userId); }

  // Opens the initial contact's conversation, as a click on its tree node.
  void Start();

  // A click on a contact node: its conversation with the user, last page.
  void OpenContact(std::size_t contactIndex);

  // The search button. `choice` is the contact box's index (0 "全部");
  // `range` the time-range box's choice (nothing: no limit). False when the
  // choice is out of range. Database errors are swallowed and leave the
  // open result as it was.
  bool Search(std::size_t choice, std::optional<ArchiveTimeRange> range, std::string_view keyword);

  // A read (an opening, a search or a page) waits for its answer.
  bool Reading() const { return reading_; }
  // The read that waits is a search.
  bool Searching() const { return reading_ && searching_; }
  bool Deleting() const { return deleting_; }
  bool Exporting() const { return exporting_; }
  bool Waiting() const { return reading_ || deleting_ || exporting_; }

  bool IsOpen() const { return open_.has_value(); }
  int PageNo() const { return pageNo_; }
  int PageCount() const { return pageCount_; }
  // "当前第<page>/<pages>页"; empty while nothing is open.
  std::string PageLabel() const;
  // All off while a page is read or the result deleted.
  ArchivePagingButtons Buttons() const;
  // The rows of the page shown, at most 20.
  const std::vector<ArchiveGridRow> &PageRows() const { return pageRows_; }

  // The paging buttons; nothing while a page is read or the result deleted.
  void FirstPage();
  void PriorPage();
  void NextPage();
  void LastPage();

  // Row `row` (0 first) of the page shown; nothing for an empty grid line.
  std::optional<ArchiveMessageDetail> SelectRow(std::size_t row) const;
  bool RowHasMessage(std::size_t row) const { return row < page_.size(); }

  // Deletes every row of the open result and then shows what is left of it
  // (an empty result: page 0 of 0). False when nothing is open or a delete
  // waits; a database error leaves the result as it was. An export asked
  // before still writes every row.
  bool DeleteResult();

  // Writes the open result into `path`, created or replaced (the caller has
  // the user's consent to replace it), as WriteArchiveExport does; `done`
  // hears how it went unless the viewer is gone by then (the file is
  // written all the same). False (nothing started) when nothing is open or
  // an export or a delete waits.
  bool ExportToFile(const std::filesystem::path &path,
                    std::function<void(const ArchiveExportOutcome &)> done);

private:
  // How the page to show lies to the one shown: the pages of the Part's
  // order (page n holds rows (n - 1) * 20 to n * 20 - 1 in msgID order),
  // read from the msgID of a neighbouring page rather than counted off.
  enum class Step : std::uint8_t { First, Last, Next, Prior, Same };

  // What a read answers.
  struct Page {
    bool Ok = false;
    std::optional<ArchiveResult> Opened; // a new result (its count below)
    std::int64_t RowCount = 0;
    int PageNo = 0;
    std::vector<ArchivedMessage> Rows;
  };

  // Reads the page `pageNo` of `result` (`rowCount` rows), reached by `step`
  // from the rows `shown`. On the worker's thread.
  static std::vector<ArchivedMessage> ReadPage(ArchiveReader &reader, const ArchiveResult &result,
                                               Step step, int pageNo, std::int64_t rowCount,
                                               const std::vector<std::int64_t> &shown);
  // A new result shown at its first page (Step::First) or its last
  // (Step::Last). On the worker's thread.
  static Page OpenedAt(ArchiveReader &reader, ArchiveResult result, Step step);
  // Opens the result `open` makes and shows its last page.
  void Open(std::function<ArchiveResult(ArchiveReader &)> open, bool search);
  void ShowPage(Step step, int pageNo);
  void Apply(Page page);
  void Changed();

  MessageArchive &archive_;
  ArchiveViewerSetup setup_;
  ArchiveNames names_;
  std::vector<ArchiveTreeGroup> tree_;
  std::vector<std::size_t> choices_; // contact index per choice 1, 2, ...
  std::optional<std::size_t> initial_;
  std::optional<ArchiveResult> open_;
  int pageNo_ = 0;
  int pageCount_ = 0;
  std::int64_t rowCount_ = 0; // rows of the open result when it was opened
  std::vector<ArchivedMessage> page_;
  std::vector<ArchiveGridRow> pageRows_;
  std::function<void()> changed_;
  bool reading_ = false;
  bool searching_ = false;
  bool deleting_ = false;
  bool exporting_ = false;
  // The answer of the latest read; renewed by each read.
  AnswerScope reads_;
  // Deletes and exports: gone with the viewer.
  AnswerScope alive_;
};

} // namespace zarvelin
