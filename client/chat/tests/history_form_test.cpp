// The message manager window on the offscreen platform.
#include "client/chat/history_form.h"

#include "archive_support.h"
#include "shared/storage/client_database.h"
#include "tests/support/write_lock.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QTableWidget>
#include <QTextEdit>
#include <QTreeWidget>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

using namespace zarvelin;
using namespace zarvelin::archive_test;

namespace {

// The window and the expected export text are both built from this setup, so the names in the two
// agree. The group order here is the tree's order, and SelectUserId makes the window open on Bob's
// conversation; the tree and page checks below depend on both.
ArchiveViewerSetup FormSetup() {
  ArchiveViewerSetup s;
  TGroupItem friends;
  friends.GroupId = kDefaultGroupId;
  friends.GroupName = "我的好友";
  TGroupItem colleagues;
  colleagues.GroupId = 10;
  colleagues.GroupName = "同事";
  s.Groups = {friends, colleagues};
  ContactCopy bob;
  bob.User.UserId = kBob;
  bob.User.NickName = "老王";
  bob.User.GroupId = kDefaultGroupId;
  ContactCopy carol;
  carol.User.UserId = kCarol;
  carol.User.NickName = "Carol";
  carol.User.GroupId = 10;
  s.Contacts = {bob, carol};
  s.SelectUserId = kBob;
  s.OwnUserId = kOwn;
  s.OwnNickName = "小明";
  return s;
}

// Turns the event loop until the manager's steps have answered.
void Settled(THistroyForm *form) {
  // The wait ends as soon as the viewer has no step outstanding; 30 seconds is the upper bound. A
  // timeout counts as a failure, but the test goes on.
  EXPECT_TRUE(
      test::PumpQtUntil([form] { return !form->Viewer().Waiting(); }, std::chrono::seconds(30)));
}

std::string FileBytes(const std::filesystem::path &path) {
  // Binary mode keeps carriage returns as they are, which the byte comparisons depend on. A file
  // that can't be opened gives an empty string.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(HistroyForm, BrowsesSearchesExportsAndDeletes) {
  ArchiveFixture f;
  const auto t0 = LocalTime(2024, 6, 14, 8, 0, 0);
  // Odd numbers go from the own user to Bob, even ones back, one minute apart from 08:00. At 20
  // rows a page, 41 messages make pages of 20, 20 and 1, so row r of page p holds message 20 * (p
  // - 1) + r + 1. Message 23, sent at 08:23, is therefore row 2 of page 2.
  for (int i = 1; i <= 41; ++i) {
    const bool mine = i % 2 == 1;
    Archive2(f.Archive, mine ? kOwn : kBob, mine ? kBob : kOwn,
             (mine ? "你好 " : "hello ") + std::to_string(i), t0 + std::chrono::minutes(i));
  }
  Archive2(f.Archive, kCarol, kOwn, "见面再说", t0);

  const auto exportPath = f.Folder.Path() / "exported.txt";
  std::vector<std::int32_t> userInfo;
  std::vector<QString> errors;
  std::vector<QString> rendered;
  // The hooks stand in for the dialogs and record their calls in locals captured by reference, so
  // those locals have to outlive the window.
  MessageManagerHooks hooks;
  hooks.ChooseExportPath = [&](QWidget *) { return QString::fromStdString(exportPath.string()); };
  hooks.ShowError = [&](QWidget *, const QString &text) { errors.push_back(text); };
  hooks.ShowUserInfo = [&](std::int32_t id) { userInfo.push_back(id); };
  // The raw text is noted before it is escaped and wrapped in a paragraph, so a check can tell
  // what the window handed over from what the pane shows.
  hooks.TextToHtml = [&](const QString &text) {
    rendered.push_back(text);
    return QStringLiteral("<p>") + text.toHtmlEscaped() + QStringLiteral("</p>");
  };

  THistroyForm *form = OpenMessageManager(f.Archive, FormSetup(), hooks, 28);
  ASSERT_NE(form, nullptr);
  Settled(form);
  EXPECT_EQ(OpenedMessageManager(), form);
  EXPECT_TRUE(form->isVisible());
  EXPECT_EQ(form->windowTitle(), QStringLiteral("消息管理器"));

  // The tree: the groups in order, Bob selected under the default group.
  ASSERT_EQ(form->Tree()->topLevelItemCount(), 2);
  EXPECT_EQ(form->Tree()->topLevelItem(0)->text(0), QStringLiteral("我的好友"));
  EXPECT_TRUE(form->Tree()->topLevelItem(0)->isExpanded());
  ASSERT_NE(form->Tree()->currentItem(), nullptr);
  EXPECT_EQ(form->Tree()->currentItem()->text(0), QStringLiteral("老王"));
  // One entry for everyone at index 0, then the two contacts; the search below relies on that
  // index.
  EXPECT_EQ(form->ContactBox()->count(), 3);
  EXPECT_EQ(form->ContactBox()->itemText(0), QStringLiteral("全部"));
  EXPECT_EQ(form->RangeBox()->currentText(), QStringLiteral("一个星期内"));

  // Opened on the last page of the conversation.
  EXPECT_EQ(form->PageLabel()->text(), QStringLiteral("当前第3/3页"));
  // Column 1 is the sender, 2 the receiver and 3 the text. The last page holds message 41 alone,
  // and a cell past the last message has no item at all, so emptiness is tested with nullptr.
  ASSERT_NE(form->Grid()->item(0, 3), nullptr);
  EXPECT_EQ(form->Grid()->item(0, 3)->text(), QStringLiteral("你好 41"));
  EXPECT_EQ(form->Grid()->item(1, 0), nullptr);
  EXPECT_TRUE(form->FirstButton()->isEnabled());
  EXPECT_FALSE(form->NextButton()->isEnabled());

  form->FirstButton()->click();
  Settled(form);
  EXPECT_EQ(form->PageLabel()->text(), QStringLiteral("当前第1/3页"));
  EXPECT_EQ(form->Grid()->item(19, 3)->text(), QStringLiteral("hello 20"));
  EXPECT_EQ(form->Grid()->item(1, 1)->text(), QStringLiteral("老王"));
  EXPECT_EQ(form->Grid()->item(1, 2)->text(), QStringLiteral("小明"));
  EXPECT_FALSE(form->PriorButton()->isEnabled());
  EXPECT_TRUE(form->LastButton()->isEnabled());
  form->NextButton()->click();
  Settled(form);
  EXPECT_EQ(form->PageLabel()->text(), QStringLiteral("当前第2/3页"));

  // Selecting a row fills the detail pane in the sender's font.
  form->Grid()->setCurrentCell(2, 0);
  EXPECT_EQ(form->Memo()->toPlainText(), QStringLiteral("你好 23"));
  ASSERT_FALSE(rendered.empty());
  EXPECT_EQ(rendered.back(), QStringLiteral("你好 23"));
  EXPECT_EQ(form->SendTimeLabel()->text(), QStringLiteral("发送时间：2024-06-14 08:23:00"));
  EXPECT_EQ(form->SenderLabel()->text(), QStringLiteral("发信人：小明"));
  EXPECT_EQ(form->ReceiverLabel()->text(), QStringLiteral("接收人：老王"));
  EXPECT_TRUE(form->Memo()->document()->defaultFont().italic());
  EXPECT_EQ(form->Memo()->document()->defaultFont().pointSize(), 10);

  // The enabled states are worked out in this call from the current selection, so the actions are
  // read after it.
  form->PreparePopupMenus();
  for (QAction *a : form->GridMenu()->actions()) {
    EXPECT_TRUE(a->isEnabled()) << a->text().toStdString();
  }
  const auto treeActions = form->TreeMenu()->actions();
  ASSERT_EQ(treeActions.size(), 3);
  EXPECT_TRUE(treeActions[0]->isEnabled()); // a message row is selected
  EXPECT_TRUE(treeActions[2]->isEnabled()); // a contact node is selected
  form->ViewContact();
  EXPECT_EQ(userInfo, (std::vector<std::int32_t>{kBob}));

  // A picture of the window, for a look by eye when asked for.
  QCoreApplication::processEvents();
  const QPixmap shot = form->grab();
  EXPECT_FALSE(shot.isNull());
  if (const char *dir = std::getenv("ZARVELIN_SCREENSHOT_DIR")) {
    shot.save(QString::fromLocal8Bit(dir) + QStringLiteral("/history_form.png"));
  }

  // Export: the dialog's file, GBK text.
  {
    // The inner scope closes this stream before the export opens the same path.
    std::ofstream old(exportPath);
    old << "old content that is replaced";
  }
  form->ExportMessages();
  EXPECT_TRUE(form->Viewer().Exporting());
  Settled(form);
  EXPECT_TRUE(errors.empty());
  std::ostringstream expected;
  ArchiveReader reader = f.Reader();
  // The expected bytes come from the same writer, run here over a separate reader with the same
  // names. The fixed prefix below pins the format itself.
  ASSERT_TRUE(WriteArchiveExport(reader, reader.OpenConversation(kOwn, kBob),
                                 ArchiveNames(FormSetup()), expected)
                  .Ok);
  EXPECT_EQ(FileBytes(exportPath), expected.str());
  // The 34 bytes are 20 for the time and its space, 4 for the two-character name in GBK, 2 for the
  // line end, 4 + 2 for the text and its number, and 2 for the second line end.
  EXPECT_EQ(FileBytes(exportPath).substr(0, 34),
            "2024-06-14 08:01:00 \xD0\xA1\xC3\xF7\r\n\xC4\xE3\xBA\xC3 1\r\n");

  // Search everyone's messages of the last week for a keyword.
  form->ContactBox()->setCurrentIndex(0);
  form->KeywordEdit()->setText(QStringLiteral("见面"));
  // The range box is still at one week, and Bob's conversation is the open one, so a hit from
  // Carol shows that the search reaches beyond it.
  form->SearchButton()->click();
  Settled(form);
  EXPECT_EQ(form->PageLabel()->text(), QStringLiteral("当前第1/1页"));
  EXPECT_EQ(form->Grid()->item(0, 3)->text(), QStringLiteral("见面再说"));
  EXPECT_EQ(form->Grid()->item(1, 3), nullptr);

  // Deleting the found rows leaves the archive; the grid is empty.
  form->DeleteMessages();
  Settled(form);
  EXPECT_EQ(form->PageLabel()->text(), QStringLiteral("当前第0/0页"));
  EXPECT_EQ(form->Grid()->item(0, 3), nullptr);
  // All 42 rows, 41 with Bob and one from Carol, are still stored: the deletion emptied the result
  // in the window, and Carol's message shows up again below.
  EXPECT_EQ(f.Count("SELECT COUNT(*) FROM Messages"), 42);

  // A click on Carol opens her conversation.
  QTreeWidgetItem *carol = form->Tree()->topLevelItem(1)->child(0);
  ASSERT_NE(carol, nullptr);
  emit form->Tree()->itemClicked(carol, 0);
  Settled(form);
  EXPECT_EQ(form->Grid()->item(0, 3)->text(), QStringLiteral("见面再说"));

  // A second manager replaces the first; a failed export shows an error box;
  // closing frees the manager.
  QPointer<THistroyForm> first = form;
  // The QPointer above turns null when its window is deleted, while the raw pointer form dangles
  // once the second manager is open.
  hooks.ShowError = [&](QWidget *, const QString &text) { errors.push_back(text); };
  hooks.ChooseExportPath = [&](QWidget *) {
    return QString::fromStdString((f.Folder.Path() / "no" / "such" / "x.txt").string());
  };
  THistroyForm *second = OpenMessageManager(f.Archive, FormSetup(), hooks);
  EXPECT_TRUE(first.isNull());
  Settled(second);
  second->ExportMessages();
  Settled(second);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].contains(QStringLiteral("x.txt")));

  QPointer<THistroyForm> last = second;
  CloseMessageManager();
  EXPECT_TRUE(last.isNull());
  EXPECT_EQ(OpenedMessageManager(), nullptr);
  CloseMessageManager(); // nothing open: nothing happens
}

