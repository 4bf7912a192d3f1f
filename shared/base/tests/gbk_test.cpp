#include "shared/base/gbk.h"

#include <gtest/gtest.h>

using namespace zarvelin;

TEST(Gbk, RoundTripsChineseAndAscii) {
  EXPECT_EQ(Utf8ToGbk("宋体"), "\xCB\xCE\xCC\xE5");
  EXPECT_EQ(Utf8ToGbk("你好"), "\xC4\xE3\xBA\xC3");
  EXPECT_EQ(GbkToUtf8("\xCB\xCE\xCC\xE5"), "宋体");
  EXPECT_EQ(GbkToUtf8(Utf8ToGbk("联机 abc 离 开")), "联机 abc 离 开");
  EXPECT_EQ(Utf8ToGbk(""), "");
}

TEST(Gbk, BadInputIsReplacedNotFatal) {
  EXPECT_EQ(Utf8ToGbk("a\xFF"
                      "b"),
            "a?b");
  EXPECT_EQ(Utf8ToGbk("x😀y"), "x?y");
  EXPECT_EQ(GbkToUtf8("ab\xC4"), "ab\xEF\xBF\xBD"); // cut-off lead byte
  EXPECT_EQ(GbkToUtf8("\x80"
                      "a"),
            "\xE2\x82\xAC"
            "a"); // 0x80 is the euro sign in CP936
}

TEST(Gbk, CutNeverSplitsACharacter) {
  const std::string text = Utf8ToGbk("a你好b"); // 61 C4 E3 BA C3 62
  struct Case {
    size_t max;
    std::string want;
  } cases[] = {
      {0, ""},   {1, "a"},    {2, "a"}, {3, "a\xC4\xE3"}, {4, "a\xC4\xE3"}, {5, text.substr(0, 5)},
      {6, text}, {100, text},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(CutGbk(text, c.max), c.want) << "max " << c.max;
  }
  // A trail byte that looks like a lead byte must not shift the scan.
  const std::string tricky = Utf8ToGbk("宋体宋"); // CB CE CC E5 CB CE
  EXPECT_EQ(CutGbk(tricky, 3), "\xCB\xCE");
  EXPECT_EQ(Utf8ToGbkCut("你好你好", 5), "\xC4\xE3\xBA\xC3");
}
