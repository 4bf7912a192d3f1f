// Fuzzes the application-server frame reader and the JSON message decoders.
//
// Input: byte 0 picks the size of the pieces the stream is fed in; the rest
// is the stream. Every body the reader hands out is decoded both as a
// request and as an answer. A decoded message must encode again, and its
// encoding must decode to the same message: a decoder that lets through
// what the encoder refuses (or the other way round) is a fault.
#include "shared/appserver/app_server_frame.h"
#include "shared/appserver/app_server_messages.h"

#include <algorithm>
#include <cstdlib>

using namespace zarvelin::appserver;

namespace {

template <class M, class Decode, class Encode>
void RoundTrip(std::string_view body, Decode decode, Encode encode) {
  M message;
  try {
    message = decode(body);
  } catch (const MessageError &) {
    return;
  }
  try {
    if (!(decode(encode(message)) == message)) {
      std::abort();
    }
  } catch (const MessageError &) {
    std::abort();
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const std::size_t piece = std::max<std::size_t>(1, data[0]);
  std::span<const std::uint8_t> stream(data + 1, size - 1);
  AppServerFrameReader reader;
  const auto onBody = [](std::string_view body) {
    if (body.empty() || body.size() > kMaxFrameBody) {
      std::abort();
    }
    RoundTrip<Request>(body, DecodeRequest, EncodeRequest);
    RoundTrip<Answer>(body, DecodeAnswer, EncodeAnswer);
  };
  while (!stream.empty()) {
    const std::size_t n = std::min(piece, stream.size());
    if (reader.Feed(stream.first(n), onBody) != FrameError::None) {
      break;
    }
    stream = stream.subspan(n);
  }
  return 0;
}
