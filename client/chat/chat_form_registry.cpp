#include "client/chat/chat_form_registry.h"

#include "client/chat/notice_window.h"
#include "client/session/session_model.h"

#include <algorithm>
#include <memory>

namespace zarvelin {

namespace {

bool Ready(const TChatFormServices &s) {
  return s.Globals != nullptr && s.User != nullptr;
}

} // namespace

TChatingForm *FindChatForm(TChatFormServices &services, const TUsableMembers &members) {
  if (!Ready(services)) {
    return nullptr;
  }
  // A copy of the list: the windows are looked at outside the registry's
  // lock, from the last registered to the first.
  std::vector<TClosableWindow *> windows = services.Globals->ChatForms.Snapshot();
  for (auto it = windows.rbegin(); it != windows.rend(); ++it) {
    auto *form = dynamic_cast<TChatingForm *>(*it);
    if (form != nullptr && !form->IsClosing() && SameConversation(form->Members(), members.Get())) {
      return form;
    }
  }
  return nullptr;
}

TChatingForm *FindChatForm(TChatFormServices &services, const TChatMembers &members) {
  if (!Ready(services)) {
    return nullptr;
  }
  const auto checked = TUsableMembers::Check(members, services.User->UserID);
  return checked ? FindChatForm(services, *checked) : nullptr;
}

TChatingForm *FindOrCreateChatForm(TChatFormServices &services, const TUsableMembers &members) {
  if (!Ready(services)) {
    return nullptr;
  }
  if (TChatingForm *form = FindChatForm(services, members)) {
    return form;
  }
  // A top-level window that owns itself: it is freed when it closes
  // (WA_DeleteOnClose) or by CloseWindow at exit.
  auto form = std::make_unique<TChatingForm>(services);
  form->SetMembers(members.Get());
  return form.release();
}

TChatingForm *FindOrCreateChatForm(TChatFormServices &services, const TChatMembers &members) {
  if (!Ready(services)) {
    return nullptr;
  }
  const auto checked = TUsableMembers::Check(members, services.User->UserID);
  return checked ? FindOrCreateChatForm(services, *checked) : nullptr;
}

void RefreshAllChatForms(TChatFormServices &services) {
  if (!Ready(services)) {
    return;
  }
  services.Globals->ChatForms.ForEachSnapshot(
      [](TClosableWindow &window) {
        if (auto *form = dynamic_cast<TChatingForm *>(&window)) {
          form->RefreshInfo();
        }
      },
      /*reverse=*/true);
}

void AddUnreadChatForm(TChatFormServices &services, TChatingForm *form) {
  if (!Ready(services) || form == nullptr) {
    return;
  }
  if (services.Globals->UnreadChatForms.Add(form) && services.SetTrayBlinking) {
    services.SetTrayBlinking(true);
  }
}

void RemoveUnreadChatForm(TChatFormServices &services, TChatingForm *form) {
  if (!Ready(services)) {
    return;
  }
  services.Globals->UnreadChatForms.Remove(form);
  if (services.Globals->UnreadChatForms.Empty() && services.SetTrayBlinking) {
    services.SetTrayBlinking(false);
  }
}

bool ShowNextUnreadChatForm(TChatFormServices &services) {
  if (!Ready(services)) {
    return true;
  }
  auto &unread = services.Globals->UnreadChatForms;
  const std::vector<TClosableWindow *> windows = unread.Snapshot();
  if (!windows.empty()) {
    TClosableWindow *first = windows.front();
    unread.Remove(first);
    if (auto *form = dynamic_cast<TChatingForm *>(first)) {
      form->BringToFront();
    }
  }
  if (unread.Empty()) {
    if (services.SetTrayBlinking) {
      services.SetTrayBlinking(false);
    }
    return true;
  }
  return false;
}

bool ApplyGroupChatChange(TChatFormServices &services, const TGroupChatChange &change) {
  if (!Ready(services) || !IsUsableMemberSet(change.NewMembers, services.User->UserID)) {
    return false;
  }
  TChatingForm *form = FindChatForm(services, change.OldMembers);
  if (form == nullptr) {
    return false;
  }
  form->SetMembers(change.NewMembers);
  form->RefreshInfo();
  return true;
}

} // namespace zarvelin
