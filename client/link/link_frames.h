#pragma once
// The reader's receive buffers: one per body layout, as large as the body it
// receives; codes whose bodies share a layout share a buffer (115 and 116;
// 32, 236 and 237; 33 and 38; 17 and 118). How many bytes follow each code
// is shared/protocol's frame table.
//
// Thread: pure functions, any thread.
#include <cstddef>
#include <cstdint>
#include <optional>

namespace zarvelin {

struct ReceiveBuffer {
  std::size_t size = 0;   // 0: the code has no body (101, 111)
  std::uint8_t owner = 0; // the code whose buffer it uses
};

// The buffer of a server-to-client code; nothing for a code the client does
// not know.
std::optional<ReceiveBuffer> ReceiveBufferOf(std::uint8_t code);

} // namespace zarvelin
