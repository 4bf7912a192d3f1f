// The message browser of the main window: the query's wire arguments, the
// paging, the details of a message, the export and a picture of the window.
#include "morvane_rig.h"
#include "shared/base/gbk.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>

namespace zarvelin::morvane::test {
namespace {

using appserver::Value;

// Drives the main window of a started program through its widgets and reads the outcome from the
// server's log. A test calls Start first, since `app` and `form` are empty until then.
class MessageBrowser : public MorvaneTest {
protected:
  void Start(appserver::AppFixture fixture = appserver::DemoAppFixture()) {
    StartServer(std::move(fixture));
    app = StartAsAlice();
    ASSERT_TRUE(app);
    form = app->MainForm();
    ASSERT_EQ(form->Users()->topLevelItemCount(), 2);
  }
  void SelectAlice() { form->Users()->setCurrentItem(form->Users()->topLevelItem(0)); }
  // Qt ignores click() on a disabled button, so the state is asserted first; otherwise a test
  // would go on as if the command had run. After the wait the answer has been handled.
  void Click(QPushButton *b) {
    ASSERT_TRUE(b->isEnabled()) << b->objectName().toStdString();
    b->click();
    ASSERT_TRUE(WaitIdle(*app->DataModule()));
  }
  std::vector<appserver::LoggedRequest> Queries() {
    std::vector<appserver::LoggedRequest> q;
    for (const auto &r : server->Log()) {
      if (r.name == "OpenMessageAdo") {
        q.push_back(r);
      }
    }
    return q;
  }
  // Enabled states of "首页", "上一页", "下一页", "尾页".
  std::vector<bool> PagingEnabled() {
    return {form->FirstButton()->isEnabled(), form->PriorButton()->isEnabled(),
            form->NextButton()->isEnabled(), form->LastButton()->isEnabled()};
  }

