/*
 * Checks how a chat view sorts link addresses into actions, files and web pages, and how it
 * renders the HTML added to it and later rewritten. Address parsing is tested through plain
 * functions; the other tests share a fixture with a visible view that records addresses instead of
 * opening them. Content enters by appending or by changing an element by id, and must be rendered,
 * by RenderNow or the event loop, before text, places or pictures are read. Clicks are sent as
 * mouse events, and their results return through signals or the recorded list. Two tests compare
 * step-by-step rendering with a second view rendered once.
 */
#include "client/chat/chat_html.h"
#include "client/chat/chat_view.h"

#include <QAccessible>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QMouseEvent>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextFragment>
#include <gtest/gtest.h>

using namespace zarvelin;

namespace {

// Clicks the first link of the view whose text is `text`, as a user would.
bool ClickLink(ChatView &view, const QString &text) {
  // Blocks inside table cells are part of this walk too, so links in boxes are found. A fragment
  // is a run of text with one character format, so `text` has to lie within a single format run.
  QTextDocument *doc = view.document();
  for (QTextBlock b = doc->begin(); b.isValid(); b = b.next()) {
    for (auto it = b.begin(); !it.atEnd(); ++it) {
      QTextFragment f = it.fragment();
      // The match is a substring and the first one in document order wins, so callers need a
      // distinctive text. Plain words do not count: "接受" in a notice line is passed over in favour
      // of the link with that word.
      if (!f.charFormat().isAnchor() || !f.text().contains(text)) {
        continue;
      }
      QTextCursor cursor(doc);
      // One character into the link, so that the point lies within its text and not on the edge
      // shared with whatever stands before it.
      cursor.setPosition(f.position() + 1);
      // cursorRect is in viewport coordinates, which is why the point is mapped to the screen from
      // the viewport and not from the view.
      QPoint pos = view.cursorRect(cursor).center();
      QPointF global = view.viewport()->mapToGlobal(QPointF(pos));
      QMouseEvent press(QEvent::MouseButtonPress, QPointF(pos), global, Qt::LeftButton,
                        Qt::LeftButton, Qt::NoModifier);
      // On release, the list of buttons still held is empty, while the button that caused the
      // event is still the left one; this is how Qt describes a real click.
      QMouseEvent release(QEvent::MouseButtonRelease, QPointF(pos), global, Qt::LeftButton,
                          Qt::NoButton, Qt::NoModifier);
      // A scroll area gets its mouse events through the viewport, so the events go there.
      QApplication::sendEvent(view.viewport(), &press);
      QApplication::sendEvent(view.viewport(), &release);
      // True means only that a link was found and clicked. Whether the view acted on it is for the
      // caller to check.
      return true;
    }
  }
  return false;
}

// GoogleTest builds a new fixture for each test, so neither the view's content nor the recorded
// addresses carry over.
struct ViewFixture : ::testing::Test {
  ChatView view;
  std::vector<QUrl> opened;
  void SetUp() override {
    view.resize(400, 300);
    view.show();
    // Replaces the opening of addresses by a record in `opened`, so a click starts no browser or
    // other program during the tests.
    view.SetUrlOpener([this](const QUrl &url) { opened.push_back(url); });
  }
};

} // namespace

