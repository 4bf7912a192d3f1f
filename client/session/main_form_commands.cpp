/*
 * Turns plain input values into decisions for the main window, without touching a widget. Docking,
 * menu state and tab targets depend on nothing but their arguments, and reading the tabs only
 * looks at the disk. The tray click rule alone keeps state between calls: each click starts or
 * stops a one-shot timer, whose callback later decides whether the menu appears.
 */
#include "client/session/main_form_commands.h"

#include "client/session/client_ini.h"
#include "client/session/contact_tree_model.h"
#include "client/session/safe_names.h"
#include "shared/base/ini_file.h"
#include "shared/protocol/session_records.h"

#include <system_error>

namespace zarvelin {

// ---- Docking ----

TDockStep DockTick(const TDockInput &in) {
  TDockStep out{in.Left, in.Flag, std::nullopt};
  if (!in.Visible || in.Width > in.ScreenWidth / 2) {
    return out;
  }
  const int x = in.Cursor.x();
  const int y = in.Cursor.y();
  const bool near = x >= in.Left - 10 && x <= in.Left + in.Width + 10 && y >= in.Top - 10 &&
                    y <= in.Top + in.Height + 10;
  // Coming back, a 250 wide window at -245 goes to -145, -45 and then 0; the last step is cut so
  // that it stops at the edge.
  if (near) {
    if (out.Left < 0) {
      out.Left = out.Left + 100 >= 0 ? 0 : out.Left + 100;
    }
    if (out.Left + in.Width > in.ScreenWidth) {
      out.Left =
          in.ScreenWidth - in.Width < out.Left - 100 ? out.Left - 100 : in.ScreenWidth - in.Width;
    }
    if (out.Flag == 1 && !in.IsFront) {
      out.Topmost = false;
      out.Flag = 0;
    }
    return out;
  }
  auto slide = [&out](int by) {
    out.Left += by;
    if (out.Flag == 0) {
      out.Topmost = true;
      out.Flag = 1;
    }
  };
  if (out.Left <= 0) {
    // Sliding may overshoot by part of a step: at width 250 the positions run 0, -50 and on to
    // -250, and the next tick sets -245, which leaves 5 pixels on screen.
    if (out.Left > 5 - in.Width) {
      slide(-50);
    } else {
      out.Left = 5 - in.Width;
    }
    return out;
  }
  // A gap of 3 pixels or more to the right edge means not docked.
  if (in.ScreenWidth - out.Left >= in.Width + 3) {
    return out;
  }
  if (out.Left < in.ScreenWidth - 5) {
    slide(50);
  } else {
    out.Left = in.ScreenWidth - 5;
  }
  return out;
}

// ---- Tray clicks ----

TTrayClickRule::~TTrayClickRule() {
  // The timer's callback holds this object, so it must not fire after destruction.
  if (timer_) {
    timers_.Stop(*timer_);
  }
}

void TTrayClickRule::Click(const QPoint &pos) {
  const Millis now = clock_.NowMs();
  if (timer_) {
    timers_.Stop(*timer_);
    timer_.reset();
  }
  if (!lastClick_ || now - *lastClick_ > kDoubleClickMs) {
    pending_ = true;
    timer_ = timers_.Start(kPopupDelayMs, false, [this] { Fired(); });
  } else {
    // The second click of a double-click.
    pending_ = false;
  }
  pos_ = pos;
  // The second click is remembered too, so a third one within 1000 ms of it also shows no menu.
  lastClick_ = now;
}

void TTrayClickRule::Fired() {
  timer_.reset();
  if (!pending_) {
    return;
  }
  pending_ = false;
  if (PopUp) {
    PopUp(pos_);
  }
}

// ---- The contact tree's popup ----

TTreeMenuState TreeMenuStateFor(const TTreeNode *node, bool online) {
  TTreeMenuState s;
  if (!online || node == nullptr) {
    s.ManagerVisible = false;
    // Online with nothing selected gives an item that is hidden yet enabled.
    s.ManagerEnabled = online;
    return s;
  }
  s.PictureSize = true;
  s.ManagerEnabled = true;
  switch (node->Kind) {
  case TNodeKind::WebUser:
    s.VisitorItemsVisible = true;
    s.AddGroup = true;
    s.ManagerVisible = true;
    break;
  case TNodeKind::Group:
    s.AddGroup = true;
    s.GroupEdit = node->Group != nullptr && node->Group->Group.GroupId >= kFirstOwnGroupId;
    break;
  case TNodeKind::Contact:
    s.ContactItems = true;
    s.MoveUser = node->Parent != nullptr && node->Parent->Group != nullptr &&
                 node->Parent->Group->Group.GroupId != kRecentContactsGroupId;
    s.AllowCaption = node->Contact != nullptr && IsBlockedFlag(node->Contact->User.Blocked);
    break;
  }
  return s;
}

std::string PictureSizeCaption(int pictureSize) {
  return pictureSize == kSmallIconSize ? "显示大头像" : "显示小头像";
}

// ---- Side tabs ----

std::vector<TMenuTab> ReadMenuTabs(const std::filesystem::path &menuIni,
                                   const std::filesystem::path &menuDir, std::int32_t ownId,
                                   const std::string &baseId) {
  std::vector<TMenuTab> tabs;
  std::error_code ec;
  if (!std::filesystem::exists(menuIni, ec)) {
    return tabs;
  }
  const IniFile ini(menuIni);
  for (const std::string &section : ini.ReadSections()) {
    const std::string ico = ini.ReadString(section, "ICO", "");
    // The file's name only: a name from the file never leaves menu/.
    const std::filesystem::path name = std::filesystem::path(ico).filename();
    // Comparing with the whole value rejects a path such as a/b.png instead of shortening it to
    // b.png.
    if (ico.empty() || name.empty() || name == "." || name == ".." || name.string() != ico) {
      continue;
    }
    const std::filesystem::path icon = menuDir / name;
    if (!std::filesystem::is_regular_file(icon, ec)) {
      continue;
    }
    // Counting accepted tabs rather than sections leaves no gaps: if the second of three is
    // skipped, the third gets tag 101 and top 144.
    const int i = static_cast<int>(tabs.size());
    TMenuTab tab;
    tab.Address = ini.ReadString(section, "URL", "") + "?UserID=" + std::to_string(ownId) +
                  "&BaseID=" + baseId;
    tab.Icon = icon;
    tab.Tag = kFirstMenuTabTag + i;
    tab.Top = 108 + 36 * i;
    tab.IconTop = 113 + 36 * i;
    tabs.push_back(std::move(tab));
  }
  return tabs;
}

TTabTarget TabTargetOf(const std::string &address) {
  if (address.starts_with("kxkx")) {
    return TTabTarget::Rooms;
  }
  return IsWebAddress(address) ? TTabTarget::WebPage : TTabTarget::Nothing;
}

} // namespace zarvelin
