#pragma once
// TSettingsController: what the settings window ("设置", TfrmSystem)
// decides, without any widget. The window fills its controls from
// TSettingsValues, hands the edited values back at OK, and calls the
// controller for the steps that take effect at once (replies, privacy, send
// key, skin and colour, the picture choice).
//
// OK never blocks: the values are checked and taken into one TSettingsApply
// record and the window closes; TSettingsSequencer (owned by the main
// window, so it outlives the settings window) sends the profile at once, the
// company information 500 ms later and the password change at 1000 ms, then
// saves system.ini, the autostart entry, stay-on-top and the hot key.
//
// Thread: UI thread. The connection test runs its connect on a thread of its
// own and posts the answer back through the UI dispatcher.
#include "client/session/client_ini.h"
#include "client/session/form_texts.h"
#include "client/session/quick_replies.h"
#include "client/session/system_set.h"
#include "shared/base/clock.h"
#include "shared/base/link_socket.h"
#include "shared/protocol/session_records.h"
#include "shared/storage/database_worker.h"

#include <QColor>
#include <QDate>
#include <QImage>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zarvelin {

class Database;
class TChatWindows;
class TClientRequest;
class TClientUser;
class UiDispatcher;

// Pages of the window.
enum TSettingsPage : int {
  kPageProfile = 0,
  kPagePassword = 1,
  kPageGeneral = 2,
  kPageNetwork = 3,
  kPageSound = 4,
  kPageValidate = 5,
  kPageFileTransfer = 6,
  kPageReplies = 7,
  kPagePrivacy = 8,
  kPageHotKey = 9,
  kPageSkin = 10,
  kPageCompany = 11,
};

// Which box takes the cursor with a page change.
enum class TSettingsFocus { None, Nickname, OldPassword, ConfirmPassword, ServerPort, ProxyPort };

// Texts shown by the controller.
inline constexpr const char *kWrongOldPasswordText = "旧密码错误！";
inline constexpr const char *kNoUserSelectedText = "请选择一个用户！";
inline constexpr const char *kConnectOkText = "网络连接成功！";
inline constexpr const char *kConnectFailedText = "网络连接失败！";
inline constexpr const char *kNetworkSettingsErrorText = "网络设置错误！";

// The colour of "默认颜色" (0x00BBGGRR).
inline constexpr std::uint32_t kDefaultButtonColorRef = 0xADDBE6;

// Everything the window shows, as the controls hold it.
struct TSettingsValues {
  // page 0
  std::string LoginName;
  std::string Nickname;
  int Sex = 2; // 0 "男", 1 "女", 2 "保密"
  std::optional<QDate> Birthday;
  std::string Province;
  std::string City;
  std::string Telephone;
  std::string Mobile;
  std::string Email;
  std::string Signature;
  // page 1
  bool ChangePassword = false;
  std::string OldPassword;
  std::string NewPassword;
  std::string ConfirmPassword;
  // page 2
  bool RunSelf = false;
  bool LoginSelf = false;
  bool Front = false;
  bool TiShi = false;
  bool ZiDongMessage = false;
  bool ShowTrade = false;
  bool SaveRecord = false;
  // page 3
  std::string Server;
  std::string Port;
  int ProxyIndex = -1; // -1: no row chosen (ProxyType 0)
  std::string ProxyServer;
  std::string ProxyPort;
  std::string ProxyUser;
  std::string ProxyPassword;
  // page 4
  bool SoundOpen = true;
  std::string MsgSound;
  std::string UpSound;
  std::string SystemSound;
  // page 5
  bool Everybody = true;
  // page 6
  std::string SaveFilePath;
  bool Virus = false;
  std::string VirusSoft;
  // page 7
  bool LeaveSelf = false;
  int WaitTime = 5;
  bool ReplySelf = false;
  std::string ReplyMemo;
  std::string ShortcutMemo;
  // page 9
  std::uint16_t HotKey = kDefaultMainHotKey;
  int SendKey = kSendByCtrlEnter;
  // page 11
  TCompanyInfo Company;
};

