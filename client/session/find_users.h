#pragma once
// What the find window decides, without widgets: the pager TPage, the rows
// of a page and their texts, the page buttons, the column sorting, the
// search requests with the 30-second rule, and what "加为好友", "添加" and
// "详细资料" send or show.
//
// Thread: UI thread.
#include "client/session/main_form_services.h"
#include "client/session/session_model.h"
#include "shared/base/clock.h"
#include "shared/protocol/session_records.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zarvelin {

inline constexpr const char *kNoSearchRightText = "您没有权限查询！";
inline constexpr const char *kSelectUserText = "请选择一个用户！";
inline constexpr Millis kSearchIntervalMs = 30000;
inline constexpr const char *kSortUp = "▲";
inline constexpr const char *kSortDown = "▼";

// The pager of the result list.
struct TPage {
  std::int32_t Current = 1;
  std::int32_t PageSize = 0;
  std::int32_t Total = 0;
  std::int32_t PageCount = 0;

  void SetPageSize(std::int32_t size);
  void SetTotal(std::int32_t total);
  void NextPage();
  void PriorPage();

private:
  void Count();
};

// One line of the result list: caption and its five sub-items (昵称, 性别,
// 年龄, 来自, 状态).
struct TFindListItem {
  std::string Caption;
  std::vector<std::string> SubItems;
  bool operator==(const TFindListItem &) const = default;
};

// "隐身" and "断开" show as "离线", "联机" as "在线", other states as they are.
std::string FindStateText(const std::string &state);
TFindListItem FindListItemOf(const TFindUsersRow &row);
// ShowPage: the rows of the current page.
std::vector<TFindListItem> PageItems(const TPage &page, const std::vector<TFindUsersRow> &rows);

struct TPageButtons {
  bool SeeOnline = true;
  bool Prior = true;
  bool Next = true;
  bool operator==(const TPageButtons &) const = default;
};
TPageButtons PageButtonsOf(const TPage &page);

// A click on header `column`: the other headers lose their mark, the
// clicked one gets "▲" (or "▼" when it had "▲"), and the items are sorted
// by that column's text, case-insensitively.
void SortFindColumn(std::vector<std::string> &headers, std::vector<TFindListItem> &items,
                    int column);

// The search page's boxes.
struct TFindSearchInput {
  std::string Nickname;
  std::string Email;
  std::string Province;
  std::string City;
  int MinAge = 0;
  int MaxAge = 100;
  std::string Sex; // "男", "女" or "不限"
  bool OnlineOnly = true;
  bool CameraOnly = false;
};
TFindRequest BuildFindRequest(const TFindSearchInput &input);
// "看谁在线": online only, ages 0 to 200, nothing else.
TFindRequest SeeWhoIsOnlineRequest();

// The requests the find window sends.
class TFindRequests {
public:
  virtual ~TFindRequests() = default;
  virtual void FindUsers(const TFindRequest &) = 0;
  virtual void FriendOperation(const TFriendOperation &) = 0;
  virtual void AddFriend(const TAddFriendRequest &) = 0;
};

struct TFindEnv {
  TClientUser *User = nullptr;
  // The login reply's search right.
  std::function<std::int32_t()> SearchRight;
  TFindRequests *Requests = nullptr;
  const Clock *Time = nullptr;
  std::function<void(const std::string &)> Message;
  // The validation window for adding `loginName`.
  std::function<void(const std::string &loginName, const std::vector<std::string> &groups,
                     std::function<void(std::optional<TValidationAnswer>)> done)>
      AskValidation;
  // "详细资料": the user-information window for a found user.
  std::function<void(const TFindResult &)> ShowDetails;
};

// One find window's decisions; its own 30-second rule.
class TFindController {
public:
  explicit TFindController(TFindEnv env);

  // "高级查找" and "看谁在线": false when nothing was sent (no right, or
  // within 30 s of the last request of this window).
  bool Search(const TFindRequest &request);
  // "添加" on the add-by-name page.
  void AddByName(const std::string &loginName, const std::string &groupName);
  // "加为好友" on the selected login name (empty: no selection).
  void AddSelected(const std::string &loginName);
  // "详细资料" on the selected login name.
  void Details(const std::string &loginName);

  // The results have arrived: page 1 of `pageSize`.
  void ResultsArrived(int pageSize, std::vector<TFindUsersRow> rows);
  std::vector<TFindListItem> CurrentItems() const { return PageItems(Page, rows_); }
  void NextPage() { Page.NextPage(); }
  void PriorPage() { Page.PriorPage(); }

  TPage Page;

private:
  TFindEnv env_;
  std::optional<Millis> lastSearch_;
  std::vector<TFindUsersRow> rows_;
};

} // namespace zarvelin
