// The windows the main window opens: the visitor browser, the automatic
// answers and the staff list; and closing on minimise.
#include "companions/morvane/answer_form.h"
#include "companions/morvane/set_base_user_form.h"
#include "companions/morvane/web_timer_form.h"
#include "morvane_rig.h"
#include "shared/base/gbk.h"
#include "shared/storage/auto_answer_store.h"
#include "shared/storage/client_database.h"

#include <QComboBox>
#include <QMenu>
#include <QPushButton>

#include <map>
#include <tuple>

namespace zarvelin::morvane::test {
namespace {

using appserver::Value;

// Makes `count` visitors from the first demo visitor, with the IDs 5001, 5002 and so on. Only 5001
// keeps its chats, so a test that selects a visitor with sessions has to pick that one.
appserver::AppFixture WithVisitors(int count) {
  appserver::AppFixture f = appserver::DemoAppFixture();
  // A copy, not a reference: the next line empties the vector it comes from.
  const appserver::AppVisitor first = f.visitors.at(0);
  f.visitors.clear();
  for (int i = 0; i < count; ++i) {
    appserver::AppVisitor v = first;
    v.id = 5001 + i;
    if (i > 0) {
      v.chats.clear();
    }
    f.visitors.push_back(v);
  }
  return f;
}

class SubWindows : public MorvaneTest {
protected:
  // Brings the program up to a logged-in main window with the given server data. The log is
  // cleared last, so the calls a test counts are those made after the start.
  void Start(appserver::AppFixture fixture = appserver::DemoAppFixture()) {
    StartServer(std::move(fixture));
    app = StartAsAlice();
    ASSERT_TRUE(app);
    form = app->MainForm();
    server->ClearLog();
  }
  bool Idle() { return WaitIdle(*app->DataModule()); }
  std::vector<std::string> PageBoxItems(QComboBox *box) {
    std::vector<std::string> items;
    for (int i = 0; i < box->count(); ++i) {
      items.push_back(box->itemText(i).toStdString());
    }
    return items;
  }
  // ID -> (owner, Issue, Answer) of the local table.
  std::map<std::int32_t, std::tuple<std::int32_t, std::string, std::string>> LocalRows() {
    // A connection of its own, so the result is what was really committed to the database and not
    // what the controller holds in memory.
    Database db = OpenClientDatabase(dir.path());
    std::map<std::int32_t, std::tuple<std::int32_t, std::string, std::string>> rows;
    Statement st = db.Prepare("SELECT ID, UserID, Issue, Answer FROM Automaticanswer");
    while (st.Step()) {
      rows[static_cast<std::int32_t>(st.ColumnInt64(0))] = {
          static_cast<std::int32_t>(st.ColumnInt64(1)), st.ColumnText(2), st.ColumnText(3)};
    }
    return rows;
  }
  // Showing the window starts a refresh from the server. The wait makes sure the list and the
  // local table are filled before the test looks at them. EXPECT is used because a gtest ASSERT
  // cannot stand in a function that returns a value.
  TanswerForm *OpenAnswers() {
    form->ShowAnswerForm();
    EXPECT_TRUE(Idle());
    return form->AnswerForm();
  }
  // The row must exist: topLevelItem gives null past the end, and the result is used without a
  // check.
  void SelectRow(QTreeWidget *list, int row) {
    list->setCurrentItem(list->topLevelItem(row));
    list->topLevelItem(row)->setSelected(true);
  }
  // Finds a button by its object name, which does not change with the language. The result is null
  // when there is no such child.
  QPushButton *Button(QWidget *w, const char *name) { return w->findChild<QPushButton *>(name); }

