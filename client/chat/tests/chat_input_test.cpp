/*
 * Drives the chat input box as a user would, by inserting text, emoticons and pictures, dropping
 * files and pasting, and checks what it would send. Emoticons and pictures sit in the document as
 * objects, and WireText turns the document back into codes, markers and CR LF line ends. Pictures
 * of a normal window also occupy slots from a limited set; the tests read the wire text first and
 * then look at which slots are marked for sending. A visitor window takes no slots and is held to
 * a size rule instead. The remaining tests cover the outside scroll bar, font and colour
 * conversion and cutting the emoticon sheet.
 */
#include "client/chat/chat_input_edit.h"
#include "client/chat/emoticon_table.h"
#include "client/chat/tests/image_test_support.h"

#include <QApplication>
#include <QDropEvent>
#include <QMimeData>
#include <QTextCursor>
#include <gtest/gtest.h>

using namespace zarvelin;

using zarvelin::testing::Picture;

namespace {

// Reaches the paste path the window's Ctrl+V and menu use.
class TestInput : public ChatInputEdit {
public:
  using ChatInputEdit::insertFromMimeData;
};

// Same users and file name each time, so ids differ only in the last number.
QString Id(int tick) {
  return MakePictureTransferId(1001, 1002, "SC1.gif", tick);
}

} // namespace

TEST(ChatInput, TwoEmoticonsAPictureAndTwoLinesToWireText) {
  TestInput input;
  input.insertPlainText("你好");
  input.InsertEmoticon(1);
  input.InsertEmoticon(1); // equal neighbours
  input.textCursor().insertBlock();
  input.insertPlainText("a b");
  // The picture is passed in memory and the path is only recorded with it; the test creates no
  // such file.
  ASSERT_TRUE(input.InsertPicture(Picture(Qt::red, {30, 20}), "/tmp/Screens/1001/SC1.gif", Id(77)));
  input.InsertEmoticon(15);

  // Both equal emoticons appear, the new block becomes CR LF, and the blank stays a plain blank
  // because this is wire text and not HTML.
  EXPECT_EQ(input.WireText(),
            "你好/:D/:D\r\na b[zarvelinBmpStart" + Id(77) + "BmpEndzarvelin]/:dd");
  const auto &slot = input.PictureSlots()[0];
  EXPECT_TRUE(slot.Used);
  EXPECT_TRUE(slot.Sent);
  EXPECT_EQ(slot.File, "/tmp/Screens/1001/SC1.gif");
  // The digest covers the bare file name; the folders of the path are left out.
  EXPECT_EQ(slot.NameDigest, PictureNameDigest("SC1.gif"));
  EXPECT_EQ(slot.Marker, PictureMarker(Id(77)));
  ASSERT_EQ(input.PicturesToSend().size(), 1u);
  EXPECT_FALSE(input.PictureSlots()[1].Used);

  input.clear();
  // Emptying the text does not release slots, as the next test shows, so a cleared input needs
  // this second call before its slots count as unused.
  input.ClearPictureSlots();
  EXPECT_EQ(input.WireText(), "");
  EXPECT_FALSE(input.PictureSlots()[0].Used);
}

TEST(ChatInput, ADeletedPictureIsNotSent) {
  ChatInputEdit input;
  input.insertPlainText("x");
  ASSERT_TRUE(input.InsertPicture(Picture(Qt::blue, {30, 20}), "/tmp/a.gif", Id(1)));
  // The cursor stands right behind the inserted picture, so this removes the picture object and
  // leaves the x.
  input.textCursor().deletePreviousChar();
  EXPECT_EQ(input.WireText(), "x");
  // The slot stays taken although its picture is gone; only Sent tells whether the picture still
  // belongs to the message.
  EXPECT_TRUE(input.PictureSlots()[0].Used);
  EXPECT_FALSE(input.PictureSlots()[0].Sent);
  EXPECT_TRUE(input.PicturesToSend().empty());
}