TEST(ChatViewAddress, ParseTable) {
  using K = ChatViewAction::Kind;
  // For web and rejected addresses `word` and `argument` are fillers and are not compared; only
  // the kind counts there.
  struct Case {
    QString raw;
    K kind;
    ChatLinkWord word;
    QString argument;
  } cases[] = {
      {"about:blankVHAccept_12", K::Action, ChatLinkWord::VHAccept, "12"},
      {"about:blankvhaccept_12", K::Action, ChatLinkWord::VHAccept, "12"},
      {" about:VHStop_3 ", K::Action, ChatLinkWord::VHStop, "3"},
      {"TFdecline_1001_1002_X_9", K::Action, ChatLinkWord::TFdecline, "1001_1002_X_9"},
      {"TFCancel_5", K::Action, ChatLinkWord::TFCancel, "5"},
      {"TFStop_5", K::Action, ChatLinkWord::TFStop, "5"},
      {"AHdecline_8", K::Action, ChatLinkWord::AHdecline, "8"},
      {"RHAccept_8", K::Action, ChatLinkWord::RHAccept, "8"},
      {"rhstop", K::Action, ChatLinkWord::RHStop, ""},
      {"about:blankFile://_/tmp/x", K::File, ChatLinkWord::File, "/tmp/x"},
      {"file://_/a", K::File, ChatLinkWord::File, "/a"},
      {"http://example.com/x", K::Web, ChatLinkWord::TFCancel, ""},
      {"HTTPS://example.com/x", K::Web, ChatLinkWord::TFCancel, ""},
      {"javascript:alert(1)", K::None, ChatLinkWord::TFCancel, ""},
      {"ftp://example.com", K::None, ChatLinkWord::TFCancel, ""},
      {"VHAccep_1", K::None, ChatLinkWord::TFCancel, ""},
      {"", K::None, ChatLinkWord::TFCancel, ""},
  };
  // The rows show that case and outer spaces do not matter and that the word must match in full:
  // "VHAccep_1" is rejected. The argument is all that follows the first underscore, so
  // "TFdecline_1001_1002_X_9" gives "1001_1002_X_9", and "rhstop" gives an empty one.
  for (const auto &c : cases) {
    ChatViewAction a = ParseChatViewAddress(c.raw);
    EXPECT_EQ(a.What, c.kind) << c.raw.toStdString();
    if (c.kind == K::Action || c.kind == K::File) {
      EXPECT_EQ(a.Word, c.word) << c.raw.toStdString();
      EXPECT_EQ(a.Argument, c.argument) << c.raw.toStdString();
    }
  }
  // Path is the decoded form of the address: each %20 becomes a space.
  EXPECT_EQ(ParseChatViewAddress("about:blankFile://_/tmp/a%20b%20c").Path, "/tmp/a b c");
  // Stripping goes on after the first prefix and also reaches the end: "about:blank", "about:" and
  // the trailing " about:" all go, leaving "x".
  EXPECT_EQ(StripChatLinkAddress("about:blankabout:x about:"), "x");
  EXPECT_EQ(ChatLinkArgument("a_b_c"), "b_c");
  // Without an underscore there is no argument, and the result is empty, not the whole text.
  EXPECT_EQ(ChatLinkArgument("abc"), "");
}

TEST_F(ViewFixture, FileLinkClickComesBackRawAndOpensOnlyRegisteredPaths) {
  QStringList raw;
  QObject::connect(&view, &ChatView::LinkClicked, [&](const QString &a) { raw.append(a); });
  // The file name holds a real space and a %20 together, so any encoding or decoding on the way to
  // LinkClicked would change the string.
  view.AppendChatHtml("<div>done " + ChatFileLinkHtml("/tmp/zv dir/a%20b.txt", "open") + " and " +
                      ChatFileLinkHtml("/etc", "other") + "</div>");
  view.RenderNow();
  // The path is registered in decoded form, "a b.txt", although the link says "a%20b.txt". The
  // view has to decode the address before it looks the path up.
  view.RegisterOpenablePath("/tmp/zv dir/a b.txt");

  ASSERT_TRUE(ClickLink(view, "open"));
  ASSERT_EQ(raw.size(), 1);
  EXPECT_EQ(raw.at(0), "about:blankFile://_/tmp/zv dir/a%20b.txt");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], QUrl::fromLocalFile("/tmp/zv dir/a b.txt"));

  ASSERT_TRUE(ClickLink(view, "other")); // never registered: nothing opens
  // The signal still reports the click on an unregistered path; registration decides only about
  // the opening.
  EXPECT_EQ(raw.size(), 2);
  EXPECT_EQ(opened.size(), 1u);
}

