/*
 * Checks how the client's settings are read from system.ini and written back. Constructing a
 * TSystemSet loads the file, and the save calls write one section or all seven. Most results are
 * read back through IniFile, which shows what is stored apart from what the object holds in
 * memory. Texts are GBK in the file and UTF-8 in memory, and the proxy password is stored under a
 * key kept in a SecretStore.
 */
#include "client/session/system_set.h"

#include "shared/base/gbk.h"
#include "shared/base/ini_file.h"
#include "shared/base/secret_store.h"

#include "tests/support/temp_dir.h"

#include <cstdint>

#include <gtest/gtest.h>

using namespace zarvelin;
namespace fs = std::filesystem;

namespace {

// Gives each test its own folder and key file. The order of the members matters: dir_ refers into
// temp_, and secrets_ takes its path from dir_.
class SystemSetTest : public ::testing::Test {
protected:
  // Writes the bytes as they are, so text beyond ASCII must be turned into GBK by the caller.
  void WriteIni(const std::string &gbkText) { test::WriteFileBytes(dir_ / "system.ini", gbkText); }
  std::string ReadIni() { return test::ReadFileBytes(dir_ / "system.ini"); }

  test::TempDir temp_{"zv_sysset"};
  const fs::path &dir_ = temp_.path();
  std::unique_ptr<SecretStore> secrets_ = std::make_unique<SecretStore>(dir_ / "secret.key");
};

const char kBrandingOnly[] = "[Version]\r\nVersion=123\r\n\r\n; branding\r\n[Kelbrun]\r\n"
                             "Title=Zarvelin\r\nHttp=http://example.invalid/\r\n";

} // namespace

// Pins the value used for each missing key. Changing a default would change the behaviour for
// users whose file lacks that key.
TEST_F(SystemSetTest, FileWithOnlyVersionAndBrandingLoadsEveryDefault) {
  WriteIni(kBrandingOnly);
  TSystemSet s(dir_, secrets_.get());
  EXPECT_TRUE(s.IsRunSelf);
  EXPECT_FALSE(s.IsLoginSelf);
  EXPECT_FALSE(s.IsShowTrade);
  EXPECT_FALSE(s.IsSaveRecord);
  EXPECT_TRUE(s.IsFront);
  EXPECT_TRUE(s.IsTiShi);
  EXPECT_FALSE(s.IsZiDongMessage);
  EXPECT_EQ(s.Network.CurrentServer, "");
  EXPECT_EQ(s.Network.CurrentPort, 0);
  EXPECT_EQ(s.Network.ProxyType, 0);
  EXPECT_EQ(s.Network.ProxyServer, "");
  EXPECT_EQ(s.Network.ProxyPort, 0);
  EXPECT_EQ(s.Network.UserName, "");
  EXPECT_EQ(s.Network.Password, "");
  EXPECT_EQ(s.Network.Field, "");
  EXPECT_TRUE(s.Sound.IsOpen);
  // The default paths are built on the folder passed in, not the working directory, and use
  // forward slashes.
  EXPECT_EQ(s.Sound.MsgSoundFile, (dir_ / "sound/type.wav").generic_string());
  EXPECT_EQ(s.Sound.UpSoundFile, (dir_ / "sound/in.wav").generic_string());
  EXPECT_EQ(s.Sound.SystemSoundFile, (dir_ / "sound/out.wav").generic_string());
  EXPECT_EQ(s.ValidateType, 0);
  EXPECT_EQ(s.FileTransfer.SaveFilePath, (dir_ / "file").generic_string());
  EXPECT_FALSE(s.FileTransfer.IsVirus);
  EXPECT_EQ(s.FileTransfer.VirusSoft, "");
  EXPECT_EQ(s.WaitTime, 5);
  EXPECT_TRUE(s.IsLeaveSelf);
  EXPECT_TRUE(s.IsBusySelf);
  EXPECT_TRUE(s.IsReplySelf);
  EXPECT_EQ(s.ReplyText, "");
  EXPECT_EQ(s.ShortcutMsg, "");
  EXPECT_EQ(s.HotKeyType, 0);
  EXPECT_TRUE(s.IsUseHotKey);
  EXPECT_TRUE(s.IsCustomHotKey);
  EXPECT_EQ(s.CurrentHotKey, "");
  EXPECT_EQ(ClientVersion(dir_), 123);
  // With no file at all, the version falls back to 100.
  EXPECT_EQ(ClientVersion(dir_ / "nowhere"), 100);
}

