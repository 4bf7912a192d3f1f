#pragma once
// What the message manager window decides, without widgets: the tree of
// groups and contacts copied from the main window at opening, the contact
// choices of the search bar, the open result with its pages of 20 rows, the
// search by contact, time range and keyword, the row detail with the
// sender's font, deleting and exporting.
//
// THistroyForm (history_form.h) shows it; tests drive it without a screen.
//
// Thread: UI thread.
#include "client/chat/archive_store.h"
#include "shared/protocol/session_records.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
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

class ArchiveViewer {
public:
  static constexpr int kPageSize = 20;

  // Builds the tree and the contact choices from the copies. Nothing is
  // opened until Start.
  ArchiveViewer(MessageArchive &archive, ArchiveViewerSetup setup);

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
  std::string NickNameOf(std::int32_t userId) const;

  // Opens the initial contact's conversation, as a click on its tree node.
  void Start();

  // A click on a contact node: its conversation with the user, last page.
  void OpenContact(std::size_t contactIndex);

  // The search button. `choice` is the contact box's index (0 "全部");
  // `range` the time-range box's choice (nothing: no limit). Database errors
  // are swallowed and leave the open result as it was; the result says
  // whether the search ran.
  bool Search(std::size_t choice, std::optional<ArchiveTimeRange> range, std::string_view keyword);

  bool IsOpen() const { return open_.has_value(); }
  int PageNo() const { return pageNo_; }
  int PageCount() const { return pageCount_; }
  // "当前第<page>/<pages>页"; empty while nothing is open.
  std::string PageLabel() const;
  ArchivePagingButtons Buttons() const;
  // The rows of the page shown, at most 20.
  const std::vector<ArchiveGridRow> &PageRows() const { return pageRows_; }

  void FirstPage();
  void PriorPage();
  void NextPage();
  void LastPage();

  // Row `row` (0 first) of the page shown; nothing for an empty grid line.
  std::optional<ArchiveMessageDetail> SelectRow(std::size_t row) const;
  bool RowHasMessage(std::size_t row) const { return row < page_.size(); }

  // Deletes every row of the open result and shows what is left of it (an
  // empty result: page 0 of 0). False when nothing is open or the database
  // refused.
  bool DeleteResult();

  // Writes every row of the open result, from the first, as GBK text: the
  // time, a blank, the sender's name, CR LF, the text, CR LF CR LF CR LF.
  // Stops at the first write error; the rows written so far stay.
  ArchiveExportOutcome ExportTo(std::ostream &out);
  // ExportTo into `path`, created or replaced (the caller has the user's
  // consent to replace it).
  ArchiveExportOutcome ExportToFile(const std::filesystem::path &path);

private:
  // How the page to show lies to the one shown: the pages of the Part's
  // order (page n holds rows (n - 1) * 20 to n * 20 - 1 in msgID order),
  // read from the msgID of a neighbouring page rather than counted off.
  enum class Step : std::uint8_t { First, Last, Next, Prior, Same };

  void Open(const ArchiveResult &result);
  void ShowPage(Step step);
  std::string SenderName(const ArchivedMessage &row) const;
  std::string ReceiverName(const ArchivedMessage &row) const;

  MessageArchive &archive_;
  ArchiveViewerSetup setup_;
  std::vector<ArchiveTreeGroup> tree_;
  std::vector<std::size_t> choices_; // contact index per choice 1, 2, ...
  std::optional<std::size_t> initial_;
  std::optional<ArchiveResult> open_;
  int pageNo_ = 0;
  int pageCount_ = 0;
  std::int64_t rowCount_ = 0; // rows of the open result when it was opened
  std::vector<ArchivedMessage> page_;
  std::vector<ArchiveGridRow> pageRows_;
};

} // namespace zarvelin