  // Members of this class are destroyed before those of the base, so the program goes away while
  // the server and the prompter it uses still exist. `form` belongs to the program and is valid
  // only as long as `app` is.
  std::unique_ptr<TMorvaneApp> app;
  TMainForm *form = nullptr;
};

// ---- visitors ----

TEST_F(SubWindows, VisitorPagesFollowTheTotal) {
  struct Case {
    int visitors;
    std::vector<std::string> pages;
  };
  // At ten a page, 7 visitors fit on one page, 20 fill two exactly, and 21 need a third page for
  // the last one.
  const Case cases[] = {{7, {"1"}}, {20, {"1", "2"}}, {21, {"1", "2", "3"}}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.visitors);
    // The program goes first, then its server. Start() would otherwise replace the server while
    // the program of the previous case was still connected to it.
    app.reset();
    server.reset();
    Start(WithVisitors(c.visitors));
    form->ShowWebTimerForm();
    ASSERT_TRUE(Idle());
    TWebTimerForm *w = form->WebTimerForm();
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(PageBoxItems(w->PageBox()), c.pages);
    EXPECT_EQ(w->PageBox()->currentIndex(), 0);
    EXPECT_FALSE(w->PriorButton()->isEnabled());
    EXPECT_EQ(w->NextButton()->isEnabled(), c.pages.size() > 1);
    EXPECT_EQ(w->Visitors()->topLevelItemCount(), std::min(c.visitors, 10));
  }
}

TEST_F(SubWindows, ChoosingAPageLoadsItOnceAndSessionsFollowTheVisitor) {
  Start(WithVisitors(21));
  form->ShowWebTimerForm();
  ASSERT_TRUE(Idle());
  TWebTimerForm *w = form->WebTimerForm();
  EXPECT_EQ(CountLogged(server->Log(), "GetWebUser"), 1u);
  // Setting the index a combo box already has emits no change signal, so this line alone would not
  // reach the controller. The direct ChoosePage(0) below tests the controller's own check.
  w->PageBox()->setCurrentIndex(0); // the page shown: nothing
  w->Controller().ChoosePage(0);
  ASSERT_TRUE(Idle());
  EXPECT_EQ(CountLogged(server->Log(), "GetWebUser"), 1u);

  server->ClearLog();
  w->PageBox()->setCurrentIndex(2);
  ASSERT_TRUE(Idle());
  const auto get = FindLogged(server->Log(), "GetWebUser");
  ASSERT_TRUE(get);
  // Index 2 is page 3: the values are the user, the page number counted from 1, and the page size.
  EXPECT_EQ(get->values,
            (std::vector<Value>{Value::Integer(10001), Value::Integer(3), Value::Integer(10)}));
  EXPECT_EQ(get->byRef, (std::vector<bool>{true, true, true}));
  EXPECT_FALSE(w->NextButton()->isEnabled());
  EXPECT_TRUE(w->PriorButton()->isEnabled());
  EXPECT_EQ(w->PageBox()->currentIndex(), 2);
  EXPECT_EQ(CountLogged(server->Log(), "GetWebUser"), 1u); // the refill did not load again
  // Pages 1 and 2 hold 20 of the 21 visitors, which leaves one for page 3.
  EXPECT_EQ(w->Visitors()->topLevelItemCount(), 1);

  // The first click goes from page 3 to page 2 and starts a load. The second falls on a disabled
  // button, where click() does nothing. Had it counted, the third click would find page 1 already
  // shown.
  w->PriorButton()->click();
  w->PriorButton()->click(); // busy: disabled, nothing queued twice
  ASSERT_TRUE(Idle());
  w->PriorButton()->click();
  ASSERT_TRUE(Idle());
  EXPECT_EQ(w->PageBox()->currentIndex(), 0);

  server->ClearLog();
  // Back on page 1, row 0 is visitor 5001, the only one WithVisitors leaves with chats.
  SelectRow(w->Visitors(), 0);
  ASSERT_TRUE(Idle());
  const auto timer = FindLogged(server->Log(), "WebTimerDataSetProvider");
  ASSERT_TRUE(timer);
  EXPECT_EQ(timer->paramNames, (std::vector<std::string>{"TempWebUserID"}));
  EXPECT_EQ(timer->values, (std::vector<Value>{Value::Integer(5001)}));
  // WithVisitors does not change the first visitor's chats, so a fresh demo fixture gives the
  // expected sessions. They are compared by position, so the order counts as well.
  const auto chats = appserver::DemoAppFixture().visitors.at(0).chats;
  ASSERT_EQ(w->SessionList()->topLevelItemCount(), static_cast<int>(chats.size()));
  for (std::size_t i = 0; i < chats.size(); ++i) {
    EXPECT_EQ(w->SessionList()->topLevelItem(static_cast<int>(i))->text(1).toStdString(),
              chats[i].login);
  }
}

TEST_F(SubWindows, MinimisedVisitorBrowserClosesAndIsForgotten) {
  Start();
  form->ShowWebTimerForm();
  ASSERT_TRUE(Idle());
  // A QPointer turns null when its window is destroyed. The test can thus wait for the deletion
  // itself without touching a dead object.
  QPointer<TWebTimerForm> w = form->WebTimerForm();
  ASSERT_TRUE(w);
  form->ShowWebTimerForm(); // created once
  EXPECT_EQ(form->WebTimerForm(), w.data());
  ASSERT_TRUE(Idle());
  w->setWindowState(Qt::WindowMinimized);
  ASSERT_TRUE(PumpUntil([&] { return w.isNull(); }));
  // The main window must drop its own pointer too, or the next ShowWebTimerForm would use a window
  // that no longer exists.
  EXPECT_EQ(form->WebTimerForm(), nullptr);
  EXPECT_FALSE(app->Ended());
}

TEST_F(SubWindows, MinimisedMainWindowClosesEverythingAndEnds) {
  Start();
  form->ShowWebTimerForm();
  form->ShowAnswerForm();
  ASSERT_TRUE(Idle());
  QPointer<TWebTimerForm> w = form->WebTimerForm();
  QPointer<TanswerForm> a = form->AnswerForm();
  form->setWindowState(Qt::WindowMinimized);
  ASSERT_TRUE(PumpUntil([&] { return app->Ended(); }));
  // Waited for separately, because the program may count as ended before the event loop has
  // deleted the two windows.
  ASSERT_TRUE(PumpUntil([&] { return w.isNull() && a.isNull(); }));
  EXPECT_FALSE(form->isVisible());
}

// ---- automatic answers ----

TEST_F(SubWindows, AddSendsHexAndStoresTheRowLocally) {
  Start();
  TanswerForm *a = OpenAnswers();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->windowTitle().toStdString(), "自动应答设置");
  EXPECT_EQ(a->List()->topLevelItemCount(), 3); // refreshed when shown
  server->ClearLog();
  prompter.edits = {{"ab\ncd", "x\ny"}};
  Button(a, "bsSkinButton2")->click();
  ASSERT_TRUE(Idle());
  const auto append = FindLogged(server->Log(), "AppendAnswer");
  ASSERT_TRUE(append);
  // The question loses its break: "ab", "cd" becomes "abcd", in hex 61626364. The answer keeps it
  // as CR LF: "x", 0D0A, "y" gives 780D0A79. Server and local table get the same hex.
  EXPECT_EQ(append->values, (std::vector<Value>{Value::Integer(10001), Value::String("61626364"),
                                                Value::String("780D0A79")}));
  const auto &items = a->Controller().Items();
  ASSERT_EQ(items.size(), 4u);
  // The ID is not among the values sent, so the test reads it back from the item added last. List,
  // item and local row must all carry the same one.
  const std::int32_t id = items.back().ID;
  EXPECT_GT(id, 0);
  EXPECT_EQ(a->List()->topLevelItem(3)->text(0).toStdString(), std::to_string(id));
  EXPECT_EQ(a->List()->topLevelItem(3)->text(4).toStdString(), "0");
  const auto rows = LocalRows();
  ASSERT_TRUE(rows.count(id));
  EXPECT_EQ(rows.at(id), std::make_tuple(10001, std::string("61626364"), std::string("780D0A79")));
}

