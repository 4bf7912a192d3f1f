/*
 * A TempDir creates its folder on construction and deletes it with all contents on destruction, so
 * paths built from it are good only while it lives.
 */
#pragma once
// Test helpers for files: a private temporary folder removed at the end of
// the test, and whole-file reads and writes of raw bytes.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zarvelin::test {

class TempDir {
public:
  explicit TempDir(std::string_view prefix = "zarvelin") {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    // mkdtemp overwrites the six X's in place, so tmpl must be writable and afterwards holds the
    // real folder name.
    if (::mkdtemp(tmpl.data()) == nullptr) {
      throw std::runtime_error("mkdtemp failed for " + tmpl);
    }
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload reports a failed removal without throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
  }
  // A copy's destructor would remove the folder while the other object still uses it.
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;

  const std::filesystem::path &path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path &sub) const { return path_ / sub; }

private:
  std::filesystem::path path_;
};

inline void WriteFileBytes(const std::filesystem::path &p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A file that can't be opened gives an empty string, just as an empty file does.
inline std::string ReadFileBytes(const std::filesystem::path &p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

} // namespace zarvelin::test
