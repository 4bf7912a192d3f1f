/*
 * Pins down how an INI object reads, edits and rewrites GBK settings files whose untouched text
 * must survive byte for byte. Put lays down raw bytes in a temporary folder and Get reads them
 * back, so encodings, spacing and line ends are compared exactly. An edit shows in the object at
 * once; UpdateFile then merges it into the file's current content and reports whether that worked.
 * The later tests cover writers running at the same time, lone CR line ends, parses shared between
 * objects, and objects made by FromText, which have no file.
 */
#include "shared/base/ini_file.h"

#include "shared/base/gbk.h"

#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace zarvelin;
namespace fs = std::filesystem;

namespace {

class IniFileTest : public ::testing::Test {
protected:
  fs::path Put(const std::string &name, const std::string &bytes) {
    fs::path p = temp_ / name;
    test::WriteFileBytes(p, bytes);
    return p;
  }
  static std::string Get(const fs::path &p) { return test::ReadFileBytes(p); }

  test::TempDir temp_{"ini_file_test"};
  // Refers to the path held by temp_, so temp_ must stay declared before it: members are
  // initialised in declaration order.
  const fs::path &dir_ = temp_.path();
};

// A settings file as users and older versions leave it: a comment before the
// first section, spacing around '=', blank lines, a section and keys this
// program does not know, GBK text, a key without value, a line that is
// neither, and a last line without a line end.
const std::string kFixture = "; settings of the messenger\r\n"
                             "\r\n"
                             "[Common]\r\n"
                             "IsRunSelf=1\r\n"
                             "IsFront = 0 \r\n"
                             ";IsTiShi=0\r\n"
                             "\r\n"
                             "[Network]\r\n"
                             "CurrentServer=im.example.test\r\n"
                             "CurrentPort=0x22A5\r\n"
                             "Field=\r\n"
                             "\r\n"
                             "[Plugins]\r\n"
                             "  Colour\t=\t\xBA\xEC\xC9\xAB  \r\n"
                             "garbage line without equals\r\n"
                             "[State]\r\n"
                             "ReplyText=\xCE\xD2\xB2\xBB\xD4\xDA\r\n"
                             "WaitTime=5";

} // namespace

