/*
 * Does the disk work of a file transfer with POSIX calls: whole-buffer reads and writes at an
 * offset, and moves that either replace the target or take the first free name. One helper opens
 * the files and accepts only regular ones; the object it returns owns the descriptor. Both moves
 * try a rename first and, on EXDEV, make a synced copy beside the target and rename that, so the
 * final name never shows a half-copied file. Small texts are also replaced through a temporary
 * file and a rename.
 */
#include "client/media/file_transfer_io.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace zarvelin {

namespace {

class PosixFile final : public TTransferFile {
public:
  // Takes ownership of an open descriptor; copying is deleted so that it is closed only once.
  explicit PosixFile(int fd) : fd_(fd) {}
  ~PosixFile() override { ::close(fd_); }
  PosixFile(const PosixFile &) = delete;
  PosixFile &operator=(const PosixFile &) = delete;

  std::int64_t ReadAt(std::int64_t offset, std::span<std::uint8_t> out) override {
    std::size_t got = 0;
    // pread may return fewer bytes than asked for, so the loop goes on where it stopped: if 10
    // bytes are wanted and 4 come, the next call asks for 6 at offset + 4.
    while (got < out.size()) {
      const ssize_t n = ::pread(fd_, out.data() + got, out.size() - got, offset + got);
      if (n < 0) {
        if (errno == EINTR) {
          // A signal interrupted the call before a byte was read; the same range is asked for
          // again.
          continue;
        }
        return -1;
      }
      if (n == 0) {
        // End of the file: the count so far is returned as a short read, not as an error.
        break;
      }
      got += static_cast<std::size_t>(n);
    }
    return static_cast<std::int64_t>(got);
  }
  bool WriteAt(std::int64_t offset, std::span<const std::uint8_t> data) override {
    std::size_t put = 0;
    // Repeats after a partial write until every byte is out. On false some of the bytes may be in
    // the file already.
    while (put < data.size()) {
      const ssize_t n = ::pwrite(fd_, data.data() + put, data.size() - put, offset + put);
      if (n < 0) {
        if (errno == EINTR) {
          continue;
        }
        return false;
      }
      put += static_cast<std::size_t>(n);
    }
    return true;
  }
  bool Truncate(std::int64_t size) override { return ::ftruncate(fd_, size) == 0; }
  std::int64_t Size() override {
    struct stat st {};
    return ::fstat(fd_, &st) == 0 ? static_cast<std::int64_t>(st.st_size) : -1;
  }
  bool Sync() override { return ::fsync(fd_) == 0; }

private:
  int fd_;
};

std::unique_ptr<TTransferFile> Open(const std::filesystem::path &path, int flags,
                                    std::string &error) {
  // The mode counts only when the flags hold O_CREAT. O_CLOEXEC keeps the descriptor out of
  // programs that the client starts.
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = std::strerror(errno);
    return nullptr;
  }
  struct stat st {};
  // The test uses the open descriptor and not the path, so the file tested is the file that will
  // be used. A directory or a device is refused.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    error = "not a regular file";
    return nullptr;
  }
  return std::make_unique<PosixFile>(fd);
}

} // namespace

std::unique_ptr<TTransferFile> TFileLayer::OpenRead(const std::filesystem::path &path,
                                                    std::string &error) {
  return Open(path, O_RDONLY, error);
}

std::unique_ptr<TTransferFile> TFileLayer::OpenWrite(const std::filesystem::path &path,
                                                     bool truncate, std::string &error) {
  // A link planted where the file is expected must not send the writes
  // (or the truncation) elsewhere.
  return Open(path, O_RDWR | O_CREAT | O_NOFOLLOW | (truncate ? O_TRUNC : 0), error);
}

std::optional<std::int64_t> TFileLayer::FileSize(const std::filesystem::path &path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(st.st_size);
}

bool TFileLayer::IsDirectory(const std::filesystem::path &path) {
  std::error_code ec;
  // The error_code overload turns a failure into false where the other one would throw.
  return std::filesystem::is_directory(path, ec);
}

bool TFileLayer::CreateDirectories(const std::filesystem::path &path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  // Judged by the outcome: create_directories returns false for a directory that exists already,
  // which counts as success here.
  return IsDirectory(path);
}

int TFileLayer::Rename(const std::filesystem::path &from, const std::filesystem::path &to) {
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int TFileLayer::RenameNoReplace(const std::filesystem::path &from,
                                const std::filesystem::path &to) {
  // The kernel tests for the name and renames in one step, so no other process can create the
  // target in between.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return 0;
  }
  // EINVAL and ENOSYS mean that the flag or the call is not supported. Other values, EEXIST and
  // EXDEV among them, go to the caller, which chooses its next step by them.
  if (errno != EINVAL && errno != ENOSYS) {
    return errno;
  }
  // A file system without the flag: a hard link fails the same way on an
  // existing name.
  if (::link(from.c_str(), to.c_str()) != 0) {
    return errno;
  }
  ::unlink(from.c_str());
  return 0;
}

