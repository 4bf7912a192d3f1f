#pragma once
// How the reader frames each server command: whether the code is known, the
// shape of its body and which receive buffer it uses.
//
// Thread: pure functions, any thread.
#include <cstddef>
#include <cstdint>
#include <optional>

namespace zarvelin {

struct ServerFrame {
  enum class Kind {
    Empty,        // no body (101, 111)
    Fixed,        // bodySize bytes
    ChatMessage,  // 104: 217-byte fixed part with n at 32, then n + 3 bytes
    SystemNotice, // 200: 112-byte header with n at 108, then n bytes
  };
  Kind kind = Kind::Fixed;
  std::size_t bodySize = 0;   // Fixed: the body's size
  std::size_t bufferSize = 0; // size of the receive buffer; 0 for Empty
  std::uint8_t layout = 0;    // codes with the same layout share a buffer
};

// The frame of a server-to-client code; nothing for a code the client does
// not know.
std::optional<ServerFrame> ServerFrameOf(std::uint8_t code);

} // namespace zarvelin
