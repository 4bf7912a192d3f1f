/*
 * Checks how the program's folder is chosen and how paths below it are built. The folder is fixed
 * at its first use or by InitAppDir, so tests set the environment variable first and forget the
 * folder before trying another value. AppPath throws on a path that could leave the folder, while
 * SafeFileName returns nothing for a name it cannot use.
 */
#include "shared/base/app_dir.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <stdexcept>
#include <unistd.h>

using namespace zarvelin;
namespace fs = std::filesystem;

namespace {

// Every test starts and ends with AppDir forgotten and ZARVELIN_APPDIR unset,
// so the order of the tests does not matter.
class AppDirTest : public ::testing::Test {
protected:
  void SetUp() override {
    unsetenv(kAppDirEnv);
    SetAppDirForTest({});
  }
  void TearDown() override {
    unsetenv(kAppDirEnv);
    SetAppDirForTest({});
  }
};

} // namespace

TEST_F(AppDirTest, DefaultsToTheFolderOfTheRunningProgram) {
  // On Linux this link names the running executable, so the expected folder does not depend on the
  // working directory.
  fs::path exe = fs::read_symlink("/proc/self/exe");
  EXPECT_EQ(AppDir(), exe.parent_path());
  EXPECT_TRUE(AppDir().is_absolute());
}

TEST_F(AppDirTest, EnvironmentOverridesAndIsTakenOnce) {
  setenv(kAppDirEnv, "/opt/zarvelin/", 1);
  InitAppDir();
  // The trailing slash must be gone: as fs::path values, "/opt/zarvelin/" and "/opt/zarvelin"
  // compare unequal.
  EXPECT_EQ(AppDir(), fs::path("/opt/zarvelin"));
  // Taken once: a later change of the environment does not move it.
  setenv(kAppDirEnv, "/elsewhere", 1);
  InitAppDir();
  EXPECT_EQ(AppDir(), fs::path("/opt/zarvelin"));
}

TEST_F(AppDirTest, RelativeOverrideIsMadeAbsoluteAtStart) {
  setenv(kAppDirEnv, "some/dir", 1);
  // No InitAppDir call comes first here; AppDir itself takes the variable on first use and
  // resolves it against the current folder.
  EXPECT_EQ(AppDir(), fs::current_path() / "some/dir");
  // An empty variable counts as unset.
  SetAppDirForTest({});
  setenv(kAppDirEnv, "", 1);
  EXPECT_EQ(AppDir(), fs::read_symlink("/proc/self/exe").parent_path());
}

TEST_F(AppDirTest, AppPathJoinsRelativePaths) {
  SetAppDirForTest("/app");
  struct Case {
    const char *relative;
    const char *want;
  } cases[] = {
      {"data/Client.db", "/app/data/Client.db"},
      {"Cache", "/app/Cache"},
      {"./Lang//zh.lng", "/app/Lang/zh.lng"},
      {"Head/", "/app/Head"},
      {"", "/app"},
      {"a..b/..c", "/app/a..b/..c"}, // dots inside a name are no parent step
  };
  // fs::path compares element by element, so "/app/Head/" would not equal "/app/Head", nor
  // "/app/./Lang" equal "/app/Lang".
  for (const auto &c : cases) {
    EXPECT_EQ(AppPath(c.relative), fs::path(c.want)) << c.relative;
  }
}

TEST_F(AppDirTest, AppPathRefusesPathsLeavingAppDir) {
  SetAppDirForTest("/app");
  // "data/.." would only lead back to /app, yet it is refused too. The explicit length 3 keeps the
  // NUL inside the last text.
  for (std::string_view bad :
       {std::string_view("/etc/passwd"), std::string_view("../x"), std::string_view("data/../../x"),
        std::string_view("data/.."), std::string_view(".."), std::string_view("a\0b", 3)}) {
    EXPECT_THROW(AppPath(bad), std::invalid_argument) << bad;
  }
}

TEST(SafeFileName, ReducesOutsideNamesToABareName) {
  // Both slash kinds separate folders, and only the part after the last one counts. A NUL refuses
  // the whole text, even in a folder part that would be cut off.
  struct Case {
    std::string_view in;
    std::optional<std::string> want;
  } cases[] = {
      {"photo.jpg", "photo.jpg"},
      {"C:\\Documents\\photo.jpg", "photo.jpg"},
      {"../../etc/passwd", "passwd"},
      {"/abs/name.txt", "name.txt"},
      {"..\\..\\boot.ini", "boot.ini"},
      {"照片 1.bmp", "照片 1.bmp"},
      {"..hidden", "..hidden"},
      {"", std::nullopt},
      {"dir/", std::nullopt},
      {"dir\\", std::nullopt},
      {"..", std::nullopt},
      {"a/..", std::nullopt},
      {".", std::nullopt},
      {std::string_view("a\0.txt", 6), std::nullopt},
      {std::string_view("x\0/b.txt", 8), std::nullopt},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(SafeFileName(c.in), c.want) << c.in;
  }
  // 255 bytes is the usual Linux limit for one file name; a longer name is refused, not shortened.
  EXPECT_EQ(SafeFileName(std::string(255, 'a')), std::string(255, 'a'));
  EXPECT_EQ(SafeFileName(std::string(256, 'a')), std::nullopt);
}
