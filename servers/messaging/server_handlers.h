#pragma once
// What the stand-in messaging server does with each command a link sends,
// apart from its sockets: the handlers read and change the ServerState and
// hand what goes out, and to which link, to a LinkSink. The socket layer
// (messaging_server.cpp) reads and frames the commands, calls these and
// writes what the sink receives; a test drives them with no socket at all.
//
// Thread: the caller's, under whatever guards the state.
#include "servers/messaging/server_state.h"

#include <cstdint>
#include <span>

namespace zarvelin::messaging {

// One command (code and body, as the frame reader hands them over) from the
// open link `link`: the server's answer to it, and whatever it makes other
// links receive, goes to `sink` in order; a visitor message that reaches a
// visitor goes to the sink's inbox after that. An unknown link does nothing.
void HandleCommand(ServerState &state, std::uint64_t link, std::uint8_t code,
                   std::span<const std::uint8_t> record, LinkSink &sink);

// The link's connection has ended: its user is logged out (his contacts
// learn he is offline once his last link is gone; a visitor's users learn
// the visitor left) and the link is forgotten.
void HandleLinkClosed(ServerState &state, std::uint64_t link, LinkSink &sink);

} // namespace zarvelin::messaging
