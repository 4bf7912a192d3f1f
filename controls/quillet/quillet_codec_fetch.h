#pragma once
// The codec library's download: when the XviD library cannot be loaded and
// Quillet.ini [Quillet] names where to get it (CodecUrl, http or https) and
// what it must be (CodecSha256, 64 hex digits), a worker thread fetches it
// into the per-user lib/ folder.
//
// The body goes into lib/ + "temp" + the library's name, created new (never
// through a link someone left there) with mode 0600, and its SHA-256 is
// taken on the way. A failed transfer (an HTTP error, a body shorter than
// announced, a cancel) or a digest that is not the configured one deletes
// the file; a matching one is flushed to disk and renamed over
// lib/libxvidcore.so.4 in one step, so the codec never sees half a library.
// The codec wrapper does not remember failed loads: the next session that
// opens a codec finds the library.
//
// Thread: QuilletCodecFetch is made and stopped on the hub's thread; the
// probe and the transfer run on its own worker thread. FetchCodecLibrary
// blocks its caller.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "shared/platform/http_download.h"

namespace zarvelin::quillet {

// What Quillet.ini says about the codec's download.
struct CodecSource {
  std::string url;    // CodecUrl, trimmed
  std::string sha256; // CodecSha256, trimmed
  // Both set, the address http or https and the digest 64 hex digits.
  bool Usable() const;
};
CodecSource ReadCodecSource(const std::filesystem::path &iniFile);

enum class CodecFetchResult {
  Installed,      // the checked library is in place
  NotWanted,      // the library loads, or no usable source: nothing fetched
  TransferFailed, // HTTP error, short body, too long, connection error
  DigestMismatch, // the body is not the configured library
  FileError,      // the temporary file could not be made, written or moved
  Cancelled,      // the module stopped meanwhile
};

// The temporary file beside the library in `libFolder`.
std::filesystem::path CodecTempFile(const std::filesystem::path &libFolder);
// Where the library is put: `libFolder` / libxvidcore.so.4.
std::filesystem::path CodecLibraryFile(const std::filesystem::path &libFolder);

// Bodies longer than this are no codec library: the transfer stops.
inline constexpr std::int64_t kCodecSizeLimit = 64 * 1024 * 1024;

// The download itself, on the calling thread. Leaves no temporary file
// behind whatever the outcome.
CodecFetchResult FetchCodecLibrary(const CodecSource &source,
                                   const std::filesystem::path &libFolder,
                                   const HttpDownloadOptions &options = {});

class QuilletCodecFetch {
public:
  // True when the codec library can be loaded now.
  using Probe = std::function<bool()>;

  // Starts the worker only when `source` is usable; the worker runs the
  // probe (null: a load of the library with `libFolder` searched first) and
  // downloads when it fails.
  QuilletCodecFetch(CodecSource source, std::filesystem::path libFolder, Probe probe = {});
  // Stop().
  ~QuilletCodecFetch();
  QuilletCodecFetch(const QuilletCodecFetch &) = delete;
  QuilletCodecFetch &operator=(const QuilletCodecFetch &) = delete;

  // A worker was started.
  bool Started() const { return started_; }
  // Cancels a transfer in progress and joins the worker. Idempotent.
  void Stop();
  // Joins the worker without cancelling it (tests).
  void Wait();
  // The worker's outcome once it has ended; NotWanted when none was started.
  std::optional<CodecFetchResult> Result() const;

private:
  void Run();

  CodecSource source_;
  std::filesystem::path libFolder_;
  Probe probe_;
  bool started_ = false;
  std::atomic<bool> cancel_{false};
  mutable std::mutex mu_;
  std::optional<CodecFetchResult> result_;
  std::thread worker_;
};

} // namespace zarvelin::quillet
