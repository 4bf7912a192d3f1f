// The chat window's picker buttons and the contact picker's copies of the
// client's lists.
#include "client/chat/chat_form.h"
#include "client/chat/chat_form_dialogs.h"
#include "client/chat/chat_form_registry.h"
#include "client/chat/chat_input_edit.h"
#include "client/chat/chat_view.h"
#include "client/chat/sel_back_form.h"
#include "client/chat/sel_face_form.h"
#include "client/chat/sel_user_form.h"
#include "client/chat/tests/chat_items.h"
#include "client/session/client_ini.h"
#include "client/session/session_model.h"
#include "tests/support/temp_dir.h"

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QTreeWidget>

#include <gtest/gtest.h>

using namespace zarvelin;

using zarvelin::testing::Contact;
using zarvelin::testing::Group;
using zarvelin::testing::Settle;

namespace {

// The two members of the tested window; the ids 2003 and 2004 used below are further contacts in
// the list.
constexpr std::int32_t kPickersMe = 2001;
constexpr std::int32_t kPickersPeer = 2002;

// The pointer moves onto `pos`, then presses and releases the left button.
void HoverAndClick(QWidget *w, QPoint pos) {
  for (QEvent::Type type :
       {QEvent::MouseMove, QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
    // Follows Qt's convention: a move names no button, a press lists the left button as held, and
    // a release names it but no longer lists it as held.
    const Qt::MouseButton button = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
    const Qt::MouseButtons held =
        type == QEvent::MouseButtonPress ? Qt::MouseButtons(Qt::LeftButton) : Qt::MouseButtons();
    QMouseEvent e(type, QPointF(pos), w->mapToGlobal(QPointF(pos)), button, held, Qt::NoModifier);
    // sendEvent delivers at once and does not take ownership, so an event on the stack is fine.
    QApplication::sendEvent(w, &e);
  }
}

// A contact of the own list in group `group`.
TUserItem ContactInGroup(std::int32_t id, std::int32_t group, const std::string &nick,
                         const std::string &state) {
  // Contact sets no group the tests could choose, so the group is filled in afterwards.
  TUserItem item = Contact(id, nick, state);
  item.GroupId = group;
  return item;
}

// Supplies just what the picker buttons need. There is no sender, archive or dialog object, so a
// test here must not send a message.
class ChatFormPickersTest : public ::testing::Test {
protected:
  ChatFormPickersTest() : user(dir.path(), nullptr), clock(10'000) {}

  void SetUp() override {
    InitClientGlobals(globals, dir.path());
    globals.IsOnline = true;
    user.UserID = kPickersMe;
    user.LoginName = "me";
    user.Nickname = "我";
    // Group 3 is added before group 1, and the picker is expected to keep this order instead of
    // sorting by id.
    user.GroupList.AddGroup(Group(3, "同事"));
    user.GroupList.AddGroup(Group(1, "我的商友"));
    user.UserList.PutItem(ContactInGroup(kPickersPeer, 3, "张三", "联机"));
    user.UserList.PutItem(ContactInGroup(2003, 1, "李四", "断开"));
    // Group 42 does not exist in the group list, which tests where the picker puts a contact
    // without a valid group.
    user.UserList.PutItem(ContactInGroup(2004, 42, "王五", "联机"));
    services.Globals = &globals;
    services.User = &user;
    services.TickClock = &clock;
    services.Timers = &clock;
    // Two distinct numbers, so a test can tell that the picker's image came from this callback and
    // followed the contact's state.
    services.ContactImageIndex = [](const TUserItem &u) { return u.State == "断开" ? 7 : 5; };
  }

  void TearDown() override {
    for (TClosableWindow *w : globals.ChatForms.Snapshot()) {
      w->CloseWindow();
    }
    // Lets the closed windows finish while services, user and globals, which they point to, still
    // exist.
    Settle();
  }

  test::TempDir dir;
  ClientGlobals globals;
  TClientUser user;
  ManualClock clock;
  TChatFormServices services;
};

} // namespace

TEST_F(ChatFormPickersTest, EmoticonButtonPutsTheFaceIntoTheInput) {
  // MakeChatMembers returns an optional; dereferencing it relies on these two ids forming a valid
  // member set.
  TChatingForm *form = FindOrCreateChatForm(services, *MakeChatMembers({kPickersMe, kPickersPeer}));
  form->MenuAction("facebitbtn")->trigger();
  TSelFaceForm *picker = TSelFaceForm::Current();
  ASSERT_NE(picker, nullptr);
  HoverAndClick(picker->ImgFace(), QPoint(3, 3));
  Settle();
  // The picker closes itself after a choice, so the pointer taken above must not be used any more.
  EXPECT_EQ(TSelFaceForm::Current(), nullptr);
  // WireText gives the text form of the input, in which the inserted face appears as its code and
  // not as a picture.
  EXPECT_EQ(form->InputEdit()->WireText(), QStringLiteral("/:D"));
}

// A choice takes effect in two places: the path goes into the user's ini file, and the open view
// changes its background immediately.
TEST_F(ChatFormPickersTest, BackgroundButtonStoresTheChoiceInClientIni) {
  TChatingForm *form = FindOrCreateChatForm(services, *MakeChatMembers({kPickersMe, kPickersPeer}));
  const std::string program = globals.Folders.Program.string();
  form->MenuAction("BackBitBtn")->trigger();
  ASSERT_NE(TSelBackForm::Current(), nullptr);
  HoverAndClick(TSelBackForm::Current()->Image(3), QPoint(10, 10));
  Settle();
  EXPECT_EQ(TSelBackForm::Current(), nullptr);
  EXPECT_EQ(ReadBackgroundImage(globals.Folders.Program, "me"), program + "/Back/3.jpg");
  EXPECT_EQ(form->MsgContent()->Document().BodyStyleProperty("background-image"),
            QString::fromStdString("url(" + program + "/Back/3.jpg)"));

  // Image 7 is the choice for no background: it stores an empty path in place of the earlier
  // 3.jpg.
  form->MenuAction("BackBitBtn")->trigger();
  HoverAndClick(TSelBackForm::Current()->Image(7), QPoint(10, 10));
  Settle();
  EXPECT_EQ(ReadBackgroundImage(globals.Folders.Program, "me"), "");
}

// PickerSetup takes copies of groups, states and images for the offered contacts, and the form
// builds its tree from that copy.
TEST_F(ChatFormPickersTest, ContactPickerCopiesGroupsStatesAndImages) {
  const std::vector<TContactChoice> offered{{kPickersPeer, "张三"}, {2003, "李四"}, {2004, "王五"}};
  const TSelUserSetup s = PickerSetup(&services, false, offered);
  ASSERT_EQ(s.Groups.size(), 2u);
  ASSERT_EQ(s.Contacts.size(), 3u);
  EXPECT_EQ(s.Contacts[1].User.State, "断开");
  // Contact 2003 is offline, for which the fixture's callback returns 7.
  EXPECT_EQ(s.Contacts[1].StateImage, 7);
  TSelUserForm form(nullptr, s);
  QTreeWidget *tree = form.VirtualStringTree1();
  ASSERT_EQ(tree->topLevelItemCount(), 2);
  EXPECT_EQ(tree->topLevelItem(0)->text(0), QStringLiteral("同事"));
  // Contact 2004 names the missing group 42 and lands under group 1, so it stays selectable
  // instead of dropping out of the tree.
  EXPECT_EQ(form.ContactNode(2004)->parent(), form.GroupNode(1));

  // A visitor's hand-over: one choice among the contacts not offline.
  TSelUserForm single(nullptr, PickerSetup(&services, true, offered));
  // The offline contact is hidden rather than left out, so its node can still be looked up.
  EXPECT_TRUE(single.ContactNode(2003)->isHidden());
  EXPECT_FALSE(single.ContactNode(kPickersPeer)->isHidden());
}
