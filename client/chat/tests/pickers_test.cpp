// The emoticon, background and contact pickers.
#include "client/chat/chat_form_dialogs.h"
#include "client/chat/chat_input_edit.h"
#include "client/chat/sel_back_form.h"
#include "client/chat/sel_face_form.h"
#include "client/chat/sel_user_form.h"
#include "client/chat/tests/chat_items.h"
#include "client/chat/tests/test_app_dir.h"
#include "shared/base/app_dir.h"

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QMouseEvent>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace zarvelin;

using zarvelin::testing::CopiedContact;
using zarvelin::testing::Group;
using zarvelin::testing::Settle;

namespace {

// Sends the event straight to the widget and returns after it has been handled, so the real
// pointer plays no part. Only a press reports its button as held: on a release Qt lists the
// buttons still down, and here none are.
void Mouse(QWidget *w, QEvent::Type type, QPoint pos, Qt::MouseButton button = Qt::NoButton) {
  const Qt::MouseButtons held =
      type == QEvent::MouseButtonPress ? Qt::MouseButtons(button) : Qt::MouseButtons();
  QMouseEvent e(type, QPointF(pos), w->mapToGlobal(QPointF(pos)), button, held, Qt::NoModifier);
  QApplication::sendEvent(w, &e);
}

// Sends no move first, so a test that needs a hovered item must send one itself. `w` has to
// survive the press, since the release goes to the same widget.
void Click(QWidget *w, QPoint pos) {
  Mouse(w, QEvent::MouseButtonPress, pos, Qt::LeftButton);
  Mouse(w, QEvent::MouseButtonRelease, pos, Qt::LeftButton);
}

} // namespace

// ---- emoticon picker ----

TEST(SelFaceForm, HitTestFollowsTheSheetsCells) {
  struct Case {
    int x, y, face;
  };
  // Cells are 30 px wide and high, ten to a row, and numbered from 1: (150, 100) is column 5, row
  // 3, so 3 * 10 + 5 + 1 = 36. The far edges still count and belong to the last column and row: x
  // = 300 gives face 10, y = 240 gives row 7 and face 71. Beyond them, or below zero, the answer
  // is 0 for no face.
  const Case cases[] = {
      {0, 0, 1},   {29, 29, 1},  {30, 0, 2},     {275, 0, 10}, {279, 0, 10},
      {269, 0, 9}, {0, 240, 71}, {300, 240, 80}, {300, 0, 10}, {150, 100, 36},
      {-1, 0, 0},  {301, 0, 0},  {0, 241, 0},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(FaceAtSheetPoint(c.x, c.y), c.face) << c.x << "," << c.y;
  }
}

TEST(SelFaceForm, HintFrameAndInsertion) {
  // Set before the picker opens and cleared at the end, so that later tests do not inherit the
  // folder.
  SetAppDirForTest(TestAppDir().toStdString());
  ChatInputEdit input;
  TSelFaceForm *picker = TSelFaceForm::Open(&input, QPoint(100, 400));
  ASSERT_NE(picker, nullptr);
  EXPECT_EQ(picker->ShownIndex(), -1);
  QWidget *sheet = picker->ImgFace();

  // A click before any move chooses nothing.
  Click(sheet, QPoint(5, 5));
  Settle();
  EXPECT_EQ(TSelFaceForm::Current(), picker);
  EXPECT_TRUE(input.WireText().isEmpty());

  Mouse(sheet, QEvent::MouseMove, QPoint(5, 5));
  EXPECT_EQ(picker->HotIndex(), 1);
  EXPECT_EQ(picker->ShownIndex(), 1);
  EXPECT_EQ(picker->FaceHint()->text(), QStringLiteral("大笑 /:D"));
  EXPECT_TRUE(picker->FaceHint()->isVisible());
  // The hint's corner sits at the lower right corner of the hovered cell: face 1 covers 0 to 29,
  // so that is (30, 30).
  EXPECT_EQ(picker->FaceHint()->geometry().topLeft(), picker->mapToGlobal(QPoint(30, 30)));
  EXPECT_EQ(picker->FrameChanges(), 1);
  // Moving inside the same face redraws nothing.
  for (QPoint p : {QPoint(0, 0), QPoint(29, 29), QPoint(15, 3)}) {
    Mouse(sheet, QEvent::MouseMove, p);
  }
  EXPECT_EQ(picker->FrameChanges(), 1);
  Mouse(sheet, QEvent::MouseMove, QPoint(279, 0));
  EXPECT_EQ(picker->ShownIndex(), 10);
  EXPECT_EQ(picker->FrameChanges(), 2);
  // Face 10 is in column 9, so the hint moves to x = 300 and stays at y = 30.
  EXPECT_EQ(picker->FaceHint()->geometry().topLeft(), picker->mapToGlobal(QPoint(9 * 30 + 30, 30)));

  // Goes back to face 1 first, because a click takes the face that the last move made hot.
  Mouse(sheet, QEvent::MouseMove, QPoint(5, 5));
  Click(sheet, QPoint(5, 5));
  Settle();
  // What goes into the input is the code shown after the name in the hint, and the choice closes
  // the picker.
  EXPECT_EQ(input.WireText(), QStringLiteral("/:D"));
  EXPECT_EQ(TSelFaceForm::Current(), nullptr);
  SetAppDirForTest({});
}

