#pragma once
// What the session core needs from the windows and programs around it.
//
// The core (login, presence, requests, reply handlers) decides; these
// interfaces show and start. The main window implements TMainWindowView;
// the other windows come with later parts of the client, and until then the
// simplest real Qt windows stand in (session_windows.h). Every interface
// here has a default that does nothing, so a core can run with only the
// parts a test cares about.
//
// Thread: every call is made on the UI thread.
#include "client/session/presence.h"
#include "shared/protocol/session_records.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zarvelin {

class TGroupList;
class TUserList;
struct TFindUsersRow;

// The main window's side of login and presence.
class TMainWindowView {
public:
  using LoginDialogDone = std::function<void(std::optional<TLoginRequest>)>;

  virtual ~TMainWindowView() = default;
  virtual void ShowMainWindow() {}
  virtual void HideMainWindow() {}
  // Brings the "正在登陆" panel with its animation to the front.
  virtual void ShowLoggingInPanel() {}
  // The own-state display: nickname label, tray picture and hint.
  virtual void ShowOwnState(const TStateDisplay &) {}
  // The nickname label right after a login reply: Nickname + "  " + state.
  virtual void ShowNicknameLabel(const std::string &) {}
  virtual void ShowSignature(const std::string &) {}
  virtual void ShowOwnPicture(const std::filesystem::path &) {}
  virtual void SetTrayHint(const std::string &) {}
  // Re-tints the window pictures with the theme colour.
  virtual void RefreshTint() {}
  // A message box the user acknowledges; the core does not wait for it.
  virtual void ShowMessage(const std::string &) {}
  // Shows the login dialog (creating it when there is none) and calls `done`
  // once: with the request built from it on OK, with nothing otherwise.
  virtual void RunLoginDialog(LoginDialogDone done) { done(std::nullopt); }
  // Puts a login name into the open login dialog's name box (after a
  // registration); nothing when no dialog is open.
  virtual void PutLoginNameInDialog(const std::string &) {}
  // Ends the program's event loop (the main window is already torn down).
  virtual void QuitApplication() {}
  // Whether the desktop shows the client's tray icon: without it a client
  // that is neither logged in nor showing the dialog would leave no window.
  virtual bool HasTrayIcon() const { return true; }
};

// The contact and group trees of the main window.
class TContactTreeView {
public:
  virtual ~TContactTreeView() = default;
  virtual void BuildTrees(const std::vector<TGroupItem> &, const std::vector<TUserItem> &) {}
  virtual void AddGroupNode(const TGroupItem &) {}
  virtual void AddContactEntry(const TUserItem &) {}
  // The contact card check of every idle-timer tick.
  virtual void ContactCardCheck() {}
};

// The local copy of the contact lists of the user who logs in.
class TContactCache {
public:
  virtual ~TContactCache() = default;
  using ShowListsFn =
      std::function<void(const std::vector<TGroupItem> &, const std::vector<TUserItem> &)>;
  // Fills the two lists with the cached groups and contacts of `userId`.
  virtual void LoadContactCache(std::int32_t /*userId*/, TGroupList &, TUserList &) {}
  // Hands the cached groups and contacts of `userId` to `show` (UI thread),
  // at once or later; never after a list item of the server arrived.
  virtual void ShowCachedLists(std::int32_t userId, ShowListsFn show);
  // Empties both lists (the server's items fill them from here on) and
  // begins a new cache of `userId`.
  virtual void ClearContactCache(std::int32_t /*userId*/, TGroupList &, TUserList &) {}
  virtual void StoreGroupItem(std::int32_t /*userId*/, const TGroupItem &) {}
  virtual void StoreContactItem(std::int32_t /*userId*/, const TUserItem &) {}
  // The link went down before the list ended: what arrived of it is dropped,
  // so the stored list stays the last complete one.
  virtual void AbandonContactList() {}
};

