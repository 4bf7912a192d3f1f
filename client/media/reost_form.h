#pragma once
// TReostForm "远程协助": the viewer's window of a remote desktop. A top-level
// window of its own (its own taskbar entry) that shows the sharer's screen
// at its own size in a TVideoDisp inside a scroll area, redraws the last
// picture every 500 ms and carries the viewing rate in its caption.
// Closing it by hand ends the session (the owner's OnClosed sends the
// stop); a close by the session's own end (CloseQuietly) does not.
//
// Thread: UI thread.
#include "shared/base/clock.h"

#include <QWidget>

#include <cstdint>
#include <functional>

class QCloseEvent;
class QScrollArea;

namespace zarvelin {

class TMultilanguage;
class TVideoDisp;

inline constexpr const char *kReostCaption = "远程协助";

class TReostForm final : public QWidget {
  Q_OBJECT
public:
  static constexpr Millis kRedrawMs = 500;
  static constexpr int kStreamRate = 40000;

  // `timers` runs Timer1 (500 ms, `redraw`); it outlives the form.
  TReostForm(TimerService &timers, std::function<void()> redraw);
  ~TReostForm() override;

  TVideoDisp *VideoDisp() const { return videoDisp_; }
  QScrollArea *ScrollBox() const { return scroll_; }
  // The display at the sharer's picture size (the scroll area follows).
  void SizeDisplay(int width, int height);
  // The rate text becomes the caption.
  void ShowRate(const std::string &rateText);

  std::int32_t PeerId = 0;
  // The user closed the window (not called for CloseQuietly).
  std::function<void()> OnClosed;
  // Closes (and frees) the window without OnClosed.
  void CloseQuietly();
  // Timer1 runs (until the window closes).
  bool TimerRunning() const { return timer_ != 0; }

protected:
  void closeEvent(QCloseEvent *event) override;

private:
  void StopTimer();

  TimerService &timers_;
  std::function<void()> redraw_;
  TimerId timer_ = 0;
  QScrollArea *scroll_ = nullptr;
  TVideoDisp *videoDisp_ = nullptr;
  TMultilanguage *translator_ = nullptr;
  bool quiet_ = false;
};

} // namespace zarvelin
