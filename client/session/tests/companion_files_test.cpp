/*
 * Tests how the client hands a login to its two companion programs. For the meeting room it posts
 * a message to the program's window if that is open, and otherwise writes KX.ini and starts the
 * program; for the message manager it writes WebLogin.ini and starts it. Both files carry login
 * data, so the tests check their permissions as closely as their contents. A recording desktop
 * stands in for process starts, and a window endpoint in a temporary folder plays the running
 * program.
 */
#include "client/session/companion_files.h"
#include "client/session/meeting_rooms.h"
#include "client/session/session_model.h"
#include "client/session/tests/session_test_rig.h"
#include "shared/base/hex_text.h"
#include "shared/base/ini_file.h"
#include "shared/base/manual_ui_dispatcher.h"
#include "shared/base/secret_store.h"
#include "shared/platform/window_endpoint.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace zarvelin::testing {
namespace {

constexpr const char *kHash = "0123456789abcdef0123456789abcdef";

// Uses lstat, so for a symbolic link it would report the link itself and not its target. The mask
// keeps the permission bits and drops the file type.
unsigned ModeOf(const fs::path &file) {
  struct stat st {};
  EXPECT_EQ(::lstat(file.c_str(), &st), 0) << file;
  return st.st_mode & 07777;
}

// The members depend on their order: the paths are built from dir, and user takes appDir, so dir
// must come first. The endpoint folder lies inside the temporary one, which keeps a meeting-room
// program really running on the machine out of the test.
class CompanionFilesTest : public ::testing::Test {
protected:
  test::TempDir dir{"zv_companion"};
  fs::path appDir = dir / "app";
  fs::path folder = dir / "endpoints";
  RecordingDesktop desktop;
  TClientUser user{appDir, nullptr};
  ManualUiDispatcher ui;
  std::vector<TWindowMessage> kxSeen;

