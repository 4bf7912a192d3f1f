/*
 * Runs each FTP operation as one libcurl transfer on a shared easy handle. An operation checks the
 * account and any file name, lets Prepare reset the handle and set the common options, adds its
 * own, and calls Perform, which turns libcurl's code and the server's reply into an FtpResult.
 * Downloads pass through WriteSink, which counts bytes against a limit; rename and delete are raw
 * commands sent without a body. After Close the handle is null and later operations are refused.
 */
#include "shared/platform/ftp_client.h"
#include "shared/platform/curl_global.h"

#include <QDebug>

#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

namespace zarvelin {

namespace {

// The host is pasted into the URL in Prepare, so characters that would start another URL part,
// such as '/', ':' or '@', are refused. This also rules out IPv6 literals.
bool IsHostText(const std::string &host) {
  return !host.empty() && host.size() <= 253 && std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-';
  });
}

// Where a download's bytes go, with the size limit.
struct Sink {
  std::FILE *File = nullptr;
  std::string *Memory = nullptr;
  // Counts the bytes of the whole file, including those kept from an earlier part when a download
  // resumes.
  std::int64_t Written = 0;
  std::int64_t Limit = 0;
  bool TooLarge = false;
};

// Refuses a block whole, before any of it is stored, when it would pass the limit: with Limit 1000
// and Written 900, a block of 100 bytes is taken and one of 101 ends the transfer. Any return
// other than n makes libcurl stop with a write error.
size_t WriteSink(char *data, size_t size, size_t count, void *user) {
  auto *sink = static_cast<Sink *>(user);
  const size_t n = size * count;
  if (sink->Written + static_cast<std::int64_t>(n) > sink->Limit) {
    sink->TooLarge = true;
    return 0; // ends the transfer with a write error
  }
  if (sink->File) {
    if (std::fwrite(data, 1, n, sink->File) != n) {
      return 0;
    }
  } else if (sink->Memory) {
    sink->Memory->append(data, n);
  }
  sink->Written += static_cast<std::int64_t>(n);
  return n;
}

// At the end of the file fread returns 0, which libcurl takes as the end of the upload.
size_t ReadFileSource(char *buffer, size_t size, size_t count, void *user) {
  return std::fread(buffer, 1, size * count, static_cast<std::FILE *>(user));
}

// Claims every byte as consumed, so the transfer goes on. Without a write callback libcurl would
// print received data to stdout.
size_t DiscardBody(char *, size_t size, size_t count, void *) {
  return size * count;
}

struct FileCloser {
  void operator()(std::FILE *f) const {
    if (f) {
      std::fclose(f);
    }
  }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

} // namespace

// An accepted name goes unescaped into the URL and into the RNFR, RNTO and DELE lines, so it must
// not hold a slash, space, '%' or line break. The ban on a leading dot also excludes "." and "..".
bool IsFtpFileName(const std::string &name) {
  if (name.empty() || name.size() > 255 || name.front() == '.') {
    return false;
  }
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
}

struct FtpSession::Impl {
  FtpAccount Account;
  std::function<bool()> ShouldAbort;
  CURL *Handle = nullptr;

  // A return of 1 makes libcurl end with CURLE_ABORTED_BY_CALLBACK, which Perform reports as
  // Aborted. An empty ShouldAbort lets the transfer run.
  static int Progress(void *user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto *self = static_cast<Impl *>(user);
    return self->ShouldAbort && self->ShouldAbort() ? 1 : 0;
  }

