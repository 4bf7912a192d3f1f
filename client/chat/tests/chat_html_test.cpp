/*
 * Compares the HTML builders of the chat window, character for character, with the markup they
 * must give for message text, file paths, fonts, links, notice lines and element ids. Most tests
 * share a fixture that sets the application directory to /app, since picture paths come out
 * absolute and would otherwise differ by machine. Text passes through ChatTextToHtml, which
 * escapes it and puts in emoticon, link and picture markup; the message builders then wrap the
 * result in styled blocks. One test also parses such a block with ChatDocument to see which
 * elements it really yields. The last test checks the emoticon table whose codes the text
 * conversion relies on.
 */
#include "client/chat/chat_document.h"
#include "client/chat/chat_html.h"
#include "client/chat/emoticon_table.h"
#include "shared/base/app_dir.h"

#include <gtest/gtest.h>
#include <set>

using namespace zarvelin;

namespace {

// The directory override outlives a single test, so TearDown clears it again; otherwise tests that
// run later in the same process would still see /app.
class ChatHtml : public ::testing::Test {
protected:
  void SetUp() override { SetAppDirForTest("/app"); }
  void TearDown() override { SetAppDirForTest({}); }
};

// Expected picture markup for emoticon n, counted from 1. The blank before the closing bracket is
// part of the compared string.
QString Face(int n) {
  return QStringLiteral("<img src=\"/app/Face/%1.gif\" align=\"absMiddle\" hspace=\"1\" >").arg(n);
}

// Has the shape of a name digest in a transfer id: 32 hex digits in upper case. TransferIds below
// shows that the lower-case form is refused.
const QString kDigest = QStringLiteral("0123456789ABCDEF0123456789ABCDEF");

} // namespace

TEST_F(ChatHtml, TextToHtmlTable) {
  // A well-formed transfer id: two numbers, the digest and a last number, joined by underscores.
  // Without this exact shape the marker stays plain text, as the two forged cases show.
  const QString id = "1001_1002_" + kDigest + "_123";
  struct Case {
    QString in;
    QString want;
  } cases[] = {
      // Markup from a peer is text.
      {"<b>hi</b>", "&lt;b&gt;hi&lt;/b&gt;"},
      // Codes become pictures; code 15 is never taken for code 1.
      {"/:D /:dd", Face(1) + "&nbsp;" + Face(15)},
      {"x/DBy/SUN", "x" + Face(61) + "y" + Face(72)},
      // CR becomes a line break, LF stays after it.
      {"one\r\ntwo", "one&nbsp;<br>\ntwo"},
      // A link runs up to the space; the scheme is case-sensitive.
      {"see http://example.com/a?b=1 ok",
       "see&nbsp;<a href=\"http://example.com/a?b=1\" target=\"_blank\"><font "
       "color=\"#0000ff\">http://example.com/a?b=1</font></a>&nbsp;ok"},
      {"HTTP://example.com/a", "HTTP://example.com/a"},
      {"http://a.com\r\nb",
       "<a href=\"http://a.com\" target=\"_blank\"><font color=\"#0000ff\">http://a.com</font></a>"
       "&nbsp;<br>\nb"},
      // Nothing inside a link is replaced.
      {"http://x.cn/:D/DB", "<a href=\"http://x.cn/:D/DB\" target=\"_blank\"><font "
                            "color=\"#0000ff\">http://x.cn/:D/DB</font></a>"},
      // A link cannot leave its attribute.
      {"http://x.cn/\"onmouseover=\"f()",
       "<a href=\"http://x.cn/&quot;onmouseover=&quot;f()\" target=\"_blank\"><font "
       "color=\"#0000ff\">http://x.cn/\"onmouseover=\"f()</font></a>"},
      // A marker with a transfer id becomes the placeholder picture.
      {"a" + PictureMarker(id) + "b",
       "a<img id=" + id + " src=\"/app/Images/progress.gif\" hspace=\"2\" vspace=\"2\">b"},
      // A forged marker stays text.
      {"[zarvelinBmpStartx onerror=f() BmpEndzarvelin]",
       "[zarvelinBmpStartx&nbsp;onerror=f()&nbsp;BmpEndzarvelin]"},
      {"[zarvelinBmpStart1_2_abc_3BmpEndzarvelin]", "[zarvelinBmpStart1_2_abc_3BmpEndzarvelin]"},
      // A typed entity shows as typed.
      {"AT&T &lt;", "AT&amp;T&nbsp;&amp;lt;"},
      {"", ""},
  };
  for (const auto &c : cases) {
    // The input is printed on a mismatch because the table rows carry no names.
    EXPECT_EQ(ChatTextToHtml(c.in), c.want) << c.in.toStdString();
  }
}

// Paths are escaped like text, but emoticon codes are left alone. In message text /DB would turn
// into picture 61 and /SUN into picture 72, which would ruin a path with such folder names.
TEST_F(ChatHtml, PathsKeepTheirCodes) {
  EXPECT_EQ(ChatPathToHtml(u"/home/me/DB/SUN a.txt"), "/home/me/DB/SUN&nbsp;a.txt");
  EXPECT_EQ(ChatPathToHtml(u"/tmp/<x>&y"), "/tmp/&lt;x&gt;&amp;y");
}

