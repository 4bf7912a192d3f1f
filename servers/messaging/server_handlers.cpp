/*
 * Turns one framed command into state changes and a list of replies. HandleCommand finds the link,
 * Dispatch picks a handler by code, and the replies it collects reach the sink only after the
 * handler has returned. HandleLinkClosed collects and delivers in the same way when a link ends.
 * Neither takes a lock, so calls on one ServerState must be serialized by the caller.
 */
#include "servers/messaging/server_handlers.h"

#include "servers/messaging/request_handlers.h"
#include "shared/protocol/command_codes.h"
#include "shared/protocol/media_session_records.h"

#include <algorithm>

namespace zarvelin::messaging {

namespace {

void Dispatch(Request &r) {
  // A visitor link's command that HandleVisitorPacket declines falls through to the ordinary codes
  // below.
  if (r.link.visitor && HandleVisitorPacket(r)) {
    return;
  }
  switch (r.code) {
  case cmdLogin:
    return HandleLogin(r);
  case cmdCheckName:
    return HandleCheckName(r);
  case cmdRegister:
    return HandleRegister(r);
  default:
    break;
  }
  // Handlers below compare a record's sender with link.user, so without this check a record naming
  // user 0 would match a link nobody has logged in on.
  if (r.link.user == 0) {
    return; // everything else needs a login
  }
  switch (r.code) {
  case cmdChangeState:
    return HandleChangeState(r);
  case cmdModifyUserInfo:
    return HandleModifyUserInfo(r);
  case cmdModifyPassword:
    return HandleModifyPassword(r);
  case cmdFriendOperation:
    return HandleFriendOperation(r);
  case cmdGroupOperation:
    return HandleGroupOperation(r);
  case cmdAddFriend:
    return HandleAddFriend(r);
  case cmdFindUsers:
    return HandleFindUsers(r);
  // Both codes get the same lookup; the reply's code depends on whether the visitor is online, not
  // on which was asked.
  case cmdAskWebUser:
  case cmdWebUserInfo:
    return HandleVisitorLookup(r);
  case cmdWebUserNote:
    return HandleVisitorNote(r);
  case cmdCompanyInfo:
    return HandleCompanyInfo(r);
  case cmdSessionReport:
  case cmdSessionReportRelayed:
    return HandleSessionReport(r);
  case cmdChatNotice:
  case cmdChatMessage:
  case cmdGroupChat:
    return HandleConversation(r);
  case cmdWebChatMessage:
    return HandleWebChatMessage(r);
  case cmdFileOffer:
  case cmdFileReply:
  case cmdFileCancel:
  case cmdFileInterrupt:
  case cmdFileFinished:
    return HandleFileRecord(r);
  default:
    if (IsRelayedMediaSessionCode(r.code)) {
      return HandleSessionRecord(r);
    }
    // Keepalive and the commands the stand-in only logs.
    return;
  }
}

} // namespace

// The length test also rejects an empty string, which all_of alone would accept; 32 characters
// with one 'A' fail too.
bool IsLowerHex32(const std::string &s) {
  return s.size() == 32 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

TCompanyInfo CompanyRecord(const FixtureAccount &a) {
  TCompanyInfo c;
  c.UserId = a.id;
  c.CompanyName = a.company.name;
  c.Department = a.company.position;
  c.Telephone = a.company.telephone;
  c.Fax = a.company.fax;
  c.Mobile = a.company.mobile;
  c.Email = a.company.email;
  c.HomePage = a.company.homepage;
  c.Address = a.company.address;
  c.ContactPerson = a.company.contact;
  c.Introduction = a.company.introduction;
  return c;
}

void HandleCommand(ServerState &state, std::uint64_t link, std::uint8_t code,
                   std::span<const std::uint8_t> record, LinkSink &sink) {
  Link *from = state.FindLink(link);
  if (from == nullptr) {
    return;
  }
  Request r{state, *from, code, record, sink, {}, {}};
  Dispatch(r);
  // Must run between Dispatch and Deliver: it inserts records into the replies already collected.
  IntroduceToVisitors(state, *from, &r.out);
  Deliver(r.out, sink);
  for (const TWebChatMessage &m : r.handOff) {
    sink.ToVisitorInbox(m);
  }
}

void HandleLinkClosed(ServerState &state, std::uint64_t link, LinkSink &sink) {
  Link *l = state.FindLink(link);
  if (l == nullptr) {
    return;
  }
  Replies out;
  // LogOut needs the link's user, so it comes before Forget, after which l must not be used.
  LogOut(state, *l, &out);
  state.Forget(link);
  Deliver(out, sink);
}

} // namespace zarvelin::messaging