TEST_F(IniFileTest, UnchangedContentRoundTripsByteForByte) {
  const fs::path p = Put("system.ini", kFixture);
  {
    IniFile ini(p);
    EXPECT_TRUE(ini.UpdateFile());
  }
  EXPECT_EQ(Get(p), kFixture);

  // Writing a key and then its old value again, and rewriting values with
  // the value they already have, leaves every byte alone.
  struct stat before {};
  // The inode number is noted before the edits, because replacing the file by a rename would give
  // the path a different one.
  ASSERT_EQ(::stat(p.c_str(), &before), 0);
  {
    IniFile ini(p);
    ini.WriteString("Network", "CurrentServer", "other.example.test");
    ini.WriteInteger("State", "WaitTime", 10);
    EXPECT_EQ(ini.ReadInteger("State", "WaitTime", 0), 10);
    ini.WriteString("Network", "CurrentServer", "im.example.test");
    ini.WriteInteger("State", "WaitTime", 5);
    // The file holds "IsFront = 0 " with spaces. The new value is compared with the trimmed old
    // one, so equal values leave the spacing as it is.
    ini.WriteBool("Common", "IsFront", false);
    // The caller passes UTF-8 while the file holds GBK between tabs and spaces; equality is judged
    // on the text, not on the raw bytes.
    ini.WriteString("Plugins", "Colour", "红色");
    ini.WriteString("Network", "Field", "");
    EXPECT_TRUE(ini.UpdateFile());
  }
  EXPECT_EQ(Get(p), kFixture);
  struct stat after {};
  ASSERT_EQ(::stat(p.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino) << "an unchanged file is not rewritten";
}

TEST_F(IniFileTest, ReadsAreCaseInsensitiveTrimmedAndUtf8) {
  IniFile ini(Put("system.ini", kFixture));
  EXPECT_TRUE(ini.SectionExists("common"));
  EXPECT_TRUE(ini.SectionExists("  NETWORK "));
  EXPECT_FALSE(ini.SectionExists("Sound"));
  EXPECT_FALSE(ini.SectionExists(""));
  EXPECT_TRUE(ini.ValueExists("network", "field"));
  EXPECT_FALSE(ini.ValueExists("Common", "IsTiShi")) << "a commented-out key is no key";
  EXPECT_FALSE(ini.ValueExists("Network", "IsRunSelf")) << "keys belong to their section";

  EXPECT_EQ(ini.ReadString("NETWORK", "currentserver", "def"), "im.example.test");
  EXPECT_EQ(ini.ReadString("plugins", "COLOUR", "def"), "红色");
  EXPECT_EQ(ini.ReadString("State", "ReplyText", ""), "我不在");
  EXPECT_EQ(ini.ReadString("Network", "Field", "def"), "") << "present but empty is not missing";
  EXPECT_EQ(ini.ReadString("Network", "Missing", "def"), "def");
  EXPECT_EQ(ini.ReadString("Missing", "Field", "默认"), "默认");
  EXPECT_FALSE(ini.ReadBool("Common", "IsFront", true));
  EXPECT_EQ(ini.ReadInteger("State", "WaitTime", 0), 5);

  // Names come back in file order and in the file's own spelling, whatever case the caller asks
  // with.
  EXPECT_EQ(ini.ReadSections(),
            (std::vector<std::string>{"Common", "Network", "Plugins", "State"}));
  EXPECT_EQ(ini.ReadSection("network"),
            (std::vector<std::string>{"CurrentServer", "CurrentPort", "Field"}));
  // The line without '=' belongs to the section on disk but is not reported as a value.
  EXPECT_EQ(ini.ReadSectionValues("Plugins"),
            (std::vector<std::pair<std::string, std::string>>{{"Colour", "红色"}}));
  EXPECT_TRUE(ini.ReadSection("Sound").empty());
}

TEST_F(IniFileTest, NonAsciiNamesFoldCaseAndKeepDoubleByteBrackets) {
  // 0xB0 0x5D is one character whose trail byte is ']'.
  const std::string bytes = "[\xB0\x5D"
                            "Abc]\n"
                            "\xC3\xDC\xC2\xEB=1\n" // 密码
                            "[\xC3\xDC\xC2\xEB]\n" // 密码
                            "\xC3\xDC\xC2\xEB=2\n"
                            "[\xA6\xB2]\n" // Greek capital sigma
                            "k=3\n";
  IniFile ini(Put("names.ini", bytes));
  // The file spells this name with "Abc" and the lookup uses "abc". It matches only if the header
  // is scanned by whole characters, so that the trail byte does not close it, and case is folded.
  const std::string first = GbkToUtf8("\xB0\x5D") + "abc";
  EXPECT_EQ(ini.ReadInteger(first, "密码", 0), 1);
  // The same word names a section and a key in two sections; the section decides between 1 and 2.
  EXPECT_EQ(ini.ReadInteger("密码", "密码", 0), 2);
  EXPECT_EQ(ini.ReadInteger("\xCF\x83", "K", 0), 3) << "Greek small sigma matches capital";
}

TEST_F(IniFileTest, IntegersAndBooleans) {
  // 0x, 0X and $ mark hexadecimal: 0x22A5 is 2*4096 + 2*256 + 10*16 + 5 = 8869. Hex may fill all
  // 32 bits, so $FFFFFFFF reads as -1, while decimal must fit the signed range: 2147483648 is
  // refused. The default -7 is no expected value of a valid case, so it marks a refusal.
  struct Case {
    const char *value;
    std::int32_t want;
  } cases[] = {
      {"0x22A5", 8869},
      {"0X22a5", 8869},
      {"$10", 16},
      {"abc", -7},
      {"2", 2},
      {" 12 ", 12},
      {"-5", -5},
      {"+5", 5},
      {"", -7},
      {"12abc", -7},
      {"0x", -7},
      {"$", -7},
      {"1.5", -7},
      {"- 5", -7},
      {"2147483647", 2147483647},
      {"2147483648", -7},
      {"-2147483648", INT32_MIN},
      {"$FFFFFFFF", -1},
      {"0x100000000", -7},
      {"99999999999999999999", -7},
  };
  // This file is never created: UpdateFile is not called, and the reads below see the pending
  // values.
  IniFile ini(dir_ / "numbers.ini");
  for (const auto &c : cases) {
    ini.WriteString("N", "v", c.value);
    EXPECT_EQ(ini.ReadInteger("N", "v", -7), c.want) << '"' << c.value << '"';
  }
  // A value that parses as an integer is true unless it is 0, so "-1" is true and "0x0" false. One
  // that does not parse, "yes" included, gives the caller's default.
  struct BoolCase {
    const char *value;
    bool def;
    bool want;
  } bools[] = {{"2", false, true},   {"-1", false, true},   {"0", true, false},
               {"abc", true, true},  {"abc", false, false}, {"0x0", true, false},
               {"yes", false, false}};
  for (const auto &c : bools) {
    ini.WriteString("B", "v", c.value);
    EXPECT_EQ(ini.ReadBool("B", "v", c.def), c.want) << c.value << " def " << c.def;
  }
  EXPECT_EQ(ini.ReadBool("B", "missing", true), true);
  ini.WriteBool("B", "t", true);
  ini.WriteBool("B", "f", false);
  ini.WriteInteger("B", "n", -42);
  EXPECT_EQ(ini.ReadString("B", "t", ""), "1");
  EXPECT_EQ(ini.ReadString("B", "f", ""), "0");
  EXPECT_EQ(ini.ReadString("B", "n", ""), "-42");
}

TEST_F(IniFileTest, WritesChangeOnlyTheirLinesAndKeepLineEnds) {
  const fs::path p = Put("system.ini", kFixture);
  IniFile ini(p);
  ini.WriteString("common", "isfront", "1");         // in place, spelling and spacing kept
  ini.WriteString("Common", "IsTiShi", "1");         // new key after the last key, before the blank
  ini.WriteString("State", "ReplyText", "马上回来"); // GBK on disk
  ini.WriteString("State", "IsReplySelf", "1");      // after a last line without line end
  ini.WriteString("Sound", "IsOpen", "1");           // new section at the end
  // The key's whole line goes, while the empty "Field=" after it stays. Erasing Plugins below
  // takes its header, its key and the line without '='.
  ini.DeleteKey("Network", "CurrentPort");
  ini.EraseSection("PLUGINS");
  ASSERT_TRUE(ini.UpdateFile());
  // WaitTime=5 had no line end in the fixture; it gains CR LF here because IsReplySelf now follows
  // it.
  EXPECT_EQ(Get(p), "; settings of the messenger\r\n"
                    "\r\n"
                    "[Common]\r\n"
                    "IsRunSelf=1\r\n"
                    "IsFront = 1\r\n"
                    "IsTiShi=1\r\n"
                    ";IsTiShi=0\r\n"
                    "\r\n"
                    "[Network]\r\n"
                    "CurrentServer=im.example.test\r\n"
                    "Field=\r\n"
                    "\r\n"
                    "[State]\r\n"
                    "ReplyText=\xC2\xED\xC9\xCF\xBB\xD8\xC0\xB4\r\n"
                    "WaitTime=5\r\n"
                    "IsReplySelf=1\r\n"
                    "[Sound]\r\n"
                    "IsOpen=1\r\n");
  // A second object reads the reply back, which shows that the GBK bytes on disk decode to the
  // text that was written.
  EXPECT_EQ(IniFile(p).ReadString("state", "replytext", ""), "马上回来");
}

TEST_F(IniFileTest, LfFilesStayLfAndNewFilesUseCrLf) {
  const fs::path lf = Put("lf.ini", "[A]\nx=1\n\n[B]\ny=2\n");
  {
    IniFile ini(lf);
    // z goes directly after x=1, before the blank line that sets off [B]; the new section C goes
    // to the end.
    ini.WriteString("A", "z", "3");
    ini.WriteString("C", "w", "4");
    ASSERT_TRUE(ini.UpdateFile());
  }
  EXPECT_EQ(Get(lf), "[A]\nx=1\nz=3\n\n[B]\ny=2\n[C]\nw=4\n");

  // Mixed line ends are kept line by line; new lines take the first one.
  const fs::path mixed = Put("mixed.ini", "[A]\nx=1\r\ny=2\n");
  {
    IniFile ini(mixed);
    // Replacing y keeps that line's own end, and z takes LF from the [A] line although x=1 ends in
    // CR LF.
    ini.WriteString("A", "y", "5");
    ini.WriteString("A", "z", "6");
    ASSERT_TRUE(ini.UpdateFile());
  }
  EXPECT_EQ(Get(mixed), "[A]\nx=1\r\ny=5\nz=6\n");

  const fs::path fresh = dir_ / "new.ini";
  IniFile ini(fresh);
  // A missing file reads as an empty one, and it is created only when there is something to write.
  EXPECT_TRUE(ini.ReadSections().empty());
  EXPECT_TRUE(ini.UpdateFile()) << "nothing to write";
  EXPECT_FALSE(fs::exists(fresh));
  ini.DeleteKey("A", "x");
  EXPECT_TRUE(ini.UpdateFile());
  EXPECT_FALSE(fs::exists(fresh)) << "deleting from nothing creates no file";
  ini.WriteString("WebLogin", "Host", "127.0.0.1");
  ini.WriteInteger("WebLogin", "MeID", 10001);
  ASSERT_TRUE(ini.UpdateFile());
  EXPECT_EQ(Get(fresh), "[WebLogin]\r\nHost=127.0.0.1\r\nMeID=10001\r\n");
}

TEST_F(IniFileTest, DuplicateSectionsAndKeysActAsOne) {
  const fs::path p = Put("dup.ini", "[A]\r\nx=1\r\nx=2\r\n[B]\r\nq=0\r\n[a]\r\ny=3\r\nx=4\r\n");
  IniFile ini(p);
  EXPECT_EQ(ini.ReadString("A", "x", ""), "1") << "first occurrence wins";
  EXPECT_EQ(ini.ReadString("A", "y", ""), "3");
  EXPECT_EQ(ini.ReadSections(), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(ini.ReadSection("A"), (std::vector<std::string>{"x", "y"}));
  // Removes x from every block named A in any case: x=1 and x=2 under [A], and x=4 under [a].
  // Removing only the first would let x=2 show through.
  ini.DeleteKey("A", "X");
  EXPECT_FALSE(ini.ValueExists("A", "x")) << "no duplicate resurfaces after a delete";
  // The new key goes into the first of the two A blocks, as the expected text below shows.
  ini.WriteString("A", "z", "5");
  ini.EraseSection("b");
  ASSERT_TRUE(ini.UpdateFile());
  EXPECT_EQ(Get(p), "[A]\r\nz=5\r\n[a]\r\ny=3\r\n");
  // Both remaining blocks, [A] and [a], count as this section, so nothing is left of the text.
  ini.EraseSection("a");
  ASSERT_TRUE(ini.UpdateFile());
  EXPECT_EQ(Get(p), "");
}

TEST_F(IniFileTest, WritesThatWouldBreakTheFileAreRefused) {
  const fs::path p = Put("system.ini", kFixture);
  IniFile ini(p);
  // Written as it stands, this value would end its line and start a second [Common] block with a
  // key of its own. The write methods return nothing, so a refusal shows only in the old value
  // staying.
  ini.WriteString("State", "ReplyText", "line1\r\n[Common]\r\nIsLoginSelf=1");
  ini.WriteString("State", "ReplyText", std::string("a\0b", 3));
  // Names are refused when they would read back as something else: "Key=Evil" as the key Key with
  // value "Evil=1", "[Evil]" as a header, ";x" as a comment. "Sta]te" would end its header early.
  ini.WriteString("State", "Key=Evil", "1");
  ini.WriteString("State", "[Evil]", "1");
  ini.WriteString("State", ";x", "1");
  ini.WriteString("State", "", "1");
  ini.WriteString("Sta]te", "k", "1");
  ini.WriteString("", "k", "1");
  ini.WriteString("State\n", "k", "1");
  EXPECT_EQ(ini.ReadString("State", "ReplyText", ""), "我不在");
  EXPECT_FALSE(ini.ValueExists("Common", "IsLoginSelf"));
  // Refused writes leave nothing pending, so the update succeeds and the file keeps its bytes.
  ASSERT_TRUE(ini.UpdateFile());
  EXPECT_EQ(Get(p), kFixture);
}

TEST_F(IniFileTest, RewriteKeepsModeAndNewFileFollowsUmask) {
  const fs::path p = Put("client.ini", "[Main]\r\ntu=20\r\n");
  // 0640 differs from the 0644 that a new file would get under umask 022, so a rewrite that lost
  // the old mode would show.
  ASSERT_EQ(::chmod(p.c_str(), 0640), 0);
  {
    IniFile ini(p);
    ini.WriteInteger("Main", "tu", 28);
    ASSERT_TRUE(ini.UpdateFile());
  }
  EXPECT_EQ(fs::status(p).permissions(), fs::perms(0640));
  EXPECT_EQ(Get(p), "[Main]\r\ntu=28\r\n");

  const mode_t old = ::umask(022);
  IniFile fresh(dir_ / "fresh.ini");
  fresh.WriteInteger("Main", "tu", 20);
  // The umask belongs to the whole process, so the result is stored and the old mask restored
  // before an assertion can leave the test.
  const bool ok = fresh.UpdateFile();
  ::umask(old);
  ASSERT_TRUE(ok);
  EXPECT_EQ(fs::status(dir_ / "fresh.ini").permissions(), fs::perms(0644));
  // Only the file, its lock file and nothing else: no temporary file is left.
  std::vector<std::string> names;
  for (const auto &e : fs::directory_iterator(dir_)) {
    names.push_back(e.path().filename().string());
  }
  // A directory iterator gives its entries in no fixed order, so the names are sorted before the
  // comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"client.ini", "client.ini.lock", "fresh.ini",
                                             "fresh.ini.lock"}));
}