TEST_F(SubWindows, AnswerButtonsAreOffWhileTheDataModuleIsBusy) {
  Start();
  TanswerForm *a = OpenAnswers();
  ASSERT_NE(a, nullptr);
  const char *names[] = {"bsSkinButton1", "bsSkinButton2", "bsSkinButton3", "bsSkinButton4"};
  // The signal is emitted by hand, without any job, so the buttons can be checked in the busy
  // state without racing a worker.
  emit app->DataModule()->BusyChanged(true);
  for (const char *name : names) {
    ASSERT_NE(Button(a, name), nullptr) << name;
    EXPECT_FALSE(Button(a, name)->isEnabled()) << name;
  }
  emit app->DataModule()->BusyChanged(false);
  for (const char *name : names) {
    EXPECT_TRUE(Button(a, name)->isEnabled()) << name;
  }
}

TEST_F(SubWindows, RefusedOrTooLongAnswersChangeNothing) {
  Start();
  TanswerForm *a = OpenAnswers();
  const auto before = LocalRows();
  server->ClearLog();
  // A question of 5121 bytes: the dialog says so and stays open; then the
  // user cancels.
  prompter.edits = {{std::string(5121, 'q'), "a"}};
  a->Controller().Add();
  ASSERT_TRUE(Idle());
  EXPECT_EQ(prompter.messages, (std::vector<std::string>{"问题和答案不能超过5120字节！"}));
  // The length is checked before anything is sent. 5121 is one byte over the limit, the smallest
  // size that must be refused.
  EXPECT_EQ(CountLogged(server->Log(), "AppendAnswer"), 0u);

  // The server refuses an owner who is neither the user nor his staff:
  // its error is shown and nothing is stored.
  prompter.messages.clear();
  // Only the local session changes; the connection is still logged in as alice. The call therefore
  // names an owner the server does not accept for her.
  app->MainForm()->Controller().Session().UserID = 424242;
  prompter.edits = {{"q", "a"}};
  a->Controller().Add();
  ASSERT_TRUE(Idle());
  EXPECT_TRUE(prompter.messages.empty());
  ASSERT_EQ(prompter.errors.size(), 1u);
  // Only the start of the message is compared; whatever the server adds after it is left open.
  EXPECT_EQ(prompter.errors[0].second.rfind("not allowed: AppendAnswer", 0), 0u)
      << prompter.errors[0].second;
  EXPECT_EQ(LocalRows(), before);
  EXPECT_EQ(a->Controller().Items().size(), 3u);
}

