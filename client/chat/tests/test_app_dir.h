#pragma once
// The AppDir of this build, where the bundled pictures are drawn: taken from
// ZARVELIN_TEST_APPDIR when the test runner sets it, else from the build.
#include <QString>
#include <cstdlib>

namespace zarvelin {

inline QString TestAppDir() {
  const char *dir = std::getenv("ZARVELIN_TEST_APPDIR");
  if (dir != nullptr && *dir != '\0') {
    return QString::fromLocal8Bit(dir);
  }
  return QString::fromLocal8Bit(ZARVELIN_BUILD_APPDIR);
}

} // namespace zarvelin
