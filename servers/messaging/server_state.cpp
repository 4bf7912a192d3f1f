/*
 * Keeps the fixture data and the map of links, and answers which links can be reached under a user
 * id. SendToUser, Online and StateText all rest on LinksOf, which leaves out closing links and
 * keeps account ids and visitor ids apart. SetUser changes a login and tells the observer;
 * MarkClosing tells it too, but leaves the user on the link until Forget. Output is queued as
 * Replies, which Deliver later hands to a sink.
 */
#include "servers/messaging/server_state.h"

#include "shared/protocol/session_records.h"

namespace zarvelin::messaging {

void Deliver(const Replies &replies, LinkSink &sink) {
  for (const Outgoing &out : replies) {
    // An entry without bytes but with closeAfter only closes the link. Where there are both, Send
    // must come first, since Close lets out only what was sent before it.
    if (!out.bytes.empty()) {
      sink.Send(out.link, out.bytes);
    }
    if (out.closeAfter) {
      sink.Close(out.link);
    }
  }
}

const FixtureContact *FindEntry(const FixtureAccount &account, std::int32_t contact) {
  for (const FixtureContact &c : account.contacts) {
    if (c.id == contact) {
      return &c;
    }
  }
  return nullptr;
}

FixtureContact *FindEntry(FixtureAccount &account, std::int32_t contact) {
  for (FixtureContact &c : account.contacts) {
    if (c.id == contact) {
      return &c;
    }
  }
  return nullptr;
}

ServerState::ServerState(Fixture fixture) : data_(std::move(fixture)) {}

// ---- Links ----

Link &ServerState::Open(std::uint64_t id, std::string peerIp, bool visitor) {
  Link &link = links_[id];
  // The map returns the old entry when the number is already in use, so it is reset to keep no
  // login or state from before.
  link = Link{};
  link.id = id;
  link.peerIp = std::move(peerIp);
  link.visitor = visitor;
  return link;
}

Link *ServerState::FindLink(std::uint64_t id) {
  auto it = links_.find(id);
  return it == links_.end() ? nullptr : &it->second;
}

void ServerState::MarkClosing(std::uint64_t id) {
  if (Link *link = FindLink(id); link != nullptr && !link->closing) {
    // The flag is set before the observer runs, since link.user still holds the user and only
    // closing shows that the login is over. A second call finds the flag set and tells nobody.
    link->closing = true;
    if (loginObserver_ && link->user != 0) {
      loginObserver_(*link);
    }
  }
}

void ServerState::Forget(std::uint64_t id) {
  if (Link *link = FindLink(id); link != nullptr && link->user != 0) {
    // Logging out before the erase lets the observer still read the link. For a link already
    // marked closing this is its second call, now with user 0.
    SetUser(*link, 0);
  }
  links_.erase(id);
}

void ServerState::SetUser(Link &link, std::int32_t user) {
  const bool changed = link.user != user;
  link.user = user;
  if (changed && loginObserver_) {
    loginObserver_(link);
  }
}

std::vector<Link *> ServerState::LinksOf(std::int32_t user) {
  std::vector<Link *> out;
  // User 0 stands for nobody logged in. Without this return, an id 0 that no account has would
  // match the visitor links that have no login yet.
  if (user == 0) {
    return out;
  }
  const bool visitor = IsVisitorId(user);
  for (auto &[id, link] : links_) {
    if (link.user == user && !link.closing && link.visitor == visitor) {
      out.push_back(&link);
    }
  }
  return out;
}

std::vector<const Link *> ServerState::LinksOf(std::int32_t user) const {
  std::vector<const Link *> out;
  for (Link *link : const_cast<ServerState *>(this)->LinksOf(user)) {
    out.push_back(link);
  }
  return out;
}

std::size_t ServerState::LoggedInLinks(std::uint64_t except) const {
  std::size_t n = 0;
  for (const auto &[id, link] : links_) {
    // This counts links, not different users: one user on two links counts twice.
    if (link.user != 0 && id != except && !link.closing) {
      ++n;
    }
  }
  return n;
}

bool ServerState::Online(std::int32_t user) const {
  return !LinksOf(user).empty();
}

std::string ServerState::StateText(std::int32_t user) const {
  auto links = LinksOf(user);
  // The map is ordered by link number, so with several links the state of the lowest number is
  // given.
  return links.empty() ? std::string(StateOffline) : links.front()->state;
}

std::vector<Link *> ServerState::Watchers(std::int32_t user) {
  std::vector<Link *> out;
  const FixtureAccount *self = FindAccount(user);
  for (auto &[id, link] : links_) {
    if (link.user == 0 || link.user == user || link.closing || link.visitor) {
      continue;
    }
    // One direction is enough: if 5 lists 7 but 7 does not list 5, each still watches the other. A
    // visitor has no account, so self is null and only the other side's contacts count.
    bool watches = self != nullptr && FindEntry(*self, link.user) != nullptr;
    if (const FixtureAccount *a = FindAccount(link.user); a != nullptr && FindEntry(*a, user)) {
      watches = true;
    }
    if (watches) {
      out.push_back(&link);
    }
  }
  return out;
}

bool ServerState::SendToUser(std::int32_t user, const Bytes &bytes, Replies *out,
                             bool closeAfter) const {
  auto links = LinksOf(user);
  for (const Link *l : links) {
    out->push_back({l->id, bytes, closeAfter});
  }
  return !links.empty();
}

// ---- Data ----

FixtureAccount *ServerState::FindAccount(std::int32_t id) {
  for (FixtureAccount &a : data_.accounts) {
    if (a.id == id) {
      return &a;
    }
  }
  return nullptr;
}

const FixtureAccount *ServerState::FindAccount(std::int32_t id) const {
  return const_cast<ServerState *>(this)->FindAccount(id);
}

FixtureAccount *ServerState::FindAccountByName(const std::string &name) {
  for (FixtureAccount &a : data_.accounts) {
    if (a.name == name) {
      return &a;
    }
  }
  return nullptr;
}

const FixtureAccount *ServerState::FindAccountByName(const std::string &name) const {
  return const_cast<ServerState *>(this)->FindAccountByName(name);
}

FixtureVisitor *ServerState::FindVisitor(std::int32_t id) {
  for (FixtureVisitor &v : data_.visitors) {
    if (v.id == id) {
      return &v;
    }
  }
  return nullptr;
}

const FixtureVisitor *ServerState::FindVisitor(std::int32_t id) const {
  return const_cast<ServerState *>(this)->FindVisitor(id);
}

std::optional<UdpEndpoint> ServerState::ForcedRelayEndpoint() const {
  // Calling an empty std::function would throw, hence the test.
  return forcedRelay_ ? forcedRelay_() : std::nullopt;
}

} // namespace zarvelin::messaging