TEST_F(SubWindows, AddWhileTheDatabaseIsLockedKeepsTheServerEntry) {
  Start();
  TanswerForm *a = OpenAnswers();
  {
    Database locker = OpenClientDatabase(dir.path());
    // In SQLite an exclusive transaction keeps other connections from writing. It is held until
    // the job is finished, so the local store must fail, while the call to the server is not
    // affected.
    locker.Exec("BEGIN EXCLUSIVE");
    prompter.edits = {{"locked", "answer"}};
    a->Controller().Add();
    ASSERT_TRUE(Idle()); // waits out the busy timeout on the worker, not here
    locker.Exec("ROLLBACK");
  }
  ASSERT_EQ(a->Controller().Items().size(), 4u);
  // The new entry is in the list with its server ID although the local row is missing, and the
  // user sees no error. The server's copy is the one that counts.
  const std::int32_t id = a->Controller().Items().back().ID;
  EXPECT_FALSE(LocalRows().count(id));
  EXPECT_TRUE(prompter.errors.empty());
  // A refresh writes the server's entries into the local table, which supplies the row that could
  // not be stored before.
  Button(a, "bsSkinButton1")->click(); // 刷新
  ASSERT_TRUE(Idle());
  ASSERT_TRUE(LocalRows().count(id));
  EXPECT_EQ(std::get<1>(LocalRows().at(id)), BytesToHex("locked"));
}