  bool AccountUsable() const {
    // A line break in the account would end the USER or PASS line early.
    auto printable = [](const std::string &s) {
      return std::none_of(s.begin(), s.end(),
                          [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
    };
    // Handle is null after Close or when curl_easy_init failed, so this test also keeps the
    // operations from using a null handle.
    return Handle && IsHostText(Account.Host) && Account.Port >= 1 && Account.Port <= 65535 &&
           printable(Account.User) && printable(Account.Password);
  }

  // Resets the handle's options (the connection stays) and sets the common
  // ones for `name` (empty: the root folder).
  void Prepare(const std::string &name) {
    // Without the reset, NOBODY, UPLOAD or a pointer to an earlier call's local Sink would carry
    // over into the next operation.
    curl_easy_reset(Handle);
    const std::string url =
        "ftp://" + Account.Host + ":" + std::to_string(Account.Port) + "/" + name;
    // libcurl copies string options, so the local url may go out of scope when Prepare returns.
    curl_easy_setopt(Handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(Handle, CURLOPT_PROTOCOLS_STR, "ftp");
    curl_easy_setopt(Handle, CURLOPT_USERNAME, Account.User.c_str());
    curl_easy_setopt(Handle, CURLOPT_PASSWORD, Account.Password.c_str());
    curl_easy_setopt(Handle, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    curl_easy_setopt(Handle, CURLOPT_FTP_USE_EPSV, 1L);
    // The data connection goes to the control connection's host, whatever address the server's
    // PASV reply gives.
    curl_easy_setopt(Handle, CURLOPT_FTP_SKIP_PASV_IP, 1L);
    curl_easy_setopt(Handle, CURLOPT_TRANSFERTEXT, 0L);
    // Keeps libcurl from using signals for its time-outs, which matters when a session runs off
    // the main thread.
    curl_easy_setopt(Handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(Handle, CURLOPT_SERVER_RESPONSE_TIMEOUT, 30L);
    // Together with the next option this ends a transfer that stays below 1 byte per second for 30
    // seconds.
    curl_easy_setopt(Handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(Handle, CURLOPT_LOW_SPEED_TIME, 30L);
    // libcurl calls the progress function only when NOPROGRESS is 0; the abort test depends on it.
    curl_easy_setopt(Handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(Handle, CURLOPT_XFERINFOFUNCTION, &Impl::Progress);
    curl_easy_setopt(Handle, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(Handle, CURLOPT_WRITEFUNCTION, &DiscardBody);
  }

  FtpResult Perform(const Sink *sink = nullptr) {
    const CURLcode code = curl_easy_perform(Handle);
    FtpResult r;
    curl_easy_getinfo(Handle, CURLINFO_RESPONSE_CODE, &r.ReplyCode);
    if (code == CURLE_OK) {
      return r;
    }
    r.Reason = curl_easy_strerror(code);
    // Tested first because a refusal by WriteSink reaches here as a plain write error and would
    // otherwise end up as Failed.
    if (sink && sink->TooLarge) {
      r.Status = FtpStatus::TooLarge;
    } else if (code == CURLE_ABORTED_BY_CALLBACK) {
      r.Status = FtpStatus::Aborted;
    } else if (code == CURLE_LOGIN_DENIED) {
      r.Status = FtpStatus::LoginDenied;
    } else if (code == CURLE_FTP_COULDNT_USE_REST) {
      // The reply code is tested as well because a refused RNFR or DELE comes back as a quote
      // error, not as CURLE_REMOTE_FILE_NOT_FOUND.
      r.Status = FtpStatus::RestRefused;
    } else if (code == CURLE_REMOTE_FILE_NOT_FOUND || r.ReplyCode == 550) {
      r.Status = FtpStatus::NotFound;
    } else {
      r.Status = FtpStatus::Failed;
    }
    return r;
  }

  FtpResult Refuse(const std::string &why) const {
    FtpResult r;
    r.Status = FtpStatus::BadArgument;
    r.Reason = why;
    return r;
  }
};

FtpSession::FtpSession(FtpAccount account, std::function<bool()> shouldAbort)
    : impl_(std::make_unique<Impl>()) {
  CurlGlobalInit();
  impl_->Account = std::move(account);
  impl_->ShouldAbort = std::move(shouldAbort);
  impl_->Handle = curl_easy_init();
}

FtpSession::~FtpSession() {
  Close();
  // The account's clear text does not outlive the session.
  for (std::string *secret : {&impl_->Account.User, &impl_->Account.Password}) {
    std::fill(secret->begin(), secret->end(), '\0');
    secret->clear();
  }
}

void FtpSession::Close() {
  if (impl_->Handle) {
    curl_easy_cleanup(impl_->Handle); // sends QUIT on a live connection
    impl_->Handle = nullptr;
  }
}

FtpResult FtpSession::Connect() {
  if (!impl_->AccountUsable()) {
    return impl_->Refuse("no usable FTP host or port");
  }
  impl_->Prepare({});
  // With no body wanted and the root folder as the address, the transfer amounts to connecting and
  // logging in.
  curl_easy_setopt(impl_->Handle, CURLOPT_NOBODY, 1L);
  return impl_->Perform();
}

FtpResult FtpSession::Size(const std::string &name, std::int64_t *size) {
  *size = -1;
  if (!impl_->AccountUsable() || !IsFtpFileName(name)) {
    return impl_->Refuse("refused file name or account");
  }
  impl_->Prepare(name);
  curl_easy_setopt(impl_->Handle, CURLOPT_NOBODY, 1L);
  FtpResult r = impl_->Perform();
  if (r.ok()) {
    curl_off_t length = -1;
    curl_easy_getinfo(impl_->Handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    *size = length;
  } else if (r.Status == FtpStatus::NotFound) {
    // A missing file is an answer here, not an error: the result goes back to Ok and the size
    // stays -1.
    r = FtpResult{};
  }
  return r;
}

FtpResult FtpSession::Download(const std::string &name, const std::filesystem::path &file,
                               std::int64_t resumeFrom, std::int64_t maxBytes) {
  if (!impl_->AccountUsable() || !IsFtpFileName(name) || resumeFrom < 0) {
    return impl_->Refuse("refused file name or account");
  }
  if (resumeFrom > 0) {
    std::error_code ec;
    // Cuts off bytes past the resume point so that appended data starts exactly at the REST
    // offset: a 1500-byte partial file with resumeFrom 1000 is cut to 1000. A missing file fails
    // here. resize_file pads a shorter file with zeros, so resumeFrom must not exceed its length.
    std::filesystem::resize_file(file, static_cast<std::uintmax_t>(resumeFrom), ec);
    if (ec) {
      FtpResult r;
      r.Status = FtpStatus::Failed;
      r.Reason = "partial file: " + ec.message();
      return r;
    }
  }
  FilePtr out(std::fopen(file.c_str(), resumeFrom > 0 ? "ab" : "wb"));
  if (!out) {
    FtpResult r;
    r.Status = FtpStatus::Failed;
    r.Reason = "cannot write " + file.filename().string();
    return r;
  }
  Sink sink;
  sink.File = out.get();
  // Makes maxBytes cover the whole file: resuming at 600 with a limit of 1000 leaves room for 400
  // more bytes.
  sink.Written = resumeFrom;
  sink.Limit = maxBytes;
  impl_->Prepare(name);
  curl_easy_setopt(impl_->Handle, CURLOPT_WRITEFUNCTION, &WriteSink);
  curl_easy_setopt(impl_->Handle, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(impl_->Handle, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(resumeFrom));
  curl_easy_setopt(impl_->Handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(maxBytes));
  FtpResult r = impl_->Perform(&sink);
  // fwrite may only have filled the stdio buffer, so a full disk can first show up in this flush.
  if (r.ok() && std::fflush(out.get()) != 0) {
    r.Status = FtpStatus::Failed;
    r.Reason = "cannot write " + file.filename().string();
  }
  if (r.Status == FtpStatus::Failed && r.Reason.find("size") != std::string::npos &&
      sink.Written < maxBytes) {
    // libcurl's own limit check (CURLOPT_MAXFILESIZE) names the size.
    r.Status = FtpStatus::TooLarge;
  }
  return r;
}

// Bytes received before a failure stay in data, so the caller must check the result before using
// them.
FtpResult FtpSession::Fetch(const std::string &name, std::string *data, std::int64_t maxBytes) {
  data->clear();
  if (!impl_->AccountUsable() || !IsFtpFileName(name)) {
    return impl_->Refuse("refused file name or account");
  }
  Sink sink;
  sink.Memory = data;
  sink.Limit = maxBytes;
  impl_->Prepare(name);
  curl_easy_setopt(impl_->Handle, CURLOPT_WRITEFUNCTION, &WriteSink);
  curl_easy_setopt(impl_->Handle, CURLOPT_WRITEDATA, &sink);
  return impl_->Perform(&sink);
}

FtpResult FtpSession::Append(const std::string &name, const std::filesystem::path &file,
                             std::int64_t offset) {
  if (!impl_->AccountUsable() || !IsFtpFileName(name) || offset < 0) {
    return impl_->Refuse("refused file name or account");
  }
  FilePtr in(std::fopen(file.c_str(), "rb"));
  std::error_code ec;
  const auto size = std::filesystem::file_size(file, ec);
  // fseek can succeed beyond the end of a file, hence the separate comparison with size. An offset
  // equal to size is accepted and leaves nothing to send.
  if (!in || ec || std::fseek(in.get(), static_cast<long>(offset), SEEK_SET) != 0 ||
      static_cast<std::uintmax_t>(offset) > size) {
    FtpResult r;
    r.Status = FtpStatus::Failed;
    r.Reason = "cannot read " + file.filename().string();
    return r;
  }
  impl_->Prepare(name);
  curl_easy_setopt(impl_->Handle, CURLOPT_UPLOAD, 1L);
  // Makes libcurl send APPE instead of STOR, which would replace the server's file.
  curl_easy_setopt(impl_->Handle, CURLOPT_APPEND, 1L);
  curl_easy_setopt(impl_->Handle, CURLOPT_READFUNCTION, &ReadFileSource);
  curl_easy_setopt(impl_->Handle, CURLOPT_READDATA, in.get());
  // Only the rest of the file is announced: 1000 bytes with offset 400 gives 600.
  curl_easy_setopt(impl_->Handle, CURLOPT_INFILESIZE_LARGE,
                   static_cast<curl_off_t>(size - static_cast<std::uintmax_t>(offset)));
  return impl_->Perform();
}

FtpResult FtpSession::Rename(const std::string &from, const std::string &to) {
  if (!impl_->AccountUsable() || !IsFtpFileName(from) || !IsFtpFileName(to)) {
    return impl_->Refuse("refused file name or account");
  }
  impl_->Prepare({});
  const std::string rnfr = "RNFR " + from;
  const std::string rnto = "RNTO " + to;
  curl_slist *commands = curl_slist_append(nullptr, rnfr.c_str());
  commands = curl_slist_append(commands, rnto.c_str());
  curl_easy_setopt(impl_->Handle, CURLOPT_NOBODY, 1L);
  // libcurl sends the quoted commands in order after login and stops at the first one refused, so
  // RNTO is not sent when RNFR fails.
  curl_easy_setopt(impl_->Handle, CURLOPT_QUOTE, commands);
  FtpResult r = impl_->Perform();
  // libcurl keeps the list's pointer, not a copy, and the handle outlives this call, so the option
  // is cleared before the list is freed.
  curl_easy_setopt(impl_->Handle, CURLOPT_QUOTE, nullptr);
  curl_slist_free_all(commands);
  return r;
}

FtpResult FtpSession::Delete(const std::string &name) {
  if (!impl_->AccountUsable() || !IsFtpFileName(name)) {
    return impl_->Refuse("refused file name or account");
  }
  impl_->Prepare({});
  const std::string dele = "DELE " + name;
  curl_slist *commands = curl_slist_append(nullptr, dele.c_str());
  curl_easy_setopt(impl_->Handle, CURLOPT_NOBODY, 1L);
  // The command runs during Perform, so the list must stay allocated until then; a 550 reply comes
  // back as NotFound.
  curl_easy_setopt(impl_->Handle, CURLOPT_QUOTE, commands);
  FtpResult r = impl_->Perform();
  curl_easy_setopt(impl_->Handle, CURLOPT_QUOTE, nullptr);
  curl_slist_free_all(commands);
  return r;
}

} // namespace zarvelin