TEST_F(ViewFixture, ActionAndWebLinks) {
  std::vector<std::pair<ChatLinkWord, QString>> actions;
  QObject::connect(&view, &ChatView::ActionLinkClicked,
                   [&](ChatLinkWord w, const QString &id) { actions.emplace_back(w, id); });
  // The four links are an action, an address found in typed text, a script address and a web
  // address without a host. Only the first two may have an effect.
  view.AppendChatHtml(ChatActionLinkHtml(ChatLinkWord::VHAccept, "77", "t", "accept") + " " +
                      ChatTextToHtml(u"http://example.com/a?x=1&y=2 x") +
                      "<a href=\"javascript:alert(1)\">js</a> <a href=\"http://\">empty</a>");
  view.RenderNow();
  ASSERT_TRUE(ClickLink(view, "accept"));
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0].first, ChatLinkWord::VHAccept);
  EXPECT_EQ(actions[0].second, "77");
  EXPECT_TRUE(opened.empty());

  ASSERT_TRUE(ClickLink(view, "example.com"));
  ASSERT_EQ(opened.size(), 1u);
  // The "&" survives the trip through HTML, and the address ends at the space, so the "x" after it
  // is not part of it.
  EXPECT_EQ(opened[0].toString(), "http://example.com/a?x=1&y=2");
  ASSERT_TRUE(ClickLink(view, "js"));
  ASSERT_TRUE(ClickLink(view, "empty"));
  // Both clicks hit a link, as ClickLink confirmed, yet neither reached the opener or the action
  // signal.
  EXPECT_EQ(opened.size(), 1u);
  EXPECT_EQ(actions.size(), 1u);
}

