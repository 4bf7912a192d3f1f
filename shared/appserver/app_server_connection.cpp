/*
 * Carries one request at a time over a non-blocking TCP socket and turns the outcome into an
 * answer or an AppServerError. Open and Call first see to the connection, which takes in the
 * connect request, the challenge and the repeated login, then go through Checked to ExchangeOnce,
 * which frames, sends and reads. OpenOnce and Checked work on the socket already open, so
 * EnsureConnected can log in through them without calling itself. The socket, the frame reader and
 * the challenge belong to one connection and are reset together by Close; the kept name and hash
 * outlive it.
 */
#include "shared/appserver/app_server_connection.h"

#include "shared/appserver/app_server_login.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <utility>

namespace zarvelin::appserver {

namespace {

using Clock = std::chrono::steady_clock;

// A passed deadline gives 0, because poll takes a negative time-out as "wait forever"; the cap of
// 1 << 30 keeps a long wait within int. Fractions are cut off: 0.4 ms left becomes 0.
int RemainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 1 << 30));
}

enum class Wait { Ready, TimedOut, Cancelled };

// Waits for `events` on `fd` until the deadline, or until `cancelFd` (-1 for
// none) becomes readable.
Wait WaitFor(int fd, short events, Clock::time_point deadline, int cancelFd) {
  // An interrupted poll goes round again with the time worked out anew from the deadline, so
  // signals cannot stretch the wait.
  for (;;) {
    pollfd p[2] = {{fd, events, 0}, {cancelFd, POLLIN, 0}};
    const int rc = ::poll(p, cancelFd >= 0 ? 2 : 1, RemainingMs(deadline));
    if (rc > 0) {
      // Cancelling wins when both descriptors are ready. An error or hang-up on `fd` counts as
      // Ready too, since the caller's next socket call reports it.
      return (p[1].revents & POLLIN) != 0 && cancelFd >= 0 ? Wait::Cancelled : Wait::Ready;
    }
    if (rc == 0 || errno != EINTR) {
      return Wait::TimedOut;
    }
  }
}

[[noreturn]] void ThrowCancelled() {
  throw AppServerError(AppServerError::Kind::Connect, "cancelled: the connection is closing");
}

std::string ErrnoText(int error) {
  return std::strerror(error);
}

constexpr const char *kLoginProvider = "LoginDataSetProvider";

// explicit_bzero is not optimised away as a plain memset may be. It has to run before clear(),
// which sets the size to 0 and would leave nothing to overwrite.
void Wipe(std::string &secret) {
  ::explicit_bzero(secret.data(), secret.size());
  secret.clear();
}

} // namespace

TAppServerConnection::TAppServerConnection(std::string host, std::uint16_t port,
                                           TAppServerTimeouts timeouts)
    : host_(std::move(host)), port_(port), timeouts_(timeouts) {}

TAppServerConnection::~TAppServerConnection() {
  Close();
  Wipe(loginHash_);
}

// May be called again on a closed connection, so an outer step can close after an inner one did.
// The new reader drops a half-read frame and a frame error that would otherwise stick. The kept
// login stays, for the next reconnect.
void TAppServerConnection::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  reader_ = AppServerFrameReader();
  challenge_.clear();
}

void TAppServerConnection::ConnectSocket() {
  const std::string where = host_ + ":" + std::to_string(port_);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *list = nullptr;
  const std::string service = std::to_string(port_);
  const int gai = ::getaddrinfo(host_.c_str(), service.c_str(), &hints, &list);
  if (gai != 0) {
    throw AppServerError(AppServerError::Kind::Connect,
                         "cannot resolve " + host_ + ": " + ::gai_strerror(gai));
  }
  // One deadline for all addresses together: of 5000 ms, a first address that fails after 3000
  // leaves 2000 for the next.
  const Clock::time_point deadline = Clock::now() + timeouts_.Connect;
  std::string lastError = "no address";
  bool timedOut = false;
  for (addrinfo *a = list; a != nullptr && fd_ < 0; a = a->ai_next) {
    const int fd =
        ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      lastError = ErrnoText(errno);
      continue;
    }
    int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      const Wait w = WaitFor(fd, POLLOUT, deadline, cancelFd_);
      if (w == Wait::Cancelled) {
        ::close(fd);
        ::freeaddrinfo(list);
        ThrowCancelled();
      }
      if (w != Wait::Ready) {
        timedOut = true;
        lastError = "no connection within " + std::to_string(timeouts_.Connect.count()) + " ms";
        ::close(fd);
        continue;
      }
      // Writable only means that the connect has ended; SO_ERROR tells how. It goes into errno so
      // that the check below treats late and immediate failures alike.
      int soError = 0;
      socklen_t len = sizeof soError;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len);
      rc = soError == 0 ? 0 : -1;
      errno = soError;
    }
    if (rc != 0) {
      lastError = ErrnoText(errno);
      ::close(fd);
      continue;
    }
    // Ends the loop, so the remaining addresses are not tried.
    fd_ = fd;
  }
  ::freeaddrinfo(list);
  if (fd_ < 0) {
    throw AppServerError(timedOut ? AppServerError::Kind::Timeout : AppServerError::Kind::Connect,
                         "cannot connect to the application server at " + where + ": " + lastError);
  }
}

