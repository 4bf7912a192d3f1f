#pragma once
// Where tests save pictures of their windows: $ZARVELIN_TEST_ARTIFACTS when
// set and not empty, else the build's folder the test program is given in
// ZARVELIN_TEST_ARTIFACTS_DIR. The folder is made when missing.
#include <cstdlib>
#include <filesystem>

namespace zarvelin::test {

inline std::filesystem::path ArtifactsDir() {
  std::filesystem::path out;
  if (const char *env = std::getenv("ZARVELIN_TEST_ARTIFACTS"); env != nullptr && *env != '\0') {
    out = env;
  } else {
    out = ZARVELIN_TEST_ARTIFACTS_DIR;
  }
  std::filesystem::create_directories(out);
  return out;
}

} // namespace zarvelin::test
