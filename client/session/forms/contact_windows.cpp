#include "client/session/forms/contact_windows.h"

#include "client/session/forms/add_friend_form.h"
#include "client/session/forms/user_info_form.h"

#include <vector>

namespace zarvelin {

TQtContactWindows::TQtContactWindows(ThreadSafeRegistry<TClosableWindow> &addFriendForms)
    : addFriendForms_(addFriendForms) {}

TQtContactWindows::~TQtContactWindows() = default;

void TQtContactWindows::ShowAddFriend(std::weak_ptr<TAddFriendActions *> actions,
                                      const TAddFriendRequest &received, const TAddFriendText &text,
                                      const std::string &productName) {
  // One window per requester: a newer notice replaces the older one's
  // content and raises it; past kMaxAddFriendWindows a new requester's
  // notice is dropped.
  std::vector<std::int32_t> open;
  TAddFriendShowInfoForm *same = nullptr;
  for (TClosableWindow *w : addFriendForms_.Snapshot()) {
    if (auto *form = dynamic_cast<TAddFriendShowInfoForm *>(w)) {
      open.push_back(form->RequesterId());
      if (form->RequesterId() == received.RequesterId) {
        same = form;
      }
    }
  }
  switch (PlaceAddFriend(open, received.RequesterId)) {
  case TAddFriendPlacement::Replace:
    same->ShowRequest(received, text);
    same->show();
    same->raise();
    same->activateWindow();
    return;
  case TAddFriendPlacement::Open: {
    // The window frees itself when closed and leaves the registry then.
    auto *form = new TAddFriendShowInfoForm(addFriendForms_, std::move(actions), received, text,
                                            productName);
    form->show();
    return;
  }
  case TAddFriendPlacement::Drop:
    return;
  }
}

void TQtContactWindows::ShowUserInfoView(const TUserInfoView &view, const QImage &picture) {
  UserInfo().ShowView(view, picture);
}

void TQtContactWindows::ShowContactInfo(const TUserItem &contact, const QImage &picture,
                                        TRemarkStore *remarks, std::int32_t ownUserId, int page) {
  UserInfo().ShowContactInfo(contact, picture, remarks, ownUserId, page);
}

TfrmUserInfo &TQtContactWindows::UserInfo() {
  if (!userInfo_) {
    userInfo_ = std::make_unique<TfrmUserInfo>();
  }
  return *userInfo_;
}

} // namespace zarvelin
