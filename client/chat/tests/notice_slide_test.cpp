#include "client/chat/notice_slide.h"

#include <gtest/gtest.h>
#include <memory>
#include <stdexcept>
#include <vector>

using namespace zarvelin;

namespace {

const NoticeWorkArea kSlideWorkArea{0, 0, 1280, 740};
constexpr int kNoticeHeight = 104;

struct SlideRecorder {
  std::vector<int> tops;
  int finished = 0;
};

std::unique_ptr<NoticeSlide> MakeSlide(ManualClock &clock, SlideRecorder &rec,
                                       const NoticeWorkArea &area = kSlideWorkArea) {
  const int start = NoticeStartPosition(area, 184).Top;
  return std::make_unique<NoticeSlide>(
      clock, area, kNoticeHeight, start, [&rec](int top) { rec.tops.push_back(top); },
      [&rec] { ++rec.finished; });
}

} // namespace

TEST(NoticeStartPosition, JustBelowTheWorkAreaThreePixelsInFromItsRightEdge) {
  struct Case {
    NoticeWorkArea area;
    int width;
    NoticePosition expected;
  };
  const Case cases[] = {
      {{0, 0, 1280, 740}, 184, {1093, 750}},
      {{0, 0, 800, 600}, 282, {515, 610}},
      // A panel on the left or at the top moves the work area's origin; the
      // notice keeps to the area's real corner.
      {{64, 0, 1216, 800}, 184, {1093, 810}},
      {{0, 28, 1280, 772}, 184, {1093, 810}},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(NoticeStartPosition(c.area, c.width), c.expected)
        << c.area.Left << "," << c.area.Top << " " << c.area.Width << "x" << c.area.Height;
  }
}

TEST(NoticeSlide, RisesTenStepsRestsEightSecondsFallsEighteenStepsThenFinishes) {
  ManualClock clock;
  SlideRecorder rec;
  auto slide = MakeSlide(clock, rec);
  const int bottom = kSlideWorkArea.Bottom();

  slide->Start(); // the first pass moves at once
  ASSERT_EQ(rec.tops, std::vector<int>{bottom + 10 - 12});
  clock.Advance(90);
  ASSERT_EQ(rec.tops.size(), 10u);
  for (std::size_t i = 0; i < rec.tops.size(); ++i) {
    EXPECT_EQ(rec.tops[i], bottom + 10 - 12 * static_cast<int>(i + 1)) << "rise step " << i;
  }
  EXPECT_EQ(slide->Top(), bottom - 110); // 110 px above the work area's bottom
  EXPECT_EQ(slide->CurrentPhase(), NoticeSlide::Phase::Rising);

  clock.Advance(10); // this pass finds the notice up and starts the rest
  EXPECT_EQ(slide->CurrentPhase(), NoticeSlide::Phase::Waiting);
  clock.Advance(7999);
  EXPECT_EQ(rec.tops.size(), 10u) << "no move while resting";
  EXPECT_EQ(slide->CurrentPhase(), NoticeSlide::Phase::Waiting);

  clock.Advance(1); // 8 s of rest are over: the same pass makes the first fall
  EXPECT_EQ(slide->CurrentPhase(), NoticeSlide::Phase::Falling);
  ASSERT_EQ(rec.tops.size(), 11u);
  EXPECT_EQ(rec.tops.back(), bottom - 110 + 12);

  clock.Advance(170);
  ASSERT_EQ(rec.tops.size(), 28u); // 10 up, 18 down
  for (std::size_t i = 10; i < rec.tops.size(); ++i) {
    EXPECT_EQ(rec.tops[i], rec.tops[i - 1] + 12) << "fall step " << i - 10;
  }
  EXPECT_EQ(rec.tops.back(), bottom + 106);
  EXPECT_EQ(rec.finished, 0);

  clock.Advance(10); // the notice is 100 px or more below the area: done
  EXPECT_EQ(rec.finished, 1);
  EXPECT_EQ(slide->CurrentPhase(), NoticeSlide::Phase::Finished);
  clock.Advance(60000);
  EXPECT_EQ(rec.finished, 1);
  EXPECT_EQ(rec.tops.size(), 28u);
}

TEST(NoticeSlide, FollowsAWorkAreaThatDoesNotStartAtTheOrigin) {
  ManualClock clock;
  SlideRecorder rec;
  const NoticeWorkArea area{0, 30, 1024, 700}; // bottom edge at 730
  auto slide = MakeSlide(clock, rec, area);
  slide->Start();
  clock.Advance(100);
  EXPECT_EQ(slide->Top(), 730 - 110);
}