TEST(ChatInput, TwentyPictureSlots) {
  ChatInputEdit input;
  for (int i = 0; i < kPictureSlotCount; ++i) {
    ASSERT_TRUE(input.InsertPicture(Picture(Qt::green, {30, 20}), "/tmp/p.gif", Id(i)));
  }
  // With the slots full the insertion is refused and leaves nothing in the text, so no marker goes
  // out for a picture that has no slot.
  EXPECT_FALSE(input.InsertPicture(Picture(Qt::green, {30, 20}), "/tmp/p.gif", Id(99)));
  QString wire = input.WireText();
  EXPECT_EQ(wire.count("[zarvelinBmpStart"), kPictureSlotCount);
  EXPECT_FALSE(wire.contains(Id(99)));
  EXPECT_TRUE(wire.startsWith(PictureMarker(Id(0))));
  // A picture without a valid transfer id is refused rather than sent as a
  // marker the peer would show as text.
  ChatInputEdit other;
  EXPECT_FALSE(other.InsertPicture(Picture(Qt::green, {30, 20}), "/tmp/p.gif", "1_2_bad_3"));
  EXPECT_TRUE(other.document()->isEmpty());
}

TEST(ChatInput, VisitorPicturesTakeNoSlotAndTheSizeRuleCountsObjects) {
  ChatInputEdit input;
  input.SetVisitorWindow(true);
  input.insertPlainText("你好");
  for (int i = 0; i < 25; ++i) { // more than 20: no slot is used
    ASSERT_TRUE(input.InsertPicture(Picture(Qt::red, {30, 20}), "/tmp/v.gif", Id(i)));
  }
  EXPECT_FALSE(input.PictureSlots()[0].Used);
  // In a visitor window pictures add nothing to the wire text, while emoticons still come out as
  // codes, as the second input shows.
  EXPECT_EQ(input.WireText(), "你好");
  // The two Chinese characters count as two bytes each, and each object adds a fixed amount
  // whatever its real size.
  EXPECT_EQ(input.MessageSize(), 4 + 25 * kObjectSizeInMessage);
  EXPECT_TRUE(input.IsTooLargeForVisitor());

  ChatInputEdit small;
  small.SetVisitorWindow(true);
  small.insertPlainText("abc");
  small.InsertEmoticon(2);
  small.InsertEmoticon(3);
  small.InsertEmoticon(4);
  small.textCursor().insertBlock();
  // 3 + 2 + 7800 makes 7805, which is accepted; one more emoticon makes 10405, which is too large.
  // The limit lies between the two.
  EXPECT_EQ(small.MessageSize(), 3 + 2 + 3 * 2600); // the CR LF counts too
  EXPECT_FALSE(small.IsTooLargeForVisitor());
  small.InsertEmoticon(5); // 4 objects: 10405
  EXPECT_TRUE(small.IsTooLargeForVisitor());
  EXPECT_EQ(small.WireText(), "abc/:)/:*/:8\r\n/D~");
}

TEST(ChatInput, DroppedFilesAreSwallowedAndPastesAreTextOrAPicture) {
  TestInput input;
  input.resize(200, 100);
  input.show();
  input.insertPlainText("keep");
  auto *files = new QMimeData;
  files->setUrls({QUrl::fromLocalFile("/etc/passwd")});
  files->setText("/etc/passwd");
  QDropEvent drop(QPointF(10, 10), Qt::CopyAction, files, Qt::LeftButton, Qt::NoModifier);
  // A scroll area receives drops through its viewport, so the event goes there. The event does not
  // own the mime data, which is why the test deletes it afterwards.
  QApplication::sendEvent(input.viewport(), &drop);
  EXPECT_EQ(input.toPlainText(), "keep");
  delete files;

  // Rich text from elsewhere comes in as its text only.
  QMimeData html;
  html.setHtml("<img src=\"/etc/x.png\"><b>bold</b>");
  html.setText("bold");
  input.insertFromMimeData(&html);
  EXPECT_EQ(input.WireText(), "keepbold");

  QImage pasted;
  // The input only reports a pasted picture through this signal and puts nothing in the text; the
  // receiver decides whether to insert it.
  QObject::connect(&input, &ChatInputEdit::PastedPicture, [&](const QImage &p) { pasted = p; });
  QMimeData image;
  image.setImageData(Picture(Qt::yellow, {30, 20}));
  input.insertFromMimeData(&image);
  EXPECT_EQ(pasted.size(), QSize(30, 20));
  EXPECT_EQ(input.WireText(), "keepbold");
}

