#pragma once
// How many bytes follow each command code on the messaging server link, per
// direction, and the socket-free steps that a reader takes to frame one
// command:
//
//   1. FixedPartSize(from, code): the bytes to read after the code (and after
//      the marker, on the client-to-server side); an unknown code is an error.
//   2. TailSize(from, code, fixedPart): the bytes that still follow, taken
//      from the length inside the fixed part (cmdChatMessage, cmdSystemNotice;
//      0 for every other code); a length outside its bounds is an error.
//
// The client's reader thread reads with these straight into its buffers; the
// stand-in server and the fuzzer use FrameReader (frame_reader.h), which is
// built on them. Everything here is stateless and thread-safe.
#include "shared/protocol/command_codes.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace zarvelin {

// Who sent the bytes being read.
enum class Direction : std::uint8_t {
  ServerToClient, // a code byte, then the body
  ClientToServer, // PacketMarker, a code byte, then the body
  // The web visitor's link (its own port): no marker either way. The
  // visitor sends its login, its busy replies and the media and file
  // control records; it is sent the client's commands and the records of
  // the users it talks to (cmdPeerUserItem).
  VisitorToServer, // a code byte, then the body
  ServerToVisitor, // a code byte, then the body
};

enum class BodyShape : std::uint8_t {
  Fixed,        // the fixed part is the whole body (none for cmdListEnd, cmdFindEnd)
  ChatMessage,  // fixed part, then n + 3 bytes; n from the fixed part
  SystemNotice, // header, then n bytes; n from the header
};

// cmdChatMessage: the 217-byte fixed part of the 2768-byte record holds n at
// offset 32; the text area behind the fixed part has room for n + 3 <= 2551.
inline constexpr std::size_t kChatMessageFixedSize = 217;
inline constexpr std::size_t kChatMessageLengthOffset = 32;
inline constexpr std::size_t kChatMessageMaxText = 2548;
inline constexpr std::size_t kChatMessageTrailer = 3;
inline constexpr std::size_t kChatMessageRecordSize = 2768;
static_assert(kChatMessageFixedSize + kChatMessageMaxText + kChatMessageTrailer <=
              kChatMessageRecordSize);

// cmdSystemNotice: a 112-byte header with n at offset 108, then n bytes of
// text, n at most the 2048-byte text buffer.
inline constexpr std::size_t kSystemNoticeHeaderSize = 112;
inline constexpr std::size_t kSystemNoticeLengthOffset = 108;
inline constexpr std::size_t kSystemNoticeMaxText = 2048;

// The largest body of any command in either direction (a chat message that
// fills its record's text area).
inline constexpr std::size_t kMaxBodySize =
    kChatMessageFixedSize + kChatMessageMaxText + kChatMessageTrailer;

struct CommandRule {
  std::uint8_t code = 0;
  std::string_view name;
  BodyShape shape = BodyShape::Fixed;
  std::size_t fixedSize = 0; // bytes read right after the code
  std::size_t maxTail = 0;   // most bytes the length inside the fixed part may add
};

// The rule of `code` in the direction `from`, or nullptr when the code has no
// entry there (for instance cmdLogin from the server, cmdSystemNotice from a
// client).
const CommandRule *FindCommandRule(Direction from, std::uint8_t code);

enum class FrameError : std::uint8_t {
  None,
  UnknownCode,      // the code has no entry for this direction
  LengthOutOfRange, // the length inside the fixed part is negative or too large
  BadFixedPart,     // TailSize was given a fixed part of the wrong size
  BadMarker,        // a client packet does not start with PacketMarker
};

std::string_view FrameErrorText(FrameError error);

struct SizeOrError {
  std::size_t size = 0;
  FrameError error = FrameError::None;
  bool ok() const { return error == FrameError::None; }
};

SizeOrError FixedPartSize(Direction from, std::uint8_t code);
SizeOrError TailSize(Direction from, std::uint8_t code, std::span<const std::uint8_t> fixedPart);

// What a reader does with a code that has no entry. The client skips the code
// byte alone and takes the next byte as the next code (a body sent with an
// unknown code therefore desynchronises the stream; the client does not try
// to resynchronise). The stand-in server closes the connection instead.
enum class UnknownCodePolicy : std::uint8_t { SkipCodeByte, Fail };

constexpr UnknownCodePolicy DefaultUnknownCodePolicy(Direction from) {
  return from == Direction::ServerToClient || from == Direction::ServerToVisitor
             ? UnknownCodePolicy::SkipCodeByte
             : UnknownCodePolicy::Fail;
}

} // namespace zarvelin
