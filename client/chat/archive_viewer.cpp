/*
 * Pages through archived messages, searches, deletes and exports them, with the state on the UI
 * thread and the database work on the archive's worker. Each request copies what it needs into a
 * job for MessageArchive::Ask; paging, search and delete jobs answer with a Page, which Apply
 * turns into the shown state before it signals the change. Renewing reads_ drops the answers of
 * superseded reads, while deletes and exports answer under alive_, so their busy flags are still
 * cleared. A read runs from the first or last msgID on show where it can, and counts rows off only
 * when there is none.
 */
#include "client/chat/archive_viewer.h"

#include "client/chat/archive_time.h"
#include "shared/base/gbk.h"

#include <QDebug>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

namespace zarvelin {

// All is a limit too: 122 days back for one contact, 3650 for all of them. A search without a time
// limit comes from passing no range to Search.
int ArchiveTimeRangeDays(ArchiveTimeRange range, bool contactChosen) {
  switch (range) {
  case ArchiveTimeRange::Week:
    return 7;
  case ArchiveTimeRange::Month:
    return 31;
  case ArchiveTimeRange::TwoMonths:
    return 61;
  case ArchiveTimeRange::ThreeMonths:
    return 92;
  case ArchiveTimeRange::All:
    return contactChosen ? 122 : 3650;
  }
  return 3650;
}

ArchiveMessageFont ArchiveFontOf(const ArchivedMessage &row) {
  ArchiveMessageFont font;
  font.Name = row.FontName;
  font.Size = row.FontSize;
  const auto color = static_cast<std::uint32_t>(row.FontColor);
  // Only a value with an empty top byte is taken as a plain colour: 0x00112233 gives red 0x33,
  // green 0x22 and blue 0x11. Otherwise the font keeps the colour it was constructed with.
  if ((color & 0xFF000000u) == 0) {
    font.Red = static_cast<std::uint8_t>(color);
    font.Green = static_cast<std::uint8_t>(color >> 8);
    font.Blue = static_cast<std::uint8_t>(color >> 16);
  }
  font.Bold = row.Bold;
  font.Italic = row.Italic;
  font.Underline = row.Underline;
  font.StrikeOut = row.StrikeOut;
  return font;
}

ArchiveNames::ArchiveNames(const ArchiveViewerSetup &setup)
    : ownId_(setup.OwnUserId), ownNickName_(setup.OwnNickName) {
  for (const ContactCopy &c : setup.Contacts) {
    nickNames_.emplace(c.User.UserId, c.User.NickName); // the first copy wins
  }
}

// An id that is not among the contacts gives an empty name, so such a row is still listed and
// exported.
std::string ArchiveNames::NickNameOf(std::int32_t userId) const {
  const auto it = nickNames_.find(userId);
  return it == nickNames_.end() ? std::string() : it->second;
}

std::string ArchiveNames::SenderName(const ArchivedMessage &row) const {
  return row.SenderId == ownId_ ? ownNickName_ : NickNameOf(row.SenderId);
}

// A row the user did not send is taken as received by the user, without a look at ReceiverId.
std::string ArchiveNames::ReceiverName(const ArchivedMessage &row) const {
  return row.SenderId == ownId_ ? NickNameOf(row.ReceiverId) : ownNickName_;
}

ArchiveExportOutcome WriteArchiveExport(ArchiveReader &reader, const ArchiveResult &result,
                                        const ArchiveNames &names, std::ostream &out) {
  ArchiveExportOutcome outcome;
  try {
    reader.ForEachRow(result, [&](const ArchivedMessage &row) {
      std::string bytes = Utf8ToGbk(DisplaySendTime(row.SendTime));
      bytes += ' ';
      bytes += Utf8ToGbk(names.SenderName(row));
      bytes += "\r\n";
      // The stored text is GBK already and goes out as it is; only the time and the name are
      // converted.
      bytes += ArchivedPlainGbk(row);
      bytes += "\r\n\r\n\r\n";
      out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      // Returning false ends the walk at the first failed write; the stream keeps its failed
      // state, which is tested again after the loop to set the error. Rows then holds the number
      // written before it.
      if (!out) {
        return false;
      }
      ++outcome.Rows;
      return true;
    });
  } catch (const DatabaseError &e) {
    outcome.Error = e.what();
    return outcome;
  }
  if (!out) {
    outcome.Error = "写入文件失败";
    return outcome;
  }
  outcome.Ok = true;
  return outcome;
}

// names_ is built from the member setup_, as the parameter has been moved from by then; setup_
// must therefore be declared before names_.
ArchiveViewer::ArchiveViewer(MessageArchive &archive, ArchiveViewerSetup setup)
    : archive_(archive), setup_(std::move(setup)), names_(setup_) {
  for (const TGroupItem &g : setup_.Groups) {
    tree_.push_back(ArchiveTreeGroup{g, {}});
  }
  // The pointer returned points into tree_, which must not grow while it is in use; all groups are
  // added before the first lookup.
  auto findGroup = [this](std::int32_t id) -> ArchiveTreeGroup * {
    for (ArchiveTreeGroup &g : tree_) {
      if (g.Group.GroupId == id) {
        return &g;
      }
    }
    return nullptr;
  };
  // Contacts are taken from last to first, and choices_ records that order: with three contacts it
  // holds 2, 1, 0. Testing before decrementing lets the unsigned index end at 0 and copes with an
  // empty list.
  for (std::size_t i = setup_.Contacts.size(); i-- > 0;) {
    const TUserItem &user = setup_.Contacts[i].User;
    choices_.push_back(i);
    ArchiveTreeGroup *group = findGroup(user.GroupId);
    if (group == nullptr) {
      group = findGroup(kDefaultGroupId);
    }
    // A contact without its group and without the default group is still a
    // choice of the search bar; it only has no tree node.
    if (group != nullptr) {
      group->Contacts.push_back(i);
    }
    // Id 0 means no preselection. If a user is listed more than once, the copy nearest the end of
    // the list is opened, as it is met first here.
    if (setup_.SelectUserId != 0 && user.UserId == setup_.SelectUserId && !initial_) {
      initial_ = i;
    }
  }
}

std::vector<std::string> ArchiveViewer::ContactChoices() const {
  std::vector<std::string> out{std::string(kAllContactsChoice)};
  for (std::size_t i : choices_) {
    out.push_back(setup_.Contacts[i].User.NickName);
  }
  return out;
}

// Choice 0 is the entry for all contacts, so contact entries are shifted by one: choice 1 is
// choices_[0]. Both 0 and a number past the end give nothing, which is why Search tests for 0
// before it calls this.
std::optional<std::size_t> ArchiveViewer::ContactOfChoice(std::size_t choice) const {
  if (choice == 0 || choice > choices_.size()) {
    return std::nullopt;
  }
  return choices_[choice - 1];
}

void ArchiveViewer::Start() {
  if (initial_) {
    OpenContact(*initial_);
  }
}

void ArchiveViewer::OpenContact(std::size_t contactIndex) {
  if (contactIndex >= setup_.Contacts.size()) {
    return;
  }
  const std::int32_t own = setup_.OwnUserId;
  const std::int32_t peer = setup_.Contacts[contactIndex].User.UserId;
  // The ids are captured by value because the job runs on the worker's thread, where the viewer's
  // members must not be read.
  Open([own, peer](ArchiveReader &reader) { return reader.OpenConversation(own, peer); }, false);
}

bool ArchiveViewer::Search(std::size_t choice, std::optional<ArchiveTimeRange> range,
                           std::string_view keyword) {
  ArchiveSearch search;
  search.OwnId = setup_.OwnUserId;
  if (choice != 0) {
    const std::optional<std::size_t> contact = ContactOfChoice(choice);
    if (!contact) {
      // An unknown choice is refused before Open, so the result on show and any read under way
      // stay as they are.
      return false;
    }
    search.PeerId = setup_.Contacts[*contact].User.UserId;
  }
  if (range) {
    search.After =
        StartOfDayBefore(archive_.Now(), ArchiveTimeRangeDays(*range, search.PeerId.has_value()));
  }
  search.Keyword = std::string(keyword);
  Open([search](ArchiveReader &reader) { return reader.Search(search); }, true);
  return true;
}

// Runs on the worker and uses no member of the viewer. The page count rounds up, so no rows give 0
// pages and a single row gives 1; an empty result is therefore on page 0, whichever step is asked
// for.
ArchiveViewer::Page ArchiveViewer::OpenedAt(ArchiveReader &reader, ArchiveResult result,
                                            Step step) {
  Page page;
  page.RowCount = reader.CountRows(result);
  const int last = static_cast<int>((page.RowCount + kPageSize - 1) / kPageSize);
  page.PageNo = step == Step::Last ? last : std::min(last, 1);
  page.Rows = ReadPage(reader, result, step, page.PageNo, page.RowCount, {});
  page.Opened = std::move(result);
  // Reached only when the count and the rows were both read; a DatabaseError leaves the function
  // before this.
  page.Ok = true;
  return page;
}

std::vector<ArchivedMessage> ArchiveViewer::ReadPage(ArchiveReader &reader,
                                                     const ArchiveResult &result, Step step,
                                                     int pageNo, std::int64_t rowCount,
                                                     const std::vector<std::int64_t> &shown) {
  if (pageNo < 1) {
    return {};
  }
  // The neighbouring page's first or last msgID gives the page at once;
  // without one (nothing shown yet) the page is counted off.
  const std::int64_t offset = static_cast<std::int64_t>(pageNo - 1) * kPageSize;
  if (step == Step::First) {
    return reader.ReadRowsAfter(result, 0, kPageSize);
  }
  if (step == Step::Last) {
    // The last page holds just the remainder. Were the page size 20, 45 rows would put page 3 at
    // offset 40 with 5 rows; asking for a full page backwards would repeat 15 rows of page 2.
    const std::int64_t onLast = std::max<std::int64_t>(rowCount - offset, 0);
    // ReadRowsBefore excludes its bound, so one is added to keep the row LastMsgId itself.
    return reader.ReadRowsBefore(result, result.LastMsgId + 1,
                                 std::min<std::int64_t>(onLast, kPageSize));
  }
  if (step == Step::Next && !shown.empty()) {
    return reader.ReadRowsAfter(result, shown.back(), kPageSize);
  }
  if (step == Step::Prior && !shown.empty()) {
    return reader.ReadRowsBefore(result, shown.front(), kPageSize);
  }
  if (step == Step::Same && !shown.empty()) {
    // ReadRowsAfter excludes its bound too; one below the first msgID on show reads the same page
    // again from its first row.
    return reader.ReadRowsAfter(result, shown.front() - 1, kPageSize);
  }
  return reader.ReadRows(result, offset, kPageSize);
}

void ArchiveViewer::Open(std::function<ArchiveResult(ArchiveReader &)> open, bool search) {
  reads_.Renew(); // an earlier read's answer is stale now
  reading_ = true;
  searching_ = search;
  archive_.Ask<Page>(
      [open = std::move(open)](ArchiveReader &reader) {
        Page page;
        try {
          // If this throws, page stays as constructed and Apply leaves the earlier result on show,
          // clearing just the busy flags.
          page = OpenedAt(reader, open(reader), Step::Last);
        } catch (const DatabaseError &e) {
          qDebug() << "message manager: result not opened:" << e.what();
        }
        return page;
      },
      reads_.token(), [this](Page page) { Apply(std::move(page)); });
}

// Ignored while a read or delete is pending, since the page number and msgIDs it starts from are
// about to change.
void ArchiveViewer::ShowPage(Step step, int pageNo) {
  if (!open_ || reading_ || deleting_) {
    return;
  }
  std::vector<std::int64_t> shown;
  if (!page_.empty()) {
    // ReadPage needs just the two ends of the page. After a page that showed empty there are none,
    // and Next, Prior and Same fall back to counting from the offset.
    shown = {page_.front().MsgId, page_.back().MsgId};
  }
  reads_.Renew();
  reading_ = true;
  searching_ = false;
  archive_.Ask<Page>(
      [result = *open_, step, pageNo, rowCount = rowCount_,
       shown = std::move(shown)](ArchiveReader &reader) {
        Page page;
        page.PageNo = pageNo;
        try {
          page.Rows = ReadPage(reader, result, step, pageNo, rowCount, shown);
        } catch (const DatabaseError &e) {
          qDebug() << "message manager: page not read:" << e.what();
        }
        page.Ok = true; // a page that could not be read shows empty
        return page;
      },
      reads_.token(), [this](Page page) { Apply(std::move(page)); });
}

// Takes every answer of a read or delete on the UI thread. The result and its counts are replaced
// only when the job opened one; turning a page changes just the page number and rows.
void ArchiveViewer::Apply(Page page) {
  reading_ = false;
  searching_ = false;
  if (page.Ok) {
    if (page.Opened) {
      open_ = std::move(page.Opened);
      rowCount_ = page.RowCount;
      pageCount_ = static_cast<int>((rowCount_ + kPageSize - 1) / kPageSize);
    }
    pageNo_ = page.PageNo;
    page_ = std::move(page.Rows);
    // pageRows_ runs parallel to page_, and SelectRow uses one index for both, so they must be
    // rebuilt together.
    pageRows_.clear();
    for (const ArchivedMessage &row : page_) {
      pageRows_.push_back(ArchiveGridRow{DisplaySendTime(row.SendTime), names_.SenderName(row),
                                         names_.ReceiverName(row),
                                         GbkToUtf8(ArchivedPlainGbk(row))});
    }
  }
  // Called last, once the state is complete, and after a failed job too, because the paging
  // buttons depend on reading_.
  Changed();
}

void ArchiveViewer::Changed() {
  if (changed_) {
    changed_();
  }
}

std::string ArchiveViewer::PageLabel() const {
  if (!open_) {
    return {};
  }
  return "当前第" + std::to_string(pageNo_) + "/" + std::to_string(pageCount_) + "页";
}

ArchivePagingButtons ArchiveViewer::Buttons() const {
  ArchivePagingButtons b;
  if (reading_ || deleting_) {
    return b;
  }
  b.First = b.Prior = pageNo_ > 1;
  // For an empty result both numbers are 0, so neither direction is offered.
  b.Next = b.Last = pageNo_ != pageCount_;
  return b;
}

void ArchiveViewer::FirstPage() {
  ShowPage(Step::First, pageCount_ > 0 ? 1 : 0);
}

void ArchiveViewer::PriorPage() {
  if (pageNo_ > 1) {
    ShowPage(Step::Prior, pageNo_ - 1);
    return;
  }
  // On the first page there is nothing before, so the page on show is read again; NextPage does
  // the same on the last page.
  ShowPage(Step::Same, pageNo_);
}

void ArchiveViewer::NextPage() {
  if (pageNo_ < pageCount_) {
    ShowPage(Step::Next, pageNo_ + 1);
    return;
  }
  ShowPage(Step::Same, pageNo_);
}

void ArchiveViewer::LastPage() {
  ShowPage(Step::Last, pageCount_);
}

// Answers from the page in memory, without a database read; row counts from 0 within the page, not
// within the result.
std::optional<ArchiveMessageDetail> ArchiveViewer::SelectRow(std::size_t row) const {
  if (!open_ || row >= page_.size()) {
    return std::nullopt;
  }
  const ArchivedMessage &m = page_[row];
  const ArchiveGridRow &shown = pageRows_[row];
  ArchiveMessageDetail detail;
  detail.Text = shown.Text;
  detail.SendTimeLabel = "发送时间：" + shown.SendTime;
  detail.ReceiverLabel = "接收人：" + shown.Receiver;
  detail.SenderLabel = "发信人：" + shown.Sender;
  detail.Font = ArchiveFontOf(m);
  return detail;
}

bool ArchiveViewer::DeleteResult() {
  // An export under way was handed to the worker first and writes the rows
  // before they go.
  if (!open_ || deleting_) {
    return false;
  }
  // What is left is read after the delete; reads asked before it are stale.
  reads_.Renew();
  // The answer that would have cleared this flag has just been dropped, so it is cleared here;
  // left set, it would still block paging if the delete failed.
  reading_ = false;
  searching_ = false;
  deleting_ = true;
  archive_.Ask<Page>(
      [result = *open_](ArchiveReader &reader) {
        Page page;
        try {
          ArchiveResult left = result;
          if (left.Source == ArchiveResult::Table::Search) {
            // The archive keeps the rows; the result lets go of them.
            left.Found = std::make_shared<const std::vector<std::int64_t>>();
          } else {
            reader.DeleteRows(left);
          }
          page = OpenedAt(reader, std::move(left), Step::First);
        } catch (const DatabaseError &e) {
          qDebug() << "message manager: messages not deleted:" << e.what();
        }
        return page;
      },
      alive_.token(),
      [this](Page page) {
        deleting_ = false;
        Apply(std::move(page));
      });
  // Signals at once, so that the paging buttons go off while the delete runs.
  Changed();
  return true;
}

bool ArchiveViewer::ExportToFile(const std::filesystem::path &path,
                                 std::function<void(const ArchiveExportOutcome &)> done) {
  if (!open_ || exporting_ || deleting_) {
    return false;
  }
  exporting_ = true;
  // The file is written on the worker too: the UI thread waits for no disk.
  archive_.Ask<ArchiveExportOutcome>(
      [result = *open_, names = names_, path](ArchiveReader &reader) {
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        if (!file) {
          ArchiveExportOutcome outcome;
          outcome.Error = "不能创建文件 " + path.string() + "：" + std::strerror(errno);
          return outcome;
        }
        ArchiveExportOutcome outcome = WriteArchiveExport(reader, result, names, file);
        // Closing writes out what the stream still buffers, so a full disk may show only here,
        // after every row seemed written.
        file.close();
        if (outcome.Ok && file.fail()) {
          outcome.Ok = false;
          outcome.Error = "写入文件失败";
        }
        return outcome;
      },
      alive_.token(),
      [this, done = std::move(done)](ArchiveExportOutcome outcome) {
        // Cleared before done is called, so that done may start another export.
        exporting_ = false;
        if (done) {
          done(outcome);
        }
        Changed();
      });
  Changed();
  return true;
}

} // namespace zarvelin
