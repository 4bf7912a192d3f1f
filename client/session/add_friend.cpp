/*
 * Decides what an add-friend notice shows and builds the records that answer it, as plain
 * functions without shared state. AddFriendText picks texts and the first button's mode from the
 * request kind; ApprovalAnswer serves the approve mode, AddBackOperation and AddBackRequest the
 * add-back mode. PlaceAddFriend decides separately whether a notice gets a window.
 */
#include "client/session/add_friend.h"

#include <algorithm>

namespace zarvelin {

std::optional<TAddFriendText> AddFriendText(const TAddFriendRequest &request,
                                            bool requesterIsContact) {
  const std::string &login = request.RequesterLoginName;
  TAddFriendText t;
  t.Caption = kAddFriendCaption;
  if (request.Kind == Wire(TAddFriendKind::Added) && !requesterIsContact) {
    t.Lines = {"", "用户 " + login + " 已经把您加为好友", "", "您要把 " + login + "加为好友吗？"};
    t.Button1 = kAddFriendAddBack;
    t.Button2 = kAddFriendCancel;
    return t;
  }
  // Reached only for a requester who is already a contact, so there is nothing to add: the first
  // button keeps a caption but is hidden.
  if (request.Kind == Wire(TAddFriendKind::Added)) {
    t.Lines = {"", "用户 " + login + " 已经把您加为好友."};
    t.Caption = request.RequesterNickName + "已经把您加为好友.";
    t.Button1 = kAddFriendAddBack;
    t.Button1Visible = false;
    t.Button2 = kAddFriendOk;
    return t;
  }
  if (request.Kind == Wire(TAddFriendKind::AsksConsent)) {
    t.Lines = {"", "用户 " + login + " 想加您为好友，请确认！", "",
               "留言 :" + request.ValidationText};
    t.Button1 = kAddFriendApprove;
    t.Button2 = kAddFriendReject;
    t.Mode = TAddFriendMode::Approve;
    return t;
  }
  return std::nullopt;
}

// Everything but kind and answer is copied, so the requester and target ids keep the roles they
// had in the request.
TAddFriendRequest ApprovalAnswer(const TAddFriendRequest &received) {
  TAddFriendRequest answer = received;
  answer.Kind = Wire(TAddFriendKind::Answer);
  answer.Answer = kAddFriendAccepted;
  return answer;
}

TFriendOperation AddBackOperation(const TAddFriendRequest &received, const TAddFriendOwnData &own) {
  TFriendOperation op;
  op.Kind = Wire(TFriendOpKind::Add);
  op.UserId = own.UserId;
  op.OtherUserId = received.RequesterId;
  op.Name = own.LoginName;
  op.GroupId = kDefaultGroupId;
  op.Remark.clear();
  return op;
}

TAddFriendRequest AddBackRequest(const TAddFriendRequest &received, const TAddFriendOwnData &own,
                                 const std::string &validationText, std::int32_t groupId) {
  TAddFriendRequest r;
  r.Kind = Wire(TAddFriendKind::Request);
  r.RequesterId = own.UserId;
  // The roles swap: if user 7 added user 5, the record sent by 5 has requester 5 and target 7.
  r.TargetId = received.RequesterId;
  r.RequesterLoginName = own.LoginName;
  r.RequesterNickName = own.Nickname;
  r.RequesterProvince = own.Province;
  r.RequesterCity = own.City;
  r.ValidationText = validationText;
  r.Validation = Wire(TValidationChoice::Validation);
  r.GroupId = groupId;
  return r;
}

TAddFriendPlacement PlaceAddFriend(const std::vector<std::int32_t> &openRequesters,
                                   std::int32_t requesterId) {
  // Looked up before the limit, so a requester with an open window is still served when 20 are
  // open. With 19 open a new requester gets the twentieth; the next one is dropped.
  if (std::find(openRequesters.begin(), openRequesters.end(), requesterId) !=
      openRequesters.end()) {
    return TAddFriendPlacement::Replace;
  }
  return openRequesters.size() < kMaxAddFriendWindows ? TAddFriendPlacement::Open
                                                      : TAddFriendPlacement::Drop;
}

} // namespace zarvelin
