/*
 * Puts a 4-byte length, high byte first, before a body and, the other way, cuts a byte stream back
 * into bodies. The reader keeps its header, body and error between calls, so a frame may come in
 * pieces and one piece may hold several frames.
 */
#include "shared/appserver/app_server_frame.h"

#include <algorithm>
#include <stdexcept>

namespace zarvelin::appserver {

const char *FrameErrorText(FrameError error) {
  switch (error) {
  case FrameError::None:
    return "no error";
  case FrameError::EmptyBody:
    return "frame length 0";
  case FrameError::BodyTooLarge:
    return "frame length over the limit";
  }
  return "unknown frame error";
}

std::string EncodeFrame(std::string_view body) {
  if (body.empty() || body.size() > kMaxFrameBody) {
    throw std::length_error("frame body must hold 1 to 16 MiB");
  }
  // A body of 300 bytes gets the header 0, 0, 1, 44, as 1 * 256 + 44 = 300.
  const auto n = static_cast<std::uint32_t>(body.size());
  std::string frame;
  frame.reserve(kFrameHeaderSize + body.size());
  frame.push_back(static_cast<char>((n >> 24) & 0xFF));
  frame.push_back(static_cast<char>((n >> 16) & 0xFF));
  frame.push_back(static_cast<char>((n >> 8) & 0xFF));
  frame.push_back(static_cast<char>(n & 0xFF));
  frame.append(body);
  return frame;
}

FrameError AppServerFrameReader::Feed(std::string_view bytes, const BodySink &onBody) {
  return Feed(std::span(reinterpret_cast<const std::uint8_t *>(bytes.data()), bytes.size()),
              onBody);
}

FrameError AppServerFrameReader::Feed(std::span<const std::uint8_t> bytes, const BodySink &onBody) {
  std::size_t at = 0;
  // The error stays set: after a bad length, later calls take no bytes and return the same error.
  while (error_ == FrameError::None && at < bytes.size()) {
    if (headerHave_ < kFrameHeaderSize) {
      header_[headerHave_++] = bytes[at++];
      if (headerHave_ < kFrameHeaderSize) {
        continue;
      }
      wanted_ = (std::size_t{header_[0]} << 24) | (std::size_t{header_[1]} << 16) |
                (std::size_t{header_[2]} << 8) | std::size_t{header_[3]};
      // Checked before the body buffer grows by a single byte.
      if (wanted_ == 0) {
        error_ = FrameError::EmptyBody;
        break;
      }
      if (wanted_ > maxBody_) {
        error_ = FrameError::BodyTooLarge;
        break;
      }
      body_.clear();
      continue;
    }
    // With 300 wanted and 96 held, at most 204 are taken; what follows belongs to the next header.
    const std::size_t take = std::min(wanted_ - body_.size(), bytes.size() - at);
    body_.append(reinterpret_cast<const char *>(bytes.data() + at), take);
    at += take;
    if (body_.size() == wanted_) {
      // Reset before the sink runs, so the next byte starts a new header.
      headerHave_ = 0;
      std::string body = std::move(body_);
      body_.clear();
      onBody(body);
    }
  }
  return error_;
}

} // namespace zarvelin::appserver