TEST_F(SubWindows, ModifyAndDeleteNeedASelectionAndHonourRefusals) {
  Start();
  TanswerForm *a = OpenAnswers();
  server->ClearLog();
  // An index of -1 means no selection. Each call gives its own message, and neither reaches the
  // server.
  a->Controller().Modify(-1);
  a->Controller().Delete(-1);
  ASSERT_TRUE(Idle());
  EXPECT_EQ(prompter.messages, (std::vector<std::string>{"请先选择上面一条问题和答案！",
                                                         "请先选择上面一条问题和答案！"}));
  EXPECT_TRUE(server->Log().empty());
  prompter.messages.clear();

  // EditAnswer refused (the entry was deleted behind the window's back, so
  // the server answers 0): the item and the row stay.
  const auto before = LocalRows();
  SelectRow(a->List(), 0);
  const std::int32_t id = a->Controller().Items()[0].ID;
  {
    appserver::TAppServerConnection c("127.0.0.1", server->Port());
    appserver::AppServerApi api(c);
    ASSERT_EQ(api.LoginDataSet("alice", AliceHash()).size(), 1u);
    ASSERT_NE(api.DeleteAnswer(id), 0);
  }
  prompter.edits = {{"new question", "new answer"}};
  Button(a, "bsSkinButton4")->click();
  ASSERT_TRUE(Idle());
  // The dialog must open with the text of the selected entry. Comparing with the item afterwards
  // works because a refused change leaves the item as it was.
  EXPECT_EQ(prompter.editsOpened.back().Question, a->Controller().Items()[0].Question);
  EXPECT_EQ(prompter.messages, (std::vector<std::string>{"修改失败！"}));
  EXPECT_EQ(LocalRows(), before);
  EXPECT_NE(a->Controller().Items()[0].Question, "new question");

  // A successful modify of the second entry updates the item and the row.
  prompter.messages.clear();
  SelectRow(a->List(), 1);
  const std::int32_t second = a->Controller().Items()[1].ID;
  prompter.edits = {{"价\n格", "多少\n钱"}};
  Button(a, "bsSkinButton4")->click();
  ASSERT_TRUE(Idle());
  EXPECT_TRUE(prompter.messages.empty());
  // The expected value repeats the order of the steps: line breaks first, then GBK, then hex. The
  // question's two characters close up, while the answer gets CR LF between its two.
  EXPECT_EQ(std::get<1>(LocalRows().at(second)), BytesToHex(Utf8ToGbk("价格")));
  EXPECT_EQ(std::get<2>(LocalRows().at(second)), BytesToHex(Utf8ToGbk("多少\r\n钱")));

  // A successful delete removes the item and the row.
  SelectRow(a->List(), 1);
  Button(a, "bsSkinButton3")->click();
  ASSERT_TRUE(Idle());
  EXPECT_FALSE(LocalRows().count(second));
  for (const TAnswerItem &i : a->Controller().Items()) {
    EXPECT_NE(i.ID, second);
  }
  EXPECT_EQ(a->List()->topLevelItemCount(), static_cast<int>(a->Controller().Items().size()));
}

TEST_F(SubWindows, RefreshLeavesOtherOwnersRowsAlone) {
  Start();
  {
    // The rows are written before the window opens, because opening it runs the refresh under
    // test. The block also closes this connection first, so it cannot hold up that refresh.
    Database db = OpenClientDatabase(dir.path());
    TAutoAnswerStore store(db);
    store.Upsert(900, 10001, "01", "01"); // alice's, gone from the server
    store.Upsert(901, 20002, "02", "02"); // someone else's
  }
  TanswerForm *a = OpenAnswers();
  const auto rows = LocalRows();
  EXPECT_FALSE(rows.count(900));
  ASSERT_TRUE(rows.count(901));
  EXPECT_EQ(std::get<0>(rows.at(901)), 20002);
  EXPECT_EQ(a->List()->topLevelItemCount(), 3);
  EXPECT_EQ(a->List()->topLevelItem(0)->text(2).toStdString(), "你好");
  // The popup's items exist and carry no command.
  ASSERT_EQ(a->Popup()->actions().size(), 3);
  for (QAction *item : a->Popup()->actions()) {
    item->trigger();
  }
  // An item with a command would have started a job or opened an edit dialog. Waiting first makes
  // sure that a job would have had time to show.
  EXPECT_TRUE(Idle());
  EXPECT_TRUE(prompter.editsOpened.empty());
}

TEST(AnswerCells, ShowAtMost1024Bytes) {
  EXPECT_EQ(AnswerCellText(std::string(2000, 'a')), std::string(1024, 'a'));
  // 513 two-byte characters: the cut falls on a character boundary.
  std::string chinese;
  // 513 characters are 1026 bytes in GBK, so the limit of 1024 leaves 512 of them. The limit
  // counts GBK bytes: in UTF-8, at three bytes a character, only 341 would fit.
  for (int i = 0; i < 513; ++i) {
    chinese += "你";
  }
  EXPECT_EQ(Utf8ToGbk(AnswerCellText(chinese)).size(), 1024u);
}

