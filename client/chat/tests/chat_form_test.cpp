// Chat windows on the offscreen platform: the registry by member set,
// leaving on close (170), the invitation with its refusals and debounce, the
// close question with running tasks, closing at exit, the bounds in
// client.ini, the panels and the unread list.
#include "client/chat/chat_form.h"
#include "client/chat/chat_form_dialogs.h"
#include "client/chat/chat_form_registry.h"
#include "client/chat/chat_input_edit.h"
#include "client/chat/chat_view.h"
#include "client/chat/tests/chat_form_test_support.h"
#include "client/chat/tests/chat_items.h"
#include "client/chat/tests/recording_sender.h"
#include "client/session/client_ini.h"
#include "client/session/session_model.h"
#include "client/translation/lang_files.h"
#include "client/translation/lang_strings_loader.h"
#include "client/translation/multilanguage.h"
#include "shared/base/app_dir.h"
#include "shared/base/gbk.h"
#include "shared/base/lang_strings.h"
#include "tests/support/chinese_texts.h"
#include "tests/support/temp_dir.h"

#include <QAction>
#include <QApplication>
#include <QBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QToolButton>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

using namespace zarvelin;

using test::RecordingSender;
using zarvelin::testing::Contact;
using zarvelin::testing::Ids;
using zarvelin::testing::kLi;
using zarvelin::testing::kMe;
using zarvelin::testing::kVisitor;
using zarvelin::testing::kWang;
using zarvelin::testing::kZhang;
using zarvelin::testing::ProcessDeferredDeletes;
using zarvelin::testing::ProcessEventRounds;
using zarvelin::testing::ScriptedDialogs;
using zarvelin::testing::Set;

