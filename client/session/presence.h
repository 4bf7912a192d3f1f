#pragma once
// The own presence: the state items of the menus, the texts the own-state
// display shows, and the idle-away check with the pointer probe it reads.
//
// Thread: UI thread.
#include "shared/platform/pointer_probe.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zarvelin {

// Tags of the state items (main menu, tray menu, state menu).
inline constexpr int kStateTagOnline = 1;
inline constexpr int kStateTagBusy = 2;
inline constexpr int kStateTagAwayOnBusiness = 3;
inline constexpr int kStateTagOutForMeal = 4;
inline constexpr int kStateTagInvisible = 5;
inline constexpr int kStateTagOffline = 6;

// The state text a state item sends and shows; nothing for an unknown tag.
std::optional<std::string> StateTextOfTag(int tag);

// What the own-state display shows for the own nickname and state text:
// the nickname label, the tray picture and hint, and whether the state
// counts as offline (the display then clears IsOnline).
struct TStateDisplay {
  std::string NicknameLabel; // Nickname + "(" + state + ")", or Nickname + "(离线)"
  int TrayPicture = 0;       // index into the tray picture list
  std::string TrayHint;      // the state text
  bool Offline = false;      // the state is "断开"
};

// RefreshStateDisplay's choice of texts and pictures. `stateText` is taken
// with its surrounding blanks removed.
TStateDisplay ComputeStateDisplay(const std::string &nickname, const std::string &stateText);

// The counting half of the idle-away timer: one Tick per second.
//
// A tick with the pointer where it was at the previous tick adds 1 to the
// idle count; any move sets it to 0. With T = waitMinutes * 60: a count of
// at most T while the state is "离 开" answers BackOnline; a count above T
// with leaveSelf on while the state is "联机" answers GoAway. Every other
// state (a chosen "忙碌", a custom text) is left alone.
class TIdleAway {
public:
  enum class Action { None, BackOnline, GoAway };

  Action Tick(std::optional<TPointerPos> pointer, std::string_view ownState,
              std::int32_t waitMinutes, bool leaveSelf);

  std::int64_t IdleCount() const { return count_; }
  void Reset();

private:
  std::optional<TPointerPos> last_;
  std::int64_t count_ = 0;
};

} // namespace zarvelin
