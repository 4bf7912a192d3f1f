// The message manager's text rules: message contents from hex, the page
// arithmetic, the export file and the line breaks of questions and answers.
#include "companions/morvane/morvane_texts.h"
#include "shared/base/gbk.h"
#include "shared/base/line_ends.h"

#include <gtest/gtest.h>

namespace zarvelin::morvane {
namespace {

TEST(MorvaneTexts, MessageContentIsCutByLengthValidHexAndZeroByte) {
  struct Case {
    std::string hex;
    std::int64_t length;
    std::string expected;
  };
  const Case cases[] = {
      {"C4E3BAC3", 4, "你好"},   {"C4E3BAC30041", 6, "你好"}, // shown up to the zero byte
      {"C4E3BAC3", 100, "你好"},                          // the hex has fewer bytes than claimed
      {"C4E3B", 3, "你"},                                 // only whole pairs count
      {"C4E3BA", 3, "你"},                                // a lead byte left dangling is dropped
      {"C4E3BAC3", -1, ""},                               // a negative length gives nothing
      {"C4E3BAC3", 0, ""},       {"4142ZZ4344", 5, "AB"}, // only the valid prefix counts
      {"c4e3", 2, "你"},                                  // lower-case digits too
  };
  for (const Case &c : cases) {
    EXPECT_EQ(DecodeHexText(c.hex, c.length), c.expected) << c.hex << " " << c.length;
  }
}

TEST(MorvaneTexts, MessageContentStopsAt5120Bytes) {
  const std::string hex(12000, '4'); // 6000 bytes of 'D'
  EXPECT_EQ(DecodeHexText(hex, 6000), std::string(5120, 'D'));
}

TEST(MorvaneTexts, PageCountIsAtLeastOne) {
  struct Case {
    std::int64_t total, length;
    std::int32_t pages;
  };
  const Case cases[] = {{45, 20, 3},
                        {0, 20, 1},
                        {40, 20, 2},
                        {-5, 20, 1},
                        {41, 20, 3},
                        {1, 80, 1},
                        {5, 0, 1},
                        {21, 10, 3},
                        {20, 10, 2},
                        {7, 10, 1},
                        {2147483647, 1, 2147483647}};
  for (const Case &c : cases) {
    EXPECT_EQ(PageCount(c.total, c.length), c.pages) << c.total << "/" << c.length;
  }
  EXPECT_EQ(PageLabel(1, 3), "当前第1/3页");
}

TEST(MorvaneTexts, ExportIsGbkWithCrLf) {
  const std::vector<TExportedMessage> rows = {{"t1", "s1", "r1", "c1"}, {"t2", "s2", "r2", "你好"}};
  EXPECT_EQ(ExportText(rows), Utf8ToGbk("发送时间：t1\r\n发信人：s1\r\n收件人：r1\r\nc1\r\n\r\n"
                                        "发送时间：t2\r\n发信人：s2\r\n收件人：r2\r\n你好\r\n\r\n"
                                        "\r\n"));
  EXPECT_EQ(ExportText({}), "\r\n");
}

TEST(MorvaneTexts, QuestionLosesBreaksAnswerKeepsThemAsCrLf) {
  EXPECT_EQ(QuestionWithoutBreaks("ab\ncd\r\nef\rg"), "abcdefg");
  EXPECT_EQ(ToCrLfLineEnds("x\ny"), "x\r\ny");
  EXPECT_EQ(ToCrLfLineEnds("x\r\ny\rz\n"), "x\r\ny\r\nz\r\n");
  EXPECT_EQ(GbkHex(QuestionWithoutBreaks("ab\ncd")), "61626364");
  EXPECT_EQ(GbkHex(ToCrLfLineEnds("x\ny")), "780D0A79");
}

TEST(MorvaneTexts, VisitorIdsAreDecimalInt32Only) {
  std::int32_t v = 0;
  EXPECT_TRUE(ParseInt32("5001", &v));
  EXPECT_EQ(v, 5001);
  EXPECT_TRUE(ParseInt32("-3", &v));
  EXPECT_EQ(v, -3);
  for (const char *bad : {"", "+1", "12a", " 1", "2147483648", "0x10", "1.5"}) {
    EXPECT_FALSE(ParseInt32(bad, &v)) << bad;
  }
}

} // namespace
} // namespace zarvelin::morvane
