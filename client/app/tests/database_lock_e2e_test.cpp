// A whole client while another program holds data/Client.db's write lock:
// every step that stores or reads returns at once, the UI thread goes on
// (a call posted after each step runs before the lock is let go), and once
// the lock is free the rows are there and the windows show the answers.
#include "client/app/tests/chat_clients_rig.h"

#include "client/chat/chat_message_logic.h"
#include "client/chat/history_form.h"
#include "client/session/contact_cache.h"
#include "client/session/forms/settings_form.h"
#include "client/session/quick_replies.h"
#include "shared/base/manual_ui_dispatcher.h"
#include "shared/storage/client_database.h"
#include "shared/storage/database_worker.h"
#include "tests/support/write_lock.h"

#include <QAction>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTableWidget>

#include <fstream>

#include <gtest/gtest.h>

using namespace zarvelin;
using namespace zarvelin::test;

namespace {

std::int64_t Count(const std::filesystem::path &appDir, const char *sql,
                   std::initializer_list<std::int32_t> values) {
  Database db(ClientDatabaseFile(appDir));
  Statement st = db.Prepare(sql);
  int index = 0;
  for (std::int32_t v : values) {
    st.Bind(++index, v);
  }
  st.Step();
  return st.ColumnInt64(0);
}

QStringList MenuTexts(QMenu *menu) {
  QStringList texts;
  for (QAction *action : menu->actions()) {
    if (!action->isSeparator()) {
      texts << action->text();
    }
  }
  return texts;
}

// A call posted to the UI thread now runs while the lock is still held.
bool UiThreadAnswers(ChatTestClient &c) {
  bool ran = false;
  c.client->Ui().Post([&ran] { ran = true; });
  return PumpUntil([&ran] { return ran; });
}

} // namespace

