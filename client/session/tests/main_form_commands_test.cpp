/*
 * Exercises the rules behind the main window's docking, tray icon, tree menu and web tabs as plain
 * functions and one small class, with no controller or window. The docking rule keeps no state of
 * its own: left edge and flag come out of one tick and must be fed into the next, which the Ticks
 * helper does. The tray rule does hold state and is driven by a manual clock. Most expectations
 * sit in tables, so a new case is usually one more row.
 */
#include "client/session/main_form_commands.h"

#include "client/session/contact_tree_model.h"
#include "shared/base/ini_file.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace zarvelin;

namespace {

// A window of width 200 on a 1024-wide screen, the pointer far away.
TDockInput Away(int left, int flag, int width = 200) {
  // The window covers y 100 to 500 and the pointer is at y 700, so the pointer is outside the
  // window whatever left edge a test picks.
  TDockInput in;
  in.Left = left;
  in.Top = 100;
  in.Width = width;
  in.Height = 400;
  in.ScreenWidth = 1024;
  in.Cursor = QPoint(600, 700);
  in.Flag = flag;
  return in;
}

// Runs `ticks` docking ticks from `in`, keeping the left edges.
std::vector<TDockStep> Ticks(TDockInput in, int ticks) {
  // Feeds back the left edge and the flag only. The third value of a step is a change to the
  // topmost state, which the rule does not take as input.
  std::vector<TDockStep> steps;
  for (int i = 0; i < ticks; ++i) {
    const TDockStep s = DockTick(in);
    steps.push_back(s);
    in.Left = s.Left;
    in.Flag = s.Flag;
  }
  return steps;
}

} // namespace

// A window 200 wide at left 0 moves 50 a tick: -50, -100, -150, -200. It is then wholly off the
// screen, so the next tick puts it at -195, leaving 5 pixels, and there it rests. The topmost
// change is reported in the first step alone.
TEST(DockTick, SlidesOutAtTheLeftEdgeAndComesBackUnderThePointer) {
  const std::vector<TDockStep> out = Ticks(Away(0, 0), 6);
  const std::vector<TDockStep> expected{
      {-50, 1, true},          {-100, 1, std::nullopt}, {-150, 1, std::nullopt},
      {-200, 1, std::nullopt}, {-195, 1, std::nullopt}, {-195, 1, std::nullopt},
  };
  EXPECT_EQ(out, expected);

  // The pointer comes back at x 2, inside the 5 visible pixels (+10).
  TDockInput back = Away(-195, 1);
  back.Cursor = QPoint(2, 300);
  TDockStep s = DockTick(back);
  EXPECT_EQ(s, (TDockStep{-95, 0, false}));
  // Another 100 from -95 would overshoot to 5, so the window stops at 0. The topmost state was
  // dropped in the step before, so no change is reported now.
  back.Left = s.Left;
  back.Flag = s.Flag;
  s = DockTick(back);
  EXPECT_EQ(s, (TDockStep{0, 0, std::nullopt}));

  // IsFront: the window stays topmost after it came back.
  TDockInput front = Away(-195, 1);
  front.Cursor = QPoint(2, 300);
  front.IsFront = true;
  EXPECT_EQ(DockTick(front), (TDockStep{-95, 1, std::nullopt}));
}

TEST(DockTick, RightEdgeWideWindowsAndHiddenWindows) {
  // Touching the right edge: 50 a tick until 5 pixels remain.
  const std::vector<TDockStep> right = Ticks(Away(824, 0), 6);
  // 824 + 200 = 1024 touches the right edge exactly. The path is 874, 924, 974, 1024, and then
  // 1019, which is 1024 - 5.
  EXPECT_EQ(right[0], (TDockStep{874, 1, true}));
  EXPECT_EQ(right[3].Left, 1024);
  EXPECT_EQ(right[4].Left, 1019);
  EXPECT_EQ(right[5].Left, 1019);
  // Inside the screen by 3 pixels or more: nothing.
  EXPECT_EQ(DockTick(Away(821, 0)), (TDockStep{821, 0, std::nullopt}));
  // The pointer over a window slid out right brings it back by 100 a
  // tick until it fits.
  TDockInput back = Away(1019, 1);
  back.Cursor = QPoint(1020, 300);
  EXPECT_EQ(DockTick(back), (TDockStep{919, 0, false}));
  // At 869 the window ends at 1069, 45 pixels too far. A full step of 100 would give 769, but the
  // move stops at 824, where the window just fits.
  back.Left = 869;
  back.Flag = 0;
  EXPECT_EQ(DockTick(back), (TDockStep{824, 0, std::nullopt}));
  // Wider than half the screen, or hidden: never moves.
  for (TDockInput in : {Away(0, 0, 600), Away(-50, 0, 600)}) {
    // 600 is more than half of 1024, which is 512. Both starting points would make a narrow window
    // move.
    EXPECT_EQ(DockTick(in).Left, in.Left);
  }
  TDockInput hidden = Away(0, 0);
  // Left 0 with flag 0 is the position from which a visible window slides out, so only Visible can
  // be what stops it.
  hidden.Visible = false;
  EXPECT_EQ(DockTick(hidden), (TDockStep{0, 0, std::nullopt}));
}

