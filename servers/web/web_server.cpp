/*
 * Answers one HTTP request per loopback connection: AcceptLoop gives each client a thread, and
 * Serve reads the head, waits while the path is held, then answers and closes. Serve copies the
 * per-path hooks under mutex_, so no lock is held while sending. Once a visitor server is set,
 * chat paths branch off to ServeChat; other paths go through RequestPath and Resolve to a file.
 * Socket waits also watch stop_, while held requests wait on heldChanged_, so Stop has to raise
 * both before it joins the threads.
 */
#include "servers/web/web_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <utility>

namespace zarvelin::web {

namespace {

// The size is tested before each read, so a head of exactly 16384 bytes still gets one more read
// and may reach 18432 with the 2048-byte buffer.
constexpr std::size_t kMaxHeader = 16384;
constexpr std::int64_t kHeaderDeadlineMs = 10000;
constexpr std::int64_t kSendDeadlineMs = 30000;

int HexValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// Reads up to the blank line that ends the request head.
bool ReadHead(int fd, int wakeFd, std::string *head) {
  // One deadline covers the whole head: a client that sends a byte at a time gains no time with
  // each byte.
  const IoDeadline deadline = IoDeadlineIn(kHeaderDeadlineMs);
  char buffer[2048];
  while (head->find("\r\n\r\n") == std::string::npos) {
    if (head->size() > kMaxHeader) {
      return false;
    }
    if (!WaitFd(fd, POLLIN, deadline, wakeFd).ok()) {
      return false;
    }
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      return false;
    }
    head->append(buffer, static_cast<std::size_t>(n));
    // Not HTTP (a TLS handshake, say): no answer.
    if (!std::isupper(static_cast<unsigned char>((*head)[0]))) {
      return false;
    }
  }
  return true;
}

// With length null the header is left out, and the client can tell the body's end only from the
// close of the connection.
std::string StatusHead(int status, const std::string &contentType, const std::string *length) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + ReasonPhrase(status) + "\r\n";
  head += "Content-Type: " + contentType + "\r\n";
  if (length != nullptr) {
    head += "Content-Length: " + *length + "\r\n";
  }
  head += "Connection: close\r\n\r\n";
  return head;
}

} // namespace

std::string ContentTypeOf(const std::filesystem::path &file) {
  std::string ext = file.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  static const std::pair<const char *, const char *> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".txt", "text/plain; charset=utf-8"},
      {".json", "application/json"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".bmp", "image/bmp"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
  };
  for (const auto &[e, type] : kTypes) {
    if (ext == e) {
      return type;
    }
  }
  return "application/octet-stream";
}

const char *ReasonPhrase(int status) {
  switch (status) {
  case 200:
    return "OK";
  case 400:
    return "Bad Request";
  case 403:
    return "Forbidden";
  case 404:
    return "Not Found";
  case 405:
    return "Method Not Allowed";
  case 413:
    return "Payload Too Large";
  case 502:
    return "Bad Gateway";
  case 503:
    return "Service Unavailable";
  case 500:
    return "Internal Server Error";
  default:
    return "Status";
  }
}

std::string RequestPath(const std::string &target) {
  // Cut before decoding, so an encoded %3F stays part of the path instead of starting a query.
  std::string raw = target.substr(0, target.find_first_of("?#"));
  if (raw.empty() || raw[0] != '/') {
    return {};
  }
  std::string path;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '%') {
      // Both digits must be there: "/%4" has size 3 and i is 1, so 3 >= 3 refuses it, while "/%41"
      // has size 4 and gives "/A".
      if (i + 2 >= raw.size()) {
        return {};
      }
      const int hi = HexValue(raw[i + 1]);
      const int lo = HexValue(raw[i + 2]);
      if (hi < 0 || lo < 0) {
        return {};
      }
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    // Tested after decoding to catch %00 too; a NUL would end the name early when the file is
    // opened.
    if (c == '\0') {
      return {};
    }
    path += c;
  }
  return path;
}

WebServer::WebServer(std::filesystem::path root) : root_(std::move(root)) {}

WebServer::~WebServer() {
  Stop();
}

// Sets listener_ and port_ before the thread starts, since AcceptLoop polls listener_ at once. On
// failure both stay as they were and error, if given, holds the system's text.
bool WebServer::Start(std::uint16_t port, std::string *error) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) {
    if (error != nullptr) {
      *error = std::strerror(errno);
    }
    return false;
  }
  const int one = 1;
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.Get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
      ::listen(fd.Get(), 16) != 0) {
    if (error != nullptr) {
      *error = std::strerror(errno);
    }
    return false;
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd.Get(), reinterpret_cast<sockaddr *>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  listener_ = std::move(fd);
  acceptor_ = std::thread([this] { AcceptLoop(); });
  return true;
}

// The order matters. stopping_ changes under the lock, so a held request cannot test it, miss the
// notify and sleep on. The acceptor is joined first, so no connection is added after
// ReapFinished(true) takes the list. listener_ and chat_ go last because the joined threads were
// using them.
void WebServer::Stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  heldChanged_.notify_all();
  stop_.Signal();
  if (acceptor_.joinable()) {
    acceptor_.join();
  }
  ReapFinished(true);
  listener_.Reset();
  chat_.reset();
}