TEST_F(IniFileTest, ChangesThroughASymlinkReplaceTheTarget) {
  const fs::path real = Put("real.ini", "[A]\nx=1\n");
  const fs::path link = dir_ / "link.ini";
  fs::create_symlink(real, link);
  IniFile ini(link);
  ini.WriteString("A", "x", "2");
  ASSERT_TRUE(ini.UpdateFile());
  // A rename onto the link's own path would leave a plain file there and the target unchanged, so
  // the link has to be followed before writing.
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(Get(real), "[A]\nx=2\n");
}

TEST_F(IniFileTest, FailedWritesReportAndKeepTheChanges) {
  // Its folder does not exist: the write fails, the change stays pending
  // and goes out once the folder is there.
  const fs::path p = dir_ / "missing" / "system.ini";
  IniFile ini(p);
  ini.WriteString("A", "x", "1");
  EXPECT_FALSE(ini.UpdateFile());
  EXPECT_EQ(ini.ReadString("A", "x", ""), "1");
  fs::create_directories(p.parent_path());
  // No second WriteString is needed: the failed update kept the change, and this call writes it.
  EXPECT_TRUE(ini.UpdateFile());
  EXPECT_EQ(Get(p), "[A]\r\nx=1\r\n");

  // Something that cannot be read (here a folder) reads as empty and is
  // never replaced.
  const fs::path folder = dir_ / "folder.ini";
  fs::create_directories(folder);
  IniFile bad(folder);
  EXPECT_TRUE(bad.ReadSections().empty());
  // The edit is accepted in memory; only UpdateFile finds that the path cannot be read or
  // replaced, and it fails without touching the folder.
  bad.WriteString("A", "x", "1");
  EXPECT_FALSE(bad.UpdateFile());
  EXPECT_TRUE(fs::is_directory(folder));
}

