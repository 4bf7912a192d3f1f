// The command line both stand-in server programs read.
#include "servers/messaging/server_program.h"

#include <gtest/gtest.h>

#include <vector>

namespace zarvelin::messaging {
namespace {

std::optional<ServerCommandLine> Parse(std::vector<const char *> words,
                                       std::uint16_t defaultPort = 2193) {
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
  EXPECT_EQ(both->port, 0);
  EXPECT_EQ(both->fixturePath, "/tmp/data.json");

  const auto highest = Parse({"--port", "65535"});
  ASSERT_TRUE(highest);
  EXPECT_EQ(highest->port, 65535);
}

TEST(ServerCommandLine, RefusesBadPortsUnknownWordsAndMissingValues) {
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

} // namespace
} // namespace zarvelin::messaging