TEST(ChatInput, OutsideScrollBarFollowsTheText) {
  ChatInputEdit input;
  input.resize(200, 60);
  input.show();
  auto bar = std::make_unique<QScrollBar>(Qt::Vertical);
  bar->show();
  // Attaching the bar applies the current state at once: with nothing to scroll, the bar that was
  // just shown is disabled and hidden. It is a vertical bar in spite of the H in the name.
  input.SetHScrollBar(bar.get());
  EXPECT_FALSE(bar->isEnabled());
  EXPECT_FALSE(bar->isVisible());
  for (int i = 0; i < 30; ++i) {
    input.insertPlainText(QString("line %1\n").arg(i));
  }
  // Lets pending layout and range changes run before the bar is compared with the inner one.
  QApplication::processEvents();
  EXPECT_TRUE(bar->isEnabled());
  EXPECT_TRUE(bar->isVisible());
  EXPECT_EQ(bar->pageStep(), input.height());
  EXPECT_EQ(bar->maximum(), input.verticalScrollBar()->maximum());
  bar->setValue(0);
  EXPECT_EQ(input.verticalScrollBar()->value(), 0);
  bar.reset(); // the input forgets a destroyed bar
  EXPECT_EQ(input.HScrollBar(), nullptr);
  // This text changes the scroll range once more, now that the bar is destroyed; the input must no
  // longer reach for it.
  input.insertPlainText("more\n");
}

TEST(ChatInput, FontAndColourConversion) {
  EXPECT_EQ(ChatColorToQColor(0x0000FF), QColor(255, 0, 0));
  EXPECT_EQ(ChatColorToQColor(0x123456), QColor(0x56, 0x34, 0x12));
  EXPECT_EQ(QColorToChatColor(QColor(0x56, 0x34, 0x12)), 0x123456u);
  ChatInputEdit input;
  ChatFont f;
  f.Name = "宋体";
  f.Size = 12;
  f.Bold = true;
  f.Color = 0xFF;
  input.SetChatFont(f);
  EXPECT_EQ(input.CurrentChatFont().Size, 12);
  EXPECT_TRUE(input.font().bold());
  EXPECT_EQ(input.palette().color(QPalette::Text), QColor(255, 0, 0));
}

// Faces are numbered from 1 in rows of ten, so face 12 is entry 11 of the result, in column 1 of
// row 1.
TEST(ChatInput, EmoticonPicturesAreCutFromTheSheet) {
  QImage sheet(300, 240, QImage::Format_RGB32);
  sheet.fill(Qt::white);
  // Face 12: column 1, row 1; its square starts at (36, 36).
  for (int y = 36; y < 36 + 19; ++y) {
    for (int x = 36; x < 36 + 19; ++x) {
      sheet.setPixel(x, y, qRgb(10, 20, 30));
    }
  }
  auto pictures = CutEmoticonPictures(sheet);
  const QImage &face = pictures[11];
  EXPECT_EQ(face.size(), QSize(20, 20));
  EXPECT_EQ(face.pixel(0, 0), qRgb(10, 20, 30));
  EXPECT_EQ(face.pixel(18, 18), qRgb(10, 20, 30));
  // The painted square is 19 pixels wide but the cut is 20, so pixel 18 is the last painted one
  // and pixel 19 shows the white sheet.
  EXPECT_EQ(face.pixel(19, 19), qRgb(255, 255, 255));
  EXPECT_EQ(pictures[10].pixel(5, 5), qRgb(255, 255, 255));
}
