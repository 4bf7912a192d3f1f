#pragma once
// Saves offscreen pictures of windows among the test artifacts
// ($ZARVELIN_TEST_ARTIFACTS, else the build's test-artifacts folder).
#include <QWidget>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace zarvelin::testing {

inline bool SaveWindowPicture(QWidget &window, const std::string &name) {
  std::filesystem::path dir;
  if (const char *env = std::getenv("ZARVELIN_TEST_ARTIFACTS"); env != nullptr && *env != '\0') {
    dir = env;
  } else {
#ifdef ZARVELIN_TEST_ARTIFACTS_DIR
    dir = ZARVELIN_TEST_ARTIFACTS_DIR;
#else
    dir = std::filesystem::temp_directory_path() / "zarvelin-test-artifacts";
#endif
  }
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  return window.grab().save(QString::fromStdString((dir / (name + ".png")).string()), "PNG");
}

} // namespace zarvelin::testing
