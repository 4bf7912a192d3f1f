#pragma once
// TWebChatRequest: the chat launcher's request to the running client, the
// copy data (kind kWebChatDataKind) of one WM_COPYDATA window message to the
// client's main window: open the chat with UserID and put Text into its
// input box.
//
// Texts are UTF-8 in memory and GBK in the record, cut to 50 bytes on a
// character boundary; a length byte above 50 reads as 50.
//
// Thread: free of state, any thread.
#include "shared/base/record.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace zarvelin {

// WM_COPYDATA's dwData of the request.
inline constexpr std::uint32_t kWebChatDataKind = 22;

struct TWebChatRequest {
  static constexpr std::size_t kSize = 108;
  static constexpr std::size_t kTextCapacity = 50;
  std::int32_t UserID = 0;
  std::string NickName;
  std::string Text;
  bool operator==(const TWebChatRequest &) const = default;
  static constexpr auto Layout() {
    using namespace layout;
    using R = TWebChatRequest;
    return std::tuple{
        Int32(&R::UserID, 0),
        ShortString<kTextCapacity>(&R::NickName, 4),
        ShortString<kTextCapacity>(&R::Text, 55),
        Filler(106, 2),
    };
  }
};
static_assert(CheckRecordLayout<TWebChatRequest>());

// The request as copy data: the first 108 bytes of `data` when it holds at
// least that many; nothing otherwise.
std::optional<TWebChatRequest> DecodeWebChatRequest(std::span<const std::uint8_t> data);

} // namespace zarvelin