// Under another program's write lock the search and the export wait on the
// worker: the window shows the wait, the search button is off, the rest of
// the window goes on; after the release the results show. A manager closed
// before its answers gets none.
TEST(HistroyForm, SearchAndExportShowTheirWaitsUnderALock) {
  ArchiveFixture f;
  for (int i = 0; i < 3; ++i) {
    Archive2(f.Archive, kBob, kOwn, "row " + std::to_string(i), f.Now);
  }
  const auto exportPath = f.Folder.Path() / "waiting.txt";
  MessageManagerHooks hooks;
  hooks.ChooseExportPath = [&](QWidget *) { return QString::fromStdString(exportPath.string()); };
  THistroyForm *form = OpenMessageManager(f.Archive, FormSetup(), hooks);
  Settled(form);
  ASSERT_FALSE(form->WaitLabel()->isVisible());

  // Taken after the window has settled, so the opening read isn't held up and it is the search and
  // the export below that wait.
  auto lock = std::make_unique<test::WriteLockHolder>(ClientDatabaseFile(f.Folder.Path()));
  form->ContactBox()->setCurrentIndex(0);
  form->RangeBox()->setCurrentIndex(4);
  form->KeywordEdit()->setText(QStringLiteral("row"));
  form->SearchButton()->click();
  form->ExportMessages();
  EXPECT_TRUE(form->WaitLabel()->isVisible());
  EXPECT_EQ(form->WaitLabel()->text(), QStringLiteral("正在查找…  正在导出…"));
  EXPECT_FALSE(form->SearchButton()->isEnabled());
  EXPECT_FALSE(form->LastButton()->isEnabled());
  form->PreparePopupMenus();
  EXPECT_FALSE(form->GridMenu()->actions()[1]->isEnabled()); // export
  EXPECT_TRUE(form->GridMenu()->actions()[0]->isEnabled());  // delete
  // The other controls answer meanwhile.
  form->KeywordEdit()->setText(QStringLiteral("other"));
  QCoreApplication::processEvents();
  EXPECT_TRUE(form->Viewer().Searching());

  // The assignment to lock further down builds the new holder before it destroys this one, so this
  // release has to come first or the two would contend for the same file.
  lock->Release();
  Settled(form);
  EXPECT_FALSE(form->WaitLabel()->isVisible());
  EXPECT_TRUE(form->SearchButton()->isEnabled());
  EXPECT_EQ(form->PageLabel()->text(), QStringLiteral("当前第1/1页"));
  // The search took its word at the click: the box has read "other" since then, yet the three rows
  // found are those for "row".
  EXPECT_EQ(form->Grid()->item(2, 3)->text(), QStringLiteral("row 2"));
  const std::string exported = FileBytes(exportPath);
  // Each of the three messages accounts for four line feeds, 12 in all. The file is printed when
  // the count is off.
  EXPECT_EQ(std::count(exported.begin(), exported.end(), '\n'), 3 * 4) << exported;

  // Closed while its search waits: the answer finds no window.
  lock = std::make_unique<test::WriteLockHolder>(ClientDatabaseFile(f.Folder.Path()));
  form->SearchButton()->click();
  QPointer<THistroyForm> closed = form;
  CloseMessageManager();
  EXPECT_TRUE(closed.isNull());
  lock->Release();
  // The window is gone, so Settled has nothing to ask. The archive itself is waited for, and the
  // event loop pass after it would deliver a late answer.
  Settle(f.Archive);
  QCoreApplication::processEvents();
  EXPECT_EQ(OpenedMessageManager(), nullptr);
}

