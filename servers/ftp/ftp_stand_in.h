#pragma once
// FtpStandIn: the loopback FTP server of the tests and the demo, holding the
// picture files that the avatar thread uploads and downloads.
//
// It serves one folder (its root) with the few commands the client uses:
// USER, PASS, PWD, CWD / (libcurl's way back to the root after a failed
// command), TYPE, EPSV/PASV, SIZE, REST, RETR, APPE, RNFR/RNTO, DELE and
// QUIT; anything else is answered 502. Only bare file names inside the
// root are served: a name with a '/', a leading '.' or a control character
// is answered 550. It listens on 127.0.0.1 only.
//
// The tests steer it through hooks: the command log, a forced reply for a
// command (optionally only for one file), a data connection cut after a
// number of bytes, and refused logins.
//
// Thread: one accept thread and one thread per control connection, all
// owned by the object; the hooks and the log may be used from any thread.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zarvelin::ftp {

struct FtpStandInConfig {
  std::filesystem::path Root;
  // Empty user: any user name and password log in.
  std::string User;
  std::string Password;
  std::uint16_t Port = 0; // 0: any free port
};

class FtpStandIn {
public:
  explicit FtpStandIn(FtpStandInConfig config);
  ~FtpStandIn();
  FtpStandIn(const FtpStandIn &) = delete;
  FtpStandIn &operator=(const FtpStandIn &) = delete;

  // Starts listening; false with the reason in `error`.
  bool Start(std::string *error = nullptr);
  // Closes the listener and every connection, and joins the threads.
  void Stop();
  std::uint16_t Port() const { return port_; }
  const std::filesystem::path &Root() const { return config_.Root; }

  // Every command received, in order, as "VERB argument" (the password of
  // PASS shows as "****").
  std::vector<std::string> CommandLog() const;
  void ClearLog();
  // How many times `verb` (with `argument`, when not empty) was received.
  int CountCommand(const std::string &verb, const std::string &argument = {}) const;

  // From now on `verb` (for `argument` only, when not empty) is answered
  // with `reply` (a whole reply line such as "550 No such file") instead of
  // being carried out. An empty reply removes the rule.
  void ForceReply(const std::string &verb, const std::string &argument, const std::string &reply);
  // The next `times` data transfers (RETR or APPE) of `file` are cut after
  // `bytes` bytes: the data connection closes and the reply is 426.
  void CutDataAfter(const std::string &file, std::size_t bytes, int times = 1);
  // Refuses every login with 530 while set.
  void RefuseLogins(bool refuse) { refuseLogins_ = refuse; }

  // Called (on a connection thread) for each finished transfer:
  // "RETR name 5000", "APPE name 5000" and renames "RNTO a -> b".
  std::function<void(const std::string &)> OnTransfer;

private:
  struct Session;
  void AcceptLoop();
  void Serve(int fd);
  void Log(const std::string &line);
  std::string Forced(const std::string &verb, const std::string &argument) const;
  std::size_t TakeCut(const std::string &file);

  FtpStandInConfig config_;
  std::uint16_t port_ = 0;
  int listenFd_ = -1;
  int stopFd_ = -1;
  std::atomic<bool> refuseLogins_{false};
  std::thread acceptThread_;
  mutable std::mutex mu_;
  std::vector<std::thread> sessions_;
  std::vector<std::string> log_;
  std::map<std::pair<std::string, std::string>, std::string> forced_;
  struct Cut {
    std::size_t Bytes = 0;
    int Times = 0;
  };
  std::map<std::string, Cut> cuts_;
  std::mutex fileMu_; // one file operation at a time
  bool started_ = false;
};

// True for a name the stand-in serves: not empty, at most 255 bytes, no
// '/', '\\' or control character, not starting with '.'.
bool IsBareFileName(const std::string &name);

} // namespace zarvelin::ftp
