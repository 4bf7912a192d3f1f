#pragma once
// TClientDispose: the handlers of the server's answers to the session
// requests (login, name check, registration, the group, contact and
// web-address items, search results) and of the server commands that need
// no other window logic (search end, company information, own profile and
// password changed, open address, system and web notices).
//
// Each handler gets the body that the reader read for its code and decodes
// it; a body of the wrong size is dropped with a debug log.
//
// Thread: UI thread; the reader waits while a handler runs.
#include "client/session/session_services.h"

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

namespace zarvelin {

struct ClientGlobals;
class TClientUser;
class TDispatchTable;
class TLoginController;
class TLoginUsers;
class TSystemSet;
struct TLoginGrants;
struct TLoginReply;
struct TNameCheck;
struct TRegisterReply;
struct TGroupItem;
struct TUserItem;
struct TWebURLItem;
struct TFindResult;
struct TCompanyInfoReply;
struct TUserProfile;
struct TPasswordChange;
struct TSystemNotice;
struct TWebNotice;

// The web notice window's size limits.
inline constexpr int kWebNoticeMinWidth = 100;
inline constexpr int kWebNoticeMaxWidth = 700;
inline constexpr int kWebNoticeMinHeight = 100;
inline constexpr int kWebNoticeMaxHeight = 500;
// Rows per page of the find window's first results page.
inline constexpr int kFindPageSize = 10;

// What the handlers use of the session.
struct TClientDisposeDeps {
  std::filesystem::path AppDir;
  ClientGlobals &Globals;
  const TSystemSet &SystemSet;
  TClientUser &ClientUser;
  TLoginGrants &Grants;
  TLoginUsers &LoginUsers;
  // The new password typed in the settings dialog, kept until the server
  // confirms the change.
  const std::string &PendingPassword;
  TLoginController &LoginController;
  TMainWindowView &MainWindow;
  TContactTreeView &ContactTree;
  TContactCache &ContactCache;
  TNoticeWindows &Notices;
  TFindWindow &FindWindow;
  TRegistrationWindows &Registration;
  TUpdateWindow &Update;
  TAvatarQueue &Avatars;
  TDesktop &Desktop;
};

class TClientDispose {
public:
  explicit TClientDispose(TClientDisposeDeps deps);
  TClientDispose(const TClientDispose &) = delete;
  TClientDispose &operator=(const TClientDispose &) = delete;

  // Registers the handlers of codes 2, 4, 6, 7, 8, 9, 13, 15, 39, 110, 111,
  // 200, 201 and 232.
  void Register(TDispatchTable &table);

  void HandleLoginReply(const TLoginReply &reply);
  void HandleNameCheckReply(const TNameCheck &reply);
  void HandleRegisterReply(const TRegisterReply &reply);
  void HandleGroupItem(const TGroupItem &item);
  void HandleUserItem(const TUserItem &item);
  void HandleURLItem(const TWebURLItem &item);
  void HandleFindResult(const TFindResult &result);
  void HandleFindEnd();
  void HandleCompanyInfo(const TCompanyInfoReply &reply);
  void HandleUserInfoChanged(const TUserProfile &profile);
  void HandlePasswordChanged(const TPasswordChange &change);
  void HandleOpenUrl(const std::string &url);
  void HandleSystemNotice(const TSystemNotice &notice);
  void HandleWebNotice(const TWebNotice &notice);

private:
  void LoginRefused(const TLoginReply &reply);
  void CopyProfile(const TLoginReply &reply);
  void HandOffToCompanions();
  void ShowOwnPicture();

  TClientDisposeDeps deps_;
};

} // namespace zarvelin
