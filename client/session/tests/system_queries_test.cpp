/*
 * Checks the questions the client asks of the system and the hook through which it plays sounds.
 * The version text is compared with what uname reports on the running machine, and a temporary
 * folder takes the place of the device folder. The sound player stays installed between calls, so
 * its test removes it again.
 */
#include "client/session/system_queries.h"

#include "tests/support/temp_dir.h"
#include <fstream>

#include <gtest/gtest.h>
#include <sys/utsname.h>

using namespace zarvelin;
namespace fs = std::filesystem;

TEST(SystemQueries, VersionTextIsLinuxReleaseCutTo20Bytes) {
  utsname u{};
  ASSERT_EQ(uname(&u), 0);
  std::string full = std::string("Linux ") + u.release;
  std::string text = GetWindowsVersionText("");
  EXPECT_EQ(text, full.substr(0, 20));
  EXPECT_LE(text.size(), 20u);
  // A text passed in replaces the system's own and is cut the same way, here from 23 bytes to 20.
  EXPECT_EQ(GetWindowsVersionText("0123456789abcdefghijXYZ"), "0123456789abcdefghij");
}

TEST(SystemQueries, NoCaptureDeviceInAFolderWithoutVideoNodes) {
  test::TempDir temp("zv_dev");
  const fs::path &dir = temp.path();
  test::WriteFileBytes(dir / "video0", "not a device"); // opens, but fails the capability query
  EXPECT_FALSE(HasVideoInputDevice(dir));
  EXPECT_TRUE(DirectX9Present(dir));
  EXPECT_FALSE(DirectX9Present(dir / "missing"));
  EXPECT_FALSE(HasVideoInputDevice(dir / "missing"));
}

TEST(SystemQueries, SoundGoesToTheInstalledPlayerAndErrorsAreSwallowed) {
  PlaySoundFile("nothing installed yet.wav"); // no player: silently nothing
  std::vector<std::string> played;
  SetSoundFilePlayer([&](const std::string &f) {
    // Recorded before the throw, so the list shows that bad.wav did reach the player.
    played.push_back(f);
    if (f == "bad.wav")
      throw std::runtime_error("unplayable");
  });
  PlaySoundFile("sound/type.wav");
  PlaySoundFile("bad.wav");
  // The player refers to the local `played`, so it must be removed before the test returns.
  SetSoundFilePlayer(nullptr);
  PlaySoundFile("after.wav");
  EXPECT_EQ(played, (std::vector<std::string>{"sound/type.wav", "bad.wav"}));
}
