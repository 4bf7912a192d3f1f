#pragma once
// AppDir: the folder every program of the suite takes its files from.
//
// It is the folder of the running program (/proc/self/exe), unless the
// environment variable ZARVELIN_APPDIR names another. It is taken once, on the
// first call of InitAppDir or AppDir, and then stays for the life of the
// process, so changing the working folder later changes nothing.
//
// Files are reached as AppPath("data/Client.db"): a relative path with '/'
// separators and the original folder names (Cache, Head, Lang, data, ...).
// Names that come from outside (a peer, the server, a page, a file) never
// choose a path by themselves: SafeFileName reduces them to a bare file name
// that the caller then puts inside its own folder.
//
// Thread: any thread. InitAppDir is normally called once at start-up on the
// UI thread; AppDir and AppPath may be called from any thread afterwards.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zarvelin {

// Name of the environment variable that overrides the program folder.
inline constexpr const char *kAppDirEnv = "ZARVELIN_APPDIR";

// Takes AppDir when it has not been taken yet: ZARVELIN_APPDIR when it is set
// and not empty (made absolute against the current folder), else the folder
// of /proc/self/exe, else (no /proc) the current folder. Later calls do
// nothing.
void InitAppDir();

// The folder, absolute and without a trailing separator. Calls InitAppDir
// when needed.
std::filesystem::path AppDir();

// AppDir joined with `relative`, whose parts are separated by '/'. Empty parts
// and "." are skipped, so AppPath("") is AppDir itself. Throws
// std::invalid_argument for an absolute path, a ".." part or a NUL byte: such
// a path would leave AppDir, and only our own code passes paths here.
std::filesystem::path AppPath(std::string_view relative);

// Reduces a file name from outside to a bare file name: only the part after
// the last '/' or '\\' is kept (peers send Windows paths). The result is
// nullopt when the name holds a NUL byte, or that part is empty, "." or "..", or is
// longer than a file name can be (255 bytes).
std::optional<std::string> SafeFileName(std::string_view name);

// Tests only: makes `dir` the AppDir (taken as given), or with an empty path
// forgets AppDir so the next InitAppDir takes it again.
void SetAppDirForTest(const std::filesystem::path &dir);

} // namespace zarvelin