TEST_F(SystemSetTest, SaveAllWritesSevenSectionsAndKeepsForeignOnes) {
  WriteIni(kBrandingOnly);
  TSystemSet s(dir_, secrets_.get());
  ASSERT_TRUE(s.SaveAll());
  std::string text = ReadIni();
  // rfind with position 0 tests only the start of the text, so the new sections must come after
  // the old content.
  EXPECT_EQ(text.rfind(kBrandingOnly, 0), 0u) << text; // untouched, byte for byte
  IniFile ini(dir_ / "system.ini");
  for (const char *section :
       {"Common", "Network", "Sound", "Validate", "FileTransfer", "State", "HotKey"}) {
    EXPECT_TRUE(ini.SectionExists(section)) << section;
  }
  EXPECT_EQ(ini.ReadString("Kelbrun", "Title", ""), "Zarvelin");
  EXPECT_EQ(ini.ReadString("State", "WaitTime", ""), "5");
  EXPECT_EQ(ini.ReadString("Sound", "MsgSoundFile", ""),
            (dir_ / "sound/type.wav").generic_string());
}

TEST_F(SystemSetTest, SaveCommonRewritesOnlyCommon) {
  WriteIni("[Common]\r\nIsLoginSelf=1\r\n[State]\r\nWaitTime=9\r\n");
  TSystemSet s(dir_, secrets_.get());
  EXPECT_TRUE(s.IsLoginSelf);
  s.IsLoginSelf = false;
  s.WaitTime = 42; // changed in memory but not saved by SaveCommon
  ASSERT_TRUE(s.SaveCommon());
  IniFile ini(dir_ / "system.ini");
  EXPECT_EQ(ini.ReadString("Common", "IsLoginSelf", ""), "0");
  EXPECT_EQ(ini.ReadString("State", "WaitTime", ""), "9");
  // The network defaults are in memory by now, but saving one section must not write them out.
  EXPECT_FALSE(ini.SectionExists("Network"));
}

// Numbers may be decimal or hexadecimal with 0x or $: 0x22A5 is 8869. Spaces around a number are
// ignored, and a text such as abc, without a prefix, gives the default.
TEST_F(SystemSetTest, NumberParsingRules) {
  WriteIni("[Common]\r\nIsFront=2\r\nIsRunSelf=yes\r\n[Network]\r\nCurrentPort=abc\r\nProxyPort="
           "0x22A5\r\n"
           "ProxyType=$3\r\n[State]\r\nWaitTime= 7 \r\n");
  TSystemSet s(dir_, secrets_.get());
  EXPECT_TRUE(s.IsFront);
  EXPECT_TRUE(s.IsRunSelf); // not a number: the default
  EXPECT_EQ(s.Network.CurrentPort, 0);
  EXPECT_EQ(s.Network.ProxyPort, 8869);
  EXPECT_EQ(s.Network.ProxyType, 3);
  EXPECT_EQ(s.WaitTime, 7);
  ASSERT_TRUE(s.SaveCommon());
  // The 2 was read as true, and a flag is written back as 1, so the original number is not kept.
  EXPECT_EQ(IniFile(dir_ / "system.ini").ReadString("Common", "IsFront", ""), "1");
}

