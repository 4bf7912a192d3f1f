// Renders a chat view offscreen with messages, an emoticon and a file box
// that was updated by id, and saves the picture for a look
// (chat_view_render.png in the test's working folder).
#include "client/chat/chat_html.h"
#include "client/chat/chat_view.h"
#include "client/chat/tests/image_test_support.h"
#include "client/chat/tests/test_app_dir.h"
#include "shared/base/app_dir.h"

#include <QDir>
#include <QImage>
#include <gtest/gtest.h>

using namespace zarvelin;

using zarvelin::testing::CountNear;

// The picture is taken twice, before and after the file box is updated, and the growth of the
// progress bar is measured as a difference in green pixels.
TEST(ChatViewRender, MessagesEmoticonAndUpdatedFileBox) {
  SetAppDirForTest(TestAppDir().toStdString());

  ChatView view;
  view.resize(460, 380);
  view.show();
  ApplyChatBodyStyle(view.Document(), "");
  ChatFont blue;
  // Read from the low byte up, this is red 00, green 33, blue CC, or #0033CC in HTML order. By the
  // same rule 0x0000FF below is pure red.
  blue.Color = 0xCC3300; // blue-ish: red in the low byte
  blue.Size = 10;
  ChatFont red;
  red.Color = 0x0000FF;
  red.Bold = true;
  // The second message carries an address, a line break and literal <b> tags, to show that typed
  // markup is displayed and not applied.
  view.AppendChatHtml(
      ChatMessageHtml(ChatMessageHeadText("张三", "2024-05-01 10:00:00"), "你好！/:D", blue));
  view.AppendChatHtml(ChatMessageHtml(ChatMessageHeadText("李四", "2024-05-01 10:00:05"),
                                      "看这个 http://example.com/a\r\n<b>不是粗体</b>", red));

  // The ids in the box are built from this one task string, and the later updates rebuild the same
  // ids to find their elements.
  const QString task = "42";
  view.AppendChatHtml(
      ChatBoxStartHtml() + "<img id=\"" + ImageElementId(task) + "\" src=\"" +
      HtmlEscapeAttribute(ChatPictureSource(QString::fromLatin1(kFilePicture))) +
      "\" align=\"absbottom\"> 张三 要给您发送文件：报告.doc（12 K）<br><span id=\"" +
      PercentElementId(task) +
      "\">等待您的回应...</span><br>"
      "<table  width=\"288\" border=\"0\" cellpadding=\"0\" cellspacing=\"1\" bgcolor=\"#808080\">"
      "<tr bgcolor=\"#FFFFCE\"><td><table width=\"288\" border=\"0\" cellpadding=\"0\" "
      "cellspacing=\"0\" bgcolor=\"#FFFFCE\" height=\"18\"><tr bgcolor=\"#FFFFCE\"><td id=\"" +
      CompletedElementId(task) + "\" width=\"0%\" bgcolor=\"#5FFF3F\"></td><td id=\"" +
      UndoneElementId(task) + "\" width=\"100%\" ></td></tr></table></td></tr></table><span id=\"" +
      ActionElementId(task) + "\">" +
      ChatActionLinkHtml(ChatLinkWord::TFAccept, task, "接受此文件", "接受") + "　" +
      ChatActionLinkHtml(ChatLinkWord::TFdecline, task, "拒绝接受此文件", "拒绝") + " </span>" +
      ChatBoxEndHtml());
  // Renders at once instead of waiting for the event loop, so that grab() sees the box in its
  // first state.
  view.RenderNow();
  QImage before = view.grab().toImage();
  // The baseline is taken while the finished cell is at 0%, so any similar green elsewhere cancels
  // out in the final comparison.
  int greenBefore = CountNear(before, QColor(0x5F, 0xFF, 0x3F), 10);

  // The transfer moves on: progress, state text, action and picture by id.
  ASSERT_TRUE(view.Document().SetStyleProperty(CompletedElementId(task), "width", "60%"));
  // The two cells share one row, so their widths are changed as a pair and still add up to 100%.
  ASSERT_TRUE(view.Document().SetStyleProperty(UndoneElementId(task), "width", "40%"));
  ASSERT_TRUE(view.Document().SetInnerHtml(PercentElementId(task), "已完成 60%"));
  ASSERT_TRUE(
      view.Document().SetInnerHtml(ActionElementId(task), "<font color=\"#990000\">已中断</font>"));
  ASSERT_TRUE(view.Document().SetAttribute(
      ImageElementId(task), "src", ChatPictureSource(QString::fromLatin1(kFileClosePicture))));
  view.AppendChatHtml(
      ChatMessageHtml(ChatMessageHeadText("张三", "2024-05-01 10:01:00"), "好的 /:) /KISS", blue));
  // One render shows the four kinds of update and the appended message together.
  view.RenderNow();

  QImage shot = view.grab().toImage();
  QString file = QDir::current().filePath("chat_view_render.png");
  ASSERT_TRUE(shot.save(file));
  std::printf("saved %s\n", qPrintable(file));

  QString text = view.document()->toPlainText();
  EXPECT_TRUE(text.contains("你好！"));
  EXPECT_TRUE(text.contains("<b>不是粗体</b>"));
  EXPECT_TRUE(text.contains("已完成 60%"));
  EXPECT_TRUE(text.contains("已中断"));
  EXPECT_FALSE(text.contains("接受此文件"));
  // The emoticons' yellow and the progress bar's green are on the screen.
  EXPECT_GT(CountNear(shot, QColor(255, 212, 59), 12), 40);
  // At 60% of 288 pixels the bar is nominally about 172 wide and 18 high, some 3,100 pixels, so a
  // margin of 1,000 tolerates differences in layout.
  EXPECT_GT(CountNear(shot, QColor(0x5F, 0xFF, 0x3F), 10), greenBefore + 1000);
  SetAppDirForTest({});
}
