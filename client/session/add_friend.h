#pragma once
// The add-friend notice (command 108) without its window: the texts the
// window shows for a notice or request, and the answers its buttons send.
// TAddFriendShowInfoForm (forms) shows them; TContactCommands builds and
// sends the answers through TAddFriendActions.
//
// Thread: any; TAddFriendActions is called on the UI thread.
#include "shared/protocol/session_records.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zarvelin {

inline constexpr const char *kAddFriendCaption = "系统消息";
inline constexpr const char *kAddFriendDetails = "查看详细资料";
inline constexpr const char *kAddFriendApprove = "通过";
inline constexpr const char *kAddFriendReject = "拒绝";
inline constexpr const char *kAddFriendAddBack = "加为好友";
inline constexpr const char *kAddFriendCancel = "取消";
inline constexpr const char *kAddFriendOk = "确定";

// What BitBtn1 does: add the other user back, or approve his request. The
// 108 handler decides it; the button's caption (which the language file may
// change) never does.
enum class TAddFriendMode { AddBack, Approve };

// What the window shows for one notice, and what its first button does.
struct TAddFriendText {
  std::string Caption;
  std::vector<std::string> Lines; // Memo1
  std::string Button1;
  bool Button1Visible = true;
  std::string Button2;
  TAddFriendMode Mode = TAddFriendMode::AddBack;
  bool operator==(const TAddFriendText &) const = default;
};

// The texts of kinds 3 (with `requesterIsContact` telling the two cases
// apart) and 4; nothing for other kinds.
std::optional<TAddFriendText> AddFriendText(const TAddFriendRequest &request,
                                            bool requesterIsContact);

// The approval of a kind-4 request: the received record with kind 5 and the
// answer 1.
TAddFriendRequest ApprovalAnswer(const TAddFriendRequest &received);

// The own data that goes into the answers.
struct TAddFriendOwnData {
  std::int32_t UserId = 0;
  std::string LoginName;
  std::string Nickname;
  std::string Province;
  std::string City;
};

// Adding back one who accepts anyone: friend operation kind 1 with the own
// id, his id, the own login name, group 1 and an empty remark.
TFriendOperation AddBackOperation(const TAddFriendRequest &received, const TAddFriendOwnData &own);

// Adding back one who wants a validation text: kind 2 with the own data,
// his id as target, the text, validation byte 2 and the chosen group.
TAddFriendRequest AddBackRequest(const TAddFriendRequest &received, const TAddFriendOwnData &own,
                                 const std::string &validationText, std::int32_t groupId);

// At most this many add-friend windows are open at once; one more
// requester's notice is dropped, so a flood of 108s cannot bury the desktop.
inline constexpr std::size_t kMaxAddFriendWindows = 20;

// Where a new notice goes: into the window already open for its requester
// (which then shows the newer notice and comes to the front), into a new
// window, or nowhere when kMaxAddFriendWindows are open for others.
enum class TAddFriendPlacement { Replace, Open, Drop };

// `openRequesters` are the requester ids of the open windows.
TAddFriendPlacement PlaceAddFriend(const std::vector<std::int32_t> &openRequesters,
                                   std::int32_t requesterId);

// What the window's buttons and its details label do; the session's
// contact commands implement it.
class TAddFriendActions {
public:
  virtual ~TAddFriendActions() = default;
  // "通过": send the approval.
  virtual void ApproveFriend(const TAddFriendRequest &received) = 0;
  // "加为好友": add the other user back (directly, or after the validation
  // window).
  virtual void AddFriendBack(const TAddFriendRequest &received) = 0;
  // "查看详细资料": the user-information window filled from the request.
  virtual void ShowRequesterInfo(const TAddFriendRequest &received) = 0;
};

} // namespace zarvelin
