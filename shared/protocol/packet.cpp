/*
 * Joins a code byte and body bytes into one buffer, with the marker in front only towards the
 * server, and checks record sizes against the command rules. The header's record templates run
 * that check before encoding; the byte builders check nothing themselves.
 */
#include "shared/protocol/packet.h"

#include <string>

namespace zarvelin {

std::vector<std::uint8_t> BuildClientPacket(std::uint8_t code, std::span<const std::uint8_t> body) {
  std::vector<std::uint8_t> packet;
  packet.reserve(kPacketHeadSize + body.size());
  packet.insert(packet.end(), PacketMarker.begin(), PacketMarker.end());
  packet.push_back(code);
  packet.insert(packet.end(), body.begin(), body.end());
  return packet;
}

std::vector<std::uint8_t> BuildServerCommand(std::uint8_t code,
                                             std::span<const std::uint8_t> body) {
  std::vector<std::uint8_t> packet;
  packet.reserve(1 + body.size());
  packet.push_back(code);
  packet.insert(packet.end(), body.begin(), body.end());
  return packet;
}

void CheckRecordFitsCommand(Direction from, std::uint8_t code, std::size_t recordSize) {
  const CommandRule *rule = FindCommandRule(from, code);
  // The null test must come first, as the others read through the rule. A command whose body is
  // not Fixed is refused whatever the size.
  if (rule == nullptr || rule->shape != BodyShape::Fixed || rule->fixedSize != recordSize) {
    throw std::logic_error("a " + std::to_string(recordSize) + "-byte record is not the body of " +
                           (from == Direction::ClientToServer ? "client" : "server") + " command " +
                           std::to_string(code));
  }
}

} // namespace zarvelin