// ---- staff ----

TEST_F(SubWindows, StaffChangesReloadOnlyWhenDone) {
  Start();
  form->ShowSetBaseUserForm();
  ASSERT_TRUE(Idle());
  TSetBaseUserForm *s = form->SetBaseUserForm();
  ASSERT_NE(s, nullptr);
  // carol and dave are friends but not yet staff, which is what lets the tests add them.
  EXPECT_EQ(Column(s->StaffList(), 0), (std::vector<std::string>{"alice", "bob"}));
  EXPECT_EQ(Column(s->FriendList(), 0), (std::vector<std::string>{"bob", "carol", "dave"}));
  EXPECT_EQ(Column(s->FriendList(), 2),
            (std::vector<std::string>{"上海上海", "广东广州", "四川成都"}));

  server->ClearLog();
  s->Controller().AddStaff("carol");
  ASSERT_TRUE(Idle());
  // The call for the staff list is the sign of a reload: one after a change that was made, none
  // after the refusal below.
  EXPECT_EQ(CountLogged(server->Log(), "BaseUserListDataSetProvider"), 1u);
  EXPECT_EQ(Column(s->StaffList(), 0), (std::vector<std::string>{"alice", "bob", "carol"}));

  server->ClearLog();
  s->Controller().AddStaff("carol"); // already staff: refused
  ASSERT_TRUE(Idle());
  EXPECT_EQ(CountLogged(server->Log(), "BaseUserListDataSetProvider"), 0u);
  EXPECT_TRUE(prompter.messages.empty());
  EXPECT_TRUE(prompter.errors.empty());

  // Rows count from 0, so row 2 is carol, who was added above.
  SelectRow(s->StaffList(), 2);
  Button(s, "bsSkinButton2")->click(); // 取消客服
  ASSERT_TRUE(Idle());
  EXPECT_EQ(Column(s->StaffList(), 0), (std::vector<std::string>{"alice", "bob"}));
}

TEST_F(SubWindows, StaffCallsCarryTheBaseIdOfTheStaffList) {
  Start();
  TMorvaneSession &session = form->Controller().Session();
  session.BaseID = 0; // as a login row without a base would leave it
  form->ShowSetBaseUserForm();
  ASSERT_TRUE(Idle());
  // Opening the staff window puts the base ID from the staff list into the session. Without that,
  // the add below would send 0 as its first value.
  EXPECT_EQ(session.BaseID, 9);
  server->ClearLog();
  SelectRow(form->SetBaseUserForm()->FriendList(), 2); // dave
  Button(form->SetBaseUserForm(), "bsSkinButton1")->click();
  ASSERT_TRUE(Idle());
  const auto add = FindLogged(server->Log(), "AddWebBaseUserList");
  ASSERT_TRUE(add);
  EXPECT_EQ(add->values,
            (std::vector<Value>{Value::Integer(9), Value::String("dave"), Value::Integer(10001)}));
}

TEST_F(SubWindows, AddingStaffByNameAsksOnceAndIgnoresAnEmptyAnswer) {
  Start();
  form->ShowSetBaseUserForm();
  ASSERT_TRUE(Idle());
  server->ClearLog();
  // An answer without text: the dialog is asked, yet no call may reach the server.
  prompter.inputs = {std::string()};
  Button(form->SetBaseUserForm(), "bsSkinButton3")->click();
  ASSERT_TRUE(Idle());
  ASSERT_EQ(prompter.inputsAsked.size(), 1u);
  EXPECT_EQ(prompter.inputsAsked[0], (std::vector<std::string>{"用户名", "请输入用户名", ""}));
  EXPECT_TRUE(server->Log().empty());
  prompter.inputs = {std::string("carol")};
  Button(form->SetBaseUserForm(), "bsSkinButton3")->click();
  ASSERT_TRUE(Idle());
  EXPECT_EQ(CountLogged(server->Log(), "AddWebBaseUserList"), 1u);
}

} // namespace
} // namespace zarvelin::morvane::test
