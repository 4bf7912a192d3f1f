/*
 * Exercises the document behind a chat view: HTML fragments are appended, elements are looked up
 * and changed by id, and the result is read back as text, as HTML or as a rendering for Qt's text
 * browser. Successful changes reach a listener, which can ask whether the document has only grown
 * since it was last marked as rendered; the mark has to be renewed after a rendering for that
 * answer to be useful. Other cases cover how malformed markup is repaired, how deep nesting is
 * limited and how old fragments are trimmed. A helper builds a file transfer box whose element ids
 * are derived from a task name.
 */
#include "client/chat/chat_document.h"
#include "client/chat/chat_html.h"
#include "client/chat/chat_view.h"

#include <gtest/gtest.h>

using namespace zarvelin;

namespace {

// A file box as the transfer code writes it (structure of the real one).
QString FileBox(const QString &task) {
  // For task "T1" the ids become Image_T1, Percent_T1, Completed_T1 and Undone_T1, but ActionT1
  // without an underscore. The progress bar is a pair of table cells whose widths start as
  // attributes, 0% and 100%, not as styles.
  return ChatBoxStartHtml() + "<img id=\"" + ImageElementId(task) +
         "\" src=\"/app/Images/File.gif\" align=\"absbottom\"> 张三 要给您发送文件：a.txt（12 "
         "字节）<br>"
         "<span id=\"" +
         PercentElementId(task) +
         "\" style=\"position:relative;top:18px;left:5px;\">等待您的回应...</span><br>"
         "<table  width=\"288\" border=\"0\" cellpadding=\"0\" cellspacing=\"1\" "
         "bgcolor=\"#808080\" style=\"margin-bottom:5px\">   <tr bgcolor=\"#FFFFCE\">     <td>"
         "       <table width=\"288\" border=\"0\" cellpadding=\"0\" cellspacing=\"0\" "
         "bgcolor=\"#FFFFCE\" height=\"18\">       <tr bgcolor=\"#FFFFCE\">"
         "<td id=\"" +
         CompletedElementId(task) + "\" width=\"0%\" bgcolor=\"#5FFF3F\"></td><td id=\"" +
         UndoneElementId(task) +
         "\" width=\"100%\" ></td>      </tr>      </table>    </td>  </tr></table>"
         "<span id=\"" +
         ActionElementId(task) + "\">" +
         ChatActionLinkHtml(ChatLinkWord::TFAccept, task, "接受此文件", "接受") + "　" +
         ChatActionLinkHtml(ChatLinkWord::TFdecline, task, "拒绝接受此文件", "拒绝") + " </span>" +
         ChatBoxEndHtml();
}

} // namespace

TEST(ChatDocument, AppendFindSetInnerHtmlAndReadText) {
  ChatDocument doc;
  int changes = 0;
  doc.SetChangeListener([&] { ++changes; });
  doc.AppendHtml("<div>first</div>");
  doc.AppendHtml(FileBox("T1"));
  EXPECT_EQ(changes, 2);

  EXPECT_TRUE(doc.HasElement("PercentT1") == false);
  EXPECT_TRUE(doc.HasElement("Percent_T1"));
  EXPECT_EQ(doc.InnerText("Percent_T1").value(), "等待您的回应...");
  // The wide space between the links and the plain space before the closing tag both survive, so
  // InnerText does not trim.
  EXPECT_EQ(doc.InnerText("ActionT1").value(), "接受　拒绝 ");
  EXPECT_FALSE(doc.InnerText("missing").has_value());

  EXPECT_TRUE(doc.SetInnerHtml("Percent_T1", "已完成"));
  EXPECT_EQ(doc.InnerText("Percent_T1").value(), "已完成");
  EXPECT_TRUE(doc.SetInnerHtml("ActionT1", "<font color=\"#545454\">文件接受完毕</font>　" +
                                               ChatFileLinkHtml("/tmp/r", "打开所在文件夹")));
  // The address comes back exactly as the link helper wrote it, with its prefix in front of the
  // local path.
  EXPECT_EQ(doc.InnerHtml("ActionT1").value(),
            "<font color=\"#545454\">文件接受完毕</font>　<a href=\"about:blankFile://_/tmp/r\">"
            "打开所在文件夹</a>");
  EXPECT_EQ(doc.InnerText("ActionT1").value(), "文件接受完毕　打开所在文件夹");
  EXPECT_FALSE(doc.SetInnerHtml("missing", "x"));
  EXPECT_FALSE(doc.SetInnerHtml("Image_T1", "x")); // an img holds nothing
  // Two appends and two successful SetInnerHtml calls make four; the two refused calls must not
  // notify the listener.
  EXPECT_EQ(changes, 4);

  // Marking a box: its plain text followed by the status word.
  QString text = doc.InnerText("ActionT1").value();
  // InnerText returns decoded text, so it has to be escaped before it goes back in as HTML, or a
  // "<" or "&" in it would be parsed as markup. The link is lost on the way and only its words
  // remain.
  doc.SetInnerHtml("ActionT1", HtmlEscapeText(text) + ChatStatusMarkHtml("（已结束）"));
  EXPECT_EQ(doc.InnerText("ActionT1").value(), "文件接受完毕　打开所在文件夹（已结束）");
  // The end of a div shows up as a line break in the body text.
  EXPECT_TRUE(doc.BodyText().startsWith("first\n"));
}

