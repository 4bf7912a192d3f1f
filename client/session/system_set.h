#pragma once
// TSystemSet: the client's one settings object over AppDir/system.ini.
//
// Created once by the main window and reached through the global SystemSet.
// Fields mirror the keys of system.ini; callers change fields directly and
// then call the Save routine of the block they changed.
//
// Thread: UI thread. The received-file mover takes a copy of FileTransfer
// when it is created instead of reading the live object.
#include "client/link/link_network.h"
#include "shared/base/gbk.h"

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

namespace zarvelin {

class IniFile;
struct IniKey;
class SecretStore;

struct TSound {
  bool IsOpen = true;
  std::string MsgSoundFile;
  std::string UpSoundFile;
  std::string SystemSoundFile;
};

struct TFileTransfer {
  std::string SaveFilePath;
  bool IsVirus = false;
  std::string VirusSoft;
  // The largest picture of a message taken unasked, in bytes.
  std::int32_t MaxPictureSize = 10485760;
};

class TSystemSet {
public:
  // Capacities, in GBK bytes, of the short-string fields.
  static constexpr std::size_t kServerCapacity = 20;
  static constexpr std::size_t kPasswordCapacity = 32;
  static constexpr std::size_t kReplyCapacity = 200;
  static constexpr std::size_t kHotKeyCapacity = 15;

  // Loads everything (LoadAll). `secrets` protects the proxy password on
  // disk; without one the password is neither read as protected nor written.
  TSystemSet(std::filesystem::path appDir, const SecretStore *secrets);
  // The store given above (may be null): it also protects what the client
  // hands to the programs beside it.
  const SecretStore *Secrets() const { return secrets_; }

  // Common
  bool IsRunSelf = true;
  bool IsLoginSelf = false;
  bool IsShowTrade = false;
  bool IsSaveRecord = false;
  bool IsFront = true;
  bool IsTiShi = true;
  bool IsZiDongMessage = false;
  // Network, Sound
  TNetwork Network;
  TSound Sound;
  // Validate
  std::int32_t ValidateType = 0;
  // FileTransfer
  TFileTransfer FileTransfer;
  // State
  std::int32_t WaitTime = 5;
  bool IsLeaveSelf = true;
  bool IsBusySelf = true;
  bool IsReplySelf = true;
  std::string ReplyText;   // at most 200 GBK bytes
  std::string ShortcutMsg; // at most 200 GBK bytes
  // HotKey
  std::int32_t HotKeyType = 0;
  bool IsUseHotKey = true;
  bool IsCustomHotKey = true;
  std::string CurrentHotKey; // at most 15 GBK bytes

  void LoadAll();
  void LoadCommon();
  void LoadNetwork();
  void LoadSound();
  void LoadValidate();
  void LoadFileTransfer();
  void LoadState();
  void LoadHotKey();

  // Each Save routine rewrites only its own section; other sections and
  // comments stay as they are. Returns false when the file cannot be written.
  bool SaveAll();
  bool SaveCommon();
  bool SaveNetwork();
  bool SaveSound();
  bool SaveValidate();
  bool SaveFileTransfer();
  bool SaveState();
  bool SaveHotKey();

  const std::filesystem::path &FilePath() const { return path_; }

private:
  enum class Block { Common, Network, Sound, Validate, FileTransfer, State, HotKey };
  std::vector<IniKey> Keys(Block block, std::string &sealedPassword);
  void LoadBlock(const IniFile &ini, Block block);
  void SaveBlock(IniFile &ini, Block block);
  void Load(std::initializer_list<Block> blocks);
  bool Save(std::initializer_list<Block> blocks);

  std::filesystem::path appDir_;
  std::filesystem::path path_;
  const SecretStore *secrets_;
};

// system.ini [Version] Version, default 100: the client version sent at login.
std::int32_t ClientVersion(const std::filesystem::path &appDir);

// system.ini [Security] StringCipherKey: the installation's key of the
// string cipher (remembered passwords, chat text), default "Kwopjurt". Every
// client of one installation must use the same key. Read only: nothing in
// the client writes it.
std::string StringCipherKey(const std::filesystem::path &appDir);

} // namespace zarvelin
