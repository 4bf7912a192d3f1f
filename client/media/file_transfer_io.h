#pragma once
// The file layer of the file transfer: positional reads and writes on an
// open file, truncation, fsync, rename, copy and unlink. The engine and the
// mover reach the disk only through it, so tests can make a step fail (a
// rename across file systems, a full disk) without a special file system.
//
// Thread: a TTransferFile belongs to one thread at a time (the UI thread
// while the transfer runs, the mover thread afterwards); TFileLayer is
// free of state and callable from any thread.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace zarvelin {

class TTransferFile {
public:
  virtual ~TTransferFile() = default;
  // Bytes read at `offset` (fewer at the end of the file); -1 on an error.
  virtual std::int64_t ReadAt(std::int64_t offset, std::span<std::uint8_t> out) = 0;
  // Writes every byte of `data` at `offset`.
  virtual bool WriteAt(std::int64_t offset, std::span<const std::uint8_t> data) = 0;
  virtual bool Truncate(std::int64_t size) = 0;
  virtual std::int64_t Size() = 0; // -1 on an error
  virtual bool Sync() = 0;
};

class TFileLayer {
public:
  virtual ~TFileLayer() = default;
  // nullptr with `error` set when the file cannot be opened.
  virtual std::unique_ptr<TTransferFile> OpenRead(const std::filesystem::path &path,
                                                  std::string &error);
  // Opens for reading and writing, creating the file (mode 0600) when it is
  // missing; `truncate` empties it. A symbolic link there is not followed
  // (the open fails).
  virtual std::unique_ptr<TTransferFile> OpenWrite(const std::filesystem::path &path, bool truncate,
                                                   std::string &error);
  // The size of a regular file; nothing when there is none (a symbolic
  // link is none).
  virtual std::optional<std::int64_t> FileSize(const std::filesystem::path &path);
  virtual bool IsDirectory(const std::filesystem::path &path);
  virtual bool CreateDirectories(const std::filesystem::path &path);
  // rename(2): 0 or the errno value.
  virtual int Rename(const std::filesystem::path &from, const std::filesystem::path &to);
  // A rename that never replaces `to` (EEXIST when it exists, a link of
  // any kind included): 0 or the errno value.
  virtual int RenameNoReplace(const std::filesystem::path &from, const std::filesystem::path &to);
  // Copies the bytes of `from` into a new file `to` and fsyncs it.
  virtual bool CopyAndSync(const std::filesystem::path &from, const std::filesystem::path &to);
  virtual bool Remove(const std::filesystem::path &path);
  virtual std::optional<std::string> ReadSmallText(const std::filesystem::path &path);
  // Replaces the file's content (temporary file and rename).
  virtual bool WriteSmallText(const std::filesystem::path &path, const std::string &text);
};

// The process's one plain file layer.
TFileLayer &PosixFileLayer();

// Moves `from` to `to`, replacing `to`: a rename, or across file systems
// (EXDEV) a copy to a temporary name beside `to`, fsync, a rename over `to`
// and the unlink of `from`. Nothing is left behind on a failure; `to` is
// never touched unless the move succeeds.
bool MoveFileReplacing(TFileLayer &files, const std::filesystem::path &from,
                       const std::filesystem::path &to);

// The names tried for a target that must not replace anything.
inline constexpr int kMaxNumberedNames = 9999;

// `path` for n = 1, else its stem + "-" + n + its extension ("a.sh",
// "a-2.sh", "a-3.sh").
std::filesystem::path NumberedName(const std::filesystem::path &path, int n);

// Moves `from` to the first of `to`, `to`'s NumberedName 2, 3, ... that does
// not exist, never replacing a file; across file systems through a copy
// beside the target. The name taken, or nothing (then `from` stays and
// nothing is left beside the target).
std::optional<std::filesystem::path> MoveFileToFreeName(TFileLayer &files,
                                                        const std::filesystem::path &from,
                                                        const std::filesystem::path &to);

} // namespace zarvelin
