#pragma once
// HttpDownload: one HTTP or HTTPS GET through libcurl, the body handed to a
// sink as it arrives.
//
// Rules every download of the suite keeps: only http and https addresses
// (also after a redirect; anything else fetches nothing), at most five
// redirects, TLS verified against the system's trusted roots, and a status
// of 400 or above fails without a byte of its body reaching the sink.
//
// Thread: blocking; call it from a worker thread, never from the UI thread.
// The callbacks run on the calling thread.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace zarvelin {

struct HttpDownloadCallbacks {
  // The final response's headers have arrived; `length` is the announced
  // body length, or -1 when none was announced.
  std::function<void(std::int64_t length)> Started;
  // Bytes received so far; false aborts the transfer.
  std::function<bool(std::int64_t received)> Progress;
  // A piece of the body; false aborts the transfer.
  std::function<bool(const std::uint8_t *data, std::size_t size)> Body;
};

struct HttpDownloadResult {
  bool Ok = false;
  bool Aborted = false; // a callback said stop
  long Status = 0;      // the final HTTP status, 0 when none arrived
  std::string Error;    // why it failed, for the debug log
};

struct HttpDownloadOptions {
  long ConnectTimeoutMs = 15000;
  // No byte for this long ends the transfer; 0 waits without limit.
  long StallTimeoutMs = 60000;
  // Tests point this at their own roots; empty: the system's.
  std::string CaFile;
  // Set (by another thread) ends the transfer at its next progress step,
  // also while it is still connecting or waiting for the headers.
  const std::atomic<bool> *Cancel = nullptr;
};

// True for an address whose scheme is http or https (any case).
bool IsHttpAddress(const std::string &url);

HttpDownloadResult HttpDownload(const std::string &url, const HttpDownloadCallbacks &callbacks,
                                const HttpDownloadOptions &options = {});

// The body into `file` (created or emptied first); on any failure the file
// is removed, so an error page never lands on disk.
HttpDownloadResult HttpDownloadToFile(const std::string &url, const std::filesystem::path &file,
                                      HttpDownloadCallbacks callbacks = {},
                                      const HttpDownloadOptions &options = {});

// A small body into memory; more than `limit` bytes fails.
HttpDownloadResult HttpDownloadText(const std::string &url, std::size_t limit, std::string *body,
                                    const HttpDownloadOptions &options = {});

} // namespace zarvelin
