/*
 * Finds the program folder once, keeps it behind a mutex and builds checked paths below it.
 * InitAppDir fills the shared value while it is empty; AppDir and, through it, AppPath start from
 * that value. SafeFileName touches no shared state and only cuts a name down.
 */
#include "shared/base/app_dir.h"

#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <system_error>

namespace zarvelin {

namespace {

std::mutex &AppDirMutex() {
  static std::mutex mu;
  return mu;
}

// Guarded by AppDirMutex(); empty until taken.
std::filesystem::path &AppDirValue() {
  static std::filesystem::path dir;
  return dir;
}

// Uses the error_code overloads so that a failed lookup moves on to the next source instead of
// throwing; the last resort is "/".
std::filesystem::path TakeAppDir() {
  std::error_code ec;
  if (const char *env = std::getenv(kAppDirEnv); env != nullptr && *env != '\0') {
    std::filesystem::path dir = std::filesystem::absolute(env, ec);
    if (!ec) {
      return dir.lexically_normal();
    }
  }
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec && exe.has_parent_path()) {
    return exe.parent_path().lexically_normal();
  }
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  return ec ? std::filesystem::path("/") : cwd.lexically_normal();
}

// "a/b/" and "a/b" both become "a/b"; "/" stays "/".
std::filesystem::path WithoutTrailingSeparator(std::filesystem::path dir) {
  std::string s = dir.string();
  while (s.size() > 1 && s.back() == '/') {
    s.pop_back();
  }
  return s;
}

} // namespace

void InitAppDir() {
  std::lock_guard lock(AppDirMutex());
  if (AppDirValue().empty()) {
    AppDirValue() = WithoutTrailingSeparator(TakeAppDir());
  }
}

std::filesystem::path AppDir() {
  InitAppDir();
  // Locked only after InitAppDir has returned, because it takes the same mutex, which is not
  // recursive. The caller gets a copy.
  std::lock_guard lock(AppDirMutex());
  return AppDirValue();
}

std::filesystem::path AppPath(std::string_view relative) {
  if (relative.find('\0') != std::string_view::npos) {
    throw std::invalid_argument("AppPath: path contains a NUL byte");
  }
  if (!relative.empty() && relative.front() == '/') {
    throw std::invalid_argument("AppPath: absolute path: " + std::string(relative));
  }
  std::filesystem::path result = AppDir();
  std::size_t pos = 0;
  // Less-or-equal lets an empty path or a trailing '/' yield one last empty part, which is
  // skipped. "data//a.db" gives "data", "" and "a.db"; then pos is past the size and the loop
  // ends.
  while (pos <= relative.size()) {
    std::size_t end = relative.find('/', pos);
    if (end == std::string_view::npos) {
      end = relative.size();
    }
    std::string_view part = relative.substr(pos, end - pos);
    if (part == "..") {
      throw std::invalid_argument("AppPath: '..' in path: " + std::string(relative));
    }
    if (!part.empty() && part != ".") {
      result /= std::string(part);
    }
    pos = end + 1;
  }
  return result;
}

std::optional<std::string> SafeFileName(std::string_view name) {
  constexpr std::size_t kMaxFileName = 255;
  if (name.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  std::size_t cut = name.find_last_of("/\\");
  // "C:\tmp\a.txt" leaves "a.txt", while "tmp/" leaves an empty part and is refused below.
  std::string_view base = cut == std::string_view::npos ? name : name.substr(cut + 1);
  if (base.empty() || base == "." || base == ".." || base.size() > kMaxFileName) {
    return std::nullopt;
  }
  return std::string(base);
}

void SetAppDirForTest(const std::filesystem::path &dir) {
  std::lock_guard lock(AppDirMutex());
  AppDirValue() = dir.empty() ? dir : WithoutTrailingSeparator(dir);
}

} // namespace zarvelin
