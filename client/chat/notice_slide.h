#pragma once
// Where the sliding notice and the toast appear, how they move and how often a
// notice may open. Widget-free: the windows in notice_window.h and
// notice_toast_window.h follow what these classes decide.
//
// Both slides run from a TimerService on the UI thread (a QtTimerService in
// the program, a ManualClock in tests); nothing here sleeps or uses a thread.
//
// Thread: UI thread only.
#include "shared/base/clock.h"

#include <cstdint>
#include <functional>
#include <optional>

namespace zarvelin {

// The work area of the primary monitor (the screen without panels), in
// screen pixels.
struct NoticeWorkArea {
  int Left = 0;
  int Top = 0;
  int Width = 0;
  int Height = 0;
  // One past the last column and row of the area.
  int Right() const { return Left + Width; }
  int Bottom() const { return Top + Height; }
  bool operator==(const NoticeWorkArea &) const = default;
};

struct NoticePosition {
  int Left = 0;
  int Top = 0;
  bool operator==(const NoticePosition &) const = default;
};

// Where a notice or toast of `formWidth` pixels opens: 10 px below the work
// area's bottom edge, 3 px in from its right edge.
NoticePosition NoticeStartPosition(const NoticeWorkArea &area, int formWidth);

// The rise, rest and fall of one sliding notice. Each pass moves the notice
// 12 px and the next pass follows 10 ms later: it rises while its top is
// below `area.Bottom() - noticeHeight`, rests 8 s, then falls until its top
// reaches 100 px below the work area and reports that it has finished (the
// notice then closes itself). With a 104 px notice the rise takes 10 moves
// and ends 110 px above the bottom edge; the fall takes 18 moves.
//
// Once stopped, the slide never calls back again. `move` and `finished` run
// from timer callbacks; `finished` may destroy the slide.
class NoticeSlide {
public:
  enum class Phase { Rising = 0, Waiting = 1, Falling = 2, Finished = -1 };

  static constexpr int kStepPx = 12;
  static constexpr Millis kPassMs = 10;
  static constexpr Millis kRestMs = 8000;
  static constexpr int kFallBelowPx = 100;

  NoticeSlide(TimerService &timers, const NoticeWorkArea &area, int noticeHeight, int startTop,
              std::function<void(int top)> move, std::function<void()> finished);
  ~NoticeSlide();
  NoticeSlide(const NoticeSlide &) = delete;
  NoticeSlide &operator=(const NoticeSlide &) = delete;

  // Runs the first pass at once and the next ones from the timer. A second
  // call does nothing.
  void Start();
  // Told to stop: no move and no `finished` follow. Idempotent.
  void Stop();

  Phase CurrentPhase() const { return phase_; }
  // The top that the last move gave the notice (its start top before that).
  int Top() const { return top_; }

private:
  void Pass();
  void StartPasses();
  void StopTimers();
  void Move();

  TimerService &timers_;
  int riseEnd_;
  int fallEnd_;
  int top_;
  std::function<void(int)> move_;
  std::function<void()> finished_;
  Phase phase_ = Phase::Rising;
  bool started_ = false;
  TimerId passTimer_ = 0;
  TimerId restTimer_ = 0;
};

// The slide of a toast: every 30 ms it moves the toast 15 px up while its top
// is below `area.Bottom() - toastHeight`, then stops for good. The toast
// stays where it ends until the user closes it.
class ToastSlide {
public:
  static constexpr int kStepPx = 15;
  static constexpr Millis kTickMs = 30;

  ToastSlide(TimerService &timers, const NoticeWorkArea &area, int toastHeight, int startTop,
             std::function<void(int top)> move);
  ~ToastSlide();
  ToastSlide(const ToastSlide &) = delete;
  ToastSlide &operator=(const ToastSlide &) = delete;

  void Start();
  void Stop();
  bool Sliding() const { return timer_ != 0; }
  int Top() const { return top_; }

private:
  void Tick();

  TimerService &timers_;
  int restTop_;
  int top_;
  std::function<void(int)> move_;
  TimerId timer_ = 0;
};

// Drops a notice asked for fewer than 800 ms after the last one that opened;
// dropped notices are not queued and do not move the mark.
class NoticeRateLimit {
public:
  static constexpr Millis kMinGapMs = 800;

  explicit NoticeRateLimit(const Clock &clock) : clock_(clock) {}
  // True (and the mark moves to now) when a notice may open now.
  bool TryOpen();

private:
  const Clock &clock_;
  // When the last notice opened; none before the first one.
  std::optional<Millis> LastNoticeTick;
};

} // namespace zarvelin
