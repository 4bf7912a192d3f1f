// Whole clients against the stand-in messaging server, through the windows
// a user clicks: a contact's online notice opens the chat with him; the
// session's end with a modal box open in a chat window (the box closes, the
// window goes after it, the archive keeps every row); the chat window's
// "备注商友信息" opens the user information on its note page; the contact
// tree's "备注访客信息" opens the visitor note form and sends the note.
#include "client/app/tests/chat_clients_rig.h"

#include "client/chat/notice_center.h"
#include "client/chat/sel_user_form.h"
#include "client/session/contact_cache.h"
#include "client/session/contact_tree_model.h"
#include "client/session/forms/user_info_form.h"
#include "client/session/forms/visitor_note_form.h"

#include <QAction>
#include <QApplication>
#include <QFileDialog>
#include <QFontDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>

using namespace zarvelin;
using namespace zarvelin::test;

namespace {

class ClientWindowsE2E : public ::testing::Test {
protected:
  void SetUp() override {
    std::string error;
    auto loaded = messaging::LoadFixtureFile(ZARVELIN_DEMO_FIXTURE, &error);
    ASSERT_TRUE(loaded) << error;
    fixture = std::move(*loaded);
  }
  void TearDown() override {
    // The user-information window and a note form left open go with the
    // clients' main windows; nothing else stays behind.
    group.reset();
  }

  bool Start(std::initializer_list<std::int32_t> ids,
             std::function<void(std::int32_t, TZarvelinClientConfig &)> configure = {}) {
    group = std::make_unique<ChatClientGroup>(fixture);
    group->Configure = std::move(configure);
    server = &group->server;
    return group->Start(ids);
  }
  ChatTestClient &C(std::int32_t id) { return group->Client(id); }

