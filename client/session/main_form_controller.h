#pragma once
// TMainFormController: what the main window decides, without widgets. It
// owns the contact tree and room tree models, stands behind the session's
// TContactTreeView, runs the server commands of the trees (web visitors 32,
// 237, 236, 34, 33, 38; rooms 114, 115, 116; list end 101), and carries out
// the user's tree commands: double-click, the contact commands, moving a
// contact to another group, adding, deleting and renaming groups, and the
// choice of the microphone as recording source.
//
// The window (main_form.h) is thin: it shows the models and hands each click
// to this class with the node that is selected.
//
// Thread: UI thread; the server commands arrive there through the link's
// dispatch table.
#include "client/session/contact_commands.h"
#include "client/session/contact_picture.h"
#include "client/session/contact_tree_model.h"
#include "client/session/ip_location.h"
#include "client/session/main_form_services.h"
#include "client/session/room_tree_model.h"
#include "client/session/session_services.h"
#include "shared/base/clock.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace zarvelin {

class TSessionCore;
class TDispatchTable;

// Tags of the group commands.
inline constexpr int kGroupAdd = 1;
inline constexpr int kGroupDelete = 2;
inline constexpr int kGroupRename = 3;

// Kinds of the contact commands.
inline constexpr int kContactFindByName = 1;
inline constexpr int kContactSearch = 2;
inline constexpr int kContactDelete = 3;
inline constexpr int kContactBlock = 4;
inline constexpr int kContactInfo = 5;
inline constexpr int kContactInfoPage2 = 6;

inline constexpr const char *kSelectContactText = "请选择一个联系人！";
inline constexpr const char *kNotLoggedInText = "您还没有登陆！";

// The question of a room invitation.
std::string RoomInviteText(const TRoomInvite &invite);

class TMainFormController final : public TContactTreeView {
public:
  // `globals` gives the WebUsers registry and the folders; the session is
  // attached later (it is built with this object as its contact tree).
  TMainFormController(ClientGlobals &globals, TMainFormServices services);
  ~TMainFormController() override;
  TMainFormController(const TMainFormController &) = delete;
  TMainFormController &operator=(const TMainFormController &) = delete;

  // Connects the session: the trees' pictures and recent contacts, the
  // contact list's entry hook, and the server-command handlers on the
  // link's dispatch table.
  void AttachSession(TSessionCore &core);
  // Takes the handlers off the dispatch table and the hook off the list.
  void DetachSession();

  TContactTreeModel &Tree() { return *tree_; }
  TRoomTreeModel &Rooms() { return rooms_; }
  // The contact and group commands (17, 118, 10, 105, 108) and the contact
  // routines (pictures, user information).
  TContactCommands &Contacts() { return *contacts_; }

  // ---- TContactTreeView ----
  void BuildTrees(const std::vector<TGroupItem> &groups,
                  const std::vector<TUserItem> &users) override;
  void AddGroupNode(const TGroupItem &item) override;
  void AddContactEntry(const TUserItem &item) override;
  void ContactCardCheck() override;

  // ---- Server commands ----
  void Register(TDispatchTable &table);
  void HandleWebUserOnline(const TWebUserRecord &record); // 32
  void HandleWebUserInfo(const TWebUserRecord &record);   // 237
  void HandleWebUserNote(const TWebUserRecord &record);   // 236
  void HandlePresence(const TPresence &presence);         // 34
  // 33 and 38: the 564-byte visitor message.
  void HandleWebChatMessage(std::uint8_t code, std::span<const std::uint8_t> record);
  void HandleRoomInvite(const TRoomInvite &invite); // 114
  void HandleRoomFavorite(const TRoomItem &item);   // 115
  void HandleRoomItem(const TRoomItem &item);       // 116
  void HandleListEnd();                             // 101

