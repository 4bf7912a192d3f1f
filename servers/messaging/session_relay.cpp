/*
 * Decides whether a session control record may be passed on, and returns its receiver with the
 * body to send. The code, the size and the sender are checked in that order, and the first failure
 * ends the call with its reason. Whether the receiver is online is not looked at.
 */
#include "servers/messaging/session_relay.h"

#include "shared/base/record.h"
#include "shared/protocol/frame_table.h"
#include "shared/protocol/media_datagrams.h"
#include "shared/protocol/media_session_records.h"

namespace zarvelin::messaging {

namespace {

std::optional<SessionRecordRoute> Fail(std::string *error, const char *why) {
  if (error != nullptr) {
    *error = why;
  }
  return std::nullopt;
}

} // namespace

std::optional<SessionRecordRoute> RouteSessionRecord(std::uint8_t code,
                                                     std::span<const std::uint8_t> body,
                                                     std::int32_t connectionUser,
                                                     const std::optional<UdpEndpoint> &discard,
                                                     std::string *error) {
  if (!IsRelayedMediaSessionCode(code)) {
    return Fail(error, "not a relayed session code");
  }
  const CommandRule *rule = FindCommandRule(Direction::ClientToServer, code);
  // The size must be right before fields are read or written at fixed offsets below.
  if (rule == nullptr || body.size() != rule->fixedSize) {
    return Fail(error, "wrong size");
  }
  const auto parties = ReadSessionParties(body);
  // Without the test for 0, a connection with no login could pass by naming sender 0.
  if (!parties || parties->SenderId != connectionUser || connectionUser == 0) {
    return Fail(error, "another user named as the sender");
  }
  SessionRecordRoute route;
  route.receiver = parties->ReceiverId;
  route.body.assign(body.begin(), body.end());
  if (discard) {
    // Codes without a local endpoint have no offsets and go on unchanged. The writes touch only
    // the copy in route.body.
    if (auto at = LocalEndpointOffsets(code)) {
      WriteShortStringRaw(route.body, at->ip, kIpTextCapacity, discard->ip);
      WriteInt32(route.body, at->port, discard->port);
    }
  }
  return route;
}

} // namespace zarvelin::messaging