  void SetUp() override {
    fs::create_directories(appDir);
    user.UserID = 10001;
    user.LoginName = "alice";
    user.PasswordHash = kHash;
  }
  TMeetingRoomLauncher Launcher() {
    return TMeetingRoomLauncher({appDir, folder, &user, &desktop});
  }
  // The meeting-room program's window, played by this test.
  std::unique_ptr<TWindowEndpoint> FakeKx() {
    TWindowEndpoint::Options o;
    o.Folder = folder;
    auto e = std::make_unique<TWindowEndpoint>(
        kMeetingRoomWindowClass, ui,
        [this](const TWindowMessage &m) {
          kxSeen.push_back(m);
          return 0;
        },
        o);
    EXPECT_TRUE(e->Bound()) << e->Error();
    return e;
  }
  // Messages are queued on the dispatcher and reach the handler only when RunPending runs, so
  // kxSeen must not be examined before this.
  void Deliver() {
    ASSERT_TRUE(ui.WaitForPending());
    ui.RunPending();
  }
};

TEST_F(CompanionFilesTest, EnteringARoomWhileTheProgramRunsPostsTheRoomAndWritesNoFile) {
  auto kx = FakeKx();
  Launcher().EnterMeetingRoom(42);
  Deliver();
  ASSERT_EQ(kxSeen.size(), 1u);
  EXPECT_EQ(kxSeen[0], (TWindowMessage{kKXEnterRoomMessage, 42, 42, 0, {}}));
  EXPECT_FALSE(fs::exists(appDir / "KX.ini"));
  EXPECT_TRUE(desktop.started.empty());
}

TEST_F(CompanionFilesTest, WithoutTheProgramKxIniIsWrittenPrivateAndKxStarted) {
  Launcher().EnterMeetingRoom(42);
  const IniFile kx(appDir / "KX.ini");
  EXPECT_EQ(kx.ReadInteger("KX", "RoomID", -1), 42);
  EXPECT_EQ(kx.ReadString("KX", "LoginName", ""), "alice");
  EXPECT_EQ(kx.ReadString("KX", "Password", ""), kHash);
  // Compared byte for byte, because another program reads the file: key order and \r\n line ends
  // are part of the format.
  EXPECT_EQ(test::ReadFileBytes(appDir / "KX.ini"),
            std::string("[KX]\r\nRoomID=42\r\nLoginName=alice\r\nPassword=") + kHash + "\r\n");
  EXPECT_EQ(ModeOf(appDir / "KX.ini"), 0600u);
  ASSERT_EQ(desktop.started.size(), 1u);
  EXPECT_EQ(desktop.started[0], appDir / "kx");
  EXPECT_TRUE(desktop.startArgs[0].empty());

  // A file left open to others is made private at the next write.
  ASSERT_EQ(::chmod((appDir / "KX.ini").c_str(), 0644), 0);
  // Room 0 is written like any other number; the -1 default in the next check tells it apart from
  // a missing key.
  Launcher().EnterMeetingRoom(0);
  EXPECT_EQ(IniFile(appDir / "KX.ini").ReadInteger("KX", "RoomID", -1), 0);
  EXPECT_EQ(ModeOf(appDir / "KX.ini"), 0600u);
}

TEST_F(CompanionFilesTest, TheExitNoticeGoesOnlyToARunningProgram) {
  Launcher().NotifyMeetingRoomExit();
  EXPECT_TRUE(desktop.started.empty());
  EXPECT_FALSE(fs::exists(appDir / "KX.ini"));

  auto kx = FakeKx();
  Launcher().NotifyMeetingRoomExit();
  Deliver();
  ASSERT_EQ(kxSeen.size(), 1u);
  EXPECT_EQ(kxSeen[0], (TWindowMessage{kKXClientExitMessage, 10001, 10001, 0, {}}));
  // Destroying the endpoint closes the window, so the next notice finds no program and the count
  // stays at one.
  kx.reset();
  Launcher().NotifyMeetingRoomExit();
  EXPECT_EQ(kxSeen.size(), 1u);
}

TEST_F(CompanionFilesTest, KxIniGoesWithTheClient) {
  // Written for a program that never read it (it did not start, or the
  // client ended first): the hash must not stay behind.
  Launcher().EnterMeetingRoom(42);
  ASSERT_TRUE(fs::exists(appDir / "KX.ini"));
  // A neighbouring file, to show that the exit notice removes KX.ini alone.
  test::WriteFileBytes(appDir / "system.ini", "[Network]\r\n");
  Launcher().NotifyMeetingRoomExit();
  EXPECT_FALSE(fs::exists(appDir / "KX.ini"));
  EXPECT_TRUE(fs::exists(appDir / "system.ini"));
  EXPECT_TRUE(fs::exists(appDir)) << "only the file goes";
}

TEST_F(CompanionFilesTest, PrivateFilesAreRegularFilesOnly) {
  const fs::path target = dir / "elsewhere.ini";
  test::WriteFileBytes(target, "[KX]\r\n");
  ::chmod(target.c_str(), 0644);
  fs::create_symlink(target, appDir / "KX.ini");
  // PreparePrivateFile returns an error text, and an empty string means success. Both the link and
  // the directory below must be refused.
  EXPECT_NE(PreparePrivateFile(appDir / "KX.ini"), "");
  EXPECT_FALSE(WriteKxIni(appDir, 1, "alice", kHash));
  EXPECT_EQ(test::ReadFileBytes(target), "[KX]\r\n") << "a link is never followed";
  // The mode matters as much as the content: a chmod through the link would have changed the
  // target.
  EXPECT_EQ(ModeOf(target), 0644u);
  fs::create_directory(appDir / "dir.ini");
  EXPECT_NE(PreparePrivateFile(appDir / "dir.ini"), "");
}

TEST_F(CompanionFilesTest, TheMessageManagerGetsTheLoginWithTheHashProtected) {
  // What the login wrote before.
  test::WriteFileBytes(appDir / "WebLogin.ini",
                       "[WebLogin]\r\nHost=old\r\nname=zarvelin\r\nMeID=10001\r\n");
  ::chmod((appDir / "WebLogin.ini").c_str(), 0644);
  SecretStore secrets(dir / "secret.key");
  TMessageManagerHandOff h{appDir, "127.0.0.1", "alice", kHash, &secrets, &desktop};
  EXPECT_TRUE(StartMessageManager(h));

  const IniFile web(appDir / "WebLogin.ini");
  // Host and name replace the old values, while MeID, which the hand-over does not set, is kept
  // from the earlier file.
  EXPECT_EQ(web.ReadString("WebLogin", "Host", ""), "127.0.0.1");
  EXPECT_EQ(web.ReadString("WebLogin", "name", ""), "alice");
  EXPECT_EQ(web.ReadInteger("WebLogin", "MeID", 0), 10001);
  EXPECT_FALSE(web.ValueExists("WebLogin", "Port"));
  const std::string temppass = web.ReadString("WebLogin", "temppass", "");
  // temppass is the protected hash written as hex. Encoding the decoded bytes again and comparing
  // proves the letter case, and Unprotect with the same key must return the original hash. The
  // search of the raw file below makes sure that the plain hash is not under some other key
  // either.
  EXPECT_NE(temppass, kHash);
  const std::optional<std::string> bytes = HexToBytes(temppass);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(BytesToHex(*bytes), temppass) << "upper-case hex";
  EXPECT_EQ(secrets.Unprotect(*bytes), std::optional<std::string>(kHash));
  EXPECT_EQ(test::ReadFileBytes(appDir / "WebLogin.ini").find(kHash), std::string::npos);
  EXPECT_EQ(ModeOf(appDir / "WebLogin.ini"), 0600u);
  ASSERT_EQ(desktop.started.size(), 1u);
  EXPECT_EQ(desktop.started[0], appDir / "morvane");
  EXPECT_TRUE(desktop.startArgs[0].empty());
}

TEST_F(CompanionFilesTest, WithoutAUsableKeyNoHashIsHandedOver) {
  // A key file open to others is refused: nothing can be protected.
  test::WriteFileBytes(dir / "bad.key", std::string(32, 'k'));
  ::chmod((dir / "bad.key").c_str(), 0644);
  SecretStore secrets(dir / "bad.key");
  ASSERT_FALSE(secrets.Usable());
  TMessageManagerHandOff h{appDir, "127.0.0.1", "alice", kHash, &secrets, &desktop};
  StartMessageManager(h);
  const IniFile web(appDir / "WebLogin.ini");
  // The manager is still started, but with a fixed word in place of the hash.
  EXPECT_EQ(web.ReadString("WebLogin", "temppass", ""), "zarvelin");
  EXPECT_EQ(test::ReadFileBytes(appDir / "WebLogin.ini").find(kHash), std::string::npos);
  EXPECT_EQ(ModeOf(appDir / "WebLogin.ini"), 0600u);
  EXPECT_EQ(desktop.started.size(), 1u);
}

TEST_F(CompanionFilesTest, AFailedStartShowsNothingAndReportsFalse) {
  // With neither a secret store nor a desktop the start fails, yet the ini file has already been
  // written by then.
  TMessageManagerHandOff h{appDir, "127.0.0.1", "alice", kHash, nullptr, nullptr};
  EXPECT_FALSE(StartMessageManager(h));
  EXPECT_EQ(IniFile(appDir / "WebLogin.ini").ReadString("WebLogin", "name", ""), "alice");
}

} // namespace
} // namespace zarvelin::testing
