#pragma once
// WebServer: the stand-in web server. GET of the plain files under one
// folder (each with the Content-Type of its extension), over HTTP/1.1 with one request per
// connection, on 127.0.0.1. Nothing outside the folder is served: a path with a ".." part, one that
// leaves the folder through a link, or anything but a regular file is 404.
//
// With a visitor server, POST /chat/say and GET /chat/heard are the site's
// chat (visitor_chat.h).
//
// Hooks for tests: a path answered without Content-Length (the body ends
// when the connection closes), a path whose body is paced (a piece, then a
// pause), a path with a forced status and body, a path whose body is cut
// short of its announced length, a path whose answer is held back until
// released, and the log of requests.
//
// Thread: an acceptor thread and one thread per connection; every public
// member may be called from any thread. Stop (and the destructor) joins
// them all.
#include "servers/web/visitor_chat.h"
#include "shared/base/socket_io.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace zarvelin::web {

class WebServer {
public:
  explicit WebServer(std::filesystem::path root);
  ~WebServer();
  WebServer(const WebServer &) = delete;
  WebServer &operator=(const WebServer &) = delete;

  // The site's chat for its visitors (POST /chat/say, GET /chat/heard)
  // over the messaging server's visitor port; before Start.
  void SetVisitorServer(const std::string &host, std::uint16_t port);

  // Listens on 127.0.0.1:`port` (0: any free port) and starts serving.
  bool Start(std::uint16_t port, std::string *error = nullptr);
  std::uint16_t Port() const { return port_; }
  void Stop();

  // http://127.0.0.1:<port> + `path`.
  std::string Url(const std::string &path) const;

  void OmitContentLength(const std::string &path);
  // Sends `chunk` bytes, then waits `pauseMs`, until the body is out.
  void PacePath(const std::string &path, std::size_t chunk, int pauseMs);
  void ForceStatus(const std::string &path, int status, std::string body);
  // Announces the whole body's length but sends only its first `bytes`,
  // then closes: a transfer cut short.
  void CutBody(const std::string &path, std::size_t bytes);
  // Requests of `path` are logged, then wait without an answer until
  // ReleaseHeld (or Stop).
  void HoldAnswer(const std::string &path);
  void ReleaseHeld();
  // "GET /path" per request, in arrival order.
  std::vector<std::string> RequestLog() const;

private:
  struct Pacing {
    std::size_t Chunk = 0;
    int PauseMs = 0;
  };
  struct Forced {
    int Status = 0;
    std::string Body;
  };
  struct Connection {
    std::thread Thread;
    std::shared_ptr<std::atomic<bool>> Done;
  };

  void AcceptLoop();
  void Serve(UniqueFd client);
  void ServeChat(int fd, const std::string &method, const std::string &path,
                 const std::string &target, const std::string &head);
  bool SendBody(int fd, const std::string &body, const Pacing *pacing);
  // The file under the root that `path` names, or nothing.
  std::filesystem::path Resolve(const std::string &path) const;
  void ReapFinished(bool all);

  std::filesystem::path root_;
  UniqueFd listener_;
  std::uint16_t port_ = 0;
  WakeEvent stop_;
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<std::string> log_;
  std::map<std::string, bool> noLength_;
  std::map<std::string, Pacing> paced_;
  std::map<std::string, Forced> forced_;
  std::map<std::string, std::size_t> cut_;
  std::set<std::string> held_;
  std::condition_variable heldChanged_;
  bool stopping_ = false;
  std::vector<Connection> connections_;
  std::unique_ptr<VisitorChat> chat_;
};

// The Content-Type of a served file, by its extension: pages, scripts,
// style sheets and pictures as what they are (a browser shows them), the
// rest application/octet-stream (a browser downloads it).
std::string ContentTypeOf(const std::filesystem::path &file);

// The reason phrase of a status code ("OK", "Not Found", ...).
const char *ReasonPhrase(int status);

// The path of a request target: the query cut off, %XX decoded; empty when
// it is not an absolute path or decodes to a NUL.
std::string RequestPath(const std::string &target);

} // namespace zarvelin::web
