/*
 * Applies server records about contacts, groups, presence and add-friend requests to the session's
 * lists, then passes the change on to the contact tree and the chat windows. Register ties the
 * command codes to the handlers, and HandleFriendInfo splits its two codes further by the record's
 * kind. The handlers do nothing until Attach has supplied a session, whose lists and settings they
 * share. Add-friend windows call back into ApproveFriend, AddFriendBack and ShowRequesterInfo, and
 * the first two send their answers through the request object that requests_ returns.
 */
#include "client/session/contact_commands.h"

#include "client/link/dispatch_records.h"
#include "client/link/socket_listen.h"
#include "client/session/client_globals.h"
#include "client/session/contact_picture.h"
#include "client/session/contact_tree_model.h"
#include "client/session/login_dialog_model.h"
#include "client/session/session_model.h"
#include "client/session/session_services.h"
#include "client/session/system_queries.h"
#include "client/session/system_set.h"
#include "client/session/user_info.h"
#include "shared/base/record.h"

#include <QDebug>

namespace zarvelin {

namespace {

// The IP text of a contact record holds 15 characters.
constexpr std::size_t kContactIpCapacity = 15;

// Ids at or below 0 stand for "nobody" (-1) or for web visitors; no contact
// record carries one.
bool IsContactId(std::int32_t id) {
  return id > 0;
}

} // namespace

// Only crossing the line between online and not online counts. A change from one online text to
// another leaves both flags true and gives None, as does a repeat of the same state. The blocked
// test comes first, so it silences both directions.
TPresenceNotice PresenceNoticeFor(const std::string &oldState, const std::string &newState,
                                  std::uint8_t relation) {
  if (IsBlockedFlag(relation)) {
    return TPresenceNotice::None;
  }
  const bool wasOnline = IsOnlineState(oldState);
  const bool isOnline = IsOnlineState(newState);
  if (wasOnline && !isOnline) {
    return TPresenceNotice::Offline;
  }
  if (!wasOnline && isOnline) {
    return TPresenceNotice::Online;
  }
  return TPresenceNotice::None;
}

// self_ owns a small shared cell that holds this object's address, not the object itself. Weak
// references to the cell let windows find out whether the object still exists.
TContactCommands::TContactCommands(ClientGlobals &globals, TContactTreeModel &tree,
                                   TChatWindows &chats, TMainFormDialogs &dialogs,
                                   TContactWindows &windows,
                                   std::function<TMainFormRequests &()> requests)
    : globals_(globals), tree_(tree), chats_(chats), dialogs_(dialogs), windows_(windows),
      requests_(std::move(requests)), self_(std::make_shared<TAddFriendActions *>(this)) {}

TContactCommands::~TContactCommands() {
  // Expires the weak references before the other members are destroyed, provided nobody keeps a
  // strong copy of the cell.
  self_.reset();
}

// The callbacks capture a plain this, so the object must live as long as the table may call them.
void TContactCommands::Register(TDispatchTable &table) {
  for (std::uint8_t code : {cmdFriendReply, cmdFriendNotice}) {
    OnRecord<TUserInfo>(table, code, [this](const TUserInfo &r) { HandleFriendInfo(r); });
  }
  OnRecord<TStateChange>(table, cmdChangeState,
                         [this](const TStateChange &r) { HandleStateChange(r); });
  OnRecord<TGroupItem>(table, cmdGroupOperation,
                       [this](const TGroupItem &r) { HandleGroupOperation(r); });
  OnRecord<TAddFriendRequest>(table, cmdAddFriend,
                              [this](const TAddFriendRequest &r) { HandleAddFriend(r); });
}

// ---- 17 and 118 ----

void TContactCommands::HandleFriendInfo(const TUserInfo &info) {
  if (!session_) {
    return;
  }
  // The check stands ahead of the switch and so covers all kinds. The handlers below are public
  // and do not repeat it for callers that reach them directly.
  if (!IsContactId(info.UserId)) {
    qDebug() << "contact record of kind" << info.Kind << "with user id" << info.UserId << "dropped";
    return;
  }
  switch (static_cast<TFriendInfoKind>(info.Kind)) {
  case TFriendInfoKind::Added:
    HandleContactAdded(info);
    break;
  case TFriendInfoKind::AddedAsStranger: {
    // The record is const, so a copy takes the stranger group; from there it follows the same path
    // as an ordinary addition.
    TUserInfo stranger = info;
    stranger.GroupId = kStrangerGroupId;
    HandleContactAdded(stranger);
    break;
  }
  case TFriendInfoKind::Removed:
    HandleContactRemoved(info);
    break;
  case TFriendInfoKind::Details:
    HandleContactDetails(info);
    break;
  case TFriendInfoKind::GroupChanged:
    HandleContactGroupChange(info);
    break;
  case TFriendInfoKind::Profile:
    HandleContactProfile(info);
    break;
  // A kind without a case leaves the lists and the tree untouched.
  default:
    break;
  }
}

void TContactCommands::HandleContactAdded(const TUserInfo &info) {
  if (!session_) {
    return;
  }
  // The list's entry hook adds or refreshes the tree node.
  session_->User.UserList.AddOrUpdateUser(info);
  // Parked messages, a waiting chat request and the open chat windows.
  chats_.ContactAdded(info.UserId);
}

void TContactCommands::HandleContactRemoved(const TUserInfo &info) {
  if (!session_) {
    return;
  }
  // The reverse of adding: the tree entry goes first, while the contact's record still exists in
  // the list.
  tree_.RemoveContactEntry(info.UserId);
  session_->User.UserList.RemoveUser(info.UserId);
}

void TContactCommands::HandleContactDetails(const TUserInfo &info) {
  if (!session_) {
    return;
  }
  tree_.UpdateContactEntry(info);
  session_->User.UserList.UpdateUser(info);
  // Runs after the list holds the new fields, so the rebuilt privacy lists can show them. The hook
  // is optional, and calling an empty std::function would throw.
  if (ContactHooks.LoadPrivacyLists) {
    ContactHooks.LoadPrivacyLists();
  }
}

void TContactCommands::HandleContactGroupChange(const TUserInfo &info) {
  if (!session_) {
    return;
  }
  // An id missing from the list returns before the tree is touched, so the tree is not asked to
  // move a contact the list does not hold. A found record is edited in place.
  TUserItem *contact = session_->User.UserList.FindUser(info.UserId);
  if (contact == nullptr) {
    return;
  }
  contact->GroupId = info.GroupId;
  tree_.MoveContactToGroup(info.UserId, info.GroupId);
}

void TContactCommands::HandleContactProfile(const TUserInfo &info) {
  if (!session_) {
    return;
  }
  // The record's short strings already have the capacities of the contact
  // record's fields.
  if (TUserItem *contact = session_->User.UserList.FindUser(info.UserId)) {
    contact->NickName = info.NickName;
    contact->Picture = info.Picture;
    contact->Level = info.Level;
    contact->Sex = info.Sex;
    contact->Signature = info.Signature;
    contact->Province = info.Province;
    contact->City = info.City;
    contact->Telephone = info.Telephone;
    contact->Mobile = info.Mobile;
    contact->Email = info.Email;
  }
  // Unlike the group change, this call is made whether or not the list knew the id.
  tree_.UpdateContactProfile(info);
}

// ---- 10 ----

void TContactCommands::HandleStateChange(const TStateChange &change) {
  if (!session_ || !IsContactId(change.UserId)) {
    return;
  }
  TUserItem *contact = session_->User.UserList.FindUser(change.UserId);
  if (contact == nullptr) {
    return;
  }
  // Must be copied before State is overwritten below; otherwise old and new would compare equal
  // and no notice would ever appear.
  const std::string oldState = contact->State;
  TStateChange stored = change;
  stored.Ip = CutToGbkCapacity(change.Ip, kContactIpCapacity);
  contact->Ip = stored.Ip;
  contact->State = stored.State;
  contact->HasAudio = stored.HasAudio;
  contact->HasVideo = stored.HasVideo;
  // Name and relation are copied before the tree and the chat windows run, so the rest of the
  // method no longer needs the contact pointer, whatever those calls do to the list.
  const std::string nickname = contact->NickName;
  const std::uint8_t relation = contact->Blocked;

  tree_.ContactStateChanged(stored);
  chats_.RefreshAllChatForms();

  const TPresenceNotice notice = PresenceNoticeFor(oldState, stored.State, relation);
  if (notice == TPresenceNotice::None) {
    return;
  }
  TSystemSet &settings = session_->Settings;
  // Sound and notice have separate switches, so either can be on without the other. The same sound
  // file serves for coming online and going offline; only the notice text differs.
  if (settings.Sound.IsOpen) {
    PlaySoundFile(settings.Sound.UpSoundFile);
  }
  if (settings.IsTiShi) {
    session_->Notices.ShowNotice(
        nickname, notice == TPresenceNotice::Offline ? kContactOfflineText : kContactOnlineText,
        change.UserId);
  }
}

// ---- 105 ----

void TContactCommands::HandleGroupOperation(const TGroupItem &item) {
  if (!session_) {
    return;
  }
  // Errors are swallowed: a failed group change leaves the lists as they
  // were.
  try {
    TGroupList &groups = session_->User.GroupList;
    TGroupItem group = item;
    // The stored group carries neither the command nor the position of the record. The switch
    // below must therefore read item, because group.Operation is already 0.
    group.Operation = 0;
    group.Position = 0;
    const bool known = groups.FindGroup(item.GroupId) != nullptr;
    switch (static_cast<TGroupOperation>(item.Operation)) {
    case TGroupOperation::Add:
      // Adding a known group, or renaming or deleting an unknown one, is ignored. This keeps
      // repeated records harmless and changes list and tree together. The list goes first, so if
      // it throws, the tree call is skipped.
      if (!known) {
        groups.AddGroup(group);
        tree_.AddGroupNode(group);
      }
      break;
    case TGroupOperation::Rename:
      if (known) {
        groups.UpdateGroup(group);
        tree_.RenameGroupNode(group);
      }
      break;
    case TGroupOperation::Delete:
      if (known) {
        groups.RemoveGroup(item.GroupId);
        tree_.RemoveGroupNode(item.GroupId);
      }
      break;
    default:
      break;
    }
  } catch (const std::exception &e) {
    qDebug() << "group operation" << item.Operation << "failed:" << e.what();
  }
}

// ---- 108 ----

void TContactCommands::HandleAddFriend(const TAddFriendRequest &request) {
  if (!session_ || !IsContactId(request.RequesterId)) {
    return;
  }
  const bool isContact = session_->User.UserList.FindUser(request.RequesterId) != nullptr;
  const std::optional<TAddFriendText> text = AddFriendText(request, isContact);
  // An empty text means this request calls for no window.
  if (!text) {
    return;
  }
  windows_.ShowAddFriend(self_, request, *text, BrandCaption(session_->Settings));
}

void TContactCommands::ApproveFriend(const TAddFriendRequest &received) {
  // The answer is built from the received request alone.
  requests_().AddFriend(ApprovalAnswer(received));
}

void TContactCommands::AddFriendBack(const TAddFriendRequest &received) {
  if (!session_) {
    return;
  }
  TClientUser &me = session_->User;
  TAddFriendOwnData own{me.UserID, me.LoginName, me.Nickname, me.Province, me.City};
  // A requester who accepts anyone needs no validation text, so the operation goes out at once. In
  // the other cases the user is first asked for a text and a group.
  if (received.Validation == Wire(TValidationChoice::Anyone)) {
    requests_().FriendOperation(AddBackOperation(received, own));
    return;
  }
  // The validation window may answer after the add-friend window is gone;
  // the answer then still goes out while this object lives.
  std::weak_ptr<TAddFriendActions *> alive = self_;
  dialogs_.AskValidation(
      received.RequesterLoginName, GroupChoiceNames(me.GroupList),
      [this, alive, received, own](std::optional<TValidationAnswer> answer) {
        // The order matters: session_ is a member of this object, so it may be read only after
        // alive has shown that the object still exists. An empty answer sends nothing.
        if (!answer || alive.expired() || !session_) {
          return;
        }
        // The group is looked up again by name, because the list may have changed while the window
        // was open. A name that is no longer found falls back to the default group.
        const TGroupItem *group = session_->User.GroupList.FindGroupByName(answer->GroupName);
        const std::int32_t groupId = group != nullptr ? group->GroupId : kDefaultGroupId;
        requests_().AddFriend(AddBackRequest(received, own, answer->Text, groupId));
      });
}

void TContactCommands::ShowRequesterInfo(const TAddFriendRequest &received) {
  windows_.ShowUserInfoView(UserInfoViewOf(received), LoadPicture(""));
}

// ---- Routines ----

QImage TContactCommands::DrawContactPicture(const std::string &pictureName,
                                            const std::string &stateText, std::uint8_t relation) {
  // The namespace is spelled out because the member function of the same name hides the free one.
  // Without a session the picture is still drawn, but no download is queued.
  return zarvelin::DrawContactPicture(globals_.Folders.UserPicture, pictureName,
                                      tree_.PictureSize(), stateText, relation,
                                      [this](const std::string &name) {
                                        if (session_) {
                                          session_->Avatars.AddDownload(name);
                                        }
                                      });
}

QImage TContactCommands::LoadPicture(const std::string &pictureName) const {
  // UserPicture/<name>.bmp, else the folder's zarvelin.bmp, else our own.
  QImage picture(QString::fromStdString(
      ContactPicturePath(globals_.Folders.UserPicture, pictureName).string()));
  return picture.isNull() ? DefaultAvatar(48) : picture;
}

void TContactCommands::ShowUserInfo(std::int32_t userId, int page) {
  if (!session_) {
    return;
  }
  const TUserItem *contact = session_->User.UserList.FindUser(userId);
  if (contact == nullptr) {
    qDebug() << "user information of" << userId << ": not a contact";
    return;
  }
  // The window is given a copy, so it does not depend on the list's record staying in place.
  const TUserItem copy = *contact;
  // An unset hook gives a null store, which the window has to accept.
  TRemarkStore *remarks = ContactHooks.Remarks ? ContactHooks.Remarks() : nullptr;
  windows_.ShowContactInfo(copy, LoadPicture(copy.Picture), remarks, session_->User.UserID, page);
}

void TContactCommands::ShowFoundUserInfo(const TFindResult &found) {
  TUserInfoView v;
  v.ContactId = found.UserId;
  v.Nickname = found.NickName;
  v.Title = found.NickName;
  v.Address = found.Province + " " + found.City;
  v.RemarkTabVisible = false;
  v.StayOnTop = true;
  windows_.ShowUserInfoView(v, LoadPicture(""));
}

} // namespace zarvelin