  // Being a member of the derived class, the program is destroyed before the base's server,
  // prompter and folder, to which it refers.
  std::unique_ptr<TMorvaneApp> app;
  TMainForm *form = nullptr;
};

appserver::AppFixture WithMessages(std::size_t count) {
  appserver::AppFixture f = appserver::DemoAppFixture();
  // Cuts the demo messages or pads them with empty ones; only their number matters to the paging.
  f.messages.resize(count);
  return f;
}

TEST_F(MessageBrowser, KeywordTravelsAsHexWithTheContractsByRefMarks) {
  Start();
  SelectAlice();
  form->KeywordEdit()->setText(QString::fromUtf8("你好"));
  Click(form->QueryButton());
  const auto q = Queries();
  ASSERT_EQ(q.size(), 1u);
  // The first two values are the page length and the page. The keyword is the hex of its GBK
  // bytes: C4E3 for the first character, BAC3 for the second.
  EXPECT_EQ(q[0].values,
            (std::vector<Value>{Value::Integer(20), Value::Integer(1), Value::String("alice"),
                                Value::String("C4E3BAC3"), Value::Integer(1), Value::String("")}));
  EXPECT_EQ(q[0].byRef, (std::vector<bool>{true, true, false, true, false, true}));
}

TEST_F(MessageBrowser, PagingFollowsTotalAndPage) {
  struct Case {
    std::size_t messages;
    int pressesOfNext;
    const char *label;
    std::vector<bool> enabled; // first, prior, next, last
  };
  // At 20 messages a page, 45 make three pages and 40 exactly two. No messages still count as one
  // page, with every button disabled.
  const Case cases[] = {
      {45, 0, "当前第1/3页", {false, false, true, true}},
      {0, 0, "当前第1/1页", {false, false, false, false}},
      {40, 1, "当前第2/2页", {true, true, false, false}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.messages);
    // The old program goes before the server it is connected to; Start then builds both anew for
    // this case.
    app.reset();
    server.reset();
    Start(WithMessages(c.messages));
    SelectAlice();
    Click(form->QueryButton());
    for (int i = 0; i < c.pressesOfNext; ++i) {
      Click(form->NextButton());
    }
    EXPECT_EQ(form->PageLabel()->text().toStdString(), c.label);
    EXPECT_EQ(PagingEnabled(), c.enabled);
  }
}

TEST_F(MessageBrowser, NewPageLengthCountsFromTheNextQuery) {
  Start();
  SelectAlice();
  Click(form->QueryButton());
  Click(form->NextButton()); // page 2 of 3
  form->PageLengthBox()->setCurrentIndex(1);
  EXPECT_EQ(Queries().size(), 2u); // choosing the length does not query
  Click(form->NextButton());
  const auto q = Queries();
  ASSERT_EQ(q.size(), 3u);
  // The new length goes out with the next page number, 3, although that number was counted with
  // pages of 20: the page is not reset to 1.
  EXPECT_EQ(q[2].values[0], Value::Integer(40));
  EXPECT_EQ(q[2].values[1], Value::Integer(3));
}

TEST_F(MessageBrowser, NothingIsQueriedWithoutAUserOrWithALongKeyword) {
  Start();
  TMainController &c = form->Controller();
  // Called on the controller directly, so that its own checks are tested and not the state of the
  // buttons.
  c.Query();
  c.NextPage();
  c.LastPage();
  EXPECT_TRUE(WaitIdle(*app->DataModule()));
  EXPECT_TRUE(Queries().empty());

  SelectAlice();
  // Each letter is one byte, so this is a single byte over the limit.
  form->KeywordEdit()->setText(QString(5121, 'k'));
  form->QueryButton()->click();
  EXPECT_TRUE(WaitIdle(*app->DataModule()));
  EXPECT_TRUE(Queries().empty());
  EXPECT_EQ(prompter.messages, (std::vector<std::string>{"关键字不能超过5120字节！"}));

  form->KeywordEdit()->setText(QString(5120, 'k')); // at the limit: asked
  Click(form->QueryButton());
  EXPECT_EQ(Queries().size(), 1u);
}

TEST_F(MessageBrowser, PagingCommandsCheckTheirLimitsThemselves) {
  Start(WithMessages(45));
  SelectAlice();
  Click(form->QueryButton());
  TMainController &c = form->Controller();
  // Already on page 1, neither command may send a query; the one logged is that of the button.
  c.PriorPage(); // on page 1
  c.FirstPage();
  EXPECT_TRUE(WaitIdle(*app->DataModule()));
  EXPECT_EQ(Queries().size(), 1u);
  // 45 messages make page 3 the last. This is the only paging command here that may ask, which
  // brings the log to two queries.
  c.LastPage();
  EXPECT_TRUE(WaitIdle(*app->DataModule()));
  c.NextPage(); // on the last page
  c.LastPage();
  EXPECT_TRUE(WaitIdle(*app->DataModule()));
  const auto q = Queries();
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[1].values[1], Value::Integer(3));
}

TEST_F(MessageBrowser, SelectingAMessageFillsTheDetails) {
  Start();
  SelectAlice();
  Click(form->QueryButton());
  ASSERT_EQ(form->MessageView()->topLevelItemCount(), 20);
  // Newest first.
  QTreeWidgetItem *first = form->MessageView()->topLevelItem(0);
  const std::string time = first->text(0).toStdString();
  form->MessageView()->setCurrentItem(first);
  EXPECT_EQ(form->SendTimeLabel()->text().toStdString(), "时间：" + time);
  // Column 3 holds the message text, which the details must repeat unchanged.
  EXPECT_EQ(form->Memo()->toPlainText(), first->text(3));
  EXPECT_FALSE(first->text(3).isEmpty());
  // The server's times have a "T" between date and time; the list shows them without it.
  EXPECT_EQ(time.find('T'), std::string::npos);
}

TEST_F(MessageBrowser, ExportWritesTheCurrentPageInGbk) {
  appserver::AppFixture f = appserver::DemoAppFixture();
  // The text is stored as the hex of its GBK bytes, and the last number matches their count: 4 for
  // two Chinese characters, 2 for "c2".
  f.messages = {{"2026-12-10T08:00:00", "5001", "alice", BytesToHex(Utf8ToGbk("你好")), 4},
                {"2026-12-09T08:00:00", "alice", "5001", BytesToHex(Utf8ToGbk("c2")), 2}};
  Start(f);
  // Nothing has been queried yet, so the export has no rows but still creates its file, with 0
  // bytes.
  prompter.saveTo = dir / "before.txt";
  form->Controller().Export();
  ASSERT_TRUE(WaitIdle(*app->DataModule()));
  ASSERT_TRUE(std::filesystem::exists(dir / "before.txt"));
  EXPECT_EQ(std::filesystem::file_size(dir / "before.txt"), 0u);

  SelectAlice();
  Click(form->QueryButton());
  prompter.saveTo = dir / "page.txt";
  form->Controller().Export();
  ASSERT_TRUE(WaitIdle(*app->DataModule()));
  // Each message ends with an empty line, and one more line break closes the file.
  EXPECT_EQ(
      zarvelin::test::ReadFileBytes(dir / "page.txt"),
      Utf8ToGbk("发送时间：2026-12-10 08:00:00\r\n发信人：5001\r\n收件人：alice\r\n你好\r\n\r\n"
                "发送时间：2026-12-09 08:00:00\r\n发信人：alice\r\n收件人：5001\r\nc2\r\n\r\n"
                "\r\n"));

  prompter.saveTo.reset(); // cancelled: nothing written
  form->Controller().Export();
  EXPECT_TRUE(WaitIdle(*app->DataModule()));
  // Counts all three exports, as the cancelled one asked for a file name too.
  EXPECT_EQ(prompter.saveAsked, 3);
  EXPECT_TRUE(prompter.errors.empty());
}

TEST_F(MessageBrowser, QueryOptionShowsTheFirstPageInAPicture) {
  StartServer();
  TMorvaneOptions options = Options();
  // With this option the start-up itself selects the user's messages; the test never presses the
  // query button.
  options.QueryLogin = "alice";
  app = StartAsAlice(options);
  form = app->MainForm();
  // The first page is full at 20 rows, which shows that the query's answer has arrived.
  ASSERT_TRUE(PumpUntil([&] { return form->MessageView()->topLevelItemCount() == 20; }));
  ASSERT_TRUE(WaitIdle(*app->DataModule()));
  EXPECT_EQ(Column(form->Users(), 0), (std::vector<std::string>{"alice", "bob"}));
  EXPECT_EQ(form->PageLabel()->text().toStdString(), "当前第1/3页");
  EXPECT_EQ(form->windowTitle().toStdString(), "Velmaro管理器");
  EXPECT_EQ(form->size(), QSize(692, 373));
  const QPixmap picture = form->grab();
  ASSERT_FALSE(picture.isNull());
  // Qt takes the picture format from the file's suffix.
  EXPECT_TRUE(picture.save(QString::fromStdString((dir / "main.png").string())));
  EXPECT_GT(std::filesystem::file_size(dir / "main.png"), 0u);
}

} // namespace
} // namespace zarvelin::morvane::test