void TAppServerConnection::EnsureConnected(bool relogin) {
  if (fd_ >= 0) {
    return;
  }
  ConnectSocket();
  // ExchangeOnce and not Exchange, which would come back into this method.
  const Answer answer = ExchangeOnce(ConnectRequest{kAppServerName, kAppServerGuid});
  if (const auto *e = std::get_if<ErrorAnswer>(&answer)) {
    Close();
    throw AppServerError(AppServerError::Kind::Server, "connect refused: " + e->error);
  }
  const auto *ok = std::get_if<OkAnswer>(&answer);
  if (ok == nullptr) {
    Close();
    throw AppServerError(AppServerError::Kind::Protocol, "unexpected answer to connect");
  }
  challenge_ = ok->challenge;
  if (!relogin || !LoggedIn()) {
    return;
  }
  // The server serves nothing but the login on a fresh connection.
  const OpenAnswer rows =
      OpenOnce(kLoginProvider, {{"parLoginName", Value::String(loginName_)},
                                {"parLoginPass", Value::String(Proof(loginHash_))}});
  // Forgetting the credentials lets the next request connect without repeating a refused login. A
  // time-out or an error answer throws earlier, inside OpenOnce, and keeps them for another try.
  if (rows.rows.empty()) {
    Close();
    Wipe(loginHash_);
    loginName_.clear();
    throw AppServerError(AppServerError::Kind::Server,
                         "the login was refused when connecting again");
  }
}

std::string TAppServerConnection::Proof(const std::string &hash) {
  if (!IsLoginChallenge(challenge_)) {
    Close();
    throw AppServerError(AppServerError::Kind::Protocol,
                         "the application server gave no login challenge");
  }
  return LoginProof(hash, challenge_);
}

// Needs an open socket. One deadline covers sending and reading together, and a time-out closes
// the connection, so a late answer cannot be taken for the answer to the next request.
Answer TAppServerConnection::ExchangeOnce(const Request &request) {
  std::string frame;
  try {
    frame = EncodeFrame(EncodeRequest(request));
  } catch (const std::exception &e) {
    // Our own request is refused before anything is sent; like every other
    // error it ends the connection, so the next request starts afresh.
    Close();
    throw AppServerError(AppServerError::Kind::Protocol, std::string("bad request: ") + e.what());
  }
  const Clock::time_point deadline = Clock::now() + timeouts_.Answer;
  const auto fail = [this](AppServerError::Kind kind, const std::string &text) {
    Close();
    throw AppServerError(kind, text);
  };

  std::size_t sent = 0;
  while (sent < frame.size()) {
    // The socket does not block, so send may take only part of the frame; `sent` marks where the
    // next call goes on. MSG_NOSIGNAL makes a broken connection an error here instead of a
    // SIGPIPE, which by default ends the process.
    const ssize_t n = ::send(fd_, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const Wait w = WaitFor(fd_, POLLOUT, deadline, cancelFd_);
      if (w == Wait::Cancelled) {
        Close();
        ThrowCancelled();
      }
      if (w != Wait::Ready) {
        fail(AppServerError::Kind::Timeout, "the request could not be sent in time");
      }
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      fail(AppServerError::Kind::Connect,
           "sending to the application server failed: " + ErrnoText(errno));
    }
  }

  std::deque<std::string> bodies;
  char buffer[65536];
  // One recv may bring only part of a frame; reader_ holds that part between rounds until a whole
  // body is there.
  while (bodies.empty()) {
    const Wait w = WaitFor(fd_, POLLIN, deadline, cancelFd_);
    if (w == Wait::Cancelled) {
      Close();
      ThrowCancelled();
    }
    if (w != Wait::Ready) {
      fail(AppServerError::Kind::Timeout, "no answer from the application server within " +
                                              std::to_string(timeouts_.Answer.count()) + " ms");
    }
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n == 0) {
      fail(AppServerError::Kind::Connect, "the application server closed the connection");
    }
    if (n < 0) {
      // Nothing to read after all: back to the wait, still under the same deadline.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        continue;
      }
      fail(AppServerError::Kind::Connect,
           "reading from the application server failed: " + ErrnoText(errno));
    }
    const FrameError error =
        reader_.Feed(std::string_view(buffer, static_cast<std::size_t>(n)),
                     [&bodies](std::string_view body) { bodies.emplace_back(body); });
    if (error != FrameError::None) {
      fail(AppServerError::Kind::Protocol,
           std::string("bad answer frame: ") + FrameErrorText(error));
    }
  }
  if (bodies.size() > 1 || !reader_.AtFrameStart()) {
    // One request, one answer: anything more is a peer out of step.
    fail(AppServerError::Kind::Protocol, "the application server sent more than one answer");
  }
  try {
    return DecodeAnswer(bodies.front());
  } catch (const MessageError &e) {
    fail(AppServerError::Kind::Protocol, std::string("bad answer: ") + e.what());
  }
  // Not reached, since `fail` throws; the lambda's type does not tell the compiler so.
  return ErrorAnswer{};
}

