/*
 * Tests the functions that read and write the client's ini file: chat settings in a section per
 * login name, and window, hot key, volume and colour settings shared by all users. The tests
 * either write through the API and inspect the bytes on disk, or place a handmade file and read it
 * through the API. Both directions matter because other programs use the same file. The fixture
 * gives each test an empty folder, and its helpers convert between the UTF-8 literals used here
 * and the GBK text on disk. Defaults, limits and refused login names are covered as well.
 */
#include "client/session/client_ini.h"

#include "client/session/skin_tint.h"
#include "shared/base/gbk.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <unistd.h>
#include <vector>

using namespace zarvelin;
namespace fs = std::filesystem;

namespace {

// The folder name joins the process id and the test name, so test processes running side by side
// do not see each other's ini file.
class ClientIniTest : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("zv_clientini_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that was killed may have left a folder with the same name; a leftover ini file would
    // spoil the tests that expect defaults.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Replaces the whole file, since opening an ofstream truncates it. The stream is a temporary
  // that closes at the end of the statement, so the text is on disk before the next read. Binary
  // mode keeps the \r\n as written.
  void WriteFile(const std::string &utf8) {
    std::ofstream(ClientIniFile(dir_), std::ios::binary) << Utf8ToGbk(utf8);
  }
  // Converts the file back to UTF-8, so that tests can search it with plain literals, Chinese ones
  // included.
  std::string FileText() {
    std::ifstream in(ClientIniFile(dir_), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return GbkToUtf8(s.str());
  }

  fs::path dir_;
};

// One call received by the fake registrar in the hot key test.
struct Registration {
  std::uint32_t id;
  Qt::KeyboardModifiers modifiers;
  std::int32_t key;
};

} // namespace

TEST_F(ClientIniTest, WithoutAFileEverySettingHasItsDefault) {
  const TChatFont font = ReadChatFont(dir_, "alice");
  EXPECT_EQ(font.Name, "宋体");
  EXPECT_EQ(font.Size, 9);
  EXPECT_EQ(font.Color, QColor(Qt::black));
  EXPECT_FALSE(font.Bold || font.Underline || font.Italic || font.StrikeOut);
  EXPECT_EQ(ReadSendKeyMode(dir_, "alice"), kSendByCtrlEnter);
  EXPECT_EQ(ReadBackgroundImage(dir_, "alice"), "");
  EXPECT_EQ(ReadChatFormBounds(dir_, "alice"), QRect(100, 100, 500, 500));
  EXPECT_EQ(ReadMainFormBounds(dir_), QRect(100, 100, 200, 500));
  const TMainHotKey hotKey = ReadMainHotKey(dir_);
  EXPECT_EQ(hotKey.Key, 68);
  EXPECT_TRUE(hotKey.Alt);
  EXPECT_TRUE(hotKey.Ctrl);
  // The shortcut packs the key into the low byte and the modifiers above it: 0xC044 is 0x8000 for
  // Alt, 0x4000 for Ctrl and 0x44, which is the key 68 checked above.
  EXPECT_EQ(ReadMainHotKeyShortcut(dir_), 0xC044);
  EXPECT_EQ(ReadIconSize(dir_), 20);
  EXPECT_EQ(ReadMicVolume(dir_), 32767);
  EXPECT_EQ(ReadWaveVolume(dir_), 32767);
  EXPECT_EQ(ColorRefFromColor(ReadThemeColor(dir_)), 0xB8DFE7u);
  EXPECT_EQ(ReadAdvertVersion(dir_), 0);
  EXPECT_FALSE(fs::exists(ClientIniFile(dir_))); // reading creates nothing
}

TEST_F(ClientIniTest, UsersKeepTheirOwnChatSettingsAndShareTheRest) {
  TChatFont aliceFont;
  aliceFont.Name = "黑体";
  aliceFont.Size = 12;
  aliceFont.Color = QColor(0x12, 0x34, 0x56);
  aliceFont.Bold = true;
  aliceFont.StrikeOut = true;
  ASSERT_TRUE(WriteChatFont(dir_, "alice", aliceFont));
  ASSERT_TRUE(WriteSendKeyMode(dir_, "alice", kSendByAltS));
  ASSERT_TRUE(WriteBackgroundImage(dir_, "alice", "/home/alice/背景.bmp"));
  ASSERT_TRUE(WriteChatFormBounds(dir_, "alice", QRect(10, 20, 640, 480)));

  // Name, size and colour stay untouched here, so reading this user back must give the default
  // font name and not the one alice stored.
  TChatFont bobFont;
  bobFont.Italic = true;
  bobFont.Underline = true;
  ASSERT_TRUE(WriteChatFont(dir_, "张三", bobFont));
  ASSERT_TRUE(WriteSendKeyMode(dir_, "张三", kSendByEnter));

  // The coordinates may be negative, as for a window partly off the left edge of the screen; only
  // the size has to be positive.
  ASSERT_TRUE(WriteMainFormBounds(dir_, QRect(-50, 30, 250, 600)));
  ASSERT_TRUE(WriteIconSize(dir_, 28));
  ASSERT_TRUE(WriteMicVolume(dir_, 1000));
  ASSERT_TRUE(WriteWaveVolume(dir_, 65535));
  ASSERT_TRUE(WriteThemeColor(dir_, ColorFromColorRef(0xADDBE6)));
  ASSERT_TRUE(WriteAdvertVersion(dir_, 6));

  const TChatFont a = ReadChatFont(dir_, "alice");
  EXPECT_EQ(a.Name, "黑体");
  EXPECT_EQ(a.Size, 12);
  EXPECT_EQ(a.Color, QColor(0x12, 0x34, 0x56));
  EXPECT_TRUE(a.Bold);
  EXPECT_FALSE(a.Underline);
  EXPECT_FALSE(a.Italic);
  EXPECT_TRUE(a.StrikeOut);
  EXPECT_EQ(ReadSendKeyMode(dir_, "alice"), kSendByAltS);
  EXPECT_EQ(ReadBackgroundImage(dir_, "alice"), "/home/alice/背景.bmp");
  EXPECT_EQ(ReadChatFormBounds(dir_, "alice"), QRect(10, 20, 640, 480));

  const TChatFont b = ReadChatFont(dir_, "张三");
  EXPECT_EQ(b.Name, "宋体");
  EXPECT_FALSE(b.Bold);
  EXPECT_TRUE(b.Italic);
  EXPECT_TRUE(b.Underline);
  EXPECT_EQ(ReadSendKeyMode(dir_, "张三"), kSendByEnter);
  EXPECT_EQ(ReadBackgroundImage(dir_, "张三"), "");
  EXPECT_EQ(ReadChatFormBounds(dir_, "张三"), QRect(100, 100, 500, 500));

  // Section names, like login names, ignore case and surrounding blanks.
  EXPECT_EQ(ReadSendKeyMode(dir_, " ALICE "), kSendByAltS);

  EXPECT_EQ(ReadMainFormBounds(dir_), QRect(-50, 30, 250, 600));
  EXPECT_EQ(ReadIconSize(dir_), 28);
  EXPECT_EQ(ReadMicVolume(dir_), 1000);
  EXPECT_EQ(ReadWaveVolume(dir_), 65535);
  EXPECT_EQ(ColorRefFromColor(ReadThemeColor(dir_)), 0xADDBE6u);
  EXPECT_EQ(ReadAdvertVersion(dir_), 6);

  // The names on disk, spelt as other programs of the suite read them.
  const std::string text = FileText();
  // The line ends are part of the search text, so FontSize=12 cannot match a longer number.
  // Colours are stored as decimal COLORREF values with red in the low byte: QColor(0x12, 0x34,
  // 0x56) becomes 0x563412, which is 5649426. A match shows that the line exists somewhere in the
  // file; the entries that include a section header also tie it to that section.
  for (const char *line : {"[alice]\r\n",
                           "FontName=黑体\r\n",
                           "FontSize=12\r\n",
                           "FontColor=5649426\r\n",
                           "FontfsBold=1\r\n",
                           "fsUnderline=0\r\n",
                           "fsItalic=0\r\n",
                           "fsStrikeOut=1\r\n",
                           "MessageHot=2\r\n",
                           "BackGroundImage=/home/alice/背景.bmp\r\n",
                           "ChatingFormLeft=10\r\n",
                           "ChatingFormTop=20\r\n",
                           "ChatingFormwidth=640\r\n",
                           "ChatingFormheight=480\r\n",
                           "[张三]\r\n",
                           "[Main]\r\n",
                           "MainFormLeft=-50\r\n",
                           "MainFormTop=30\r\n",
                           "MainFormwidth=250\r\n",
                           "MainFormheight=600\r\n",
                           "tu=28\r\n",
                           "[MIC]\r\n",
                           "Vol=1000\r\n",
                           "Wav=65535\r\n",
                           "[DefaultColor]\r\nDefaultColor=11394022\r\n",
                           "[kkkkkk]\r\njjjjjj=6\r\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << " missing in\n" << text;
  }
}

TEST_F(ClientIniTest, ReadsAFileWrittenByAnotherProgram) {
  // Exercises forms this client does not write itself: a comment line, a hexadecimal number with a
  // $ prefix, and a flag other than 0 or 1. HotKeyCtrl is absent, so Ctrl must come from the
  // default while Alt is switched off by the file.
  WriteFile("; kept\r\n[Bob]\r\nFontName=楷体\r\nFontColor=255\r\nFontfsBold=7\r\n"
            "MessageHot=1\r\n[Main]\r\nHotKey=$41\r\nHotKeyAlt=0\r\n[Other]\r\nx=1\r\n");
  const TChatFont font = ReadChatFont(dir_, "bob");
  EXPECT_EQ(font.Name, "楷体");
  // 255 fills just the low byte of the COLORREF, which is red.
  EXPECT_EQ(font.Color, QColor(255, 0, 0));
  EXPECT_TRUE(font.Bold); // any non-zero number is true
  EXPECT_EQ(ReadSendKeyMode(dir_, "bob"), kSendByEnter);
  const TMainHotKey hotKey = ReadMainHotKey(dir_);
  EXPECT_EQ(hotKey.Key, 0x41);
  EXPECT_FALSE(hotKey.Alt);
  EXPECT_TRUE(hotKey.Ctrl);

  ASSERT_TRUE(WriteIconSize(dir_, 28));
  const std::string text = FileText();
  // rfind with position 0 matches at the start of the text or not at all, so this is a starts-with
  // test. It shows that a write changes its own key and leaves comments, order and foreign
  // sections as they were.
  EXPECT_EQ(text.rfind("; kept\r\n[Bob]\r\nFontName=楷体\r\n", 0), 0u) << text;
  EXPECT_NE(text.find("[Other]\r\nx=1\r\n"), std::string::npos) << text;
}

// Two policies are at work. Volumes are clamped to the nearest limit, so -1 reads as 0 and 70000
// as 65535. Sizes, positions and the icon size fall back to their defaults instead, so a width of
// 0 reads as 500 and an icon size of 24 as 20. Text that is not a number, such as Vol=abc, also
// gives the default. The third case holds values that are unusual but accepted: Left=-300, a font
// size of 72 and a width of 32767.
TEST_F(ClientIniTest, StoredValuesOutOfRangeReadAsSafeValues) {
  struct Case {
    const char *file;
    QRect chat;
    QRect main;
    std::int32_t icon;
    std::int32_t mic;
    std::int32_t wav;
    std::int32_t fontSize;
    const char *fontName;
  } cases[] = {
      {"[u]\r\nChatingFormwidth=0\r\n[Main]\r\nMainFormheight=-5\r\ntu=24\r\n[MIC]\r\n"
       "Vol=-1\r\nWav=70000\r\n[u]\r\nFontSize=0\r\nFontName=\r\n",
       QRect(100, 100, 500, 500), QRect(100, 100, 200, 500), 20, 0, 65535, 9, "宋体"},
      {"[u]\r\nChatingFormLeft=40000\r\nFontSize=500\r\n[Main]\r\nMainFormwidth=99999\r\n"
       "tu=28\r\n[MIC]\r\nVol=abc\r\n",
       QRect(100, 100, 500, 500), QRect(100, 100, 200, 500), 28, 32767, 32767, 9, "宋体"},
      {"[u]\r\nChatingFormLeft=-300\r\nChatingFormTop=5\r\nFontSize=72\r\n[Main]\r\n"
       "MainFormwidth=32767\r\n",
       QRect(-300, 5, 500, 500), QRect(100, 100, 32767, 500), 20, 32767, 32767, 72, "宋体"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.file);
    WriteFile(c.file);
    EXPECT_EQ(ReadChatFormBounds(dir_, "u"), c.chat);
    EXPECT_EQ(ReadMainFormBounds(dir_), c.main);
    EXPECT_EQ(ReadIconSize(dir_), c.icon);
    EXPECT_EQ(ReadMicVolume(dir_), c.mic);
    EXPECT_EQ(ReadWaveVolume(dir_), c.wav);
    EXPECT_EQ(ReadChatFont(dir_, "u").Size, c.fontSize);
    EXPECT_EQ(ReadChatFont(dir_, "u").Name, c.fontName);
  }

  // The same limits apply on writing, so an out-of-range value does not reach the file: 70000 is
  // stored as 65535, -3 as 0, and the icon size 100 as 20.
  ASSERT_TRUE(WriteMicVolume(dir_, 70000));
  ASSERT_TRUE(WriteWaveVolume(dir_, -3));
  ASSERT_TRUE(WriteIconSize(dir_, 100));
  const std::string text = FileText();
  EXPECT_NE(text.find("Vol=65535\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Wav=0\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("tu=20\r\n"), std::string::npos) << text;
}

TEST_F(ClientIniTest, LoginNamesThatCannotNameASectionNeverReachTheFile) {
  WriteFile("[Main]\r\ntu=28\r\n");
  const std::string before = FileText();
  // A login name becomes a section header, so a name that could break out of it must be refused. A
  // ] would end the header early, and a line break would let the fourth name open its own [Main]
  // section and set tu=20. The emoji has no GBK code. The name with a NUL needs the explicit
  // length, because a plain literal would stop after the a.
  const std::string badNames[] = {"",     "   ",     "a]b",   "x\r\n[Main]\r\ntu=20",
                                  "a\nb", "a\rb",    "a\x01", std::string("a\0b", 3),
                                  "bob😀", "\xff\xfe" /* not UTF-8 */};
  for (const std::string &name : badNames) {
    // The trace gives the length and not the name, since several names hold control characters or
    // invalid UTF-8.
    SCOPED_TRACE(::testing::Message() << "name of " << name.size() << " bytes");
    EXPECT_FALSE(UserSectionName(name).has_value());
    EXPECT_FALSE(WriteSendKeyMode(dir_, name, kSendByEnter));
    EXPECT_FALSE(WriteChatFont(dir_, name, TChatFont{}));
    EXPECT_FALSE(WriteBackgroundImage(dir_, name, "x.bmp"));
    EXPECT_FALSE(WriteChatFormBounds(dir_, name, QRect(1, 2, 3, 4)));
    // Reading with a refused name is not an error: it yields the defaults, as for a user without a
    // section.
    EXPECT_EQ(ReadSendKeyMode(dir_, name), kSendByCtrlEnter);
    EXPECT_EQ(ReadChatFormBounds(dir_, name), QRect(100, 100, 500, 500));
    EXPECT_EQ(ReadBackgroundImage(dir_, name), "");
    EXPECT_EQ(ReadChatFont(dir_, name).Name, "宋体");
  }
  // Comparing the whole text catches any stray write, including an empty section.
  EXPECT_EQ(FileText(), before);
  EXPECT_EQ(ReadIconSize(dir_), 28);

  EXPECT_EQ(UserSectionName("  张三 "), "张三");
  // Characters with a meaning elsewhere in an ini file are fine inside a header, and the name must
  // come back whole. The last check below reads a shorter name to show that it is not cut at the
  // equals sign.
  EXPECT_EQ(UserSectionName("[odd;name=1"), "[odd;name=1");
  ASSERT_TRUE(WriteSendKeyMode(dir_, "[odd;name=1", kSendByEnter));
  EXPECT_EQ(ReadSendKeyMode(dir_, "[odd;name=1"), kSendByEnter);
  EXPECT_EQ(ReadSendKeyMode(dir_, "[odd;name"), kSendByCtrlEnter);
}

// The cases cover the four combinations of Alt (0x8000) and Ctrl (0x4000). The key is the low
// byte: 0x6041 gives 0x41, which is 65, with Ctrl and without Alt. The bit 0x2000 has no line of
// its own and survives only in MainHotKey, so 0x2031 is stored as 8241 beside HotKey=49, and
// ReadMainHotKeyShortcut can still return it complete.
TEST_F(ClientIniTest, WriteMainHotKeySplitsTheShortcut) {
  struct Case {
    std::uint16_t shortcut;
    const char *lines;
    TMainHotKey read;
  } cases[] = {
      {0xC044,
       "HotKey=68\r\nMainHotKey=49220\r\nHotKeyAlt=1\r\nHotKeyCtrl=1\r\n",
       {68, true, true}},
      {0x6041,
       "HotKey=65\r\nMainHotKey=24641\r\nHotKeyAlt=0\r\nHotKeyCtrl=1\r\n",
       {65, false, true}},
      {0x8070,
       "HotKey=112\r\nMainHotKey=32880\r\nHotKeyAlt=1\r\nHotKeyCtrl=0\r\n",
       {112, true, false}},
      {0x2031,
       "HotKey=49\r\nMainHotKey=8241\r\nHotKeyAlt=0\r\nHotKeyCtrl=0\r\n",
       {49, false, false}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.shortcut);
    ASSERT_TRUE(WriteMainHotKey(dir_, c.shortcut));
    // The four lines must follow the header directly and in this order. Later cases run on the
    // file of the earlier ones, so this also shows that values are replaced in place and not
    // appended.
    EXPECT_NE(FileText().find(std::string("[Main]\r\n") + c.lines), std::string::npos)
        << FileText();
    const TMainHotKey read = ReadMainHotKey(dir_);
    EXPECT_EQ(read.Key, c.read.Key);
    EXPECT_EQ(read.Alt, c.read.Alt);
    EXPECT_EQ(read.Ctrl, c.read.Ctrl);
    EXPECT_EQ(ReadMainHotKeyShortcut(dir_), c.shortcut);
  }
}

TEST_F(ClientIniTest, RegisterMainHotKeyRegistersByModifiers) {
  struct Case {
    const char *file;
    // Empty means that no registration is expected: with both Alt and Ctrl switched off, the
    // registrar must not be called and the result is false.
    std::optional<Qt::KeyboardModifiers> modifiers;
    std::int32_t key;
  } cases[] = {
      {"", Qt::AltModifier | Qt::ControlModifier, 68},
      {"[Main]\r\nHotKey=70\r\nHotKeyCtrl=0\r\n", Qt::KeyboardModifiers(Qt::AltModifier), 70},
      {"[Main]\r\nHotKeyAlt=0\r\n", Qt::KeyboardModifiers(Qt::ControlModifier), 68},
      {"[Main]\r\nHotKeyAlt=0\r\nHotKeyCtrl=0\r\n", std::nullopt, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.file);
    WriteFile(c.file);
    std::vector<Registration> calls;
    const bool registered =
        RegisterMainHotKey(dir_, [&](std::uint32_t id, Qt::KeyboardModifiers m, std::int32_t key) {
          calls.push_back({id, m, key});
          return true;
        });
    EXPECT_EQ(registered, c.modifiers.has_value());
    if (c.modifiers) {
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0].id, 0xDDDDDDu);
      EXPECT_EQ(calls[0].modifiers, *c.modifiers);
      EXPECT_EQ(calls[0].key, c.key);
    } else {
      EXPECT_TRUE(calls.empty());
    }
  }

  // A registrar that fails is reported.
  WriteFile("");
  // The empty file gives the default Alt+Ctrl combination, so the registrar is called here and the
  // false comes from it, not from missing modifiers.
  EXPECT_FALSE(RegisterMainHotKey(
      dir_, [](std::uint32_t, Qt::KeyboardModifiers, std::int32_t) { return false; }));
}

TEST_F(ClientIniTest, ChatFontConvertsToAndFromQFont) {
  TChatFont f;
  f.Name = "黑体";
  f.Size = 14;
  f.Bold = true;
  f.Italic = true;
  const QFont q = ToQFont(f);
  EXPECT_EQ(q.family(), QString("黑体"));
  EXPECT_EQ(q.pointSize(), 14);
  EXPECT_TRUE(q.bold());
  EXPECT_TRUE(q.italic());
  EXPECT_FALSE(q.underline());
  EXPECT_FALSE(q.strikeOut());
  // QFont carries no colour, so it is passed separately and must arrive unchanged beside the
  // converted font.
  const TChatFont back = ChatFontFromQFont(q, QColor(1, 2, 3));
  EXPECT_EQ(back.Name, f.Name);
  EXPECT_EQ(back.Size, 14);
  EXPECT_EQ(back.Color, QColor(1, 2, 3));
  EXPECT_TRUE(back.Bold && back.Italic);
  EXPECT_FALSE(back.Underline || back.StrikeOut);
}
