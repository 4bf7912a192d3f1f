#pragma once
// The stand-in messaging server's state, apart from its sockets: the
// accounts and visitors of the fixture as requests change them, one link
// per accepted connection (who is logged in on it, with which state), the
// session reports and the visitor messages. The handlers
// (server_handlers.h) act on it; the socket layer (messaging_server.cpp)
// opens and closes links, feeds their commands in and carries out what the
// handlers send through a LinkSink.
//
// Thread: no thread and no lock of its own; the socket layer calls it under
// its lock, a test from its one thread.
#include "servers/messaging/file_relay.h"
#include "servers/messaging/fixture.h"
#include "servers/messaging/media_relay.h"
#include "shared/protocol/conversation_records.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace zarvelin::messaging {

using Bytes = std::vector<std::uint8_t>;

// One connection as the state sees it.
struct Link {
  std::uint64_t id = 0;  // connection number, from 1
  std::string peerIp;    // the address its peer connected from
  bool visitor = false;  // a web visitor's link (its own port, no marker)
  bool closing = false;  // being closed: nothing reaches it any more
  std::int32_t user = 0; // logged in; 0: none
  std::string state;
  bool audio = false;
  bool video = false;
  std::string windowsVersion;
  // On a visitor's link: the users whose record it has been sent.
  std::set<std::int32_t> introduced;
};

// Bytes for one link; `closeAfter`: the link closes once they are out.
struct Outgoing {
  std::uint64_t link = 0;
  Bytes bytes;
  bool closeAfter = false;
};
using Replies = std::vector<Outgoing>;

// Where the handlers' output goes: the socket layer writes it, a test
// records it. Called in the order the bytes must go out.
class LinkSink {
public:
  virtual ~LinkSink() = default;
  virtual void Send(std::uint64_t link, Bytes bytes) = 0;
  // Closes the link once what was sent to it before is out.
  virtual void Close(std::uint64_t link) = 0;
  // A visitor message that reached a visitor, for the visitor's inbox.
  virtual void ToVisitorInbox(const TWebChatMessage &) {}
  // True when the link's peer has gone though nobody has noticed yet (a
  // login elsewhere on such a link does not count).
  virtual bool PeerGone(std::uint64_t) const { return false; }
};

// Hands `replies` to `sink` in order.
void Deliver(const Replies &replies, LinkSink &sink);

// A session report (234, 235) as recorded.
struct SessionReport {
  std::int32_t user = 0;
  std::uint8_t code = 0;
  Bytes record;
};

class ServerState {
public:
  explicit ServerState(Fixture fixture);

  // ---- Links ----
  // A connection accepted on the users' port, or on the visitors' one.
  Link &Open(std::uint64_t id, std::string peerIp, bool visitor);
  Link *FindLink(std::uint64_t id);
  // Nothing reaches the link from now on; it stays counted until Forget.
  void MarkClosing(std::uint64_t id);
  void Forget(std::uint64_t id);
  std::size_t LinkCount() const { return links_.size(); }
  // Logs `link` in as `user` (0: out) and tells the login observer.
  void SetUser(Link &link, std::int32_t user);
  // A visitor's id is one no account has: deliveries to it go to visitor
  // links, deliveries to an account's id to user links only.
  bool IsVisitorId(std::int32_t user) const { return FindAccount(user) == nullptr; }
  // The links logged in as `user` that are not closing, by number: user
  // links for an account's id, visitor links for any other.
  std::vector<Link *> LinksOf(std::int32_t user);
  std::vector<const Link *> LinksOf(std::int32_t user) const;
  // Users logged in on any link that is not closing, the link `except`
  // left out.
  std::size_t LoggedInLinks(std::uint64_t except) const;
  bool Online(std::int32_t user) const;
  // The user's state text ("断开" while offline).
  std::string StateText(std::int32_t user) const;
  // The links of online users who have `user` as a contact or are his
  // contacts, by number.
  std::vector<Link *> Watchers(std::int32_t user);
  // Queues `bytes` for every link of `user`; false when he is offline.
  bool SendToUser(std::int32_t user, const Bytes &bytes, Replies *out,
                  bool closeAfter = false) const;

  // ---- Data ----
  Fixture &Data() { return data_; }
  const Fixture &Data() const { return data_; }
  FixtureAccount *FindAccount(std::int32_t id);
  const FixtureAccount *FindAccount(std::int32_t id) const;
  FixtureAccount *FindAccountByName(const std::string &name);
  const FixtureAccount *FindAccountByName(const std::string &name) const;
  FixtureVisitor *FindVisitor(std::int32_t id);
  const FixtureVisitor *FindVisitor(std::int32_t id) const;

  std::vector<SessionReport> &Reports() { return reports_; }
  const std::vector<SessionReport> &Reports() const { return reports_; }
  // Every visitor message that reached a visitor, in arrival order.
  std::vector<TWebChatMessage> &VisitorMessages() { return visitorMessages_; }
  const std::vector<TWebChatMessage> &VisitorMessages() const { return visitorMessages_; }
  // The file offers relayed, for the replies and cancels that follow.
  RelayedOffers &FileOffers() { return fileOffers_; }

  // ---- Settings ----
  // Told of every link whose login changes: a user logged in or out, or
  // the link closing (then as logged out). The media relay binds
  // registrations to logged-in links through it.
  using LoginObserver = std::function<void(const Link &)>;
  void SetLoginObserver(LoginObserver observer) { loginObserver_ = std::move(observer); }
  // Asked for each media-session and file-control record: an endpoint
  // while the media relay is forced (written in place of the sender's local
  // one), nothing otherwise. Unset: never forced.
  using ForcedRelay = std::function<std::optional<UdpEndpoint>()>;
  void SetForcedRelay(ForcedRelay forced) { forcedRelay_ = std::move(forced); }
  std::optional<UdpEndpoint> ForcedRelayEndpoint() const;
  // A user's record (229) goes to a visitor's link before the user's first
  // command to it (the default).
  void SetIntroduceToVisitors(bool on) { introduce_ = on; }
  bool IntroduceToVisitors() const { return introduce_; }

private:
  Fixture data_;
  std::map<std::uint64_t, Link> links_;
  std::vector<SessionReport> reports_;
  std::vector<TWebChatMessage> visitorMessages_;
  RelayedOffers fileOffers_;
  ForcedRelay forcedRelay_;
  LoginObserver loginObserver_;
  bool introduce_ = true;
};

// The contact entry `contact` of `account`, or null.
const FixtureContact *FindEntry(const FixtureAccount &account, std::int32_t contact);
FixtureContact *FindEntry(FixtureAccount &account, std::int32_t contact);

} // namespace zarvelin::messaging
