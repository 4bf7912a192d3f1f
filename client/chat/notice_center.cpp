/*
 * Opens four kinds of notice window and closes the chat notices of a given chat window. Chat
 * notices and toasts are children of one hidden owner widget and are listed here, each being added
 * to its list after it has been shown. System and web notices have no such owner and are listed in
 * ClientGlobals instead. Only chat notices pass the rate limit.
 */
#include "client/chat/notice_center.h"

#include "client/chat/notice_system_window.h"
#include "client/chat/notice_toast_window.h"
#include "client/chat/notice_web_window.h"

#include <QDebug>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>
#include <exception>

namespace zarvelin {

// Without a primary screen this falls back to 1024 x 768 at the origin, so callers get a usable
// size in any case.
NoticeWorkArea PrimaryWorkArea() {
  const QScreen *screen = QGuiApplication::primaryScreen();
  if (screen == nullptr) {
    return NoticeWorkArea{0, 0, 1024, 768};
  }
  const QRect r = screen->availableGeometry();
  return NoticeWorkArea{r.left(), r.top(), r.width(), r.height()};
}

NoticeCenter::NoticeCenter(ClientGlobals &globals, const Clock &clock, TimerService &timers,
                           NoticeHooks hooks)
    : globals_(globals), timers_(timers), hooks_(std::move(hooks)), rateLimit_(clock),
      owner_(std::make_unique<QWidget>()) {
  owner_->setObjectName(QStringLiteral("NoticeOwner"));
}

NoticeCenter::~NoticeCenter() {
  owner_.reset(); // frees the open notices and toasts while the lists exist
}

// Asked afresh for each window, so a changed screen or taskbar counts from the next notice on.
NoticeWorkArea NoticeCenter::WorkArea() const {
  return hooks_.WorkArea ? hooks_.WorkArea() : PrimaryWorkArea();
}

// Returns null when the rate limit refuses, and then nothing is created; callers must check. The
// texts and the chat binding are set before the notice becomes visible.
TMsgForm *NoticeCenter::ShowNotice(const std::string &title, const std::string &text,
                                   NoticeChatWindow *chatForm, std::int32_t userId) {
  if (!rateLimit_.TryOpen()) {
    return nullptr;
  }
  auto *form = new TMsgForm(owner_.get(), msgForms_, timers_, WorkArea(),
                            hooks_.OpenChatWithUser); // owned by owner_, freed on close
  form->SetTexts(title, text);
  form->Bind(chatForm, userId);
  form->ShowAndSlide();
  msgForms_.Add(form);
  return form;
}

void NoticeCenter::CloseChatNotices(const NoticeChatWindow *chatForm) {
  // Notices may be bound to no chat, and a null argument would match and close all of those.
  if (chatForm == nullptr) {
    return;
  }
  msgForms_.ForEachSnapshot(
      [chatForm](TMsgForm &form) {
        // Caught for each notice separately, so one that fails to close does not keep the others
        // open.
        try {
          if (form.ChatForm() == chatForm) {
            form.close();
          }
        } catch (const std::exception &e) {
          qDebug() << "closing a chat notice failed:" << e.what();
        }
      },
      /*reverse=*/true);
}

Tnoticeyouform *NoticeCenter::ShowToast(const std::string &text) {
  auto *toast = new Tnoticeyouform(owner_.get(), toastForms_, timers_,
                                   WorkArea()); // owned by owner_, freed on close
  toast->SetText(text);
  toast->ShowAndSlide();
  toastForms_.Add(toast);
  return toast;
}

TNoticeForm *NoticeCenter::ShowSystemNotice(const std::string &title, const std::string &text) {
  // A window of its own, freed when closed (WA_DeleteOnClose); NoticeForms
  // lists it until then.
  auto *form = new TNoticeForm(globals_.NoticeForms);
  form->SetNotice(title, text);
  form->ShowAndActivate();
  return form;
}

TIEForm *NoticeCenter::ShowWebNotice(const std::string &url, std::int32_t width,
                                     std::int32_t height) {
  // A window of its own, freed when closed (WA_DeleteOnClose);
  // WebNoticeForms lists it until then.
  auto *form = new TIEForm(globals_.WebNoticeForms, width, height);
  form->Navigate(url);
  return form;
}

} // namespace zarvelin