  messaging::Fixture fixture;
  std::unique_ptr<ChatClientGroup> group;
  messaging::MessagingServer *server = nullptr;
};

// A left click (press and release) at `at` inside `w`.
void ClickInside(QWidget *w, QPoint at) {
  QMouseEvent press(QEvent::MouseButtonPress, QPointF(at), w->mapToGlobal(QPointF(at)),
                    Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(w, &press);
  QMouseEvent release(QEvent::MouseButtonRelease, QPointF(at), w->mapToGlobal(QPointF(at)),
                      Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
  QCoreApplication::sendEvent(w, &release);
}

// The visible top-level window of type W, or nullptr.
template <typename W> W *OpenTopLevel() {
  for (QWidget *w : QApplication::topLevelWidgets()) {
    if (auto *found = qobject_cast<W *>(w); found != nullptr && found->isVisible()) {
      return found;
    }
  }
  return nullptr;
}

template <typename W> bool IsA(QWidget *w) {
  return dynamic_cast<W *>(w) != nullptr;
}

bool IsInside(const QWidget *widget, const QWidget *ancestor) {
  for (const QWidget *w = widget; w != nullptr; w = w->parentWidget()) {
    if (w == ancestor) {
      return true;
    }
  }
  return false;
}

} // namespace

TEST_F(ClientWindowsE2E, AClickOnAContactsOnlineNoticeOpensTheChatWithHim) {
  ASSERT_TRUE(Start({kAlice}));
  ChatTestClient &a = C(kAlice);
  a.clock.Advance(1000); // clear of the notices' rate limit
  ASSERT_NE(group->Add(DemoLoginOf(kBob)), nullptr);

  QPointer<TMsgForm> notice;
  ASSERT_TRUE(PumpUntil([&] {
    for (TMsgForm *form : a.client->Notices().MsgForms().Snapshot()) {
      if (form->UserId() == kBob) {
        notice = form;
      }
    }
    return !notice.isNull();
  }));
  EXPECT_EQ(notice->BodyText(), "上线了！");
  EXPECT_EQ(notice->TitleText(), "鲍勃");
  EXPECT_EQ(a.Window({kAlice, kBob}), nullptr);

  // The picture part of the notice (below the title and the text).
  ClickInside(notice.data(), QPoint(100, 95));
  TChatingForm *chat = a.Window({kAlice, kBob});
  ASSERT_NE(chat, nullptr) << "the click opens alice's chat with bob";
  EXPECT_TRUE(chat->isVisible());
  EXPECT_FALSE(a.client->Notices().MsgForms().Contains(notice.data())) << "the notice closes";
  const std::vector<std::int32_t> recent = a.client->ContactCache().RecentContacts(kAlice);
  EXPECT_NE(std::find(recent.begin(), recent.end(), kBob), recent.end());
  EXPECT_EQ(a.globals.ChatForms.Count(), 1u);
}

// The session's end (as a signal or the tray's exit runs it) comes while a
// modal box of a chat window runs its own event loop under the window's
// handler: the box closes, the handler returns on a window that still
// exists, the window goes afterwards, and the archive is written out.
TEST_F(ClientWindowsE2E, TheSessionsEndWithAModalBoxOpenInAChatWindowClosesBoxAndWindow) {
  struct Case {
    const char *name;
    std::function<bool(QWidget *)> isBox;
    std::function<void(TChatingForm &)> open;
  };
  const Case cases[] = {
      {"empty message", IsA<QMessageBox>, [](TChatingForm &w) { emit w.SendClicked(); }},
      {"invitation picker", IsA<TSelUserForm>, [](TChatingForm &w) { w.btnAddClick(); }},
      {"file to send", IsA<QFileDialog>, [](TChatingForm &w) { w.btnFileClick(); }},
      {"input font", IsA<QFontDialog>,
       [](TChatingForm &w) { w.MenuAction(QStringLiteral("N24"))->trigger(); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Alice's chat windows use the real Qt dialogs.
    ASSERT_TRUE(Start({kAlice, kBob}, [](std::int32_t id, TZarvelinClientConfig &config) {
      if (id == kAlice) {
        config.ChatDialogs = nullptr;
      }
    }));
    ChatTestClient &a = C(kAlice);
    ChatTestClient &b = C(kBob);
    QPointer<TChatingForm> window = a.Open({kAlice, kBob});
    ASSERT_FALSE(window.isNull());
    ChatTestClient::Send(*window, "before the end");
    TChatingForm *theirs = b.Open({kAlice, kBob});
    ASSERT_NE(theirs, nullptr);
    ChatTestClient::Send(*theirs, "from bob");
    ASSERT_TRUE(PumpUntil([&] { return a.Shows({kAlice, kBob}, "from bob"); }));

    bool boxOpen = false;
    bool boxInWindow = false;
    bool ended = false;
    QTimer::singleShot(0, [&] {
      if (QWidget *box = QApplication::activeModalWidget()) {
        boxOpen = c.isBox(box);
        boxInWindow = IsInside(box, window.data());
      }
      a.Core().LoginController().Exit();
      ended = true;
    });
    c.open(*window);
    ASSERT_TRUE(PumpUntil([&] { return ended; }));
    EXPECT_TRUE(boxOpen) << "the session ended inside the box's own loop";
    EXPECT_TRUE(boxInWindow);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr) << "the box closed with the session";
    EXPECT_EQ(a.quits, 1);
    EXPECT_FALSE(a.globals.IsOnline);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(window.isNull()) << "the window goes once the box has returned";
    EXPECT_EQ(a.globals.ChatForms.Count(), 0u);

    // Every row reaches the archive file once the client is gone.
    b.EndSession();
    const std::filesystem::path aliceDir = a.dir.path();
    a.client.reset();
    {
      Database db = OpenClientDatabase(aliceDir);
      Statement st = db.Prepare("SELECT COUNT(*) FROM Messages");
      ASSERT_TRUE(st.Step());
      EXPECT_EQ(st.ColumnInt64(0), 2) << "alice's own row and bob's";
    }
    group.reset();
  }
}

TEST_F(ClientWindowsE2E, TheChatWindowsPeerMenuOpensTheUserInformationOnItsPage) {
  ASSERT_TRUE(Start({kAlice, kBob}));
  ChatTestClient &a = C(kAlice);
  TChatingForm *chat = a.Open({kAlice, kBob});
  ASSERT_NE(chat, nullptr);
  struct Case {
    const char *item;
    int page;
  };
  // 备注商友信息 (N2) turns to the note page, 查看商友资料 (N1, N16) to the
  // information; each again after another page was shown.
  for (const Case &c : {Case{"N2", 1}, Case{"N1", 0}, Case{"N2", 1}, Case{"N16", 0}}) {
    SCOPED_TRACE(c.item);
    QAction *item = chat->MenuAction(QString::fromLatin1(c.item));
    ASSERT_NE(item, nullptr);
    item->trigger();
    TfrmUserInfo *info = OpenTopLevel<TfrmUserInfo>();
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->ContactId(), kBob);
    EXPECT_EQ(info->PageControl1->currentIndex(), c.page);
    EXPECT_EQ(info->PageControl1->currentWidget(), c.page == 1 ? info->TabSheet2 : info->TabSheet1);
  }
  OpenTopLevel<TfrmUserInfo>()->hide();
}

TEST_F(ClientWindowsE2E, TheTreesVisitorNoteItemOpensTheNoteFormAndSendsTheNote) {
  ASSERT_TRUE(Start({kAlice}));
  ChatTestClient &a = C(kAlice);
  TfrmMainZarvelin &main = *a.window;
  TContactTreeModel &tree = main.Controller().Tree();
  const TTreeNode *visitor = nullptr;
  ASSERT_TRUE(PumpUntil([&] {
    const auto *group = tree.GroupEntry(kWebVisitorGroupId);
    if (group == nullptr) {
      return false;
    }
    for (const auto &child : group->Node->Children) {
      if (child->WebUser != nullptr && child->WebUser->Record.VisitorId == kVisitor) {
        visitor = child.get();
      }
    }
    return visitor != nullptr;
  }));
  auto *note = main.findChild<QAction *>(QStringLiteral("N51"));
  ASSERT_NE(note, nullptr);

  // A contact selected: the item is not offered.
  main.SelectNode(tree.FindContactEntry(kBob)->Node);
  main.PrepareVSTMenu();
  EXPECT_FALSE(note->isVisible());

  main.SelectNode(visitor);
  main.PrepareVSTMenu();
  EXPECT_TRUE(note->isVisible());
  EXPECT_TRUE(note->isEnabled());
  note->trigger();
  TUpDateForm *form = OpenTopLevel<TUpDateForm>();
  ASSERT_NE(form, nullptr) << "the visitor note form opens";
  EXPECT_EQ(form->windowTitle(), "备注访客信息");
  EXPECT_TRUE(form->isModal());

  form->bsSkinEdit1->setText(QStringLiteral("赵先生"));
  form->bsSkinButton1->click();
  const auto sent = server->WaitForPacket([](const messaging::ReceivedPacket &p) {
    return p.code == cmdWebUserNote && p.user == kAlice;
  });
  ASSERT_TRUE(sent.has_value());
  const auto record = TryDecodeRecord<TWebUserRecord>(sent->record);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->VisitorId, kVisitor);
  EXPECT_EQ(VisitorNoteOf(*record).Name, "赵先生");
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(OpenTopLevel<TUpDateForm>(), nullptr) << "the form closes after sending";

  // Offline, nothing opens (the session's end freed the visitors).
  a.EndSession();
  note->trigger();
  EXPECT_EQ(OpenTopLevel<TUpDateForm>(), nullptr);
}
