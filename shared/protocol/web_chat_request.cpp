/*
 * Checks the length before the fixed-size decoder runs, so short copy data yields nothing.
 */
#include "shared/protocol/web_chat_request.h"

namespace zarvelin {

std::optional<TWebChatRequest> DecodeWebChatRequest(std::span<const std::uint8_t> data) {
  if (data.size() < TWebChatRequest::kSize) {
    return std::nullopt;
  }
  return DecodeRecord<TWebChatRequest>(data.first<TWebChatRequest::kSize>());
}

} // namespace zarvelin
