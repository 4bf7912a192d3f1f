#pragma once
// The toast Tnoticeyouform: a small window with a caption "提示：", a close
// button and a read-only text box, that slides up into the bottom-right
// corner of the work area and stays there until the user closes it. It shows
// a server's system notice of the toast kind (NoticeCenter::ShowToast).
//
// Thread: UI thread only; the slide runs from UI timers.
#include "client/chat/notice_slide.h"
#include "shared/base/registry.h"

#include <QWidget>
#include <memory>
#include <string>

class QPlainTextEdit;
class QToolButton;

namespace zarvelin {

namespace toast_form {
inline constexpr int kClientWidth = 280;
inline constexpr int kClientHeight = 133;
inline constexpr int kCaptionHeight = 24;
inline constexpr int kBorder = 1;
inline constexpr int kWidth = kClientWidth + 2 * kBorder;
inline constexpr int kHeight = kCaptionHeight + kClientHeight + 2 * kBorder;
inline constexpr int kScrollBarWidth = 19;
} // namespace toast_form

class Tnoticeyouform final : public QWidget {
public:
  // `owner` only owns the window (it stays a top-level window); the toast
  // leaves `toastForms` when it closes or is freed.
  Tnoticeyouform(QWidget *owner, ThreadSafeRegistry<Tnoticeyouform> &toastForms,
                 TimerService &timers, const NoticeWorkArea &area);
  ~Tnoticeyouform() override;

  void SetText(const std::string &text);
  // Shows the toast on top without activating it and starts its slide.
  void ShowAndSlide();

  bool Sliding() const { return SlideTimer->Sliding(); }
  QString Text() const;
  QToolButton *CloseButton() const { return closeButton_; }

protected:
  void paintEvent(QPaintEvent *event) override;
  void closeEvent(QCloseEvent *event) override;

private:
  void Leave();

  ThreadSafeRegistry<Tnoticeyouform> &toastForms_;
  int left_ = 0;
  QPlainTextEdit *bsSkinMemo1 = nullptr;
  QToolButton *closeButton_ = nullptr;
  std::unique_ptr<ToastSlide> SlideTimer;
};

} // namespace zarvelin
