#pragma once
// The request handlers of the stand-in messaging server, by group, shared
// by the files that hold them (server_handlers.cpp dispatches):
// - session_handlers.cpp: login, name check, registration, state changes,
//   logging out;
// - contact_handlers.cpp: profile, password, contact, group and add-friend
//   requests, searches;
// - relay_handlers.cpp: conversation, file-control, media-session and
//   visitor messages, visitor lookups and notes, company information,
//   session reports;
// - visitor_links.cpp: the web visitor's own link.
//
// Thread: as server_handlers.h.
#include "servers/messaging/server_handlers.h"
#include "servers/messaging/server_state.h"
#include "shared/protocol/packet.h"
#include "shared/protocol/session_records.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zarvelin::messaging {

// One command being handled.
struct Request {
  ServerState &state;
  Link &link; // the link it came in on
  std::uint8_t code = 0;
  std::span<const std::uint8_t> record;
  const LinkSink &sink;                 // asked whether a link's peer has gone
  Replies out;                          // what to send, in order
  std::vector<TWebChatMessage> handOff; // for the visitor inbox, once sent
};

inline Bytes Command(std::uint8_t code, std::span<const std::uint8_t> body) {
  return BuildServerCommand(code, body);
}

template <class R> std::optional<R> Decode(std::span<const std::uint8_t> record) {
  return TryDecodeRecord<R>(record);
}

bool IsLowerHex32(const std::string &s);
// The account's company information as a record (login reply, 232).
TCompanyInfo CompanyRecord(const FixtureAccount &a);

// The profile texts of `a` as each record that shows a user carries them
// (login reply, contact list, friend notices and replies).
template <class R> void CopyProfile(const FixtureAccount &a, R &record) {
  record.NickName = a.nickname;
  record.Picture = a.picture;
  record.Level = a.level;
  record.Sex = a.sex;
  record.Signature = a.signature;
  record.Province = a.province;
  record.City = a.city;
  record.Email = a.email;
  record.Telephone = a.telephone;
  record.Mobile = a.mobile;
}

// How `a` is online as his contacts see him: by the first of his links
// (`theirs`), or offline with the camera the fixture gives him.
template <class R>
void CopyPresence(const FixtureAccount &a, const std::vector<Link *> &theirs, R &record) {
  const Link *first = theirs.empty() ? nullptr : theirs.front();
  record.Ip = first != nullptr ? first->peerIp : std::string();
  record.State = first != nullptr ? first->state : std::string(StateOffline);
  record.HasAudio = first != nullptr && first->audio;
  record.HasVideo = first != nullptr ? first->video : a.hasCamera;
}

// Sessions.
void HandleLogin(Request &r);
void HandleCheckName(Request &r);
void HandleRegister(Request &r);
void HandleChangeState(Request &r);
// Logs the link's user out (nothing without one); his contacts get his
// state "断开" once his last link has gone.
void LogOut(ServerState &state, Link &link, Replies *out);
// The user's state as 10 to everyone who watches him.
void FanOutState(ServerState &state, std::int32_t user, const Link &from,
                 const std::string &stateText, Replies *out);

// Contacts.
void HandleModifyUserInfo(Request &r);
void HandleModifyPassword(Request &r);
void HandleFriendOperation(Request &r);
void HandleGroupOperation(Request &r);
void HandleAddFriend(Request &r);
void HandleFindUsers(Request &r);

// Relays and records.
void HandleVisitorLookup(Request &r);
void HandleVisitorNote(Request &r);
void HandleCompanyInfo(Request &r);
void HandleConversation(Request &r);
void HandleFileRecord(Request &r);
void HandleWebChatMessage(Request &r);
void HandleSessionRecord(Request &r);
void HandleSessionReport(Request &r);

// The web visitor's link: true when its command was handled here.
bool HandleVisitorPacket(Request &r);
void VisitorLinkClosed(ServerState &state, Link &link, Replies *out);
// Puts the sender's 229 in front of his first command to each visitor link.
void IntroduceToVisitors(ServerState &state, const Link &from, Replies *out);

} // namespace zarvelin::messaging
