#include "servers/messaging/visitor_links.h"

#include "servers/messaging/messaging_server.h"
#include "servers/messaging/server_connection.h"
#include "servers/messaging/visitor_pushes.h"
#include "shared/protocol/command_codes.h"
#include "shared/protocol/conversation_records.h"
#include "shared/protocol/packet.h"

#include <algorithm>
#include <cstdio>

namespace zarvelin::messaging {

TUserItem PeerUserItem(const FixtureAccount &user, const std::string &state,
                       const std::string &ip) {
  TUserItem item;
  item.UserId = user.id;
  item.Ip = ip;
  item.NickName = user.nickname;
  item.Picture = user.picture;
  item.Level = user.level;
  item.Sex = user.sex;
  item.Signature = user.signature;
  item.Province = user.province;
  item.City = user.city;
  item.Email = user.email;
  item.Telephone = user.telephone;
  item.Mobile = user.mobile;
  item.RegisterTime = user.registerTime;
  item.State = state;
  item.HasVideo = user.hasCamera;
  item.Age = user.age;
  return item;
}

std::vector<std::uint8_t> VisitorOnlineCommand(const FixtureVisitor &v) {
  return BuildServerCommand(cmdWebUserOnline, VisitorRecord(v));
}

std::vector<std::uint8_t> VisitorPresenceCommand(const FixtureVisitor &v, bool online) {
  TPresence presence;
  presence.VisitorId = v.id;
  presence.State = online ? 1 : 0;
  presence.Busy = online && v.busy ? 1 : 0;
  return BuildServerCommand(cmdPresence, presence);
}

bool MessagingServer::IsVisitorLink(const Connection &conn) {
  return conn.visitor;
}

void MessagingServer::SetVisitorPorts(std::uint16_t tcpPort, std::uint16_t udpPort) {
  std::lock_guard lock(mu_);
  visitorPort_ = tcpPort;
  visitorUdpPort_ = udpPort;
}

void MessagingServer::IntroduceUsersToVisitors(bool on) {
  std::lock_guard lock(mu_);
  introduce_ = on;
}

bool MessagingServer::HandleVisitorPacket(const std::shared_ptr<Connection> &conn,
                                          const ReceivedPacket &packet, Replies *out) {
  if (packet.code == cmdWebLogin) {
    HandleVisitorLogin(conn, packet, out);
    return true;
  }
  if (conn->user == 0) {
    return true; // nothing before the login
  }
  if (packet.code == cmdWebChatMessageAlt) {
    HandleVisitorBusyReply(conn, packet, out);
    return true;
  }
  return false; // the media and file control records: the server's relay
}

void MessagingServer::HandleVisitorLogin(const std::shared_ptr<Connection> &conn,
                                         const ReceivedPacket &packet, Replies *out) {
  auto record = TryDecodeRecord<TWebUserRecord>(std::span<const std::uint8_t>(packet.record));
  if (!record || record->VisitorId <= 0 || conn->user != 0) {
    return;
  }
  FixtureVisitor *v = FindVisitor(record->VisitorId);
  if (v == nullptr) {
    FixtureVisitor added;
    added.id = record->VisitorId;
    data_.visitors.push_back(std::move(added));
    v = &data_.visitors.back();
  }
  // The record the control sent is the visitor's now; the shown-to list
  // and the notes stay the server's.
  v->ip = record->Ip.empty() ? conn->peerIp : record->Ip;
  if (!record->PageUrl.empty()) {
    v->page = record->PageUrl;
  }
  v->visits = record->Visits;
  v->lastVisit = record->LastVisit;
  const bool wasOnline = !ConnectionsOf(v->id).empty();
  conn->user = v->id;
  conn->state = std::string(StateOnline);
  v->online = true;
  if (wasOnline) {
    return;
  }
  const auto online = VisitorOnlineCommand(*v);
  const auto presence = VisitorPresenceCommand(*v, true);
  for (std::int32_t user : v->shownTo) {
    for (auto &c : ConnectionsOf(user)) {
      if (c->visitor) {
        continue;
      }
      out->push_back({c, online, false});
      out->push_back({c, presence, false});
    }
  }
}

void MessagingServer::VisitorLinkClosed(Connection &conn, Replies *out) {
  const std::int32_t id = conn.user;
  conn.user = 0;
  if (!ConnectionsOf(id).empty()) {
    return; // another link of the same visitor is still there
  }
  FixtureVisitor *v = FindVisitor(id);
  if (v == nullptr) {
    return;
  }
  v->online = false;
  const auto presence = VisitorPresenceCommand(*v, false);
  for (std::int32_t user : v->shownTo) {
    for (auto &c : ConnectionsOf(user)) {
      if (!c->visitor) {
        out->push_back({c, presence, false});
      }
    }
  }
}

void MessagingServer::HandleVisitorBusyReply(const std::shared_ptr<Connection> &conn,
                                             const ReceivedPacket &packet, Replies *out) {
  auto message = DecodeWebChatMessage(packet.record);
  if (!message.ok() || message.Record.SenderId != conn->user) {
    return; // another visitor named as the sender
  }
  for (auto &c : ConnectionsOf(message.Record.ReceiverId)) {
    if (!c->visitor) {
      out->push_back({c, Command(cmdWebChatMessageAlt, packet.record), false});
    }
  }
}

void MessagingServer::IntroduceToVisitors(const Connection &from, Replies *out) {
  if (!introduce_ || from.visitor || from.user == 0) {
    return;
  }
  const FixtureAccount *user = FindAccount(from.user);
  if (user == nullptr) {
    return;
  }
  for (std::size_t i = 0; i < out->size(); ++i) {
    Connection &to = *(*out)[i].to;
    if (!to.visitor || &to == &from || to.introduced.count(from.user) != 0 ||
        (*out)[i].bytes.empty()) {
      continue;
    }
    to.introduced.insert(from.user);
    Outgoing intro{(*out)[i].to,
                   BuildServerCommand(cmdPeerUserItem,
                                      EncodeRecord(PeerUserItem(*user, from.state, from.peerIp))),
                   false};
    out->insert(out->begin() + static_cast<std::ptrdiff_t>(i), std::move(intro));
    ++i;
  }
}

} // namespace zarvelin::messaging