TEST(SelFaceForm, AtMostOnePicker) {
  ChatInputEdit input;
  // Held in a QPointer because opening the second picker frees this one; a plain pointer would
  // dangle.
  QPointer<TSelFaceForm> first = TSelFaceForm::Open(&input, QPoint(0, 300));
  TSelFaceForm *second = TSelFaceForm::Open(&input, QPoint(0, 300));
  Settle();
  EXPECT_TRUE(first.isNull());
  EXPECT_EQ(TSelFaceForm::Current(), second);
  second->close();
  Settle();
  EXPECT_EQ(TSelFaceForm::Current(), nullptr);
}

// ---- background picker ----

namespace {

// Stands in for the chat window around the background picker. The callbacks capture this rig and
// the picker uses its clock and input, so a picker must be closed and settled before the rig goes
// out of scope.
struct BackRig {
  ManualClock clock;
  // In screen coordinates, like the picker's own pos(). It is independent of the positions in the
  // mouse events, so a test has to move it separately.
  QPoint pointer;
  std::vector<std::string> chosen;
  // What the file dialog would return; empty means that it was cancelled.
  QString custom;
  QWidget input;

  TSelBackForm *Open() {
    TSelBackSetup setup;
    setup.ProgramFolder = TestAppDir();
    setup.SetBackground = [this](const std::string &file) { chosen.push_back(file); };
    setup.ChatInput = &input;
    setup.ChoosePicture = [this](QWidget *) { return custom; };
    setup.PointerPos = [this] { return pointer; };
    setup.Timers = &clock;
    return TSelBackForm::Open(std::move(setup), QPoint(100, 400));
  }
};

} // namespace

TEST(SelBackForm, ThumbnailsAreTheBundledBackgrounds) {
  for (int n = 1; n <= 6; ++n) {
    QImage back(TestAppDir() + "/Back/" + QString::number(n) + ".jpg");
    ASSERT_FALSE(back.isNull()) << n;
    // No narrower than the 120 px thumbnail, so its width never needs enlarging.
    EXPECT_GE(back.width(), 120);
  }
  BackRig rig;
  TSelBackForm *picker = rig.Open();
  EXPECT_EQ(picker->size(), QSize(254, 198));
  // Tags 1 to 6 are pictures; 7 and 8, checked below, are text entries.
  for (int tag = 1; tag <= 6; ++tag) {
    const QLabel *image = picker->Image(tag);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->size(), QSize(120, 53));
    EXPECT_FALSE(image->pixmap().isNull()) << tag;
  }
  EXPECT_EQ(picker->Image(7)->text(), QStringLiteral("取消聊天场景"));
  EXPECT_EQ(picker->Image(8)->text(), QStringLiteral("自定义聊天场景..."));
  picker->close();
  Settle();
}

TEST(SelBackForm, ChoicesGoToTheChatWindow) {
  BackRig rig;
  rig.custom = "/home/me/sea.gif";
  struct Case {
    int tag;
    std::string stored;
  };
  const std::string back3 = (TestAppDir() + "/Back/3.jpg").toStdString();
  const Case cases[] = {{3, back3}, {7, ""}, {8, "/home/me/sea.gif"}};
  for (const Case &c : cases) {
    // A choice closes the picker, so each round opens a new one and must not keep `image` beyond
    // Settle().
    TSelBackForm *picker = rig.Open();
    QLabel *image = picker->Image(c.tag);
    Mouse(image, QEvent::MouseMove, QPoint(10, 10));
    Click(image, QPoint(10, 10));
    Settle();
    ASSERT_FALSE(rig.chosen.empty()) << c.tag;
    EXPECT_EQ(rig.chosen.back(), c.stored);
    EXPECT_EQ(TSelBackForm::Current(), nullptr) << c.tag;
  }
  // Three choices gave three calls, so none was reported twice and the entry that removes the
  // background was reported as well.
  EXPECT_EQ(rig.chosen.size(), 3u);
  EXPECT_TRUE(rig.chosen[0].ends_with("/Back/3.jpg"));

  // A cancelled file dialog chooses nothing and keeps the picker.
  rig.custom.clear();
  TSelBackForm *picker = rig.Open();
  Click(picker->Image(8), QPoint(5, 5));
  Settle();
  EXPECT_EQ(rig.chosen.size(), 3u);
  EXPECT_EQ(TSelBackForm::Current(), picker);
  // A release outside the picture is no click.
  Mouse(picker->Image(2), QEvent::MouseButtonPress, QPoint(5, 5), Qt::LeftButton);
  // The picture is 120 px wide, so x = 500 lies well outside it.
  Mouse(picker->Image(2), QEvent::MouseButtonRelease, QPoint(500, 5), Qt::LeftButton);
  EXPECT_EQ(rig.chosen.size(), 3u);
  // The picture is back at its resting place after the press.
  EXPECT_EQ(picker->Image(2)->pos(), QPoint(128, 4));
  picker->close();
  Settle();
}

