#pragma once
// The system-message window TNoticeForm: a stay-on-top window "系统消息"
// with a centred title and a text, sized to its text and centred on the
// screen when shown. It shows a server's system notice of the window kind.
//
// It is a window of its own (no owner): it has a taskbar button and stays
// visible while the main window is hidden. It is listed in NoticeForms from
// creation until it closes, so the client closes it at exit.
//
// Thread: UI thread only.
#include "client/session/client_globals.h"

#include <QWidget>
#include <string>

class QLabel;

namespace zarvelin {

class TNoticeForm final : public QWidget, public TClosableWindow {
public:
  explicit TNoticeForm(ThreadSafeRegistry<TClosableWindow> &noticeForms);
  ~TNoticeForm() override;

  // Title and text are plain text; the text may hold several lines.
  void SetNotice(const std::string &title, const std::string &text);
  // Shows the window and makes it the foreground window.
  void ShowAndActivate();
  void CloseWindow() override;

  QLabel *TitleLabel() const { return bsSkinStdLabel1; }
  QLabel *TextLabel() const { return bsSkinTextLabel1; }

protected:
  void showEvent(QShowEvent *event) override;
  void closeEvent(QCloseEvent *event) override;

private:
  void FormShow();
  void Leave();

  ThreadSafeRegistry<TClosableWindow> &noticeForms_;
  QLabel *bsSkinStdLabel1 = nullptr;  // title
  QLabel *bsSkinTextLabel1 = nullptr; // text
};

} // namespace zarvelin
