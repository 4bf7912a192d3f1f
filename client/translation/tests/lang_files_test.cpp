/*
 * Checks the way from a system locale to the name of a language file. A locale gives a language
 * id, the id gives a table name, and that name is used and stored in Lang.ini unless Lang.ini
 * already holds a usable one. The first tests are pure lookups; the later ones run in the fresh
 * folder of LangDirTest. GetCurrentLanguage may rewrite Lang.ini, so those tests set up the file
 * and the locale before they ask.
 */
#include "client/translation/lang_files.h"
#include "client/translation/language_table.h"
#include "lang_test_dir.h"

#include <sys/stat.h>

#include <fstream>
#include <set>

using namespace zarvelin;
using zarvelin::testing::LangDirTest;

namespace {
// Adds nothing to the base; it gives these tests a suite name of their own.
class CurrentLanguageTest : public LangDirTest {};
} // namespace

TEST(LanguageTable, FortyTwoLanguagesWithDistinctTagsAndNames) {
  // Stops the test on a wrong size, because the indexing further down would read outside a shorter
  // table.
  ASSERT_EQ(LanguageTable().size(), 42u);
  std::set<int> tags;
  std::set<std::string_view> names;
  for (const LanguageEntry &e : LanguageTable()) {
    tags.insert(e.Tag);
    names.insert(e.Name);
    // Each tag must lead back to its own entry, which fails if the English or Chinese tag range
    // swallows the tag of another language.
    EXPECT_EQ(LanguageNameOfTag(e.Tag), e.Name);
  }
  EXPECT_EQ(tags.size(), 42u);
  EXPECT_EQ(names.size(), 42u);
  EXPECT_EQ(LanguageTable().front().ItemName, "Afrikaans");
  EXPECT_EQ(LanguageTable()[8].Caption, "Chinese Simplified");
  EXPECT_EQ(LanguageTable().back().Name, "VIETNAMESE");
}

TEST(LanguageTable, LanguageNameOfTag) {
  // Tags such as 54 and 42 equal the Windows language id, but English and Chinese have tags of
  // their own. The cases sit on the edges: 60 and 70 are English while 59 and 71 are nothing, and
  // 106 is simplified between the traditional 105 and 107.
  const std::pair<int, std::string> cases[] = {
      {0, "NEUTRAL"},
      {54, "AFRIKAANS"},
      {1, "ARABIC"},
      {60, "ENGLISH"},
      {61, "ENGLISH"},
      {70, "ENGLISH"},
      {71, ""},
      {59, ""},
      {105, "CHINESE_TRADITIONAL"},
      {107, "CHINESE_TRADITIONAL"},
      {108, "CHINESE_TRADITIONAL"},
      {106, "CHINESE_SIMPLIFIED"},
      {109, ""},
      {4, ""}, // the Chinese language id is not a tag
      {9, ""}, // nor the English one
      {42, "VIETNAMESE"},
      {-1, ""},
      {1000, ""},
  };
  for (const auto &[tag, name] : cases) {
    EXPECT_EQ(LanguageNameOfTag(tag), name) << "tag " << tag;
  }
}

// Case is ignored and the table's spelling returned, but nothing is trimmed or cut off: a trailing
// blank or a leading path makes the name unknown. An unknown name gives an empty string.
TEST(LanguageTable, CanonicalNameAcceptsOnlyTableNames) {
  EXPECT_EQ(CanonicalLanguageName("english"), "ENGLISH");
  EXPECT_EQ(CanonicalLanguageName("Chinese_Simplified"), "CHINESE_SIMPLIFIED");
  EXPECT_EQ(CanonicalLanguageName("neutral"), "NEUTRAL");
  EXPECT_EQ(CanonicalLanguageName(""), "");
  EXPECT_EQ(CanonicalLanguageName("KLINGON"), "");
  EXPECT_EQ(CanonicalLanguageName("../ENGLISH"), "");
  EXPECT_EQ(CanonicalLanguageName("ENGLISH "), "");
}

