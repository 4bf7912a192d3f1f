/*
 * Carries small framed messages between the programs of one user over Unix stream sockets. On the
 * receiving side the constructor binds the socket under a lock file and starts a thread that
 * accepts a connection, reads its frame and waits in HandOff until the dispatcher has run the
 * handler; the result goes back on the same connection. The accept thread, the queued work and
 * Stop meet in a reference-counted Shared block, so queued work may outlive the endpoint. The
 * sending functions check the class name, connect and check the peer's user id before they write
 * anything.
 */
#include "shared/platform/window_endpoint.h"

#include "shared/base/record.h"
#include "shared/base/socket_io.h"
#include "shared/base/ui_dispatcher.h"

#include <QDebug>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <stdexcept>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace zarvelin {

namespace {

std::string ErrnoText(const std::string &what, int error) {
  return what + ": " + std::strerror(error);
}

// False when the path and its closing zero do not fit. With the 108-byte sun_path of Linux, 107
// characters pass and 108 are refused; a path cut short would name a different socket.
bool FillAddress(const std::filesystem::path &path, sockaddr_un &address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof address.sun_path) {
    return false;
  }
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return true;
}

// Sender and receiver both resolve an empty folder here, so they arrive at the same socket path.
std::filesystem::path FolderOrDefault(const std::filesystem::path &folder) {
  return folder.empty() ? DefaultWindowEndpointFolder() : folder;
}

// NoEndpoint means that nobody listens at the path: Bind may then replace a leftover socket, and
// SendWindowMessage reports NoWindow. Failed is the rest, including a backlog that stays full
// until the deadline.
enum class ConnectResult { Connected, NoEndpoint, Failed };

// Connects to the socket at `path` without blocking on a full backlog for
// longer than `deadline`.
ConnectResult ConnectEndpoint(const std::filesystem::path &path, IoDeadline deadline, UniqueFd &out,
                              std::string *error) {
  sockaddr_un address{};
  if (!FillAddress(path, address)) {
    *error = "the endpoint path is too long: " + path.string();
    return ConnectResult::Failed;
  }
  // Each round uses a fresh socket, and only EAGAIN and EINTR lead to another one. The deadline is
  // looked at after an attempt, so even an expired deadline gets one try.
  for (;;) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.Valid()) {
      *error = ErrnoText("socket", errno);
      return ConnectResult::Failed;
    }
    // On a non-blocking Unix socket a full backlog gives EAGAIN instead of a wait inside connect,
    // which is what lets the loop keep to its deadline.
    if (::connect(fd.Get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0) {
      out = std::move(fd);
      return ConnectResult::Connected;
    }
    // Saved at once, because building the error texts below may change errno.
    const int e = errno;
    // ENOENT: there is no such file. ECONNREFUSED: the file is there but no program listens on it,
    // as after a crash.
    if (e == ENOENT || e == ECONNREFUSED || e == ENOTSOCK) {
      *error = ErrnoText("no endpoint at " + path.string(), e);
      return ConnectResult::NoEndpoint;
    }
    if (e != EAGAIN && e != EINTR) {
      *error = ErrnoText("connect to " + path.string(), e);
      return ConnectResult::Failed;
    }
    // The receiver's backlog is full: it serves one connection at a time.
    if (IoRemainingMs(deadline) == 0) {
      *error = "the endpoint at " + path.string() + " accepts nobody in time";
      return ConnectResult::Failed;
    }
    ::usleep(10'000);
  }
}

// The receiver must be a program of the same user (the folder is the
// user's own; this catches a folder someone with more rights filled).
bool PeerIsUser(int fd, uid_t uid) {
  // The kernel supplies these credentials, so they do not depend on anything the peer sends. For a
  // connecting socket they are those of the process that called listen.
  ucred cred{};
  socklen_t size = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) == 0 && cred.uid == uid;
}