TEST(ChatDocument, AttributeAndWidthStyleUpdates) {
  ChatDocument doc;
  doc.AppendHtml(FileBox("7"));
  EXPECT_EQ(doc.Attribute("Image_7", "src").value(), "/app/Images/File.gif");
  // Attribute names ignore case: "SRC" replaces the existing src instead of adding a second
  // attribute.
  EXPECT_TRUE(doc.SetAttribute("Image_7", "SRC", "/app/Images/FileClose.gif"));
  EXPECT_EQ(doc.Attribute("Image_7", "src").value(), "/app/Images/FileClose.gif");
  // An element that exists but lacks the attribute gives an empty string, not an empty optional.
  EXPECT_EQ(doc.Attribute("Image_7", "title").value(), "");
  EXPECT_FALSE(doc.SetAttribute("nope", "src", "x"));

  // The cell has width="0%" as an attribute, which does not count as a style property.
  EXPECT_EQ(doc.StyleProperty("Completed_7", "width").value(), "");
  EXPECT_TRUE(doc.SetStyleProperty("Completed_7", "width", "37%"));
  EXPECT_TRUE(doc.SetStyleProperty("Undone_7", "width", "63%"));
  EXPECT_EQ(doc.StyleProperty("Completed_7", "width").value(), "37%");
  EXPECT_TRUE(doc.SetStyleProperty("Completed_7", "Width", "100%"));
  EXPECT_EQ(doc.StyleProperty("Completed_7", "width").value(), "100%");
  // "Width" and "width" are one property, so the 100% replaced the 37% and the style holds a
  // single entry.
  EXPECT_EQ(doc.Attribute("Completed_7", "style").value(), "width:100%");
  // Other style properties are kept and an empty value removes one.
  EXPECT_TRUE(doc.SetStyleProperty("Percent_7", "color", "red"));
  // A new property goes to the end and the existing ones keep their order.
  EXPECT_EQ(doc.Attribute("Percent_7", "style").value(),
            "position:relative;top:18px;left:5px;color:red");
  EXPECT_TRUE(doc.SetStyleProperty("Percent_7", "top", ""));
  EXPECT_EQ(doc.Attribute("Percent_7", "style").value(), "position:relative;left:5px;color:red");

  // For Qt the width style of a cell becomes its width.
  QString html = doc.RenderForTextBrowser().Html;
  // The original width="0%" is gone and the value from the style stands in its place, so the cell
  // has a single width. The style attribute itself is not written out.
  EXPECT_TRUE(html.contains("<td id=\"Completed_7\" bgcolor=\"#5FFF3F\" width=\"100%\">"))
      << html.toStdString();
  EXPECT_TRUE(html.contains("<td id=\"Undone_7\" width=\"63%\">"));
}

TEST(ChatDocument, FragmentsStayApart) {
  ChatDocument doc;
  // The first fragment leaves its div and b open, and the second starts with closing tags that
  // match nothing of its own. Open elements are closed where their fragment ends and stray closing
  // tags are dropped, so one message cannot reach into another.
  doc.AppendHtml("<div id=\"a\">open <b>bold");
  doc.AppendHtml("</b></div></table><span id=\"b\">x</span>");
  EXPECT_EQ(doc.InnerHtml("a").value(), "open <b>bold</b>");
  EXPECT_EQ(doc.BodyHtml(), "<div id=\"a\">open <b>bold</b></div><span id=\"b\">x</span>");
  // The first element with an id wins.
  doc.AppendHtml("<span id=\"b\">second</span>");
  EXPECT_EQ(doc.InnerText("b").value(), "x");
  doc.Clear();
  EXPECT_EQ(doc.BodyHtml(), "");
  EXPECT_FALSE(doc.HasElement("a"));
}