// The birthday as the profile carries it: yyyy-MM-dd.
std::string FormatBirthday(const QDate &date);
// A birthday text of the form yyyy-M-d or yyyy/M/d (one or two digits for
// month and day); nothing for any other text or an impossible date.
std::optional<QDate> ParseBirthday(const std::string &text);
// A port as typed: decimal digits only (blanks around allowed), fitting a
// 32-bit signed integer.
std::optional<std::int32_t> StrictDecimal(const std::string &text);

// The preview of the own picture: a picture larger than `side` in either
// direction scaled down by its larger side to `side`, keeping its
// proportions, and every picture centred in a `side` x `side` box (the rest
// transparent).
QImage FitIntoBox(const QImage &picture, int side = 100);

// ---- autostart (the stand-in of the Windows Run entry) ----
// $XDG_CONFIG_HOME/autostart, else ~/.config/autostart.
std::filesystem::path DefaultAutostartDir();
inline constexpr const char *kAutostartFileName = "ZarvelinClient.desktop";
// True when dir/ZarvelinClient.desktop exists and its Exec names `program`.
bool AutostartNamesProgram(const std::filesystem::path &dir, const std::filesystem::path &program);
// Writes (Exec = program) or removes the entry; false on a write error.
bool WriteAutostart(const std::filesystem::path &dir, const std::filesystem::path &program,
                    bool enabled);

// ---- skins ----
struct TSkinRow {
  const char *Caption;
  const char *Folder; // under AppDir/skin/Skins
  std::uint32_t ColorRef;
};
// The six rows of the skin list, in order.
const std::vector<TSkinRow> &SkinRows();
// Copies the files of `source` into a fresh folder beside AppDir/skin, the
// .bmp pictures tinted to `color`, then swaps it in for AppDir/skin. False,
// with AppDir/skin as it was, when the source is missing or a file cannot be
// read or written.
bool InstallSkin(const std::filesystem::path &appDir, const std::filesystem::path &source,
                 const QColor &color);
// Tints every .bmp of AppDir/skin to `color` (through a copy and a swap, as
// InstallSkin does).
bool RetintSkin(const std::filesystem::path &appDir, const QColor &color);
// The style sheet named by AppDir/skin/skin.ini ([Skin] StyleSheet), read as
// UTF-8; empty when there is none. A sheet's name is a bare file name.
std::string ReadSkinStyleSheet(const std::filesystem::path &appDir);

// ---- requests ----
// What the window sends; the default goes through the session's request
// object and link.
class TSettingsRequests {
public:
  virtual ~TSettingsRequests() = default;
  virtual void ModifyUserInfo(const TUserProfile &) = 0;
  // Marker, cmdCompanyInfo and the record, through the link's send.
  virtual void SendCompanyInfo(const TCompanyInfo &) = 0;
  virtual void ModifyPassword(const TPasswordChange &) = 0;
  virtual void FriendOperation(const TFriendOperation &) = 0;
};
std::unique_ptr<TSettingsRequests> MakeSessionSettingsRequests(TClientRequest &request);

// What the settings take effect on besides the files.
struct TSettingsEffects {
  // Shows a message the user acknowledges (not waiting).
  std::function<void(const std::string &)> ShowMessage;
  // The main window's stay-on-top flag.
  std::function<void(bool)> SetMainWindowTopmost;
  // Registers / unregisters the main window's global hot key.
  HotKeyRegistrar RegisterHotKey;
  std::function<void(std::uint32_t)> UnregisterHotKey;
  // After RegisterMainHotKey reloaded the stored advert version.
  std::function<void()> AdvertVersionReloaded;
  // The skin or theme colour changed: the main window reloads its style
  // sheet and re-tints (RefreshTint), the chat windows re-tint.
  std::function<void()> SkinChanged;
  // The send key changed: every chat window refreshes it.
  std::function<void()> SendKeyChanged;
  // The password change was sent: the new password as typed.
  std::function<void(const std::string &)> PasswordSent;
  std::filesystem::path AutostartDir;
  std::filesystem::path ProgramPath;
};

