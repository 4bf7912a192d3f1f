#pragma once
// Whole packets of the messaging server link, as one buffer for one write.
//
// Client to server: PacketMarker, the code byte, the record.
// Server to client: the code byte, the body.
#include "shared/base/record.h"
#include "shared/protocol/command_codes.h"
#include "shared/protocol/frame_table.h"

#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

namespace zarvelin {

// The bytes are taken as given; tests use this to build broken packets.
std::vector<std::uint8_t> BuildClientPacket(std::uint8_t code, std::span<const std::uint8_t> body);
std::vector<std::uint8_t> BuildServerCommand(std::uint8_t code, std::span<const std::uint8_t> body);

// Raises std::logic_error when `code` does not carry a record of R's size in
// that direction: a wrong pairing would break the framing of the whole link.
void CheckRecordFitsCommand(Direction from, std::uint8_t code, std::size_t recordSize);

template <WireRecord R>
std::vector<std::uint8_t> BuildClientPacket(std::uint8_t code, const R &record) {
  CheckRecordFitsCommand(Direction::ClientToServer, code, R::kSize);
  const auto body = EncodeRecord(record);
  return BuildClientPacket(code, std::span<const std::uint8_t>(body));
}

template <WireRecord R>
std::vector<std::uint8_t> BuildServerCommand(std::uint8_t code, const R &record) {
  CheckRecordFitsCommand(Direction::ServerToClient, code, R::kSize);
  const auto body = EncodeRecord(record);
  return BuildServerCommand(code, std::span<const std::uint8_t>(body));
}

} // namespace zarvelin