TEST(ChatDocument, ParsesOurSubset) {
  ChatDocument doc;
  doc.AppendHtml(
      "<!-- note --><IMG ID=1001_1002_X_5 src=\"/p.gif\" hspace=\"2\">"
      "<p id='q' title=\"a &quot;b&quot; &amp; c\">1&lt;2 &#x4E2D;&#25991; &nbsp;&bogus; & x</p>"
      "<script>alert(1)</script><style>p{}</style>"
      "<div id=\"v\">a<br>b<br/>c</div>< not a tag <?pi?><!DOCTYPE x>");
  // Tag and attribute names are matched without regard to case, and values may be unquoted or in
  // single quotes; BodyHtml writes them in lower case with double quotes.
  EXPECT_TRUE(doc.HasElement("1001_1002_X_5"));
  EXPECT_EQ(doc.Attribute("1001_1002_X_5", "src").value(), "/p.gif");
  EXPECT_EQ(doc.Attribute("q", "title").value(), "a \"b\" & c");
  // An unknown entity stays as plain text, which is why BodyHtml below escapes its ampersand as
  // "&amp;bogus;".
  EXPECT_EQ(doc.InnerText("q").value(), "1<2 中文  &bogus; & x");
  EXPECT_EQ(doc.InnerText("v").value(), "a\nb\nc");
  // The comment, script, style, processing instruction and doctype leave no trace, contents
  // included. A "<" followed by a space opens no tag and is kept as text.
  EXPECT_EQ(
      doc.BodyHtml(),
      "<img id=\"1001_1002_X_5\" src=\"/p.gif\" hspace=\"2\">"
      "<p id=\"q\" title=\"a &quot;b&quot; &amp; c\">1&lt;2 中文 &nbsp;&amp;bogus; &amp; x</p>"
      "<div id=\"v\">a<br>b<br>c</div>&lt; not a tag ");
  // Odd input never crashes and keeps what it can.
  for (const char *odd : {"<", "<a", "<a href=", "<a href=\"x", "</", "<!--", "&", "&#;",
                          "&#xFFFFFFFF;", "&#55296;", "<div =x>y", "<img/src=\"a\">"}) {
    // A fresh document for each input keeps an unfinished tag from affecting the next case. Among
    // them, 55296 is 0xD800, half of a surrogate pair, and 0xFFFFFFFF lies above the last Unicode
    // code point, 0x10FFFF.
    ChatDocument d;
    d.AppendHtml(QString::fromLatin1(odd));
    (void)d.BodyHtml();
    (void)d.RenderForTextBrowser();
  }
}

TEST(ChatDocument, BodyStyle) {
  ChatDocument doc;
  ApplyChatBodyStyle(doc, "/home/me/back (1);x.jpg");
  EXPECT_EQ(doc.BodyStyleText(),
            "word-break:break-all;background-attachment:fixed;background-repeat:no-repeat;"
            "background-position:left top;border:0px solid;margin:2px;font-family:宋体;"
            "font-size:9pt;background-image:url(/home/me/back (1);x.jpg)");
  // The path contains ")" and ";", which would end the value early if the style were split at
  // those characters; it must come back whole.
  EXPECT_EQ(doc.BodyStyleProperty("background-image"), "url(/home/me/back (1);x.jpg)");
  ApplyChatBodyStyle(doc, "");
  // An empty path does not remove the property: it becomes url(), which replaces the earlier
  // picture.
  EXPECT_EQ(doc.BodyStyleProperty("background-image"), "url()");
  EXPECT_EQ(doc.BodyStyleProperty("FONT-SIZE"), "9pt");
}

TEST(ChatDocument, RenderKeepsAddressesAndSourcesAsWritten) {
  ChatDocument doc;
  doc.AppendHtml("<a href=\"about:blankFile://_/tmp/a b#c?d%20e\" target=\"_blank\">f</a>"
                 "<img src=\"/x/Face/1.gif\" align=\"absMiddle\"><img src=\"/y#1.png\" "
                 "align=\"absbottom\"><div style=\"padding-left:9px;color:#123456\">t</div>");
  // Addresses are swapped for numbered placeholders, and the number is the index into Links or
  // Images, each counted from 0. Spaces, "#" and "%20" thus stay out of the rendered HTML and can
  // be looked up unchanged.
  auto r = doc.RenderForTextBrowser();
  ASSERT_EQ(r.Links.size(), 1);
  EXPECT_EQ(r.Links[0], "about:blankFile://_/tmp/a b#c?d%20e");
  ASSERT_EQ(r.Images.size(), 2);
  EXPECT_EQ(r.Images[0], "/x/Face/1.gif");
  EXPECT_EQ(r.Images[1], "/y#1.png");
  // The rendering also adapts markup for Qt: absMiddle becomes middle, absbottom and target are
  // dropped, and padding-left turns into margin-left.
  EXPECT_EQ(r.Html, "<html><body><a href=\"zvlink:0\">f</a><img src=\"zvimg:0\" align=\"middle\">"
                    "<img src=\"zvimg:1\"><div style=\"margin-left:9px;color:#123456\">t</div>"
                    "</body></html>");
}

