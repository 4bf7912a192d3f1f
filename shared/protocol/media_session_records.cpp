/*
 * Answers questions about media-session records from the code and raw body, without decoding the
 * full record: whether a code is relayed, where the sender's local endpoint lies, and who the
 * parties are.
 */
#include "shared/protocol/media_session_records.h"

#include "shared/protocol/command_codes.h"

namespace zarvelin {

bool IsRelayedMediaSessionCode(std::uint8_t code) {
  return (code >= cmdAudioInvite && code <= cmdVideoStop) || code == cmdVideoFormat ||
         (code >= cmdScreenInvite && code <= cmdScreenStop);
}

std::optional<EndpointOffsets> LocalEndpointOffsets(std::uint8_t code) {
  switch (code) {
  case cmdAudioInvite:
    return EndpointOffsets{132, 148};
  // Both replies share the TMediaReply layout.
  case cmdAudioReply:
  case cmdScreenReply:
    return EndpointOffsets{9, 28};
  case cmdVideoInvite:
    return EndpointOffsets{172, 188};
  case cmdVideoReply:
    return EndpointOffsets{52, 68};
  case cmdScreenInvite:
    return EndpointOffsets{140, 156};
  default:
    return std::nullopt;
  }
}

std::optional<TSessionControl> ReadSessionParties(std::span<const std::uint8_t> body) {
  if (body.size() < TSessionControl::kSize) {
    return std::nullopt;
  }
  // Decodes just the first 8 bytes, so longer records such as invitations work too.
  return DecodeRecord<TSessionControl>(
      std::span<const std::uint8_t, TSessionControl::kSize>(body.data(), TSessionControl::kSize));
}

} // namespace zarvelin
