#pragma once
// Splits a byte stream from the messaging server link into commands, for
// readers that receive bytes in whatever pieces the socket hands them (the
// stand-in server's connections, tests, the fuzzer). It takes bytes as they
// come, one at a time or many commands at once, and calls the sink once per
// complete command.
//
// Client-to-server streams are checked for PacketMarker before every code. A
// length outside its bounds, a bad marker, or (with UnknownCodePolicy::Fail)
// an unknown code stops the reader for good: the caller closes the link.
//
// Thread: belongs to the one thread that reads the stream.
#include "shared/protocol/frame_table.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

namespace zarvelin {

class FrameReader {
public:
  struct Frame {
    std::uint8_t code = 0;
    // The fixed part and the tail, contiguous. Valid only during the call.
    std::span<const std::uint8_t> body;
  };
  using FrameSink = std::function<void(const Frame &)>;

  explicit FrameReader(Direction from) : FrameReader(from, DefaultUnknownCodePolicy(from)) {}
  FrameReader(Direction from, UnknownCodePolicy policy);

  // Takes every byte of `bytes`, calling `onFrame` for each command that
  // completes. Returns the error that stopped the stream (and every later
  // call returns it again without reading), else FrameError::None.
  FrameError Feed(std::span<const std::uint8_t> bytes, const FrameSink &onFrame);

  FrameError error() const { return error_; }
  // Codes skipped under UnknownCodePolicy::SkipCodeByte.
  std::size_t skippedCodes() const { return skipped_; }
  // True when no part of a command is buffered: a link that closes now closes
  // between two commands.
  bool AtCommandStart() const;

private:
  enum class State : std::uint8_t { Marker, Code, Fixed, Tail, Failed };

  void StartCommand();
  FrameError Fail(FrameError error);

  Direction from_;
  UnknownCodePolicy policy_;
  State state_ = State::Code;
  FrameError error_ = FrameError::None;
  std::size_t skipped_ = 0;
  std::size_t markerAt_ = 0;
  std::uint8_t code_ = 0;
  std::size_t fixedSize_ = 0;
  std::size_t wanted_ = 0; // body bytes the current state needs in all
  std::size_t have_ = 0;   // body bytes buffered
  std::array<std::uint8_t, kMaxBodySize> body_{};
};

} // namespace zarvelin