TEST(SelBackForm, HoverFrameGoesOnceThePointerLeaves) {
  BackRig rig;
  TSelBackForm *picker = rig.Open();
  // Places the pointer inside the window before the hover starts; the timer asks for this
  // position, not for the one in the event.
  rig.pointer = picker->pos() + QPoint(20, 20);
  Mouse(picker->Image(1), QEvent::MouseMove, QPoint(10, 10));
  EXPECT_EQ(picker->FramedTag(), 1);
  EXPECT_TRUE(picker->TimerRunning());
  // Inside (the edges count), the frame stays however long.
  rig.clock.Advance(1000);
  // The window is 254 x 198, so this point is exactly on its far corner and still counts as
  // inside. One pixel further, x = 255 below, is outside.
  rig.pointer = picker->pos() + QPoint(254, 198);
  rig.clock.Advance(200);
  EXPECT_EQ(picker->FramedTag(), 1);
  // Pressed: sunken and no timer; released: raised again.
  Mouse(picker->Image(4), QEvent::MouseMove, QPoint(3, 3));
  EXPECT_EQ(picker->FramedTag(), 4);
  Mouse(picker->Image(4), QEvent::MouseButtonPress, QPoint(3, 3), Qt::LeftButton);
  EXPECT_FALSE(picker->TimerRunning());
  // Pressed, the picture shifts by one pixel each way from its resting place at (128, 60).
  EXPECT_EQ(picker->Image(4)->pos(), QPoint(129, 61));
  // Released outside the picture, so nothing is chosen and the picker stays open for the rest of
  // the test.
  Mouse(picker->Image(4), QEvent::MouseButtonRelease, QPoint(300, 3), Qt::LeftButton);
  EXPECT_EQ(picker->Image(4)->pos(), QPoint(128, 60));
  EXPECT_TRUE(picker->TimerRunning());

  rig.pointer = picker->pos() + QPoint(255, 20);
  // The timer started again at the release and the clock has not moved since. After 199 ms the
  // frame is still there although the pointer has left; the check at 200 ms removes it.
  rig.clock.Advance(199);
  EXPECT_EQ(picker->FramedTag(), 4);
  rig.clock.Advance(1);
  EXPECT_EQ(picker->FramedTag(), -1);
  EXPECT_EQ(picker->HoverTag(), -1);
  // With no frame left to watch, the timer ends itself; the next hover has to start it.
  EXPECT_FALSE(picker->TimerRunning());
  picker->close();
  Settle();
}

// ---- contact picker ----

namespace {

// The groups are deliberately not in order of their ids, so a sorted tree would show. Contact 12
// is the one that is offline, and contact 15 names group 77, which does not exist.
TSelUserSetup PickerTree() {
  TSelUserSetup s;
  s.Groups = {Group(5, "同事"), Group(1, "我的商友"), Group(9, "客户")};
  s.Contacts = {CopiedContact(11, "甲", 5, "在线"), CopiedContact(12, "乙", 1, "断开"),
                CopiedContact(13, "丙", 9, "在线"), CopiedContact(14, "丁", 5, "在线"),
                CopiedContact(15, "戊", 77, "在线")};
  return s;
}

} // namespace

