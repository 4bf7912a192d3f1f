#include "client/chat/archive_viewer.h"

#include "client/chat/archive_time.h"
#include "shared/base/gbk.h"

#include <QDebug>
#include <cerrno>
#include <cstring>
#include <fstream>

namespace zarvelin {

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

ArchiveViewer::ArchiveViewer(MessageArchive &archive, ArchiveViewerSetup setup)
    : archive_(archive), setup_(std::move(setup)) {
  for (const TGroupItem &g : setup_.Groups) {
    tree_.push_back(ArchiveTreeGroup{g, {}});
  }
  auto findGroup = [this](std::int32_t id) -> ArchiveTreeGroup * {
    for (ArchiveTreeGroup &g : tree_) {
      if (g.Group.GroupId == id) {
        return &g;
      }
    }
    return nullptr;
  };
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

std::optional<std::size_t> ArchiveViewer::ContactOfChoice(std::size_t choice) const {
  if (choice == 0 || choice > choices_.size()) {
    return std::nullopt;
  }
  return choices_[choice - 1];
}

std::string ArchiveViewer::NickNameOf(std::int32_t userId) const {
  for (const ContactCopy &c : setup_.Contacts) {
    if (c.User.UserId == userId) {
      return c.User.NickName;
    }
  }
  return {};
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
  try {
    Open(archive_.OpenConversation(setup_.OwnUserId, setup_.Contacts[contactIndex].User.UserId));
  } catch (const DatabaseError &e) {
    qDebug() << "message manager: conversation not opened:" << e.what();
  }
}

bool ArchiveViewer::Search(std::size_t choice, std::optional<ArchiveTimeRange> range,
                           std::string_view keyword) {
  ArchiveSearch search;
  search.OwnId = setup_.OwnUserId;
  if (choice != 0) {
    const std::optional<std::size_t> contact = ContactOfChoice(choice);
    if (!contact) {
      return false;
    }
    search.PeerId = setup_.Contacts[*contact].User.UserId;
  }
  if (range) {
    search.After =
        StartOfDayBefore(archive_.Now(), ArchiveTimeRangeDays(*range, search.PeerId.has_value()));
  }
  search.Keyword = std::string(keyword);
  try {
    Open(archive_.Search(search));
    return true;
  } catch (const DatabaseError &e) {
    qDebug() << "message manager: search failed:" << e.what();
    return false;
  }
}

void ArchiveViewer::Open(const ArchiveResult &result) {
  const std::int64_t rows = archive_.CountRows(result);
  open_ = result;
  rowCount_ = rows;
  pageCount_ = static_cast<int>((rows + kPageSize - 1) / kPageSize);
  pageNo_ = pageCount_;
  page_.clear();
  ShowPage(Step::Last);
}

void ArchiveViewer::ShowPage(Step step) {
  if (!open_) {
    return;
  }
  std::vector<ArchivedMessage> rows;
  if (pageNo_ >= 1) {
    try {
      // The neighbouring page's first or last msgID gives the page at once;
      // without one (nothing shown yet) the page is counted off.
      const bool shown = !page_.empty();
      const std::int64_t offset = static_cast<std::int64_t>(pageNo_ - 1) * kPageSize;
      if (step == Step::First) {
        rows = archive_.ReadRowsAfter(*open_, 0, kPageSize);
      } else if (step == Step::Last) {
        const std::int64_t onLast = std::max<std::int64_t>(rowCount_ - offset, 0);
        rows = archive_.ReadRowsBefore(*open_, open_->LastMsgId + 1,
                                       std::min<std::int64_t>(onLast, kPageSize));
      } else if (step == Step::Next && shown) {
        rows = archive_.ReadRowsAfter(*open_, page_.back().MsgId, kPageSize);
      } else if (step == Step::Prior && shown) {
        rows = archive_.ReadRowsBefore(*open_, page_.front().MsgId, kPageSize);
      } else if (step == Step::Same && shown) {
        rows = archive_.ReadRowsAfter(*open_, page_.front().MsgId - 1, kPageSize);
      } else {
        rows = archive_.ReadRows(*open_, offset, kPageSize);
      }
    } catch (const DatabaseError &e) {
      qDebug() << "message manager: page not read:" << e.what();
    }
  }
  page_ = std::move(rows);
  pageRows_.clear();
  for (const ArchivedMessage &row : page_) {
    pageRows_.push_back(ArchiveGridRow{DisplaySendTime(row.SendTime), SenderName(row),
                                       ReceiverName(row), GbkToUtf8(ArchivedPlainGbk(row))});
  }
}

std::string ArchiveViewer::SenderName(const ArchivedMessage &row) const {
  return row.SenderId == setup_.OwnUserId ? setup_.OwnNickName : NickNameOf(row.SenderId);
}

std::string ArchiveViewer::ReceiverName(const ArchivedMessage &row) const {
  return row.SenderId == setup_.OwnUserId ? NickNameOf(row.ReceiverId) : setup_.OwnNickName;
}

std::string ArchiveViewer::PageLabel() const {
  if (!open_) {
    return {};
  }
  return "当前第" + std::to_string(pageNo_) + "/" + std::to_string(pageCount_) + "页";
}

ArchivePagingButtons ArchiveViewer::Buttons() const {
  ArchivePagingButtons b;
  b.First = b.Prior = pageNo_ > 1;
  b.Next = b.Last = pageNo_ != pageCount_;
  return b;
}

void ArchiveViewer::FirstPage() {
  pageNo_ = pageCount_ > 0 ? 1 : 0;
  ShowPage(Step::First);
}

void ArchiveViewer::PriorPage() {
  if (pageNo_ > 1) {
    --pageNo_;
    ShowPage(Step::Prior);
    return;
  }
  ShowPage(Step::Same);
}

void ArchiveViewer::NextPage() {
  if (pageNo_ < pageCount_) {
    ++pageNo_;
    ShowPage(Step::Next);
    return;
  }
  ShowPage(Step::Same);
}

void ArchiveViewer::LastPage() {
  pageNo_ = pageCount_;
  ShowPage(Step::Last);
}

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
  if (!open_) {
    return false;
  }
  try {
    archive_.DeleteRows(*open_);
    Open(*open_);
    FirstPage();
    return true;
  } catch (const DatabaseError &e) {
    qDebug() << "message manager: messages not deleted:" << e.what();
    return false;
  }
}

ArchiveExportOutcome ArchiveViewer::ExportTo(std::ostream &out) {
  ArchiveExportOutcome outcome;
  if (!open_) {
    outcome.Error = "没有打开的消息";
    return outcome;
  }
  try {
    archive_.ForEachRow(*open_, [&](const ArchivedMessage &row) {
      std::string bytes = Utf8ToGbk(DisplaySendTime(row.SendTime));
      bytes += ' ';
      bytes += Utf8ToGbk(SenderName(row));
      bytes += "\r\n";
      bytes += ArchivedPlainGbk(row);
      bytes += "\r\n\r\n\r\n";
      out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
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
  ShowPage(Step::Same);
  return outcome;
}

ArchiveExportOutcome ArchiveViewer::ExportToFile(const std::filesystem::path &path) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (!file) {
    ArchiveExportOutcome outcome;
    outcome.Error = "不能创建文件 " + path.string() + "：" + std::strerror(errno);
    return outcome;
  }
  ArchiveExportOutcome outcome = ExportTo(file);
  file.close();
  if (outcome.Ok && file.fail()) {
    outcome.Ok = false;
    outcome.Error = "写入文件失败";
  }
  return outcome;
}

} // namespace zarvelin