TEST_F(ChatHtml, MessageHtmlIsTheWireFormOfHeadAndBody) {
  ChatFont font;
  font.Name = "宋体";
  // The red part sits in the low byte, so 255 (0x0000FF) must come out as #FF0000 and not as blue.
  font.Color = 255;
  font.Size = 10;
  font.Bold = true;
  font.Underline = true;
  font.StrikeOut = true;
  // The order of the style parts and the blanks are fixed. Each decoration word brings a blank on
  // both sides, so underline and line-through together leave two blanks between them. The body
  // also ends in one plain blank before the closing tag.
  EXPECT_EQ(ChatMessageHtml(ChatMessageHeadText("张三", "2024-05-01 10:00:00"), "hi /:)", font),
            "<DIV style=\"padding-bottom:2px;color:#545454\"><u>张三&nbsp;2024-05-01&nbsp;10:00:00"
            "&nbsp;：</u></DIV>"
            "<DIV style=\"padding-left:9px;padding-bottom:2px;;font-family:宋体;color:#FF0000;"
            "font-size:10pt;font-weight:bold;text-decoration: underline  line-through \">hi&nbsp;" +
                Face(2) + " </DIV>");
  // Apart from Italic the defaults show through: 宋体, black and 9 points. The weight part is absent
  // when Bold is off, while text-decoration is written even with no value.
  ChatFont plain;
  plain.Italic = true;
  EXPECT_EQ(ChatBodyHtml("x", plain),
            "<DIV style=\"padding-left:9px;padding-bottom:2px;;font-family:宋体;color:#000000;"
            "font-size:9pt;font-style:italic;text-decoration:\">x </DIV>");
  EXPECT_EQ(WebChatMessageHeadText("访客"), "访客 ：");
  EXPECT_EQ(UndeliveredHeadName("李四"), "【以下消息没有成功发送给收件人“李四”】");
}

// A font name is put inside a style attribute, so characters that could end the value, the
// attribute or the tag must be dropped from it.
TEST_F(ChatHtml, HostileFontNameStaysInsideTheStyle) {
  ChatFont font;
  font.Name = "x\"><a href=\"VHAccept_1\">;color:red&";
  QString html = ChatBodyHtml("t", font);
  // Quotes, angle brackets, semicolons and the ampersand are gone; letters, blanks, colons and
  // equals signs stay. The leftover color:red is thus only part of the family name, and the real
  // colour follows after its own semicolon.
  EXPECT_TRUE(html.contains("font-family:xa href=VHAccept_1color:red;color:#000000"));
  // Parsed, it is one element whose only child is the text.
  ChatDocument doc;
  // The wrapping span supplies an id to look up. The expected text is the letter, the trailing
  // blank of the body and the line end that the block adds.
  doc.AppendHtml("<span id=\"box\">" + html + "</span>");
  EXPECT_EQ(doc.InnerText("box").value(), "t \n");
  EXPECT_EQ(doc.RenderForTextBrowser().Links.size(), 0);
}

// Colours hold red in the low byte, so the pairs of hex digits are swapped: 0x123456 gives 563412.
// Values above 24 bits match taking the first six digits of the hex text before the swap: 1FF0000
// is read as 1F, F0, 00 and gives 00F01F.
TEST_F(ChatHtml, ColorDigitsTable) {
  struct Case {
    std::uint32_t in;
    const char *want;
  } cases[] = {{255, "FF0000"}, {0xFF0000, "0000FF"},  {0x00FF00, "00FF00"},  {0x123456, "563412"},
               {0, "000000"},   {0x1FF0000, "00F01F"}, {0x80000008, "000080"}};
  for (const auto &c : cases) {
    EXPECT_EQ(ChatColorDigits(c.in), c.want) << c.in;
  }
}

