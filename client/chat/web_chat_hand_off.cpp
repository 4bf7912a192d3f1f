/*
 * Turns one copy-data message into an opened chat, a question to the server or nothing, and
 * returns which of these it was. The window is raised first, then the data and the two user ids
 * are checked. After that the contact test chooses between opening the chat through the router and
 * leaving a pending request for the server's answer.
 */
#include "client/chat/web_chat_hand_off.h"

#include "client/chat/chat_client.h"
#include "client/chat/chat_router.h"
#include "client/session/session_model.h"
#include "shared/platform/widgets/foreground.h"
#include "shared/protocol/web_chat_request.h"

#include <QDebug>
#include <QWidget>

namespace zarvelin {

TWebChatOutcome WMCopyData(TChatClient &chat, QWidget *mainWindow, std::uint32_t dataKind,
                           std::span<const std::uint8_t> data,
                           const std::function<bool(std::int32_t userId)> &hasContactNode) {
  if (mainWindow != nullptr && mainWindow->isVisible()) {
    ForceForegroundWindow(mainWindow);
  }
  // Any program of the user may send this message: only the launcher's
  // record of its kind is taken.
  std::optional<TWebChatRequest> request;
  if (dataKind == kWebChatDataKind) {
    request = DecodeWebChatRequest(data);
  }
  if (!request) {
    qDebug() << "copy data of kind" << dataKind << "and" << data.size() << "bytes ignored";
    return TWebChatOutcome::Ignored;
  }
  TChatFormServices &services = chat.Services();
  // Without a logged-in user the id becomes 0, which the check below turns away.
  const std::int32_t own = services.User != nullptr ? services.User->UserID : 0;
  const std::int32_t userId = request->UserID;
  if (own <= 0 || userId <= 0 || userId == own) {
    qDebug() << "chat request for user" << userId << "ignored";
    return TWebChatOutcome::Ignored;
  }
  // An empty hasContactNode counts as no contact, so the request takes the way through the server.
  if (hasContactNode && hasContactNode(userId)) {
    return chat.Router().OpenChatWithText(userId, request->Text) ? TWebChatOutcome::Opened
                                                                 : TWebChatOutcome::Ignored;
  }
  // Stored before the packet goes out, so that the request is already waiting when the answer
  // comes. It stays pending, and the outcome is still Asked, when there is no sender or the
  // sending throws.
  chat.SetPendingChatRequest(userId, request->Text);
  if (services.Sender != nullptr) {
    try {
      services.Sender->SendPacket(
          BuildAskAboutUserPacket(own, userId, request->NickName, kWebChatAskGroup));
    } catch (const std::exception &e) {
      qDebug() << "asking the server about user" << userId << "failed:" << e.what();
    }
  }
  return TWebChatOutcome::Asked;
}

} // namespace zarvelin
