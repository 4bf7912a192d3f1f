#pragma once
// TVideoForm "视频窗口": the separate window a chat window can move the
// peer's video into (320 x 240, black, in front of other windows), with a
// display of its own. TPeerVideoRoute is the chat window's side: the peer's
// frames go to the separate window while it is open and to the window's
// own panel otherwise.
//
// The separate window is a child window of its chat window: the chat window
// closing first takes it along, and the route holds it only through a
// QPointer, so neither ever reaches the other after it is gone.
//
// Thread: UI thread.
#include "shared/media/bitmap_info_header.h"

#include <QPointer>
#include <QWidget>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace zarvelin {

class TVideoDisp;

class TVideoForm final : public QWidget {
  Q_OBJECT
public:
  // A window of `chatWindow` (required), which it never outlives.
  explicit TVideoForm(QWidget *chatWindow);

  TVideoDisp *Display() const { return display_; }
  QWidget *ChatWindow() const { return chat_; }

signals:
  // The window is closing (it is freed right after).
  void Closing();

protected:
  void closeEvent(QCloseEvent *event) override;

private:
  QPointer<QWidget> chat_;
  TVideoDisp *display_ = nullptr;
};

class TPeerVideoRoute {
public:
  // `chatWindow` owns the separate window; `panel` is its own display (may
  // be null: nothing is drawn while the separate window is closed).
  TPeerVideoRoute(QWidget *chatWindow, TVideoDisp *panel);
  TPeerVideoRoute(const TPeerVideoRoute &) = delete;
  TPeerVideoRoute &operator=(const TPeerVideoRoute &) = delete;

  // "大视频": creates the separate window once (it frees itself when
  // closed) with the current picture format, and shows it.
  TVideoForm *OpenSeparateWindow();
  // The separate window while it is open, else nullptr.
  TVideoForm *SeparateWindow() const { return form_; }
  // Closes the separate window when it is open (the session ended).
  void CloseSeparateWindow();
  // The display the peer's frames go to now: the separate window's while
  // it is open, else the panel (may be null).
  TVideoDisp *Target() const;
  // Told the new target whenever it changes (the window opens or closes).
  std::function<void(TVideoDisp *)> OnTargetChanged;

  // The peer's picture format, for both displays.
  bool SetFormat(const TBitmapInfoHeader &header);
  // One frame of the peer, into the separate window when it is open, else
  // into the panel. False when nothing drew it.
  bool DrawFrame(const std::uint8_t *bits, std::size_t length, bool keyFrame);

private:
  void TargetChanged();

  QPointer<QWidget> chat_;
  QPointer<TVideoDisp> panel_;
  QPointer<TVideoForm> form_;
  TBitmapInfoHeader format_{};
  // The window's signals may outlive the route (the chat window frees its
  // children in its own order).
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace zarvelin
