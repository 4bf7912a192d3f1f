#pragma once
// The main window's command rules without widgets: where the window slides
// when it is docked at a screen edge, when a click on the tray icon pops the
// tray menu up, which items of the contact tree's popup menu are usable for
// the selected node, the side tabs of menu/Menu.ini and what a tab's address
// leads to.
//
// The window (main_form.cpp) applies these to its widgets on each timer
// tick, click and popup; the tests drive them directly.
//
// Thread: UI thread.
#include "shared/base/clock.h"

#include <QPoint>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zarvelin {

struct TTreeNode;

// ---- Docking at the screen's left or right edge ----

// What one docking tick looks at.
struct TDockInput {
  int Left = 0; // the window's frame
  int Top = 0;
  int Width = 0;
  int Height = 0;
  int ScreenWidth = 0;
  QPoint Cursor;
  bool Visible = true;
  int Flag = 0;         // the docked flag: 1 while slid out and topmost
  bool IsFront = false; // system.ini [Common] IsFront: always on top
};

// What the tick changes.
struct TDockStep {
  int Left = 0;
  int Flag = 0;
  // Set: make the window topmost (true) or not (false); unset: no change.
  std::optional<bool> Topmost;
  bool operator==(const TDockStep &) const = default;
};

// One tick of the docking rule: a window no wider than half the screen
// slides out at the edge it touches (50 pixels a tick, 5 stay visible) while
// the pointer is away, and comes back (100 pixels a tick) when the pointer is
// within 10 pixels of it.
TDockStep DockTick(const TDockInput &in);

// ---- The tray icon's clicks ----

// A click pops the tray menu up 300 ms later, unless a second click comes
// within 1000 ms of the first, which makes a double-click and shows no menu.
// Times come from `clock`, the delay from `timers`.
class TTrayClickRule {
public:
  static constexpr Millis kDoubleClickMs = 1000;
  static constexpr Millis kPopupDelayMs = 300;

  TTrayClickRule(const Clock &clock, TimerService &timers) : clock_(clock), timers_(timers) {}
  ~TTrayClickRule();
  TTrayClickRule(const TTrayClickRule &) = delete;
  TTrayClickRule &operator=(const TTrayClickRule &) = delete;

  // A click at `pos` (screen coordinates).
  void Click(const QPoint &pos);
  // A single click is waiting for its menu.
  bool Pending() const { return pending_; }

  // Pops the menu up at the remembered position.
  std::function<void(const QPoint &)> PopUp;

private:
  void Fired();

  const Clock &clock_;
  TimerService &timers_;
  std::optional<TimerId> timer_;
  std::optional<Millis> lastClick_;
  QPoint pos_;
  bool pending_ = false;
};

// ---- The contact tree's popup menu ----

// Usability of the popup's items for one node. Enabled flags say "on";
// an unset visibility keeps what the previous popup left.
struct TTreeMenuState {
  bool VisitorItemsVisible = false;   // N4, N51
  bool ContactItems = false;          // N28-N32, N2, N10, N54, N37
  bool PictureSize = false;           // N43
  bool AddGroup = false;              // N33
  bool GroupEdit = false;             // N34, N35
  std::optional<bool> ManagerVisible; // N36
  bool ManagerEnabled = false;
  bool MoveUser = false;     // N38
  bool AllowCaption = false; // N10 reads "允许该联系人消息"
  bool operator==(const TTreeMenuState &) const = default;
};

// The state for `node` (null: nothing selected), when `online`.
TTreeMenuState TreeMenuStateFor(const TTreeNode *node, bool online);

// N43's caption for the current picture size.
std::string PictureSizeCaption(int pictureSize);

inline constexpr const char *kAllowContactText = "允许该联系人消息";
inline constexpr const char *kBlockContactText = "阻止该联系人的消息";

// ---- Side tabs ----

// A tab of menu/Menu.ini: two pictures with the same Tag on the side panel.
struct TMenuTab {
  std::string Address;        // URL + "?UserID=" + own id + "&BaseID=" + base id
  std::filesystem::path Icon; // in menu/
  int Tag = 0;                // from 100, one per tab
  int Top = 0;                // the background's top: 108 + 36 x i
  int IconTop = 0;            // 113 + 36 x i
  bool operator==(const TMenuTab &) const = default;
};

inline constexpr int kFirstMenuTabTag = 100;

// The tabs of `menuIni` in file order; a section whose ICO is empty or
// names a missing file in `menuDir` gives no tab, and the next takes its
// place.
std::vector<TMenuTab> ReadMenuTabs(const std::filesystem::path &menuIni,
                                   const std::filesystem::path &menuDir, std::int32_t ownId,
                                   const std::string &baseId);

// What a tab's address leads to: the meeting-room tree ("kxkx..."), a page
// in the desktop's browser (http and https only), or nothing.
enum class TTabTarget { Rooms, WebPage, Nothing };
TTabTarget TabTargetOf(const std::string &address);

} // namespace zarvelin
