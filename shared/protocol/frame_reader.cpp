#include "shared/protocol/frame_reader.h"

#include <algorithm>
#include <cstring>

namespace zarvelin {

FrameReader::FrameReader(Direction from, UnknownCodePolicy policy) : from_(from), policy_(policy) {
  StartCommand();
}

void FrameReader::StartCommand() {
  state_ = from_ == Direction::ClientToServer ? State::Marker : State::Code;
  markerAt_ = 0;
  have_ = 0;
  wanted_ = 0;
}

bool FrameReader::AtCommandStart() const {
  return state_ != State::Failed && markerAt_ == 0 &&
         (state_ == State::Marker || state_ == State::Code);
}

FrameError FrameReader::Fail(FrameError error) {
  state_ = State::Failed;
  error_ = error;
  return error;
}

FrameError FrameReader::Feed(std::span<const std::uint8_t> bytes, const FrameSink &onFrame) {
  std::size_t at = 0;
  while (state_ != State::Failed) {
    // A command whose body is complete (or empty) is handed out before the
    // next byte is looked at, so a body-less last command is not held back.
    if ((state_ == State::Fixed || state_ == State::Tail) && have_ == wanted_) {
      if (state_ == State::Fixed) {
        SizeOrError tail =
            TailSize(from_, code_, std::span<const std::uint8_t>(body_.data(), fixedSize_));
        if (!tail.ok()) {
          return Fail(tail.error);
        }
        state_ = State::Tail;
        wanted_ = fixedSize_ + tail.size;
        continue;
      }
      // Ready for the next command before the sink runs, so a sink that
      // throws does not get the same command twice.
      const Frame frame{code_, std::span<const std::uint8_t>(body_.data(), have_)};
      StartCommand();
      onFrame(frame);
      continue;
    }
    if (at == bytes.size()) {
      break;
    }
    switch (state_) {
    case State::Marker:
      if (static_cast<char>(bytes[at]) != PacketMarker[markerAt_]) {
        return Fail(FrameError::BadMarker);
      }
      ++at;
      if (++markerAt_ == kPacketMarkerSize) {
        state_ = State::Code;
      }
      break;
    case State::Code: {
      code_ = bytes[at++];
      SizeOrError fixed = FixedPartSize(from_, code_);
      if (!fixed.ok()) {
        if (policy_ == UnknownCodePolicy::Fail) {
          return Fail(fixed.error);
        }
        ++skipped_;
        StartCommand();
        break;
      }
      fixedSize_ = fixed.size;
      wanted_ = fixed.size;
      have_ = 0;
      state_ = State::Fixed;
      break;
    }
    case State::Fixed:
    case State::Tail: {
      std::size_t n = std::min(wanted_ - have_, bytes.size() - at);
      std::memcpy(body_.data() + have_, bytes.data() + at, n);
      have_ += n;
      at += n;
      break;
    }
    case State::Failed:
      break;
    }
  }
  return error_;
}

} // namespace zarvelin
