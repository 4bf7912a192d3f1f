// Records the server passes on or keeps: conversation, file-control,
// media-session and visitor messages, visitor lookups and notes, company
// information and session reports.
#include "servers/messaging/conversation_routing.h"
#include "servers/messaging/file_relay.h"
#include "servers/messaging/request_handlers.h"
#include "servers/messaging/session_relay.h"
#include "servers/messaging/visitor_pushes.h"

#include "shared/protocol/command_codes.h"
#include "shared/protocol/conversation_records.h"
#include "shared/protocol/session_records.h"

namespace zarvelin::messaging {

void HandleVisitorLookup(Request &r) {
  auto req = Decode<TIdBody>(r.record);
  const FixtureVisitor *v = req ? r.state.FindVisitor(req->Id) : nullptr;
  if (v == nullptr) {
    return;
  }
  r.out.push_back(
      {r.link.id,
       BuildServerCommand(v->online ? cmdWebUserOnline : cmdWebUserInfo, VisitorRecord(*v)),
       false});
}

void HandleVisitorNote(Request &r) {
  auto req = Decode<TWebUserRecord>(r.record);
  FixtureVisitor *v = req ? r.state.FindVisitor(req->VisitorId) : nullptr;
  if (v == nullptr) {
    return;
  }
  v->email = req->Email;
  v->name = req->Name;
  v->mobile = req->Mobile;
  v->sex = req->Sex;
  v->officePhone = req->OfficePhone;
  v->homePhone = req->HomePhone;
  v->notes = req->Notes;
}

void HandleCompanyInfo(Request &r) {
  auto req = Decode<TCompanyInfo>(r.record);
  FixtureAccount *a = r.state.FindAccount(r.link.user);
  if (!req || a == nullptr || req->UserId != r.link.user) {
    return;
  }
  a->company = {req->CompanyName,   req->Department,  req->Telephone, req->Fax,
                req->Mobile,        req->Email,       req->HomePage,  req->Address,
                req->ContactPerson, req->Introduction};
  TCompanyInfoReply reply;
  reply.Result = 0; // the company information is valid
  reply.CompanyInfo = CompanyRecord(*a);
  r.out.push_back({r.link.id, BuildServerCommand(cmdCompanyInfoReply, reply), false});
}

void HandleConversation(Request &r) {
  auto route = RouteConversationRecord(r.code, r.record);
  if (!route || route->sender != r.link.user) {
    return; // a broken member set, or another user named as the sender
  }
  const Bytes command = Command(r.code, r.record);
  for (std::int32_t member : route->receivers) {
    auto theirs = r.state.LinksOf(member);
    for (auto &c : theirs) {
      r.out.push_back({c->id, command, false});
    }
    // A message that reached nobody goes back to its sender naming the
    // member it missed; notices and membership changes are simply lost.
    if (theirs.empty() && r.code == cmdChatMessage) {
      r.out.push_back(
          {r.link.id, Command(cmdChatMessage, UndeliveredChatMessage(r.record, member)), false});
    }
  }
}

void HandleFileRecord(Request &r) {
  // As for the session records: the server's discard socket in place of
  // the sender's local endpoint while the relay is forced.
  const std::optional<UdpEndpoint> forced = r.state.ForcedRelayEndpoint();
  auto route = RouteFileRecord(r.code, r.record, r.link.user, forced ? forced->ip : std::string(),
                               forced ? forced->port : 0);
  if (!route) {
    return;
  }
  auto receivers = r.state.LinksOf(route->receiver);
  if (!CheckAgainstOffers(r.code, r.record, r.link.user, !receivers.empty(),
                          r.state.FileOffers())) {
    return; // a reply or cancel by someone not party to the offer
  }
  // Nobody online by that id: the record is lost, as the client expects.
  const Bytes command = Command(r.code, route->body);
  for (auto &c : receivers) {
    r.out.push_back({c->id, command, false});
  }
}

void HandleWebChatMessage(Request &r) {
  auto message = DecodeWebChatMessage(r.record);
  if (!message.ok() || message.Record.SenderId != r.link.user) {
    return;
  }
  const FixtureVisitor *v = r.state.FindVisitor(message.Record.ReceiverId);
  if (v == nullptr || !v->online) {
    r.out.push_back(
        {r.link.id, Command(cmdWebChatMessage, UndeliveredWebChatMessage(r.record)), false});
    return;
  }
  // A visitor whose control is logged in gets it on the link.
  for (auto &link : r.state.LinksOf(v->id)) {
    r.out.push_back({link->id, Command(cmdWebChatMessage, r.record), false});
  }
  r.state.VisitorMessages().push_back(message.Record);
  r.handOff.push_back(message.Record);
}

void HandleSessionRecord(Request &r) {
  const std::optional<UdpEndpoint> discard = r.state.ForcedRelayEndpoint();
  auto route = RouteSessionRecord(r.code, r.record, r.link.user, discard);
  if (!route) {
    return; // another user named as the sender
  }
  // An offline receiver: the record is lost, as the sender expects.
  r.state.SendToUser(route->receiver, Command(r.code, route->body), &r.out);
}

void HandleSessionReport(Request &r) {
  r.state.Reports().push_back({r.link.user, r.code, Bytes(r.record.begin(), r.record.end())});
}

} // namespace zarvelin::messaging
