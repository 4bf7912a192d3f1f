#pragma once
// The sliding notice TMsgForm: a small borderless picture that rises out of
// the bottom-right corner of the work area, rests for eight seconds and sinks
// again. Opened by NoticeCenter::ShowNotice (notice_center.h).
//
// Thread: UI thread only. The slide runs from UI timers of the injected
// TimerService; nothing moves the window from another thread.
#include "client/chat/notice_layout.h"
#include "client/chat/notice_slide.h"
#include "shared/base/registry.h"

#include <QFont>
#include <QPixmap>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class QLabel;

namespace zarvelin {

// What a notice needs of the chat window it is bound to. The chat window
// implements it and calls CloseChatNotices while it is destroyed, so a
// notice never holds a window that is gone.
class NoticeChatWindow {
public:
  virtual ~NoticeChatWindow() = default;
  // Shows the window, restores it when minimised and makes it the foreground
  // window (BringWindowToFront does this for a QWidget).
  virtual void BringToFront() = 0;
};

// Shows `window`, restores it when minimised, raises and activates it.
void BringWindowToFront(QWidget *window);

// The 宋体 face the notice windows are designed for, at `pixelSize`; an
// installed CJK face stands in where it is missing.
QFont NoticeSongFont(int pixelSize, bool bold = false);

// The heading of a sliding notice: the string table's "zhuangtaitishi", or
// "状态提示" when no language file gives it.
std::string NoticeHeadingText();

// Opens the two-member chat with a contact (records him as recently
// contacted, finds or creates the chat window, restores and shows it).
using OpenChatWithUserFn = std::function<void(std::int32_t userId)>;

class TMsgForm final : public QWidget {
public:
  // `owner` only owns the window (it stays a top-level window); `msgForms`
  // is the list that the notice leaves when it closes or is freed.
  TMsgForm(QWidget *owner, ThreadSafeRegistry<TMsgForm> &msgForms, TimerService &timers,
           const NoticeWorkArea &area, OpenChatWithUserFn openChatWithUser);
  ~TMsgForm() override;

  // Title and text as multi-line plain text; what does not fit its label is
  // not shown.
  void SetTexts(const std::string &title, const std::string &text);
  void Bind(NoticeChatWindow *chatForm, std::int32_t userId);
  // Shows the notice on top of every window without activating it and
  // starts its slide.
  void ShowAndSlide();

  // A click on the title or text, and one on the picture; mouse clicks
  // reach them by where they fall (NoticeClickAreaAt).
  void FormClick() { HandleClick(NoticeClickArea::TitleOrText); }
  void Image1Click() { HandleClick(NoticeClickArea::Picture); }

  NoticeChatWindow *ChatForm() const { return ChatForm_; }
  std::int32_t UserId() const { return UserId_; }
  NoticeSlide::Phase SlidePhase() const;
  QString TitleText() const;
  QString BodyText() const;
  QString HeadingText() const;

protected:
  void paintEvent(QPaintEvent *event) override;
  void mousePressEvent(QMouseEvent *event) override;
  void mouseReleaseEvent(QMouseEvent *event) override;
  void closeEvent(QCloseEvent *event) override;

private:
  void HandleClick(NoticeClickArea area);
  void Leave();

  ThreadSafeRegistry<TMsgForm> &msgForms_;
  OpenChatWithUserFn openChatWithUser_;
  int left_ = 0;

  QPixmap Image1;                     // the background picture
  QLabel *bsSkinTextLabel2 = nullptr; // title
  QLabel *bsSkinTextLabel1 = nullptr; // text
  QWidget *RxLabel1 = nullptr;        // heading with its white shadow
  std::unique_ptr<NoticeSlide> AnimateSlide;
  std::int32_t UserId_ = 0;
  NoticeChatWindow *ChatForm_ = nullptr;
  NoticeClickArea pressed_ = NoticeClickArea::None;
};

} // namespace zarvelin