// Returns an empty text on success, otherwise the reason. EncodeWindowFrame throws on oversized
// data, so both callers check the size before they come here.
std::string SendFrame(int fd, const TWindowMessage &message, IoDeadline deadline) {
  const std::vector<std::uint8_t> frame = EncodeWindowFrame(message);
  const IoResult r = SendAll(fd, frame.data(), frame.size(), deadline);
  if (r.ok()) {
    return {};
  }
  return r.status == IoStatus::TimedOut ? "the endpoint took no frame in time"
                                        : ErrnoText("sending the frame", r.error);
}

} // namespace

std::vector<std::uint8_t> EncodeWindowFrame(const TWindowMessage &message) {
  if (message.Data.size() > kWindowMessageDataLimit) {
    throw std::length_error("window message data of " + std::to_string(message.Data.size()) +
                            " bytes exceeds the limit");
  }
  // With 3 bytes of data the frame has 23 bytes: the fields at offsets 0, 4, 8, 12 and 16 (the
  // last one holds 3), then the data from offset 20.
  std::vector<std::uint8_t> frame(kWindowFrameHeaderSize + message.Data.size());
  std::span<std::uint8_t> out(frame);
  WriteUInt32(out, 0, message.Message);
  WriteInt32(out, 4, message.WParam);
  WriteInt32(out, 8, message.LParam);
  WriteUInt32(out, 12, message.DataKind);
  WriteUInt32(out, 16, static_cast<std::uint32_t>(message.Data.size()));
  std::copy(message.Data.begin(), message.Data.end(), frame.begin() + kWindowFrameHeaderSize);
  return frame;
}

// Only unpacks the fields and judges none of them; a caller must check DataLength before sizing a
// buffer by it, as Serve does.
TWindowFrameHeader
DecodeWindowFrameHeader(std::span<const std::uint8_t, kWindowFrameHeaderSize> bytes) {
  TWindowFrameHeader h;
  h.Message = ReadUInt32(bytes, 0);
  h.WParam = ReadInt32(bytes, 4);
  h.LParam = ReadInt32(bytes, 8);
  h.DataKind = ReadUInt32(bytes, 12);
  h.DataLength = ReadUInt32(bytes, 16);
  return h;
}

std::filesystem::path DefaultWindowEndpointFolder() {
  const char *runtime = std::getenv("XDG_RUNTIME_DIR");
  // A relative path would depend on each program's working directory, and programs started in
  // different places would miss each other.
  if (runtime != nullptr && runtime[0] == '/') {
    return std::filesystem::path(runtime) / "zarvelin";
  }
  return std::filesystem::path("/tmp") / ("zarvelin-" + std::to_string(::getuid()));
}

std::string PrepareWindowEndpointFolder(const std::filesystem::path &folder) {
  return PrepareWindowEndpointFolder(folder, ::getuid());
}

std::string PrepareWindowEndpointFolder(const std::filesystem::path &folder, uid_t owner) {
  // EEXIST is no success yet: whatever already stands at the path must pass the checks below.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return ErrnoText("cannot create " + folder.string(), errno);
  }
  // Opened without following a link: a link to a folder elsewhere (which
  // someone else may control) is refused, not followed.
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.Valid()) {
    return ErrnoText(folder.string() + " is not a real folder", errno);
  }
  // This check and the fchmod below work on the open descriptor, so they concern the same folder
  // even if the path is renamed or replaced meanwhile.
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) {
    return ErrnoText("cannot examine " + folder.string(), errno);
  }
  if (!S_ISDIR(st.st_mode)) {
    return folder.string() + " is not a folder";
  }
  if (st.st_uid != owner) {
    return folder.string() + " belongs to user " + std::to_string(st.st_uid) + ", not to user " +
           std::to_string(owner);
  }
  // The mask 07777 takes in the setuid, setgid and sticky bits, so 02700 is corrected as well as
  // 0755. It also repairs a new folder whose mode the umask has narrowed.
  if ((st.st_mode & 07777) != 0700 && ::fchmod(fd.Get(), 0700) != 0) {
    return ErrnoText("cannot make " + folder.string() + " private", errno);
  }
  return {};
}

// The name becomes a file name in the endpoint folder. Without '/' and '.' it cannot lead out of
// the folder, nor coincide with the ".lock" file of another class.
bool IsWindowClassName(std::string_view windowClass) {
  if (windowClass.empty() || windowClass.size() > 64) {
    return false;
  }
  for (char c : windowClass) {
    const bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) {
      return false;
    }
  }
  return true;
}