TEST(SystemLanguage, LocaleToLanguageName) {
  // The encoding after the dot and the modifier after the @ do not matter, and a dash may stand
  // for the underscore. A bare "en" counts as English, while a region can also rule a language
  // out, as with en_IN.
  const std::pair<const char *, std::string> cases[] = {
      {"zh_CN.UTF-8", "CHINESE_SIMPLIFIED"},
      {"zh_CN.GB18030", "CHINESE_SIMPLIFIED"},
      {"zh_SG", "CHINESE_SIMPLIFIED"},
      {"zh_TW.UTF-8", "CHINESE_TRADITIONAL"},
      {"zh_HK", "CHINESE_TRADITIONAL"},
      {"zh_MO", ""}, // Macau has no language of its own
      {"en_US.UTF-8", "ENGLISH"},
      {"en_GB@euro", "ENGLISH"},
      {"en_IN", ""}, // sublanguage 16: past the English ones
      {"en_TT", "ENGLISH"},
      {"en", "ENGLISH"},
      {"de_DE.UTF-8", "GERMAN"},
      {"nb_NO", "NORWEGIAN"},
      {"pt_BR", "PORTUGUESE"},
      {"fr-CA", "FRENCH"},
      {"C", ""},
      {"POSIX", ""},
      {"", ""},
      {"xx_YY", ""},
      {"sw_KE", ""}, // a language that the menu does not have
  };
  for (const auto &[locale, name] : cases) {
    std::optional<std::uint16_t> id = LangIdOfLocale(locale);
    // A locale without an id and an id without a table name both compare as the empty name.
    EXPECT_EQ(id ? LanguageNameOfLangId(*id) : std::string(), name) << locale;
  }
}

TEST(SystemLanguage, LanguageIdRule) {
  // An id holds the language in its low ten bits and the sublanguage above them. 0x2C09 is
  // language 9 with sublanguage 11, still English; 0x3009 has sublanguage 12 and gives no name.
  // For language 0 the sublanguage makes no difference.
  const std::pair<std::uint16_t, std::string> cases[] = {
      {0x0000, "NEUTRAL"},
      {0x0400, "NEUTRAL"},
      {0x0804, "CHINESE_SIMPLIFIED"},
      {0x0404, "CHINESE_TRADITIONAL"},
      {0x0C04, "CHINESE_TRADITIONAL"},
      {0x0004, ""},                   // Chinese without a sublanguage
      {0x1C04, ""},                   // sublanguage 7
      {0x1004, "CHINESE_SIMPLIFIED"}, // Singapore writes simplified characters
      {0x1404, ""},                   // Macau
      {0x0409, "ENGLISH"},
      {0x2C09, "ENGLISH"}, // Trinidad, sublanguage 11: the last English one
      {0x3009, ""},        // Zimbabwe, 12
      {0x4009, ""},        // India, 16
      {0x0009, ""},
      {0x0407, "GERMAN"},
      {0x043C, ""}, // id 60 is not English; only the tag is
      {0x0469, ""}, // nor is 105 Chinese
      {0x0439, ""}, // not in the table
  };
  for (const auto &[id, name] : cases) {
    EXPECT_EQ(LanguageNameOfLangId(id), name) << std::hex << id;
  }
}

