/*
 * Moves settings between the fields of TSystemSet and system.ini, one block at a time. Keys is the
 * single table that ties each ini key to a field, a default and, for some texts, a capacity;
 * loading and saving both go through it, so a new setting needs its entry there. The public Load
 * and Save routines only choose blocks. The proxy password alone takes a detour: it passes through
 * a local string in protected hex form, while Network.Password holds the clear text.
 */
#include "client/session/system_set.h"

#include "shared/base/gbk.h"
#include "shared/base/hex_text.h"
#include "shared/base/ini_file.h"
#include "shared/base/ini_keys.h"
#include "shared/base/secret_store.h"
#include "shared/base/string_cipher.h"

#include <QDebug>

#include <string_view>

namespace zarvelin {

namespace {

constexpr const char *kCommon = "Common";
constexpr const char *kNetwork = "Network";
constexpr const char *kSound = "Sound";
constexpr const char *kValidate = "Validate";
constexpr const char *kFileTransfer = "FileTransfer";
constexpr const char *kState = "State";
constexpr const char *kHotKey = "HotKey";
constexpr const char *kPasswordKey = "Password";

std::string PathText(const std::filesystem::path &p) {
  return p.generic_string();
}

} // namespace

// path_ is built from appDir_, which works because appDir_ is declared first in the class. The
// secrets pointer is kept without ownership, so the store must outlive this object; it is set
// before LoadAll needs it to read the password.
TSystemSet::TSystemSet(std::filesystem::path appDir, const SecretStore *secrets)
    : appDir_(std::move(appDir)), path_(appDir_ / "system.ini"), secrets_(secrets) {
  LoadAll();
}

// The keys of one block, bound to this object's fields. The proxy password
// is bound to `sealedPassword`, its stored (protected) form.
std::vector<IniKey> TSystemSet::Keys(Block block, std::string &sealedPassword) {
  // The returned entries hold pointers to this object's fields and to sealedPassword, so they must
  // not outlive either. The Password entry has no capacity because the hex form is longer than the
  // clear text; the limit is applied to the clear text instead.
  switch (block) {
  case Block::Common:
    return {
        {kCommon, "IsRunSelf", &IsRunSelf, true},
        {kCommon, "IsLoginSelf", &IsLoginSelf, false},
        {kCommon, "IsShowTrade", &IsShowTrade, false},
        {kCommon, "IsSaveRecord", &IsSaveRecord, false},
        {kCommon, "IsFront", &IsFront, true},
        {kCommon, "IsTiShi", &IsTiShi, true},
        {kCommon, "IsZiDongMessage", &IsZiDongMessage, false},
    };
  case Block::Network:
    return {
        {kNetwork, "CurrentServer", &Network.CurrentServer, "", kServerCapacity},
        {kNetwork, "CurrentPort", &Network.CurrentPort, 0},
        {kNetwork, "ProxyType", &Network.ProxyType, 0},
        {kNetwork, "ProxyServer", &Network.ProxyServer, "", kServerCapacity},
        {kNetwork, "ProxyPort", &Network.ProxyPort, 0},
        {kNetwork, "UserName", &Network.UserName, "", kServerCapacity},
        {kNetwork, kPasswordKey, &sealedPassword, ""},
        {kNetwork, "Field", &Network.Field, ""},
    };
  case Block::Sound:
    return {
        {kSound, "IsOpen", &Sound.IsOpen, true},
        {kSound, "MsgSoundFile", &Sound.MsgSoundFile, PathText(appDir_ / "sound/type.wav")},
        {kSound, "UpSoundFile", &Sound.UpSoundFile, PathText(appDir_ / "sound/in.wav")},
        {kSound, "SystemSoundFile", &Sound.SystemSoundFile, PathText(appDir_ / "sound/out.wav")},
    };
  case Block::Validate:
    return {{kValidate, "ValidateType", &ValidateType, 0}};
  case Block::FileTransfer:
    return {
        {kFileTransfer, "SaveFilePath", &FileTransfer.SaveFilePath, PathText(appDir_ / "file")},
        {kFileTransfer, "IsVirus", &FileTransfer.IsVirus, false},
        {kFileTransfer, "VirusSoft", &FileTransfer.VirusSoft, ""},
        {kFileTransfer, "MaxPictureSize", &FileTransfer.MaxPictureSize, 10485760},
    };
  case Block::State:
    return {
        {kState, "WaitTime", &WaitTime, 5},
        {kState, "IsLeaveSelf", &IsLeaveSelf, true},
        {kState, "IsBusySelf", &IsBusySelf, true},
        {kState, "IsReplySelf", &IsReplySelf, true},
        {kState, "ReplyText", &ReplyText, "", kReplyCapacity},
        {kState, "ShortcutMsg", &ShortcutMsg, "", kReplyCapacity},
    };
  case Block::HotKey:
    return {
        {kHotKey, "HotKeyType", &HotKeyType, 0},
        {kHotKey, "IsUseHotKey", &IsUseHotKey, true},
        {kHotKey, "IsCustomHotKey", &IsCustomHotKey, true},
        {kHotKey, "CurrentHotKey", &CurrentHotKey, "", kHotKeyCapacity},
    };
  }
  return {};
}

void TSystemSet::LoadBlock(const IniFile &ini, Block block) {
  std::string sealed;
  // Reading overwrites the fields of the block, so changes that were not saved are lost.
  ReadIniKeys(ini, Keys(block, sealed));
  if (block != Block::Network) {
    return;
  }
  // The password is stored protected for this user as hex text. A value that
  // does not unprotect comes from an older file in clear text: it is used as
  // it stands and protected at the next save.
  std::string clear = sealed;
  // Both steps must succeed before the text is replaced: it has to be valid hex, and the store has
  // to unprotect the bytes. Without a store the text is taken as it stands.
  if (secrets_ != nullptr && !sealed.empty()) {
    if (auto bytes = HexToBytes(sealed)) {
      if (auto plain = secrets_->Unprotect(*bytes)) {
        clear = *plain;
      }
    }
  }
  Network.Password = CutToGbkCapacity(clear, kPasswordCapacity);
}

// Writes one block's fields into ini in memory; the file itself changes only when Save calls
// UpdateFile. An empty password is written as an empty key and so clears the stored one, while a
// password that cannot be protected leaves the stored key untouched.
void TSystemSet::SaveBlock(IniFile &ini, Block block) {
  std::string sealed;
  std::vector<IniKey> keys = Keys(block, sealed);
  if (block == Block::Network) {
    // Cut in memory as well, so the running client uses the same password that a later load would
    // give.
    Network.Password = CutToGbkCapacity(Network.Password, kPasswordCapacity);
    bool keep = true;
    if (!Network.Password.empty()) {
      sealed = secrets_ != nullptr ? secrets_->Protect(Network.Password) : std::string();
      if (sealed.empty()) {
        // Never fall back to clear text: the key as it stands is kept.
        qDebug() << "proxy password not saved: the secret store is unavailable";
        keep = false;
      } else {
        // keys already points to sealed, so filling it here is enough for WriteIniKeys to see the
        // hex text.
        sealed = BytesToHex(sealed);
      }
    }
    if (!keep) {
      // With its entry gone from the list, the key is not written at all; the other network keys
      // still are.
      std::erase_if(keys, [](const IniKey &k) { return std::string_view(k.key) == kPasswordKey; });
    }
  }
  WriteIniKeys(ini, keys);
}

void TSystemSet::Load(std::initializer_list<Block> blocks) {
  // One open for all the blocks: a large file is read once here.
  const IniFile ini(path_);
  for (Block b : blocks) {
    LoadBlock(ini, b);
  }
}

bool TSystemSet::Save(std::initializer_list<Block> blocks) {
  // Opened anew for each save, so keys outside the chosen blocks come from the file and not from
  // an earlier copy held here.
  IniFile ini(path_);
  for (Block b : blocks) {
    SaveBlock(ini, b);
  }
  if (!ini.UpdateFile()) {
    qDebug() << "system.ini could not be written:" << path_.c_str();
    return false;
  }
  return true;
}

void TSystemSet::LoadAll() {
  // A block added to the enum must be listed here and in SaveAll, and needs a case in Keys, which
  // otherwise returns no entries for it.
  Load({Block::Common, Block::Network, Block::Sound, Block::Validate, Block::FileTransfer,
        Block::State, Block::HotKey});
}
void TSystemSet::LoadCommon() {
  Load({Block::Common});
}
void TSystemSet::LoadNetwork() {
  Load({Block::Network});
}
void TSystemSet::LoadSound() {
  Load({Block::Sound});
}
void TSystemSet::LoadValidate() {
  Load({Block::Validate});
}
void TSystemSet::LoadFileTransfer() {
  Load({Block::FileTransfer});
}
void TSystemSet::LoadState() {
  Load({Block::State});
}
void TSystemSet::LoadHotKey() {
  Load({Block::HotKey});
}

bool TSystemSet::SaveAll() {
  // One write of the file for every block: either all of them are stored
  // or, when the file cannot be written, none.
  return Save({Block::Common, Block::Network, Block::Sound, Block::Validate, Block::FileTransfer,
               Block::State, Block::HotKey});
}
bool TSystemSet::SaveCommon() {
  return Save({Block::Common});
}
bool TSystemSet::SaveNetwork() {
  return Save({Block::Network});
}
bool TSystemSet::SaveSound() {
  return Save({Block::Sound});
}
bool TSystemSet::SaveValidate() {
  return Save({Block::Validate});
}
bool TSystemSet::SaveFileTransfer() {
  return Save({Block::FileTransfer});
}
bool TSystemSet::SaveState() {
  return Save({Block::State});
}
bool TSystemSet::SaveHotKey() {
  return Save({Block::HotKey});
}

std::string StringCipherKey(const std::filesystem::path &appDir) {
  std::string key = IniFile(appDir / "system.ini")
                        .ReadString("Security", "StringCipherKey", kDefaultStringCipherKey);
  // ReadString supplies the default for a missing key; this line does the same for a key that is
  // there but empty.
  return key.empty() ? std::string(kDefaultStringCipherKey) : key;
}

// Reads the file on each call and needs no TSystemSet. 100 stands in when the key is missing.
std::int32_t ClientVersion(const std::filesystem::path &appDir) {
  return IniFile(appDir / "system.ini").ReadInteger("Version", "Version", 100);
}

} // namespace zarvelin
