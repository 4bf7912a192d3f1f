#pragma once
// Frames of the application-server protocol: a 4-byte big-endian body length
// (1 to 16 MiB), then the body, one UTF-8 JSON object.
//
// AppServerFrameReader is socket-free: it takes bytes in whatever pieces the
// socket hands them and calls the sink once per complete body. A length
// outside its bounds stops the reader for good before anything is allocated
// for the body: the caller answers with an error and closes the connection.
//
// Thread: a reader belongs to the one thread that reads the stream.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace zarvelin::appserver {

inline constexpr std::size_t kFrameHeaderSize = 4;
inline constexpr std::size_t kMaxFrameBody = 16u * 1024u * 1024u;

enum class FrameError { None, EmptyBody, BodyTooLarge };

// Text for a frame error, for logs and error answers.
const char *FrameErrorText(FrameError error);

// The header and the body. The body must be 1 to kMaxFrameBody bytes (a
// caller's fault otherwise: std::length_error).
std::string EncodeFrame(std::string_view body);

class AppServerFrameReader {
public:
  using BodySink = std::function<void(std::string_view body)>;

  // Bodies above `maxBody` (at most kMaxFrameBody) stop the stream with
  // BodyTooLarge.
  explicit AppServerFrameReader(std::size_t maxBody = kMaxFrameBody)
      : maxBody_(maxBody < kMaxFrameBody ? maxBody : kMaxFrameBody) {}

  // Takes every byte of `bytes`, calling `onBody` for each frame that
  // completes (the view is valid only during the call). Returns the error
  // that stopped the stream; every later call returns it again.
  FrameError Feed(std::span<const std::uint8_t> bytes, const BodySink &onBody);
  FrameError Feed(std::string_view bytes, const BodySink &onBody);

  FrameError Error() const { return error_; }
  // True when no part of a frame is buffered.
  bool AtFrameStart() const { return headerHave_ == 0 && error_ == FrameError::None; }
  // The length the header announced, once the header is complete.
  std::size_t AnnouncedLength() const { return wanted_; }

private:
  std::size_t maxBody_;
  FrameError error_ = FrameError::None;
  std::uint8_t header_[kFrameHeaderSize] = {};
  std::size_t headerHave_ = 0;
  std::size_t wanted_ = 0;
  std::string body_;
};

} // namespace zarvelin::appserver