TEST(DatabaseLockE2E, StepsUnderAnotherProgramsLockReturnAndLandAfterIt) {
  std::string error;
  auto fixture = messaging::LoadFixtureFile(ZARVELIN_DEMO_FIXTURE, &error);
  ASSERT_TRUE(fixture) << error;
  ChatClientGroup group(*fixture);
  ASSERT_TRUE(group.Start({kAlice}));
  ChatTestClient &a = group.Client(kAlice);
  const std::filesystem::path appDir = a.client->AppDir();
  TLocalContactCache &cache = a.client->ContactCache();

  // Three archived messages with bob and one with carol; the message
  // manager is open on bob's conversation before the lock.
  for (const auto &[from, to] : std::vector<std::pair<std::int32_t, std::int32_t>>{
           {kAlice, kBob}, {kBob, kAlice}, {kAlice, kBob}, {kCarol, kAlice}}) {
    TChatMessage m;
    m.SendTime = "2024-05-03 14:05:09";
    m.SenderId = from;
    m.ReceiverId = to;
    m.Members = Members({from, to});
    EncipherChatText(m, "row " + std::to_string(from));
    ASSERT_TRUE(a.chat->Archive()->SaveChatMessage(m));
  }
  ASSERT_EQ(a.RowCount(), 4);
  a.chat->OpenHistory(kBob);
  QPointer<THistroyForm> manager = OpenedMessageManager();
  ASSERT_FALSE(manager.isNull());
  ASSERT_TRUE(PumpUntil([&] { return !manager->Viewer().Waiting(); }));
  ASSERT_EQ(manager->PageLabel()->text(), QStringLiteral("当前第1/1页"));

  WriteLockHolder lock(ClientDatabaseFile(appDir));

  // A list end with three contacts.
  cache.BeginContactList(kAlice);
  std::int32_t position = 0;
  for (std::int32_t id : {kBob, 9001, 9002}) {
    TUserItem item;
    item.UserId = id;
    item.Position = position++;
    item.NickName = "c" + std::to_string(id);
    cache.StoreContactItem(kAlice, item);
  }
  EXPECT_TRUE(cache.ContactListComplete(kAlice));
  EXPECT_TRUE(UiThreadAnswers(a));

  // Opening bob's chat records him as a recent contact.
  TChatingForm *chat = a.Open({kAlice, kBob});
  ASSERT_NE(chat, nullptr);
  cache.TouchRecentContact(kAlice, kBob);
  EXPECT_TRUE(UiThreadAnswers(a));

  // Ten find results and their end.
  TFindUsersList &found = a.Core().ClientUser().FindUsersList;
  found.Clear();
  for (int i = 0; i < 10; ++i) {
    TFindResult r;
    r.UserId = 5000 + i;
    r.LoginName = "found" + std::to_string(i);
    found.AddResult(r);
  }
  found.OpenResults();
  EXPECT_EQ(found.Results().size(), 10u);
  EXPECT_EQ(found.FindByLoginName("found3").UserId, 5003);
  EXPECT_TRUE(UiThreadAnswers(a));

  // A login remembered.
  a.Core().LoginUsers().Remember("alice", "alice123", false, true);
  EXPECT_EQ(a.Core().LoginUsers().Names().front(), "alice");
  EXPECT_TRUE(UiThreadAnswers(a));

  // The first quick-phrase click: the menu says it is reading.
  chat->ToolButton6Click();
  QMenu *menu = chat->ShouCutMenu();
  EXPECT_TRUE(MenuTexts(menu).contains(QString::fromUtf8(kQuickPhrasesReadingText)))
      << MenuTexts(menu).join("|").toStdString();
  EXPECT_TRUE(UiThreadAnswers(a));

  // A window closed before its answer gets nothing.
  TChatingForm *other = a.Open({kAlice, 9001});
  ASSERT_NE(other, nullptr);
  other->ToolButton6Click();
  QPointer<QMenu> otherMenu = other->ShouCutMenu();
  other->close();
  EXPECT_TRUE(UiThreadAnswers(a));

  // The message manager: an export of bob's conversation, its delete and a
  // search of everyone's rows, each waiting behind the lock while the
  // window shows it.
  const std::filesystem::path exportPath = appDir / "exported.txt";
  std::optional<ArchiveExportOutcome> exported;
  ASSERT_TRUE(manager->Viewer().ExportToFile(
      exportPath, [&exported](const ArchiveExportOutcome &o) { exported = o; }));
  EXPECT_EQ(manager->WaitLabel()->text(), QStringLiteral("正在导出…"));
  EXPECT_TRUE(UiThreadAnswers(a));
  manager->DeleteMessages();
  EXPECT_TRUE(manager->Viewer().Deleting());
  EXPECT_TRUE(UiThreadAnswers(a));
  manager->ContactBox()->setCurrentIndex(0);
  manager->RangeBox()->setCurrentIndex(-1);
  manager->SearchButton()->click();
  EXPECT_TRUE(manager->WaitLabel()->text().contains(QStringLiteral("正在查找…")));
  EXPECT_FALSE(manager->SearchButton()->isEnabled());
  EXPECT_TRUE(UiThreadAnswers(a));
  EXPECT_FALSE(exported.has_value());
  EXPECT_EQ(manager->PageLabel()->text(), QStringLiteral("当前第1/1页"));

  // A second manager replaces the first before its answers come; the
  // first's are dropped.
  QPointer<THistroyForm> closedManager = manager;
  a.chat->OpenHistory(kBob);
  EXPECT_TRUE(closedManager.isNull());
  manager = OpenedMessageManager();
  ASSERT_FALSE(manager.isNull());
  EXPECT_TRUE(UiThreadAnswers(a));

  // The settings' reply pages read their rows on the worker.
  TfrmMainZarvelin &mainWindow = a.client->MainWindow();
  mainWindow.OpenSettings(kPageReplies);
  QPointer<TfrmSystem> settings = mainWindow.Settings().Window();
  ASSERT_FALSE(settings.isNull());
  EXPECT_TRUE(settings->Controller().RepliesBusy());
  EXPECT_FALSE(settings->btnCutAdd->isEnabled());
  EXPECT_EQ(settings->memShortcut->placeholderText(), QString::fromUtf8(kReadingText));
  EXPECT_TRUE(UiThreadAnswers(a));
  EXPECT_TRUE(lock.Held());

  lock.Release();
  ASSERT_TRUE(a.client->Worker().WaitIdle(std::chrono::seconds(30)));
  ASSERT_TRUE(PumpUntil(
      [&] { return !MenuTexts(menu).contains(QString::fromUtf8(kQuickPhrasesReadingText)); }));
  QStringList phrases = MenuTexts(menu);
  phrases.removeAll(QString::fromUtf8(kQuickPhraseSettingsText));
  EXPECT_EQ(phrases.size(), 5) << phrases.join("|").toStdString();
  for (const char *text : kDefaultQuickReplies) {
    EXPECT_TRUE(phrases.contains(QString::fromUtf8(text))) << text;
  }
  if (!otherMenu.isNull()) {
    // Closed windows free themselves later; until then the menu stays as it
    // was left.
    EXPECT_TRUE(MenuTexts(otherMenu).contains(QString::fromUtf8(kQuickPhrasesReadingText)));
  }

  EXPECT_EQ(Count(appDir, "SELECT COUNT(*) FROM UserList WHERE Userid = ?1", {kAlice}), 3);
  EXPECT_EQ(Count(appDir, "SELECT COUNT(*) FROM ReceUser WHERE ClientID = ?1 AND userid = ?2",
                  {kAlice, kBob}),
            1);
  EXPECT_EQ(Count(appDir, "SELECT COUNT(*) FROM FindUsers WHERE SearcherID = ?1", {kAlice}), 10);
  EXPECT_EQ(Count(appDir,
                  "SELECT COUNT(*) FROM LoginUsers WHERE UserName = 'alice' AND IsSave = ?1", {1}),
            1);

  // The export, asked before the delete, holds every row of bob's
  // conversation; the delete left carol's row; the closed manager's answers
  // went nowhere, the open one shows what is left.
  ASSERT_TRUE(PumpUntil([&] { return !manager->Viewer().Waiting(); }));
  EXPECT_FALSE(exported.has_value());
  std::ifstream file(exportPath, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(file)), {});
  std::size_t rows = 0;
  for (std::size_t at = text.find("\r\n\r\n\r\n"); at != std::string::npos;
       at = text.find("\r\n\r\n\r\n", at + 1)) {
    ++rows;
  }
  EXPECT_EQ(rows, 3u) << text;
  EXPECT_EQ(a.RowCount(), 1);
  EXPECT_EQ(manager->PageLabel()->text(), QStringLiteral("当前第0/0页"));

  // The reply lists came: the five quick replies.
  ASSERT_TRUE(PumpUntil([&] { return !settings->Controller().RepliesBusy(); }));
  EXPECT_EQ(settings->CBShortcut->count(), 5);
  EXPECT_TRUE(settings->btnCutAdd->isEnabled());
  EXPECT_TRUE(settings->memShortcut->placeholderText().isEmpty());

  // An automatic reply added under a new lock, its window closed before the
  // answer: the row is stored, the closed window hears nothing.
  WriteLockHolder again(ClientDatabaseFile(appDir));
  settings->memReply->setPlainText(QStringLiteral("稍后回复您"));
  settings->btnReAdd->click();
  EXPECT_FALSE(settings->btnReAdd->isEnabled());
  EXPECT_TRUE(UiThreadAnswers(a));
  settings->close();
  again.Release();
  ASSERT_TRUE(a.client->Worker().WaitIdle(std::chrono::seconds(30)));
  QCoreApplication::processEvents();
  EXPECT_EQ(Count(appDir, "SELECT COUNT(*) FROM LeaveWord WHERE UserID = ?1 AND LeWoType = ?2",
                  {kAlice, 2}),
            1);
  CloseMessageManager();
}