TEST_F(CurrentLanguageTest, CurrentLanguageFromLangIniAndLocale) {
  struct Case {
    const char *langIni; // nullptr: no Lang.ini
    const char *locale;
    std::string expected;
    bool rewritten; // Lang.ini becomes the two lines naming `expected`
  };
  // A usable name leaves Lang.ini byte for byte as it was, odd blanks and comments included.
  // Otherwise the whole file is replaced by two lines, so the [Keep] section of the KLINGON case
  // is gone afterwards. A locale without a language stores an empty name.
  const Case cases[] = {
      {nullptr, "zh_CN.UTF-8", "CHINESE_SIMPLIFIED", true},
      {nullptr, "zh_TW.UTF-8", "CHINESE_TRADITIONAL", true},
      {nullptr, "zh_HK", "CHINESE_TRADITIONAL", true},
      {nullptr, "en_US.UTF-8", "ENGLISH", true},
      {nullptr, "tlh_XX", "", true},
      {"[Default]\r\nLanguage=ENGLISH\r\n", "zh_CN", "ENGLISH", false},
      {"[default]\r\nlanguage = english \r\n", "zh_CN", "ENGLISH", false},
      {"; mine\r\n[Default]\r\nLanguage=GERMAN\r\n[Other]\r\nx=1\r\n", "zh_CN", "GERMAN", false},
      {"[Default]\r\nLanguage=\r\n", "en_US", "ENGLISH", true},
      {"[Default]\r\nLanguage=../../etc/passwd\r\n", "zh_CN", "CHINESE_SIMPLIFIED", true},
      {"[Default]\r\nLanguage=KLINGON\r\n[Keep]\r\na=b\r\n", "de_DE", "GERMAN", true},
      {"[Other]\r\nLanguage=ENGLISH\r\n", "zh_TW", "CHINESE_TRADITIONAL", true},
  };
  for (const Case &c : cases) {
    // Without this the Lang.ini of one case would answer for the next.
    std::filesystem::remove_all(LangDir());
    MakeLangDir();
    if (c.langIni != nullptr) {
      WriteLang("Lang.ini", c.langIni);
    }
    SetSystemLocaleForTest(c.locale);
    EXPECT_EQ(GetCurrentLanguage(), c.expected) << c.locale;
    const std::string after = ReadLang("Lang.ini");
    if (c.rewritten) {
      EXPECT_EQ(after, "[Default]\r\nLanguage=" + c.expected + "\r\n") << c.locale;
    } else {
      EXPECT_EQ(after, c.langIni) << c.locale;
    }
    EXPECT_EQ(GetLangFileName(), LangDir() / (c.expected + ".ini"));
  }
}

TEST_F(CurrentLanguageTest, ALanguageOfTheUsersOwnNeedsABareNameAndItsFile) {
  struct Case {
    std::string stored;
    std::string fileToMake; // under AppDir; "": none
    std::string expected;
  };
  // The longest name accepted: 64 characters pass and 65 fall back to the system language,
  // although a matching file exists in both cases.
  const std::string longest(64, 'L');
  // In the refused cases other than the missing file, the file does exist, so it is the name that
  // is refused. Letters, digits and underscores pass and keep their spelling; a dash, a blank or a
  // path does not.
  const Case cases[] = {
      {"MYLANG", "Lang/MYLANG.ini", "MYLANG"},
      {"my_lang_2", "Lang/my_lang_2.ini", "my_lang_2"},
      {longest, "Lang/" + longest + ".ini", longest},
      {"MYLANG", "", "CHINESE_SIMPLIFIED"}, // no file: the system's
      {"../x", "x.ini", "CHINESE_SIMPLIFIED"},
      {"MY-LANG", "Lang/MY-LANG.ini", "CHINESE_SIMPLIFIED"},
      {"MY LANG", "Lang/MY LANG.ini", "CHINESE_SIMPLIFIED"},
      {longest + "L", "Lang/" + longest + "L.ini", "CHINESE_SIMPLIFIED"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.stored);
    std::filesystem::remove_all(LangDir());
    // The "../x" case puts its file beside Lang, where the removal above does not reach it.
    std::filesystem::remove(dir_ / "x.ini");
    MakeLangDir();
    WriteLang("Lang.ini", "[Default]\r\nLanguage=" + c.stored + "\r\n");
    if (!c.fileToMake.empty()) {
      std::ofstream(dir_ / c.fileToMake) << "[strings]\r\n";
    }
    SetSystemLocaleForTest("zh_CN.UTF-8");
    EXPECT_EQ(GetCurrentLanguage(), c.expected);
    EXPECT_EQ(GetLangFileName(), LangDir() / (c.expected + ".ini"));
  }
}