// Serve reads chat_ without the lock, so it must not change while connections run. Without this
// call chat_ stays null and the two chat paths are looked up as files.
void WebServer::SetVisitorServer(const std::string &host, std::uint16_t port) {
  chat_ = std::make_unique<VisitorChat>(host, port);
}

std::string WebServer::Url(const std::string &path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

// Hook keys are compared with the result of RequestPath: decoded, with the leading slash, without
// the query. Serve tests only whether the key is present, not the stored value.
void WebServer::OmitContentLength(const std::string &path) {
  std::lock_guard lock(mutex_);
  noLength_[path] = true;
}

void WebServer::PacePath(const std::string &path, std::size_t chunk, int pauseMs) {
  std::lock_guard lock(mutex_);
  // A chunk of 0 becomes 1, because SendBody steps by the chunk and would otherwise never advance.
  paced_[path] = Pacing{chunk == 0 ? 1 : chunk, pauseMs};
}

void WebServer::HoldAnswer(const std::string &path) {
  std::lock_guard lock(mutex_);
  held_.insert(path);
}

void WebServer::ReleaseHeld() {
  {
    std::lock_guard lock(mutex_);
    held_.clear();
  }
  heldChanged_.notify_all();
}

void WebServer::CutBody(const std::string &path, std::size_t bytes) {
  std::lock_guard lock(mutex_);
  cut_[path] = bytes;
}

void WebServer::ForceStatus(const std::string &path, int status, std::string body) {
  std::lock_guard lock(mutex_);
  forced_[path] = Forced{status, std::move(body)};
}

std::vector<std::string> WebServer::RequestLog() const {
  std::lock_guard lock(mutex_);
  return log_;
}

// Threads are taken out under the lock but joined outside it: one still running may need mutex_ in
// Serve, and joining it with the lock held would deadlock. With all false only threads that set
// Done are taken, so the joins hardly wait.
void WebServer::ReapFinished(bool all) {
  std::vector<Connection> finished;
  {
    std::lock_guard lock(mutex_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      if (all || it->Done->load()) {
        finished.push_back(std::move(*it));
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (Connection &c : finished) {
    c.Thread.join();
  }
}

void WebServer::AcceptLoop() {
  while (!stop_.Signalled()) {
    if (!WaitFd(listener_.Get(), POLLIN, kNoIoDeadline, stop_.Fd()).ok()) {
      return;
    }
    UniqueFd client(::accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!client.Valid()) {
      continue;
    }
    // Reaped at each new connection, so finished threads do not pile up until Stop. It must come
    // before the lock below, since ReapFinished takes mutex_ itself.
    ReapFinished(false);
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(mutex_);
    connections_.push_back(Connection{std::thread([this, done, fd = client.Release()]() mutable {
                                        Serve(UniqueFd(fd));
                                        done->store(true);
                                      }),
                                      done});
  }
}

// Serve passes only the two chat paths, so the last branch means a wrong method. Of the per-path
// hooks only the hold applies here, because Serve waits on it before branching off.
void WebServer::ServeChat(int fd, const std::string &method, const std::string &path,
                          const std::string &target, const std::string &head) {
  ChatAnswer answer;
  if (path == "/chat/heard" && method == "GET") {
    const std::size_t q = target.find('?');
    answer = chat_->Heard(q == std::string::npos ? std::string() : target.substr(q + 1));
  } else if (path == "/chat/say" && method == "POST") {
    // The form follows the head: what came with it, then the rest of its
    // announced length (a line is at most 4 KiB; the form a little more).
    std::string body = head.substr(head.find("\r\n\r\n") + 4);
    std::size_t length = 0;
    // The copy is for finding the header in any letter case; it is as long as head, so the offset
    // fits both. The 17 skips "\r\ncontent-length:", and strtoul passes over spaces after it.
    // Without the header length stays 0 and Say gets an empty form.
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (const std::size_t at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
      length = std::strtoul(head.c_str() + at + 17, nullptr, 10);
    }
    // An encoded byte takes three characters (%XX), hence three times 4096 plus 1024: 13312 is
    // accepted, 13313 gets 413 without reading the rest.
    if (length > 3 * kMaxSayBytes + 1024) {
      answer = {413, "text/plain", "413 too large\n"};
    } else {
      const IoDeadline deadline = IoDeadlineIn(kHeaderDeadlineMs);
      char buffer[2048];
      while (body.size() < length) {
        if (!WaitFd(fd, POLLIN, deadline, stop_.Fd()).ok()) {
          return;
        }
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
          return;
        }
        body.append(buffer, static_cast<std::size_t>(n));
      }
      body.resize(std::min(body.size(), length));
      answer = chat_->Say(body);
    }
  } else {
    answer = {405, "text/plain", "405 Method Not Allowed\n"};
  }
  const std::string length = std::to_string(answer.body.size());
  const std::string response = StatusHead(answer.status, answer.type, &length) + answer.body;
  SendAll(fd, response.data(), response.size(), IoDeadlineIn(kSendDeadlineMs), stop_.Fd());
  ::shutdown(fd, SHUT_WR);
}

std::filesystem::path WebServer::Resolve(const std::string &path) const {
  namespace fs = std::filesystem;
  // Drops the leading slash: joining an absolute path to root would replace root altogether.
  const fs::path relative = fs::path(path).relative_path();
  for (const fs::path &part : relative) {
    if (part == "..") {
      return {};
    }
  }
  std::error_code ec;
  const fs::path root = fs::canonical(root_, ec);
  if (ec) {
    return {};
  }
  fs::path file = fs::canonical(root / relative, ec);
  if (ec || !fs::is_regular_file(file, ec)) {
    return {};
  }
  // A link may point out of the folder: the real path must stay inside.
  auto [r, f] = std::mismatch(root.begin(), root.end(), file.begin(), file.end());
  // The comparison goes by whole path parts: with root /srv/web, the file /srv/web2/a.txt stops at
  // web and is refused, though its text starts the same.
  if (r != root.end()) {
    return {};
  }
  return file;
}

bool WebServer::SendBody(int fd, const std::string &body, const Pacing *pacing) {
  if (pacing == nullptr) {
    return SendAll(fd, body.data(), body.size(), IoDeadlineIn(kSendDeadlineMs), stop_.Fd()).ok();
  }
  for (std::size_t at = 0; at < body.size(); at += pacing->Chunk) {
    // A body of 10 with a chunk of 4 goes out as 4, 4 and 2, with a pause after the first two
    // pieces.
    const std::size_t n = std::min(pacing->Chunk, body.size() - at);
    if (!SendAll(fd, body.data() + at, n, IoDeadlineIn(kSendDeadlineMs), stop_.Fd()).ok()) {
      return false;
    }
    if (at + n < body.size()) {
      // The pause ends early when the server stops or the client goes.
      const IoResult r = WaitFd(fd, POLLIN, IoDeadlineIn(pacing->PauseMs), stop_.Fd());
      if (r.status == IoStatus::Woken || r.status == IoStatus::Failed) {
        return false;
      }
      // A timeout is the normal end of the pause and falls through. Readable means more bytes or a
      // close; peeking returns 0 for the close and takes nothing from the socket.
      if (r.ok()) {
        char probe;
        if (::recv(fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) {
          return false;
        }
      }
    }
  }
  return true;
}

void WebServer::Serve(UniqueFd client) {
  std::string head;
  if (!ReadHead(client.Get(), stop_.Fd(), &head)) {
    return;
  }
  std::istringstream line(head.substr(0, head.find("\r\n")));
  std::string method;
  std::string target;
  std::string version;
  line >> method >> target >> version;
  const std::string path = RequestPath(target);
  bool omitLength = false;
  std::optional<Pacing> pacing;
  std::optional<Forced> forced;
  std::optional<std::size_t> cut;
  {
    std::unique_lock lock(mutex_);
    // Logged before the wait, so a test can see that a held request has arrived.
    log_.push_back(method + " " + target);
    heldChanged_.wait(lock, [&] { return stopping_ || held_.count(path) == 0; });
    // Read after the wait, so hooks set while a request is held still apply to it.
    omitLength = noLength_.count(path) != 0;
    if (auto it = paced_.find(path); it != paced_.end()) {
      pacing = it->second;
    }
    if (auto it = forced_.find(path); it != forced_.end()) {
      forced = it->second;
    }
    if (auto it = cut_.find(path); it != cut_.end()) {
      cut = it->second;
    }
  }
  if (chat_ && (path == "/chat/say" || path == "/chat/heard")) {
    ServeChat(client.Get(), method, path, target, head);
    return;
  }
  int status = 200;
  std::string body;
  std::string type = "application/octet-stream";
  // The first case that fits wins: a POST to a forced path gets 405, and a forced path needs no
  // file.
  if (method != "GET") {
    status = 405;
  } else if (path.empty()) {
    status = 400;
  } else if (forced) {
    status = forced->Status;
    body = forced->Body;
    type = "text/plain";
  } else {
    const std::filesystem::path file = Resolve(path);
    std::ifstream in(file, std::ios::binary);
    if (file.empty() || !in) {
      status = 404;
    } else {
      body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      type = ContentTypeOf(file);
    }
  }
  // A forced 404 with an empty body gets "404 Not Found" as text; a forced body is kept.
  if (status >= 400 && body.empty()) {
    body = std::to_string(status) + " " + ReasonPhrase(status) + "\n";
    type = "text/plain";
  }
  // Taken before the cut: a body of 1000 cut to 100 announces 1000 and sends 100.
  const std::string length = std::to_string(body.size());
  const std::string response = StatusHead(status, type, omitLength ? nullptr : &length);
  if (!SendAll(client.Get(), response.data(), response.size(), IoDeadlineIn(kSendDeadlineMs),
               stop_.Fd())
           .ok()) {
    return;
  }
  if (cut && *cut < body.size()) {
    body.resize(*cut);
  }
  SendBody(client.Get(), body, pacing ? &*pacing : nullptr);
  ::shutdown(client.Get(), SHUT_WR);
}

} // namespace zarvelin::web
