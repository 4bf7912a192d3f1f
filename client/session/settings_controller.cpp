/*
 * Carries the settings window's values between the form and the places that hold them: user
 * record, system.ini, server, skin folder, reply table and autostart entry.
 * TSettingsController::Load fills the form, TakeApply checks it and returns one apply, and
 * TSettingsSequencer sends that apply's requests spaced by timers before it writes the local
 * settings. Replies go through the database worker, whose answer replaces phrases_, from which the
 * reply lists are rebuilt. Skins, the send key and blocking act at once, outside the apply.
 * TConnectionTest tries the typed network values on a detached thread and reports back through a
 * shared Job.
 */
#include "client/session/settings_controller.h"

#include "client/link/link_proxy.h"
#include "client/session/client_request.h"
#include "client/session/safe_names.h"
#include "client/session/session_model.h"
#include "client/session/skin_tint.h"
#include "shared/base/ascii_text.h"
#include "shared/base/blanks.h"
#include "shared/base/gbk.h"
#include "shared/base/ini_file.h"
#include "shared/base/link_socket.h"
#include "shared/base/md5.h"
#include "shared/base/socket_io.h"
#include "shared/base/ui_dispatcher.h"
#include "shared/protocol/command_codes.h"
#include "shared/protocol/packet.h"

#include <QDebug>
#include <QImage>
#include <QPainter>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace zarvelin {

namespace {

std::string Trim(const std::string &s) {
  return std::string(TrimBlanks(s));
}

// Reply texts are limited in GBK bytes, not UTF-8 bytes: 100 common Chinese characters count 200
// here, though their UTF-8 form has 300.
std::size_t GbkBytes(const std::string &utf8) {
  return Utf8ToGbk(utf8).size();
}

class SessionSettingsRequests final : public TSettingsRequests {
public:
  explicit SessionSettingsRequests(TClientRequest &r) : r_(r) {}
  void ModifyUserInfo(const TUserProfile &p) override { r_.ModifyUserInfo(p); }
  void SendCompanyInfo(const TCompanyInfo &c) override { r_.Send(cmdCompanyInfo, c); }
  void ModifyPassword(const TPasswordChange &p) override { r_.ModifyPassword(p); }
  void FriendOperation(const TFriendOperation &f) override { r_.FriendOperation(f); }

private:
  TClientRequest &r_;
};

bool IsBmp(const std::filesystem::path &p) {
  return AsciiLower(p.extension().string()) == ".bmp";
}

// Copies every file of `from` into a fresh folder beside AppDir/skin, .bmp
// files tinted when `color` is set, and swaps it in.
bool BuildSkinFolder(const std::filesystem::path &appDir, const std::filesystem::path &from,
                     const std::optional<QColor> &color) {
  std::error_code ec;
  if (!std::filesystem::is_directory(from, ec)) {
    return false;
  }
  const auto skin = appDir / "skin";
  // Both work folders lie in appDir beside skin, so the later swap needs only renames, and the
  // process id in their names keeps two running clients apart. A leftover folder of the same name
  // is removed before use.
  const auto fresh = appDir / ("skin.new." + std::to_string(::getpid()));
  const auto old = appDir / ("skin.old." + std::to_string(::getpid()));
  std::filesystem::remove_all(fresh, ec);
  std::filesystem::create_directories(fresh, ec);
  if (ec) {
    return false;
  }
  bool ok = true;
  for (const auto &entry : std::filesystem::directory_iterator(from, ec)) {
    if (!entry.is_regular_file()) {
      continue; // the Skins folder itself lives under skin/
    }
    const auto target = fresh / entry.path().filename();
    if (color && IsBmp(entry.path())) {
      QImage image(QString::fromStdString(entry.path().string()));
      if (image.isNull()) {
        ok = false;
        break;
      }
      TintBitmap(image, *color);
      if (!image.save(QString::fromStdString(target.string()), "BMP")) {
        ok = false;
        break;
      }
    } else if (!std::filesystem::copy_file(entry.path(), target,
                                           std::filesystem::copy_options::overwrite_existing, ec)) {
      ok = false;
      break;
    }
  }
  // Nothing under skin has been touched up to here, so an unreadable bitmap or a failed save or
  // copy costs only the fresh folder.
  if (ec || !ok) {
    std::filesystem::remove_all(fresh, ec);
    return false;
  }
  // The skin folders (skin/Skins) stay where they are: only the active
  // files are swapped.
  std::filesystem::create_directories(skin, ec);
  std::filesystem::remove_all(old, ec);
  std::filesystem::create_directories(old, ec);
  for (const auto &entry : std::filesystem::directory_iterator(skin, ec)) {
    if (entry.is_regular_file()) {
      std::filesystem::rename(entry.path(), old / entry.path().filename(), ec);
    }
  }
  for (const auto &entry : std::filesystem::directory_iterator(fresh, ec)) {
    std::filesystem::rename(entry.path(), skin / entry.path().filename(), ec);
    if (ec) {
      ok = false;
    }
  }
  if (!ok) {
    // Put the old files back.
    for (const auto &entry : std::filesystem::directory_iterator(old, ec)) {
      std::filesystem::rename(entry.path(), skin / entry.path().filename(), ec);
    }
  }
  std::filesystem::remove_all(fresh, ec);
  std::filesystem::remove_all(old, ec);
  return ok;
}

} // namespace

