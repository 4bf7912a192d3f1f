/*
 * Turns search input into requests, pages the rows that come back, and decides how a found user is
 * added as a contact. Text helpers at the top serve sorting and group lookup, and free functions
 * build requests and list items without keeping state. The controller holds the rows, the pager
 * and the time of the last search. ResultsArrived fills the rows and the pager, after which
 * CurrentItems cuts out the current page. Adding or showing a selected user looks the login name
 * up in the own user's FindUsersList, so those results must be there too.
 */
#include "client/session/find_users.h"

#include "client/session/registration.h"
#include "client/session/system_set.h"
#include "shared/protocol/session_numbers.h"

#include <QString>

#include <algorithm>

namespace zarvelin {

namespace {

constexpr std::size_t kNameCapacity = 40;
constexpr std::size_t kEmailCapacity = 30;
constexpr std::size_t kPlaceCapacity = 6;
constexpr std::size_t kValidationCapacity = 50;
constexpr const char *kAnyText = "不限";

bool EndsWith(const std::string &text, const std::string &tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Removes at most one trailing mark; a header without a mark comes back unchanged.
std::string WithoutMark(const std::string &header) {
  for (const std::string mark : {kSortUp, kSortDown}) {
    if (EndsWith(header, mark)) {
      return header.substr(0, header.size() - mark.size());
    }
  }
  return header;
}

// Column 0 is the caption, so column n reads SubItems[n - 1]. A column past the last sub-item
// gives an empty text, which lets short items be sorted too.
std::string ColumnText(const TFindListItem &item, int column) {
  if (column == 0) {
    return item.Caption;
  }
  const auto i = static_cast<std::size_t>(column - 1);
  return i < item.SubItems.size() ? item.SubItems[i] : std::string();
}

// An unknown group name falls back to the default group, so a request still carries a group id.
std::int32_t GroupIdByName(TGroupList &groups, const std::string &name) {
  const TGroupItem *g = groups.FindGroupByName(name);
  return g != nullptr ? g->GroupId : kDefaultGroupId;
}

} // namespace

void TPage::SetPageSize(std::int32_t size) {
  PageSize = size;
  Count();
}

void TPage::SetTotal(std::int32_t total) {
  Total = total;
  Count();
}

// Rounds up: 23 rows at 10 a page give 2 + 1 = 3 pages. While either number is zero or negative,
// PageCount keeps its earlier value, so the order of SetPageSize and SetTotal does not matter on a
// fresh pager.
void TPage::Count() {
  if (PageSize > 0 && Total > 0) {
    PageCount = Total / PageSize + (Total % PageSize != 0 ? 1 : 0);
  }
}

void TPage::NextPage() {
  if (Current < PageCount) {
    ++Current;
  }
}

void TPage::PriorPage() {
  if (Current > 1) {
    --Current;
  }
}

std::string FindStateText(const std::string &state) {
  if (state == "隐身" || state == "断开") {
    return "离线";
  }
  if (state == "联机") {
    return "在线";
  }
  return state;
}

// The order of the sub-items fixes the column numbers used for sorting: 1 is the nickname, 3 the
// age, 5 the state.
TFindListItem FindListItemOf(const TFindUsersRow &row) {
  return {row.LoginName,
          {row.Nickname, row.Sex, std::to_string(row.Age), row.UserProv + "-" + row.UserCity,
           FindStateText(row.state)}};
}

std::vector<TFindListItem> PageItems(const TPage &page, const std::vector<TFindUsersRow> &rows) {
  std::vector<TFindListItem> items;
  if (page.PageSize <= 0 || page.Current < 1) {
    return items;
  }
  // Widened to 64 bits before multiplying, so a large page number cannot overflow. With 23 rows,
  // page 3 of 10 starts at index 20 and the loop stops at the end of the rows, giving 3 items.
  const std::int64_t first = static_cast<std::int64_t>(page.Current - 1) * page.PageSize;
  const std::int64_t count = std::min(page.PageSize, page.Total);
  for (std::int64_t i = first; i < static_cast<std::int64_t>(rows.size()) &&
                               static_cast<std::int64_t>(items.size()) < count;
       ++i) {
    items.push_back(FindListItemOf(rows[static_cast<std::size_t>(i)]));
  }
  return items;
}

// An empty result turns all three buttons off. With a single page, Current and PageCount are both
// 1, so only SeeOnline stays on.
TPageButtons PageButtonsOf(const TPage &page) {
  if (page.Total == 0) {
    return {false, false, false};
  }
  return {true, page.Current != 1, page.Current != page.PageCount};
}

void SortFindColumn(std::vector<std::string> &headers, std::vector<TFindListItem> &items,
                    int column) {
  if (items.empty() || column < 0 || static_cast<std::size_t>(column) >= headers.size()) {
    return;
  }
  for (std::size_t i = 0; i < headers.size(); ++i) {
    if (static_cast<int>(i) != column) {
      headers[i] = WithoutMark(headers[i]);
    }
  }
  std::string &clicked = headers[static_cast<std::size_t>(column)];
  // The old mark must be read before it is replaced below, since it alone remembers the direction:
  // an unmarked or "▼" header sorts ascending next, a "▲" header descending.
  const bool descending = EndsWith(clicked, kSortUp);
  clicked = WithoutMark(clicked) + (descending ? kSortDown : kSortUp);
  // The stable sort keeps items with equal texts in their previous order. Only the caller's items
  // are reordered, not the rows the controller holds.
  std::stable_sort(items.begin(), items.end(),
                   [column, descending](const TFindListItem &a, const TFindListItem &b) {
                     const int c = QString::fromStdString(ColumnText(a, column))
                                       .compare(QString::fromStdString(ColumnText(b, column)),
                                                Qt::CaseInsensitive);
                     return descending ? c > 0 : c < 0;
                   });
}

TFindRequest BuildFindRequest(const TFindSearchInput &input) {
  TFindRequest r;
  r.Name = CutToGbkCapacity(TrimFormText(input.Nickname), kNameCapacity);
  // Any value other than the two sexes is sent as an empty text, which covers "不限".
  r.Sex = input.Sex == "男" || input.Sex == "女" ? input.Sex : std::string();
  r.Province =
      input.Province == kAnyText ? std::string() : CutToGbkCapacity(input.Province, kPlaceCapacity);
  r.City = input.City == kAnyText ? std::string() : CutToGbkCapacity(input.City, kPlaceCapacity);
  r.Email = CutToGbkCapacity(TrimFormText(input.Email), kEmailCapacity);
  r.OnlineOnly = input.OnlineOnly;
  r.WithCamera = input.CameraOnly;
  // The clamp comes before the narrowing to 8 bits: 300 becomes 255, where a bare cast would wrap
  // it to 44.
  r.MinAge = static_cast<std::uint8_t>(std::clamp(input.MinAge, 0, 255));
  r.MaxAge = static_cast<std::uint8_t>(std::clamp(input.MaxAge, 0, 255));
  return r;
}

TFindRequest SeeWhoIsOnlineRequest() {
  TFindRequest r;
  r.OnlineOnly = true;
  r.MinAge = 0;
  r.MaxAge = 200;
  return r;
}

TFindController::TFindController(TFindEnv env) : env_(std::move(env)) {
  Page.SetPageSize(10);
}

bool TFindController::Search(const TFindRequest &request) {
  if (!env_.SearchRight || env_.SearchRight() <= 0) {
    if (env_.Message) {
      env_.Message(kNoSearchRightText);
    }
    return false;
  }
  const Millis now = env_.Time != nullptr ? env_.Time->NowMs() : SystemClock().NowMs();
  // A gap of exactly 30000 ms is still refused. A refused search leaves lastSearch_ alone, so
  // repeated clicks do not lengthen the wait.
  if (lastSearch_ && now - *lastSearch_ <= kSearchIntervalMs) {
    return false;
  }
  lastSearch_ = now;
  if (env_.Requests != nullptr) {
    env_.Requests->FindUsers(request);
  }
  return true;
}

void TFindController::AddByName(const std::string &loginName, const std::string &groupName) {
  if (env_.User == nullptr || env_.Requests == nullptr) {
    return;
  }
  TFriendOperation op;
  op.Kind = Wire(TFriendOpKind::AddByLoginName);
  op.UserId = env_.User->UserID;
  // The target is given by name here, so no user id is filled in.
  op.OtherUserId = 0;
  op.Name = CutToGbkCapacity(TrimFormText(loginName), TClientUser::kLoginNameCapacity);
  op.GroupId = GroupIdByName(env_.User->GroupList, groupName);
  env_.Requests->FriendOperation(op);
}

void TFindController::AddSelected(const std::string &loginName) {
  if (loginName.empty()) {
    if (env_.Message) {
      env_.Message(kSelectUserText);
    }
    return;
  }
  if (env_.User == nullptr || env_.Requests == nullptr) {
    return;
  }
  TClientUser &me = *env_.User;
  const TFindResult found = me.FindUsersList.FindByLoginName(loginName);
  if (found.UserId == 0) {
    return;
  }
  // A contact in the stranger group does not count as added yet and may go on to be added
  // properly.
  if (const TUserItem *contact = me.UserList.FindUser(found.UserId);
      contact != nullptr && contact->GroupId != kStrangerGroupId) {
    if (env_.Message) {
      env_.Message("“" + found.NickName + "”已经在您的联系人中了！");
    }
    return;
  }
  // This user accepts contacts without validation, so the operation goes out at once into the
  // default group and no window asks for a choice.
  if (found.AddWithoutValidation) {
    TFriendOperation op;
    op.Kind = Wire(TFriendOpKind::Add);
    op.UserId = me.UserID;
    op.OtherUserId = found.UserId;
    op.Name = CutToGbkCapacity(found.LoginName, TClientUser::kLoginNameCapacity);
    op.GroupId = kDefaultGroupId;
    env_.Requests->FriendOperation(op);
    return;
  }
  if (!env_.AskValidation) {
    return;
  }
  TFindRequests *requests = env_.Requests;
  TClientUser *user = env_.User;
  // The callback may run after this method has returned, so it holds its own copy of the found
  // user and does not use the controller. The user and the request sender are held as plain
  // pointers and must outlive the validation window.
  env_.AskValidation(found.LoginName, GroupChoiceNames(me.GroupList),
                     [requests, user, found](std::optional<TValidationAnswer> answer) {
                       // No answer means nothing is sent.
                       if (!answer) {
                         return;
                       }
                       TAddFriendRequest r;
                       r.Kind = Wire(TAddFriendKind::Request);
                       r.RequesterId = user->UserID;
                       r.TargetId = found.UserId;
                       r.RequesterLoginName = user->LoginName;
                       r.RequesterNickName = user->Nickname;
                       r.RequesterProvince = user->Province;
                       r.RequesterCity = user->City;
                       r.ValidationText = CutToGbkCapacity(answer->Text, kValidationCapacity);
                       r.Validation = Wire(TValidationChoice::Validation);
                       // The group name is looked up when the answer arrives, against the group
                       // list as it is then.
                       r.GroupId = GroupIdByName(user->GroupList, answer->GroupName);
                       requests->AddFriend(r);
                     });
}

void TFindController::Details(const std::string &loginName) {
  if (loginName.empty()) {
    if (env_.Message) {
      env_.Message(kSelectUserText);
    }
    return;
  }
  if (env_.User == nullptr) {
    return;
  }
  const TFindResult found = env_.User->FindUsersList.FindByLoginName(loginName);
  if (found.UserId != 0 && env_.ShowDetails) {
    env_.ShowDetails(found);
  }
}

void TFindController::ResultsArrived(int pageSize, std::vector<TFindUsersRow> rows) {
  rows_ = std::move(rows);
  // A fresh pager returns to page 1 and clears the old PageCount, which Count would otherwise keep
  // when the new result is empty.
  Page = TPage{};
  Page.SetPageSize(pageSize);
  Page.SetTotal(static_cast<std::int32_t>(rows_.size()));
}

} // namespace zarvelin
