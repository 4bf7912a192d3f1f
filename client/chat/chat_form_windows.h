#pragma once
// TChatFormWindows: the chat windows as the main window's controller sees
// them (TChatWindows): a double-click on a contact or a visitor opens the
// real window of that conversation, a visitor's message goes into his
// window, the tray and the hot key show the next unread window, the theme
// colour and contact changes reach every window.
//
// MakeFindVisitor gives the chat windows their visitor look-up from the
// client's WebUsers registry.
//
// Thread: UI thread.
#include "client/chat/chat_form_logic.h"
#include "client/chat/chat_form_services.h"
#include "client/session/main_form_services.h"

#include <functional>

namespace zarvelin {

class TChatRouter;

// The visitor entry of `visitorId` in `webUsers` as a chat window shows it.
FindVisitorFn MakeFindVisitor(const ThreadSafeRegistry<TOwnedEntry> &webUsers);

class TChatFormWindows final : public TChatWindows {
public:
  struct Hooks {
    // ShowNextUnreadChat found no unread window left: the main window comes
    // back into the screen and forward, its own-state display refreshed.
    std::function<void()> ShowMainWindow;
  };

  // `router` takes ContactAdded (parked messages, the launcher's request).
  TChatFormWindows(TChatFormServices &services, TChatRouter &router, Hooks hooks);
  // The main window's hooks, once it exists (the client is built first).
  void SetHooks(Hooks hooks) { hooks_ = std::move(hooks); }

  void OpenChat(const std::vector<std::int32_t> &members, bool webChat) override;
  void OpenVideoChat(const std::vector<std::int32_t> &members, bool webChat) override;
  // The main window's contact commands: the window in front, then its file,
  // voice, video or remote-desktop button pressed (with that button's own
  // checks).
  void OpenChatAndPress(const std::vector<std::int32_t> &members, TChatButton button) override;
  void ShowWebChatMessage(const std::vector<std::int32_t> &members,
                          std::span<const std::uint8_t> record, bool popUp) override;
  void ShowNextUnreadChat() override;
  void TintAllChatForms(const QColor &color) override;
  void ContactAdded(std::int32_t userId) override;
  void RefreshAllChatForms() override;
  void SetMessageManagerNodeHeight(int height) override;
  // Where the message manager's row height goes (the chat client, which
  // owns the manager).
  void SetMessageManagerRows(std::function<void(int)> rows) { managerRows_ = std::move(rows); }

private:
  TChatFormServices &services_;
  TChatRouter &router_;
  Hooks hooks_;
  std::function<void(int)> managerRows_;
};

} // namespace zarvelin
