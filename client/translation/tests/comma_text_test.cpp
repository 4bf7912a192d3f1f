/*
 * Checks with tables of examples how comma text splits into items and how items are joined, and
 * that each joined list splits back into itself.
 */
#include "client/translation/comma_text.h"

#include <gtest/gtest.h>

using namespace zarvelin;
using Items = std::vector<std::string>;

TEST(CommaText, Reading) {
  // Blanks split like commas, but blanks beside a comma add no empty item.
  const std::pair<const char *, Items> cases[] = {
      {"", {}},
      {"   ", {}},
      {"联机,离开", {"联机", "离开"}},
      {"a b,c", {"a", "b", "c"}},
      {" a , b ", {"a", "b"}},
      {"a,,b", {"a", "", "b"}},
      {"a,", {"a", ""}},
      {",a", {"", "a"}},
      {"\"x, y\",z", {"x, y", "z"}},
      {"\"say \"\"hi\"\"\"", {"say \"hi\""}},
      {"\"open", {"open"}},
      {"\"\"", {""}},
      {"a\"b", {"a\"b"}},
  };
  for (const auto &[text, items] : cases) {
    EXPECT_EQ(FromCommaText(text), items) << text;
  }
}

TEST(CommaText, WritingQuotesOnlyWhereNeededAndReadsBack) {
  // An empty list and a list with one empty item need different texts, nothing against a pair of
  // quotes, or reading back could not tell them apart.
  const std::pair<Items, const char *> cases[] = {
      {{}, ""},
      {{""}, "\"\""},
      {{"联机", "离开"}, "联机,离开"},
      {{"a b", "c"}, "\"a b\",c"},
      {{"x,y"}, "\"x,y\""},
      {{"say \"hi\""}, "\"say \"\"hi\"\"\""},
      {{"a", "", "b"}, "a,,b"},
  };
  for (const auto &[items, text] : cases) {
    EXPECT_EQ(ToCommaText(items), text);
    EXPECT_EQ(FromCommaText(ToCommaText(items)), items) << text;
  }
}