// ---- Receiver ----

// What the accept thread and the UI-thread work share. The work may still
// sit in the dispatcher's queue after the endpoint is gone; it reaches the
// handler only through this, and only while not stopped.
struct TWindowEndpoint::Shared {
  // Guards stopped, handler, dispatched and the fields of each PendingCall.
  std::mutex m;
  std::condition_variable cv;
  bool stopped = false;
  Handler handler;
  std::uint64_t dispatched = 0;
  // Gets the accept thread out of poll and out of socket reads and writes; the condition variable
  // does the same for its wait in HandOff.
  WakeEvent wake;
};

namespace {

// One hand-off waiting for the UI thread.
struct PendingCall {
  // A flag of its own, since 0 is a valid handler result. Guarded by Shared::m.
  bool done = false;
  std::int32_t result = 0;
};

} // namespace

TWindowEndpoint::TWindowEndpoint(std::string windowClass, UiDispatcher &ui, Handler handler)
    : TWindowEndpoint(std::move(windowClass), ui, std::move(handler), Options{}) {}

TWindowEndpoint::TWindowEndpoint(std::string windowClass, UiDispatcher &ui, Handler handler,
                                 Options options)
    : windowClass_(std::move(windowClass)), ui_(ui), options_(std::move(options)),
      shared_(std::make_shared<Shared>()) {
  shared_->handler = std::move(handler);
  // Filled in here because Serve dereferences the optional without asking.
  if (!options_.PeerUid) {
    options_.PeerUid = ::getuid();
  }
  Bind();
  if (!bound_) {
    qDebug() << "no endpoint for" << windowClass_.c_str() << "-" << error_.c_str();
    return;
  }
  // Started last: AcceptLoop uses listenFd_ and shared_ right away, so both must be set by now.
  thread_ = std::thread([this] { AcceptLoop(); });
}

// Stop joins the thread; destroying a std::thread that is still joinable would terminate the
// program.
TWindowEndpoint::~TWindowEndpoint() {
  Stop();
}

std::uint64_t TWindowEndpoint::Dispatched() const {
  std::lock_guard lock(shared_->m);
  return shared_->dispatched;
}

// Each early return leaves bound_ false and the reason in error_, while UniqueFd closes whatever
// was opened. The members that Stop relies on are set only after listen has succeeded.
void TWindowEndpoint::Bind() {
  if (!IsWindowClassName(windowClass_)) {
    error_ = "\"" + windowClass_ + "\" is no window class name";
    return;
  }
  folder_ = FolderOrDefault(options_.Folder);
  if (std::string why = PrepareWindowEndpointFolder(folder_, ::getuid()); !why.empty()) {
    error_ = why;
    return;
  }
  socketPath_ = folder_ / windowClass_;
  sockaddr_un address{};
  if (!FillAddress(socketPath_, address)) {
    error_ = "the endpoint path is too long: " + socketPath_.string();
    return;
  }
  // Two programs that start together must not both take a stale socket
  // away and bind: the check and the bind happen under the lock.
  const std::filesystem::path lockPath = folder_ / (windowClass_ + ".lock");
  // Held until `lock` closes on return, so it covers probe, unlink, bind and listen. The lock file
  // stays in place afterwards: if it were deleted, two programs could each lock a different file
  // of the same name.
  UniqueFd lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!lock.Valid() || ::flock(lock.Get(), LOCK_EX) != 0) {
    error_ = ErrnoText("cannot lock " + lockPath.string(), errno);
    return;
  }
  struct stat st {};
  // lstat looks at the entry itself, so a symbolic link here counts as "no socket" and is left
  // alone.
  if (::lstat(socketPath_.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      error_ = socketPath_.string() + " is there and is no socket";
      return;
    }
    UniqueFd probe;
    std::string why;
    // Only a clear NoEndpoint allows the removal. Connected means a live owner, and Failed, such
    // as a backlog still full after 200 ms, is treated as one too.
    const ConnectResult r = ConnectEndpoint(socketPath_, IoDeadlineIn(200), probe, &why);
    if (r != ConnectResult::NoEndpoint) {
      error_ = "another program holds the endpoint " + socketPath_.string() +
               (r == ConnectResult::Failed ? " (" + why + ")" : std::string());
      return;
    }
    qDebug() << "replacing the stale endpoint" << socketPath_.c_str();
    // bind fails while the path exists, even if nobody listens there, so the leftover must go
    // first. ENOENT is accepted because the file is then gone already.
    if (::unlink(socketPath_.c_str()) != 0 && errno != ENOENT) {
      error_ = ErrnoText("cannot remove the stale " + socketPath_.string(), errno);
      return;
    }
  }
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.Valid()) {
    error_ = ErrnoText("socket", errno);
    return;
  }
  if (::bind(fd.Get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
    error_ = ErrnoText("cannot bind " + socketPath_.string(), errno);
    return;
  }
  // listen must come before the lock is released: a program probing between bind and listen would
  // get ECONNREFUSED and take this socket for stale.
  if (::listen(fd.Get(), 8) != 0 || ::lstat(socketPath_.c_str(), &st) != 0) {
    error_ = ErrnoText("cannot listen on " + socketPath_.string(), errno);
    ::unlink(socketPath_.c_str());
    return;
  }
  // Stop compares this pair with the entry then at the path before it unlinks anything.
  socketDev_ = st.st_dev;
  socketIno_ = st.st_ino;
  // Ownership passes from `fd` to the member; Stop closes it.
  listenFd_ = fd.Release();
  bound_ = true;
}