std::string FormatBirthday(const QDate &date) {
  return date.toString("yyyy-MM-dd").toStdString();
}

// Reads year, month and day separated by two equal signs, either - or /. The year takes up to four
// digits, the other parts up to two, and leading zeros are optional: 1990-5-7 gives the parts
// 1990, 5 and 7. Mixed separators (1990-5/7), an empty part, other characters and impossible dates
// such as 1990-02-30 give nothing.
std::optional<QDate> ParseBirthday(const std::string &text) {
  const std::string t = Trim(text);
  int parts[3] = {0, 0, 0};
  int part = 0;
  int digits = 0;
  char separator = 0;
  for (char c : t) {
    if (c >= '0' && c <= '9') {
      if (++digits > (part == 0 ? 4 : 2)) {
        return std::nullopt;
      }
      parts[part] = parts[part] * 10 + (c - '0');
    } else if ((c == '-' || c == '/') && digits > 0 && part < 2 &&
               (separator == 0 || separator == c)) {
      separator = c;
      ++part;
      digits = 0;
    } else {
      return std::nullopt;
    }
  }
  if (part != 2 || digits == 0) {
    return std::nullopt;
  }
  const QDate date(parts[0], parts[1], parts[2]);
  if (!date.isValid()) {
    return std::nullopt;
  }
  return date;
}