// Everything OK takes; built by TSettingsController::TakeApply.
struct TSettingsApply {
  std::optional<TUserProfile> Profile;
  TCompanyInfo Company;
  std::optional<TPasswordChange> Password;
  std::string PendingPassword; // as typed
  // The window's values for system.ini, the autostart entry, stay-on-top
  // and the hot key, with the two ports already converted.
  TSettingsValues Values;
  std::int32_t Port = 0;
  std::int32_t ProxyPort = 0;
};

// Copies the window's values into the settings object (texts trimmed and
// cut to their fields).
void CopyToSystemSet(const TSettingsApply &apply, TSystemSet &settings);

// Runs an Apply record on the clock: profile at 0, company information at
// 500, password at 1000 ms, then system.ini, autostart, stay-on-top, hot
// key. A second Apply waits for the first to finish.
class TSettingsSequencer {
public:
  TSettingsSequencer(TimerService &timers, std::filesystem::path appDir, TSystemSet &settings,
                     TSettingsRequests &requests, TSettingsEffects effects);
  ~TSettingsSequencer();
  TSettingsSequencer(const TSettingsSequencer &) = delete;
  TSettingsSequencer &operator=(const TSettingsSequencer &) = delete;

  void Run(TSettingsApply apply);
  bool Busy() const { return !queue_.empty(); }

  static constexpr Millis kCompanyDelayMs = 500;
  static constexpr Millis kPasswordDelayMs = 1000;

private:
  void StartNext();
  void Step(int step);
  void Finish();

  TimerService &timers_;
  std::filesystem::path appDir_;
  TSystemSet &settings_;
  TSettingsRequests &requests_;
  TSettingsEffects effects_;
  std::vector<TSettingsApply> queue_;
  TimerId timer_ = 0;
};

// One list of replies (kind 1 quick replies, kind 2 automatic replies):
// numbered entries with the row ids behind them; an entry without a row is
// the one made ready for the next text.
struct TReplyList {
  std::vector<std::optional<std::int32_t>> Rows;
  int Selected = -1;
  std::string Memo;
  bool CanDelete() const { return !Rows.empty(); }
};

struct TPrivacyEntry {
  std::int32_t UserId = 0;
  std::string Nickname;
};

class TSettingsController {
public:
  struct Context {
    TClientUser *User = nullptr;
    TSystemSet *Settings = nullptr;
    // The client's database worker, which reads and writes the reply lists
    // (LeaveWord); null: no reply lists.
    DatabaseWorker *Worker = nullptr;
    // Runs after the worker's answer changed the reply lists (UI thread).
    std::function<void()> RepliesChanged;
    std::filesystem::path AppDir;
    std::filesystem::path AutostartDir;
    std::filesystem::path ProgramPath;
    TSettingsRequests *Requests = nullptr;
    std::function<void(const std::string &)> ShowMessage;
    // Selects a page with the cursor in a box (the window).
    std::function<void(int page, TSettingsFocus)> SelectPage;
    std::function<void()> SendKeyChanged;
    std::function<void()> SkinChanged;
    // The client's theme colour, set by the skin and colour choices; may be
    // null (client.ini still gets the colour).
    QColor *ThemeColor = nullptr;
  };

  explicit TSettingsController(Context context);
  ~TSettingsController();

  // LoadSettings and LoadProfile: the values the window starts with.
  TSettingsValues Load() const;

  // The picture the profile will carry (starts as the own Picture).
  std::string SelectedPicture;
  // UserPicture/<SelectedPicture>.bmp, or UserPicture/zarvelin.bmp.
  std::filesystem::path PreviewFile(const std::string &picture) const;

  // OK: checks the ports (a bad one: its message, page 3, nothing taken),
  // the nickname and the password, and takes the record. Messages of a
  // refused profile or password are shown; the window closes all the same.
  std::optional<TSettingsApply> TakeApply(const TSettingsValues &values);

