/*
 * Turns the server's session records into changes of the client's state. Register ties each
 * command code to a handler; a handler checks its record, updates the shared user data and
 * globals, and then passes the result to windows, caches, the avatar queue or the desktop through
 * deps_. The login reply comes first in this flow: it fills the profile whose UserID the later
 * handlers compare with or use as the cache key. Groups and contacts then arrive one item per
 * record, with position 0 opening a new list, while search results gather until a separate end
 * command.
 */
#include "client/session/client_dispose.h"

#include "client/link/dispatch_records.h"
#include "client/link/socket_listen.h"
#include "client/session/client_globals.h"
#include "client/session/companion_files.h"
#include "client/session/login_controller.h"
#include "client/session/login_users.h"
#include "client/session/safe_names.h"
#include "client/session/session_core.h"
#include "client/session/system_set.h"
#include "shared/base/blanks.h"
#include "shared/base/hex_text.h"
#include "shared/base/ini_file.h"
#include "shared/base/secret_store.h"
#include "shared/protocol/command_codes.h"
#include "shared/protocol/session_records.h"

#include <QDebug>

#include <algorithm>
#include <filesystem>
#include <optional>

namespace zarvelin {

namespace {

constexpr const char *kLoginFailedTitle = "登陆失败";
constexpr const char *kWrongPasswordText = "用户名或密码错误!";
constexpr const char *kDuplicateLoginText = "用户重复登陆!";
constexpr const char *kServerFullText = "您登陆的是测试服务器!，目前连接用户达到最大，等一下再登陆";
// A base name without extension: ShowOwnPicture adds ".bmp" and looks for it in the user picture
// folder.
constexpr const char *kDefaultPicture = "zarvelin";

} // namespace

TClientDispose::TClientDispose(TClientDisposeDeps deps) : deps_(std::move(deps)) {}

// The handlers capture this, so the object must stay alive and at the same address for as long as
// the table can call them.
void TClientDispose::Register(TDispatchTable &table) {
  OnRecord<TLoginReply>(table, cmdLoginReply,
                        [this](const TLoginReply &r) { HandleLoginReply(r); });
  OnRecord<TNameCheck>(table, cmdCheckNameReply,
                       [this](const TNameCheck &r) { HandleNameCheckReply(r); });
  OnRecord<TRegisterReply>(table, cmdRegisterReply,
                           [this](const TRegisterReply &r) { HandleRegisterReply(r); });
  OnRecord<TGroupItem>(table, cmdGroupItem, [this](const TGroupItem &r) { HandleGroupItem(r); });
  OnRecord<TUserItem>(table, cmdUserItem, [this](const TUserItem &r) { HandleUserItem(r); });
  OnRecord<TWebURLItem>(table, cmdWebURLItem, [this](const TWebURLItem &r) { HandleURLItem(r); });
  OnRecord<TFindResult>(table, cmdFindResult,
                        [this](const TFindResult &r) { HandleFindResult(r); });
  // The end of a search is a bare signal: the body is ignored, whatever its length.
  table.Register(cmdFindEnd, [this](std::span<const std::uint8_t>) { HandleFindEnd(); });
  OnRecord<TCompanyInfoReply>(table, cmdCompanyInfoReply,
                              [this](const TCompanyInfoReply &r) { HandleCompanyInfo(r); });
  OnRecord<TUserProfile>(table, cmdUserInfoChanged,
                         [this](const TUserProfile &r) { HandleUserInfoChanged(r); });
  OnRecord<TPasswordChange>(table, cmdPasswordChanged,
                            [this](const TPasswordChange &r) { HandlePasswordChanged(r); });
  OnRecord<TOpenUrlBody>(table, cmdOpenUrl,
                         [this](const TOpenUrlBody &r) { HandleOpenUrl(r.Url); });
  table.Register(cmdSystemNotice, [this](std::span<const std::uint8_t> body) {
    // A body that does not decode changes nothing, and only its size goes to the log, not its
    // content.
    if (auto notice = DecodeSystemNotice(body)) {
      HandleSystemNotice(*notice);
    } else {
      qDebug() << "system notice of" << body.size() << "bytes dropped";
    }
  });
  OnRecord<TWebNotice>(table, cmdWebNotice, [this](const TWebNotice &r) { HandleWebNotice(r); });
}

// ---- Login reply ----

void TClientDispose::LoginRefused(const TLoginReply &reply) {
  TLoginController &login = deps_.LoginController;
  ClientGlobals &g = deps_.Globals;
  // Going offline comes before the switch, so it also holds for a result code that has no case
  // below. Such a code shows no notice and leaves the timers and AutoReconnect as they were.
  login.GoOffline();
  switch (static_cast<TLoginResult>(reply.Result)) {
  case TLoginResult::UpdateRequired:
    login.ReconnectTimer().Stop();
    // The address is kept in the globals as well as handed to the update window, so it can still
    // be read after this reply is gone.
    g.UpdateUrl = reply.UpdateUrl;
    deps_.MainWindow.HideMainWindow();
    deps_.Update.ShowUpdate(reply.UpdateUrl);
    login.KeepAliveTimer().Stop();
    break;
  case TLoginResult::WrongPassword:
    // A wrong password clears AutoReconnect as well as stopping the timer, and so does a duplicate
    // login. The update and server-full cases stop the timer but leave the flag alone.
    g.AutoReconnect = false;
    login.ReconnectTimer().Stop();
    login.GoOffline();
    login.KeepAliveTimer().Stop();
    deps_.Notices.ShowNotice(kLoginFailedTitle, kWrongPasswordText, 0);
    login.PostLoginFailed(false);
    break;
  case TLoginResult::AlreadyOnline:
    g.AutoReconnect = false;
    login.ReconnectTimer().Stop();
    login.GoOffline();
    deps_.Notices.ShowNotice(kLoginFailedTitle, kDuplicateLoginText, 0);
    login.KeepAliveTimer().Stop();
    login.PostGoOffline();
    break;
  case TLoginResult::ServerFull:
    login.ReconnectTimer().Stop();
    login.GoOffline();
    deps_.Notices.ShowNotice(kLoginFailedTitle, kServerFullText, 0);
    login.KeepAliveTimer().Stop();
    login.PostGoOffline();
    break;
  default:
    break;
  }
}

// Copies the reply into two places: the user's own data and the grants the server gave with this
// login. It has to run before the rest of the login handling, because the companion hand-off, the
// labels and the own picture read the copied fields and not the reply.
void TClientDispose::CopyProfile(const TLoginReply &r) {
  TClientUser &u = deps_.ClientUser;
  u.UserID = r.UserId;
  u.LoginName = r.LoginName;
  u.PasswordHash = r.PasswordDigest;
  u.Nickname = r.NickName;
  u.Picture = r.Picture;
  u.UserLevel = r.Level;
  u.Sex = r.Sex;
  u.Signature = r.Signature;
  u.Province = r.Province;
  u.City = r.City;
  u.RegistTime = r.RegisterTime;
  u.Email = r.Email;
  u.Telephone = r.Telephone;
  u.Mobile = r.Mobile;
  u.ValidationChoice = r.Validation;
  u.SetStateText(r.State);
  u.HasAudio = r.AudioAllowed ? 1 : 0;
  u.HasVideo = r.VideoAllowed ? 1 : 0;
  u.Birthday = r.Birthday;
  u.CompanyInfo = r.CompanyInfo;
  u.BaseID = r.BaseId;

  TLoginGrants &k = deps_.Grants;
  k.SearchRight = r.SearchRight;
  k.FtpHost = r.FtpHost;
  k.FtpPort = r.FtpPort;
  // Both FTP fields stay enciphered here; the avatar thread deciphers its own copy for each
  // connect attempt.
  k.FtpUserCipher = r.FtpUserName;
  k.FtpPasswordCipher = r.FtpPassword;
  k.SideTabUrl1 = r.SideTabUrl1;
  k.SideTabUrl2 = r.SideTabUrl2;
  k.AdvertClickUrl = r.AdvertClickUrl;
  k.FindPageUrl = r.FindPageUrl;
}

// Writes the login data for the companion program and then starts it. Everything that can throw a
// standard exception is inside the try, so the caller goes on to the avatars and windows in any
// case.
void TClientDispose::HandOffToCompanions() {
  // One guarded step: a failure here never stops the login.
  try {
    const TClientUser &u = deps_.ClientUser;
    const std::filesystem::path file = deps_.AppDir / "WebLogin.ini";
    // fennick logs in with the hash left here, so the file is the user's
    // alone, as for the message manager's hand-off.
    if (std::string why = PreparePrivateFile(file); !why.empty()) {
      qDebug() << "WebLogin.ini not written:" << why.c_str();
    } else {
      std::string fennickpass;
      // Secrets() may be null. The text then stays empty and takes the same path as a failed
      // protection, ending as kNoHandOffMark.
      if (const SecretStore *secrets = deps_.SystemSet.Secrets()) {
        fennickpass = BytesToHex(secrets->Protect(u.PasswordHash));
      }
      if (fennickpass.empty()) {
        // Never the hash in the clear: fennick then does not sync.
        qDebug() << "the password hash could not be protected; fennick gets no login";
        fennickpass = kNoHandOffMark;
      }
      IniFile web(file);
      web.WriteString("WebLogin", "Host", deps_.SystemSet.Network.CurrentServer);
      web.WriteString("WebLogin", "name", u.LoginName);
      web.WriteInteger("WebLogin", "MeID", u.UserID);
      web.WriteString("WebLogin", "fennickpass", fennickpass);
      if (!web.UpdateFile()) {
        qDebug() << "WebLogin.ini not written";
      }
    }
    // Stands outside the branch above, so the program is started even when WebLogin.ini could not
    // be prepared or written.
    deps_.Desktop.StartProgram(deps_.AppDir / kFennickProgram, {});
  } catch (const std::exception &e) {
    qDebug() << "hand-off after login:" << e.what();
  }
}

// Chooses between the user's picture and the default one, and queues the matching transfer. With
// the name " 1024 " the file is 1024.bmp: if it exists it is shown and queued for upload,
// otherwise it is queued for download and zarvelin.bmp is shown meanwhile. Queuing an upload at
// each login costs little, as the avatar thread sends the picture only when the server's copy is
// smaller.
void TClientDispose::ShowOwnPicture() {
  const std::string name(TrimBlanks(deps_.ClientUser.Picture));
  const std::filesystem::path folder = deps_.Globals.Folders.UserPicture;
  if (!IsSafePictureName(name)) {
    // A name that is no plain file name never reaches the file system.
    deps_.MainWindow.ShowOwnPicture(folder / (std::string(kDefaultPicture) + ".bmp"));
    return;
  }
  const std::filesystem::path file = folder / (name + ".bmp");
  std::error_code ec;
  // The overload with an error code does not throw for a folder that cannot be read; it returns
  // false, and the picture counts as missing.
  if (std::filesystem::exists(file, ec)) {
    deps_.MainWindow.ShowOwnPicture(file);
    deps_.Avatars.AddUpload(name);
  } else {
    deps_.Avatars.AddDownload(name);
    deps_.MainWindow.ShowOwnPicture(folder / (std::string(kDefaultPicture) + ".bmp"));
  }
}

// Runs the whole login in a fixed order: online state and timers, profile, menu file, companions,
// avatar account, labels and picture, main window, lists. The file steps only log their failures,
// so a disk problem does not keep the user from getting the main window.
void TClientDispose::HandleLoginReply(const TLoginReply &reply) {
  if (reply.Result != Wire(TLoginResult::Ok)) {
    LoginRefused(reply);
    return;
  }
  TLoginController &login = deps_.LoginController;
  ClientGlobals &g = deps_.Globals;
  login.GoOnline();
  g.AutoReconnect = true;
  g.IsOnline = true;
  login.LoginTimer().Stop();
  // A successful login starts this timer, while the refusals with a case of their own stop it.
  login.ReconnectTimer().Start();
  g.LoginAnswered = true;

  CopyProfile(reply);

  try {
    // A fresh program folder has no menu folder yet.
    std::error_code ec;
    // With the error code a folder that cannot be created raises no exception here.
    std::filesystem::create_directories(deps_.AppDir / "menu", ec);
    IniFile menu(deps_.AppDir / "menu" / "Menu.ini");
    menu.WriteString("menuu3u", "URL", reply.MenuUrl);
    if (!menu.UpdateFile()) {
      qDebug() << "Menu.ini not written";
    }
  } catch (const std::exception &e) {
    qDebug() << "Menu.ini:" << e.what();
  }
  HandOffToCompanions();

  TAvatarQueue &avatars = deps_.Avatars;
  // The account goes in before any advert, upload or download is asked for, since the avatar
  // thread needs it to log in to the server.
  avatars.SetFtpAccount(
      TAvatarFtpAccount{reply.FtpHost, reply.FtpPort, reply.FtpUserName, reply.FtpPassword});
  // Only a higher version is fetched: with 3 stored, a reply of 4 requests the advert and a reply
  // of 3 does not. The stored value is the one read at creation or at the last reload, so a second
  // login in the same run compares with 3 again.
  if (avatars.StoredAdvertVersion() < reply.AdvertVersion) {
    avatars.RequestAdvert(reply.AdvertVersion);
  }

  TClientUser &u = deps_.ClientUser;
  // StateText was set from the reply by CopyProfile, so the label shows the state of this login.
  deps_.MainWindow.ShowNicknameLabel(u.Nickname + "  " + u.StateText);
  deps_.MainWindow.ShowSignature(u.Signature);
  ShowOwnPicture();

  deps_.MainWindow.ShowMainWindow();
  // Only the first successful login of a run does this. The flag is set before the work, and a
  // later reconnect leaves the tree as it is until the server's items arrive.
  if (!g.ListsLoaded) {
    g.ListsLoaded = true;
    // The server's items fill the lists from here on; the cached copy only
    // shows in the tree until they come.
    deps_.ContactCache.ClearContactCache(u.UserID, u.GroupList, u.UserList);
    TContactTreeView &tree = deps_.ContactTree;
    // Capturing the tree by reference is sound because ShowCachedLists calls the function before
    // it returns and does not keep it.
    deps_.ContactCache.ShowCachedLists(
        u.UserID, [&tree](const std::vector<TGroupItem> &groups,
                          const std::vector<TUserItem> &users) { tree.BuildTrees(groups, users); });
  }
  login.RefreshStateDisplay();
}

// Loads the cache into local lists, so the user's own GroupList and UserList are not touched. The
// function is called once, also when the cache is empty, and has to copy whatever it wants to
// keep, as the lists end with this call.
void TContactCache::ShowCachedLists(std::int32_t userId, ShowListsFn show) {
  TGroupList groups;
  TUserList users;
  LoadContactCache(userId, groups, users);
  show(groups.Snapshot(), users.Snapshot());
}

// ---- Name check, registration ----

void TClientDispose::HandleNameCheckReply(const TNameCheck &reply) {
  if (reply.Taken) {
    deps_.MainWindow.ShowMessage("对不起， " + reply.LoginName + " 已经存在，请重新输入。");
  } else {
    deps_.MainWindow.ShowMessage("恭喜您，该用户名可以用。");
  }
}

void TClientDispose::HandleRegisterReply(const TRegisterReply &reply) {
  // The animation ends before the result is looked at, so it stops on success and on failure
  // alike. On failure the registration window is not closed from here.
  deps_.Registration.CloseRegistrationAnimation();
  if (!reply.Success) {
    deps_.MainWindow.ShowMessage("注册用户" + reply.LoginName + "失败," + reply.Reason);
    return;
  }
  deps_.MainWindow.ShowMessage("恭喜你！\r\n注册用户" + reply.LoginName + "成功！");
  deps_.Registration.CloseRegistration();
  deps_.MainWindow.PutLoginNameInDialog(reply.LoginName);
}

// ---- Lists ----

void TClientDispose::HandleGroupItem(const TGroupItem &item) {
  // During a silent login the item is dropped whole: list, tree and cache all keep what they have.
  if (deps_.Globals.SilentLogin) {
    return;
  }
  TClientUser &u = deps_.ClientUser;
  // Position 0 marks the start of a new list. Items 0, 1, 2 therefore clear once and then add
  // three groups; an item that came before position 0 would be wiped again.
  if (item.Position == 0) {
    // The visitor group is the client's own, made when the first visitor
    // came; the server's list never holds it, and the visitors stay for the
    // whole run, so a new list keeps it (else the list end would take the
    // group and its visitors off the tree).
    std::optional<TGroupItem> visitors;
    if (const TGroupItem *g = u.GroupList.FindGroup(kWebVisitorGroupId)) {
      // A copy, not the pointer: Clear() removes the entry that g points to.
      visitors = *g;
    }
    u.GroupList.Clear();
    if (visitors) {
      u.GroupList.AddGroup(*visitors);
    }
  }
  u.GroupList.AddGroup(item);
  deps_.ContactTree.AddGroupNode(item);
  deps_.ContactCache.StoreGroupItem(u.UserID, item);
}

void TClientDispose::HandleUserItem(const TUserItem &item) {
  if (deps_.Globals.SilentLogin) {
    return;
  }
  TClientUser &u = deps_.ClientUser;
  // The same start rule as for groups: the old contacts go before the first new one is put in, and
  // later positions only add to them.
  if (item.Position == 0) {
    u.UserList.Clear();
  }
  u.UserList.PutItem(item);
  deps_.ContactTree.AddContactEntry(item);
  deps_.ContactCache.StoreContactItem(u.UserID, item);
}

void TClientDispose::HandleURLItem(const TWebURLItem &item) {
  deps_.ClientUser.WebURLList.AddItem(item);
}

void TClientDispose::HandleFindResult(const TFindResult &result) {
  deps_.ClientUser.FindUsersList.AddResult(result);
}

void TClientDispose::HandleFindEnd() {
  TFindUsersList &results = deps_.ClientUser.FindUsersList;
  // Called even when the find window is closed; the window only decides whether the results are
  // shown now.
  results.OpenResults();
  if (deps_.FindWindow.IsOpen()) {
    deps_.FindWindow.ShowResults(kFindPageSize, results.Results());
  }
}

// ---- Own data ----

void TClientDispose::HandleCompanyInfo(const TCompanyInfoReply &reply) {
  // Result 0 is the only accepted answer; any other value keeps the old text.
  if (reply.Result == 0) {
    deps_.ClientUser.CompanyInfo = reply.CompanyInfo;
  }
}

// Takes over a profile change only when the server accepted it and it is about this user: with the
// own id 1001, a record for 1002 changes nothing. Login name, level and rights are not part of the
// copy. The display is refreshed last, so that it works on the new values.
void TClientDispose::HandleUserInfoChanged(const TUserProfile &p) {
  TClientUser &u = deps_.ClientUser;
  if (!p.Accepted || p.UserId != u.UserID) {
    return;
  }
  u.Nickname = p.NickName;
  u.Picture = p.Picture;
  u.Birthday = p.Birthday;
  u.Sex = p.Sex;
  u.Signature = p.Signature;
  u.Province = p.Province;
  u.City = p.City;
  u.Email = p.Email;
  u.Telephone = p.Telephone;
  u.Mobile = p.Mobile;
  u.ValidationChoice = p.Validation;
  deps_.LoginController.RefreshStateDisplay();
}

void TClientDispose::HandlePasswordChanged(const TPasswordChange &c) {
  TClientUser &u = deps_.ClientUser;
  if (!c.Changed || c.UserId != u.UserID) {
    return;
  }
  // Trailing blanks are cut off, so the stored hash holds the bare digest without padding.
  u.PasswordHash = TrimTrailingBlanks(c.PasswordDigest);
  // An empty pending password means there is no new password text to store; the hash in memory is
  // replaced either way, but the saved login entry stays as it was.
  if (!deps_.PendingPassword.empty()) {
    deps_.LoginUsers.StoreChangedPassword(u.LoginName, deps_.PendingPassword);
  }
}

// ---- Addresses and notices ----

void TClientDispose::HandleOpenUrl(const std::string &url) {
  if (!IsWebAddress(url)) {
    qDebug() << "address from the server refused (not http or https)";
    return;
  }
  deps_.Desktop.OpenWebUrl(url);
}

void TClientDispose::HandleSystemNotice(const TSystemNotice &notice) {
  // Any kind other than these two is ignored without a log line.
  if (notice.Kind == Wire(TSystemNoticeKind::Window)) {
    deps_.Notices.ShowSystemMessage(notice.Title, notice.Text);
  } else if (notice.Kind == Wire(TSystemNoticeKind::Toast)) {
    deps_.Notices.ShowToast(notice.Text);
  }
}

void TClientDispose::HandleWebNotice(const TWebNotice &notice) {
  if (!IsWebAddress(notice.Url)) {
    qDebug() << "web notice address refused (not http or https)";
    return;
  }
  // The size comes from the server, so a value outside the range is moved to the nearest limit:
  // anything below kWebNoticeMinWidth becomes that minimum. std::clamp requires each minimum to be
  // no larger than its maximum, which matters when these constants are changed.
  const int width = std::clamp(notice.Width, kWebNoticeMinWidth, kWebNoticeMaxWidth);
  const int height = std::clamp(notice.Height, kWebNoticeMinHeight, kWebNoticeMaxHeight);
  deps_.Notices.ShowWebNotice(notice.Url, width, height);
}

} // namespace zarvelin
