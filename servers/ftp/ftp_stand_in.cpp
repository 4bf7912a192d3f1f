/*
 * Runs an FTP server on loopback in which AcceptLoop gives each control connection a thread of its
 * own. That thread, in Serve, cuts the input into lines, logs each one, looks for a forced reply,
 * checks the login and only then carries the command out. EPSV or PASV opens a one-use listener
 * that the next RETR or APPE takes its data connection from. The waits in WaitReady also watch
 * stopFd_, so one write in Stop wakes every thread polling there. mu_ guards the log, the rules
 * and the session list, while fileMu_ orders the reads, appends, renames and deletes.
 */
#include "servers/ftp/ftp_stand_in.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zarvelin::ftp {

namespace {

// A transfer whose client has not connected to the passive port within this time is answered 425.
constexpr int kDataAcceptMs = 5000;
// Checked before each further read while no newline has come. Reads take up to 512 bytes, so an
// unfinished line can reach 1536 bytes before the connection is closed.
constexpr std::size_t kMaxLine = 1024;

// Returns a listening loopback socket, or -1 with *bound untouched. With port 0 the kernel picks
// the port, so getsockname reads the real one back. It makes both the control listener and the
// passive ones.
int ListenOn(std::uint16_t port, std::uint16_t *bound) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return -1;
  }
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
    ::close(fd);
    return -1;
  }
  *bound = ntohs(a.sin_port);
  return fd;
}

// Waits until `fd` is readable (or writable); false on stop or time-out.
bool WaitReady(int fd, short events, int stopFd, int timeoutMs) {
  // The stop descriptor is polled beside the socket, so a wait without a time limit (-1) still
  // ends when Stop is called.
  pollfd p[2] = {{fd, events, 0}, {stopFd, POLLIN, 0}};
  for (;;) {
    const int n = ::poll(p, 2, timeoutMs);
    if (n < 0 && errno == EINTR) {
      // A signal starts the wait again with the full time-out.
      continue;
    }
    // Stop wins when both are ready. Any event on the socket counts, including a hang-up or an
    // error, so that the caller's next recv or accept meets it.
    return n > 0 && (p[1].revents & POLLIN) == 0 && p[0].revents != 0;
  }
}

// send may take only part of the text, so the loop goes on from what was accepted. MSG_NOSIGNAL
// makes a closed peer an error return; without it SIGPIPE could end the whole process.
bool SendText(int fd, const std::string &text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::string Upper(std::string s) {
  for (char &c : s) {
    // toupper is undefined for negative values, which a plain char above 0x7F can have.
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return s;
}

} // namespace

// Refusing separators and a leading '.' rules out "..", "a/b" and absolute paths, which would
// replace the root when joined to it. The cast to unsigned char matters: where char is signed,
// bytes from 0x80 up would otherwise count as below 0x20 and UTF-8 names would be refused.
bool IsBareFileName(const std::string &name) {
  if (name.empty() || name.size() > 255 || name.front() == '.') {
    return false;
  }
  return std::none_of(name.begin(), name.end(), [](char c) {
    return c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
  });
}

FtpStandIn::FtpStandIn(FtpStandInConfig config) : config_(std::move(config)) {}

FtpStandIn::~FtpStandIn() {
  Stop();
}

// The thread is started last, once listenFd_, stopFd_ and port_ are set, because AcceptLoop uses
// the descriptors at once. On failure started_ stays false, so a later Stop does nothing.
bool FtpStandIn::Start(std::string *error) {
  std::error_code ec;
  if (!std::filesystem::is_directory(config_.Root, ec)) {
    if (error) {
      *error = "root is not a folder: " + config_.Root.string();
    }
    return false;
  }
  listenFd_ = ListenOn(config_.Port, &port_);
  if (listenFd_ < 0) {
    if (error) {
      *error = std::string("cannot listen: ") + std::strerror(errno);
    }
    return false;
  }
  stopFd_ = ::eventfd(0, EFD_CLOEXEC);
  started_ = true;
  acceptThread_ = std::thread([this] { AcceptLoop(); });
  return true;
}

// The order matters. The accept thread is joined first, so no session can be added after the list
// is taken. The sessions are joined without holding mu_, since they lock it themselves in Log and
// would deadlock. The descriptors are closed last, because the threads poll them until they end. A
// second call returns at once.
void FtpStandIn::Stop() {
  if (!started_) {
    return;
  }
  started_ = false;
  const std::uint64_t one = 1;
  // The counter is not read anywhere, so the descriptor stays readable for every thread that polls
  // it, now or later.
  [[maybe_unused]] const ssize_t w = ::write(stopFd_, &one, sizeof one);
  if (acceptThread_.joinable()) {
    acceptThread_.join();
  }
  std::vector<std::thread> sessions;
  {
    std::lock_guard lock(mu_);
    sessions.swap(sessions_);
  }
  for (std::thread &t : sessions) {
    t.join();
  }
  ::close(listenFd_);
  ::close(stopFd_);
  listenFd_ = stopFd_ = -1;
}

void FtpStandIn::AcceptLoop() {
  while (WaitReady(listenFd_, POLLIN, stopFd_, -1)) {
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      continue;
    }
    std::lock_guard lock(mu_);
    sessions_.emplace_back([this, fd] { Serve(fd); });
  }
}

