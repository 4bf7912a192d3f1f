/*
 * Connects the contact tree, the server's commands and the user's clicks. While a session is
 * attached, records from its dispatch table update the tree, the room lists and the chats, and
 * user commands on a selected node become requests, chats or dialogs. The session pointer may be
 * null at any time, so the handlers test it before use. Dialog answers come through callbacks,
 * which first check that the controller still exists and then look up afresh what may have
 * changed. Detaching takes back the handlers and hooks that attaching installed, and has to happen
 * while the session is still alive.
 */
#include "client/session/main_form_controller.h"

#include "client/link/dispatch_records.h"
#include "client/link/socket_listen.h"
#include "client/session/client_globals.h"
#include "client/session/client_ini.h"
#include "client/session/contact_picture.h"
#include "client/session/session_core.h"
#include "client/session/system_set.h"
#include "client/session/web_users.h"
#include "shared/base/record.h"
#include "shared/deaudio/audio_mixer.h"
#include "shared/protocol/command_codes.h"

#include <QDebug>

namespace zarvelin {

namespace {

// The size of a visitor message (commands 33 and 38).
constexpr std::size_t kWebChatMessageSize = 564;

// The codes this controller handles.
constexpr std::uint8_t kHandledCodes[] = {
    cmdWebUserOnline,     cmdWebUserInfo, cmdWebUserNote,  cmdPresence, cmdWebChatMessage,
    cmdWebChatMessageAlt, cmdRoomInvite,  cmdRoomFavorite, cmdRoomItem, cmdListEnd,
};

// A string shorter than the prefix does not match, since compare then sees only the characters
// that exist: "9" is not a match for "98".
bool StartsWith(const std::string &s, std::string_view prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

} // namespace

std::string RoomInviteText(const TRoomInvite &invite) {
  return invite.InviterName + "\n邀请您进入" + invite.RoomName + "房间，您要进入吗？";
}

// The requests through the session's request object.
class TMainFormController::SessionRequests final : public TMainFormRequests {
public:
  // The session is looked up through the owner on each call rather than stored here. One object
  // therefore serves across attach and detach, and a request made without a session is dropped
  // silently.
  explicit SessionRequests(TMainFormController &owner) : owner_(owner) {}
  void FriendOperation(const TFriendOperation &r) override {
    if (owner_.core_ != nullptr) {
      owner_.core_->ClientRequest().FriendOperation(r);
    }
  }
  void AddFriend(const TAddFriendRequest &r) override {
    if (owner_.core_ != nullptr) {
      owner_.core_->ClientRequest().AddFriend(r);
    }
  }
  void GroupOperation(const TGroupItem &r) override {
    if (owner_.core_ != nullptr) {
      owner_.core_->ClientRequest().GroupOperation(r);
    }
  }
  void AskAboutVisitor(std::uint8_t code, std::int32_t visitorId) override {
    if (owner_.core_ != nullptr) {
      owner_.core_->ClientRequest().Send(code, TIdBody{visitorId});
    }
  }

private:
  TMainFormController &owner_;
};

TMainFormController::TMainFormController(ClientGlobals &globals, TMainFormServices services)
    : globals_(globals), services_(std::move(services)),
      sessionRequests_(std::make_unique<SessionRequests>(*this)) {
  if (services_.Chats == nullptr) {
    services_.Chats = &defaultChats_;
  }
  if (services_.Dialogs == nullptr) {
    services_.Dialogs = &defaultDialogs_;
  }
  if (services_.ContactWindows == nullptr) {
    services_.ContactWindows = &defaultContactWindows_;
  }
  if (services_.Rooms == nullptr) {
    services_.Rooms = &defaultRooms_;
  }
  if (services_.Time == nullptr) {
    services_.Time = &SystemClock();
  }

  TContactTreeModel::Hooks hooks;
  // Copied into the hook, so a later change of the folder in globals_ does not reach it; the
  // avatar folder below is read anew on each draw.
  const std::filesystem::path picDir = globals_.Folders.Pic;
  hooks.LoadTreePictures = [picDir](int size) { return LoadTreePictures(picDir, size); };
  hooks.DrawContactPicture = [this](const TUserItem &u, int size) {
    // Thousands of contacts share a few avatars: each picture is drawn once.
    return pictureCache_.Draw(globals_.Folders.UserPicture, u.Picture, size, u.State, u.Blocked,
                              [this](const std::string &name) {
                                // A drawing can happen with no session attached; the name is then
                                // not queued for download.
                                if (core_ != nullptr) {
                                  core_->Avatars().AddDownload(name);
                                }
                              });
  };
  hooks.RecentContactIds = [this]() -> std::vector<std::int32_t> {
    if (!services_.RecentContacts) {
      return {};
    }
    return services_.RecentContacts(OwnId());
  };
  // The IP-location database lives as long as the main window.
  ipLocation_ = OpenIPLocation(globals_.Folders.Program);
  hooks.LocateVisitor = [this](const std::string &ip) -> std::pair<std::string, std::string> {
    // An address that cannot be located gives two empty strings.
    if (std::optional<TIpLocationText> where = LocateIp(ipLocation_.get(), ip)) {
      return {where->Region, where->Area};
    }
    return {};
  };
  // The tree has to exist before the contact commands, which keep working on it through a
  // reference. Its hooks capture this controller, so the tree must not be used after the
  // controller is gone.
  tree_ = std::make_unique<TContactTreeModel>(globals_.WebUsers, std::move(hooks));
  contacts_ = std::make_unique<TContactCommands>(
      globals_, *tree_, *services_.Chats, *services_.Dialogs, *services_.ContactWindows,
      [this]() -> TMainFormRequests & { return Requests(); });
}

TMainFormController::~TMainFormController() {
  // The dispatch table and the contact list hold callbacks that capture this object; they have to
  // be removed before its members go.
  DetachSession();
}

void TMainFormController::AttachSession(TSessionCore &core) {
  // Kept as a bare pointer that DetachSession dereferences, so the session must outlive the
  // attachment: detach first, then destroy the core. It is set before the hooks below because the
  // handlers do their work only when it is not null.
  core_ = &core;
  contacts_->Attach(
      TContactSession{core.ClientUser(), core.SystemSet(), core.Notices(), core.Avatars()});
  core.ClientUser().UserList.SetContactEntryHook(
      [this](const TUserItem &item) { AddContactEntry(item); });
  Register(core.ClientRequest().Link().Handlers());
}

void TMainFormController::DetachSession() {
  // The timer goes first: without an injected timer service it belongs to the session, which can
  // no longer be reached once core_ is null. A second call of this method finds the timer, table
  // and session already cleared and does nothing.
  if (dragTimer_) {
    if (TimerService *timers = DragTimers()) {
      timers->Stop(*dragTimer_);
    }
    dragTimer_.reset();
  }
  if (table_ != nullptr) {
    // These codes must match what Register installs itself. A code registered there but absent
    // from the list would keep a handler pointing at this controller after detaching.
    for (std::uint8_t code : kHandledCodes) {
      table_->Unregister(code);
    }
    for (std::uint8_t code : kContactCommandCodes) {
      table_->Unregister(code);
    }
    // The batch hooks capture this controller too, so they are cleared along with the handlers.
    table_->SetBatchHooks(nullptr, nullptr);
    table_ = nullptr;
  }
  if (core_ != nullptr) {
    core_->ClientUser().UserList.SetContactEntryHook(nullptr);
    contacts_->Attach(std::nullopt);
    core_ = nullptr;
  }
}

std::int32_t TMainFormController::OwnId() const {
  // Without a session the id is 0, so callers that need a real user check core_ or the online flag
  // before they build a request.
  return core_ != nullptr ? core_->ClientUser().UserID : 0;
}

TMainFormRequests &TMainFormController::Requests() {
  // An injected request object takes precedence over the session's, and it receives requests even
  // when no session is attached.
  return services_.Requests != nullptr ? *services_.Requests : *sessionRequests_;
}

// Gives null for no selection, a group or a visitor, and also for a contact node without an entry,
// so callers test just the result. The pointer refers to data held by the tree; code that
// continues after a dialog keeps the user id instead and searches again.
const TContactEntry *TMainFormController::SelectedContact(const TTreeNode *selected) const {
  if (selected == nullptr || selected->Kind != TNodeKind::Contact) {
    return nullptr;
  }
  return selected->Contact;
}

// ---- TContactTreeView ----

void TMainFormController::BuildTrees(const std::vector<TGroupItem> &groups,
                                     const std::vector<TUserItem> &users) {
  // The keep-alive timer is started only when logged in. Switching the picture size also comes
  // through here, so this can run more than once in one session.
  if (core_ != nullptr && globals_.IsOnline) {
    core_->LoginController().KeepAliveTimer().Start();
  }
  tree_->BuildTrees(groups, users);
  if (core_ != nullptr) {
    core_->LoginController().RefreshStateDisplay();
  }
  // Called last, so the listener finds the new nodes in place and the state display already
  // refreshed.
  if (TreesBuilt) {
    TreesBuilt();
  }
}

void TMainFormController::AddGroupNode(const TGroupItem &item) {
  tree_->AddGroupNode(item);
}

void TMainFormController::AddContactEntry(const TUserItem &item) {
  tree_->AddContactEntry(item);
}

void TMainFormController::ContactCardCheck() {
  if (!services_.CardCheck) {
    return;
  }
  // A failing check is logged and goes no further, so it cannot break the caller.
  try {
    services_.CardCheck();
  } catch (const std::exception &e) {
    qDebug() << "contact card:" << e.what();
  }
}

// ---- Server commands ----

void TMainFormController::Register(TDispatchTable &table) {
  // Remembered so that DetachSession can unregister from the same table. When a command is added
  // below, add its code to kHandledCodes as well.
  table_ = &table;
  OnRecord<TWebUserRecord>(table, cmdWebUserOnline,
                           [this](const TWebUserRecord &r) { HandleWebUserOnline(r); });
  OnRecord<TWebUserRecord>(table, cmdWebUserInfo,
                           [this](const TWebUserRecord &r) { HandleWebUserInfo(r); });
  OnRecord<TWebUserRecord>(table, cmdWebUserNote,
                           [this](const TWebUserRecord &r) { HandleWebUserNote(r); });
  OnRecord<TPresence>(table, cmdPresence, [this](const TPresence &r) { HandlePresence(r); });
  // Both visitor message codes share one handler. The code is captured by value because it later
  // decides which question is asked about an unknown sender and who the chat's members are.
  for (std::uint8_t code : {cmdWebChatMessage, cmdWebChatMessageAlt}) {
    table.Register(code, [this, code](std::span<const std::uint8_t> body) {
      HandleWebChatMessage(code, body);
    });
  }
  OnRecord<TRoomInvite>(table, cmdRoomInvite,
                        [this](const TRoomInvite &r) { HandleRoomInvite(r); });
  OnRecord<TRoomItem>(table, cmdRoomFavorite,
                      [this](const TRoomItem &r) { HandleRoomFavorite(r); });
  OnRecord<TRoomItem>(table, cmdRoomItem, [this](const TRoomItem &r) { HandleRoomItem(r); });
  table.Register(cmdListEnd, [this](std::span<const std::uint8_t>) { HandleListEnd(); });
  // A batch of list items is one change of the tree: one repaint, one look
  // at the move menu, one rebuild of the recent contacts.
  table.SetBatchHooks([this] { tree_->BeginBatch(); }, [this] { tree_->EndBatch(); });
  contacts_->Register(table);
}

void TMainFormController::HandleWebUserOnline(const TWebUserRecord &record) {
  if (core_ != nullptr) {
    // Online and info records have the same layout and take the same path; the state passed here
    // is what tells them apart. The group list goes along from the session, which is why nothing
    // is done without one.
    tree_->AddOrUpdateWebUser(record, kWebUserOnline, core_->ClientUser().GroupList);
  }
}

void TMainFormController::HandleWebUserInfo(const TWebUserRecord &record) {
  if (core_ != nullptr) {
    tree_->AddOrUpdateWebUser(record, kWebUserOffline, core_->ClientUser().GroupList);
  }
}

void TMainFormController::HandleWebUserNote(const TWebUserRecord &record) {
  tree_->WebUserNote(record);
}

void TMainFormController::HandlePresence(const TPresence &presence) {
  tree_->WebUserPresence(presence);
}

void TMainFormController::HandleWebChatMessage(std::uint8_t code,
                                               std::span<const std::uint8_t> record) {
  // Demanding the exact size also makes the two reads at offsets 0 and 4 valid, and the chat
  // receives a record of known length.
  if (record.size() != kWebChatMessageSize || core_ == nullptr) {
    qDebug() << "visitor message of" << record.size() << "bytes dropped";
    return;
  }
  const std::int32_t sender = ReadInt32(record, 0);
  const std::int32_t receiver = ReadInt32(record, 4);
  const std::int32_t own = OwnId();
  // An unknown sender is asked about and also entered at once with just his id, so the message
  // need not wait for the answer. Sender -1 gets an entry but no question, as long as the own id
  // is not -1; a message from the user himself causes neither.
  if (FindWebUser(globals_.WebUsers, sender) == nullptr) {
    if (sender != -1 && sender != own) {
      Requests().AskAboutVisitor(code == cmdWebChatMessage ? cmdWebUserInfo : cmdAskWebUser,
                                 sender);
    }
    if (sender != own) {
      TWebUserRecord known;
      known.VisitorId = sender;
      tree_->AddOrUpdateWebUser(known, kWebUserOnline, core_->ClientUser().GroupList);
    }
  }
  // With sender 7, receiver 20 and own id 5, the alternative code gives the members 7 and 5, while
  // the ordinary one gives 7 and 20.
  const std::vector<std::int32_t> members = code == cmdWebChatMessageAlt
                                                ? std::vector<std::int32_t>{sender, own}
                                                : std::vector<std::int32_t>{sender, receiver};
  services_.Chats->ShowWebChatMessage(members, record, core_->SystemSet().IsZiDongMessage);
}

void TMainFormController::HandleRoomInvite(const TRoomInvite &invite) {
  // The window is shown before it is brought to the front and before the question opens.
  if (core_ != nullptr) {
    core_->MainWindow().ShowMainWindow();
  }
  services_.Dialogs->BringMainWindowToFront();
  // Only the number is captured: the invite is a reference into the handler's argument and may be
  // gone when the user answers.
  const std::int32_t roomId = invite.RoomId;
  // The weak pointer expires together with the controller. The callbacks test it before they touch
  // a member, because a dialog can be answered after the controller was destroyed. The other
  // dialogs below use the same guard.
  std::weak_ptr<int> alive = alive_;
  services_.Dialogs->AskYesNo(RoomInviteText(invite), [this, alive, roomId](bool yes) {
    if (yes && !alive.expired()) {
      services_.Rooms->EnterMeetingRoom(roomId);
    }
  });
}

void TMainFormController::HandleRoomFavorite(const TRoomItem &item) {
  rooms_.HandleRoomFavorite(item);
}

void TMainFormController::HandleRoomItem(const TRoomItem &item) {
  rooms_.HandleRoomItem(item);
}

void TMainFormController::HandleListEnd() {
  if (core_ == nullptr) {
    return;
  }
  TClientUser &u = core_->ClientUser();
  // The session's lists are the reference at the end of a listing. Their ids are collected and the
  // tree is reconciled against them.
  std::vector<std::int32_t> groupIds;
  for (const TGroupItem &g : u.GroupList.Snapshot()) {
    groupIds.push_back(g.GroupId);
  }
  std::vector<std::int32_t> userIds;
  for (const TUserItem &c : u.UserList.Snapshot()) {
    userIds.push_back(c.UserId);
  }
  tree_->ReconcileTreesAtListEnd(groupIds, userIds);
  // Reported after the reconciliation, so the receiver sees the tree in its final state.
  if (services_.ListComplete) {
    services_.ListComplete(u.UserID);
  }
}

// ---- User commands ----

void TMainFormController::VSTDblClick(const TTreeNode *selected) {
  if (!globals_.IsOnline || selected == nullptr) {
    return;
  }
  const std::int32_t own = OwnId();
  switch (selected->Kind) {
  case TNodeKind::Group:
    // Expanded is read as it stands when the double-click arrives. The recent contacts are rebuilt
    // only while their group is closed; on an open group the double-click changes nothing here.
    if (selected->Group != nullptr && selected->Group->Group.GroupId == kRecentContactsGroupId &&
        !selected->Expanded) {
      tree_->RebuildRecentContacts();
    }
    break;
  case TNodeKind::Contact: {
    if (selected->Contact == nullptr) {
      break;
    }
    const std::int32_t id = selected->Contact->User.UserId;
    // DragMouseDown's timer compares with this time, so that the second press of a double-click
    // does not begin a drag.
    lastDoubleClick_ = services_.Time->NowMs();
    if (services_.TouchRecentContact) {
      services_.TouchRecentContact(own, id);
    }
    // The contact comes first and the user second. The last argument is false for a contact and
    // true for a web visitor, as in the case below.
    services_.Chats->OpenChat({id, own}, false);
    break;
  }
  case TNodeKind::WebUser:
    if (selected->WebUser != nullptr) {
      services_.Chats->OpenChat({selected->WebUser->Record.VisitorId, own}, true);
    }
    break;
  }
}

void TMainFormController::ContactCommand(int kind, const TTreeNode *selected) {
  // The two search commands need neither a selected contact nor a connection, so they are handled
  // before the selection is looked at. The difference of the constants picks the window's mode, 0
  // for searching by name, and so their values must stay in step with that window.
  if (kind == kContactFindByName || kind == kContactSearch) {
    services_.Dialogs->ShowFindWindow(kind - kContactFindByName);
    return;
  }
  const TContactEntry *contact = SelectedContact(selected);
  if (contact == nullptr) {
    // Only the two information commands tell the user to select a contact; the others return
    // without a word.
    if ((kind == kContactInfo || kind == kContactInfoPage2) && core_ != nullptr) {
      core_->MainWindow().ShowMessage(kSelectContactText);
    }
    return;
  }
  const TUserItem &u = contact->User;
  switch (kind) {
  case kContactDelete: {
    TFriendOperation op;
    op.Kind = Wire(TFriendOpKind::Delete);
    op.UserId = OwnId();
    op.OtherUserId = u.UserId;
    op.Name = u.NickName;
    op.GroupId = u.GroupId;
    Requests().FriendOperation(op);
    break;
  }
  case kContactBlock: {
    TFriendOperation op;
    op.Kind = Wire(TFriendOpKind::SetRemarkAndBlock);
    op.UserId = OwnId();
    op.OtherUserId = u.UserId;
    op.Name = u.NickName;
    op.GroupId = u.GroupId;
    // Here the block is set regardless of the present flag, unlike BlockOrAllowClick, which
    // toggles it. The current remark goes along because the same request sets both values, and
    // leaving it out would send an empty name.
    op.Block = true;
    op.Remark = u.Remark;
    Requests().FriendOperation(op);
    break;
  }
  case kContactInfo:
  case kContactInfoPage2:
    // The page number is again a difference of constants: kContactInfo opens page 0.
    services_.Dialogs->ShowUserInfo(u.UserId, kind - kContactInfo);
    break;
  default:
    break;
  }
}

void TMainFormController::MoveUserClick(std::int32_t targetGroupId, const TTreeNode *selected) {
  const TContactEntry *contact = SelectedContact(selected);
  if (contact == nullptr || core_ == nullptr) {
    return;
  }
  const TUserItem &u = contact->User;
  TFriendOperation op;
  op.Kind = Wire(TFriendOpKind::Move);
  op.UserId = OwnId();
  op.OtherUserId = u.UserId;
  op.Name = u.NickName;
  op.GroupId = targetGroupId;
  op.Remark = u.Remark;
  // Both conditions are needed for the stranger path. A contact in the stranger group whose
  // StrangerKind is, say, 1 is still moved with the plain request.
  if (u.GroupId != kStrangerGroupId || u.StrangerKind != 2) {
    Requests().FriendOperation(op);
    return;
  }
  // A stranger: one who accepts anyone is added at once, the others are
  // asked with a validation text.
  if (u.Position == Wire(TValidationChoice::Anyone)) {
    // The prepared operation is reused and only its kind changes, so the target group and the
    // remark go with it.
    op.Kind = Wire(TFriendOpKind::Add);
    Requests().FriendOperation(op);
    return;
  }
  // The entry behind u belongs to the tree and may vanish while the dialog is open, so the
  // callback keeps only the id.
  const std::int32_t contactId = u.UserId;
  std::weak_ptr<int> alive = alive_;
  services_.Dialogs->AskValidation(
      u.NickName, GroupChoiceNames(core_->ClientUser().GroupList),
      [this, alive, contactId](std::optional<TValidationAnswer> answer) {
        // The order matters: core_ is a member, so it may be read only after the check that the
        // controller is alive. The session may also have been detached in the meantime.
        if (!answer || alive.expired() || core_ == nullptr) {
          return;
        }
        TClientUser &me = core_->ClientUser();
        TAddFriendRequest request;
        request.Kind = Wire(TAddFriendKind::Request);
        request.RequesterId = me.UserID;
        request.TargetId = contactId;
        request.RequesterLoginName = me.LoginName;
        request.RequesterNickName = me.Nickname;
        request.RequesterProvince = me.Province;
        request.RequesterCity = me.City;
        request.ValidationText = answer->Text;
        request.Validation = Wire(TValidationChoice::Validation);
        // On this path the group comes from the answer, not from targetGroupId. It is searched by
        // name when the answer arrives; a name no longer in the list falls back to the default
        // group.
        const TGroupItem *group = me.GroupList.FindGroupByName(answer->GroupName);
        request.GroupId = group != nullptr ? group->GroupId : kDefaultGroupId;
        Requests().AddFriend(request);
      });
}

void TMainFormController::OperateGroupClick(int tag, const TTreeNode *selected) {
  if (!globals_.IsOnline || core_ == nullptr) {
    return;
  }
  std::weak_ptr<int> alive = alive_;
  // Adding needs no selected node, so it is handled before the group checks.
  if (tag == kGroupAdd) {
    services_.Dialogs->AskGroupName("", [this, alive](std::optional<std::string> name) {
      if (!name || alive.expired()) {
        return;
      }
      TGroupItem item;
      item.Operation = Wire(TGroupOperation::Add);
      // In all three group requests Position carries the user's own id, not a place in the list.
      item.Position = OwnId();
      item.GroupId = 0;
      item.GroupName = *name;
      Requests().GroupOperation(item);
    });
    return;
  }
  // Only the user's own groups can be deleted or renamed.
  if (selected == nullptr || selected->Kind != TNodeKind::Group || selected->Group == nullptr ||
      selected->Group->Group.GroupId < kFirstOwnGroupId) {
    return;
  }
  // A copy, since the node may be rebuilt or removed while the rename question is open.
  const TGroupItem group = selected->Group->Group;
  if (tag == kGroupDelete) {
    TGroupItem item = group;
    item.Operation = Wire(TGroupOperation::Delete);
    item.Position = OwnId();
    Requests().GroupOperation(item);
  } else if (tag == kGroupRename) {
    services_.Dialogs->AskGroupName(group.GroupName,
                                    [this, alive, group](std::optional<std::string> name) {
                                      if (!name || alive.expired()) {
                                        return;
                                      }
                                      TGroupItem item = group;
                                      item.GroupName = *name;
                                      // The tree shows the new name at once, without waiting for
                                      // the server. This happens before Operation and Position are
                                      // overwritten for the request, so the node gets the group's
                                      // own values and not those of the command.
                                      tree_->RenameGroupNode(item);
                                      item.Operation = Wire(TGroupOperation::Rename);
                                      item.Position = OwnId();
                                      Requests().GroupOperation(item);
                                    });
  }
}

void TMainFormController::ContactChatCommand(TChatButton button, const TTreeNode *selected) {
  if (!globals_.IsOnline || core_ == nullptr) {
    // Offline, a message can be shown only if a session is attached, since the main window is
    // reached through it.
    if (core_ != nullptr) {
      core_->MainWindow().ShowMessage(kNotLoggedInText);
    }
    return;
  }
  // A selected group counts as no contact and gets the same message as an empty selection.
  if (selected == nullptr || selected->Kind == TNodeKind::Group) {
    core_->MainWindow().ShowMessage(kSelectContactText);
    return;
  }
  const TContactEntry *contact = SelectedContact(selected);
  if (contact == nullptr) {
    return; // a web visitor: the visitor items open his chat
  }
  const std::vector<std::int32_t> members{contact->User.UserId, OwnId()};
  // None opens the chat alone; another button is passed on to be pressed in the opened chat.
  if (button == TChatButton::None) {
    services_.Chats->OpenChat(members, false);
  } else {
    services_.Chats->OpenChatAndPress(members, button);
  }
}

// The one request that sets both a contact's remark name and his block
// flag: each of the two commands sends the other's current value.
TFriendOperation TMainFormController::RemarkAndBlockOperation(const TUserItem &u, bool block,
                                                              std::string remark) const {
  TFriendOperation op;
  op.Kind = Wire(TFriendOpKind::SetRemarkAndBlock);
  op.UserId = OwnId();
  op.OtherUserId = u.UserId;
  op.Name = u.NickName;
  op.GroupId = u.GroupId;
  op.Block = block;
  op.Remark = std::move(remark);
  return op;
}

void TMainFormController::BlockOrAllowClick(const TTreeNode *selected) {
  const TContactEntry *contact = SelectedContact(selected);
  if (contact == nullptr || !globals_.IsOnline) {
    return;
  }
  const TUserItem &u = contact->User;
  // Blocked now: allow; otherwise block.
  Requests().FriendOperation(RemarkAndBlockOperation(u, !IsBlockedFlag(u.Blocked), u.Remark));
}

void TMainFormController::RemarkClick(const TTreeNode *selected) {
  const TContactEntry *contact = SelectedContact(selected);
  if (contact == nullptr || !globals_.IsOnline) {
    return;
  }
  // The id is kept for the callback; the entry itself is searched again after the answer.
  const std::int32_t contactId = contact->User.UserId;
  std::weak_ptr<int> alive = alive_;
  services_.Dialogs->AskRemarkName(
      contact->User.Remark, [this, alive, contactId](std::optional<std::string> name) {
        if (!name || alive.expired()) {
          return;
        }
        // The contact may have gone while the question was open.
        const TContactEntry *now = tree_->FindContactEntry(contactId);
        if (now == nullptr) {
          return;
        }
        const TUserItem &u = now->User;
        // The block flag is read from the entry as it is now. Using the value from before the
        // dialog could undo a block that was set while the question was open. The name is cut to
        // the remark field's capacity, counted in GBK.
        Requests().FriendOperation(RemarkAndBlockOperation(
            u, IsBlockedFlag(u.Blocked), CutToGbkCapacity(*name, kRemarkNameCapacity)));
      });
}

int TMainFormController::SwitchPictureSize() {
  // Any size other than the small one switches back to small.
  const int size = tree_->PictureSize() == kSmallIconSize ? kLargeIconSize : kSmallIconSize;
  WriteIconSize(globals_.Folders.Program, size);
  // The tree must know the new size before the rebuild below, or the new nodes would be made for
  // the old one.
  tree_->SetPictureSize(size);
  if (core_ != nullptr) {
    TClientUser &u = core_->ClientUser();
    BuildTrees(u.GroupList.Snapshot(), u.UserList.Snapshot());
    // BuildTrees is given only groups and contacts, so the visitor nodes are made anew in a step
    // of their own.
    tree_->RecreateVisitorNodes(u.GroupList);
  }
  services_.Chats->SetMessageManagerNodeHeight(size);
  services_.Chats->RefreshAllChatForms();
  return size;
}

void TMainFormController::CustomStateClick() {
  if (core_ == nullptr || !globals_.IsOnline) {
    return;
  }
  std::weak_ptr<int> alive = alive_;
  services_.Dialogs->AskCustomState([this, alive](std::optional<std::string> text) {
    // The session is tested again here, as it may have been detached while the question was open.
    if (text && !alive.expired() && core_ != nullptr) {
      core_->LoginController().ChangeCustomState(*text);
    }
  });
}

TimerService *TMainFormController::DragTimers() {
  // An injected timer service comes first, then the session's. With neither, the result is null
  // and no drag can start.
  if (services_.Timers != nullptr) {
    return services_.Timers;
  }
  return core_ != nullptr ? &core_->Timers() : nullptr;
}

void TMainFormController::DragMouseDown(std::function<const TTreeNode *()> selected) {
  // A press arms a one-shot timer, and the drag begins only if that timer fires while the button
  // is still down. Until DragMouseUp clears the flag, further presses are ignored.
  if (dragFlag_) {
    return;
  }
  dragged_.reset();
  dragFlag_ = true;
  TimerService *timers = DragTimers();
  if (timers == nullptr) {
    return;
  }
  if (dragTimer_) {
    timers->Stop(*dragTimer_);
  }
  // The selection is asked for when the timer fires, not at the press, so it includes a selection
  // made by that very press.
  dragTimer_ = timers->Start(kDragDelayMs, false, [this, selected = std::move(selected)] {
    // The timer has already run, so its id is forgotten here and nobody tries to stop it later.
    dragTimer_.reset();
    const TContactEntry *contact = SelectedContact(selected ? selected() : nullptr);
    const Millis now = services_.Time->NowMs();
    // A gap exactly equal to the limit after a double-click still prevents the drag.
    if (contact == nullptr || !dragFlag_ ||
        (lastDoubleClick_ && now - *lastDoubleClick_ <= kDragAfterDoubleClickMs)) {
      return;
    }
    dragged_ = contact->User.UserId;
    // The open groups are noted by id before the view closes them, so that DragMouseUp can have
    // the same ones opened again.
    collapsedGroups_.clear();
    for (const auto &root : tree_->Roots()) {
      if (root->Kind == TNodeKind::Group && root->Expanded && root->Group != nullptr) {
        collapsedGroups_.push_back(root->Group->Group.GroupId);
      }
    }
    if (DragGroupsView) {
      DragGroupsView(collapsedGroups_, false);
    }
  });
}

void TMainFormController::DragMouseUp(std::optional<std::int32_t> targetGroupId) {
  dragFlag_ = false;
  if (dragTimer_) {
    if (TimerService *timers = DragTimers()) {
      timers->Stop(*dragTimer_);
    }
    dragTimer_.reset();
  }
  // No drag had begun, so this was an ordinary click: nothing is moved and the groups are left as
  // they are.
  if (!dragged_) {
    return;
  }
  const std::int32_t contactId = *dragged_;
  dragged_.reset();
  // Group 1 and the groups above 10 take a dropped contact; 10 itself
  // and the fixed groups below it do not.
  if (targetGroupId && (*targetGroupId == kDefaultGroupId || *targetGroupId > kFirstOwnGroupId)) {
    // The contact may have been removed during the drag. Then no request goes out, but the groups
    // are still restored below.
    if (const TContactEntry *contact = tree_->FindContactEntry(contactId)) {
      const TUserItem &u = contact->User;
      TFriendOperation op;
      op.Kind = Wire(TFriendOpKind::Move);
      op.UserId = OwnId();
      op.OtherUserId = u.UserId;
      op.Name = u.NickName;
      op.GroupId = *targetGroupId;
      op.Remark = u.Remark;
      Requests().FriendOperation(op);
    }
  }
  // Runs after a refused or missing target as well, otherwise the groups would stay closed.
  if (DragGroupsView) {
    DragGroupsView(collapsedGroups_, true);
  }
  collapsedGroups_.clear();
}

void TMainFormController::RoomClick(const TRoomEntry &entry) {
  // An entry that yields no room number is ignored.
  if (std::optional<std::int32_t> room = TRoomTreeModel::ClickedRoom(entry)) {
    services_.Rooms->EnterMeetingRoom(*room);
  }
}

void TMainFormController::SelectMicRecordSource() {
  const std::string &version = globals_.WindowsVersionText;
  // Versions starting with 98 or me are left alone, as is a setup without a mixer.
  if (StartsWith(version, "98") || StartsWith(version, "me") || services_.Mixer == nullptr) {
    return;
  }
  try {
    // The qualified name is needed: inside this method the plain name finds the member function,
    // which takes no mixer.
    zarvelin::SelectMicRecordSource(*services_.Mixer);
  } catch (const std::exception &e) {
    qDebug() << "recording source:" << e.what();
  }
}

} // namespace zarvelin
