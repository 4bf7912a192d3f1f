/*
 * Checks the rules behind the user's presence: the text for a menu tag, the label and tray picture
 * for a state, and the automatic change to away and back. The idle tests feed TIdleAway one
 * pointer position per tick and look at the action it returns. It is the caller who passes the
 * current state in, so the tests choose it freely and no timer or window is needed.
 */
#include "client/session/presence.h"

#include "shared/protocol/session_records.h"

#include <gtest/gtest.h>

using namespace zarvelin;

TEST(StateTags, EveryMenuTagHasItsTextAndOthersNone) {
  const std::pair<int, std::string_view> table[] = {
      {1, "联机"}, {2, "忙碌"}, {3, "有事不在"}, {4, "外出就餐"}, {5, "隐身"}, {6, "断开"},
  };
  for (const auto &[tag, text] : table) {
    EXPECT_EQ(StateTextOfTag(tag), std::string(text)) << tag;
  }
  // 0 and 7 lie just outside the valid tags 1 to 6.
  EXPECT_FALSE(StateTextOfTag(0));
  EXPECT_FALSE(StateTextOfTag(7));
}

TEST(StateDisplay, LabelTrayPictureAndHintByState) {
  struct Case {
    std::string state;
    std::string label;
    int tray;
    bool offline;
  };
  // The label is the nickname with the state in parentheses, except that 断开 appears as 离线, also
  // with spaces around it. 隐身 shares tray picture 4 with it but does not count as offline. A text
  // outside the menu, such as 开会中, gets picture 0.
  const Case cases[] = {
      {"联机", "阿明(联机)", 1, false},         {"忙碌", "阿明(忙碌)", 2, false},
      {"隐身", "阿明(隐身)", 4, false},         {"离 开", "阿明(离 开)", 0, false},
      {"有事不在", "阿明(有事不在)", 0, false}, {"外出就餐", "阿明(外出就餐)", 0, false},
      {"开会中", "阿明(开会中)", 0, false},     {"断开", "阿明(离线)", 4, true},
      {" 断开 ", "阿明(离线)", 4, true},
  };
  for (const Case &c : cases) {
    TStateDisplay d = ComputeStateDisplay("阿明", c.state);
    EXPECT_EQ(d.NicknameLabel, c.label) << c.state;
    EXPECT_EQ(d.TrayPicture, c.tray) << c.state;
    EXPECT_EQ(d.Offline, c.offline) << c.state;
  }
  EXPECT_EQ(ComputeStateDisplay("阿明", "忙碌").TrayHint, "忙碌");
}

namespace {

// Ticks `n` times with the pointer at `pos`; returns the last action.
TIdleAway::Action TickN(TIdleAway &idle, int n, TPointerPos pos, std::string_view state,
                        int waitMinutes, bool leaveSelf = true) {
  TIdleAway::Action last = TIdleAway::Action::None;
  for (int i = 0; i < n; ++i) {
    last = idle.Tick(pos, state, waitMinutes, leaveSelf);
  }
  return last;
}

} // namespace

TEST(IdleAway, GoesAwayOnlyAfterMoreThanWaitTimeStillTicks) {
  TIdleAway idle;
  // One minute: the first tick sets the position, 60 more still ticks reach
  // the limit, the 62nd tick is the first above it.
  EXPECT_EQ(TickN(idle, 61, {5, 5}, StateOnline, 1), TIdleAway::Action::None);
  EXPECT_EQ(idle.IdleCount(), 60);
  EXPECT_EQ(idle.Tick(TPointerPos{5, 5}, StateOnline, 1, true), TIdleAway::Action::GoAway);
}

TEST(IdleAway, MoveWhileAwayComesBackAtOnce) {
  TIdleAway idle;
  TickN(idle, 200, {1, 1}, StateAwayIdle, 1);
  // One pixel on one axis is enough to count as a move, and it also clears the count.
  EXPECT_EQ(idle.Tick(TPointerPos{2, 1}, StateAwayIdle, 1, true), TIdleAway::Action::BackOnline);
  EXPECT_EQ(idle.IdleCount(), 0);
}

TEST(IdleAway, ChosenStatesAndSwitchOffAreLeftAlone) {
  for (std::string_view state : {StateBusy, StateAwayOnBusiness, std::string_view("开会中")}) {
    TIdleAway idle;
    EXPECT_EQ(TickN(idle, 200, {1, 1}, state, 1), TIdleAway::Action::None) << state;
    // A move must not bring these states back online either, since the idle rule did not set them.
    EXPECT_EQ(idle.Tick(TPointerPos{9, 9}, state, 1, true), TIdleAway::Action::None) << state;
  }
  TIdleAway off;
  EXPECT_EQ(TickN(off, 200, {1, 1}, StateOnline, 1, /*leaveSelf=*/false), TIdleAway::Action::None);
}

TEST(IdleAway, WithoutAPointerTheUserNeverGoesAway) {
  TIdleAway idle;
  // 500 ticks are far beyond the 62 that suffice with a still pointer; an unknown position must
  // not count as stillness.
  for (int i = 0; i < 500; ++i) {
    EXPECT_EQ(idle.Tick(std::nullopt, StateOnline, 1, true), TIdleAway::Action::None);
  }
}
