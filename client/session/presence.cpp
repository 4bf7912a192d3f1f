/*
 * Maps menu tags to state texts, turns a state text into label, tray picture and hint, and counts
 * idle seconds to suggest going away or coming back. The first two are plain functions of their
 * arguments. TIdleAway remembers the last pointer position and a count between ticks; it returns
 * an action and leaves the state change to its caller.
 */
#include "client/session/presence.h"

#include "shared/base/blanks.h"
#include "shared/protocol/session_records.h"

namespace zarvelin {

std::optional<std::string> StateTextOfTag(int tag) {
  switch (tag) {
  case kStateTagOnline:
    return std::string(StateOnline);
  case kStateTagBusy:
    return std::string(StateBusy);
  case kStateTagAwayOnBusiness:
    return std::string(StateAwayOnBusiness);
  case kStateTagOutForMeal:
    return std::string(StateOutForMeal);
  case kStateTagInvisible:
    return std::string(StateInvisible);
  case kStateTagOffline:
    return std::string(StateOffline);
  default:
    return std::nullopt;
  }
}

TStateDisplay ComputeStateDisplay(const std::string &nickname, const std::string &stateText) {
  const std::string_view state = TrimBlanks(stateText);
  TStateDisplay d;
  d.TrayHint = std::string(state);
  if (state == StateOffline) {
    d.Offline = true;
    d.TrayPicture = 4;
    d.NicknameLabel = nickname + "(离线)";
    return d;
  }
  d.NicknameLabel = nickname + "(" + stateText + ")";
  if (state == StateInvisible) {
    d.TrayPicture = 4;
  } else if (state == StateOnline) {
    d.TrayPicture = 1;
  } else if (state == StateBusy) {
    d.TrayPicture = 2;
  } else {
    // "离开", "离 开", "有事不在", "外出就餐" and the user's own texts.
    d.TrayPicture = 0;
  }
  return d;
}

TIdleAway::Action TIdleAway::Tick(std::optional<TPointerPos> pointer, std::string_view ownState,
                                  std::int32_t waitMinutes, bool leaveSelf) {
  if (pointer && last_ && *pointer == *last_) {
    ++count_;
  } else {
    // A move, or no pointer to watch: the user counts as present.
    count_ = 0;
    // Storing an empty reading makes the next real position count as a move too, so counting
    // restarts from there.
    last_ = pointer;
  }
  // Widened before multiplying so large minute values cannot overflow. With 5 minutes the limit is
  // 300, and GoAway first comes at count 301.
  const std::int64_t limit = static_cast<std::int64_t>(waitMinutes) * 60;
  if (count_ <= limit) {
    return ownState == StateAwayIdle ? Action::BackOnline : Action::None;
  }
  // The count is not reset here, so GoAway repeats on later idle ticks until ownState changes.
  if (leaveSelf && ownState == StateOnline) {
    return Action::GoAway;
  }
  return Action::None;
}

void TIdleAway::Reset() {
  count_ = 0;
  last_.reset();
}

} // namespace zarvelin
