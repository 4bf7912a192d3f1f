#pragma once
// The web visitor's control as the stand-in server sees it: a link on the
// visitors' own port, without marker, that logs in with code 6 and the
// visitor's 584-byte record. Its handlers (request_handlers.h) live in
// visitor_links.cpp:
// - login: only for an id from kLowestVisitorId on that no account has
//   (else the link is closed); the link belongs to that visitor (an unknown
//   id is added, shown to no one), the record becomes his, he is online; the users he is shown
//   to get 32 and 34 online, and 34 offline when the link closes;
// - whatever goes to the visitor's id reaches the link (it is a connection
//   of that user), with the sender's record 229 in front of each user's
//   first command to that link (switchable);
// - 38 from the visitor (its sender checked) goes as 38 to the user it
//   names; the media and file control records take the server's relay.
//
// Thread: as the other handlers (server_handlers.h).
#include "servers/messaging/fixture.h"
#include "shared/protocol/session_records.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace zarvelin::messaging {

// Web visitors' ids lie above 1,000,000; the users' ids below.
inline constexpr std::int32_t kLowestVisitorId = 1000001;

// The 229 body the server sends a visitor about `user`: the user's record
// as a contact list entry, with his state.
TUserItem PeerUserItem(const FixtureAccount &user, const std::string &state, const std::string &ip);

// The commands for the users a visitor is shown to when he comes online (32
// then 34 online) or goes (34 offline), code first.
std::vector<std::uint8_t> VisitorOnlineCommand(const FixtureVisitor &v);
std::vector<std::uint8_t> VisitorPresenceCommand(const FixtureVisitor &v, bool online);

} // namespace zarvelin::messaging
