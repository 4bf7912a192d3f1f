/*
 * Handles the packets that come in on a web visitor's link and tells the users concerned. Handlers
 * send nothing themselves: they append replies addressed by link id, and a reply may ask for its
 * link to be closed. A login ties the link to a visitor and announces him, and the close handler
 * undoes both once his last link is gone. The introduction step works on replies already collected
 * for a user's command, so it has to run after the handler that produced them.
 */
#include "servers/messaging/visitor_links.h"

#include "servers/messaging/request_handlers.h"
#include "servers/messaging/visitor_pushes.h"
#include "shared/protocol/command_codes.h"
#include "shared/protocol/conversation_records.h"
#include "shared/protocol/packet.h"

#include <algorithm>
#include <cstdio>

namespace zarvelin::messaging {

// State and address come from the caller, who takes them from the user's live link; the rest is
// the stored account.
TUserItem PeerUserItem(const FixtureAccount &user, const std::string &state,
                       const std::string &ip) {
  TUserItem item;
  item.UserId = user.id;
  item.Ip = ip;
  CopyProfile(user, item);
  item.RegisterTime = user.registerTime;
  item.State = state;
  item.HasVideo = user.hasCamera;
  item.Age = user.age;
  return item;
}

std::vector<std::uint8_t> VisitorOnlineCommand(const FixtureVisitor &v) {
  return BuildServerCommand(cmdWebUserOnline, VisitorRecord(v));
}

// Busy counts only together with online: a busy visitor who leaves is sent as state 0, busy 0.
std::vector<std::uint8_t> VisitorPresenceCommand(const FixtureVisitor &v, bool online) {
  TPresence presence;
  presence.VisitorId = v.id;
  presence.State = online ? 1 : 0;
  presence.Busy = online && v.busy ? 1 : 0;
  return BuildServerCommand(cmdPresence, presence);
}

namespace {

void HandleVisitorLogin(Request &r) {
  if (r.link.user != 0) {
    return; // one login per visitor link
  }
  auto record = TryDecodeRecord<TWebUserRecord>(r.record);
  // A visitor's page picks his id, so only the visitors' range is his to
  // pick: an account's id would make the link that user.
  if (!record || record->VisitorId < kLowestVisitorId ||
      r.state.FindAccount(record->VisitorId) != nullptr) {
    // Empty bytes with the last field set send nothing and close the link.
    r.out.push_back({r.link.id, {}, true});
    return;
  }
  FixtureVisitor *v = r.state.FindVisitor(record->VisitorId);
  if (v == nullptr) {
    FixtureVisitor added;
    added.id = record->VisitorId;
    r.state.Data().visitors.push_back(std::move(added));
    // The pointer is taken after the push, which may move the whole list; a pointer to a visitor
    // obtained earlier would not survive it.
    v = &r.state.Data().visitors.back();
  }
  // The record the control sent is the visitor's now; the shown-to list
  // and the notes stay the server's.
  v->ip = record->Ip.empty() ? r.link.peerIp : record->Ip;
  if (!record->PageUrl.empty()) {
    v->page = record->PageUrl;
  }
  v->visits = record->Visits;
  v->lastVisit = record->LastVisit;
  // Must be read before SetUser, or this link would itself count as an earlier one and nobody
  // would be told.
  const bool wasOnline = !r.state.LinksOf(v->id).empty();
  r.state.SetUser(r.link, v->id);
  r.link.state = std::string(StateOnline);
  v->online = true;
  if (wasOnline) {
    return;
  }
  const auto online = VisitorOnlineCommand(*v);
  const auto presence = VisitorPresenceCommand(*v, true);
  for (std::int32_t user : v->shownTo) {
    for (const Link *c : r.state.LinksOf(user)) {
      if (c->visitor) {
        continue;
      }
      r.out.push_back({c->id, online, false});
      r.out.push_back({c->id, presence, false});
    }
  }
}

void HandleVisitorBusyReply(Request &r) {
  auto message = DecodeWebChatMessage(r.record);
  if (!message.ok() || message.Record.SenderId != r.link.user) {
    return; // another visitor named as the sender
  }
  for (const Link *c : r.state.LinksOf(message.Record.ReceiverId)) {
    if (!c->visitor) {
      // The record is passed on as received, not encoded again. If the receiver has no link, the
      // reply is dropped.
      r.out.push_back({c->id, Command(cmdWebChatMessageAlt, r.record), false});
    }
  }
}

} // namespace

// True means the packet is finished with, even if it was ignored; false hands it back to the
// caller.
bool HandleVisitorPacket(Request &r) {
  if (r.code == cmdWebLogin) {
    HandleVisitorLogin(r);
    return true;
  }
  if (r.link.user == 0) {
    return true; // nothing before the login
  }
  if (r.code == cmdWebChatMessageAlt) {
    HandleVisitorBusyReply(r);
    return true;
  }
  return false; // the media and file control records: the server's relay
}

void VisitorLinkClosed(ServerState &state, Link &link, Replies *out) {
  // Kept before SetUser clears it. After that call Online sees just the visitor's other links.
  const std::int32_t id = link.user;
  state.SetUser(link, 0);
  if (state.Online(id)) {
    return; // another link of the same visitor is still there
  }
  FixtureVisitor *v = state.FindVisitor(id);
  if (v == nullptr) {
    return;
  }
  v->online = false;
  const auto presence = VisitorPresenceCommand(*v, false);
  for (std::int32_t user : v->shownTo) {
    for (const Link *c : state.LinksOf(user)) {
      if (!c->visitor) {
        out->push_back({c->id, presence, false});
      }
    }
  }
}

void IntroduceToVisitors(ServerState &state, const Link &from, Replies *out) {
  if (!state.IntroduceToVisitors() || from.visitor || from.user == 0) {
    return;
  }
  const FixtureAccount *user = state.FindAccount(from.user);
  if (user == nullptr) {
    return;
  }
  // Goes by index because the insert below can move the replies and would invalidate iterators.
  for (std::size_t i = 0; i < out->size(); ++i) {
    Link *to = state.FindLink((*out)[i].link);
    if (to == nullptr || !to->visitor || to == &from || to->introduced.count(from.user) != 0 ||
        (*out)[i].bytes.empty()) {
      continue;
    }
    // Noted on the link and not on the visitor, so a second link of the same visitor gets its own
    // introduction.
    to->introduced.insert(from.user);
    Outgoing intro{to->id,
                   BuildServerCommand(cmdPeerUserItem,
                                      EncodeRecord(PeerUserItem(*user, from.state, from.peerIp))),
                   false};
    out->insert(out->begin() + static_cast<std::ptrdiff_t>(i), std::move(intro));
    // The command has moved one place on. With one command at 0, the list becomes introduction,
    // command; this step and the loop's own take i to 2, past both.
    ++i;
  }
}

} // namespace zarvelin::messaging
