/*
 * Keeps one TCP link per visitor to the visitor server and turns the site's chat requests into
 * packets on it. Say and Heard check their fields, then get the visitor's Link from LinkFor, which
 * reuses a live one or connects, logs in and starts a reader thread. Say writes to the link's
 * socket; Read, on that thread, queues incoming lines, which Heard returns as JSON. mu_ guards the
 * map of links, and a link's own mu guards its lines, nicknames, lastUse and closed; where both
 * are held, mu_ is taken first.
 */
#include "servers/web/visitor_chat.h"

#include "shared/base/record.h"
#include "shared/protocol/command_codes.h"
#include "shared/protocol/conversation_records.h"
#include "shared/protocol/frame_reader.h"
#include "shared/protocol/session_records.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <charconv>
#include <cstdio>
#include <vector>

namespace zarvelin::web {

namespace {

constexpr std::int64_t kConnectMs = 5000;
constexpr std::int64_t kSendMs = 5000;

// The whole text must be a number from 1 to 2147483647: "12x" leaves p before the end,
// "2147483648" sets ec, and so does the empty text of a missing field.
std::optional<std::int32_t> PositiveId(const std::string &text) {
  std::int32_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size() || v <= 0) {
    return std::nullopt;
  }
  return v;
}

std::string JsonString(const std::string &s) {
  std::string out = "\"";
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (b < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", b);
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

ChatAnswer Error(int status, const std::string &why) {
  return {status, "application/json", "{\"error\":" + JsonString(why) + "}\n"};
}

// Takes a dotted IPv4 address or localhost; other names are not looked up. A failure gives an
// invalid descriptor, which the caller must check for.
UniqueFd Connect(const std::string &host, std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  const std::string ip = host == "localhost" ? "127.0.0.1" : host;
  if (::inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) != 1) {
    return {};
  }
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.Valid()) {
    return {};
  }
  if (::connect(fd.Get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 &&
      errno != EINPROGRESS) {
    return {};
  }
  if (!WaitFd(fd.Get(), POLLOUT, IoDeadlineIn(kConnectMs)).ok()) {
    return {};
  }
  // POLLOUT only says that the attempt is over; SO_ERROR tells whether it succeeded.
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
    return {};
  }
  return fd;
}

template <class R> std::vector<std::uint8_t> Packet(std::uint8_t code, const R &record) {
  const auto body = EncodeRecord(record);
  std::vector<std::uint8_t> packet;
  packet.reserve(1 + body.size());
  packet.push_back(code);
  packet.insert(packet.end(), body.begin(), body.end());
  return packet;
}

int HexDigit(char c) {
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

// Undoes form encoding: + is a space and %E4 is 14 * 16 + 4 = 228. A % without two hex digits
// after it stays as text.
std::string Unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() + 0 && HexDigit(s[i + 1]) >= 0 &&
               HexDigit(s[i + 2]) >= 0) {
      out += static_cast<char>(HexDigit(s[i + 1]) * 16 + HexDigit(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

} // namespace

// The first match wins; a missing name and an empty value both give an empty string. Pairs are
// split before unescaping, so text=a%26b gives a&b instead of ending at the a.
std::string FormValue(const std::string &form, const std::string &name) {
  std::string_view rest = form;
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    const std::size_t eq = pair.find('=');
    if (Unescape(pair.substr(0, eq)) == name) {
      return eq == std::string_view::npos ? std::string() : Unescape(pair.substr(eq + 1));
    }
  }
  return {};
}

VisitorChat::VisitorChat(std::string host, std::uint16_t port)
    : host_(std::move(host)), port_(port) {}

// The threads are joined before their Links are freed: Read works on the Link by reference, and
// destroying a joinable std::thread ends the program.
VisitorChat::~VisitorChat() {
  std::map<std::int32_t, std::shared_ptr<Link>> links;
  {
    std::lock_guard lock(mu_);
    links.swap(links_);
  }
  for (auto &[id, link] : links) {
    link->stop.Signal();
    if (link->reader.joinable()) {
      link->reader.join();
    }
  }
}

// Erasing under mu_ hands a link to just one caller, so two requests cannot join the same thread.
// The joins come after the lock is released, so the map is not held while a thread winds down.
void VisitorChat::Reap() {
  std::vector<std::shared_ptr<Link>> gone;
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(mu_);
    for (auto it = links_.begin(); it != links_.end();) {
      bool closed = false;
      {
        std::lock_guard linkLock(it->second->mu);
        closed = it->second->closed || now - it->second->lastUse > kVisitorLinkIdle;
      }
      if (closed) {
        gone.push_back(it->second);
        it = links_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto &link : gone) {
    link->stop.Signal();
    if (link->reader.joinable()) {
      link->reader.join();
    }
  }
}

std::shared_ptr<VisitorChat::Link> VisitorChat::LinkFor(std::int32_t visitor, bool open,
                                                        ChatAnswer *answer) {
  // Reap takes mu_ itself, so it must run before the lock below. Running it first also keeps dead
  // links from counting towards the limit.
  Reap();
  std::lock_guard lock(mu_);
  if (auto it = links_.find(visitor); it != links_.end()) {
    std::lock_guard linkLock(it->second->mu);
    it->second->lastUse = std::chrono::steady_clock::now();
    return it->second;
  }
  if (!open) {
    *answer = Error(404, "no link for this visitor");
    return nullptr;
  }
  if (links_.size() >= kMaxVisitorLinks) {
    *answer = Error(503, "too many visitors");
    return nullptr;
  }
  // mu_ stays held through connect and login, so two requests for one new visitor cannot open two
  // links.
  auto link = std::make_shared<Link>();
  link->visitor = visitor;
  link->fd = Connect(host_, port_);
  if (!link->fd.Valid()) {
    *answer = Error(502, "cannot reach the visitor server");
    return nullptr;
  }
  TWebUserRecord login;
  login.VisitorId = visitor;
  login.VisitorIdText = std::to_string(visitor);
  const auto packet = Packet(cmdWebLogin, login);
  if (!SendAll(link->fd.Get(), packet.data(), packet.size(), IoDeadlineIn(kSendMs)).ok()) {
    *answer = Error(502, "the visitor server closed the link");
    return nullptr;
  }
  // Set before the thread starts, since Read begins by comparing it with the idle limit.
  link->lastUse = std::chrono::steady_clock::now();
  // A plain pointer is enough: the thread is joined before the Link taken from the map is let go.
  Link *raw = link.get();
  link->reader = std::thread([this, raw] { Read(*raw); });
  links_[visitor] = link;
  return link;
}

void VisitorChat::Read(Link &link) {
  FrameReader reader(Direction::ServerToVisitor);
  std::uint8_t buffer[4096];
  while (!link.stop.Signalled()) {
    {
      std::lock_guard lock(link.mu);
      if (std::chrono::steady_clock::now() - link.lastUse > kVisitorLinkIdle) {
        break;
      }
    }
    // Times out after a second, so the idle check above is repeated on a quiet link; a signal on
    // `stop` ends the wait early.
    const IoResult r = WaitFd(link.fd.Get(), POLLIN, IoDeadlineIn(1000), link.stop.Fd());
    if (r.status == IoStatus::TimedOut) {
      continue;
    }
    if (!r.ok()) {
      break;
    }
    const ssize_t n = ::recv(link.fd.Get(), buffer, sizeof buffer, 0);
    if (n <= 0) {
      break;
    }
    const FrameError e = reader.Feed(
        std::span<const std::uint8_t>(buffer, static_cast<std::size_t>(n)), [&](const auto &f) {
          std::lock_guard lock(link.mu);
          if (f.code == cmdPeerUserItem) {
            if (auto item = TryDecodeRecord<TUserItem>(f.body)) {
              link.nicknames[item->UserId] = item->NickName;
            }
          } else if (f.code == cmdWebChatMessage) {
            auto m = DecodeWebChatMessage(f.body);
            if (!m.ok() || m.Record.ReceiverId != link.visitor) {
              return;
            }
            HeardLine h;
            h.n = link.next++;
            h.from = m.Record.SenderId;
            // Uses what is known now: with no user record yet the nickname is empty, and a later
            // record does not change this line.
            h.nickname = link.nicknames.count(h.from) ? link.nicknames[h.from] : std::string();
            h.text = m.Record.Text;
            link.heard.push_back(std::move(h));
            // The oldest line goes, but `next` does not step back, so a page's `after` still fits
            // this link.
            if (link.heard.size() > kMaxHeardPerLink) {
              link.heard.pop_front();
            }
          }
        });
    if (e != FrameError::None) {
      break;
    }
  }
  // However the loop ended, Reap drops the link at a later request, and LinkFor then opens a new
  // one.
  std::lock_guard lock(link.mu);
  link.closed = true;
}

ChatAnswer VisitorChat::Say(const std::string &form) {
  const auto visitor = PositiveId(FormValue(form, "visitor"));
  const auto user = PositiveId(FormValue(form, "user"));
  const std::string text = FormValue(form, "text");
  if (!visitor || !user) {
    return Error(400, "visitor and user must be positive ids");
  }
  // Counted after unescaping: %E4%BD%A0 is 3 bytes, not 9.
  if (text.empty() || text.size() > kMaxSayBytes) {
    return Error(400, "text must be 1 to 4096 bytes");
  }
  ChatAnswer answer;
  auto link = LinkFor(*visitor, true, &answer);
  if (!link) {
    return answer;
  }
  TWebChatMessage m;
  m.SenderId = *visitor;
  m.ReceiverId = *user;
  m.FontName = "宋体";
  m.FontSize = 9;
  m.Text = text; // cut to the record's text area on a character boundary
  const auto packet = Packet(cmdWebChatMessageAlt, m);
  if (!SendAll(link->fd.Get(), packet.data(), packet.size(), IoDeadlineIn(kSendMs), link->stop.Fd())
           .ok()) {
    return Error(502, "the visitor server closed the link");
  }
  return {200, "application/json", "{\"sent\":true}\n"};
}

ChatAnswer VisitorChat::Heard(const std::string &query) {
  const auto visitor = PositiveId(FormValue(query, "visitor"));
  if (!visitor) {
    return Error(400, "visitor must be a positive id");
  }
  // Stays 0 when the field is missing or not a number, which asks for all the lines still kept.
  std::uint64_t after = 0;
  const std::string a = FormValue(query, "after");
  std::from_chars(a.data(), a.data() + a.size(), after);
  ChatAnswer answer;
  // Asking opens the link too: a visitor hears from the moment the page
  // first asks, before saying anything.
  auto link = LinkFor(*visitor, true, &answer);
  if (!link) {
    return answer;
  }
  std::string body = "{\"messages\":[";
  bool first = true;
  // Held for the whole walk, as Read adds and drops lines on its own thread. Lines stay queued
  // after being read, so a page can ask again with the same `after`.
  std::lock_guard lock(link->mu);
  for (const HeardLine &h : link->heard) {
    if (h.n <= after) {
      continue;
    }
    body += first ? "" : ",";
    first = false;
    body += "{\"n\":" + std::to_string(h.n) + ",\"from\":" + std::to_string(h.from) +
            ",\"nickname\":" + JsonString(h.nickname) + ",\"text\":" + JsonString(h.text) + "}";
  }
  return {200, "application/json", body + "]}\n"};
}

} // namespace zarvelin::web