  // ---- User commands; `selected` is the contact tree's selected node ----
  void VSTDblClick(const TTreeNode *selected);
  void ContactCommand(int kind, const TTreeNode *selected);
  void MoveUserClick(std::int32_t targetGroupId, const TTreeNode *selected);
  void OperateGroupClick(int tag, const TTreeNode *selected);
  // The contact commands ("发送即时消息", "发送文件或图片", "开始语音对话",
  // "开始视频交流", "请求远程协助" and the tree menu's items): the chat
  // window of the selected contact, with `button` pressed there. Offline:
  // "您还没有登陆！"; no contact and no visitor selected: "请选择一个联系人！".
  void ContactChatCommand(TChatButton button, const TTreeNode *selected);
  // "阻止该联系人的消息" / "允许该联系人消息": kind 5 with the flag turned over.
  void BlockOrAllowClick(const TTreeNode *selected);
  // "备注": asks the remark name, then kind 5 with the contact's flag kept.
  void RemarkClick(const TTreeNode *selected);
  // "小图像": the other picture size, stored; the tree rebuilt with the
  // visitors' nodes again. Returns the new size.
  int SwitchPictureSize();
  // "自定义": asks the state text and sends it.
  void CustomStateClick();

  // Dragging a contact onto a group: the mouse went down on the tree, the
  // drag timer (1000 ms) fired with `selected`, the mouse went up over the
  // group `targetGroupId` of the tree (unset: elsewhere).
  static constexpr Millis kDragDelayMs = 1000;
  static constexpr Millis kDragAfterDoubleClickMs = 6999;
  void DragMouseDown(std::function<const TTreeNode *()> selected);
  void DragMouseUp(std::optional<std::int32_t> targetGroupId);
  // The id of the contact being dragged.
  std::optional<std::int32_t> DraggedContact() const { return dragged_; }
  bool DragArmed() const { return dragFlag_; }
  // Collapses (false) and expands again (true) the groups around a drag:
  // the window's view.
  std::function<void(const std::vector<std::int32_t> &groupIds, bool expand)> DragGroupsView;

  // After each building of the trees (the window builds its menu tabs at
  // the first).
  std::function<void()> TreesBuilt;

  // A click on the room tree.
  void RoomClick(const TRoomEntry &entry);
  // Makes the microphone the recording source (not on systems whose version
  // text begins with "98" or "me"); errors are ignored.
  void SelectMicRecordSource();

  // When the contact tree was last double-clicked (dragging waits for it).
  std::optional<Millis> LastDoubleClick() const { return lastDoubleClick_; }

private:
  std::int32_t OwnId() const;
  TFriendOperation RemarkAndBlockOperation(const TUserItem &u, bool block,
                                           std::string remark) const;
  TMainFormRequests &Requests();
  TimerService *DragTimers();
  const TContactEntry *SelectedContact(const TTreeNode *selected) const;

  class SessionRequests;

  ClientGlobals &globals_;
  TMainFormServices services_;
  TChatWindows defaultChats_;
  TMainFormDialogs defaultDialogs_;
  TContactWindows defaultContactWindows_;
  TMeetingRooms defaultRooms_;
  std::unique_ptr<SessionRequests> sessionRequests_;
  TSessionCore *core_ = nullptr;
  TDispatchTable *table_ = nullptr;
  TContactPictureCache pictureCache_;
  std::unique_ptr<TQQWry> ipLocation_; // IPLocation; null without a database
  std::unique_ptr<TContactTreeModel> tree_;
  std::unique_ptr<TContactCommands> contacts_;
  TRoomTreeModel rooms_;
  std::optional<Millis> lastDoubleClick_;
  // The drag: armed by the mouse-down, the node once the timer fired, the
  // groups collapsed for it.
  bool dragFlag_ = false;
  std::optional<std::int32_t> dragged_;
  std::optional<TimerId> dragTimer_;
  std::vector<std::int32_t> collapsedGroups_;
  // Answers of the question windows that come after the controller is gone
  // do nothing.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

} // namespace zarvelin
