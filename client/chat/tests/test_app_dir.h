#pragma once
// The AppDir of this build, where the bundled pictures are drawn.
#include <QString>

namespace zarvelin {

inline QString TestAppDir() {
  return QString::fromLocal8Bit(ZARVELIN_BUILD_APPDIR);
}

} // namespace zarvelin