// Notices and notice windows.
class TNoticeWindows {
public:
  virtual ~TNoticeWindows() = default;
  // The sliding notice at the bottom right of the work area.
  virtual void ShowNotice(const std::string & /*title*/, const std::string & /*text*/,
                          std::int32_t /*userId*/) {}
  // The toast of a type-2 system notice.
  virtual void ShowToast(const std::string &) {}
  // The system-message window of a type-1 system notice, in front.
  virtual void ShowSystemMessage(const std::string & /*title*/, const std::string & /*text*/) {}
  // The web notice window; `url` is http or https, the size already limited.
  virtual void ShowWebNotice(const std::string & /*url*/, int /*width*/, int /*height*/) {}
};

// The find window, when it is open.
class TFindWindow {
public:
  virtual ~TFindWindow() = default;
  virtual bool IsOpen() const { return false; }
  // Creates the window when there is none and shows page 0 (add by name)
  // or 1 (search).
  virtual void Show(int /*page*/) {}
  // The search has finished: page 1 of `pageSize` rows out of `rows`.
  virtual void ShowResults(int /*pageSize*/, const std::vector<TFindUsersRow> & /*rows*/) {}
};

// The values the network settings form returns on OK.
struct TNetworkFormValues {
  int ProxyChoice = 0; // 0 no proxy, 1 SOCKS5, 2 HTTP
  std::string Server;
  std::string Port; // as typed
  std::string ProxyServer;
  std::string ProxyPort;
  std::string ProxyUserName;
  std::string ProxyPassword;
};

// Registration and network settings, and the registration animation.
class TRegistrationWindows {
public:
  virtual ~TRegistrationWindows() = default;
  // Creates the registration window once and shows it.
  virtual void ShowRegistration() {}
  virtual void CloseRegistration() {}
  virtual void CloseRegistrationAnimation() {}
  // Shows the network settings form modally; the values on OK.
  virtual std::optional<TNetworkFormValues> RunNetworkSettings() { return std::nullopt; }
};

// The program update window.
class TUpdateWindow {
public:
  virtual ~TUpdateWindow() = default;
  // Creates the update window once and shows it for `url`.
  virtual void ShowUpdate(const std::string & /*url*/) {}
};

// The FTP account of the avatar pictures, as the login reply carries it:
// user name and password are the string cipher's raw bytes.
struct TAvatarFtpAccount {
  std::string Host;
  std::int32_t Port = 0;
  std::string UserCipher;
  std::string PasswordCipher;
};

// The avatar and advert download thread's queues.
class TAvatarQueue {
public:
  virtual ~TAvatarQueue() = default;
  // The account of the last successful login; the thread keeps a copy.
  virtual void SetFtpAccount(const TAvatarFtpAccount &) {}
  virtual void AddUpload(const std::string &) {}
  virtual void AddDownload(const std::string &) {}
  virtual std::int32_t StoredAdvertVersion() const { return 0; }
  // Sets the advert version, marks the advert pending and wakes the thread.
  virtual void RequestAdvert(std::int32_t /*version*/) {}
};

// Programs of the suite started by the session, in AppDir.
inline constexpr const char *kFennickProgram = "fennick";
inline constexpr const char *kUpdaterProgram = "update";

// Programs and web pages of the desktop. Never through a shell.
class TDesktop {
public:
  virtual ~TDesktop() = default;
  // Opens an http or https address in the desktop's browser.
  virtual void OpenWebUrl(const std::string &) {}
  // Starts `program` with `args` as its argument vector, not waiting for it.
  virtual bool StartProgram(const std::filesystem::path & /*program*/,
                            const std::vector<std::string> & /*args*/) {
    return false;
  }
  // The running program's own file.
  virtual std::filesystem::path OwnProgram() const { return {}; }
  // Opens a local file (a text the client ships) with the desktop's viewer.
  virtual void OpenLocalFile(const std::filesystem::path &) {}
};

// The interfaces a session core uses; a null pointer takes the do-nothing
// default.
struct TSessionServices {
  TMainWindowView *MainWindow = nullptr;
  TContactTreeView *ContactTree = nullptr;
  TContactCache *ContactCache = nullptr;
  TNoticeWindows *Notices = nullptr;
  TFindWindow *FindWindow = nullptr;
  TRegistrationWindows *Registration = nullptr;
  TUpdateWindow *Update = nullptr;
  TAvatarQueue *Avatars = nullptr;
  TDesktop *Desktop = nullptr;
};

} // namespace zarvelin
