#include "shared/base/lang_strings.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>

using namespace zarvelin;

TEST(LangStrings, LookupIsCaseInsensitiveFirstMatchAndEmptyWhenMissing) {
  SetLangStrings({{"ZhuangTaiTiShi", "状态提示"}, {"zhuangtaitishi", "second"}, {"cuowu", "错误"}});
  EXPECT_EQ(LookupLangString("zhuangtaitishi"), "状态提示");
  EXPECT_EQ(LookupLangString("CUOWU"), "错误");
  EXPECT_EQ(LookupLangString("nosuchkey"), "");
  EXPECT_EQ(LangStringWithCode("chushihuacuowu", 10048), "10048");
  SetLangStrings({{"chushihuacuowu", "%s%n init failed "}});
  EXPECT_EQ(LangStringWithCode("chushihuacuowu", 98), "%s%n init failed 98");
  SetLangStrings({});
  EXPECT_EQ(LookupLangString("cuowu"), "");
}

TEST(LangStrings, ReloadWhileAnotherThreadReads) {
  SetLangStrings({{"cuowu", "a"}});
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      std::string s = LookupLangString("cuowu");
      ASSERT_TRUE(s == "a" || s == "b");
    }
  });
  for (int i = 0; i < 2000; ++i) {
    SetLangStrings({{"cuowu", i % 2 ? "a" : "b"}});
  }
  stop = true;
  reader.join();
  SetLangStrings({{"cuowu", "b"}});
  EXPECT_EQ(LookupLangString("cuowu"), "b");
}

TEST(LangStrings, DesignTextStandsInForAMissingOrUnusableText) {
  struct Case {
    LangStringLines table;
    std::string expectedText;
    std::string expectedPattern;
  };
  const Case cases[] = {
      // No language file: the design texts.
      {{}, "提示消息:", "与鲍勃会话中"},
      // The language's words go round the name in its own order.
      {{{"tishixiaoxi", "Messages:"}, {"huihuabiaoti", "Chat with %1"}},
       "Messages:",
       "Chat with 鲍勃"},
      // A pattern without its place for the name would lose the name.
      {{{"huihuabiaoti", "Chat"}}, "提示消息:", "与鲍勃会话中"},
      // Only the first place is filled; format marks stay plain text.
      {{{"huihuabiaoti", "%s %1 %1 %n"}}, "提示消息:", "%s 鲍勃 %1 %n"},
  };
  for (const Case &c : cases) {
    SetLangStrings(c.table);
    EXPECT_EQ(LangStringOr("tishixiaoxi", "提示消息:"), c.expectedText);
    EXPECT_EQ(LangPattern("huihuabiaoti", "与%1会话中", "鲍勃"), c.expectedPattern);
  }
  SetLangStrings({});
}