bool TFileLayer::CopyAndSync(const std::filesystem::path &from, const std::filesystem::path &to) {
  std::string error;
  auto in = OpenRead(from, error);
  if (!in) {
    return false;
  }
  // O_EXCL makes the open fail if anything has that name, so a copy never writes into an existing
  // file.
  auto out = Open(to, O_RDWR | O_CREAT | O_EXCL, error);
  if (!out) {
    return false;
  }
  // One MiB at a time keeps the memory use the same for a file of any size.
  std::vector<std::uint8_t> buffer(1 << 20);
  std::int64_t at = 0;
  for (;;) {
    const std::int64_t n = in->ReadAt(at, buffer);
    if (n < 0) {
      return false;
    }
    if (n == 0) {
      break;
    }
    if (!out->WriteAt(at, std::span<const std::uint8_t>(buffer.data(), n))) {
      return false;
    }
    at += n;
  }
  // The sync is part of the result: callers unlink the source after a successful copy, so the
  // bytes must be on the disk by then.
  return out->Sync();
}

bool TFileLayer::Remove(const std::filesystem::path &path) {
  return ::unlink(path.c_str()) == 0;
}

std::optional<std::string> TFileLayer::ReadSmallText(const std::filesystem::path &path) {
  std::string error;
  auto f = OpenRead(path, error);
  if (!f) {
    return std::nullopt;
  }
  const std::int64_t size = f->Size();
  // A longer file gives nothing rather than a cut text. An empty file gives an empty string, since
  // 0 bytes read equals its size.
  if (size < 0 || size > 4096) {
    return std::nullopt;
  }
  std::string text(static_cast<std::size_t>(size), '\0');
  // The comparison catches a read error (-1) as well as a file that has shrunk since Size.
  if (f->ReadAt(0, std::span(reinterpret_cast<std::uint8_t *>(text.data()), text.size())) != size) {
    return std::nullopt;
  }
  return text;
}

bool TFileLayer::WriteSmallText(const std::filesystem::path &path, const std::string &text) {
  std::filesystem::path temp = path;
  // The temporary file lies in the same directory, so the rename replaces the target in one step
  // and a failed write leaves the old text in place.
  temp += ".new";
  std::string error;
  auto f = OpenWrite(temp, true, error);
  if (!f ||
      !f->WriteAt(0, std::span(reinterpret_cast<const std::uint8_t *>(text.data()), text.size()))) {
    Remove(temp);
    return false;
  }
  f.reset();
  if (Rename(temp, path) != 0) {
    Remove(temp);
    return false;
  }
  return true;
}

TFileLayer &PosixFileLayer() {
  // Made on the first call; C++ guarantees that only one thread initialises a local static.
  static TFileLayer layer;
  return layer;
}

bool MoveFileReplacing(TFileLayer &files, const std::filesystem::path &from,
                       const std::filesystem::path &to) {
  const int err = files.Rename(from, to);
  if (err == 0) {
    return true;
  }
  // Only EXDEV leads to the copy; after any other error both files are as they were.
  if (err != EXDEV) {
    return false;
  }
  std::filesystem::path temp = to;
  temp += ".zarvelin-part";
  files.Remove(temp); // a leftover of an earlier failed try
  // The copy is complete and synced before it takes the target's name, and `from` is removed last,
  // so at each step one whole copy exists.
  if (!files.CopyAndSync(from, temp) || files.Rename(temp, to) != 0) {
    files.Remove(temp);
    return false;
  }
  files.Remove(from);
  return true;
}

std::filesystem::path NumberedName(const std::filesystem::path &path, int n) {
  if (n <= 1) {
    return path;
  }
  // Only the last extension is split off: "a.tar.gz" with n = 2 becomes "a.tar-2.gz".
  return path.parent_path() /
         (path.stem().string() + "-" + std::to_string(n) + path.extension().string());
}

std::optional<std::filesystem::path> MoveFileToFreeName(TFileLayer &files,
                                                        const std::filesystem::path &from,
                                                        const std::filesystem::path &to) {
  // Across file systems the bytes go to a hidden name beside the target
  // first, and that copy takes the free name.
  std::filesystem::path source = from;
  std::filesystem::path copy;
  int n = 1;
  // EEXIST goes on to the next number; the first EXDEV changes the source to a copy and tries the
  // same number again. With "a.sh" and "a-2.sh" taken, the file ends up as "a-3.sh".
  while (n <= kMaxNumberedNames) {
    const std::filesystem::path candidate = NumberedName(to, n);
    const int err = files.RenameNoReplace(source, candidate);
    if (err == 0) {
      // It was the copy that moved, so the original is still there and goes now.
      if (!copy.empty()) {
        files.Remove(from);
      }
      return candidate;
    }
    if (err == EEXIST) {
      ++n;
      continue;
    }
    // EXDEV with a copy already beside the target cannot be cured by copying again.
    if (err != EXDEV || !copy.empty()) {
      break;
    }
    copy = to.parent_path() / ("." + to.filename().string() + ".zarvelin-part");
    files.Remove(copy); // a leftover of an earlier failed try
    if (!files.CopyAndSync(from, copy)) {
      break;
    }
    source = copy; // the same name again, now from the copy
  }
  if (!copy.empty()) {
    files.Remove(copy);
  }
  return std::nullopt;
}

} // namespace zarvelin
