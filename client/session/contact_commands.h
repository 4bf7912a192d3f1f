#pragma once
// TContactCommands: the server commands about contacts and contact groups,
// and the contact routines beside them.
//
// - 17 and 118 (TUserInfo) by kind: 1 and 9 a contact added or refreshed
//   (9 as a stranger, into group 2), 4 removed, 7 his fields replaced,
//   11 moved to another group, 20 his profile texts refreshed;
// - 10 (TStateChange): a contact's presence, with the online and offline
//   notice and sound;
// - 105 (TGroupItem): a group added, renamed or deleted;
// - 108 (TAddFriendRequest): the add-friend window of a notice or request.
//
// Each handler updates the session model (TUserList, TGroupList), the
// contact tree (TContactTreeModel) and tells the chat windows
// (TChatWindows::ContactAdded, RefreshAllChatForms). It also answers the
// buttons of the add-friend windows and fills the user-information window
// (TContactWindows opens both).
//
// The main window's controller owns it and registers its codes with its
// own on the link's dispatch table.
//
// Thread: UI thread; the commands arrive there through the dispatch table.
#include "client/session/add_friend.h"
#include "client/session/main_form_services.h"
#include "shared/protocol/command_codes.h"
#include "shared/protocol/session_records.h"

#include <QImage>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace zarvelin {

struct ClientGlobals;
class TContactTreeModel;
class TDispatchTable;
class TClientUser;
class TSystemSet;
class TNoticeWindows;
class TAvatarQueue;
class TRemarkStore;

// What the contact commands use of a logged-in session.
struct TContactSession {
  TClientUser &User;       // the contact and group lists, the own data
  TSystemSet &Settings;    // sounds, notices, the brand caption
  TNoticeWindows &Notices; // online and offline notices
  TAvatarQueue &Avatars;   // pictures to download
};

inline constexpr const char *kContactOfflineText = "下线了！";
inline constexpr const char *kContactOnlineText = "上线了！";

// The presence notice a state change gives: none, online or offline. Only
// a change between the two not-online texts ("断开", "隐身") and any
// other text counts; a contact whose messages are blocked (relation 1 or 3)
// gives none.
enum class TPresenceNotice { None, Online, Offline };
TPresenceNotice PresenceNoticeFor(const std::string &oldState, const std::string &newState,
                                  std::uint8_t relation);

// The codes TContactCommands handles.
inline constexpr std::uint8_t kContactCommandCodes[] = {
    cmdFriendReply, cmdFriendNotice, cmdChangeState, cmdGroupOperation, cmdAddFriend};

class TContactCommands final : public TAddFriendActions {
public:
  struct Hooks {
    // Rebuilds the blocked and allowed lists of the settings dialog when it
    // is open (after a contact's fields changed); nothing by default.
    std::function<void()> LoadPrivacyLists;
    // The store of the user-information window's notes; none: the note
    // page loads nothing and saving fails.
    std::function<TRemarkStore *()> Remarks;
  };

  // `requests` gives the request object of the moment (the controller's
  // replacement in tests, else the session's).
  TContactCommands(ClientGlobals &globals, TContactTreeModel &tree, TChatWindows &chats,
                   TMainFormDialogs &dialogs, TContactWindows &windows,
                   std::function<TMainFormRequests &()> requests);
  ~TContactCommands() override;
  TContactCommands(const TContactCommands &) = delete;
  TContactCommands &operator=(const TContactCommands &) = delete;

  // The session whose model and settings the handlers use; nothing
  // detaches.
  void Attach(std::optional<TContactSession> session) {
    session_.reset(); // references: replaced, never assigned
    if (session) {
      session_.emplace(*session);
    }
  }
  // Registers the codes of kContactCommandCodes on `table`.
  void Register(TDispatchTable &table);

  Hooks ContactHooks;

  // ---- Server commands ----
  // 17 and 118: by the record's kind.
  void HandleFriendInfo(const TUserInfo &info);
  void HandleContactAdded(const TUserInfo &info);
  void HandleContactRemoved(const TUserInfo &info);
  void HandleContactDetails(const TUserInfo &info);
  void HandleContactGroupChange(const TUserInfo &info);
  void HandleContactProfile(const TUserInfo &info);
  void HandleStateChange(const TStateChange &change);     // 10
  void HandleGroupOperation(const TGroupItem &item);      // 105
  void HandleAddFriend(const TAddFriendRequest &request); // 108

  // ---- Routines ----
  // The tree picture of a contact from the picture folder (UserPicture/),
  // s x s for the tree's picture size; a missing picture is queued for
  // download once per call.
  QImage DrawContactPicture(const std::string &pictureName, const std::string &stateText,
                            std::uint8_t relation);
  // The user-information window of a contact (created once) on `page`: 0
  // its information, 1 the user's note on him; nothing when the id is not a
  // contact.
  void ShowUserInfo(std::int32_t userId, int page = 0);
  // "详细资料" of the find window: a found user, in front, the note page
  // hidden.
  void ShowFoundUserInfo(const TFindResult &found);

  // ---- TAddFriendActions ----
  void ApproveFriend(const TAddFriendRequest &received) override;
  void AddFriendBack(const TAddFriendRequest &received) override;
  void ShowRequesterInfo(const TAddFriendRequest &received) override;

private:
  QImage LoadPicture(const std::string &pictureName) const;

  ClientGlobals &globals_;
  TContactTreeModel &tree_;
  TChatWindows &chats_;
  TMainFormDialogs &dialogs_;
  TContactWindows &windows_;
  std::function<TMainFormRequests &()> requests_;
  std::optional<TContactSession> session_;
  // The add-friend windows reach this object through a weak reference, so
  // a window that outlives it only closes.
  std::shared_ptr<TAddFriendActions *> self_;
};

} // namespace zarvelin