TEST(TrayClickRule, SingleClickPopsUpAfter300MsDoubleClickNever) {
  struct Case {
    std::vector<Millis> clicks; // times of the clicks
    std::vector<Millis> popups; // times the menu popped up
  };
  // With clicks at 0 and 500 the first menu has already appeared at 300, and only the second
  // click's own menu is dropped. A gap of exactly 1000 still counts as a double-click; with a gap
  // of 1500 the second click gets its menu at 1500 + 300 = 1800.
  const Case cases[] = {
      {{0}, {300}},
      // The second click within 1000 ms is a double-click: no menu of its
      // own, and none of the first while it still waits.
      {{0, 200}, {}},
      {{0, 500}, {300}},
      {{0, 1000}, {300}},
      {{0, 1500}, {300, 1800}},
  };
  for (const Case &c : cases) {
    ManualClock clock(0);
    TTrayClickRule rule(clock, clock);
    std::vector<Millis> popups;
    std::vector<QPoint> where;
    rule.PopUp = [&](const QPoint &p) {
      // The time is read inside the callback. The last Advance covers 5000 ms in one go, so an
      // expected 300 relies on ManualClock showing the due time while a timer runs.
      popups.push_back(clock.NowMs());
      where.push_back(p);
    };
    for (Millis at : c.clicks) {
      // The table holds absolute times, while Advance takes a difference.
      clock.Advance(at - clock.NowMs());
      rule.Click(QPoint(static_cast<int>(at), 7));
    }
    clock.Advance(5000);
    EXPECT_EQ(popups, c.popups) << c.clicks.size() << " clicks, last at " << c.clicks.back();
    for (std::size_t i = 0; i < where.size(); ++i) {
      EXPECT_EQ(where[i].y(), 7);
    }
  }
}

TEST(TreeMenuState, ItemsFollowTheSelectedNodeKind) {
  TGroupEntry recent;
  recent.Group.GroupId = 3;
  TGroupEntry mine;
  mine.Group.GroupId = 10;
  TGroupEntry general;
  general.Group.GroupId = 1;
  TTreeNode recentNode;
  // Kind is left alone for the group nodes, whose default serves; the contact and visitor nodes
  // below set it. The nodes only point to these local entries, so the entries must live as long as
  // the nodes are used.
  recentNode.Group = &recent;
  TTreeNode mineNode;
  mineNode.Group = &mine;
  TTreeNode generalNode;
  generalNode.Group = &general;

  TContactEntry blocked;
  blocked.User.Blocked = 3;
  TContactEntry plain;
  TTreeNode inRecent;
  inRecent.Kind = TNodeKind::Contact;
  inRecent.Contact = &plain;
  inRecent.Parent = &recentNode;
  TTreeNode inMine;
  inMine.Kind = TNodeKind::Contact;
  inMine.Contact = &blocked;
  inMine.Parent = &mineNode;
  TTreeNode visitor;
  visitor.Kind = TNodeKind::WebUser;

  struct Case {
    const char *what;
    const TTreeNode *node;
    bool online;
    TTreeMenuState state;
  };
  // Being offline outweighs the node: the first row selects a contact in group 10 and still gets
  // nothing but a hidden manager item. For contacts the parent's group id decides about moving,
  // which group 10 offers and group 3 does not. ManagerVisible has a third expected value,
  // nullopt, besides true and false.
  const Case cases[] = {
      {"offline", &inMine, false, {.ManagerVisible = false}},
      {"nothing", nullptr, true, {.ManagerVisible = false, .ManagerEnabled = true}},
      {"visitor",
       &visitor,
       true,
       {.VisitorItemsVisible = true,
        .PictureSize = true,
        .AddGroup = true,
        .ManagerVisible = true,
        .ManagerEnabled = true}},
      {"group 1",
       &generalNode,
       true,
       {.PictureSize = true,
        .AddGroup = true,
        .ManagerVisible = std::nullopt,
        .ManagerEnabled = true}},
      {"group 10",
       &mineNode,
       true,
       {.PictureSize = true,
        .AddGroup = true,
        .GroupEdit = true,
        .ManagerVisible = std::nullopt,
        .ManagerEnabled = true}},
      {"contact in group 3",
       &inRecent,
       true,
       {.ContactItems = true,
        .PictureSize = true,
        .ManagerVisible = std::nullopt,
        .ManagerEnabled = true}},
      {"blocked contact in group 10",
       &inMine,
       true,
       {.ContactItems = true,
        .PictureSize = true,
        .ManagerVisible = std::nullopt,
        .ManagerEnabled = true,
        .MoveUser = true,
        .AllowCaption = true}},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(TreeMenuStateFor(c.node, c.online), c.state) << c.what;
  }
  // Relation 1 also reads "allow"; 2 does not.
  blocked.User.Blocked = 1;
  // inMine points to `blocked`, so changing the entry is enough; the node needs no rebuilding.
  EXPECT_TRUE(TreeMenuStateFor(&inMine, true).AllowCaption);
  blocked.User.Blocked = 2;
  EXPECT_FALSE(TreeMenuStateFor(&inMine, true).AllowCaption);
  EXPECT_EQ(PictureSizeCaption(20), "显示大头像");
  EXPECT_EQ(PictureSizeCaption(28), "显示小头像");
}