// The cached lists read at login reach the tree only while no item of the
// server's list has come.
TEST(DatabaseLockE2E, TheCachedListsAreDroppedOnceTheServersFirstItemCame) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "zv-cache-answer";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  {
    Database db = OpenClientDatabase(dir);
    TLocalContactCache seed(&db);
    seed.BeginContactList(kAlice);
    TUserItem item;
    item.UserId = kBob;
    seed.StoreContactItem(kAlice, item);
    ASSERT_TRUE(seed.ContactListComplete(kAlice));
  }
  ManualUiDispatcher ui;
  DatabaseWorker worker(ui, [dir] { return OpenClientDatabase(dir); });
  for (const bool itemFirst : {false, true}) {
    SCOPED_TRACE(itemFirst ? "a server item first" : "the cache first");
    TLocalContactCache cache(nullptr, {}, &worker);
    TGroupList groups;
    TUserList users;
    cache.ClearContactCache(kAlice, groups, users);
    std::optional<std::size_t> shown;
    cache.ShowCachedLists(kAlice, [&](const std::vector<TGroupItem> &,
                                      const std::vector<TUserItem> &u) { shown = u.size(); });
    ASSERT_TRUE(worker.WaitIdle(std::chrono::seconds(30)));
    if (itemFirst) {
      TUserItem server;
      server.UserId = 9001;
      cache.StoreContactItem(kAlice, server);
    }
    ui.RunPending();
    EXPECT_EQ(shown, itemFirst ? std::nullopt : std::optional<std::size_t>(1));
  }
  std::filesystem::remove_all(dir);
}
