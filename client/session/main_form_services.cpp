/*
 * Turns each chat request into a record appended to Requests, in call order, without opening a
 * window. A method sets the fields its request carries, the rest keep their defaults, and
 * OnRequest, when set, then sees the stored record.
 */
#include "client/session/main_form_services.h"

namespace zarvelin {

// OpenVideoChat is not overridden, so its calls land here and are kept as plain opens.
void TRecordedChatWindows::OpenChat(const std::vector<std::int32_t> &members, bool webChat) {
  TChatRequestRecord r;
  r.What = TChatRequestRecord::Kind::Open;
  r.Members = members;
  r.WebChat = webChat;
  Requests.push_back(std::move(r));
  if (OnRequest) {
    // The reference points into the vector: copy the record to keep it past the next request.
    OnRequest(Requests.back());
  }
}

void TRecordedChatWindows::OpenChatAndPress(const std::vector<std::int32_t> &members,
                                            TChatButton button) {
  TChatRequestRecord r;
  r.What = TChatRequestRecord::Kind::Open;
  r.Members = members;
  r.Button = button;
  Requests.push_back(std::move(r));
  if (OnRequest) {
    OnRequest(Requests.back());
  }
}

void TRecordedChatWindows::ShowWebChatMessage(const std::vector<std::int32_t> &members,
                                              std::span<const std::uint8_t> record, bool popUp) {
  TChatRequestRecord r;
  r.What = TChatRequestRecord::Kind::WebMessage;
  r.Members = members;
  r.WebChat = true;
  r.PopUp = popUp;
  // Copied, because the span does not own its bytes.
  r.Record.assign(record.begin(), record.end());
  Requests.push_back(std::move(r));
  if (OnRequest) {
    OnRequest(Requests.back());
  }
}

void TRecordedChatWindows::ShowNextUnreadChat() {
  TChatRequestRecord r;
  r.What = TChatRequestRecord::Kind::NextUnread;
  Requests.push_back(std::move(r));
  if (OnRequest) {
    OnRequest(Requests.back());
  }
}

} // namespace zarvelin