// The order matters: set the flag, wake both kinds of wait, join, and only then close the socket.
// Closing before the join could leave AcceptLoop polling a descriptor number that has been reused.
// For an endpoint that never bound, the join and the socket steps are skipped.
void TWindowEndpoint::Stop() {
  {
    // Setting the flag under the mutex means HandOff either sees it before it waits or is woken by
    // the notify. A second call, such as the destructor's after an explicit Stop, returns here.
    std::lock_guard lock(shared_->m);
    if (shared_->stopped) {
      return;
    }
    shared_->stopped = true;
  }
  shared_->cv.notify_all();
  shared_->wake.Signal();
  if (thread_.joinable()) {
    thread_.join();
  }
  if (listenFd_ >= 0) {
    // Unlinked only while it is still ours: a later program may have
    // replaced it after this one was taken for stale.
    const std::filesystem::path lockPath = folder_ / (windowClass_ + ".lock");
    // This is the lock Bind takes, so while it is held no starting program can swap the socket
    // between the check and the unlink.
    UniqueFd lock(::open(lockPath.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    if (lock.Valid()) {
      ::flock(lock.Get(), LOCK_EX);
    }
    struct stat st {};
    if (::lstat(socketPath_.c_str(), &st) == 0 && st.st_dev == socketDev_ &&
        st.st_ino == socketIno_) {
      ::unlink(socketPath_.c_str());
    }
    ::close(listenFd_);
    listenFd_ = -1;
  }
}

// Serve runs on this thread, so a slow handler holds up later senders, which wait in the backlog
// meanwhile.
void TWindowEndpoint::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {shared_->wake.Fd(), POLLIN, 0}};
    const int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      qDebug() << "endpoint" << windowClass_.c_str() << "poll failed:" << std::strerror(errno);
      return;
    }
    // Looked at before the listening socket, so connections still queued when Stop is called are
    // not served.
    if (shared_->wake.Signalled()) {
      return;
    }
    if ((fds[0].revents & POLLIN) == 0) {
      continue;
    }
    UniqueFd conn(::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!conn.Valid()) {
      continue;
    }
    Serve(conn.Get());
  }
}

