/*
 * Works out where notices start, steps them along by timer and limits how often they open. Both
 * slides own only a number, the current top, and hand each new value to a move callback. A notice
 * goes through rising, waiting and falling in Pass(), while a toast only rises.
 */
#include "client/chat/notice_slide.h"

#include <QDebug>
#include <exception>

namespace zarvelin {

NoticePosition NoticeStartPosition(const NoticeWorkArea &area, int formWidth) {
  // For a 1024 x 768 area at 0, 0 and a form 184 wide this gives left 837 and top 778.
  return NoticePosition{area.Right() - formWidth - 3, area.Bottom() + 10};
}

NoticeSlide::NoticeSlide(TimerService &timers, const NoticeWorkArea &area, int noticeHeight,
                         int startTop, std::function<void(int top)> move,
                         std::function<void()> finished)
    : timers_(timers), riseEnd_(area.Bottom() - noticeHeight),
      fallEnd_(area.Bottom() + kFallBelowPx), top_(startTop), move_(std::move(move)),
      finished_(std::move(finished)) {}

NoticeSlide::~NoticeSlide() {
  StopTimers();
}

void NoticeSlide::Start() {
  if (started_ || phase_ == Phase::Finished) {
    return;
  }
  started_ = true;
  StartPasses();
  Pass();
}

void NoticeSlide::Stop() {
  // Finished also blocks a later Start(), so a stopped slide cannot be revived.
  phase_ = Phase::Finished;
  StopTimers();
}

void NoticeSlide::StartPasses() {
  passTimer_ = timers_.Start(kPassMs, true, [this] { Pass(); });
}

void NoticeSlide::StopTimers() {
  timers_.Stop(passTimer_);
  timers_.Stop(restTimer_);
  passTimer_ = 0;
  restTimer_ = 0;
}

void NoticeSlide::Move() {
  // A window that fails to move must not end the slide.
  try {
    if (move_) {
      move_(top_);
    }
  } catch (const std::exception &e) {
    qDebug() << "notice move failed:" << e.what();
  } catch (...) {
    qDebug() << "notice move failed";
  }
}

void NoticeSlide::Pass() {
  switch (phase_) {
  case Phase::Rising:
    if (top_ > riseEnd_) {
      top_ -= kStepPx;
      Move();
      return;
    }
    phase_ = Phase::Waiting;
    // The repeating timer must end here: StartPasses() later overwrites passTimer_, and a timer
    // still running would then be out of StopTimers()'s reach.
    timers_.Stop(passTimer_);
    passTimer_ = 0;
    restTimer_ = timers_.Start(kRestMs, false, [this] {
      restTimer_ = 0;
      phase_ = Phase::Falling;
      StartPasses();
      Pass(); // the rest ends inside a pass, which goes straight on to the fall
    });
    return;
  case Phase::Falling:
    if (top_ < fallEnd_) {
      top_ += kStepPx;
      Move();
      return;
    }
    Stop();
    if (finished_) {
      auto finished = finished_; // the call may destroy this slide
      finished();
    }
    return;
  case Phase::Waiting:
  case Phase::Finished:
    return;
  }
}

ToastSlide::ToastSlide(TimerService &timers, const NoticeWorkArea &area, int toastHeight,
                       int startTop, std::function<void(int top)> move)
    : timers_(timers), restTop_(area.Bottom() - toastHeight), top_(startTop),
      move_(std::move(move)) {}

ToastSlide::~ToastSlide() {
  Stop();
}

void ToastSlide::Start() {
  if (timer_ == 0) {
    timer_ = timers_.Start(kTickMs, true, [this] { Tick(); });
  }
}

void ToastSlide::Stop() {
  timers_.Stop(timer_);
  timer_ = 0;
}

void ToastSlide::Tick() {
  // The test precedes the step, so the toast may end up to 14 px above restTop_: from 778 towards
  // 609, eleven steps reach 613 and the twelfth ends at 598.
  if (top_ > restTop_) {
    top_ -= kStepPx;
    if (move_) {
      move_(top_);
    }
  } else {
    Stop();
  }
}

bool NoticeRateLimit::TryOpen() {
  const Millis now = clock_.NowMs();
  // The first notice passes because no mark exists; after that a gap of 799 ms is refused and one
  // of 800 ms passes.
  if (LastNoticeTick && now - *LastNoticeTick < kMinGapMs) {
    return false;
  }
  LastNoticeTick = now;
  return true;
}

} // namespace zarvelin
