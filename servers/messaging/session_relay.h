#pragma once
// What the server does with the control records of media sessions (video,
// voice and remote-desktop invitations, replies, cancels, stops and the
// video format): it passes each on, as the bytes that came in, to the user
// named at +0. A record whose sender (+4) is not the user of the connection
// it came in on is dropped; so is one whose receiver is offline (the caller
// sees that when it delivers).
//
// With the relay forced, the sender's local endpoint in invitations and
// replies is replaced by an endpoint of the server that discards whatever
// reaches it: two peers on one machine would otherwise reach each other at
// their local endpoints and never use the relay.
//
// Thread: plain functions over bytes.
#include "servers/messaging/media_relay.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zarvelin::messaging {

struct SessionRecordRoute {
  std::int32_t receiver = 0;
  std::vector<std::uint8_t> body; // what to pass on after the code
};

// The route of a relayed media-session body of `code`, as the frame reader
// hands it over, from the connection of `connectionUser`; `discard` set
// (the relay forced) rewrites the sender's local endpoint. Nothing (with the
// reason in `error`) for a code that is not relayed, a body of the wrong
// size or another user named as the sender.
std::optional<SessionRecordRoute> RouteSessionRecord(std::uint8_t code,
                                                     std::span<const std::uint8_t> body,
                                                     std::int32_t connectionUser,
                                                     const std::optional<UdpEndpoint> &discard,
                                                     std::string *error = nullptr);

} // namespace zarvelin::messaging
