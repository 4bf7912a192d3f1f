// The command line the stand-in server programs read.
#include "servers/program/server_program.h"

#include <gtest/gtest.h>

#include <vector>

namespace zarvelin::servers {
namespace {

std::optional<ServerCommandLine> Parse(std::vector<const char *> words,
                                       std::uint16_t defaultPort = 2193) {
  // The parser expects the program's name in front, as in argv. No null pointer follows the last
  // word, so the count marks the end.
  words.insert(words.begin(), "server");
  return ParseServerCommandLine(static_cast<int>(words.size()), words.data(), defaultPort);
}

TEST(ServerCommandLine, ReadsPortAndFixtureOrKeepsTheDefaults) {
  const auto none = Parse({});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->port, 2193);
  EXPECT_EQ(none->fixturePath, "");

  const auto both = Parse({"--fixture", "/tmp/data.json", "--port", "0"});
  ASSERT_TRUE(both);
  // 0 is a port someone asked for and must not be mistaken for an absent one, which would give
  // 2193.
  EXPECT_EQ(both->port, 0);
  EXPECT_EQ(both->fixturePath, "/tmp/data.json");

  const auto highest = Parse({"--port", "65535"});
  ASSERT_TRUE(highest);
  EXPECT_EQ(highest->port, 65535);
}

TEST(ServerCommandLine, RefusesBadPortsUnknownWordsAndMissingValues) {
  // 65536 is one more than 16 bits hold and would become 0 if merely cast. A bare "8000" is
  // refused because a port needs its option in front.
  const std::vector<std::vector<const char *>> bad = {
      {"--port", "65536"}, {"--port", "-1"}, {"--port", ""}, {"--port", "12x"},
      {"--port"},          {"--fixture"},    {"--verbose"},  {"8000"},
  };
  for (const auto &words : bad) {
    std::string shown;
    for (const char *w : words) {
      shown += std::string(w) + " ";
    }
    EXPECT_FALSE(Parse(words)) << shown;
  }
}

TEST(ServerCommandLine, NumbersAreWholeAndWithinTheirRange) {
  struct Case {
    const char *text;
    long lo, hi;
    std::optional<long> want;
  };
  // Both bounds are included and the whole text must be the number: "7 " fails for its trailing
  // space and "0x7" because only decimal is read.
  for (const Case &c : {
           Case{"0", 0, 65535, 0},
           Case{"65535", 0, 65535, 65535},
           Case{"1", 1, 65535, 1},
           Case{"0", 1, 65535, std::nullopt},
           Case{"1000000", 0, 1000000, 1000000},
           Case{"1000001", 0, 1000000, std::nullopt},
           Case{"-1", 0, 10, std::nullopt},
           Case{"", 0, 10, std::nullopt},
           Case{"-", 0, 10, std::nullopt},
           Case{"7 ", 0, 10, std::nullopt},
           Case{"0x7", 0, 10, std::nullopt},
       }) {
    EXPECT_EQ(ParseNumber(c.text, c.lo, c.hi), c.want) << '"' << c.text << '"';
  }
  EXPECT_EQ(ParsePort("8080"), std::optional<std::uint16_t>(8080));
  EXPECT_FALSE(ParsePort("65536"));
}

TEST(ServerCommandLine, TheDemoWithoutAFixturePathOtherwiseTheFileOrNothing) {
  std::vector<std::string> asked;
  // Notes each path it is asked for, so the test can also prove that the loader was not called.
  const auto load = [&](const std::string &path, std::string *error) -> std::optional<int> {
    asked.push_back(path);
    if (path == "good.json") {
      return 7;
    }
    *error = "cannot read " + path;
    return std::nullopt;
  };
  // Returns a value other than the loader's 7, so the result tells which of the two ran.
  const auto demo = [] { return 1; };
  EXPECT_EQ(FixtureOrDemo("test", "", load, demo), 1);
  EXPECT_TRUE(asked.empty());
  EXPECT_EQ(FixtureOrDemo("test", "good.json", load, demo), 7);
  // A file that cannot be read gives nothing; falling back to the demo would hide a mistyped path.
  EXPECT_EQ(FixtureOrDemo("test", "bad.json", load, demo), std::nullopt);
  EXPECT_EQ(asked, (std::vector<std::string>{"good.json", "bad.json"}));
}

} // namespace
} // namespace zarvelin::servers