TEST_F(ChatHtml, BoxesLinksLinesAndIds) {
  EXPECT_EQ(ChatBoxStartHtml(),
            "<table width=\"100%\" style=\"font-size:9pt;border:1px solid "
            "#808080;background-color:#FFFFCE;padding:2px;Scolor:#545454;margin-top:2px;"
            "margin-bottom:5px;filter: alpha(opacity=80);\"><tr><td>");
  EXPECT_EQ(ChatBoxEndHtml(), "</td></tr></table>");
  EXPECT_EQ(ChatActionLinkHtml(ChatLinkWord::VHAccept, "17", "接受视频对话邀请", "接受"),
            "<a href=\"VHAccept_17\" title=\"接受视频对话邀请\">接受</a>");
  EXPECT_EQ(ChatActionHref(ChatLinkWord::File, "/x"), "File://_/x");
  // The action address follows about:blank, and the quote in the path is escaped so that it cannot
  // close the href attribute.
  EXPECT_EQ(ChatFileLinkHtml("/home/me/Cache/a\"b", "打开所在文件夹"),
            "<a href=\"about:blankFile://_/home/me/Cache/a&quot;b\" >打开所在文件夹</a>");
  EXPECT_EQ(ChatStatusMarkHtml("（已结束）"), "<font color=\"#990000\">（已结束）</font>");
  // The last argument is inserted as finished HTML: its plain blank does not become &nbsp;. A
  // caller must therefore convert names first, as is done here with ChatTextToHtml.
  EXPECT_EQ(ChatNoticeLineHtml("#990000", QString::fromLatin1(kVideoClosePicture), "texttop",
                               ChatTextToHtml(u"张三") + " 结束了视频对话。"),
            "<div style=\"color:#990000\"><img src=\"/app/Images/VideoClose.gif\" "
            "align=\"texttop\"> 张三 结束了视频对话。</div>");
  EXPECT_EQ(ActionElementId("9"), "Action9");
  EXPECT_EQ(ImageElementId("9"), "Image_9");
  EXPECT_EQ(PercentElementId("9"), "Percent_9");
  EXPECT_EQ(CompletedElementId("9"), "Completed_9");
  EXPECT_EQ(UndoneElementId("9"), "Undone_9");
}

TEST_F(ChatHtml, TransferIds) {
  // MD5("SC1234.gif") in upper case.
  QString id = MakePictureTransferId(1001, 1002, "SC1234.gif", 4000000000u);
  // 4000000000 is larger than a signed 32-bit number can hold, so the last field has to be written
  // as unsigned.
  EXPECT_EQ(id, "1001_1002_" + PictureNameDigest("SC1234.gif") + "_4000000000");
  EXPECT_EQ(PictureNameDigest("abc"), "900150983CD24FB0D6963F7D28E17F72");
  EXPECT_TRUE(IsPictureTransferId(id));
  // The marker is built around whatever it is given; X is no valid id. Validation is a separate
  // step for the caller.
  EXPECT_EQ(PictureMarker(u"X"), "[zarvelinBmpStartXBmpEndzarvelin]");
  // Each entry breaks one rule: lower-case digest, last field missing, first number empty, eleven
  // digits at the end, trailing text, a digest of 33 digits, and nothing at all.
  for (const QString &bad :
       {QString("1001_1002_" + kDigest.toLower() + "_1"), QString("1001_1002_" + kDigest),
        QString("_1002_" + kDigest + "_1"), QString("1001_1002_" + kDigest + "_12345678901"),
        QString("1001_1002_" + kDigest + "_1 x"), QString("1001_1002_" + kDigest + "0_1"),
        QString("")}) {
    EXPECT_FALSE(IsPictureTransferId(bad)) << bad.toStdString();
  }
}

// Because a code starts with its only slash and no code contains another, at most one code can
// match at a given position, and the order in which the table is searched does not matter.
TEST(EmoticonTable, EightyCodesNoneInsideAnother) {
  const auto &table = EmoticonTable();
  ASSERT_EQ(table.size(), 80u);
  std::set<QString> codes;
  for (int n = 1; n <= 80; ++n) {
    QString code = EmoticonCode(n);
    ASSERT_TRUE(code.startsWith('/')) << n;
    EXPECT_EQ(code.indexOf('/', 1), -1) << n; // so no two codes can overlap
    codes.insert(code);
    // Running through the pairs in both directions also catches duplicates, since a string
    // contains itself.
    for (int m = 1; m <= 80; ++m) {
      if (m != n) {
        EXPECT_FALSE(EmoticonCode(m).contains(code)) << n << " inside " << m;
      }
    }
    qsizetype length = 0;
    // The code starts at index 2, after two other characters, and is followed by one more, so both
    // the start position and the reported length are tested.
    EXPECT_EQ(EmoticonAt(QString("ab" + code + "c"), 2, &length), n);
    EXPECT_EQ(length, code.size());
  }
  EXPECT_EQ(codes.size(), 80u);
  EXPECT_EQ(EmoticonCode(1), "/:D");
  EXPECT_EQ(EmoticonName(1), "大笑");
  EXPECT_EQ(EmoticonCode(15), "/:dd");
  EXPECT_EQ(EmoticonName(18), "?");
  EXPECT_EQ(EmoticonCode(61), "/DB");
  EXPECT_EQ(EmoticonCode(80), "/DP");
  EXPECT_EQ(EmoticonName(80), "灯泡");
  // Numbers outside 1 to 80 give an empty code, and EmoticonAt answers 0 for no match, also when
  // the position is the end of the text.
  EXPECT_EQ(EmoticonCode(0), "");
  EXPECT_EQ(EmoticonCode(81), "");
  EXPECT_EQ(EmoticonAt(u"/:d", 0), 0); // case-sensitive
  EXPECT_EQ(EmoticonAt(u"/:D", 3), 0);
  EXPECT_EQ(EmoticonPicturePath(7), "Face/7.gif");
}
