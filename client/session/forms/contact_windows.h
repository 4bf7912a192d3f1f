#pragma once
// TQtContactWindows: the Qt windows of the contact commands. Each requester
// of add-friend notices gets one TAddFriendShowInfoForm (at most
// kMaxAddFriendWindows), which frees itself when it is closed and leaves the
// registry then; one TfrmUserInfo is created on first
// use and reused.
//
// Thread: UI thread.
#include "client/session/client_globals.h"
#include "client/session/main_form_services.h"

#include <memory>

namespace zarvelin {

class TfrmUserInfo;

class TQtContactWindows final : public TContactWindows {
public:
  // The add-friend windows register in `addFriendForms` (ClientGlobals).
  explicit TQtContactWindows(ThreadSafeRegistry<TClosableWindow> &addFriendForms);
  ~TQtContactWindows() override;
  TQtContactWindows(const TQtContactWindows &) = delete;
  TQtContactWindows &operator=(const TQtContactWindows &) = delete;

  void ShowAddFriend(std::weak_ptr<TAddFriendActions *> actions, const TAddFriendRequest &received,
                     const TAddFriendText &text, const std::string &productName) override;
  void ShowUserInfoView(const TUserInfoView &view, const QImage &picture) override;
  void ShowContactInfo(const TUserItem &contact, const QImage &picture, TRemarkStore *remarks,
                       std::int32_t ownUserId, int page) override;

  // The user-information window, or nullptr before its first use.
  TfrmUserInfo *UserInfoForm() const { return userInfo_.get(); }

private:
  TfrmUserInfo &UserInfo();

  ThreadSafeRegistry<TClosableWindow> &addFriendForms_;
  std::unique_ptr<TfrmUserInfo> userInfo_;
};

} // namespace zarvelin
