/*
 * Checks that LoadLangStrings fills the shared string table from the [strings] section of the file
 * that Lang.ini names. Lookups read that table, so each test writes its files, loads and then
 * looks up. A further load replaces the earlier texts, and the last test does so while a second
 * thread reads.
 */
#include "client/translation/lang_strings_loader.h"
#include "lang_test_dir.h"

#include <atomic>
#include <thread>

using namespace zarvelin;
using zarvelin::testing::kChinese;
using zarvelin::testing::kEnglish;
using zarvelin::testing::LangDirTest;

namespace {
class LoadLangStringsTest : public LangDirTest {};
} // namespace

TEST_F(LoadLangStringsTest, LookupsReadTheStringsSectionOfTheCurrentFile) {
  WriteLang("Lang.ini", kEnglish);
  // The value starts after the first equals sign, so a=b=c gives "b=c", and the first of two equal
  // keys wins. Blanks at the ends are dropped, which is why the code 10048 follows "code:"
  // directly. Keys of the neighbouring sections must not be found.
  WriteLang("ENGLISH.ini", "[Other]\r\ncuowu=not this one\r\n"
                           "[strings]\r\n"
                           "ZhuangTaiTiShi=Status notice\r\n"
                           "zhuangtaitishi=second wins never\r\n"
                           "a=b=c\r\n"
                           "chushihuacuowu = Opening failed, code: \r\n"
                           "empty=\r\n"
                           "[Last]\r\nx=y\r\n");
  LoadLangStrings();
  EXPECT_EQ(LookupLangString("zhuangtaitishi"), "Status notice");
  EXPECT_EQ(LookupLangString("ZHUANGTAITISHI"), "Status notice");
  EXPECT_EQ(LookupLangString("a"), "b=c");
  EXPECT_EQ(LookupLangString("cuowu"), "");
  EXPECT_EQ(LookupLangString("x"), "");
  EXPECT_EQ(LookupLangString("empty"), "");
  EXPECT_EQ(LangStringWithCode("chushihuacuowu", 10048), "Opening failed, code:10048");
}

TEST_F(LoadLangStringsTest, TextsAreGbkOnDisk) {
  // WriteLang converts to GBK, so getting the UTF-8 text back shows that the loader converts it.
  WriteLang("Lang.ini", kChinese);
  WriteLang("CHINESE_SIMPLIFIED.ini", "[strings]\r\nzhuangtaitishi=状态提示\r\n");
  LoadLangStrings();
  EXPECT_EQ(LookupLangString("zhuangtaitishi"), "状态提示");
}

TEST_F(LoadLangStringsTest, MissingFileOrSectionGivesAnEmptyTable) {
  // A leftover text, so that a load which fails and keeps the old table would be noticed.
  SetLangStrings({{"cuowu", "stale"}});
  WriteLang("Lang.ini", kEnglish);
  LoadLangStrings(); // no ENGLISH.ini
  EXPECT_EQ(LookupLangString("cuowu"), "");
  // With no text for the key, the code alone remains.
  EXPECT_EQ(LangStringWithCode("cuowu", 5), "5");

  WriteLang("ENGLISH.ini", "[Notstrings]\r\ncuowu=Error\r\n");
  LoadLangStrings();
  EXPECT_EQ(LookupLangString("cuowu"), "");
}

TEST_F(LoadLangStringsTest, ReloadFollowsTheLanguageChange) {
  WriteLang("ENGLISH.ini", "[strings]\r\ncuowu=Error\r\n");
  WriteLang("CHINESE_SIMPLIFIED.ini", "[strings]\r\ncuowu=错误\r\n");
  WriteLang("Lang.ini", kChinese);
  LoadLangStrings();
  EXPECT_EQ(LookupLangString("cuowu"), "错误");
  WriteLang("Lang.ini", kEnglish);
  LoadLangStrings();
  EXPECT_EQ(LookupLangString("cuowu"), "Error");
}

// The UDP receive thread looks texts up while the UI thread reloads the
// table; under the sanitizers this catches a table freed under a reader.
TEST_F(LoadLangStringsTest, ReaderThreadWhileTheUiThreadReloads) {
  WriteLang("ENGLISH.ini", "[strings]\r\ncuowu=Error\r\ndailibuzhichi=Proxy refuses UDP\r\n");
  WriteLang("CHINESE_SIMPLIFIED.ini", "[strings]\r\ncuowu=错误\r\ndailibuzhichi=代理不支持\r\n");
  WriteLang("Lang.ini", kEnglish);
  LoadLangStrings();

  std::atomic<bool> stop{false};
  std::atomic<int> lookups{0};
  std::atomic<int> unexpected{0};
  std::thread reader([&] {
    while (!stop.load()) {
      // A reload may fall between these two lookups, so each result is checked by itself and may
      // be in either language. An empty or mixed text counts as unexpected.
      const std::string error = LookupLangString("cuowu");
      const std::string relay = LangStringWithCode("dailibuzhichi", 10060);
      if ((error != "Error" && error != "错误") ||
          (relay != "Proxy refuses UDP10060" && relay != "代理不支持10060")) {
        ++unexpected;
      }
      ++lookups;
    }
  });
  for (int i = 0; i < 1000; ++i) {
    // Even rounds write Chinese and odd ones English, so round 999 leaves English for the final
    // check.
    WriteLang("Lang.ini", i % 2 == 0 ? kChinese : kEnglish);
    LoadLangStrings();
  }
  // Let the reader do some work even on a loaded machine.
  while (lookups.load() < 100) {
    std::this_thread::yield();
  }
  stop = true;
  // The reader must have ended before its counts are final and before the atomics it uses go out
  // of scope.
  reader.join();
  EXPECT_EQ(unexpected.load(), 0);
  EXPECT_EQ(LookupLangString("cuowu"), "Error"); // the last reload was English
}