TEST_F(IniFileTest, ConcurrentWritersOfDifferentKeysLoseNothing) {
  const fs::path p = Put("shared.ini", "; shared\n[Common]\nIsFront=1\n");
  constexpr int kWriters = 4;
  constexpr int kRounds = 15;
  // Opens a new object each round, so every update has to merge with what the other writers have
  // stored meanwhile.
  auto writer = [&](const std::string &who) {
    for (int i = 0; i < kRounds; ++i) {
      IniFile ini(p);
      ini.WriteInteger(who, "n", i);
      // A key of its own for each round makes a lost update visible. "n" alone would hide one,
      // since the next round writes it again.
      ini.WriteString("Log", who + "_" + std::to_string(i), "1");
      if (!ini.UpdateFile()) {
        return false;
      }
    }
    return true;
  };

  // Threads of one process.
  std::vector<std::thread> threads;
  // int rather than bool: vector<bool> packs its elements into shared words, so threads setting
  // different elements would race.
  std::vector<int> ok(kWriters, 0);
  for (int t = 0; t < kWriters; ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs.
    threads.emplace_back([&, t] { ok[t] = writer("thread" + std::to_string(t)); });
  }
  for (auto &t : threads) {
    t.join();
  }
  // Separate processes.
  std::vector<pid_t> children;
  // The threads are joined before the first fork, because a child process gets only the thread
  // that called fork.
  for (int c = 0; c < kWriters; ++c) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // _exit skips destructors and the rest of the test, so a child neither removes the temporary
    // folder the others still use nor reports test results of its own.
    if (pid == 0) {
      ::_exit(writer("process" + std::to_string(c)) ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  IniFile result(p);
  EXPECT_EQ(result.ReadInteger("Common", "IsFront", 0), 1);
  for (int w = 0; w < kWriters; ++w) {
    EXPECT_TRUE(ok[w]);
    for (const std::string &who : {"thread" + std::to_string(w), "process" + std::to_string(w)}) {
      // Each writer updates its own "n" in sequence, so the last round's value, 14, must remain.
      EXPECT_EQ(result.ReadInteger(who, "n", -1), kRounds - 1) << who;
      for (int i = 0; i < kRounds; ++i) {
        EXPECT_TRUE(result.ValueExists("Log", who + "_" + std::to_string(i))) << who << " " << i;
      }
    }
  }
  // 2 kinds of writer * 4 writers * 15 rounds = 120 keys, with none missing and none listed twice.
  EXPECT_EQ(result.ReadSection("Log").size(), static_cast<size_t>(2 * kWriters * kRounds));
}

TEST_F(IniFileTest, ACrEndingTheFileReadsTheSameBeforeAndAfterAWrite) {
  // A bare CR after the last value: the value is 6000 whether or not a later
  // write adds a line after it, and the CR becomes the file's line end.
  const fs::path p = Put("system.ini", "[Network]\nCurrentServer=127.0.0.1\nCurrentPort=6000\r");
  EXPECT_EQ(IniFile(p).ReadInteger("Network", "CurrentPort", -1), 6000);
  {
    IniFile ini(p);
    ini.WriteString("Network", "ProxyServer", "proxy.test");
    ASSERT_TRUE(ini.UpdateFile());
    EXPECT_EQ(ini.ReadInteger("Network", "CurrentPort", -1), 6000);
  }
  // The lone CR after 6000 has become LF, the end used by the file's first line, because a line
  // now follows it.
  EXPECT_EQ(Get(p), "[Network]\nCurrentServer=127.0.0.1\nCurrentPort=6000\n"
                    "ProxyServer=proxy.test\n");
  EXPECT_EQ(IniFile(p).ReadInteger("Network", "CurrentPort", -1), 6000);

  // Untouched, lone CRs stay byte for byte.
  const std::string kept = "[A]\r\nx=1\r\r\ny=2\r";
  const fs::path q = Put("kept.ini", kept);
  {
    IniFile ini(q);
    // y already is 2, so nothing is pending and no line end is normalised.
    ini.WriteString("A", "y", "2");
    ASSERT_TRUE(ini.UpdateFile());
  }
  EXPECT_EQ(Get(q), kept);
}

// Lone CRs end lines for the reader and the writer alike: whatever a change
// adds or removes around them, the written text reads back as the object
// that wrote it held it, and the values it did not touch read as before.
TEST_F(IniFileTest, LoneCrsEndLinesAndTheWrittenTextReadsAsTheWriterHeldIt) {
  // text is the starting content and change the edit. after lists each section in file order with
  // its values, and written is the exact text expected once the edit is made.
  struct Case {
    const char *what;
    std::string text;
    std::function<void(IniFile &)> change;
    std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> after;
    std::string written;
  };
  using Values = std::vector<std::pair<std::string, std::string>>;
  // Removing a line can join its neighbours: without "d=0\n", the CR after x=1 meets the LF of the
  // empty line and the two read as one CR LF. The blank line is gone, but x and y keep their
  // values. In the first case the header "[" has an empty name, so only Fz3 is expected among the
  // sections.
  const std::vector<Case> cases = {
      {"an unclosed header before bare CRs, then a new section (found by fuzzing)",
       std::string("\n[\r\r"),
       [](IniFile &ini) { ini.WriteString("Fz3", "k", ""); },
       {{"Fz3", Values{{"k", ""}}}},
       "\n[\r\n[Fz3]\nk=\n"},
      {"an unclosed header takes the rest of its line as its name",
       "[Net\rx=1\r\r",
       [](IniFile &ini) { ini.WriteString("Net", "y", "2"); },
       {{"Net", Values{{"x", "1"}, {"y", "2"}}}},
       "[Net\rx=1\ry=2\r\r"},
      {"a value before bare CRs, then a new key after it",
       "[a]\nk=v\r\r",
       [](IniFile &ini) { ini.WriteString("a", "n", "1"); },
       {{"a", Values{{"k", "v"}, {"n", "1"}}}},
       "[a]\nk=v\rn=1\n\r"},
      {"a CR-only file keeps CR line ends",
       "[a]\rk=1\r[b]\rj=2",
       [](IniFile &ini) { ini.WriteString("b", "i", "3"); },
       {{"a", Values{{"k", "1"}}}, {"b", Values{{"j", "2"}, {"i", "3"}}}},
       "[a]\rk=1\r[b]\rj=2\ri=3\r"},
      {"a CR before CR LF ends its own line",
       "[A]\r\nx=1\r\r\ny=2\r",
       [](IniFile &ini) { ini.WriteString("B", "z", "3"); },
       {{"A", Values{{"x", "1"}, {"y", "2"}}}, {"B", Values{{"z", "3"}}}},
       "[A]\r\nx=1\r\r\ny=2\r\n[B]\r\nz=3\r\n"},
      {"a deleted key between a lone CR and an empty LF line",
       "[a]\nx=1\rd=0\n\ny=2\n",
       [](IniFile &ini) { ini.DeleteKey("a", "d"); },
       {{"a", Values{{"x", "1"}, {"y", "2"}}}},
       "[a]\nx=1\r\ny=2\n"},
      {"an erased section after a lone CR",
       "[a]\nx=1\r[b]\nq=1\n\n[c]\n",
       [](IniFile &ini) {
         // Erasing b first leaves x=1 with its lone CR directly before [c], and z is then added
         // between them.
         ini.EraseSection("b");
         ini.WriteString("a", "z", "9");
       },
       {{"a", Values{{"x", "1"}, {"z", "9"}}}, {"c", Values{}}},
       "[a]\nx=1\rz=9\n[c]\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    IniFile ini = IniFile::FromText(c.text);
    // Before an edit, the object must give back its source text unchanged, lone CRs included.
    EXPECT_EQ(ini.Text(), c.text);
    c.change(ini);
    const std::string written = ini.Text();
    EXPECT_EQ(written, c.written);
    // Parses the written text afresh, so that both views, the writer's and a new reader's, are
    // held against the same expected values.
    const IniFile reader = IniFile::FromText(written);
    EXPECT_EQ(reader.Text(), written);
    std::vector<std::string> names;
    for (const auto &[section, values] : c.after) {
      names.push_back(section);
      EXPECT_EQ(ini.ReadSectionValues(section), values) << section;
      EXPECT_EQ(reader.ReadSectionValues(section), values) << section;
    }
    // The whole list is compared, so an extra section fails as well; that is why the empty section
    // c is listed in the last case.
    EXPECT_EQ(ini.ReadSections(), names);
    EXPECT_EQ(reader.ReadSections(), names);
  }
}

TEST_F(IniFileTest, EachContentIsParsedOnce) {
  const fs::path p = Put("system.ini", kFixture);
  // The count is shared by all objects in the process and earlier tests have raised it, so only
  // differences are compared.
  const std::uint64_t before = IniFile::ParseCount();
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(IniFile(p).ReadInteger("State", "WaitTime", 0), 5);
  }
  EXPECT_EQ(IniFile::ParseCount(), before + 1);

  // Our own write leaves its result for the next reader: no parse.
  {
    IniFile ini(p);
    ini.WriteInteger("State", "WaitTime", 7);
    ASSERT_TRUE(ini.UpdateFile());
  }
  EXPECT_EQ(IniFile(p).ReadInteger("State", "WaitTime", 0), 7);
  EXPECT_EQ(IniFile::ParseCount(), before + 1);

  // Another program's change of the same size, at once (same inode number
  // possible, same time stamp likely), is seen at the next open.
  std::string changed = Get(p);
  const std::size_t at = changed.find("WaitTime=7");
  ASSERT_NE(at, std::string::npos);
  // "WaitTime=" is nine characters long, so at + 9 is the digit. Replacing it alone keeps the file
  // size equal, and size cannot give the change away.
  changed[at + 9] = '8';
  test::WriteFileBytes(p, changed);
  EXPECT_EQ(IniFile(p).ReadInteger("State", "WaitTime", 0), 8);
  EXPECT_EQ(IniFile::ParseCount(), before + 2);

  // An object opened before that change still merges into it when it writes.
  IniFile stale(p);
  // The fixture's last line has no line end, so the appended text begins with one.
  test::WriteFileBytes(p, changed + "\r\n[Other]\r\nk=1\r\n");
  stale.WriteString("Sound", "IsOpen", "0");
  ASSERT_TRUE(stale.UpdateFile());
  IniFile merged(p);
  // The stale object never saw [Other], yet its update kept it: only the object's own edits are
  // applied to the current content.
  EXPECT_EQ(merged.ReadInteger("Other", "k", 0), 1);
  EXPECT_EQ(merged.ReadInteger("Sound", "IsOpen", 1), 0);
  EXPECT_EQ(merged.ReadInteger("State", "WaitTime", 0), 8);
}

TEST_F(IniFileTest, InMemoryObjectsGiveTheirTextAndWriteNoFile) {
  IniFile ini = IniFile::FromText("[A]\nx=1");
  ini.WriteString("A", "y", "2");
  // x=1 had no line end; it gains the LF of the first line because y follows it.
  EXPECT_EQ(ini.Text(), "[A]\nx=1\ny=2\n");
  // An object without a file cannot be written, so the update reports failure and the change stays
  // readable in memory.
  EXPECT_FALSE(ini.UpdateFile());
  EXPECT_EQ(ini.ReadString("A", "y", ""), "2");
}
