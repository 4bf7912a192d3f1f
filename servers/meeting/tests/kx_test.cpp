/*
 * Checks reading of the room settings, the start text and the reaction to window messages by
 * calling the plain functions, without running KxMain. The settings tests write KX.ini into a
 * temporary directory of their own and compare what comes back. The action test builds its
 * messages by hand and looks at the returned line and quit flag.
 */
#include "servers/meeting/kx.h"

#include "shared/base/gbk.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

namespace zarvelin::meeting {
namespace {

TEST(KxSettings, StartLinesNameRoomAndLoginButNeverThePassword) {
  test::TempDir dir("zv_kx");
  EXPECT_EQ(KxStartText(ReadKxSettings(dir.path())), "kx: no KX.ini\n");

  // Both letter cases are mixed in here, so hexadecimal digits have to pass as a hash in either
  // case.
  const std::string hash = "0123456789abcdef0123456789ABCDEF";
  test::WriteFileBytes(dir / "KX.ini", Utf8ToGbk("[KX]\r\nRoomID=42\r\nLoginName=爱丽丝\r\n"
                                                 "Password=" +
                                                 hash + "\r\n"));
  const std::string text = KxStartText(ReadKxSettings(dir.path()));
  EXPECT_EQ(text, "kx: room 42 for 爱丽丝\nkx: password hash ok\n");
  EXPECT_EQ(text.find(hash), std::string::npos);

  // Each value breaks the rule in its own way: empty, too short, 32 characters ending in a g, and
  // 33 digits.
  for (const char *bad :
       {"", "secret", "0123456789abcdef0123456789abcdeg", "0123456789abcdef0123456789abcdef0"}) {
    SCOPED_TRACE(bad);
    test::WriteFileBytes(dir / "KX.ini",
                         std::string("[KX]\r\nRoomID=0\r\nLoginName=bob\r\nPassword=") + bad +
                             "\r\n");
    const std::string t = KxStartText(ReadKxSettings(dir.path()));
    EXPECT_EQ(t, "kx: room 0 for bob\nkx: password hash missing or malformed\n");
  }
}

TEST(KxSettings, TakingThemDeletesTheFileWithTheHash) {
  test::TempDir dir("zv_kx");
  test::WriteFileBytes(dir / "KX.ini", "[KX]\r\nRoomID=7\r\nLoginName=alice\r\n"
                                       "Password=0123456789abcdef0123456789abcdef\r\n");
  test::WriteFileBytes(dir / "system.ini", "[Network]\r\n");
  const TKxSettings taken = TakeKxSettings(dir.path());
  EXPECT_TRUE(taken.Found);
  EXPECT_EQ(taken.RoomId, 7);
  EXPECT_EQ(taken.LoginName, "alice");
  EXPECT_TRUE(taken.PasswordIsHash);
  EXPECT_FALSE(std::filesystem::exists(dir / "KX.ini"));
  EXPECT_TRUE(std::filesystem::exists(dir / "system.ini")) << "nothing else goes";
  // The first call removed the file, so a second one has nothing to find.
  EXPECT_FALSE(TakeKxSettings(dir.path()).Found);
}

TEST(KxActions, EnterRoomAndClientExitAreTheOnlyMessages) {
  auto enter = KxActionFor({2259, 2, 2, 0, {}});
  ASSERT_TRUE(enter);
  EXPECT_EQ(enter->Line, "kx: enter room 2");
  EXPECT_FALSE(enter->Quit);
  auto left = KxActionFor({2260, 10001, 10001, 0, {}});
  ASSERT_TRUE(left);
  EXPECT_EQ(left->Line, "kx: user 10001 left");
  EXPECT_TRUE(left->Quit);
  EXPECT_FALSE(KxActionFor({kWmCopyData, 0, 0, 22, {}}));
  // 2261 directly follows the last known number, which catches a range test that reaches too far.
  EXPECT_FALSE(KxActionFor({2261, 0, 0, 0, {}}));
}

} // namespace
} // namespace zarvelin::meeting