// Accepts digits only, after trimming: no sign, no inner blank, no empty text. Ten digits are the
// most an int32 needs and they fit a long long, so stoll cannot throw; 2147483647 passes and
// 2147483648 gives nothing.
std::optional<std::int32_t> StrictDecimal(const std::string &text) {
  const std::string t = Trim(text);
  if (t.empty() || t.size() > 10 ||
      !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  const long long v = std::stoll(t);
  if (v > INT32_MAX) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(v);
}

// Returns a square of `side` pixels. A picture that fits is centred at its own size, never
// enlarged; a larger one is shrunk with its proportions kept. With side 40, a 100x50 picture
// becomes 40x20 and is drawn at (0, 10); a null picture leaves the box transparent.
QImage FitIntoBox(const QImage &picture, int side) {
  QImage box(side, side, QImage::Format_ARGB32);
  box.fill(Qt::transparent);
  if (picture.isNull()) {
    return box;
  }
  QImage shown = picture;
  if (picture.width() > side || picture.height() > side) {
    shown = picture.scaled(side, side, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  }
  QPainter p(&box);
  p.drawImage((side - shown.width()) / 2, (side - shown.height()) / 2, shown);
  return box;
}

// ---- autostart ----

std::filesystem::path DefaultAutostartDir() {
  if (const char *xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) {
    return std::filesystem::path(xdg) / "autostart";
  }
  const char *home = std::getenv("HOME");
  return std::filesystem::path(home ? home : ".") / ".config" / "autostart";
}

bool AutostartNamesProgram(const std::filesystem::path &dir, const std::filesystem::path &program) {
  std::ifstream in(dir / kAutostartFileName);
  std::string line;
  while (std::getline(in, line)) {
    // The first Exec line decides: an entry that starts another program, or adds arguments to this
    // one, does not count.
    if (line.rfind("Exec=", 0) == 0) {
      return Trim(line.substr(5)) == Trim(program.string());
    }
  }
  return false;
}

bool WriteAutostart(const std::filesystem::path &dir, const std::filesystem::path &program,
                    bool enabled) {
  std::error_code ec;
  const auto file = dir / kAutostartFileName;
  if (!enabled) {
    std::filesystem::remove(file, ec);
    return !ec;
  }
  std::filesystem::create_directories(dir, ec);
  // The entry is written beside the target and renamed over it, so a reader finds either the old
  // entry or the new one. The inner block closes the stream before the rename.
  const auto temp = dir / (std::string(kAutostartFileName) + ".tmp");
  {
    std::ofstream out(temp, std::ios::trunc);
    out << "[Desktop Entry]\nType=Application\nName=Zarvelin\nExec=" << program.string()
        << "\nX-GNOME-Autostart-enabled=true\n";
    if (!out) {
      return false;
    }
  }
  std::filesystem::rename(temp, file, ec);
  return !ec;
}

// ---- skins ----

const std::vector<TSkinRow> &SkinRows() {
  static const std::vector<TSkinRow> rows = {
      {"流星", "Clouds", 0xE7B170},           {"娱乐版", "ZV", 0x27A1FF},
      {"Molvi,永远最棒", "Autumn", 0x68D6B0}, {"思念", "Ketix", 0x67CEE1},
      {"晕乖乖", "ecliptic", 0x40CFA5},       {"我有我方向", "ExOS", 0xE49664},
  };
  return rows;
}

bool InstallSkin(const std::filesystem::path &appDir, const std::filesystem::path &source,
                 const QColor &color) {
  return BuildSkinFolder(appDir, source, color);
}

bool RetintSkin(const std::filesystem::path &appDir, const QColor &color) {
  const auto skin = appDir / "skin";
  // Tint from a copy of the active files, so that a failure leaves them.
  const auto copy = appDir / ("skin.src." + std::to_string(::getpid()));
  std::error_code ec;
  std::filesystem::remove_all(copy, ec);
  std::filesystem::create_directories(copy, ec);
  for (const auto &entry : std::filesystem::directory_iterator(skin, ec)) {
    if (entry.is_regular_file()) {
      std::filesystem::copy_file(entry.path(), copy / entry.path().filename(), ec);
    }
  }
  const bool ok = !ec && BuildSkinFolder(appDir, copy, color);
  std::filesystem::remove_all(copy, ec);
  return ok;
}

std::string ReadSkinStyleSheet(const std::filesystem::path &appDir) {
  const IniFile ini(appDir / "skin" / "skin.ini");
  const std::string name = ini.ReadString("Skin", "StyleSheet", "");
  // The name from skin.ini must be a plain file directly in the skin folder: a slash or a leading
  // dot, as in ../x.qss, gives an empty style sheet. A file that cannot be opened gives an empty
  // text too.
  if (name.empty() || name.find('/') != std::string::npos || name.front() == '.') {
    return {};
  }
  std::ifstream in(appDir / "skin" / name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::unique_ptr<TSettingsRequests> MakeSessionSettingsRequests(TClientRequest &request) {
  return std::make_unique<SessionSettingsRequests>(request);
}

// ---- apply ----

void CopyToSystemSet(const TSettingsApply &apply, TSystemSet &s) {
  const TSettingsValues &v = apply.Values;
  s.IsRunSelf = v.RunSelf;
  s.IsLoginSelf = v.LoginSelf;
  s.IsFront = v.Front;
  s.IsTiShi = v.TiShi;
  s.IsZiDongMessage = v.ZiDongMessage;
  s.IsShowTrade = v.ShowTrade;
  s.IsSaveRecord = v.SaveRecord;
  s.Network.CurrentServer = CutToGbkCapacity(Trim(v.Server), TSystemSet::kServerCapacity);
  s.Network.CurrentPort = apply.Port;
  // The form's index is -1 when nothing is chosen, while the stored type is then 0, so index 1 is
  // stored as 2. Load subtracts the one again and turns a type outside 1 to 3 into -1.
  s.Network.ProxyType = v.ProxyIndex < 0 ? 0 : v.ProxyIndex + 1;
  s.Network.ProxyServer = CutToGbkCapacity(Trim(v.ProxyServer), TSystemSet::kServerCapacity);
  s.Network.ProxyPort = apply.ProxyPort;
  s.Network.UserName = CutToGbkCapacity(Trim(v.ProxyUser), TSystemSet::kServerCapacity);
  s.Network.Password = CutToGbkCapacity(Trim(v.ProxyPassword), TSystemSet::kPasswordCapacity);
  s.Sound.IsOpen = v.SoundOpen;
  s.Sound.MsgSoundFile = Trim(v.MsgSound);
  s.Sound.UpSoundFile = Trim(v.UpSound);
  s.Sound.SystemSoundFile = Trim(v.SystemSound);
  s.ValidateType = v.Everybody ? 1 : 2;
  s.FileTransfer.SaveFilePath = Trim(v.SaveFilePath);
  s.FileTransfer.IsVirus = v.Virus;
  s.FileTransfer.VirusSoft = Trim(v.VirusSoft);
  s.WaitTime = v.WaitTime;
  s.IsLeaveSelf = v.LeaveSelf;
  s.IsReplySelf = v.ReplySelf;
  s.ReplyText = CutToGbkCapacity(v.ReplyMemo, TSystemSet::kReplyCapacity);
}

TSettingsSequencer::TSettingsSequencer(TimerService &timers, std::filesystem::path appDir,
                                       TSystemSet &settings, TSettingsRequests &requests,
                                       TSettingsEffects effects)
    : timers_(timers), appDir_(std::move(appDir)), settings_(settings), requests_(requests),
      effects_(std::move(effects)) {}

TSettingsSequencer::~TSettingsSequencer() {
  // The pending timer's callback captures this, so it must be stopped here. Applies still queued
  // are dropped with their unsent requests and unsaved settings.
  if (timer_ != 0) {
    timers_.Stop(timer_);
  }
}

void TSettingsSequencer::Run(TSettingsApply apply) {
  queue_.push_back(std::move(apply));
  // The apply in progress stays at the front of the queue until Finish, so a size of one after the
  // push means nothing was running. A second apply during the delays waits instead of mixing its
  // requests with the first.
  if (queue_.size() == 1) {
    StartNext();
  }
}

void TSettingsSequencer::StartNext() {
  if (queue_.empty()) {
    return;
  }
  Step(0);
}

// Step 0 runs at once, steps 1 and 2 from timers. The timer id is cleared on entry so that the
// destructor does not stop a timer that has already fired. Profile and password go out only when
// TakeApply filled them; the company information goes out with each apply.
void TSettingsSequencer::Step(int step) {
  timer_ = 0;
  TSettingsApply &a = queue_.front();
  switch (step) {
  case 0:
    if (a.Profile) {
      requests_.ModifyUserInfo(*a.Profile);
    }
    timer_ = timers_.Start(kCompanyDelayMs, false, [this] { Step(1); });
    return;
  case 1:
    requests_.SendCompanyInfo(a.Company);
    // kPasswordDelayMs counts from step 0, so the wait already spent on kCompanyDelayMs is taken
    // off.
    timer_ = timers_.Start(kPasswordDelayMs - kCompanyDelayMs, false, [this] { Step(2); });
    return;
  default:
    if (a.Password) {
      // PasswordSent runs before the request goes out, so its listener has the pending password
      // before a reply can arrive.
      if (effects_.PasswordSent) {
        effects_.PasswordSent(a.PendingPassword);
      }
      requests_.ModifyPassword(*a.Password);
    }
    Finish();
    return;
  }
}

void TSettingsSequencer::Finish() {
  // The apply is moved out first because its slot is erased while the steps below still read it. A
  // failed write is only logged, and the steps after it still run.
  TSettingsApply a = std::move(queue_.front());
  queue_.erase(queue_.begin());
  // 4. system.ini
  CopyToSystemSet(a, settings_);
  if (!settings_.SaveAll()) {
    qDebug() << "system.ini not written";
  }
  // 5. the autostart entry
  if (!effects_.AutostartDir.empty() &&
      !WriteAutostart(effects_.AutostartDir, effects_.ProgramPath, a.Values.RunSelf)) {
    qDebug() << "autostart entry not written";
  }
  // 6. stay-on-top
  if (effects_.SetMainWindowTopmost) {
    effects_.SetMainWindowTopmost(a.Values.Front);
  }
  // 7. the hot key
  if (!WriteMainHotKey(appDir_, a.Values.HotKey)) {
    qDebug() << "hot key not written";
  }
  // The old registration is released before the key is registered again. RegisterMainHotKey gets
  // the folder, not the key, so the write above has to come first; without a registrar, a function
  // that returns false takes its place.
  if (effects_.UnregisterHotKey) {
    effects_.UnregisterHotKey(kMainHotKeyId);
  }
  RegisterMainHotKey(appDir_, effects_.RegisterHotKey
                                  ? effects_.RegisterHotKey
                                  : HotKeyRegistrar([](auto, auto, auto) { return false; }));
  if (effects_.AdvertVersionReloaded) {
    effects_.AdvertVersionReloaded();
  }
  StartNext();
}

// ---- controller ----

TSettingsController::TSettingsController(Context context) : c_(std::move(context)) {
  SelectedPicture = Trim(c_.User->Picture);
}

TSettingsController::~TSettingsController() = default;

TSettingsValues TSettingsController::Load() const {
  const TSystemSet &s = *c_.Settings;
  const TClientUser &u = *c_.User;
  TSettingsValues v;
  v.LoginName = u.LoginName;
  v.Nickname = u.Nickname;
  v.Sex = u.Sex == "男" ? 0 : (u.Sex == "女" ? 1 : 2);
  v.Birthday = ParseBirthday(u.Birthday);
  v.Province = u.Province;
  v.City = u.City;
  v.Telephone = u.Telephone;
  v.Mobile = u.Mobile;
  v.Email = u.Email;
  v.Signature = u.Signature;
  // The autostart entry on disk decides this, not the stored IsRunSelf, so an entry removed
  // outside the client shows as off.
  v.RunSelf = !c_.AutostartDir.empty() && AutostartNamesProgram(c_.AutostartDir, c_.ProgramPath);
  v.LoginSelf = s.IsLoginSelf;
  v.Front = s.IsFront;
  v.TiShi = s.IsTiShi;
  v.ZiDongMessage = s.IsZiDongMessage;
  v.ShowTrade = s.IsShowTrade;
  v.SaveRecord = s.IsSaveRecord;
  v.Server = s.Network.CurrentServer;
  v.Port = std::to_string(s.Network.CurrentPort);
  v.ProxyIndex =
      s.Network.ProxyType >= 1 && s.Network.ProxyType <= 3 ? s.Network.ProxyType - 1 : -1;
  v.ProxyServer = s.Network.ProxyServer;
  v.ProxyPort = std::to_string(s.Network.ProxyPort);
  v.ProxyUser = s.Network.UserName;
  v.ProxyPassword = s.Network.Password;
  v.SoundOpen = s.Sound.IsOpen;
  v.MsgSound = s.Sound.MsgSoundFile;
  v.UpSound = s.Sound.UpSoundFile;
  v.SystemSound = s.Sound.SystemSoundFile;
  v.Everybody = s.ValidateType != 2;
  v.SaveFilePath = s.FileTransfer.SaveFilePath;
  v.Virus = s.FileTransfer.IsVirus;
  v.VirusSoft = s.FileTransfer.VirusSoft;
  v.LeaveSelf = s.IsLeaveSelf;
  v.WaitTime = s.WaitTime;
  v.ReplySelf = s.IsReplySelf;
  v.ReplyMemo = s.ReplyText;
  v.ShortcutMemo = s.ShortcutMsg;
  v.HotKey = static_cast<std::uint16_t>(ReadMainHotKeyShortcut(c_.AppDir));
  v.SendKey = ReadSendKeyMode(c_.AppDir, u.LoginName);
  v.Company = u.CompanyInfo;
  return v;
}

std::filesystem::path TSettingsController::PreviewFile(const std::string &picture) const {
  const auto dir = c_.AppDir / "UserPicture";
  const std::string name = Trim(picture);
  std::error_code ec;
  // The name becomes part of a path, so it has to pass IsSafePictureName before the file is looked
  // up. If it fails, or the file is missing, the default picture's path is returned without
  // checking that this one exists.
  if (IsSafePictureName(name) && std::filesystem::is_regular_file(dir / (name + ".bmp"), ec)) {
    return dir / (name + ".bmp");
  }
  return dir / "zarvelin.bmp";
}

std::optional<TSettingsApply> TSettingsController::TakeApply(const TSettingsValues &v) {
  auto show = [this](const std::string &text) {
    if (c_.ShowMessage) {
      c_.ShowMessage(text);
    }
  };
  auto select = [this](int page, TSettingsFocus focus) {
    if (c_.SelectPage) {
      c_.SelectPage(page, focus);
    }
  };
  // The ports are the only checks that give no apply at all. The later ones show their message,
  // turn to the page and leave out their own part: with an empty nickname the result has no
  // Profile, but still carries the company information and the settings.
  TSettingsApply a;
  // The ports first: a bad one stops everything, and the window stays.
  const auto port = StrictDecimal(v.Port);
  if (!port) {
    show(kBadServerPortText);
    select(kPageNetwork, TSettingsFocus::ServerPort);
    return std::nullopt;
  }
  const auto proxyPort = StrictDecimal(v.ProxyPort);
  if (!proxyPort) {
    show(kBadProxyPortText);
    select(kPageNetwork, TSettingsFocus::ProxyPort);
    return std::nullopt;
  }
  a.Port = *port;
  a.ProxyPort = *proxyPort;
  a.Values = v;
  const TClientUser &u = *c_.User;

  // 1. The profile.
  const std::string nickname = Trim(v.Nickname);
  if (nickname.empty()) {
    show(kEmptyNicknameText);
    select(kPageProfile, TSettingsFocus::Nickname);
  } else {
    TUserProfile p;
    p.UserId = u.UserID;
    p.NickName = nickname;
    p.Picture = Trim(SelectedPicture);
    p.Sex = v.Sex == 0 ? "男" : (v.Sex == 1 ? "女" : "");
    p.Signature = Trim(v.Signature);
    p.Province = Trim(v.Province);
    p.City = Trim(v.City);
    p.Telephone = Trim(v.Telephone);
    p.Mobile = Trim(v.Mobile);
    p.Email = Trim(v.Email);
    p.Birthday = v.Birthday ? FormatBirthday(*v.Birthday) : std::string();
    p.Validation = v.Everybody ? 1 : 2;
    a.Profile = p;
  }

  // 2. The company information, with every OK.
  TCompanyInfo c = v.Company;
  c.UserId = u.UserID;
  for (std::string *field : {&c.CompanyName, &c.Department, &c.Telephone, &c.Fax, &c.Mobile,
                             &c.Email, &c.HomePage, &c.Address, &c.ContactPerson}) {
    *field = Trim(*field);
  }
  a.Company = c;

  // 3. The password.
  if (v.ChangePassword) {
    // Three blank fields count as no change, even with ChangePassword set. Otherwise the old
    // password is checked first, by comparing the MD5 of its GBK bytes with the user's stored
    // hash, both in lower case, and then the two new entries with each other. A failed check
    // leaves Password unset.
    const std::string oldPwd = Trim(v.OldPassword);
    const std::string newPwd = Trim(v.NewPassword);
    const std::string confirm = Trim(v.ConfirmPassword);
    if (oldPwd.empty() && newPwd.empty() && confirm.empty()) {
      // nothing to change
    } else if (Md5HexLower(Utf8ToGbk(oldPwd)) != AsciiLower(Trim(u.PasswordHash))) {
      show(kWrongOldPasswordText);
      select(kPagePassword, TSettingsFocus::OldPassword);
    } else if (newPwd != confirm) {
      show(kPasswordMismatchText);
      select(kPagePassword, TSettingsFocus::ConfirmPassword);
    } else {
      TPasswordChange pc;
      pc.UserId = u.UserID;
      pc.PasswordDigest = Md5HexLower(Utf8ToGbk(newPwd));
      a.Password = pc;
      a.PendingPassword = v.NewPassword;
    }
  }
  return a;
}

// ---- replies ----

void TSettingsController::AskReplies(std::function<void(TLeaveWord &)> job,
                                     std::function<void(std::vector<TPhrase>)> then) {
  if (c_.Worker == nullptr) {
    return;
  }
  ++repliesBusy_;
  const std::filesystem::path appDir = c_.AppDir;
  const std::int32_t userId = c_.User->UserID;
  // The first function gets only copies of the folder and user id, so it does not reach into the
  // controller. After an optional change it reloads the user's phrases in the same request, so the
  // answer shows the state after that change.
  c_.Worker->Ask<std::vector<TPhrase>>(
      [job = std::move(job), appDir, userId](Database &db) {
        TLeaveWord store(db, appDir, userId);
        if (job) {
          job(store);
        }
        return store.LoadForUser(userId);
      },
      repliesScope_.token(),
      [this, then = std::move(then)](std::vector<TPhrase> rows) {
        // repliesBusy_ is a counter, since a second request may start before the first is
        // answered. phrases_ is replaced before `then` runs, because `then` refills the lists from
        // it, and RepliesChanged comes last so that its listener sees the finished lists.
        --repliesBusy_;
        phrases_ = std::move(rows);
        then(phrases_);
        if (c_.RepliesChanged) {
          c_.RepliesChanged();
        }
      });
}

// Rebuilds one list from phrases_; a phrase of any type but kQuickReply belongs to the automatic
// replies. Clearing Rows also drops entries that have no stored id, so a caller that wants to keep
// them must add them again.
void TSettingsController::RefillReplies(int kind) {
  TReplyList &list = Replies(kind);
  list.Rows.clear();
  for (const TPhrase &p : phrases_) {
    if ((kind == kQuickReply) == (p.LeWoType == kQuickReply)) {
      list.Rows.emplace_back(p.ID);
    }
  }
  // Both selections are brought back into range, not just the refilled list's, because a new
  // phrases_ may change either memo. A selection of 5 over 3 rows becomes 2, and one over an empty
  // list becomes -1.
  for (int k : {1, 2}) {
    TReplyList &l = Replies(k);
    if (l.Selected < 0 && !l.Rows.empty()) {
      l.Selected = 0;
    }
    if (l.Selected >= static_cast<int>(l.Rows.size())) {
      l.Selected = static_cast<int>(l.Rows.size()) - 1;
    }
    SelectReply(k, l.Selected);
  }
}

void TSettingsController::LoadReplies() {
  AskReplies({}, [this](const std::vector<TPhrase> &) {
    RefillReplies(kQuickReply);
    RefillReplies(kAutoReply);
  });
}

void TSettingsController::SelectReply(int kind, int index) {
  TReplyList &list = Replies(kind);
  // A bad index leaves the present selection and memo alone unless the list is empty, when both
  // are cleared.
  if (index < 0 || index >= static_cast<int>(list.Rows.size())) {
    list.Selected = list.Rows.empty() ? -1 : list.Selected;
    if (list.Rows.empty()) {
      list.Memo.clear();
    }
    return;
  }
  list.Selected = index;
  const auto &row = list.Rows[static_cast<std::size_t>(index)];
  list.Memo.clear();
  if (row) {
    for (const TPhrase &p : phrases_) {
      if (p.ID == *row) {
        list.Memo = p.Text;
      }
    }
  }
}

void TSettingsController::AddReply(int kind, const std::string &memo) {
  const bool quick = kind == kQuickReply;
  const std::string text = Trim(memo);
  // The new entry, made ready for the next text.
  auto appendEntry = [this, kind] {
    TReplyList &list = Replies(kind);
    list.Memo.clear();
    // An entry without an id stands for a reply that is not stored yet; SelectReply gives it an
    // empty memo and DeleteReply removes it without asking the worker.
    list.Rows.emplace_back(std::nullopt);
    list.Selected = static_cast<int>(list.Rows.size()) - 1;
  };
  if (text.empty()) {
    if (c_.ShowMessage) {
      c_.ShowMessage(quick ? "快捷回复信息不能为空！" : "自动回复信息不能为空！");
    }
  } else if (GbkBytes(text) > 200) {
    if (c_.ShowMessage) {
      c_.ShowMessage(quick ? "快捷回复信息不能超过200个字符！" : "自动回复信息不能超过200个字符！");
    }
  } else if (c_.Worker != nullptr) {
    const std::int32_t type = quick ? kQuickReply : kAutoReply;
    AskReplies([text, type](TLeaveWord &store) { store.Add(text, type); },
               [this, kind, appendEntry](const std::vector<TPhrase> &) {
                 // The refill clears Rows, so the blank entry has to be added after it.
                 RefillReplies(kind);
                 appendEntry();
               });
    return;
  }
  appendEntry();
}

// Finishes a deletion in the list, once the store has answered or when no request was needed. With
// rows A, B and a blank entry, deleting stored row B at index 1 refills A, puts the blank entry
// back behind it and selects index 1, now the blank one.
void TSettingsController::DeletedReply(int kind, int at) {
  TReplyList &list = Replies(kind);
  if (at < 0 || at >= static_cast<int>(list.Rows.size())) {
    return;
  }
  list.Rows.erase(list.Rows.begin() + at);
  // Entries without a row stay as they were; the stored ones are refilled.
  std::vector<std::optional<std::int32_t>> unsaved;
  for (const auto &r : list.Rows) {
    if (!r) {
      unsaved.push_back(r);
    }
  }
  list.Selected = -1;
  RefillReplies(kind);
  list.Rows.insert(list.Rows.end(), unsaved.begin(), unsaved.end());
  const int count = static_cast<int>(list.Rows.size());
  SelectReply(kind, count == 0 ? -1 : std::min(at, count - 1));
  if (count == 0) {
    list.Selected = -1;
    list.Memo.clear();
  }
}

void TSettingsController::DeleteReply(int kind) {
  TReplyList &list = Replies(kind);
  if (list.Selected < 0 || list.Selected >= static_cast<int>(list.Rows.size())) {
    return;
  }
  const int at = list.Selected;
  const auto row = list.Rows[static_cast<std::size_t>(at)];
  if (row && c_.Worker != nullptr) {
    const std::int32_t id = *row;
    AskReplies([id](TLeaveWord &store) { store.Delete(id); },
               [this, kind, at](const std::vector<TPhrase> &) { DeletedReply(kind, at); });
    return;
  }
  DeletedReply(kind, at);
}

// ---- privacy ----

void TSettingsController::LoadPrivacyLists() {
  // Blocked values 1 and 3 go to the blocked list, all others to the allowed one. The rows given
  // to BlockSelected and AllowSelected index these two lists, so the window must show the entries
  // in the order built here.
  allowed_.clear();
  blocked_.clear();
  for (const TUserItem &item : c_.User->UserList.Snapshot()) {
    TPrivacyEntry e{item.UserId, item.NickName};
    if (item.Blocked == 1 || item.Blocked == 3) {
      blocked_.push_back(std::move(e));
    } else {
      allowed_.push_back(std::move(e));
    }
  }
}

void TSettingsController::FriendOperation(std::int32_t userId, bool block) {
  const TUserItem *item = c_.User->UserList.FindUser(userId);
  TFriendOperation op;
  op.Kind = 5;
  op.UserId = c_.User->UserID;
  op.OtherUserId = userId;
  // A contact that is not in the user list is still sent, with name, group and remark at their
  // defaults. The remark goes along only when unblocking.
  if (item) {
    op.Name = CutToGbkCapacity(item->NickName, 20);
    op.GroupId = item->GroupId;
    if (!block) {
      op.Remark = item->Remark;
    }
  }
  op.Block = block;
  if (c_.Requests) {
    c_.Requests->FriendOperation(op);
  }
}

void TSettingsController::BlockSelected(int allowedRow) {
  if (allowedRow < 0 || allowedRow >= static_cast<int>(allowed_.size())) {
    if (c_.ShowMessage) {
      c_.ShowMessage(kNoUserSelectedText);
    }
    return;
  }
  // This only sends the request; allowed_ and blocked_ stay as they are until LoadPrivacyLists
  // runs again.
  FriendOperation(allowed_[static_cast<std::size_t>(allowedRow)].UserId, true);
}

void TSettingsController::AllowSelected(int blockedRow) {
  if (blockedRow < 0 || blockedRow >= static_cast<int>(blocked_.size())) {
    if (c_.ShowMessage) {
      c_.ShowMessage(kNoUserSelectedText);
    }
    return;
  }
  FriendOperation(blocked_[static_cast<std::size_t>(blockedRow)].UserId, false);
}

// ---- send key, skins ----

void TSettingsController::SetSendKey(int mode) {
  WriteSendKeyMode(c_.AppDir, c_.User->LoginName, mode);
  if (c_.SendKeyChanged) {
    c_.SendKeyChanged();
  }
}

bool TSettingsController::ChooseSkin(int row) {
  const auto &rows = SkinRows();
  if (row < 0 || row >= static_cast<int>(rows.size())) {
    return false;
  }
  const TSkinRow &r = rows[static_cast<std::size_t>(row)];
  const QColor color = ColorFromColorRef(r.ColorRef);
  // The install comes first: when it fails, the theme colour and its stored value stay unchanged
  // and SkinChanged does not run.
  if (!InstallSkin(c_.AppDir, c_.AppDir / "skin" / "Skins" / r.Folder, color)) {
    return false;
  }
  if (c_.ThemeColor != nullptr) {
    *c_.ThemeColor = color;
  }
  WriteThemeColor(c_.AppDir, color);
  if (c_.SkinChanged) {
    c_.SkinChanged();
  }
  return true;
}

bool TSettingsController::ChooseColor(const QColor &color) {
  if (c_.ThemeColor != nullptr) {
    *c_.ThemeColor = color;
  }
  WriteThemeColor(c_.AppDir, color);
  // Unlike in ChooseSkin, the colour is already stored here, so it stays in force and SkinChanged
  // runs even when the retint fails; the result speaks for the skin files alone.
  const bool ok = RetintSkin(c_.AppDir, color);
  if (c_.SkinChanged) {
    c_.SkinChanged();
  }
  return ok;
}

// ---- connection test ----

// One test, shared by the UI thread (which may cancel it) and its worker.
// The worker reaches the dispatcher only through `ui`, under `mu`, and the
// UI thread clears it when it cancels.
struct TConnectionTest::Job {
  WakeEvent CancelEvent;
  std::atomic<bool> Done{false};

  std::mutex mu;
  UiDispatcher *ui = nullptr;         // guarded by mu; null once cancelled
  TConnectionTest *owner = nullptr;   // guarded by mu; null once cancelled
  std::shared_ptr<LinkSocket> inHand; // guarded by mu: shut down on cancel

  void Cancel() {
    std::shared_ptr<LinkSocket> socket;
    {
      // The pointers are cleared and the socket is taken under the lock, but Shutdown and Signal
      // run after its release, so a worker waiting for the lock is not held up by them.
      std::lock_guard lock(mu);
      ui = nullptr;
      owner = nullptr;
      socket = std::move(inHand);
    }
    if (socket) {
      socket->Shutdown(); // wakes a proxy's handshake
    }
    CancelEvent.Signal(); // wakes the TCP connect
  }
  // Holds `s` where Cancel can reach it; false when already cancelled.
  bool Hold(std::shared_ptr<LinkSocket> s) {
    // Storing the socket and testing ui under one lock closes the gap with Cancel: either Cancel
    // finds the socket and shuts it down, or this returns false and the handshake never begins.
    std::lock_guard lock(mu);
    inHand = std::move(s);
    return ui != nullptr;
  }
};

TConnectionTest::TConnectionTest(UiDispatcher &ui, Connector connector)
    : ui_(ui), connector_(std::move(connector)) {
  if (!connector_) {
    connector_ = [](const std::string &host, std::uint16_t port, LinkDeadline deadline,
                    std::string *error, int cancelFd) {
      return LinkSocket::ConnectTcp(host, port, deadline, error, cancelFd);
    };
  }
}

TConnectionTest::~TConnectionTest() {
  Cancel();
}

bool TConnectionTest::Running() const {
  // Done is set before the result is posted, so this can be false while the callback is still to
  // come.
  return job_ && !job_->Done.load();
}

void TConnectionTest::Cancel() {
  if (job_) {
    job_->Cancel(); // never joined: the worker ends by itself
    job_.reset();
  }
  done_ = nullptr;
}

void TConnectionTest::Start(const TSettingsValues &values, std::int64_t timeoutMs,
                            std::function<void(const std::string &)> done) {
  // A new test replaces a running one, whose callback is then never called.
  Cancel();
  const auto port = StrictDecimal(values.Port);
  const auto proxyPort = StrictDecimal(values.ProxyPort);
  const bool viaProxy = values.ProxyIndex == 1 || values.ProxyIndex == 2;
  // The range matters for the 16-bit casts below: 65536 would turn into 0. The proxy port counts
  // only for proxy index 1 or 2. A refusal calls `done` at once, before Start returns.
  if (!port || *port < 1 || *port > 65535 ||
      (viaProxy && (!proxyPort || *proxyPort < 1 || *proxyPort > 65535))) {
    done(kNetworkSettingsErrorText);
    return;
  }
  struct Target {
    std::string Host, ProxyHost, User, Password;
    int Proxy = 0;
    std::uint16_t Port = 0, ProxyPort = 0;
  } t{Trim(values.Server),
      Trim(values.ProxyServer),
      Trim(values.ProxyUser),
      Trim(values.ProxyPassword),
      values.ProxyIndex,
      static_cast<std::uint16_t>(*port),
      static_cast<std::uint16_t>(viaProxy ? *proxyPort : 0)};
  auto job = std::make_shared<Job>();
  job->ui = &ui_;
  job->owner = this;
  job_ = job;
  done_ = std::move(done);
  // The worker holds its job and a copy of the connector, nothing of this
  // object: it may outlive it.
  std::thread([job, t, timeoutMs, connector = connector_]() mutable {
    // One deadline covers the whole test, TCP connect and proxy handshake together.
    const LinkDeadline deadline = LinkDeadlineIn(timeoutMs);
    std::string error;
    bool ok = false;
    const bool viaProxy = t.Proxy == 1 || t.Proxy == 2;
    std::shared_ptr<LinkSocket> socket;
    // With a proxy, the TCP connection goes to the proxy and the handshake below asks it for the
    // target host. An exception leaving a thread function would end the program, so one from the
    // connector becomes the error text.
    try {
      socket = viaProxy
                   ? connector(t.ProxyHost, t.ProxyPort, deadline, &error, job->CancelEvent.Fd())
                   : connector(t.Host, t.Port, deadline, &error, job->CancelEvent.Fd());
    } catch (const std::exception &e) {
      error = e.what();
    }
    if (socket && viaProxy) {
      ok = job->Hold(socket) &&
           (t.Proxy == 1
                ? Socks5Connect(*socket, t.Host, t.Port, t.User, t.Password, deadline, &error)
                : HttpConnectTunnel(*socket, t.Host, t.Port, deadline, &error));
      job->Hold(nullptr);
    } else {
      ok = socket != nullptr;
    }
    socket.reset();
    std::fill(t.Password.begin(), t.Password.end(), '\0');
    job->Done = true;
    const std::string text =
        ok ? std::string(kConnectOkText) : std::string(kConnectFailedText) + "\n" + error;
    // The lock is held across the test and the post, so Cancel cannot clear ui in between and the
    // dispatcher pointer stays usable. Post must therefore queue the function and return: the
    // function locks the same mutex, and running it here would deadlock.
    std::lock_guard lock(job->mu);
    if (job->ui == nullptr) {
      return; // cancelled: nothing is posted
    }
    job->ui->Post([job, text] {
      // UI thread: the owner is cleared here too when the test is
      // cancelled, so it is alive whenever it is set.
      TConnectionTest *owner = nullptr;
      {
        std::lock_guard lock(job->mu);
        owner = job->owner;
      }
      // The comparison with job_ rejects the result of a test that has been replaced. The callback
      // is moved out and job_ cleared before the call, so `done` may start a new test without its
      // own function being overwritten while it runs.
      if (owner != nullptr && owner->job_ == job && owner->done_) {
        auto done = std::move(owner->done_);
        owner->job_.reset();
        done(text);
      }
    });
  }).detach();
}

} // namespace zarvelin