TEST(SelUserForm, GroupsInOrderAndAMissingGroupGoesToGroupOne) {
  TSelUserForm form(nullptr, PickerTree());
  EXPECT_EQ(form.windowTitle(), QStringLiteral("选择用户"));
  QTreeWidget *tree = form.VirtualStringTree1();
  ASSERT_EQ(tree->topLevelItemCount(), 3);
  EXPECT_EQ(tree->topLevelItem(0)->text(0), QStringLiteral("同事"));
  EXPECT_EQ(tree->topLevelItem(1)->text(0), QStringLiteral("我的商友"));
  EXPECT_EQ(tree->topLevelItem(2)->text(0), QStringLiteral("客户"));
  // Contacts 11 and 14; the stray contact 15 must not be counted here.
  EXPECT_EQ(tree->topLevelItem(0)->childCount(), 2);
  ASSERT_NE(form.ContactNode(15), nullptr);
  EXPECT_EQ(form.ContactNode(15)->parent(), form.GroupNode(1));

  // Without group 1 only that contact is left out.
  TSelUserSetup s = PickerTree();
  s.Groups.erase(s.Groups.begin() + 1);
  // Contact 12 was in the erased group 1. Moving it to group 5 leaves contact 15 as the only one
  // without a place.
  s.Contacts[1].User.GroupId = 5;
  TSelUserForm without(nullptr, s);
  EXPECT_EQ(without.ContactNode(15), nullptr);
  for (std::int32_t id : {11, 12, 13, 14}) {
    EXPECT_NE(without.ContactNode(id), nullptr) << id;
  }
}

TEST(SelUserForm, CheckedGroupChecksItsContactsAndIdsComeInListOrder) {
  TSelUserForm form(nullptr, PickerTree());
  QWidget *ok = form.findChild<QWidget *>(QStringLiteral("bsSkinButton1"));
  ASSERT_NE(ok, nullptr);
  // Nothing is chosen yet, so there is nothing to confirm.
  EXPECT_FALSE(ok->isEnabled());
  EXPECT_TRUE(form.ChosenIds().empty());
  // Group 9 is checked before group 5 on purpose. The ids still come as 11, 13, 14, the order of
  // the Contacts list; following the tree from top to bottom would give 11, 14, 13.
  form.GroupNode(9)->setCheckState(0, Qt::Checked);
  form.GroupNode(5)->setCheckState(0, Qt::Checked);
  EXPECT_EQ(form.ContactNode(14)->checkState(0), Qt::Checked);
  EXPECT_EQ(form.ChosenIds(), (std::vector<std::int32_t>{11, 13, 14}));
  EXPECT_TRUE(ok->isEnabled());
  form.ContactNode(11)->setCheckState(0, Qt::Unchecked);
  // One of the group's two contacts is still checked, so the group shows the state in between.
  EXPECT_EQ(form.GroupNode(5)->checkState(0), Qt::PartiallyChecked);
  // This contact sits under group 1 beside contact 12, which stays unchecked and so out of the
  // result.
  form.ContactNode(15)->setCheckState(0, Qt::Checked);
  EXPECT_EQ(form.ChosenIds(), (std::vector<std::int32_t>{13, 14, 15}));
}

TEST(SelUserForm, SingleChoiceHidesOfflineContactsWithoutCheckBoxes) {
  TSelUserSetup s = PickerTree();
  s.SingleChoice = true;
  TSelUserForm form(nullptr, s);
  // The offline contact keeps its node and is only hidden, so ContactNode() still finds it.
  EXPECT_TRUE(form.ContactNode(12)->isHidden());
  for (std::int32_t id : {11, 13, 14, 15}) {
    QTreeWidgetItem *node = form.ContactNode(id);
    EXPECT_FALSE(node->isHidden()) << id;
    EXPECT_FALSE(node->flags() & Qt::ItemIsUserCheckable) << id;
    // Qt draws a check box when an item holds a check state at all, even an unchecked one, so the
    // value must be missing altogether.
    EXPECT_FALSE(node->data(0, Qt::CheckStateRole).isValid()) << id;
  }
  EXPECT_FALSE(form.GroupNode(5)->data(0, Qt::CheckStateRole).isValid());
  EXPECT_EQ(form.VirtualStringTree1()->selectionMode(), QAbstractItemView::SingleSelection);
  form.ContactNode(13)->setSelected(true);
  // In this mode the selected row decides the result in place of the check marks.
  EXPECT_EQ(form.ChosenIds(), (std::vector<std::int32_t>{13}));
}

TEST(SelUserForm, PickerSetupTakesTheClientsGroupsAndStates) {
  // Without the client's lists the offered contacts make one group.
  const std::vector<TContactChoice> offered{{1, "甲"}, {2, "乙"}, {3, "丙"}};
  // The null pointer stands for the client's missing lists.
  const TSelUserSetup s = PickerSetup(nullptr, false, offered);
  ASSERT_EQ(s.Groups.size(), 1u);
  ASSERT_EQ(s.Contacts.size(), 3u);
  TSelUserForm form(nullptr, s);
  // Checked in reverse, to show again that the ids follow the list and not the order of the
  // clicks.
  form.ContactNode(3)->setCheckState(0, Qt::Checked);
  form.ContactNode(1)->setCheckState(0, Qt::Checked);
  EXPECT_EQ(form.ChosenIds(), (std::vector<std::int32_t>{1, 3}));
}