TEST(MenuTabs, SectionsWithAnIconFileBecomeTabsInFileOrder) {
  test::TempDir dir;
  const std::filesystem::path menu = dir.path() / "menu";
  std::filesystem::create_directories(menu);
  for (const char *icon : {"a.bmp", "c.bmp"}) {
    std::ofstream(menu / icon) << "BM";
  }
  // This icon does exist, so the section "escape" is left out because its path leads out of the
  // menu directory, not because a file is missing.
  std::ofstream(dir.path() / "outside.bmp") << "BM";
  {
    IniFile ini(menu / "Menu.ini");
    ini.WriteString("first", "URL", "http://example.test/a");
    ini.WriteString("first", "ICO", "a.bmp");
    ini.WriteString("second", "URL", "http://example.test/b");
    ini.WriteString("second", "ICO", "missing.bmp");
    ini.WriteString("third", "URL", "kxkx");
    ini.WriteString("third", "ICO", "c.bmp");
    ini.WriteString("escape", "URL", "http://example.test/d");
    ini.WriteString("escape", "ICO", "../outside.bmp");
    // Has an address but no ICO key, and so yields no tab.
    ini.WriteString("empty", "URL", "http://example.test/e");
    ASSERT_TRUE(ini.UpdateFile());
  }
  const std::vector<TMenuTab> tabs = ReadMenuTabs(menu / "Menu.ini", menu, 10001, "B7");
  ASSERT_EQ(tabs.size(), 2u);
  EXPECT_EQ(tabs[0], (TMenuTab{"http://example.test/a?UserID=10001&BaseID=B7", menu / "a.bmp", 100,
                               108, 113}));
  // The third section becomes the second tab: sections that are left out use up no number or
  // position. From tab to tab the number rises by 1 and both positions by 36, as 108 to 144 and
  // 113 to 149 show.
  EXPECT_EQ(tabs[1], (TMenuTab{"kxkx?UserID=10001&BaseID=B7", menu / "c.bmp", 101, 144, 149}));
  // No file: no tabs.
  EXPECT_TRUE(ReadMenuTabs(dir.path() / "none.ini", menu, 1, "").empty());
}

TEST(MenuTabs, AddressLeadsToRoomsPageOrNothing) {
  // The http and https schemes match in either case, as the HTTPS row shows, while the rooms word
  // must be in lower case. Other schemes and an empty address lead nowhere.
  const std::pair<const char *, TTabTarget> cases[] = {
      {"kxkx?UserID=1&BaseID=", TTabTarget::Rooms},
      {"http://example.test/x?UserID=1", TTabTarget::WebPage},
      {"HTTPS://example.test/", TTabTarget::WebPage},
      {"file:///etc/passwd", TTabTarget::Nothing},
      {"javascript:alert(1)", TTabTarget::Nothing},
      {"", TTabTarget::Nothing},
      {"KXKX", TTabTarget::Nothing},
  };
  for (const auto &[address, target] : cases) {
    EXPECT_EQ(TabTargetOf(address), target) << address;
  }
}
