/*
 * Downloads over HTTP or HTTPS with one libcurl handle per call, handing the data to the caller's
 * callbacks. HttpDownload does the transfer: OnHeader announces the final response, OnBody passes
 * on its data, and OnProgress checks for cancelling; they share a Transfer on the caller's stack.
 * The file and text variants wrap it by supplying their own Body callback, and both discard
 * partial output on failure.
 */
#include "shared/platform/http_download.h"
#include "shared/platform/curl_global.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <memory>

namespace zarvelin {

namespace {

constexpr long kMaxRedirects = 5;

bool StartsWithNoCase(const std::string &text, const char *prefix) {
  const std::size_t n = std::char_traits<char>::length(prefix);
  if (text.size() < n) {
    return false;
  }
  // The casts matter because tolower is undefined for negative char values other than EOF.
  return std::equal(prefix, prefix + n, text.begin(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) ==
           std::tolower(static_cast<unsigned char>(b));
  });
}

struct Transfer {
  CURL *curl = nullptr;
  const HttpDownloadCallbacks *callbacks = nullptr;
  const std::atomic<bool> *cancel = nullptr;
  // Set by OnHeader when the final response begins; it holds back Progress calls until then and is
  // part of the success test at the end.
  bool started = false;
  // Records that a callback or the cancel flag stopped the transfer, which libcurl's result code
  // alone does not tell apart clearly.
  bool aborted = false;
};

// Called once per header line; the blank line ends a response's headers. A
// redirect's headers are followed by the next response's, so only a final
// (non-3xx) response starts the transfer.
std::size_t OnHeader(char *data, std::size_t size, std::size_t count, void *user) {
  auto *t = static_cast<Transfer *>(user);
  const std::size_t n = size * count;
  const bool blank = (n == 2 && data[0] == '\r' && data[1] == '\n') || (n == 1 && data[0] == '\n');
  if (!blank || t->started) {
    return n;
  }
  long status = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
  // For a 302 followed by a 200, the first blank line returns here and the second one starts the
  // transfer.
  if (status >= 300 && status < 400) {
    return n;
  }
  if (status >= 400) {
    return n; // FAILONERROR ends it before any body
  }
  t->started = true;
  curl_off_t length = -1;
  curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  if (t->callbacks->Started) {
    // An unknown length and a length of 0 both reach the caller as -1.
    t->callbacks->Started(length > 0 ? static_cast<std::int64_t>(length) : -1);
  }
  return n;
}

std::size_t OnBody(char *data, std::size_t size, std::size_t count, void *user) {
  auto *t = static_cast<Transfer *>(user);
  const std::size_t n = size * count;
  if (t->callbacks->Body && !t->callbacks->Body(reinterpret_cast<const std::uint8_t *>(data), n)) {
    t->aborted = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return n;
}

int OnProgress(void *user, curl_off_t /*dltotal*/, curl_off_t dlnow, curl_off_t /*ultotal*/,
               curl_off_t /*ulnow*/) {
  auto *t = static_cast<Transfer *>(user);
  // Checked before the started test, so cancelling also works while connecting or following
  // redirects.
  if (t->cancel != nullptr && t->cancel->load()) {
    t->aborted = true;
    return 1;
  }
  if (t->started && t->callbacks->Progress &&
      !t->callbacks->Progress(static_cast<std::int64_t>(dlnow))) {
    t->aborted = true;
    return 1;
  }
  return 0;
}

} // namespace

bool IsHttpAddress(const std::string &url) {
  return StartsWithNoCase(url, "http://") || StartsWithNoCase(url, "https://");
}

HttpDownloadResult HttpDownload(const std::string &url, const HttpDownloadCallbacks &callbacks,
                                const HttpDownloadOptions &options) {
  HttpDownloadResult result;
  if (!IsHttpAddress(url)) {
    result.Error = "not an http or https address";
    return result;
  }
  CurlGlobalInit();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) {
    result.Error = "curl_easy_init failed";
    return result;
  }
  Transfer t;
  t.curl = curl.get();
  t.callbacks = &callbacks;
  t.cancel = options.Cancel;
  CURL *c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Limits redirects too, so a server cannot send the transfer on to another scheme such as file
  // or ftp.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.CaFile.empty()) {
    curl_easy_setopt(c, CURLOPT_CAINFO, options.CaFile.c_str());
  }
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, options.ConnectTimeoutMs);
  if (options.StallTimeoutMs > 0) {
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // libcurl takes whole seconds, so the value is rounded down but kept at 1 or more: 2500 ms
    // gives 2 and 500 ms gives 1. Zero or less leaves the stall check off.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, std::max(1L, options.StallTimeoutMs / 1000));
  }
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  // Without this libcurl would not call OnProgress, and neither Cancel nor Progress would work.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);

  const CURLcode code = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &result.Status);
  result.Aborted = t.aborted;
  if (code != CURLE_OK) {
    // The error buffer holds details of this transfer; the general text for the code is used when
    // libcurl left it empty.
    result.Error = error[0] != '\0' ? error : curl_easy_strerror(code);
    return result;
  }
  // A 3xx response without a Location header ends with CURLE_OK but never sets started, so it is
  // reported as an error here.
  if (result.Status >= 400 || !t.started) {
    result.Error = "HTTP status " + std::to_string(result.Status);
    return result;
  }
  result.Ok = true;
  return result;
}

HttpDownloadResult HttpDownloadToFile(const std::string &url, const std::filesystem::path &file,
                                      HttpDownloadCallbacks callbacks,
                                      const HttpDownloadOptions &options) {
  HttpDownloadResult result;
  // Checked before the file is opened, because opening truncates it; a refused address leaves an
  // existing file untouched.
  if (!IsHttpAddress(url)) {
    result.Error = "not an http or https address";
    return result;
  }
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out) {
      result.Error = "cannot write " + file.string();
      return result;
    }
    // Replaces any Body the caller set. A failed write returns false, which stops the transfer at
    // once.
    callbacks.Body = [&out](const std::uint8_t *data, std::size_t size) {
      out.write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(size));
      return static_cast<bool>(out);
    };
    result = HttpDownload(url, callbacks, options);
    // Closing flushes the last buffered bytes, so the stream is tested again afterwards; a full
    // disk may show only here.
    out.close();
    if (result.Ok && !out) {
      result.Ok = false;
      result.Error = "write to " + file.string() + " failed";
    }
  }
  // Runs after the inner block, when the stream is closed, and removes whatever part was written.
  // The error code overload keeps a failed removal from throwing.
  if (!result.Ok) {
    std::error_code ec;
    std::filesystem::remove(file, ec);
  }
  return result;
}

HttpDownloadResult HttpDownloadText(const std::string &url, std::size_t limit, std::string *body,
                                    const HttpDownloadOptions &options) {
  body->clear();
  HttpDownloadCallbacks callbacks;
  callbacks.Body = [body, limit](const std::uint8_t *data, std::size_t size) {
    // Refuses the block that would pass the limit: with limit 100 and 90 bytes held, 10 more fit
    // and 11 end the transfer.
    if (body->size() + size > limit) {
      return false;
    }
    body->append(reinterpret_cast<const char *>(data), size);
    return true;
  };
  HttpDownloadResult result = HttpDownload(url, callbacks, options);
  if (!result.Ok) {
    body->clear();
    if (result.Aborted) {
      result.Error = "longer than " + std::to_string(limit) + " bytes";
    }
  }
  return result;
}

} // namespace zarvelin
