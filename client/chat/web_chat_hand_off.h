#pragma once
// The chat launcher's request as the client's main window receives it (its
// WM_COPYDATA message): open the chat with a user and put a text into its
// input box.
//
//   1. The main window comes to the front (when it is shown at all: a
//      window closed to the tray stays hidden).
//   2. The copy data must be of kind kWebChatDataKind and hold at least the
//      108-byte TWebChatRequest; anything else is ignored.
//   3. A user with a contact node: his chat opens at once with the text and
//      nothing goes to the server.
//   4. Anyone else: the request waits as the pending chat request (a newer
//      one replaces it) and the server is asked about the user (a friend
//      operation of kind 7 with the nick name and group 2); the answer that
//      adds him opens the chat (TChatRouter::ContactAdded).
//
// A request for no user (an id of 0 or below) or for the user himself, or
// one that comes before any login, is ignored.
//
// Thread: UI thread.
#include <cstdint>
#include <functional>
#include <span>

class QWidget;

namespace zarvelin {

class TChatClient;

// The group value of the launcher's question about a user.
inline constexpr std::int32_t kWebChatAskGroup = 2;

enum class TWebChatOutcome { Ignored, Opened, Asked };

TWebChatOutcome WMCopyData(TChatClient &chat, QWidget *mainWindow, std::uint32_t dataKind,
                           std::span<const std::uint8_t> data,
                           const std::function<bool(std::int32_t userId)> &hasContactNode);

} // namespace zarvelin
