#include "client/session/system_set.h"

#include "shared/base/gbk.h"
#include "shared/base/hex_text.h"
#include "shared/base/ini_file.h"
#include "shared/base/secret_store.h"
#include "shared/base/string_cipher.h"

#include <QDebug>

namespace zarvelin {

namespace {

constexpr const char *kCommon = "Common";
constexpr const char *kNetwork = "Network";
constexpr const char *kSound = "Sound";
constexpr const char *kValidate = "Validate";
constexpr const char *kFileTransfer = "FileTransfer";
constexpr const char *kState = "State";
constexpr const char *kHotKey = "HotKey";

std::string PathText(const std::filesystem::path &p) {
  return p.generic_string();
}

} // namespace

std::string CutToGbkCapacity(const std::string &utf8, std::size_t capacity) {
  return GbkToUtf8(Utf8ToGbkCut(utf8, capacity));
}

TSystemSet::TSystemSet(std::filesystem::path appDir, const SecretStore *secrets)
    : appDir_(std::move(appDir)), path_(appDir_ / "system.ini"), secrets_(secrets) {
  LoadAll();
}

void TSystemSet::LoadAll() {
  LoadCommon();
  LoadNetwork();
  LoadSound();
  LoadValidate();
  LoadFileTransfer();
  LoadState();
  LoadHotKey();
}

void TSystemSet::LoadCommon() {
  IniFile ini(path_);
  IsRunSelf = ini.ReadBool(kCommon, "IsRunSelf", true);
  IsLoginSelf = ini.ReadBool(kCommon, "IsLoginSelf", false);
  IsShowTrade = ini.ReadBool(kCommon, "IsShowTrade", false);
  IsSaveRecord = ini.ReadBool(kCommon, "IsSaveRecord", false);
  IsFront = ini.ReadBool(kCommon, "IsFront", true);
  IsTiShi = ini.ReadBool(kCommon, "IsTiShi", true);
  IsZiDongMessage = ini.ReadBool(kCommon, "IsZiDongMessage", false);
}

void TSystemSet::LoadNetwork() {
  IniFile ini(path_);
  Network.CurrentServer =
      CutToGbkCapacity(ini.ReadString(kNetwork, "CurrentServer", ""), kServerCapacity);
  Network.CurrentPort = ini.ReadInteger(kNetwork, "CurrentPort", 0);
  Network.ProxyType = ini.ReadInteger(kNetwork, "ProxyType", 0);
  Network.ProxyServer =
      CutToGbkCapacity(ini.ReadString(kNetwork, "ProxyServer", ""), kServerCapacity);
  Network.ProxyPort = ini.ReadInteger(kNetwork, "ProxyPort", 0);
  Network.UserName = CutToGbkCapacity(ini.ReadString(kNetwork, "UserName", ""), kServerCapacity);
  // The password is stored protected for this user as hex text. A value that
  // does not unprotect comes from an older file in clear text: it is used as
  // it stands and protected at the next save.
  std::string stored = ini.ReadString(kNetwork, "Password", "");
  std::string clear = stored;
  if (secrets_ != nullptr && !stored.empty()) {
    if (auto bytes = HexToBytes(stored)) {
      if (auto plain = secrets_->Unprotect(*bytes)) {
        clear = *plain;
      }
    }
  }
  Network.Password = CutToGbkCapacity(clear, kPasswordCapacity);
  Network.Field = ini.ReadString(kNetwork, "Field", "");
}

void TSystemSet::LoadSound() {
  IniFile ini(path_);
  Sound.IsOpen = ini.ReadBool(kSound, "IsOpen", true);
  Sound.MsgSoundFile = ini.ReadString(kSound, "MsgSoundFile", PathText(appDir_ / "sound/type.wav"));
  Sound.UpSoundFile = ini.ReadString(kSound, "UpSoundFile", PathText(appDir_ / "sound/in.wav"));
  Sound.SystemSoundFile =
      ini.ReadString(kSound, "SystemSoundFile", PathText(appDir_ / "sound/out.wav"));
}

void TSystemSet::LoadValidate() {
  IniFile ini(path_);
  ValidateType = ini.ReadInteger(kValidate, "ValidateType", 0);
}

void TSystemSet::LoadFileTransfer() {
  IniFile ini(path_);
  FileTransfer.SaveFilePath =
      ini.ReadString(kFileTransfer, "SaveFilePath", PathText(appDir_ / "file"));
  FileTransfer.IsVirus = ini.ReadBool(kFileTransfer, "IsVirus", false);
  FileTransfer.VirusSoft = ini.ReadString(kFileTransfer, "VirusSoft", "");
}

void TSystemSet::LoadState() {
  IniFile ini(path_);
  WaitTime = ini.ReadInteger(kState, "WaitTime", 5);
  IsLeaveSelf = ini.ReadBool(kState, "IsLeaveSelf", true);
  IsBusySelf = ini.ReadBool(kState, "IsBusySelf", true);
  IsReplySelf = ini.ReadBool(kState, "IsReplySelf", true);
  ReplyText = CutToGbkCapacity(ini.ReadString(kState, "ReplyText", ""), kReplyCapacity);
  ShortcutMsg = CutToGbkCapacity(ini.ReadString(kState, "ShortcutMsg", ""), kReplyCapacity);
}

void TSystemSet::LoadHotKey() {
  IniFile ini(path_);
  HotKeyType = ini.ReadInteger(kHotKey, "HotKeyType", 0);
  IsUseHotKey = ini.ReadBool(kHotKey, "IsUseHotKey", true);
  IsCustomHotKey = ini.ReadBool(kHotKey, "IsCustomHotKey", true);
  CurrentHotKey = CutToGbkCapacity(ini.ReadString(kHotKey, "CurrentHotKey", ""), kHotKeyCapacity);
}

template <typename Fn> bool TSystemSet::Save(Fn &&writeSection) {
  IniFile ini(path_);
  writeSection(ini);
  if (!ini.UpdateFile()) {
    qDebug() << "system.ini could not be written:" << path_.c_str();
    return false;
  }
  return true;
}

bool TSystemSet::SaveAll() {
  // Every block is attempted even when an earlier one failed.
  bool ok = SaveCommon();
  ok = SaveNetwork() && ok;
  ok = SaveSound() && ok;
  ok = SaveValidate() && ok;
  ok = SaveFileTransfer() && ok;
  ok = SaveState() && ok;
  ok = SaveHotKey() && ok;
  return ok;
}

bool TSystemSet::SaveCommon() {
  return Save([&](IniFile &ini) {
    ini.WriteBool(kCommon, "IsRunSelf", IsRunSelf);
    ini.WriteBool(kCommon, "IsLoginSelf", IsLoginSelf);
    ini.WriteBool(kCommon, "IsShowTrade", IsShowTrade);
    ini.WriteBool(kCommon, "IsSaveRecord", IsSaveRecord);
    ini.WriteBool(kCommon, "IsFront", IsFront);
    ini.WriteBool(kCommon, "IsTiShi", IsTiShi);
    ini.WriteBool(kCommon, "IsZiDongMessage", IsZiDongMessage);
  });
}

bool TSystemSet::SaveNetwork() {
  Network.CurrentServer = CutToGbkCapacity(Network.CurrentServer, kServerCapacity);
  Network.ProxyServer = CutToGbkCapacity(Network.ProxyServer, kServerCapacity);
  Network.UserName = CutToGbkCapacity(Network.UserName, kServerCapacity);
  Network.Password = CutToGbkCapacity(Network.Password, kPasswordCapacity);
  return Save([&](IniFile &ini) {
    ini.WriteString(kNetwork, "CurrentServer", Network.CurrentServer);
    ini.WriteInteger(kNetwork, "CurrentPort", Network.CurrentPort);
    ini.WriteInteger(kNetwork, "ProxyType", Network.ProxyType);
    ini.WriteString(kNetwork, "ProxyServer", Network.ProxyServer);
    ini.WriteInteger(kNetwork, "ProxyPort", Network.ProxyPort);
    ini.WriteString(kNetwork, "UserName", Network.UserName);
    if (Network.Password.empty()) {
      ini.WriteString(kNetwork, "Password", "");
    } else if (secrets_ != nullptr) {
      if (std::string sealed = secrets_->Protect(Network.Password); !sealed.empty()) {
        ini.WriteString(kNetwork, "Password", BytesToHex(sealed));
      } else {
        // Never fall back to clear text: the key as it stands is kept.
        qDebug() << "proxy password not saved: the secret store is unavailable";
      }
    } else {
      qDebug() << "proxy password not saved: no secret store";
    }
    ini.WriteString(kNetwork, "Field", Network.Field);
  });
}

bool TSystemSet::SaveSound() {
  return Save([&](IniFile &ini) {
    ini.WriteBool(kSound, "IsOpen", Sound.IsOpen);
    ini.WriteString(kSound, "MsgSoundFile", Sound.MsgSoundFile);
    ini.WriteString(kSound, "UpSoundFile", Sound.UpSoundFile);
    ini.WriteString(kSound, "SystemSoundFile", Sound.SystemSoundFile);
  });
}

bool TSystemSet::SaveValidate() {
  return Save([&](IniFile &ini) { ini.WriteInteger(kValidate, "ValidateType", ValidateType); });
}

bool TSystemSet::SaveFileTransfer() {
  return Save([&](IniFile &ini) {
    ini.WriteString(kFileTransfer, "SaveFilePath", FileTransfer.SaveFilePath);
    ini.WriteBool(kFileTransfer, "IsVirus", FileTransfer.IsVirus);
    ini.WriteString(kFileTransfer, "VirusSoft", FileTransfer.VirusSoft);
  });
}

bool TSystemSet::SaveState() {
  ReplyText = CutToGbkCapacity(ReplyText, kReplyCapacity);
  ShortcutMsg = CutToGbkCapacity(ShortcutMsg, kReplyCapacity);
  return Save([&](IniFile &ini) {
    ini.WriteInteger(kState, "WaitTime", WaitTime);
    ini.WriteBool(kState, "IsLeaveSelf", IsLeaveSelf);
    ini.WriteBool(kState, "IsBusySelf", IsBusySelf);
    ini.WriteBool(kState, "IsReplySelf", IsReplySelf);
    ini.WriteString(kState, "ReplyText", ReplyText);
    ini.WriteString(kState, "ShortcutMsg", ShortcutMsg);
  });
}

bool TSystemSet::SaveHotKey() {
  CurrentHotKey = CutToGbkCapacity(CurrentHotKey, kHotKeyCapacity);
  return Save([&](IniFile &ini) {
    ini.WriteInteger(kHotKey, "HotKeyType", HotKeyType);
    ini.WriteBool(kHotKey, "IsUseHotKey", IsUseHotKey);
    ini.WriteBool(kHotKey, "IsCustomHotKey", IsCustomHotKey);
    ini.WriteString(kHotKey, "CurrentHotKey", CurrentHotKey);
  });
}

std::string StringCipherKey(const std::filesystem::path &appDir) {
  std::string key = IniFile(appDir / "system.ini")
                        .ReadString("Security", "StringCipherKey", kDefaultStringCipherKey);
  return key.empty() ? std::string(kDefaultStringCipherKey) : key;
}

std::int32_t ClientVersion(const std::filesystem::path &appDir) {
  return IniFile(appDir / "system.ini").ReadInteger("Version", "Version", 100);
}

} // namespace zarvelin