// Turns an error answer into an exception, so callers only have to test for an answer of the wrong
// kind.
Answer TAppServerConnection::Checked(const Request &request) {
  Answer answer = ExchangeOnce(request);
  if (const auto *e = std::get_if<ErrorAnswer>(&answer)) {
    Close();
    throw AppServerError(AppServerError::Kind::Server, e->error);
  }
  return answer;
}

Answer TAppServerConnection::Exchange(const Request &request) {
  EnsureConnected();
  return Checked(request);
}

OpenAnswer TAppServerConnection::OpenOnce(const std::string &provider,
                                          const std::vector<Param> &params) {
  Answer answer = Checked(OpenRequest{provider, params});
  if (auto *open = std::get_if<OpenAnswer>(&answer)) {
    return std::move(*open);
  }
  Close();
  throw AppServerError(AppServerError::Kind::Protocol,
                       "the answer to opening " + provider + " holds no rows");
}

// Swaps the hash for its proof in a copy of the parameters. An exception leaves an earlier kept
// login in place, while an answer without rows removes it: after A's login, a time-out for B keeps
// A, a refusal of B forgets A.
OpenAnswer TAppServerConnection::Login(const std::vector<Param> &params) {
  // No login with the kept credentials first: these may be others.
  EnsureConnected(false);
  std::string name;
  std::string hash;
  std::vector<Param> sent = params;
  for (Param &p : sent) {
    if (p.name == "parLoginName" && p.value.type == ValueType::String) {
      name = p.value.text;
    } else if (p.name == "parLoginPass" && p.value.type == ValueType::String) {
      hash = p.value.text;
    }
  }
  // Needs the challenge that EnsureConnected has just stored, and the hash, which the loop above
  // finds wherever it stands among the parameters.
  const std::string proof = Proof(hash);
  for (Param &p : sent) {
    if (p.name == "parLoginPass" && p.value.type == ValueType::String) {
      p.value.text = proof;
    }
  }
  OpenAnswer rows;
  try {
    rows = OpenOnce(kLoginProvider, sent);
  } catch (...) {
    Wipe(hash);
    throw;
  }
  // Wiped and not just assigned over: an assignment may take a new buffer and free the old one
  // with the hash still in it.
  Wipe(loginHash_);
  loginName_.clear();
  // An empty name is not kept even when rows came, because LoggedIn reads an empty loginName_ as
  // no login.
  if (!rows.rows.empty() && !name.empty()) {
    loginName_ = name;
    loginHash_ = hash;
  }
  Wipe(hash);
  return rows;
}

OpenAnswer TAppServerConnection::Open(const std::string &provider,
                                      const std::vector<Param> &params) {
  // The plain path below would first log in with the kept credentials and then send the hash
  // itself in place of its proof.
  if (provider == kLoginProvider) {
    return Login(params);
  }
  EnsureConnected();
  return OpenOnce(provider, params);
}

CallAnswer TAppServerConnection::Call(const std::string &method, const std::vector<Arg> &args) {
  Answer answer = Exchange(CallRequest{method, args});
  auto *call = std::get_if<CallAnswer>(&answer);
  if (call == nullptr) {
    Close();
    throw AppServerError(AppServerError::Kind::Protocol,
                         "the answer to calling " + method + " holds no result");
  }
  // The server returns one value for each by-reference argument: marks of yes, no, yes call for
  // exactly 2. With any other count the values could not be matched to the arguments.
  std::size_t byRef = 0;
  for (const Arg &a : args) {
    byRef += a.byRef ? 1 : 0;
  }
  if (call->byRef.size() != byRef) {
    Close();
    throw AppServerError(AppServerError::Kind::Protocol,
                         "the answer to calling " + method + " has " +
                             std::to_string(call->byRef.size()) + " by-reference values for " +
                             std::to_string(byRef));
  }
  return std::move(*call);
}

} // namespace zarvelin::appserver