// What a screen reader reports as the place of a link's words is where a
// click on the screen activates that link, also for links inside the boxes
// (tables) that sessions and transfers write, one below the other.
TEST_F(ViewFixture, AccessiblePlacesOfWordsInBoxesAreWhereTheyShow) {
  // Taller than the fixture's 300 pixels, to give all three boxes room without scrolling; a point
  // outside the viewport could not be clicked.
  view.resize(400, 500);
  std::vector<QString> ids;
  QObject::connect(&view, &ChatView::ActionLinkClicked,
                   [&](ChatLinkWord, const QString &id) { ids.push_back(id); });
  const QStringList words = {"alpha", "bravo", "charlie"};
  view.AppendChatHtml("<div>a line before the boxes</div>");
  // Each link carries its own index as id, so a click that lands in the wrong box is recognised by
  // the id it reports. The small inner table puts the link below nested content, where places are
  // harder to work out.
  for (int i = 0; i < words.size(); ++i) {
    view.AppendChatHtml(
        "<table width=\"100%\" style=\"border:1px solid #808080;padding:2px;margin-top:2px\">"
        "<tr><td>box " +
        QString::number(i) + "<br><table width=\"50\"><tr><td>bar</td></tr></table>" +
        ChatActionLinkHtml(ChatLinkWord::TFAccept, QString::number(i), "t", words[i]) +
        "</td></tr></table>");
  }
  view.RenderNow();
  // Appending scrolls to the end, so the view is put back to the top before places are read.
  view.verticalScrollBar()->setValue(0);

  QAccessibleInterface *face = QAccessible::queryAccessibleInterface(&view);
  ASSERT_NE(face, nullptr);
  QAccessibleTextInterface *text = face->textInterface();
  ASSERT_NE(text, nullptr);
  const QString all = text->text(0, text->characterCount());
  for (int i = 0; i < words.size(); ++i) {
    SCOPED_TRACE(words[i].toStdString());
    const int at = static_cast<int>(all.indexOf(words[i]));
    ASSERT_GE(at, 0);
    // The second character is used, so the point lies well inside the word. characterRect answers
    // in screen coordinates.
    const QRect place = text->characterRect(at + 1);
    ASSERT_TRUE(place.isValid());
    // The way back must agree: the centre of a character's rectangle leads to the same offset.
    EXPECT_EQ(text->offsetAtPoint(place.center()), at + 1);
    // Mouse events need the point relative to the viewport, hence the conversion from the screen.
    const QPoint local = view.viewport()->mapFromGlobal(place.center());
    ASSERT_TRUE(view.viewport()->rect().contains(local));
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(local), QPointF(place.center()),
                      Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QMouseEvent release(QEvent::MouseButtonRelease, QPointF(local), QPointF(place.center()),
                        Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(view.viewport(), &press);
    QApplication::sendEvent(view.viewport(), &release);
    // Exactly one more id per round: a click that missed, or that fired twice, would break the
    // count.
    ASSERT_EQ(ids.size(), static_cast<std::size_t>(i + 1));
    EXPECT_EQ(ids.back(), QString::number(i));
  }
}

TEST_F(ViewFixture, StaysAtTheBottomOnlyWhenItWasThere) {
  for (int i = 0; i < 60; ++i) {
    AppendChatHtml(&view, &view, ChatMessageHtml("me", QString("line %1").arg(i), ChatFont{}));
  }
  view.AppendChatHtml("<span id=\"p\">0%</span>");
  QApplication::processEvents(); // rendered once by the event loop
  QScrollBar *bar = view.verticalScrollBar();
  // Without a scroll range, value and maximum would both be 0 and the checks for the bottom would
  // prove nothing.
  ASSERT_GT(bar->maximum(), 0);
  EXPECT_EQ(bar->value(), bar->maximum());
  EXPECT_TRUE(view.document()->toPlainText().contains("line 59"));

  // Rewrites keep the bottom...
  view.Document().SetInnerHtml("p", "50%");
  view.RenderNow();
  EXPECT_EQ(bar->value(), bar->maximum());
  // ...and keep the place of a reader who scrolled up.
  bar->setValue(10);
  view.Document().SetInnerHtml("p", "60%");
  view.RenderNow();
  // "50%" and "60%" take up the same room, so the text does not move and the same scroll value
  // still shows the same lines.
  EXPECT_EQ(bar->value(), 10);
  // An appended message scrolls to the end.
  view.AppendChatHtml("<div>new</div>");
  view.RenderNow();
  EXPECT_EQ(bar->value(), bar->maximum());
}

TEST_F(ViewFixture, BodyStyleAppliesFontWrapAndBackground) {
  // The process id in the name keeps test runs at the same time from sharing the file.
  QString file =
      QDir::temp().filePath("zv_chat_back_%1.png").arg(QCoreApplication::applicationPid());
  // Width and height differ, so a picture with swapped sides would be noticed.
  QImage back(40, 30, QImage::Format_RGB32);
  back.fill(Qt::red);
  ASSERT_TRUE(back.save(file));
  ApplyChatBodyStyle(view.Document(), file);
  // The style is set on the document; the view's picture, wrapping and font are read only after a
  // render.
  view.RenderNow();
  EXPECT_FALSE(view.BackgroundPicture().isNull());
  EXPECT_EQ(view.BackgroundPicture().size(), QSize(40, 30));
  EXPECT_EQ(view.wordWrapMode(), QTextOption::WrapAnywhere);
  EXPECT_EQ(view.document()->defaultFont().pointSize(), 9);
  EXPECT_EQ(view.document()->documentMargin(), 2);
  ApplyChatBodyStyle(view.Document(), "");
  view.RenderNow();
  EXPECT_TRUE(view.BackgroundPicture().isNull());
  QFile::remove(file);
}

TEST_F(ViewFixture, ASelectionSurvivesARewrite) {
  view.AppendChatHtml("<div>hello world</div><span id=\"p\">1%</span>");
  view.RenderNow();
  QTextCursor cursor(view.document());
  cursor.setPosition(0);
  // The first call sets both ends of the cursor to 0; KeepAnchor then moves only the position,
  // which selects characters 0 to 5, "hello".
  cursor.setPosition(5, QTextCursor::KeepAnchor);
  view.setTextCursor(cursor);
  view.Document().SetInnerHtml("p", "2%");
  // A rewrite renders the whole document again, so the view has to put the selection back
  // afterwards. The selected text lies before the changed span, so its offsets stay the same.
  view.RenderNow();
  EXPECT_EQ(view.textCursor().selectedText(), "hello");
  EXPECT_TRUE(view.document()->toPlainText().contains("2%"));
}

// A message more is laid out on its own; the result is the document a
// whole render gives, for the fragments a conversation is made of, and the
// links of the new part still come back as written.
TEST_F(ViewFixture, AppendingRendersTheSameDocumentAsAWholeRender) {
  ChatFont font;
  font.Color = 0x0000FF;
  font.Bold = true;
  const QStringList fragments = {
      ChatMessageHtml(ChatMessageHeadText("张三", "2024-05-01 10:00:00"), "你好！/:D", font),
      ChatMessageHtml(ChatMessageHeadText("李四", "2024-05-01 10:00:05"),
                      "看 http://example.com/a\r\n第二行", ChatFont{}),
      "<font color=\"#FF0000\">消息发送失败</font>",
      ChatNoticeLineHtml("#0000FF", u"", "left", "对方已经接受了您的邀请"),
      ChatBoxStartHtml() + "<span id=\"s1\">等待您的回应...</span><br>" +
          ChatActionLinkHtml(ChatLinkWord::TFAccept, "7", "接受此文件", "接受") + ChatBoxEndHtml(),
      "plain text without a block",
      ChatMessageHtml(ChatMessageHeadText("张三", "2024-05-01 10:01:00"), "再见", font),
  };
  ChatView whole;
  for (const QString &f : fragments) {
    view.AppendChatHtml(f);
    // Rendering after each fragment forces each one to be laid out as an addition. Without it the
    // fragments would pile up and be rendered together, as in `whole`.
    view.RenderNow();
    whole.Document().AppendHtml(f);
  }
  whole.RenderNow();
  EXPECT_EQ(view.document()->toPlainText().toStdString(),
            whole.document()->toPlainText().toStdString());
  // Line by line the same text, indent, alignment and character formats
  // (colour, weight, underline, link). Qt's importer collapses a few bottom
  // margins of a whole render differently; those 2 pixels are not compared.
  ASSERT_EQ(view.document()->blockCount(), whole.document()->blockCount());
  // Puts a block's text, left margin and alignment, and each fragment's formats, into one string,
  // so a failed comparison prints both sides in readable form.
  auto describe = [](const QTextBlock &b) {
    QString d = b.text() + QStringLiteral("|%1|%2")
                               .arg(b.blockFormat().leftMargin())
                               .arg(int(b.blockFormat().alignment()));
    for (auto it = b.begin(); !it.atEnd(); ++it) {
      const QTextCharFormat f = it.fragment().charFormat();
      d += QStringLiteral("|%1,%2,%3,%4,%5")
               .arg(it.fragment().text(), f.foreground().color().name())
               .arg(f.fontWeight())
               .arg(f.fontUnderline())
               .arg(f.anchorHref());
    }
    return d.toStdString();
  };
  // The loop ends with the shorter document, so the block counts were required to be equal before
  // it.
  for (QTextBlock a = view.document()->begin(), b = whole.document()->begin();
       a.isValid() && b.isValid(); a = a.next(), b = b.next()) {
    EXPECT_EQ(describe(a), describe(b));
  }

  ASSERT_TRUE(ClickLink(view, "接受"));
  ASSERT_TRUE(ClickLink(view, "http://example.com/a"));
  // Two links were clicked but one address is recorded: the first is an action and does not go to
  // the opener.
  EXPECT_EQ(opened, std::vector<QUrl>{QUrl("http://example.com/a")});

  // A rewrite by id renders the whole document again.
  ASSERT_TRUE(view.Document().SetInnerHtml("s1", "已完成"));
  view.RenderNow();
  EXPECT_TRUE(view.document()->toPlainText().contains("已完成"));
  // The rewritten span was laid out earlier as an addition, so this also shows that such parts can
  // still be reached by id, and that the old text is gone.
  EXPECT_FALSE(view.document()->toPlainText().contains("等待您的回应"));
}

// Past its limit the view drops the oldest messages; what it shows is then
// what a whole render of the kept messages gives, and it keeps its place at
// the bottom.
TEST_F(ViewFixture, AFloodOfMessagesKeepsTheViewBounded) {
  view.Document().SetFragmentLimit(30, 20);
  ChatView whole;
  // 100 messages against a limit of 30 make the view drop old ones while the loop is running, with
  // the limit checked after every message.
  for (int i = 0; i < 100; ++i) {
    const QString f = ChatMessageHtml(ChatMessageHeadText("张三", "2024-05-01 10:00:00"),
                                      QStringLiteral("消息%1").arg(i), ChatFont{});
    view.AppendChatHtml(f);
    view.RenderNow();
    ASSERT_LE(view.Document().FragmentCount(), 30u);
    EXPECT_TRUE(view.IsAtBottom());
  }
  // The kept messages go into a new view as one piece, which gives the expected text without any
  // history of dropping.
  whole.Document().AppendHtml(view.Document().BodyHtml());
  whole.RenderNow();
  EXPECT_EQ(view.document()->toPlainText().toStdString(),
            whole.document()->toPlainText().toStdString());
  EXPECT_FALSE(view.document()->toPlainText().contains("消息0 "));
  // The space ends the number, so "消息9" followed by another digit is not mistaken for a different
  // message.
  EXPECT_TRUE(view.document()->toPlainText().contains("消息99 "));
  // Two blocks (head and body) per message kept, and the line after them.
  EXPECT_LE(view.document()->blockCount(), 2 * 30 + 1);
}
