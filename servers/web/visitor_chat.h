#pragma once
// VisitorChat: the web site's chat for its visitors, on the messaging
// server's visitor port. POST /chat/say sends a visitor's line to a
// messenger user (a TWebChatMessage as 38, which the server relays) over a
// visitor link of the web server's own; GET /chat/heard returns the
// messages (33) that link heard, with the sender's nickname from the user
// record (229) before them.
//
// At most 16 links (one per visitor), 200 messages kept per link; a link
// nobody asked about for 30 s closes.
//
// Thread: every public member from any thread (the web server's connection
// threads); one reader thread per link.
#include "shared/base/socket_io.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace zarvelin::web {

inline constexpr std::size_t kMaxVisitorLinks = 16;
inline constexpr std::size_t kMaxHeardPerLink = 200;
inline constexpr std::size_t kMaxSayBytes = 4096;
inline constexpr std::chrono::seconds kVisitorLinkIdle{30};

struct ChatAnswer {
  int status = 200;
  std::string type = "application/json";
  std::string body;
};

class VisitorChat {
public:
  // The messaging server's visitor port (an IPv4 address or "localhost").
  VisitorChat(std::string host, std::uint16_t port);
  ~VisitorChat();
  VisitorChat(const VisitorChat &) = delete;
  VisitorChat &operator=(const VisitorChat &) = delete;

  // The form fields of POST /chat/say: visitor, user, text.
  ChatAnswer Say(const std::string &form);
  // The query of GET /chat/heard: visitor, after.
  ChatAnswer Heard(const std::string &query);

private:
  struct HeardLine {
    std::uint64_t n = 0;
    std::int32_t from = 0;
    std::string nickname;
    std::string text;
  };
  struct Link {
    std::int32_t visitor = 0;
    UniqueFd fd;
    WakeEvent stop;
    std::thread reader;
    std::mutex mu;
    std::deque<HeardLine> heard;
    std::uint64_t next = 1;
    std::map<std::int32_t, std::string> nicknames;
    std::chrono::steady_clock::time_point lastUse;
    bool closed = false;
  };

  // The visitor's link, opened and logged in when there is none; nullptr
  // with the answer's status set when it cannot be had.
  std::shared_ptr<Link> LinkFor(std::int32_t visitor, bool open, ChatAnswer *answer);
  void Read(Link &link);
  // Removes closed and idle links; joins their readers outside the lock.
  void Reap();

  std::string host_;
  std::uint16_t port_;
  std::mutex mu_;
  std::map<std::int32_t, std::shared_ptr<Link>> links_;
};

// The value of `name` in an application/x-www-form-urlencoded text (also a
// query), decoded; empty when absent.
std::string FormValue(const std::string &form, const std::string &name);

} // namespace zarvelin::web
