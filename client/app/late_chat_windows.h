#pragma once
// TLateChatWindows: the main window's chat windows while the chat client
// cannot be built before the main window (the window still builds the
// session core the chat client needs). Calls before Bind, and after
// Bind(nullptr), are dropped. It goes once the program builds the core, and
// then the chat client, before any window.
//
// Thread: UI thread.
#include "client/session/main_form_services.h"

namespace zarvelin {

class TLateChatWindows final : public TChatWindows {
public:
  void Bind(TChatWindows *target) { target_ = target; }

  void OpenChat(const std::vector<std::int32_t> &members, bool webChat) override {
    if (target_ != nullptr) {
      target_->OpenChat(members, webChat);
    }
  }
  void ShowWebChatMessage(const std::vector<std::int32_t> &members,
                          std::span<const std::uint8_t> record, bool popUp) override {
    if (target_ != nullptr) {
      target_->ShowWebChatMessage(members, record, popUp);
    }
  }
  void ShowNextUnreadChat() override {
    if (target_ != nullptr) {
      target_->ShowNextUnreadChat();
    }
  }
  void TintAllChatForms(const QColor &color) override {
    if (target_ != nullptr) {
      target_->TintAllChatForms(color);
    }
  }
  void ContactAdded(std::int32_t userId) override {
    if (target_ != nullptr) {
      target_->ContactAdded(userId);
    }
  }
  void RefreshAllChatForms() override {
    if (target_ != nullptr) {
      target_->RefreshAllChatForms();
    }
  }

private:
  TChatWindows *target_ = nullptr;
};

} // namespace zarvelin
