#pragma once
// NoticeCenter opens the client's notice windows and keeps the open sliding
// notices (MsgForms) and toasts (ToastForms):
// - ShowNotice: a sliding notice at the bottom right of the work area, at
//   most one every 800 ms, bound to a chat window and a contact when given;
// - CloseChatNotices: closes the notices bound to a chat window that is
//   being destroyed (the window calls it on the center that opened them);
// - ShowToast: a toast with a server's system notice;
// - ShowSystemNotice and ShowWebNotice: the system-message and web notice
//   windows, listed in the client's NoticeForms and WebNoticeForms.
//
// Each client makes its own NoticeCenter after its globals and hands it to
// what opens notices (the chat services, the session's notices); nothing
// reaches it process-wide. Freeing the center frees every notice and toast
// still open; the clock and the timer service must outlive it.
//
// Thread: UI thread only (construction, every call, destruction).
#include "client/chat/notice_slide.h"
#include "client/chat/notice_window.h"
#include "client/session/client_globals.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class QWidget;

namespace zarvelin {

class Tnoticeyouform;
class TNoticeForm;
class TIEForm;

struct NoticeHooks {
  // Opens the two-member chat with a contact after a click on a contact
  // notice's picture. Unset: such a click only closes the notice.
  OpenChatWithUserFn OpenChatWithUser;
  // The work area; the primary screen's available area when unset.
  std::function<NoticeWorkArea()> WorkArea;
};

// The available area of the primary screen (a 1024 x 768 area when there is
// no screen).
NoticeWorkArea PrimaryWorkArea();

class NoticeCenter {
public:
  NoticeCenter(ClientGlobals &globals, const Clock &clock, TimerService &timers,
               NoticeHooks hooks = {});
  ~NoticeCenter();
  NoticeCenter(const NoticeCenter &) = delete;
  NoticeCenter &operator=(const NoticeCenter &) = delete;

  // Opens a sliding notice; nullptr when it was dropped because the last
  // notice opened fewer than 800 ms ago. `chatForm` (may be null) is the
  // chat window that a click brings forward; `userId` (0 for none) the
  // contact with whom a click on the picture opens a chat.
  TMsgForm *ShowNotice(const std::string &title, const std::string &text,
                       NoticeChatWindow *chatForm, std::int32_t userId);
  // Closes every open notice bound to `chatForm`, from the newest to the
  // oldest.
  void CloseChatNotices(const NoticeChatWindow *chatForm);
  // Opens a toast with `text`; toasts are not rate-limited.
  Tnoticeyouform *ShowToast(const std::string &text);
  // Opens, shows and activates a system-message window.
  TNoticeForm *ShowSystemNotice(const std::string &title, const std::string &text);
  // Opens a web notice window of the record's size (limited to 100..700 x
  // 100..500) and starts fetching `url`; the window shows itself once the
  // page has loaded, and never when the address is not http or https.
  TIEForm *ShowWebNotice(const std::string &url, std::int32_t width, std::int32_t height);

  ThreadSafeRegistry<TMsgForm> &MsgForms() { return msgForms_; }
  ThreadSafeRegistry<Tnoticeyouform> &ToastForms() { return toastForms_; }
  NoticeWorkArea WorkArea() const;

private:
  ClientGlobals &globals_;
  TimerService &timers_;
  NoticeHooks hooks_;
  NoticeRateLimit rateLimit_;
  ThreadSafeRegistry<TMsgForm> msgForms_;
  ThreadSafeRegistry<Tnoticeyouform> toastForms_;
  // Owns the notices and toasts (they stay top-level windows). Declared last
  // so that it goes first: the windows leave the lists above as they go.
  std::unique_ptr<QWidget> owner_;
};

} // namespace zarvelin
