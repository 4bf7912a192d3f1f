// Fuzzes the web visitor's link in both directions: the frame reader over
// the visitor's table (what the stand-in server reads from the visitor's
// control, and what the control's reader reads from the server) and the
// decoders of the records the two sides act on (login, busy reply, user
// record with its shown name).
//
// Input: byte 0 picks the direction (bit 0: from the visitor) and the size
// of the pieces the stream is fed in (bits 1-7); the rest is the stream. A
// body whose size disagrees with the frame table is a fault.
#include "controls/quillet/quillet_handlers.h"
#include "shared/protocol/conversation_records.h"
#include "shared/protocol/frame_reader.h"
#include "shared/protocol/session_records.h"

#include <algorithm>
#include <cstdlib>

using namespace zarvelin;

namespace {

template <class R> R Decode(std::span<const std::uint8_t> body) {
  auto r = TryDecodeRecord<R>(body);
  if (!r) {
    std::abort(); // the reader handed out a body of the wrong size
  }
  return *r;
}

void DecodeBody(Direction from, const FrameReader::Frame &f) {
  const CommandRule *rule = FindCommandRule(from, f.code);
  if (rule == nullptr || (rule->shape == BodyShape::Fixed && f.body.size() != rule->fixedSize)) {
    std::abort();
  }
  if (from == Direction::VisitorToServer) {
    if (f.code == cmdWebLogin) {
      Decode<TWebUserRecord>(f.body);
    } else if (f.code == cmdWebChatMessageAlt) {
      if (DecodeWebChatMessage(f.body).Error == ConversationError::WrongSize) {
        std::abort();
      }
    }
    return;
  }
  if (f.code == cmdPeerUserItem) {
    const std::string shown = quillet::PlainPeerName(Decode<TUserItem>(f.body).NickName);
    for (char c : shown) {
      if (static_cast<unsigned char>(c) < 0x20) {
        std::abort(); // a control character would reach the page's text
      }
    }
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const Direction from =
      (data[0] & 1) != 0 ? Direction::VisitorToServer : Direction::ServerToVisitor;
  const std::size_t piece = std::max<std::size_t>(1, data[0] >> 1);
  std::span<const std::uint8_t> stream(data + 1, size - 1);
  FrameReader reader(from);
  while (!stream.empty()) {
    const std::size_t n = std::min(piece, stream.size());
    if (reader.Feed(stream.first(n), [&](const FrameReader::Frame &f) { DecodeBody(from, f); }) !=
        FrameError::None) {
      break;
    }
    stream = stream.subspan(n);
  }
  return 0;
}