  // ---- replies (kind 1 and 2) ----
  // The rows are read and written on the database worker: LoadReplies,
  // AddReply and DeleteReply return at once and their answer fills the
  // lists later, then RepliesChanged runs. Meanwhile RepliesBusy holds and
  // the window keeps 添加 and 删除 off; an answer for a closed window is
  // dropped.
  TReplyList &Replies(int kind) { return kind == 1 ? quick_ : automatic_; }
  // Reads both lists (seeding the default quick replies of a new user).
  void LoadReplies();
  bool RepliesBusy() const { return repliesBusy_ > 0; }
  // Shows the text of entry `index` (from the rows read, no statement).
  void SelectReply(int kind, int index);
  // "添加": stores the memo's text when it passes, then appends a new entry.
  void AddReply(int kind, const std::string &memo);
  void DeleteReply(int kind);

  // ---- privacy ----
  const std::vector<TPrivacyEntry> &Allowed() const { return allowed_; }
  const std::vector<TPrivacyEntry> &Blocked() const { return blocked_; }
  void LoadPrivacyLists();
  // "阻止>>>" with the selected allowed row (-1: none), "<<<允许" with the
  // selected blocked row.
  void BlockSelected(int allowedRow);
  void AllowSelected(int blockedRow);

  // ---- hot key page ----
  void SetSendKey(int mode);

  // ---- skins ----
  // A row of SkinRows(); false (nothing changed) when the skin cannot be
  // installed.
  bool ChooseSkin(int row);
  // "自定义颜色" and "默认颜色".
  bool ChooseColor(const QColor &color);

private:
  void FriendOperation(std::int32_t userId, bool block);
  // Asks the worker for `job` (a change, or nothing) and every reply row of
  // the user after it; `then` takes the rows on the UI thread.
  void AskReplies(std::function<void(TLeaveWord &)> job,
                  std::function<void(std::vector<TPhrase>)> then);
  // The rows of `kind` from the rows read; the selection kept in range.
  void RefillReplies(int kind);
  // What is left after the entry `at` of `kind` went.
  void DeletedReply(int kind, int at);

  Context c_;
  TReplyList quick_;
  TReplyList automatic_;
  std::vector<TPhrase> phrases_; // every reply row of the user, as last read
  int repliesBusy_ = 0;
  AnswerScope repliesScope_; // last: answers stop before the rest goes
  std::vector<TPrivacyEntry> allowed_;
  std::vector<TPrivacyEntry> blocked_;
};

// The connection test of page 3: one connect of at most `timeoutMs` to the
// page's server, directly or through the page's proxy, on a thread of its
// own; `done` runs on the UI thread with the text to show, unless the test
// object went first or the test was replaced. The settings are not touched.
//
// The worker may sit in a name lookup or a proxy's handshake, so nobody
// waits for it: a cancel (a new test, the destructor) wakes what can be
// woken and leaves the worker to end by itself, after which it posts
// nothing and touches neither this object nor the dispatcher.
//
// Thread: UI thread; the worker touches only its own job.
class TConnectionTest {
public:
  // Opens the test's TCP connection (LinkSocket::ConnectTcp by default);
  // tests put a blocking lookup in its place.
  using Connector = std::function<std::unique_ptr<LinkSocket>(
      const std::string &host, std::uint16_t port, LinkDeadline deadline, std::string *error,
      int cancelFd)>;

  explicit TConnectionTest(UiDispatcher &ui, Connector connector = {});
  ~TConnectionTest();
  TConnectionTest(const TConnectionTest &) = delete;
  TConnectionTest &operator=(const TConnectionTest &) = delete;

  // A test while one runs replaces it (the first is cancelled).
  void Start(const TSettingsValues &values, std::int64_t timeoutMs,
             std::function<void(const std::string &)> done);
  bool Running() const;

private:
  struct Job;
  void Cancel();

  UiDispatcher &ui_;
  Connector connector_;
  std::shared_ptr<Job> job_;
  std::function<void(const std::string &)> done_;
};

} // namespace zarvelin