namespace {

// A running session or transfer of a chat window, in one of the session
// registries; it leaves the registry when it ends.
class FakeTask final : public TEndableSession, public TChatFormTask {
public:
  FakeTask(ThreadSafeRegistry<TEndableSession> &registry, const TChatingForm *form)
      : registry_(registry), form_(form) {
    registry_.Add(this);
  }
  ~FakeTask() override { registry_.Remove(this); }
  void EndSession() override {
    Ended = true;
    registry_.Remove(this);
  }
  const TChatingForm *OwnerChatForm() const override { return form_; }
  bool Ended = false;

private:
  ThreadSafeRegistry<TEndableSession> &registry_;
  const TChatingForm *form_;
};

class RecordingMedia final : public TChatFormMedia {
public:
  void StartVideo(TChatingForm &, const TChatPeer &peer, bool largeChunks) override {
    Calls.push_back("video " + std::to_string(peer.UserId) + " " + peer.Name +
                    (largeChunks ? " large" : " small"));
  }
  void SendFile(TChatingForm &, const TChatPeer &peer, const std::filesystem::path &file,
                bool) override {
    Calls.push_back("file " + std::to_string(peer.UserId) + " " + file.string());
  }
  std::vector<std::string> Calls;
};

class ChatFormTest : public ::testing::Test {
protected:
  ChatFormTest() : user(dir.path(), nullptr), clock(50'000) {}

  void SetUp() override {
    InitClientGlobals(globals, dir.path());
    globals.IsOnline = true;
    user.UserID = kMe;
    user.Nickname = "我自己";
    user.LoginName = "me";
    TUserItem zhang = Contact(kZhang, "张三", "联机");
    zhang.Signature = "今天天气很好";
    zhang.HasVideo = true;
    zhang.Mobile = "13800000000";
    zhang.Email = "zhang@example.com";
    zhang.RegisterTime = "2008-5-12";
    user.UserList.PutItem(zhang);
    user.UserList.PutItem(Contact(kLi, "李四", "联机"));
    user.UserList.PutItem(Contact(kWang, "王五", "断开"));

    services.Globals = &globals;
    services.User = &user;
    services.Sender = &sender;
    services.Dialogs = &dialogs;
    services.Media = &media;
    services.TickClock = &clock;
    services.Timers = &clock;
    services.SetTrayBlinking = [this](bool on) { tray.push_back(on); };
    services.FindVisitor = [](std::int32_t id) -> std::optional<TChatVisitor> {
      if (id != kVisitor) {
        return std::nullopt;
      }
      TChatVisitor v;
      // As the contact tree names a visitor who gave no name.
      v.DisplayName = LangStringOr("kehu", "客户") + "1000123";
      v.Record.VisitorId = kVisitor;
      v.Record.Ip = "192.0.2.7";
      v.Record.Visits = 4;
      v.Record.PageUrl = "http://example.com/products/list.html";
      v.Record.LastVisit = "2024-3-9 10:00:00";
      v.Country = "中国";
      v.Area = "上海";
      return v;
    };
    services.SendTransferNote = [this](TChatingForm &, std::int32_t id, const std::string &name) {
      notes.push_back(std::to_string(id) + " " + name);
    };
  }

  void TearDown() override {
    for (TClosableWindow *w : globals.ChatForms.Snapshot()) {
      w->CloseWindow();
    }
    ProcessDeferredDeletes();
  }

  test::TempDir dir;
  ClientGlobals globals;
  TClientUser user;
  ManualClock clock;
  RecordingSender sender;
  ScriptedDialogs dialogs;
  RecordingMedia media;
  TChatFormServices services;
  std::vector<bool> tray;
  std::vector<std::string> notes;
};

TEST_F(ChatFormTest, LookupByMemberSet) {
  TChatingForm *ab = FindOrCreateChatForm(services, Set({kMe, kZhang}));
  ASSERT_NE(ab, nullptr);
  EXPECT_FALSE(ab->isVisible()); // created hidden
  EXPECT_EQ(FindOrCreateChatForm(services, Set({kZhang, kMe})), ab);
  TChatingForm *abc = FindOrCreateChatForm(services, Set({kMe, kZhang, kLi}));
  ASSERT_NE(abc, nullptr);
  EXPECT_NE(abc, ab);
  EXPECT_EQ(FindOrCreateChatForm(services, Set({kLi, kMe, kZhang})), abc);
  EXPECT_EQ(FindChatForm(services, Set({kZhang, kMe})), ab);
  EXPECT_EQ(globals.ChatForms.Count(), 2u);

  TChatMembers tooMany = Set({kMe, kZhang});
  tooMany.Count = 31;
  for (const TChatMembers &bad :
       {Set({kZhang, kLi}), Set({kMe}), Set({kMe, kZhang, kZhang}), tooMany, TChatMembers{}}) {
    EXPECT_EQ(FindOrCreateChatForm(services, bad), nullptr);
  }
  EXPECT_EQ(globals.ChatForms.Count(), 2u);
}

TEST_F(ChatFormTest, ClosingAThreeMemberWindowLeavesTheConversation) {
  TChatingForm *form = FindOrCreateChatForm(services, Set({kZhang, kMe, kLi}));
  ASSERT_NE(form, nullptr);
  form->close();
  ProcessDeferredDeletes();
  EXPECT_TRUE(globals.ChatForms.Empty());
  ASSERT_EQ(sender.Packets.size(), 1u);
  EXPECT_EQ(sender.Packets[0],
            BuildGroupChatChangePacket(kMe, Set({kZhang, kMe, kLi}), Set({kZhang, kLi})));
  ASSERT_EQ(sender.Packets[0].size(), 261u);

  TChatingForm *two = FindOrCreateChatForm(services, Set({kMe, kZhang}));
  two->show();
  two->close();
  ProcessDeferredDeletes();
  EXPECT_TRUE(globals.ChatForms.Empty());
  EXPECT_EQ(sender.Packets.size(), 1u); // a two-member window sends nothing
}

TEST_F(ChatFormTest, InvitationRefusals) {
  TChatingForm *form = FindOrCreateChatForm(services, Set({kMe, kZhang}));
  globals.IsOnline = false;
  form->btnAddClick();
  globals.IsOnline = true;
  clock.Advance(1000);
  {
    FakeTask voice(globals.AudioSessions, form);
    FakeTask file(globals.FileTransfers, form);
    form->btnAddClick();
    clock.Advance(1000);
  }
  {
    FakeTask screen(globals.ScreenSessions, form);
    FakeTask video(globals.VideoSessions, form);
    FakeTask othersFile(globals.FileTransfers, nullptr); // another window's
    form->btnAddClick();
  }
  EXPECT_EQ(dialogs.Messages,
            (std::vector<std::string>{kInviteOfflineText, kInviteFileText, kInviteVideoText}));
  EXPECT_EQ(dialogs.Picks, 0);
  EXPECT_TRUE(sender.Packets.empty());
  EXPECT_EQ(Ids(form->Members()), (std::vector<std::int32_t>{kMe, kZhang}));
}

TEST_F(ChatFormTest, InvitationAppendsSendsAndListsTheMembers) {
  TChatingForm *form = FindOrCreateChatForm(services, Set({kMe, kZhang}));
  dialogs.Pick = std::vector<TContactChoice>{{kLi, "李四"}, {kWang, "王五"}};
  form->btnAddClick();
  EXPECT_FALSE(dialogs.LastHandOver);
  EXPECT_EQ(dialogs.LastOffered.size(), 3u); // the contacts, never the user
  const TChatMembers now = Set({kMe, kZhang, kWang, kLi});
  EXPECT_EQ(Ids(form->Members()), Ids(now));
  ASSERT_EQ(sender.Packets.size(), 1u);
  EXPECT_EQ(sender.Packets[0], BuildGroupChatChangePacket(kMe, Set({kMe, kZhang}), now));
  // The window now lists the three contacts and hides the peer's line.
  ASSERT_EQ(form->MemberList()->count(), 3);
  EXPECT_EQ(form->MemberList()->item(0)->text(), "张三");
  EXPECT_NE(form->FindMemberNode(kLi), nullptr);
  EXPECT_EQ(form->FindMemberNode(kMe), nullptr);
  EXPECT_TRUE(form->PTOPLabel()->isHidden());
  EXPECT_FALSE(form->RooMListPanel()->isHidden());
  EXPECT_EQ(FindChatForm(services, now), form);
}

TEST_F(ChatFormTest, InvitationDebounceCancelAndFullSet) {
  TChatingForm *form = FindOrCreateChatForm(services, Set({kMe, kZhang}));
  form->btnAddClick(); // cancelled: nothing changes
  EXPECT_EQ(dialogs.Picks, 1);
  EXPECT_TRUE(sender.Packets.empty());
  EXPECT_EQ(Ids(form->Members()), (std::vector<std::int32_t>{kMe, kZhang}));

  dialogs.Pick = std::vector<TContactChoice>{{kLi, "李四"}};
  clock.Advance(999);
  form->btnAddClick(); // within a second of the last accepted click
  EXPECT_EQ(dialogs.Picks, 1);
  clock.Advance(1);
  form->btnAddClick();
  EXPECT_EQ(dialogs.Picks, 2);
  EXPECT_EQ(sender.Packets.size(), 1u);

  std::vector<std::int32_t> ids{kMe};
  for (int i = 1; i < 30; ++i) {
    ids.push_back(2000 + i);
  }
  TChatingForm *full = FindOrCreateChatForm(services, *MakeChatMembers(ids));
  dialogs.Pick = std::vector<TContactChoice>{{kLi, "李四"}};
  full->btnAddClick();
  EXPECT_EQ(full->Members().Count, 30);
  EXPECT_EQ(sender.Packets.size(), 1u); // nothing appended, nothing sent
}

TEST_F(ChatFormTest, VisitorWindowInvitationHandsOver) {
  TChatingForm *form = FindOrCreateChatForm(services, Set({kVisitor, kMe}));
  form->SetWebChat(true);
  dialogs.Pick = std::vector<TContactChoice>{{kLi, "李四"}};
  globals.IsOnline = false; // the hand-over does not ask about the link
  form->btnAddClick();
  EXPECT_TRUE(dialogs.LastHandOver);
  EXPECT_EQ(notes, (std::vector<std::string>{"1003 李四"}));
  EXPECT_TRUE(sender.Packets.empty());
  EXPECT_EQ(form->Members().Count, 2);
}

TEST_F(ChatFormTest, CloseQuestionWithTwoRunningTasks) {
  TChatingForm *form = FindOrCreateChatForm(services, Set({kMe, kZhang, kLi}));
  form->show();
  FakeTask file(globals.FileTransfers, form);
  FakeTask video(globals.VideoSessions, form);
  FakeTask other(globals.AudioSessions, nullptr);

  dialogs.AnswerOk = false;
  EXPECT_FALSE(form->close());
  ProcessDeferredDeletes();
  ASSERT_EQ(dialogs.Questions,
            (std::vector<std::string>{"提示:有 2 个任务在本窗口还未结束，确定要关闭吗！"}));
  EXPECT_TRUE(globals.ChatForms.Contains(form));
  EXPECT_FALSE(file.Ended);
  EXPECT_FALSE(video.Ended);
  EXPECT_TRUE(sender.Packets.empty());

  dialogs.AnswerOk = true;
  EXPECT_TRUE(form->close());
  ProcessDeferredDeletes();
  EXPECT_EQ(dialogs.Questions.size(), 2u);
  EXPECT_TRUE(file.Ended);
  EXPECT_TRUE(video.Ended);
  EXPECT_FALSE(other.Ended);
  EXPECT_TRUE(globals.ChatForms.Empty());
  EXPECT_EQ(sender.Packets.size(), 1u);
}

TEST_F(ChatFormTest, ExitClosesEveryWindowWithoutAsking) {
  TChatingForm *a = FindOrCreateChatForm(services, Set({kMe, kZhang}));
  TChatingForm *abc = FindOrCreateChatForm(services, Set({kMe, kZhang, kLi}));
  FindOrCreateChatForm(services, Set({kMe, kLi}))->show();
  FakeTask task(globals.ScreenSessions, abc);
  a->show();
  AddUnreadChatForm(services, abc);
  FreeAllSessions(globals, [] { ProcessDeferredDeletes(); });
  EXPECT_TRUE(globals.ChatForms.Empty());
  EXPECT_TRUE(globals.UnreadChatForms.Empty());
  EXPECT_TRUE(dialogs.Questions.empty());
  EXPECT_TRUE(task.Ended);
  ASSERT_EQ(sender.Packets.size(), 1u);
  EXPECT_EQ(sender.Packets[0],
            BuildGroupChatChangePacket(kMe, Set({kMe, kZhang, kLi}), Set({kZhang, kLi})));
}

// The session's end while the close question runs its own event loop: the
// window closes once (one 170), without asking, the question goes, and the
// window is freed only after the question has returned.
TEST_F(ChatFormTest, ExitWhileTheCloseQuestionIsOpenClosesTheWindowOnce) {
  services.Dialogs = nullptr; // the window's own Qt dialogs
  QPointer<TChatingForm> form = FindOrCreateChatForm(services, Set({kMe, kZhang, kLi}));
  form->show();
  FakeTask file(globals.FileTransfers, form);

  bool questionOpen = false;
  bool stillThereAfterExit = false;
  QTimer::singleShot(0, [&] {
    auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
    questionOpen = box != nullptr && box->parentWidget() == form.data();
    FreeAllSessions(globals, {});
    stillThereAfterExit = !form.isNull() && !form->isVisible();
  });
  // The user's close waited on the question; the session's end closed it.
  EXPECT_FALSE(form->close());
  EXPECT_TRUE(questionOpen);
  EXPECT_TRUE(stillThereAfterExit) << "hidden, not freed under the question";
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
  EXPECT_TRUE(file.Ended);
  ASSERT_FALSE(form.isNull());
  EXPECT_TRUE(form->IsClosing());
  EXPECT_EQ(form->OpenModalBoxes(), 0);
  ProcessDeferredDeletes();
  EXPECT_TRUE(form.isNull());
  EXPECT_TRUE(globals.ChatForms.Empty());
  ASSERT_EQ(sender.Packets.size(), 1u);
  EXPECT_EQ(sender.Packets[0],
            BuildGroupChatChangePacket(kMe, Set({kMe, kZhang, kLi}), Set({kZhang, kLi})));
}

TEST_F(ChatFormTest, WindowBoundsInClientIni) {
  const std::filesystem::path appDir = globals.Folders.Program;
  // A resize is saved once it has settled: events handled, then a quiet
  // second on the window's clock.
  auto SettleResize = [this] {
    ProcessEventRounds();
    clock.Advance(1000);
  };
  ASSERT_TRUE(WriteChatFormBounds(appDir, "me", QRect(120, 80, 560, 420)));
  TChatingForm *form = FindOrCreateChatForm(services, Set({kMe, kZhang}));
  form->show();
  EXPECT_EQ(form->pos(), QPoint(120, 80));
  EXPECT_EQ(form->size(), QSize(560, 420));
  form->resize(580, 430);
  SettleResize();
  EXPECT_EQ(ReadChatFormBounds(appDir, "me"), QRect(120, 80, 580, 430));

  // Too large for the screen: never saved.
  const QSize screen = form->screen()->geometry().size();
  form->resize(screen.width() - 100, 430);
  SettleResize();
  EXPECT_EQ(ReadChatFormBounds(appDir, "me"), QRect(120, 80, 580, 430));
  form->resize(580, 430);
  SettleResize();

  // Moved to the left edge: not saved on close.
  form->move(0, 90);
  SettleResize();
  form->close();
  ProcessDeferredDeletes();
  EXPECT_EQ(ReadChatFormBounds(appDir, "me"), QRect(120, 80, 580, 430));

  TChatingForm *again = FindOrCreateChatForm(services, Set({kMe, kLi}));
  again->show();
  again->move(30, 40);
  SettleResize();
  again->close();
  ProcessDeferredDeletes();
  EXPECT_EQ(ReadChatFormBounds(appDir, "me"), QRect(30, 40, 580, 430));
}

TEST_F(ChatFormTest, FiftyResizesWriteClientIniOnce) {
  const std::filesystem::path ini = globals.Folders.Program / kClientIniPath;
  TChatingForm *form = FindOrCreateChatForm(services, Set({kMe, kZhang}));
  form->show();
  ProcessEventRounds();
  std::filesystem::remove(ini);
  for (int i = 0; i < 50; ++i) {
    form->resize(560 + i, 420 + i);
    ProcessEventRounds();
    clock.Advance(20); // a drag: the resizes come close together
  }
  EXPECT_FALSE(std::filesystem::exists(ini)); // not while the drag goes on
  clock.Advance(1000);
  ASSERT_TRUE(std::filesystem::exists(ini));
  EXPECT_EQ(ReadChatFormBounds(globals.Folders.Program, "me").size(), QSize(609, 469));
  // Written once: nothing more comes after the save.
  std::filesystem::remove(ini);
  clock.Advance(5000);
  ProcessEventRounds();
  EXPECT_FALSE(std::filesystem::exists(ini));
}

TEST_F(ChatFormTest, PeerTextsShowAsTheyAre) {
  struct Case {
    std::int32_t id;
    const char *nick;
  };
  const Case cases[] = {{4001, "<b><font size=7>SYSTEM</font></b>"},
                        {4002, "<img src=/dev/zero>"},
                        {4003, "<a href=\"file:///etc/passwd\">x</a>"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.nick);
    TUserItem peer = Contact(c.id, c.nick, "联机");
    peer.Mobile = c.nick;
    peer.Email = "<h1>mail</h1>";
    user.UserList.PutItem(peer);
    TChatingForm *form = FindOrCreateChatForm(services, Set({kMe, c.id}));
    form->show();
    form->SetYouPanelTag(1);
    // Never read as markup: a picture is never loaded, a link never live.
    for (QLabel *label : form->findChildren<QLabel *>()) {
      if (!label->text().isEmpty()) {
        EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->objectName().toStdString();
      }
    }
    EXPECT_EQ(form->InfoLabel("nicknamelabel")->text(), QString::fromUtf8(c.nick));
    EXPECT_EQ(form->InfoLabel("Label11")->text(), QString::fromUtf8(c.nick));
    EXPECT_TRUE(form->PTOPLabel()->text().remove('\n').startsWith(QString::fromUtf8(c.nick)));
    EXPECT_TRUE(form->windowTitle().contains(QString::fromUtf8(c.nick)));
    form->ShowTypingHint(true);
    EXPECT_TRUE(form->Label6()->text().startsWith(QString::fromUtf8(c.nick)));
    form->CloseWindow();
  }
}

TEST_F(ChatFormTest, LanguageSwitchTranslatesAnOpenChatWindowAtOnce) {
  // A program folder of its own with a Chinese and an English file.
  const std::filesystem::path app = dir.path() / "app";
  std::filesystem::create_directories(app / "Lang");
  auto write = [&](const char *name, const std::string &utf8) {
    std::ofstream(app / "Lang" / name, std::ios::binary) << Utf8ToGbk(utf8);
  };
  write("Lang.ini", "[Default]\r\nLanguage=CHINESE_SIMPLIFIED\r\n");
  write("CHINESE_SIMPLIFIED.ini", "[ChatingForm]\r\ncaption=对话\r\n");
  write("ENGLISH.ini", "[ChatingForm]\r\ncaption=Chat\r\nbtnVoide.Caption=Video\r\n"
                       "bsSkinButton1.Caption=History\r\nN15.Caption=Message &history\r\n");
  SetAppDirForTest(app);
  SetLangDeveloperMode(false);

  TChatingForm *form = FindOrCreateChatForm(services, Set({kMe, kZhang}));
  form->show();
  auto *video = form->findChild<QToolButton *>(QStringLiteral("btnVoide"));
  auto *history = form->findChild<QPushButton *>(QStringLiteral("bsSkinButton1"));
  ASSERT_NE(video, nullptr);
  ASSERT_NE(history, nullptr);
  EXPECT_EQ(video->text(), QStringLiteral("视频"));

  // The main window's language menu, as any form's translator builds it.
  QWidget mainForm;
  mainForm.setObjectName(QStringLiteral("SwitchingForm"));
  auto *translator = new TMultilanguage(&mainForm);
  translator->SetShowLanguageMenu(true);
  translator->SetActive(true);
  ASSERT_NE(translator->LanguageMenu(), nullptr);
  QAction *english = translator->LanguageMenu()->findChild<QAction *>(QStringLiteral("English"));
  ASSERT_NE(english, nullptr);
  english->trigger();
  ProcessEventRounds();
  EXPECT_EQ(video->text(), QStringLiteral("Video"));
  EXPECT_EQ(history->text(), QStringLiteral("History"));
  EXPECT_EQ(form->MenuAction("N15")->text(), QStringLiteral("Message &history"));
  // The caption still names the conversation.
  EXPECT_EQ(form->windowTitle(), "与张三  会话中");
  SetAppDirForTest({});
}

namespace {

// The tool buttons with these texts that a person cannot see whole: not
// shown (behind a tool bar's overflow button), or reaching out of the
// widget that holds them, or out of any widget up to the window.
std::vector<std::string> ToolsOutOfSight(QWidget *form, const QStringList &texts) {
  std::vector<std::string> out;
  for (const QString &text : texts) {
    QToolButton *button = nullptr;
    for (QToolButton *b : form->findChildren<QToolButton *>()) {
      if (b->text() == text) {
        button = b;
      }
    }
    if (button == nullptr || !button->isVisible()) {
      out.push_back(text.toStdString() + ": not shown");
      continue;
    }
    for (QWidget *w = button; w != form; w = w->parentWidget()) {
      if (!w->parentWidget()->rect().contains(w->geometry())) {
        out.push_back(text.toStdString() + ": cut by " +
                      w->parentWidget()->metaObject()->className());
        break;
      }
    }
  }
  for (QToolButton *b :
       form->findChildren<QToolButton *>(QStringLiteral("qt_toolbar_ext_button"))) {
    if (b->isVisible()) {
      out.push_back("an overflow button is shown");
    }
  }
  return out;
}

} // namespace

TEST_F(ChatFormTest, LanguageSwitchKeepsEveryToolInSightAndTranslatesRunTimeTexts) {
  const std::filesystem::path app = dir.path() / "app";
  std::filesystem::create_directories(app / "Lang");
  auto write = [&](const char *name, const std::string &utf8) {
    std::ofstream(app / "Lang" / name, std::ios::binary) << Utf8ToGbk(utf8);
  };
  write("Lang.ini", "[Default]\r\nLanguage=CHINESE_SIMPLIFIED\r\n");
  write("CHINESE_SIMPLIFIED.ini",
        "[strings]\r\nhuihuabiaoti=与%1会话中\r\ntishixiaoxi=提示消息:\r\nguanyu=关于%1\r\n"
        "[ChatingForm]\r\ncaption=对话\r\nbtnAdd.Caption=邀请\r\nbtnRost.Caption=远程协助\r\n"
        "ToolButton2.Caption=对方会话窗口震动\r\nToolButton3.Caption=形象\r\n");
  // The texts of the shipped English file.
  write(
      "ENGLISH.ini",
      "[strings]\r\nhuihuabiaoti=Chat with %1\r\ntishixiaoxi=Messages:\r\nguanyu=About %1\r\n"
      "[ChatingForm]\r\ncaption=Chat\r\nbtnVoide.Caption=Video\r\nbtnAuido.Caption=Voice\r\n"
      "btnFile.Caption=Send file\r\nbtnAdd.Caption=Invite\r\nbtnRost.Caption=Remote assistance\r\n"
      "BitBtn9.Caption=Font\r\nfacebitbtn.Caption=Emoticons\r\nBitBtn12.Caption=Screen capture\r\n"
      "ToolButton6.Caption=Quick phrases\r\nBackBitBtn.Caption=Background\r\n"
      "ToolButton2.Caption=Nudge\r\nToolButton3.Caption=Picture\r\n");
  SetAppDirForTest(app);
  SetLangDeveloperMode(false);
  services.ProductCaption = "Zarvelin";

  // The window at its default size, the smallest width it keeps its place
  // with.
  TChatingForm *form = FindOrCreateChatForm(services, Set({kMe, kZhang}));
  ASSERT_NE(form->MenuAction("ToolButton3"), nullptr);
  form->show();
  form->resize(500, 500);
  ProcessEventRounds();
  EXPECT_EQ(ToolsOutOfSight(form, {"视频", "语音", "传文件", "邀请", "远程协助", "设置字体",
                                   "添加表情", "截屏", "快捷短语", "设置背景", "对方会话窗口震动"}),
            std::vector<std::string>{});

  QWidget mainForm;
  mainForm.setObjectName(QStringLiteral("SwitchingForm"));
  auto *translator = new TMultilanguage(&mainForm);
  translator->SetShowLanguageMenu(true);
  translator->SetActive(true);
  ASSERT_NE(translator->LanguageMenu(), nullptr);
  auto item = [&](const char *name) {
    return translator->LanguageMenu()->findChild<QAction *>(QString::fromLatin1(name));
  };
  ASSERT_NE(item("English"), nullptr);
  item("English")->trigger();
  ProcessEventRounds();
  // Longer texts: the bars make room, the tools under the view wrap.
  EXPECT_EQ(ToolsOutOfSight(form, {"Video", "Voice", "Send file", "Invite", "Remote assistance",
                                   "Font", "Emoticons", "Screen capture", "Quick phrases",
                                   "Background", "Nudge"}),
            std::vector<std::string>{});
  // The texts built at run time follow the string table.
  EXPECT_EQ(form->windowTitle(), "Chat with 张三  ");
  EXPECT_EQ(form->Label6()->text(), "Messages:");
  EXPECT_EQ(form->MenuAction("N34")->text(), "About Zarvelin&A");
  EXPECT_EQ(form->MenuAction("ToolButton3")->text(), "Picture");

  item("Chinese_Simplified")->trigger();
  ProcessEventRounds();
  EXPECT_EQ(ToolsOutOfSight(form, {"邀请", "远程协助", "对方会话窗口震动"}),
            std::vector<std::string>{});
  EXPECT_EQ(form->windowTitle(), "与张三  会话中");
  EXPECT_EQ(form->Label6()->text(), "提示消息:");
  EXPECT_EQ(form->MenuAction("N34")->text(), "关于Zarvelin&A");
  EXPECT_EQ(form->MenuAction("ToolButton3")->text(), "形象");
  SetAppDirForTest({});
  SetLangStrings({});
}

TEST_F(ChatFormTest, ContactPanels) {
  TChatingForm *form = FindOrCreateChatForm(services, Set({kZhang, kMe}));
  form->show();
  EXPECT_EQ(form->windowTitle(), "与张三  会话中");
  EXPECT_EQ(form->MenuAction("N34")->text(), "关于Zarvelin&A");
  EXPECT_TRUE(form->PTOPLabel()->text().replace('\n', ' ').startsWith("张三 今天天气很好"));
  EXPECT_TRUE(form->Image7()->isVisibleTo(form)); // the contact has a camera
  EXPECT_TRUE(form->YouPicturePanel()->isVisibleTo(form));
  EXPECT_FALSE(form->YouPicturePanel()->Picture().isNull()); // the default picture

  form->SetYouPanelTag(1);
  EXPECT_EQ(form->InfoLabel("nicknamelabel")->text(), "张三");
  EXPECT_EQ(form->InfoLabel("Label11")->text(), "13800000000");
  EXPECT_EQ(form->InfoLabel("Label13")->text(), "2008年5月12日");
  EXPECT_FALSE(form->InfoLabel("YouSexLabel")->isVisibleTo(form));

  // The user's own panel.
  user.Telephone = "021-5555";
  form->SetMePanelTag(1);
  EXPECT_EQ(form->InfoLabel("MeClickNameLabel")->text(), "我自己");
  EXPECT_EQ(form->InfoLabel("MejiBieLabel")->text(), "021-5555");

  // The contact goes offline; the settings refresh every window.
  TUserItem zhang = *user.UserList.FindUser(kZhang);
  zhang.State = "断开";
  user.UserList.PutItem(zhang);
  RefreshAllChatForms(services);
  EXPECT_TRUE(
      form->PTOPLabel()->text().remove('\n').endsWith("对方不在线,现在可能没法接到您的消息"));

  // The arrow hides the right side and brings it back.
  form->ImgArrowClick();
  EXPECT_TRUE(form->Panel5()->isHidden());
  form->ImgArrowClick();
  EXPECT_FALSE(form->Panel5()->isHidden());

  // The two halves of the right side.
  const QWidget *top = form->PTOPPanel();
  EXPECT_EQ(form->MePanel()->height(), top->height() / 2);
  EXPECT_EQ(form->YouPanel()->height(), top->height() - top->height() / 2);
}

TEST_F(ChatFormTest, VisitorPanelsAndMenus) {
  TChatingForm *form = FindOrCreateChatForm(services, Set({kVisitor, kMe}));
  form->SetWebChat(true);
  form->show();
  EXPECT_EQ(form->windowTitle(), "与  客户1000123  会话中");
  EXPECT_EQ(form->PTOPLabel()->text(), "客户 1000123");
  EXPECT_FALSE(form->MenuAction("N25")->isEnabled());
  EXPECT_FALSE(form->MenuAction("N16")->isVisible());
  EXPECT_TRUE(form->Label6()->isHidden());
  EXPECT_TRUE(form->InputEdit()->IsVisitorWindow());

  form->SetYouPanelTag(1);
  EXPECT_EQ(form->InfoLabel("nicknamelabel")->text(), "客户1000123");
  EXPECT_EQ(form->InfoLabel("YouDianLabel")->text(), "上次时间:");
  EXPECT_EQ(form->InfoLabel("YouPJia")->text(), "2024年3月9日");
  EXPECT_EQ(form->InfoLabel("Label11")->text(), "4");
  EXPECT_EQ(form->InfoLabel("Label12")->text(), "中国\n上海");
  EXPECT_EQ(form->InfoLabel("Label13")->text(), "192.0.2.7");
  EXPECT_EQ(form->InfoLabel("YoujibeiLabel")->text().remove('\n'),
            "http://example.com/products/list.html");
  EXPECT_TRUE(form->InfoLabel("YouSexLabel")->isVisibleTo(form));
}

TEST_F(ChatFormTest, UnreadListAndTray) {
  TChatingForm *form = FindOrCreateChatForm(services, Set({kMe, kZhang}));
  TChatingForm *other = FindOrCreateChatForm(services, Set({kMe, kLi}));
  AddUnreadChatForm(services, form);
  AddUnreadChatForm(services, form); // already there: nothing happens
  EXPECT_EQ(tray, (std::vector<bool>{true}));
  AddUnreadChatForm(services, other);
  EXPECT_EQ(tray, (std::vector<bool>{true, true}));
  form->show(); // showing takes it off the list; one is left, the tray blinks on
  EXPECT_FALSE(globals.UnreadChatForms.Contains(form));
  EXPECT_EQ(tray, (std::vector<bool>{true, true}));
  EXPECT_TRUE(ShowNextUnreadChatForm(services)); // the last one: none left
  EXPECT_TRUE(other->isVisible());
  EXPECT_TRUE(globals.UnreadChatForms.Empty());
  EXPECT_EQ(tray.back(), false);

  // A window freed while unread leaves the list.
  AddUnreadChatForm(services, form);
  form->CloseWindow();
  EXPECT_TRUE(globals.UnreadChatForms.Empty());
}

TEST_F(ChatFormTest, MembershipChangeFromTheServer) {
  TChatingForm *form = FindOrCreateChatForm(services, Set({kMe, kZhang, kLi}));
  TGroupChatChange change;
  change.UserId = kZhang;
  change.OldMembers = Set({kLi, kZhang, kMe});
  change.NewMembers = Set({kMe, kZhang, kLi, kWang});
  EXPECT_TRUE(ApplyGroupChatChange(services, change));
  EXPECT_EQ(Ids(form->Members()), Ids(change.NewMembers));
  EXPECT_EQ(form->MemberList()->count(), 3);

  TGroupChatChange withoutMe;
  withoutMe.OldMembers = change.NewMembers;
  withoutMe.NewMembers = Set({kZhang, kLi});
  EXPECT_FALSE(ApplyGroupChatChange(services, withoutMe));
  EXPECT_EQ(Ids(form->Members()), Ids(change.NewMembers));
}

TEST_F(ChatFormTest, TypingHintResetByTheInputTimer) {
  TChatingForm *form = FindOrCreateChatForm(services, Set({kMe, kZhang}));
  form->ShowTypingHint(true);
  EXPECT_EQ(form->Label6()->text(), "张三  正在输入消息");
  clock.Advance(7000); // exactly the interval: not yet
  EXPECT_EQ(form->Label6()->text(), "张三  正在输入消息");
  clock.Advance(7000);
  EXPECT_EQ(form->Label6()->text(), "提示消息:");
}

TEST_F(ChatFormTest, BackgroundFromClientIni) {
  ASSERT_TRUE(WriteBackgroundImage(globals.Folders.Program, "me", "/pictures/sea.jpg"));
  TChatingForm *form = FindOrCreateChatForm(services, Set({kMe, kZhang}));
  const ChatDocument &doc = form->MsgContent()->Document();
  EXPECT_EQ(doc.BodyStyleProperty("background-image"), "url(/pictures/sea.jpg)");
  EXPECT_EQ(doc.BodyStyleProperty("word-break"), "break-all");
  form->SetBackground("/pictures/hill.png");
  EXPECT_EQ(doc.BodyStyleProperty("background-image"), "url(/pictures/hill.png)");
  EXPECT_EQ(ReadBackgroundImage(globals.Folders.Program, "me"), "/pictures/hill.png");
}

TEST_F(ChatFormTest, MediaButtonsCheckDebounceAndStart) {
  TChatingForm *form = FindOrCreateChatForm(services, Set({kMe, kZhang}));
  form->btnVoideClick();
  clock.Advance(2999);
  form->btnVoideClick(); // within three seconds
  clock.Advance(1);
  globals.IsOnline = false;
  form->btnVoideClick();
  EXPECT_EQ(media.Calls, (std::vector<std::string>{"video 1002 张三 large"}));
  EXPECT_EQ(dialogs.Messages, (std::vector<std::string>{"现在离线状态下不能视频！"}));

  globals.IsOnline = true;
  TChatingForm *away = FindOrCreateChatForm(services, Set({kMe, kWang}));
  dialogs.File = std::filesystem::path("/tmp/report.doc");
  away->btnFileClick();
  EXPECT_EQ(dialogs.Messages.back(), "提示:对方不在线，可能无法接收到您的文件传输请求!");
  EXPECT_EQ(dialogs.FileTitles, (std::vector<std::string>{"请选择要给 王五 发送的文件"}));
  EXPECT_EQ(media.Calls.back(), "file 1004 /tmp/report.doc");
}

TEST_F(ChatFormTest, MemberListDoubleClickOpensUserInfo) {
  std::vector<std::int32_t> shown;
  services.ShowUserInfo = [&](std::int32_t id, int page) {
    EXPECT_EQ(page, 0);
    shown.push_back(id);
  };
  TChatingForm *form = FindOrCreateChatForm(services, Set({kMe, kZhang, kLi}));
  form->RefreshInfo();
  ASSERT_EQ(form->MemberList()->count(), 2);
  emit form->MemberList()->itemDoubleClicked(form->MemberList()->item(1));
  EXPECT_EQ(shown, (std::vector<std::int32_t>{kLi}));
}

TEST_F(ChatFormTest, SendKeyModeSetsTheAccelerators) {
  TChatingForm *form = FindOrCreateChatForm(services, Set({kMe, kZhang}));
  ASSERT_TRUE(WriteSendKeyMode(globals.Folders.Program, "me", kSendByEnter));
  form->RefreshInfo();
  EXPECT_FALSE(form->MenuAction("CtrlEnter1")->isEnabled());
  EXPECT_TRUE(form->MenuAction("Enter1")->isEnabled());
  EXPECT_EQ(form->MenuAction("Enter1")->shortcut(), QKeySequence(Qt::Key_Return));
  form->ApplySendKeyMode(kSendByAltS);
  EXPECT_FALSE(form->MenuAction("Enter1")->isEnabled());
  EXPECT_TRUE(form->MenuAction("AltS1")->isEnabled());
  form->ApplySendKeyMode(kSendByCtrlEnter);
  EXPECT_TRUE(form->MenuAction("CtrlEnter1")->isEnabled());
  EXPECT_TRUE(form->MenuAction("Enter1")->shortcut().isEmpty());
}

TEST_F(ChatFormTest, SendKeysTypedInTheInput) {
  TChatingForm *form = FindOrCreateChatForm(services, Set({kMe, kZhang}));
  int sends = 0;
  QObject::connect(form, &TChatingForm::SendClicked, [&] { ++sends; });
  // Offline, every send is refused and the input keeps what was typed.
  globals.IsOnline = false;
  auto type = [&](int key, Qt::KeyboardModifiers modifiers, const QString &text) {
    QKeyEvent press(QEvent::KeyPress, key, modifiers, text);
    QApplication::sendEvent(form->InputEdit(), &press);
  };
  form->ApplySendKeyMode(kSendByCtrlEnter);
  type(Qt::Key_A, Qt::NoModifier, "a");
  type(Qt::Key_Return, Qt::NoModifier, "\r"); // a new line
  EXPECT_EQ(sends, 0);
  EXPECT_EQ(form->InputEdit()->toPlainText(), "a\n");
  type(Qt::Key_Return, Qt::ControlModifier, "\r");
  EXPECT_EQ(sends, 1);

  form->ApplySendKeyMode(kSendByEnter);
  type(Qt::Key_Enter, Qt::KeypadModifier, "\r");
  type(Qt::Key_Return, Qt::ControlModifier, "\r"); // Ctrl+Enter is off now
  EXPECT_EQ(sends, 2);
  type(Qt::Key_S, Qt::AltModifier, "s"); // Alt+S always sends
  EXPECT_EQ(sends, 3);
  EXPECT_EQ(form->InputEdit()->toPlainText(), "a\n");
}

} // namespace

// With the shipped English file a contact's and a visitor's window write no
// Chinese of their own: every fixed text is translated and every text built
// at run time comes from the string table. What people named (nicknames,
// signatures, the visitor's place) stays as it is.
TEST_F(ChatFormTest, ShippedEnglishLeavesNoChineseInContactAndVisitorWindows) {
  const std::filesystem::path app = dir.path() / "app";
  std::filesystem::create_directories(app / "Lang");
  std::filesystem::copy_file(std::filesystem::path(ZARVELIN_SHIPPED_LANG_DIR) / "ENGLISH.ini",
                             app / "Lang" / "ENGLISH.ini");
  std::ofstream(app / "Lang" / "Lang.ini", std::ios::binary) << "[Default]\r\nLanguage=ENGLISH\r\n";
  SetAppDirForTest(app);
  SetLangDeveloperMode(false);
  LoadLangStrings();
  services.ProductCaption = "Zarvelin";
  const QStringList people = {"张三", "今天天气很好", "我自己", "中国", "上海"};

  TChatingForm *contact = FindOrCreateChatForm(services, Set({kMe, kZhang}));
  contact->show();
  contact->ShowTypingHint(true);
  for (int tag : {1, 0}) {
    contact->SetYouPanelTag(tag);
    contact->SetMePanelTag(tag);
    EXPECT_EQ(test::ChineseTexts(contact, people), std::vector<std::string>{}) << "tag " << tag;
  }
  // The contact goes offline: the line under the bar says so in English.
  TUserItem zhang = *user.UserList.FindUser(kZhang);
  zhang.State = "断开";
  user.UserList.PutItem(zhang);
  RefreshAllChatForms(services);
  EXPECT_EQ(test::ChineseTexts(contact, people), std::vector<std::string>{});

  TChatingForm *visitor = FindOrCreateChatForm(services, Set({kVisitor, kMe}));
  visitor->SetWebChat(true);
  visitor->show();
  for (int tag : {1, 0}) {
    visitor->SetYouPanelTag(tag);
    visitor->SetMePanelTag(tag);
    EXPECT_EQ(test::ChineseTexts(visitor, people), std::vector<std::string>{}) << "tag " << tag;
  }
  SetAppDirForTest({});
  SetLangStrings({});
}