TEST(NoticeSlide, ToldToStopItNeverMovesOrFinishesAgain) {
  for (Millis stopAt : {Millis{30}, Millis{5000}, Millis{8150}}) { // rising, resting, falling
    ManualClock clock;
    SlideRecorder rec;
    auto slide = MakeSlide(clock, rec);
    slide->Start();
    clock.Advance(stopAt);
    const std::size_t moves = rec.tops.size();
    slide->Stop();
    clock.Advance(20000);
    EXPECT_EQ(rec.tops.size(), moves) << "stopped at " << stopAt;
    EXPECT_EQ(rec.finished, 0) << "stopped at " << stopAt;
    EXPECT_EQ(slide->CurrentPhase(), NoticeSlide::Phase::Finished);
  }
}

TEST(NoticeSlide, MayBeFreedFromItsFinishedCallbackAndStopsItsTimersWhenFreedEarly) {
  ManualClock clock;
  SlideRecorder rec;
  std::unique_ptr<NoticeSlide> slide;
  slide = std::make_unique<NoticeSlide>(
      clock, kSlideWorkArea, kNoticeHeight, kSlideWorkArea.Bottom() + 10,
      [&](int top) { rec.tops.push_back(top); },
      [&] {
        ++rec.finished;
        slide.reset(); // the notice closes and frees its slide from here
      });
  slide->Start();
  clock.Advance(9000);
  EXPECT_EQ(rec.finished, 1);
  EXPECT_EQ(slide, nullptr);

  // Freed in the middle of its rise: its timer must not fire into freed
  // memory (ASan would report it).
  SlideRecorder rec2;
  auto early = MakeSlide(clock, rec2);
  early->Start();
  clock.Advance(20);
  early.reset();
  clock.Advance(10000);
  EXPECT_EQ(rec2.tops.size(), 3u);
}

TEST(NoticeSlide, AMoveThatThrowsDoesNotEndTheSlide) {
  ManualClock clock;
  int moves = 0;
  int finished = 0;
  NoticeSlide slide(
      clock, kSlideWorkArea, kNoticeHeight, kSlideWorkArea.Bottom() + 10,
      [&](int) {
        if (++moves == 2) {
          throw std::runtime_error("window gone for a moment");
        }
      },
      [&] { ++finished; });
  slide.Start();
  clock.Advance(9000);
  EXPECT_EQ(moves, 28);
  EXPECT_EQ(finished, 1);
}

TEST(ToastSlide, RisesFifteenPixelsEvery30MsThenStaysForGood) {
  ManualClock clock;
  std::vector<int> tops;
  const NoticeWorkArea area{0, 0, 800, 600};
  constexpr int kToastHeight = 159;
  const int start = NoticeStartPosition(area, 282).Top; // 610
  ToastSlide slide(clock, area, kToastHeight, start, [&](int top) { tops.push_back(top); });
  slide.Start();
  EXPECT_TRUE(tops.empty()) << "the timer moves it, not the start";
  clock.Advance(30);
  EXPECT_EQ(tops, std::vector<int>{595});
  clock.Advance(3600 * 1000); // an hour later it has not left
  // 610 - 15k <= 441 first holds for k = 12: it rests at 430.
  ASSERT_EQ(tops.size(), 12u);
  EXPECT_EQ(tops.back(), 430);
  EXPECT_EQ(slide.Top(), 430);
  EXPECT_FALSE(slide.Sliding());
}

TEST(ToastSlide, StoppedOrFreedEarlyItMovesNoMore) {
  ManualClock clock;
  std::vector<int> tops;
  auto slide = std::make_unique<ToastSlide>(clock, NoticeWorkArea{0, 0, 800, 600}, 159, 610,
                                            [&](int top) { tops.push_back(top); });
  slide->Start();
  clock.Advance(60);
  slide->Stop();
  clock.Advance(300);
  EXPECT_EQ(tops.size(), 2u);
  slide->Start();
  clock.Advance(30);
  slide.reset();
  clock.Advance(300);
  EXPECT_EQ(tops.size(), 3u);
}

TEST(NoticeRateLimit, DropsNoticesWithin800MsOfTheLastOneThatOpened) {
  // Times at which a notice is asked for, and whether it opens. Dropped
  // notices do not move the mark; the first notice opens even at time 0.
  struct Case {
    Millis at;
    bool opens;
  };
  const Case cases[] = {
      {0, true},     {500, false}, {799, false},  {900, true},
      {1699, false}, {1700, true}, {1700, false}, {100000, true},
  };
  ManualClock clock;
  NoticeRateLimit limit(clock);
  for (const Case &c : cases) {
    clock.Advance(c.at - clock.NowMs());
    EXPECT_EQ(limit.TryOpen(), c.opens) << "at " << c.at;
  }
}
