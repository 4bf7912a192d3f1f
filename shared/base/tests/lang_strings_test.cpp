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