void TWindowEndpoint::Serve(int fd) {
  ucred cred{};
  socklen_t size = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 ||
      cred.uid != *options_.PeerUid) {
    qDebug() << "endpoint" << windowClass_.c_str() << "refused a peer of user" << cred.uid;
    return;
  }
  // One deadline spans both reads: if the header takes 1500 of 2000 ms, the data has 500 ms left.
  // The reply gets a new one, since the handler may have used up any amount of time.
  const IoDeadline deadline = IoDeadlineIn(options_.FrameTimeoutMs);
  std::array<std::uint8_t, kWindowFrameHeaderSize> header{};
  IoResult r = RecvExact(fd, header.data(), header.size(), deadline, shared_->wake.Fd());
  if (!r.ok()) {
    // A connection that closes at once is a look for the window.
    if (r.status != IoStatus::Closed && r.status != IoStatus::Woken) {
      qDebug() << "endpoint" << windowClass_.c_str() << "dropped an incomplete frame";
    }
    return;
  }
  const TWindowFrameHeader h = DecodeWindowFrameHeader(header);
  // Must come before the resize below, or a bare 20-byte header could ask for almost 4 GiB.
  // Exactly 4096 bytes still pass.
  if (h.DataLength > kWindowMessageDataLimit) {
    qDebug() << "endpoint" << windowClass_.c_str() << "refused" << h.DataLength << "bytes of data";
    return;
  }
  TWindowMessage message;
  message.Message = h.Message;
  message.WParam = h.WParam;
  message.LParam = h.LParam;
  message.DataKind = h.DataKind;
  message.Data.resize(h.DataLength);
  if (h.DataLength > 0) {
    r = RecvExact(fd, message.Data.data(), message.Data.size(), deadline, shared_->wake.Fd());
    if (!r.ok()) {
      if (r.status != IoStatus::Woken) {
        qDebug() << "endpoint" << windowClass_.c_str() << "dropped an incomplete frame";
      }
      return;
    }
  }
  const std::optional<std::int32_t> result = HandOff(std::move(message));
  // No result means that the endpoint or the dispatcher is stopping. The connection closes without
  // a reply, which SendWindowMessage reports as Failed.
  if (!result) {
    return;
  }
  std::array<std::uint8_t, 4> reply{};
  WriteInt32(reply, 0, *result);
  // The sender may have gone (a posted message); that is no fault.
  (void)SendAll(fd, reply.data(), reply.size(), IoDeadlineIn(options_.FrameTimeoutMs),
                shared_->wake.Fd());
}

// Called on the accept thread, which it blocks until the posted work is done. Waiting like this on
// the UI thread would keep that very work from running.
std::optional<std::int32_t> TWindowEndpoint::HandOff(TWindowMessage message) {
  auto call = std::make_shared<PendingCall>();
  std::shared_ptr<Shared> shared = shared_;
  // Captures the shared block and the call but not `this`, because the work may run after the
  // endpoint has been destroyed.
  ui_.Post([shared, call, message = std::move(message)] {
    Handler handler;
    {
      std::lock_guard lock(shared->m);
      if (shared->stopped) {
        return;
      }
      // Counted before the handler runs, so a call whose handler throws counts too.
      ++shared->dispatched;
      // Copied so that it runs without the mutex: a handler that calls Dispatched or Stop would
      // otherwise lock the same non-recursive mutex again.
      handler = shared->handler;
    }
    // Stop runs on this (the UI) thread too, so it cannot overtake the
    // handler once it has started.
    std::int32_t result = 0;
    try {
      // An empty std::function would throw when called, so a missing handler answers 0. After a
      // caught exception the result is also 0, and the sender still sees Done.
      result = handler ? handler(message) : 0;
    } catch (const std::exception &e) {
      qDebug() << "window message" << message.Message << "handler failed:" << e.what();
    }
    {
      std::lock_guard lock(shared->m);
      call->done = true;
      call->result = result;
    }
    shared->cv.notify_all();
  });
  std::unique_lock lock(shared_->m);
  for (;;) {
    // Asked before `stopped`, so a result that is already there is returned even when Stop has
    // come in between.
    if (call->done) {
      return call->result;
    }
    if (shared_->stopped) {
      return std::nullopt;
    }
    // A stopping dispatcher drops the work without a word: look again now
    // and then.
    if (ui_.Stopping()) {
      return std::nullopt;
    }
    // Releases the mutex while it waits. A finished call or Stop wakes it at once; the 50 ms only
    // limit how late a stopping dispatcher is noticed.
    shared_->cv.wait_for(lock, std::chrono::milliseconds(50));
  }
}

