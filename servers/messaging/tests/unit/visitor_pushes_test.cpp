/*
 * Checks which commands a user gets about web visitors after his login, from fixture text through
 * the parser to the encoded pushes. Small inline fixtures fix the order, the codes and the visitor
 * lists exactly, and the demo file is loaded once to see that it still parses and gives the
 * expected number of commands. Since each shown visitor yields a record and a presence, the
 * expected sizes are twice the number of visitors.
 */
#include "servers/messaging/visitor_pushes.h"

#include "shared/protocol/command_codes.h"
#include "shared/protocol/session_records.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

using namespace zarvelin;
using namespace zarvelin::messaging;

namespace {

// Skips the command code in the first byte. The result is a view, so the command must outlive it
// and must not be empty.
std::span<const std::uint8_t> Body(const std::vector<std::uint8_t> &command) {
  return std::span<const std::uint8_t>(command).subspan(1);
}

} // namespace

TEST(VisitorPushes, RecordThenPresenceForTheUsersTheVisitorIsShownTo) {
  std::string error;
  auto fixture = ParseFixture(R"({
    "accounts": [
      { "id": 1, "name": "a", "password_md5": "7acce4566aa81a7f6ac2d94c04341ef0" },
      { "id": 2, "name": "b", "password_md5": "7acce4566aa81a7f6ac2d94c04341ef0" }
    ],
    "visitors": [
      { "id": 501, "online": true, "busy": true, "ip": "10.0.0.1", "name": "王先生",
        "shown_to": [1, 2] },
      { "id": 502, "online": false, "shown_to": [1] },
      { "id": 503, "online": true }
    ]
  })",
                              &error);
  ASSERT_TRUE(fixture) << error;

  const auto pushes = VisitorPushesAfterLogin(*fixture, 1);
  // User 1 is shown 501 and 502, two commands each; 503 has no list and adds nothing.
  ASSERT_EQ(pushes.size(), 4u);
  EXPECT_EQ(pushes[0][0], cmdWebUserOnline);
  auto online = TryDecodeRecord<TWebUserRecord>(Body(pushes[0]));
  ASSERT_TRUE(online);
  EXPECT_EQ(online->VisitorId, 501);
  EXPECT_EQ(online->Ip, "10.0.0.1");
  EXPECT_EQ(online->Name, "王先生");
  EXPECT_EQ(pushes[1][0], cmdPresence);
  EXPECT_EQ(TryDecodeRecord<TPresence>(Body(pushes[1])), (TPresence{501, 1, 1}));
  EXPECT_EQ(pushes[2][0], cmdWebUserInfo);
  EXPECT_EQ(TryDecodeRecord<TPresence>(Body(pushes[3])), (TPresence{502, 0, 0}));

  // User 2 is named by 501 alone, and user 3 by no visitor.
  EXPECT_EQ(VisitorPushesAfterLogin(*fixture, 2).size(), 2u);
  EXPECT_TRUE(VisitorPushesAfterLogin(*fixture, 3).empty());
}

TEST(VisitorPushes, ShownToMustHoldIds) {
  std::string error;
  EXPECT_FALSE(ParseFixture(R"({"visitors": [{ "id": 1, "shown_to": ["alice"] }]})", &error));
  // The message must point to the bad element by its index, so that a fixture's author can find
  // it.
  EXPECT_NE(error.find("shown_to[0]"), std::string::npos) << error;
}

TEST(VisitorPushes, TheDemoDataLoads) {
  std::string error;
  auto fixture = LoadFixtureFile(ZARVELIN_DEMO_FIXTURE, &error);
  ASSERT_TRUE(fixture) << error;
  EXPECT_EQ(fixture->accounts.size(), 4u);
  EXPECT_EQ(VisitorPushesAfterLogin(*fixture, 10001).size(), 6u);
  EXPECT_EQ(VisitorPushesAfterLogin(*fixture, 10002).size(), 2u); // the web visitor's control
}
