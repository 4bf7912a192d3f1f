#pragma once
// FtpSession: the FTP client of the avatar and advert transfers, over
// libcurl.
//
// One session is one libcurl easy handle: the control connection opened by
// the first operation is kept and reused by the next ones, so a pass of the
// avatar thread logs in once. Passive mode, binary transfers, the user name
// and password given as options (never in the address), a 5000 ms connect
// time-out, and the ftp protocol only (no redirect can lead elsewhere).
// Every operation is abandoned as soon as the abort test given at creation
// says so (it is asked from libcurl's progress callback, several times a
// second).
//
// File names are bare names in the server's root: letters, digits, '.', '_'
// and '-' only; any other name is refused before anything is sent.
//
// Thread: a session belongs to the thread that made it (the avatar thread);
// the abort test is called on that thread.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace zarvelin {

struct FtpAccount {
  std::string Host; // host name or IPv4 address
  std::int32_t Port = 21;
  std::string User;
  std::string Password;
};

enum class FtpStatus {
  Ok,
  NotFound,    // the server answered 550 (no such file, or refused for it)
  LoginDenied, // 530 and the like
  RestRefused, // a resumed download whose REST was refused
  TooLarge,    // a download beyond the size limit
  Aborted,     // the abort test said so
  BadArgument, // a host, port or file name we refuse to send
  Failed       // anything else (connection, time-out, local file)
};

struct FtpResult {
  FtpStatus Status = FtpStatus::Ok;
  long ReplyCode = 0; // the server's last reply code, 0 when none
  std::string Reason; // for the debug log; never holds the account
  bool ok() const { return Status == FtpStatus::Ok; }
};

// True for a name FtpSession sends: 1 to 255 characters of ASCII letters,
// digits, '.', '_' and '-', not starting with '.'.
bool IsFtpFileName(const std::string &name);

class FtpSession {
public:
  // Time-out of each connect attempt.
  static constexpr long kConnectTimeoutMs = 5000;

  FtpSession(FtpAccount account, std::function<bool()> shouldAbort);
  ~FtpSession();
  FtpSession(const FtpSession &) = delete;
  FtpSession &operator=(const FtpSession &) = delete;

  // Connects and logs in (nothing else).
  FtpResult Connect();
  // The server's size of `name` (SIZE); -1 when the server has no such file.
  FtpResult Size(const std::string &name, std::int64_t *size);
  // Downloads `name` into `file`: from `resumeFrom` on (REST) appended to
  // the file's first `resumeFrom` bytes, or, with 0, into an emptied file.
  // More than `maxBytes` in all fails with TooLarge.
  FtpResult Download(const std::string &name, const std::filesystem::path &file,
                     std::int64_t resumeFrom, std::int64_t maxBytes);
  // Downloads `name` into memory (at most `maxBytes`).
  FtpResult Fetch(const std::string &name, std::string *data, std::int64_t maxBytes);
  // Appends the bytes of `file` from `offset` on to `name` (APPE).
  FtpResult Append(const std::string &name, const std::filesystem::path &file, std::int64_t offset);
  // RNFR `from`, RNTO `to`.
  FtpResult Rename(const std::string &from, const std::string &to);
  // DELE `name`.
  FtpResult Delete(const std::string &name);
  // Ends the control connection (QUIT); errors are ignored.
  void Close();

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

} // namespace zarvelin
