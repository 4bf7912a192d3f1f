// Renders a whole chat window offscreen: a few messages with an emoticon, a
// voice session box updated by id, the peer's line and the information
// panels; saves the picture for a look (chat_form_render.png in the test's
// working folder).
#include "client/chat/chat_form.h"
#include "client/chat/chat_form_registry.h"
#include "client/chat/chat_html.h"
#include "client/chat/chat_view.h"
#include "client/chat/tests/image_test_support.h"
#include "client/chat/tests/test_app_dir.h"
#include "client/session/session_model.h"
#include "shared/base/app_dir.h"
#include "tests/support/temp_dir.h"

#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QLabel>

#include <gtest/gtest.h>

#include <cstdio>

using namespace zarvelin;

using zarvelin::testing::CountNear;

TEST(ChatFormRender, WindowWithMessagesEmoticonAndUpdatedSessionBox) {
  SetAppDirForTest(TestAppDir().toStdString());
  test::TempDir dir;
  ClientGlobals globals;
  InitClientGlobals(globals, dir.path());
  globals.IsOnline = true;
  TClientUser user(dir.path(), nullptr);
  user.UserID = 1001;
  user.Nickname = "我自己";
  user.LoginName = "me";
  TUserItem zhang;
  zhang.UserId = 1002;
  zhang.NickName = "张三";
  zhang.State = "联机";
  zhang.Signature = "欢迎来聊";
  zhang.HasVideo = true;
  user.UserList.PutItem(zhang);
  ManualClock clock(10'000);
  TChatFormServices services;
  services.Globals = &globals;
  services.User = &user;
  services.TickClock = &clock;
  services.Timers = &clock;

  TChatingForm *form = FindOrCreateChatForm(services, *MakeChatMembers({1001, 1002}));
  ASSERT_NE(form, nullptr);
  form->show();
  form->resize(640, 520);
  clock.Advance(500); // the remote-desktop bar takes its place
  for (int i = 0; i < 3; ++i) {
    QCoreApplication::processEvents();
  }

  ChatView *view = form->MsgContent();
  ChatFont blue;
  blue.Color = 0xCC3300;
  blue.Size = 10;
  ChatFont plain;
  view->AppendChatHtml(ChatMessageHtml(ChatMessageHeadText("张三", "2024-05-01 10:00:00"),
                                       "你好！今天有空吗？/:D", blue));
  view->AppendChatHtml(ChatMessageHtml(ChatMessageHeadText("我自己", "2024-05-01 10:00:07"),
                                       "有空，我们语音聊吧 /:)", plain));

  const QString session = "1002_1001_77";
  view->AppendChatHtml(
      ChatBoxStartHtml() + "<img id=\"" + ImageElementId(session) + "\" src=\"" +
      HtmlEscapeAttribute(ChatPictureSource(QString::fromLatin1(kAudioPicture))) +
      "\" align=\"absbottom\"> 张三 邀请您进行语音聊天<br><span id=\"" + ActionElementId(session) +
      "\">" + ChatActionLinkHtml(ChatLinkWord::TFAccept, session, "接受语音", "接受") + "　" +
      ChatActionLinkHtml(ChatLinkWord::TFdecline, session, "拒绝语音", "拒绝") + "</span>" +
      ChatBoxEndHtml());
  view->RenderNow();

  // The session goes on: the box changes its picture and its line by id.
  ASSERT_TRUE(view->Document().SetAttribute(
      ImageElementId(session), "src", ChatPictureSource(QString::fromLatin1(kAudioClosePicture))));
  ASSERT_TRUE(
      view->Document().SetInnerHtml(ActionElementId(session), ChatStatusMarkHtml("语音已结束")));
  view->AppendChatHtml(ChatMessageHtml(ChatMessageHeadText("张三", "2024-05-01 10:05:00"),
                                       "好的，下次再聊 /KISS", blue));
  view->RenderNow();
  QCoreApplication::processEvents();

  const QImage shot = form->grab().toImage();
  const QString file = QDir::current().filePath("chat_form_render.png");
  ASSERT_TRUE(shot.save(file));
  std::printf("saved %s\n", qPrintable(file));

  const QString text = view->document()->toPlainText();
  EXPECT_TRUE(text.contains("你好！今天有空吗？"));
  EXPECT_TRUE(text.contains("语音已结束"));
  EXPECT_FALSE(text.contains("接受"));
  EXPECT_EQ(form->windowTitle(), "与张三  会话中");
  EXPECT_TRUE(form->PTOPLabel()->isVisible());
  EXPECT_TRUE(form->PTOPLabel()->text().contains("欢迎来聊"));

  // The emoticons' yellow is in the view's part of the picture.
  const QRect viewArea(view->mapTo(form, QPoint(0, 0)), view->size());
  EXPECT_GT(CountNear(shot, viewArea, QColor(255, 212, 59), 12), 40);
  // The default user pictures are drawn in the right-hand panels.
  const QRect right(form->Panel5()->mapTo(form, QPoint(0, 0)), form->Panel5()->size());
  EXPECT_FALSE(form->MEpicture()->PictureRect().isEmpty());
  EXPECT_GT(CountNear(shot, right, QColor(0x9C, 0xC8, 0xEE), 20), 200);

  form->CloseWindow();
  SetAppDirForTest({});
}