TEST(ChatDocument, DeepNestingIsFlattened) {
  ChatDocument doc;
  QString html;
  // The spans are left open, so without a depth limit the tree would be 5000 levels deep when it
  // is searched, read and rendered.
  for (int i = 0; i < 5000; ++i) {
    html += "<span>";
  }
  html += "<b id=\"deep\">x</b>";
  doc.AppendHtml(html);
  EXPECT_TRUE(doc.HasElement("deep")); // kept, its content one level up
  EXPECT_EQ(doc.BodyText(), "x");
  EXPECT_FALSE(doc.RenderForTextBrowser().Html.isEmpty());
}

// A flood of messages keeps only the newest ones in the view's document; the
// element lookups and the text follow what is left.
TEST(ChatDocument, AFloodKeepsOnlyTheNewestMessages) {
  ChatDocument doc;
  int wholeChanges = 0;
  // The listener runs during AppendHtml and counts the changes that were more than an append,
  // which here means that old fragments were trimmed.
  doc.SetChangeListener([&] {
    if (!doc.OnlyAppendedSinceMark()) {
      ++wholeChanges;
    }
  });
  doc.MarkRendered();
  constexpr int kFlood = 10000;
  for (int i = 0; i < kFlood; ++i) {
    doc.AppendHtml(ChatMessageHtml(ChatMessageHeadText("张三", "2024-05-01 10:00:00"),
                                   QStringLiteral("m%1").arg(i), ChatFont{}) +
                   QStringLiteral("<span id=\"n%1\">.</span>").arg(i));
    ASSERT_LE(doc.FragmentCount(), ChatDocument::kMaxFragments) << i;
    // Renewing the mark after each message makes the next notification tell about that one append
    // alone.
    doc.MarkRendered();
  }
  EXPECT_GE(doc.FragmentCount(), ChatDocument::kFragmentsAfterTrim);
  EXPECT_FALSE(doc.HasElement("n0"));
  // The survivors are the last FragmentCount() messages. If 1000 were left of the 10000, n9000 to
  // n9999 would exist and n8999 would not.
  EXPECT_FALSE(doc.HasElement(QStringLiteral("n%1").arg(kFlood - doc.FragmentCount() - 1)));
  EXPECT_TRUE(doc.HasElement(QStringLiteral("n%1").arg(kFlood - doc.FragmentCount())));
  EXPECT_TRUE(doc.HasElement(QStringLiteral("n%1").arg(kFlood - 1)));
  const QString text = doc.BodyText();
  EXPECT_FALSE(text.contains("m0 "));
  EXPECT_TRUE(text.contains(QStringLiteral("m%1 ").arg(kFlood - 1)));
  // Each message has exactly one full stop, the content of its span, so counting them counts the
  // messages left in the text.
  EXPECT_EQ(text.count(u'.'), static_cast<qsizetype>(doc.FragmentCount()));
  // Trimming asks for a whole render only now and then, not per message.
  EXPECT_GT(wholeChanges, 0);
  // One trim frees kMaxFragments - kFragmentsAfterTrim places, and that many messages must arrive
  // before the next. With limits of 1000 and 800, for example, 10000 messages would allow at most
  // 10000 / 200 + 1 = 51 whole renders.
  EXPECT_LE(wholeChanges, kFlood / static_cast<int>(ChatDocument::kMaxFragments -
                                                    ChatDocument::kFragmentsAfterTrim) +
                              1);

  // Fragments that parse to nothing are not messages; Clear starts over.
  doc.AppendHtml("");
  doc.AppendHtml("<!-- nothing -->");
  EXPECT_TRUE(doc.HasElement(QStringLiteral("n%1").arg(kFlood - 1)));
  doc.Clear();
  EXPECT_EQ(doc.FragmentCount(), 0u);
  // The first number is the most fragments kept, the second how many remain after a trim. The
  // fourth append below exceeds 3 and cuts the document back to 2.
  doc.SetFragmentLimit(3, 2);
  for (const char *f : {"<p>a</p>", "b", "<p>c</p>x", "<p>d</p>"}) {
    doc.AppendHtml(f);
  }
  // The fourth fragment trimmed the first two; a fragment of two nodes
  // ("<p>c</p>x") goes as a whole.
  EXPECT_EQ(doc.BodyHtml(), "<p>c</p>x<p>d</p>");
  // Lowering the limit trims at once, without waiting for another append.
  doc.SetFragmentLimit(1, 1);
  EXPECT_EQ(doc.BodyHtml(), "<p>d</p>");
}