TEST(HistroyForm, NothingSelectedLeavesTheGridClosed) {
  ArchiveFixture f;
  Archive2(f.Archive, kBob, kOwn, "hi", f.Now);
  ArchiveViewerSetup setup = FormSetup();
  setup.SelectUserId = 0;
  MessageManagerHooks hooks;
  bool asked = false;
  // The flag shows whether the hook ran; the empty optional gives no path.
  hooks.ChooseExportPath = [&](QWidget *) {
    asked = true;
    return std::optional<QString>();
  };
  THistroyForm form(f.Archive, setup, hooks);
  EXPECT_EQ(form.PageLabel()->text(), QString());
  EXPECT_FALSE(form.FirstButton()->isEnabled());
  form.ExportMessages(); // nothing open: no dialog
  EXPECT_FALSE(asked);
  form.PreparePopupMenus();
  // Delete is off with nothing open, and the contact entry is off with no contact node selected.
  EXPECT_FALSE(form.GridMenu()->actions()[0]->isEnabled());
  EXPECT_FALSE(form.TreeMenu()->actions()[2]->isEnabled());
  // A group node does nothing.
  emit form.Tree()->itemClicked(form.Tree()->topLevelItem(0), 0);
  EXPECT_FALSE(form.Viewer().IsOpen());
}

TEST(HistroyForm, TreeRowsFollowTheContactTreesPictureSize) {
  ArchiveFixture f;
  THistroyForm form(f.Archive, FormSetup(), {}, 20);
  form.show();
  QTreeWidgetItem *group = form.Tree()->topLevelItem(0);
  ASSERT_NE(group, nullptr);
  EXPECT_EQ(form.Tree()->visualItemRect(group).height(), 20);
  // The height given to the constructor can be changed on an open window; the event loop pass lets
  // the rows be laid out again before they are measured.
  form.SetTreeNodeHeight(28);
  QCoreApplication::processEvents();
  EXPECT_EQ(form.Tree()->visualItemRect(group).height(), 28);
}

} // namespace