std::vector<std::string> FtpStandIn::CommandLog() const {
  std::lock_guard lock(mu_);
  return log_;
}

void FtpStandIn::ClearLog() {
  std::lock_guard lock(mu_);
  log_.clear();
}

// Log entries hold the verb in upper case, and `verb` is compared as given. Without an argument
// "REST" matches "REST" and "REST 1000" but not "RESTX"; with one, the whole entry must be equal.
int FtpStandIn::CountCommand(const std::string &verb, const std::string &argument) const {
  std::lock_guard lock(mu_);
  const std::string whole = argument.empty() ? verb : verb + " " + argument;
  return static_cast<int>(std::count_if(log_.begin(), log_.end(), [&](const std::string &l) {
    return argument.empty() ? (l == verb || l.rfind(verb + " ", 0) == 0) : l == whole;
  }));
}

// The verb is upper-cased to match the form Serve looks up. An empty reply removes just this pair:
// a rule for one file and a rule for the whole verb are separate entries.
void FtpStandIn::ForceReply(const std::string &verb, const std::string &argument,
                            const std::string &reply) {
  std::lock_guard lock(mu_);
  if (reply.empty()) {
    forced_.erase({Upper(verb), argument});
  } else {
    forced_[{Upper(verb), argument}] = reply;
  }
}

// Replaces an earlier rule for the file, along with whatever count it had left.
void FtpStandIn::CutDataAfter(const std::string &file, std::size_t bytes, int times) {
  std::lock_guard lock(mu_);
  cuts_[file] = Cut{bytes, times};
}

void FtpStandIn::Log(const std::string &line) {
  std::lock_guard lock(mu_);
  log_.push_back(line);
}

// A rule for this exact argument wins over one for the whole verb, which is stored under an empty
// argument. An empty result can only mean no rule, as ForceReply does not store empty replies.
std::string FtpStandIn::Forced(const std::string &verb, const std::string &argument) const {
  std::lock_guard lock(mu_);
  auto it = forced_.find({verb, argument});
  if (it == forced_.end()) {
    it = forced_.find({verb, std::string()});
  }
  return it == forced_.end() ? std::string() : it->second;
}

// Uses up one of the remaining cuts, shared by RETR and APPE. The largest size_t stands for no
// cut.
std::size_t FtpStandIn::TakeCut(const std::string &file) {
  std::lock_guard lock(mu_);
  auto it = cuts_.find(file);
  if (it == cuts_.end() || it->second.Times <= 0) {
    return static_cast<std::size_t>(-1);
  }
  --it->second.Times;
  return it->second.Bytes;
}

