/*
 * Downloads a shared library over HTTP and puts it in place only if its SHA-256 is the configured
 * one. QuilletCodecFetch starts one worker when its source is usable; the worker first tries to
 * load the library and, if that fails, runs FetchCodecLibrary, which writes the body to a
 * temporary file, hashes it as it arrives and renames it last. The owner and the worker share the
 * cancel flag, which is atomic, and the result, which is guarded by a mutex. Stop or Wait must
 * join the worker before the object goes, and the destructor sees to that.
 */
#include "controls/quillet/quillet_codec_fetch.h"

#include <nettle/sha2.h>

#include <QDebug>

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "shared/base/hex_text.h"
#include "shared/base/ini_file.h"
#include "shared/media/xvid_codec.h"
#include "shared/media/xvid_library.h"

namespace zarvelin::quillet {

namespace {

std::string Trimmed(const std::string &s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) {
    return {};
  }
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// The configured digest's 32 bytes, or nothing.
std::optional<std::string> DigestBytes(const std::string &hex) {
  // SHA256_DIGEST_SIZE is 32, so a text of any length but 64 characters is refused before its
  // digits are looked at.
  if (hex.size() != 2 * SHA256_DIGEST_SIZE) {
    return std::nullopt;
  }
  return HexToBytes(hex);
}

// One write may take fewer bytes than it was given, so the loop goes on from where it stopped: if
// 4096 of 16384 bytes are taken, data moves on by 4096 and size drops to 12288. A write broken off
// by a signal is tried again.
bool WriteAll(int fd, const std::uint8_t *data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// The rename survives a crash only once the folder's entry is on disk too.
void SyncFolder(const std::filesystem::path &folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

bool LibraryLoads(const std::filesystem::path &libFolder) {
  return BindXvidLibrary(kXvidLibraryFile, TZarvelinXVIDClass::kVersion, libFolder.string()) !=
         nullptr;
}

} // namespace

bool CodecSource::Usable() const {
  return IsHttpAddress(url) && DigestBytes(sha256).has_value();
}

CodecSource ReadCodecSource(const std::filesystem::path &iniFile) {
  IniFile ini(iniFile);
  CodecSource s;
  s.url = Trimmed(ini.ReadString("Quillet", "CodecUrl", ""));
  // Trimming matters here: one trailing blank would make the digest 65 characters long, and
  // DigestBytes would refuse it.
  s.sha256 = Trimmed(ini.ReadString("Quillet", "CodecSha256", ""));
  return s;
}

std::filesystem::path CodecTempFile(const std::filesystem::path &libFolder) {
  // The file lies in the target's own folder because rename cannot move a file to another file
  // system.
  return libFolder / (std::string("temp") + kXvidLibraryFile);
}

std::filesystem::path CodecLibraryFile(const std::filesystem::path &libFolder) {
  return libFolder / kXvidLibraryFile;
}

CodecFetchResult FetchCodecLibrary(const CodecSource &source,
                                   const std::filesystem::path &libFolder,
                                   const HttpDownloadOptions &options) {
  const std::optional<std::string> expected = DigestBytes(source.sha256);
  if (!IsHttpAddress(source.url) || !expected) {
    return CodecFetchResult::NotWanted;
  }
  const std::filesystem::path temp = CodecTempFile(libFolder);
  // A temporary file left by an earlier run goes first; unlink removes a
  // link itself, never what it points to, and O_EXCL then refuses anything
  // that appears in its place meanwhile.
  ::unlink(temp.c_str());
  const int fd =
      ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0) {
    qDebug() << "codec download: cannot create" << temp.c_str();
    return CodecFetchResult::FileError;
  }
  sha256_ctx ctx;
  sha256_init(&ctx);
  // -1 means that no length was announced; the check for a short body is then skipped.
  std::int64_t announced = -1;
  std::int64_t received = 0;
  bool writeFailed = false;
  HttpDownloadCallbacks callbacks;
  callbacks.Started = [&announced](std::int64_t length) { announced = length; };
  callbacks.Body = [&](const std::uint8_t *data, std::size_t size) {
    received += static_cast<std::int64_t>(size);
    // The limit is tested before the write, so the block that crosses it is neither stored nor
    // hashed. A body of exactly 67108864 bytes still passes.
    if (received > kCodecSizeLimit) {
      return false;
    }
    if (!WriteAll(fd, data, size)) {
      // Returning false also ends a body that is too long, so this flag is what later tells a disk
      // error from a failed transfer.
      writeFailed = true;
      return false;
    }
    sha256_update(&ctx, size, data);
    return true;
  };
  const HttpDownloadResult got = HttpDownload(source.url, callbacks, options);
  std::array<std::uint8_t, SHA256_DIGEST_SIZE> digest{};
  sha256_digest(&ctx, digest.size(), digest.data());

  CodecFetchResult result = CodecFetchResult::Installed;
  // The order decides which cause is reported. A cancel or a failed write also breaks off the
  // transfer, so both are tested before got.Ok; otherwise they would be reported as
  // TransferFailed.
  if (options.Cancel != nullptr && options.Cancel->load()) {
    result = CodecFetchResult::Cancelled;
  } else if (writeFailed || ::fsync(fd) != 0) {
    result = CodecFetchResult::FileError;
  } else if (!got.Ok || (announced >= 0 && received != announced)) {
    qDebug() << "codec download failed:" << got.Error.c_str();
    result = CodecFetchResult::TransferFailed;
  } else if (std::string_view(reinterpret_cast<const char *>(digest.data()), digest.size()) !=
             *expected) {
    qDebug() << "codec download: the digest is not the configured one";
    result = CodecFetchResult::DigestMismatch;
  }
  // Closing can still report a write error, which must prevent the rename. An earlier failure
  // keeps its own result.
  if (::close(fd) != 0 && result == CodecFetchResult::Installed) {
    result = CodecFetchResult::FileError;
  }
  if (result == CodecFetchResult::Installed) {
    if (::rename(temp.c_str(), CodecLibraryFile(libFolder).c_str()) != 0) {
      result = CodecFetchResult::FileError;
    } else {
      SyncFolder(libFolder);
    }
  }
  if (result != CodecFetchResult::Installed) {
    ::unlink(temp.c_str());
  }
  return result;
}

QuilletCodecFetch::QuilletCodecFetch(CodecSource source, std::filesystem::path libFolder,
                                     Probe probe)
    : source_(std::move(source)), libFolder_(std::move(libFolder)), probe_(std::move(probe)) {
  if (!source_.Usable()) {
    return;
  }
  // Set before the thread starts and not changed afterwards, which is why Result can read it
  // without the lock.
  started_ = true;
  worker_ = std::thread([this] { Run(); });
}

QuilletCodecFetch::~QuilletCodecFetch() {
  Stop();
}

void QuilletCodecFetch::Stop() {
  // The flag has to be set before the join, or Wait would last until the whole transfer had ended
  // by itself.
  cancel_.store(true);
  Wait();
}

void QuilletCodecFetch::Wait() {
  if (worker_.joinable()) {
    worker_.join();
  }
}

std::optional<CodecFetchResult> QuilletCodecFetch::Result() const {
  if (!started_) {
    return CodecFetchResult::NotWanted;
  }
  std::lock_guard lock(mu_);
  return result_;
}

void QuilletCodecFetch::Run() {
  // This stays the result when the library loads, and also when Stop comes during the probe,
  // before any download has begun.
  CodecFetchResult result = CodecFetchResult::NotWanted;
  try {
    const bool loads = probe_ ? probe_() : LibraryLoads(libFolder_);
    if (!loads && !cancel_.load()) {
      HttpDownloadOptions options;
      options.Cancel = &cancel_;
      result = FetchCodecLibrary(source_, libFolder_, options);
    }
  } catch (...) {
    // Every error of the download is swallowed: video stays unavailable.
    result = CodecFetchResult::FileError;
  }
  // The lock is held only to store the result, so Result never waits for the probe or the
  // download.
  std::lock_guard lock(mu_);
  result_ = result;
}

} // namespace zarvelin::quillet