// ---- Sender ----

bool FindWindow(std::string_view windowClass, const std::filesystem::path &folder) {
  if (!IsWindowClassName(windowClass)) {
    return false;
  }
  UniqueFd fd;
  std::string why;
  // Connects and closes again without a frame, so no handler runs. A place in the backlog is
  // enough, so a receiver busy with another message is still found.
  return ConnectEndpoint(FolderOrDefault(folder) / std::string(windowClass), IoDeadlineIn(1000), fd,
                         &why) == ConnectResult::Connected &&
         PeerIsUser(fd.Get(), ::getuid());
}

bool PostWindowMessage(std::string_view windowClass, const TWindowMessage &message,
                       const std::filesystem::path &folder, int timeoutMs) {
  if (!IsWindowClassName(windowClass) || message.Data.size() > kWindowMessageDataLimit) {
    return false;
  }
  // Shared by connect and send, so time spent waiting for a full backlog is missing for the frame.
  const IoDeadline deadline = IoDeadlineIn(timeoutMs);
  UniqueFd fd;
  std::string why;
  if (ConnectEndpoint(FolderOrDefault(folder) / std::string(windowClass), deadline, fd, &why) !=
      ConnectResult::Connected) {
    return false;
  }
  if (!PeerIsUser(fd.Get(), ::getuid())) {
    qDebug() << "the endpoint" << std::string(windowClass).c_str() << "belongs to another user";
    return false;
  }
  why = SendFrame(fd.Get(), message, deadline);
  if (!why.empty()) {
    qDebug() << "window message to" << std::string(windowClass).c_str() << "lost:" << why.c_str();
    return false;
  }
  // The socket has taken the whole frame; whether the handler runs is not known here.
  return true;
}

TSendOutcome SendWindowMessage(std::string_view windowClass, const TWindowMessage &message,
                               int timeoutMs, const std::filesystem::path &folder) {
  // Status starts as Failed, so the early returns below need to fill in only Error.
  TSendOutcome out;
  if (!IsWindowClassName(windowClass)) {
    out.Error = "\"" + std::string(windowClass) + "\" is no window class name";
    return out;
  }
  if (message.Data.size() > kWindowMessageDataLimit) {
    out.Error = "the data exceeds " + std::to_string(kWindowMessageDataLimit) + " bytes";
    return out;
  }
  // Covers connecting, sending and the wait for the reply, so the handler's running time counts
  // against it.
  const IoDeadline deadline = IoDeadlineIn(timeoutMs);
  UniqueFd fd;
  switch (ConnectEndpoint(FolderOrDefault(folder) / std::string(windowClass), deadline, fd,
                          &out.Error)) {
  case ConnectResult::Connected:
    break;
  case ConnectResult::NoEndpoint:
    out.Status = TSendStatus::NoWindow;
    return out;
  case ConnectResult::Failed:
    return out;
  }
  if (!PeerIsUser(fd.Get(), ::getuid())) {
    out.Error = "the endpoint belongs to another user";
    return out;
  }
  out.Error = SendFrame(fd.Get(), message, deadline);
  if (!out.Error.empty()) {
    return out;
  }
  std::array<std::uint8_t, 4> reply{};
  const IoResult r = RecvExact(fd.Get(), reply.data(), reply.size(), deadline);
  if (!r.ok()) {
    // TimedOut is set only at this stage; running out of time while connecting or sending stays
    // Failed. After TimedOut the frame has been sent, so the handler may have run or may still
    // run.
    out.Status = r.status == IoStatus::TimedOut ? TSendStatus::TimedOut : TSendStatus::Failed;
    out.Error = r.status == IoStatus::TimedOut ? "no reply in time"
                : r.status == IoStatus::Closed ? "the endpoint closed without a reply"
                                               : ErrnoText("reading the reply", r.error);
    return out;
  }
  out.Status = TSendStatus::Done;
  out.Error.clear();
  out.Result = ReadInt32(reply, 0);
  return out;
}

} // namespace zarvelin