// One control connection.
void FtpStandIn::Serve(int fd) {
  int passive = -1;
  std::uint16_t passivePort = 0;
  bool loggedIn = false;
  std::string user;
  std::int64_t restAt = 0;
  std::string renameFrom;
  // Keeps bytes received past the newline. If "SIZE a" and "QUIT" arrive in one read, QUIT waits
  // here for the next round.
  std::string pending;

  auto reply = [&](const std::string &text) { return SendText(fd, text + "\r\n"); };
  auto closePassive = [&] {
    if (passive >= 0) {
      ::close(passive);
      passive = -1;
    }
  };
  // The data connection of the passive listener, or -1.
  auto acceptData = [&]() -> int {
    // The listener is closed whether or not a client came, so each transfer needs its own EPSV or
    // PASV.
    if (passive < 0 || !WaitReady(passive, POLLIN, stopFd_, kDataAcceptMs)) {
      closePassive();
      return -1;
    }
    const int d = ::accept4(passive, nullptr, nullptr, SOCK_CLOEXEC);
    closePassive();
    return d;
  };
  auto path = [&](const std::string &name) { return config_.Root / name; };

  reply("220 zarvelin-ftp ready");
  for (;;) {
    // One command line.
    std::size_t eol;
    while ((eol = pending.find('\n')) == std::string::npos) {
      if (pending.size() > kMaxLine || !WaitReady(fd, POLLIN, stopFd_, -1)) {
        closePassive();
        ::close(fd);
        return;
      }
      char buf[512];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        closePassive();
        ::close(fd);
        return;
      }
      pending.append(buf, static_cast<std::size_t>(n));
    }
    std::string line = pending.substr(0, eol);
    pending.erase(0, eol + 1);
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    // Only the first space splits, so "RNFR my pic.bmp" keeps "my pic.bmp" as its argument.
    // Without a space the whole line is the verb.
    const std::size_t space = line.find(' ');
    const std::string verb = Upper(line.substr(0, space));
    const std::string arg = space == std::string::npos ? std::string() : line.substr(space + 1);
    Log(verb == "PASS" ? std::string("PASS ****") : (arg.empty() ? verb : verb + " " + arg));

    // This comes before QUIT and the login check, so a rule also answers clients that are not
    // logged in, and a forced QUIT leaves the connection open.
    if (const std::string forced = Forced(verb, arg); !forced.empty()) {
      reply(forced);
      // An offset from an earlier REST must not survive a forced answer, or the next RETR would
      // start there.
      if (verb == "REST") {
        restAt = 0;
      }
      continue;
    }
    if (verb == "QUIT") {
      reply("221 Bye");
      break;
    }
    if (verb == "USER") {
      user = arg;
      loggedIn = false;
      reply("331 Password required");
      continue;
    }
    if (verb == "PASS") {
      const bool ok = !refuseLogins_ &&
                      (config_.User.empty() || (user == config_.User && arg == config_.Password));
      loggedIn = ok;
      reply(ok ? "230 Logged in" : "530 Login incorrect");
      continue;
    }
    if (!loggedIn) {
      reply("530 Please log in");
      continue;
    }
    if (verb == "CWD") {
      // libcurl goes back to the root after a failed command; the root is
      // the only folder there is.
      reply(arg == "/" ? "250 Folder is /" : "550 No such folder");
    } else if (verb == "PWD") {
      reply("257 \"/\" is the current folder");
    } else if (verb == "TYPE") {
      reply("200 Type set");
    } else if (verb == "EPSV" || verb == "PASV") {
      closePassive();
      passive = ListenOn(0, &passivePort);
      if (passive < 0) {
        reply("425 Cannot open data connection");
      } else if (verb == "EPSV") {
        reply("229 Entering Extended Passive Mode (|||" + std::to_string(passivePort) + "|)");
      } else {
        // The port is sent as two bytes: 50000 becomes 195,80, as 195 * 256 + 80 = 50000.
        reply("227 Entering Passive Mode (127,0,0,1," + std::to_string(passivePort / 256) + "," +
              std::to_string(passivePort % 256) + ")");
      }
    } else if (verb == "SIZE") {
      std::error_code ec;
      const auto size = std::filesystem::file_size(path(arg), ec);
      if (!IsBareFileName(arg) || ec || !std::filesystem::is_regular_file(path(arg), ec)) {
        reply("550 No such file");
      } else {
        reply("213 " + std::to_string(size));
      }
    } else if (verb == "REST") {
      char *end = nullptr;
      const long long at = std::strtoll(arg.c_str(), &end, 10);
      // strtoll stops at the first character it cannot use, so anything left over, as in "10x",
      // refuses the offset.
      if (arg.empty() || *end != '\0' || at < 0) {
        reply("501 Bad offset");
      } else {
        restAt = at;
        reply("350 Restarting at " + arg);
      }
    } else if (verb == "RETR") {
      std::error_code ec;
      if (!IsBareFileName(arg) || !std::filesystem::is_regular_file(path(arg), ec)) {
        closePassive();
        restAt = 0;
        reply("550 No such file");
        continue;
      }
      std::string data;
      {
        // The lock covers only the read into memory, so a slow download does not hold up other
        // file operations.
        std::lock_guard lock(fileMu_);
        std::ifstream in(path(arg), std::ios::binary);
        data.assign(std::istreambuf_iterator<char>(in), {});
      }
      // An offset past the end is clamped. For 3000 bytes, REST 1000 leaves 2000 to send and REST
      // 5000 leaves none.
      const std::size_t from = std::min<std::size_t>(static_cast<std::size_t>(restAt), data.size());
      restAt = 0;
      reply("150 Opening data connection for " + arg + " (" + std::to_string(data.size() - from) +
            " bytes)");
      const int d = acceptData();
      if (d < 0) {
        reply("425 No data connection");
        continue;
      }
      std::size_t count = data.size() - from;
      // Taken only once the data connection exists, so a 425 does not use up a cut. The cut counts
      // from the restart offset: with 4000 bytes, REST 1000 and a cut of 1500, bytes 1000 to 2499
      // are sent. A cut equal to the rest is a complete transfer.
      const std::size_t cut = TakeCut(arg);
      const bool cutting = cut < count;
      if (cutting) {
        count = cut;
      }
      const bool sent = SendText(d, data.substr(from, count));
      ::close(d);
      if (cutting || !sent) {
        reply("426 Connection closed; transfer aborted");
      } else {
        reply("226 Transfer complete");
        if (OnTransfer) {
          OnTransfer("RETR " + arg + " " + std::to_string(count));
        }
      }
    } else if (verb == "APPE" || verb == "STOR") {
      // STOR is refused here and not in the last branch, so that its passive listener is closed
      // too.
      if (verb == "STOR" || !IsBareFileName(arg)) {
        closePassive();
        reply(verb == "STOR" ? "502 Command not implemented" : "550 Bad file name");
        continue;
      }
      reply("150 Ok to send data");
      const int d = acceptData();
      if (d < 0) {
        reply("425 No data connection");
        continue;
      }
      const std::size_t cut = TakeCut(arg);
      std::size_t received = 0;
      bool cutHit = false;
      {
        // Held for the whole upload, so other sessions' file operations wait for it. The block
        // ends before the reply, which closes the stream first: its buffered bytes are written out
        // before the client sees 226.
        std::lock_guard lock(fileMu_);
        std::ofstream out(path(arg), std::ios::binary | std::ios::app);
        char buf[16384];
        for (;;) {
          if (!WaitReady(d, POLLIN, stopFd_, 10000)) {
            break;
          }
          std::size_t want = sizeof buf;
          // Limits each read so that no byte past the cut is stored. A cut of 20000 allows 16384
          // bytes and then at most 3616. An upload of exactly the cut's length still ends in 426,
          // because the limit is tested before the recv that would see the end.
          if (cut != static_cast<std::size_t>(-1)) {
            want = std::min(want, cut - received);
          }
          if (want == 0) {
            cutHit = true;
            break;
          }
          const ssize_t n = ::recv(d, buf, want, 0);
          if (n <= 0) {
            break;
          }
          out.write(buf, n);
          received += static_cast<std::size_t>(n);
        }
      }
      ::close(d);
      if (cutHit) {
        reply("426 Connection closed; transfer aborted");
      } else {
        reply("226 Transfer complete");
        if (OnTransfer) {
          OnTransfer("APPE " + arg + " " + std::to_string(received));
        }
      }
    } else if (verb == "RNFR") {
      std::error_code ec;
      if (!IsBareFileName(arg) || !std::filesystem::is_regular_file(path(arg), ec)) {
        renameFrom.clear();
        reply("550 No such file");
      } else {
        renameFrom = arg;
        reply("350 Ready for RNTO");
      }
    } else if (verb == "RNTO") {
      std::error_code ec;
      // Needs a successful RNFR before it. The name is cleared below whatever the result, so each
      // RNTO needs its own RNFR.
      if (renameFrom.empty() || !IsBareFileName(arg)) {
        reply("503 Bad sequence of commands");
      } else {
        std::lock_guard lock(fileMu_);
        std::filesystem::rename(path(renameFrom), path(arg), ec);
        reply(ec ? "550 Rename failed" : "250 Renamed");
        if (!ec && OnTransfer) {
          OnTransfer("RNTO " + renameFrom + " -> " + arg);
        }
      }
      renameFrom.clear();
    } else if (verb == "DELE") {
      std::error_code ec;
      std::lock_guard lock(fileMu_);
      // A refused name stops before remove is called. remove returns false for a missing file as
      // well as for an error, and both become 550.
      if (!IsBareFileName(arg) || !std::filesystem::remove(path(arg), ec)) {
        reply("550 No such file");
      } else {
        reply("250 Deleted");
      }
    } else if (verb == "NOOP") {
      reply("200 Ok");
    } else {
      reply("502 Command not implemented");
    }
  }
  closePassive();
  ::close(fd);
}

} // namespace zarvelin::ftp