// Capacities count GBK bytes, two for each Chinese character here, although UTF-8 needs three. The
// user name of 12 characters is 24 bytes and keeps 10 of them, the reply keeps 100 of 150, and the
// 16-byte hot key loses its last letter.
TEST_F(SystemSetTest, LongTextsAreCutToCapacityOnCharacterBoundaries) {
  std::string server(30, 's');
  std::string reply;
  for (int i = 0; i < 150; ++i)
    reply += "好"; // 300 GBK bytes
  WriteIni(Utf8ToGbk("[Network]\r\nCurrentServer=" + server +
                     "\r\nUserName=用户用户用户用户用户用户\r\n"
                     "[State]\r\nReplyText=" +
                     reply + "\r\n[HotKey]\r\nCurrentHotKey=Ctrl+Alt+Shift+Z\r\n"));
  TSystemSet s(dir_, secrets_.get());
  EXPECT_EQ(s.Network.CurrentServer, std::string(20, 's'));
  EXPECT_EQ(s.Network.UserName, "用户用户用户用户用户"); // 20 bytes
  EXPECT_EQ(Utf8ToGbk(s.ReplyText).size(), 200u);
  EXPECT_EQ(s.CurrentHotKey, "Ctrl+Alt+Shift+");
  s.Network.ProxyServer = "代理代理代理代理代理代理"; // 24 bytes
  ASSERT_TRUE(s.SaveNetwork());
  // Saving also cuts the text in memory, so the object matches what the file now holds.
  EXPECT_EQ(s.Network.ProxyServer, "代理代理代理代理代理");
}

TEST_F(SystemSetTest, ClearPasswordFromOldFileIsUsedAndProtectedOnSave) {
  WriteIni("[Network]\r\nProxyType=2\r\nPassword=s3cret!\r\n");
  {
    // The block ends this object before the file is examined, so what follows rests on the file
    // alone.
    TSystemSet s(dir_, secrets_.get());
    EXPECT_EQ(s.Network.Password, "s3cret!");
    ASSERT_TRUE(s.SaveAll());
  }
  std::string stored = IniFile(dir_ / "system.ini").ReadString("Network", "Password", "");
  EXPECT_NE(stored, "s3cret!");
  // Searches the whole file, not just the key, so a clear copy left anywhere else would be found.
  EXPECT_EQ(ReadIni().find("s3cret"), std::string::npos);
  EXPECT_FALSE(stored.empty());
  // A new object with the same key store must get the password back from the protected text.
  TSystemSet again(dir_, secrets_.get());
  EXPECT_EQ(again.Network.Password, "s3cret!");
  // Another user's key cannot read it: the stored text is then taken as is.
  SecretStore other(dir_ / "other.key");
  TSystemSet foreign(dir_, &other);
  EXPECT_NE(foreign.Network.Password, "s3cret!");
}

TEST_F(SystemSetTest, LoadingTheSettingsParsesTheFileOnce) {
  // A large file (as left by years of foreign keys) must not be parsed once
  // per block: the settings, the cipher key and the client version share it.
  std::string big = kBrandingOnly;
  big += "[Security]\r\nStringCipherKey=Abcdefgh\r\n[Junk]\r\n";
  for (int i = 0; i < 20000; ++i) {
    big += "Key" + std::to_string(i) + "=value " + std::to_string(i) + "\r\n";
  }
  // Placed after the 20000 junk keys, so the right WaitTime shows that the file was read to its
  // end.
  big += "[State]\r\nWaitTime=9\r\n";
  WriteIni(big);
  // The counter is shared by all IniFile objects and may already have been raised by other tests,
  // so only the difference counts. WriteIni does not go through IniFile and adds nothing.
  const std::uint64_t before = IniFile::ParseCount();
  TSystemSet s(dir_, secrets_.get());
  s.LoadState();
  EXPECT_EQ(StringCipherKey(dir_), "Abcdefgh");
  EXPECT_EQ(ClientVersion(dir_), 123);
  EXPECT_EQ(s.WaitTime, 9);
  EXPECT_EQ(IniFile::ParseCount(), before + 1);

  // A save writes the file once for all blocks and leaves nothing to parse
  // for the next reader.
  s.WaitTime = 11;
  ASSERT_TRUE(s.SaveAll());
  // The new object must see 11 without another parse, so the save has to leave the shared content
  // up to date. A stale copy would still give 9.
  TSystemSet again(dir_, secrets_.get());
  EXPECT_EQ(again.WaitTime, 11);
  // The last junk key shows that the save kept the large foreign section. This read, too, must
  // come from the shared content, as the final count includes it.
  EXPECT_EQ(IniFile(dir_ / "system.ini").ReadString("Junk", "Key19999", ""), "value 19999");
  EXPECT_EQ(IniFile::ParseCount(), before + 1);
}
