/*
 * Carries out the main window's chat requests on the individual chat windows. Opening requests
 * first turn the member list into a TChatMembers set, and a list that yields none ends the request
 * quietly. The set then leads to the window through FindOrCreateChatForm, after which the window
 * is switched to web chat, raised, given a message or has a button pressed. Requests for many
 * windows go through the shared services instead, and ContactAdded passes straight to the router.
 */
#include "client/chat/chat_form_windows.h"

#include "client/chat/chat_form.h"
#include "client/chat/chat_form_registry.h"
#include "client/chat/chat_router.h"
#include "client/session/session_model.h"
#include "client/session/web_users.h"

#include <QDebug>
#include <QPointer>

namespace zarvelin {

// The returned function holds a reference to the registry, so `webUsers` must outlive each copy of
// it. An unknown visitor gives an empty optional.
FindVisitorFn MakeFindVisitor(const ThreadSafeRegistry<TOwnedEntry> &webUsers) {
  return [&webUsers](std::int32_t visitorId) -> std::optional<TChatVisitor> {
    // The entry is read on the UI thread, which alone frees entries.
    const TWebUserPack *pack = FindWebUser(webUsers, visitorId);
    if (pack == nullptr) {
      return std::nullopt;
    }
    TChatVisitor visitor;
    visitor.Record = pack->Record;
    visitor.DisplayName = pack->DisplayName;
    visitor.State = pack->State;
    visitor.Country = pack->Country;
    visitor.Area = pack->Area;
    return visitor;
  };
}

TChatFormWindows::TChatFormWindows(TChatFormServices &services, TChatRouter &router, Hooks hooks)
    : services_(services), router_(router), hooks_(std::move(hooks)) {}

void TChatFormWindows::OpenChat(const std::vector<std::int32_t> &members, bool webChat) {
  const std::optional<TChatMembers> set = MakeChatMembers(members);
  if (!set) {
    return;
  }
  TChatingForm *form = FindOrCreateChatForm(services_, *set);
  if (form == nullptr) {
    return;
  }
  // The flag is only ever switched on: opening with webChat false leaves a window that is already
  // in web mode as it is.
  if (webChat) {
    form->SetWebChat(true);
  }
  // Restored when minimised, shown and in front.
  form->BringToFront();
}

void TChatFormWindows::OpenVideoChat(const std::vector<std::int32_t> &members, bool webChat) {
  OpenChat(members, webChat);
  // The window OpenChat found or made; its video button does the checks.
  OpenChatAndPress(members, TChatButton::Video);
}

// Does not set web mode, so a caller that needs it opens the window with OpenChat first, as
// OpenVideoChat does.
void TChatFormWindows::OpenChatAndPress(const std::vector<std::int32_t> &members,
                                        TChatButton button) {
  const std::optional<TChatMembers> set = MakeChatMembers(members);
  if (!set) {
    return;
  }
  QPointer<TChatingForm> form = FindOrCreateChatForm(services_, *set);
  if (form.isNull()) {
    return;
  }
  form->BringToFront();
  // The QPointer turns null if the window is destroyed while it is being raised; without this
  // second test the button call would use a dead object.
  if (form.isNull()) {
    return;
  }
  switch (button) {
  case TChatButton::File:
    form->btnFileClick();
    break;
  case TChatButton::Voice:
    form->btnAuidoClick();
    break;
  case TChatButton::Video:
    form->btnVoideClick();
    break;
  case TChatButton::RemoteDesktop:
    form->btnRostClick();
    break;
  case TChatButton::None:
    break;
  }
}

void TChatFormWindows::ShowWebChatMessage(const std::vector<std::int32_t> &members,
                                          std::span<const std::uint8_t> record, bool popUp) {
  // Decoding comes before the window look-up, so a record that can't be decoded creates no window.
  const auto decoded = DecodeWebChatMessage(record);
  if (!decoded.ok()) {
    qDebug() << "visitor message dropped:" << ConversationErrorText(decoded.Error).data();
    return;
  }
  const std::optional<TChatMembers> set = MakeChatMembers(members);
  if (!set) {
    return;
  }
  QPointer<TChatingForm> form = FindOrCreateChatForm(services_, *set);
  if (form.isNull()) {
    return;
  }
  form->SetWebChat(true);
  form->Conversation().ShowWebMessage(decoded.Record);
  // Without popUp the message is still written into the window, but the window is not raised and
  // its unread entry is not removed here.
  if (popUp && !form.isNull()) {
    form->BringToFront();
    RemoveUnreadChatForm(services_, form.data());
  }
}

void TChatFormWindows::ShowNextUnreadChat() {
  // The order matters: the unread windows are handled first even if no hook is set, and the hook
  // runs only on a true result.
  if (ShowNextUnreadChatForm(services_) && hooks_.ShowMainWindow) {
    hooks_.ShowMainWindow();
  }
}

void TChatFormWindows::TintAllChatForms(const QColor &color) {
  if (services_.Globals == nullptr) {
    return;
  }
  services_.Globals->ChatForms.ForEachSnapshot([&color](TClosableWindow &window) {
    // The registry hands out TClosableWindow objects, so windows of other types are skipped here.
    if (auto *form = dynamic_cast<TChatingForm *>(&window)) {
      form->ApplyTheme(color);
    }
  });
}

void TChatFormWindows::ContactAdded(std::int32_t userId) {
  router_.ContactAdded(userId);
}

void TChatFormWindows::SetMessageManagerNodeHeight(int height) {
  // Calling an empty std::function throws. A height that arrives before SetMessageManagerRows is
  // dropped and not repeated later.
  if (managerRows_) {
    managerRows_(height);
  }
}

void TChatFormWindows::RefreshAllChatForms() {
  // The namespace is needed: inside this method the bare name finds the member, which takes no
  // argument.
  zarvelin::RefreshAllChatForms(services_);
}

} // namespace zarvelin