TEST_F(CurrentLanguageTest, LangIniIsWrittenOnlyWhenItChanges) {
  MakeLangDir();
  SetSystemLocaleForTest("C.UTF-8");
  // Each form asks at its creation: the first writes, the others find the
  // file as they would write it.
  EXPECT_EQ(GetCurrentLanguage(), "");
  ASSERT_EQ(ReadLang("Lang.ini"), "[Default]\r\nLanguage=\r\n");
  // A file put in place by a rename normally gets another inode number, so an equal number shows
  // that none of the nine later calls replaced it.
  struct stat first {};
  ASSERT_EQ(::stat((LangDir() / "Lang.ini").c_str(), &first), 0);
  for (int form = 1; form < 10; ++form) {
    EXPECT_EQ(GetCurrentLanguage(), "");
  }
  struct stat after {};
  ASSERT_EQ(::stat((LangDir() / "Lang.ini").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, first.st_ino) << "Lang.ini was replaced again";

  // A new system language is a change.
  SetSystemLocaleForTest("en_US.UTF-8");
  EXPECT_EQ(GetCurrentLanguage(), "ENGLISH");
  EXPECT_EQ(ReadLang("Lang.ini"), "[Default]\r\nLanguage=ENGLISH\r\n");
}

// SetUp creates the AppDir but not Lang inside it. Asking for the language must still answer and
// must not create the folder.
TEST_F(CurrentLanguageTest, WithoutTheLangFolderNothingIsWritten) {
  SetSystemLocaleForTest("zh_CN.UTF-8");
  EXPECT_EQ(GetCurrentLanguage(), "CHINESE_SIMPLIFIED");
  EXPECT_FALSE(std::filesystem::exists(LangDir()));
}

TEST_F(CurrentLanguageTest, UnknownLanguageNamesTheFileDotIni) {
  MakeLangDir();
  SetSystemLocaleForTest("xx_XX");
  EXPECT_EQ(GetLangFileName(), LangDir() / ".ini");
}

TEST_F(CurrentLanguageTest, UnwritableLangIniDoesNotStopStartUp) {
  MakeLangDir();
  // A folder where the file should be: the rewrite cannot replace it.
  std::filesystem::create_directories(LangDir() / "Lang.ini" / "x");
  SetSystemLocaleForTest("en_US");
  // The language is still returned when it cannot be stored; the direct write reports the failure
  // as false.
  EXPECT_EQ(GetCurrentLanguage(), "ENGLISH");
  EXPECT_FALSE(WriteCurrentLanguage("GERMAN"));
}

// Unlike the rewrite by GetCurrentLanguage, an explicit change touches one value and keeps the
// other sections.
TEST_F(CurrentLanguageTest, WriteCurrentLanguageKeepsTheRestOfLangIni) {
  WriteLang("Lang.ini", "[Default]\r\nLanguage=ENGLISH\r\n[Other]\r\nx=1\r\n");
  ASSERT_TRUE(WriteCurrentLanguage("CHINESE_SIMPLIFIED"));
  EXPECT_EQ(ReadLang("Lang.ini"), "[Default]\r\nLanguage=CHINESE_SIMPLIFIED\r\n[Other]\r\nx=1\r\n");
  // SetUp left the locale at "C", which has no language, so this answer comes from the file.
  EXPECT_EQ(GetCurrentLanguage(), "CHINESE_SIMPLIFIED");
}

TEST_F(CurrentLanguageTest, EnsureLangFolderCreatesTheOneFolderName) {
  EnsureLangFolder();
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "Lang"));
  // Tells the two spellings apart only on a file system that respects case.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "lang"));
}
