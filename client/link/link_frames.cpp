#include "client/link/link_frames.h"

#include "shared/protocol/frame_table.h"

namespace zarvelin {

std::optional<ReceiveBuffer> ReceiveBufferOf(std::uint8_t code) {
  const CommandRule *rule = FindCommandRule(Direction::ServerToClient, code);
  if (rule == nullptr) {
    return std::nullopt;
  }
  ReceiveBuffer buffer;
  switch (rule->shape) {
  case BodyShape::Fixed:
    buffer.size = rule->fixedSize;
    break;
  case BodyShape::ChatMessage:
    // The 217-byte fixed part and the 2551-byte text area.
    buffer.size = kChatMessageRecordSize;
    break;
  case BodyShape::SystemNotice:
    // The 112-byte header and the 2048-byte text buffer.
    buffer.size = kSystemNoticeHeaderSize + kSystemNoticeMaxText;
    break;
  }
  switch (code) {
  case 116:
    buffer.owner = 115;
    break;
  case 236:
  case 237:
    buffer.owner = 32;
    break;
  case 38:
    buffer.owner = 33;
    break;
  case 118:
    buffer.owner = 17;
    break;
  default:
    buffer.owner = code;
    break;
  }
  return buffer;
}

} // namespace zarvelin
