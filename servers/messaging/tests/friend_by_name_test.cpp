// The find window's add by login name (friend operation kind 2, target 0):
// one who accepts anyone is added as by kind 1; one who wants to be asked
// arrives among the strangers; an unknown or the own name gets nothing.
#include "servers/messaging/messaging_server.h"
#include "servers/messaging/tests/raw_client.h"
#include "shared/base/md5.h"
#include "shared/protocol/command_codes.h"
#include "shared/protocol/session_numbers.h"
#include "shared/protocol/session_records.h"

#include <gtest/gtest.h>

namespace zarvelin::messaging {
namespace {

using testing::RawClient;

constexpr std::int32_t kOwner = 10001;
constexpr std::int32_t kOpen = 10008;
constexpr std::int32_t kAsking = 10009;

Fixture ByNameFixture() {
  Fixture f = DemoFixture();
  for (auto &a : f.accounts) {
    a.rooms.clear();
  }
  FixtureAccount open;
  open.id = kOpen;
  open.name = "opendoor";
  open.passwordMd5 = Md5HexLower("open123");
  open.nickname = "开门";
  open.validation = Wire(TValidationChoice::Anyone);
  f.accounts.push_back(open);
  FixtureAccount asking;
  asking.id = kAsking;
  asking.name = "askfirst";
  asking.passwordMd5 = Md5HexLower("ask123");
  asking.validation = Wire(TValidationChoice::Validation);
  f.accounts.push_back(asking);
  return f;
}

bool LogIn(RawClient &c, const std::string &name, const std::string &password) {
  if (!c.SendRecord(cmdLogin, testing::LoginRequest(name, password))) {
    return false;
  }
  for (;;) {
    auto cmd = c.Next();
    if (!cmd) {
      return false;
    }
    if (cmd->code == cmdListEnd) {
      return true;
    }
  }
}

TFriendOperation ByName(const std::string &name, std::int32_t group) {
  TFriendOperation op;
  op.Kind = Wire(TFriendOpKind::AddByLoginName);
  op.UserId = kOwner;
  op.OtherUserId = 0;
  op.Name = name;
  op.GroupId = group;
  return op;
}

// Skips to the next command of `code`, failing on the name check's answer
// (sent after the request, so anything before it came from the request).
template <class R> std::optional<R> NextBefore(RawClient &c, std::uint8_t code) {
  for (;;) {
    auto cmd = c.Next();
    if (!cmd || cmd->code == cmdCheckNameReply) {
      return std::nullopt;
    }
    if (cmd->code == code) {
      return TryDecodeRecord<R>(std::span<const std::uint8_t>(cmd->body));
    }
  }
}

TEST(FriendByName, AnyoneIsAddedAskingOnesBecomeStrangersUnknownGetNothing) {
  MessagingServer server(ByNameFixture());
  std::string error;
  ASSERT_TRUE(server.Start(0, &error)) << error;
  RawClient open(server.Port());
  ASSERT_TRUE(LogIn(open, "opendoor", "open123"));
  RawClient alice(server.Port());
  ASSERT_TRUE(LogIn(alice, "alice", "alice123"));
  // Alice adds `name` to `group`: the reply she gets before the probe's answer.
  const auto addByName = [&](const std::string &name, std::int32_t group) {
    alice.SendRecord(cmdFriendOperation, ByName(name, group));
    alice.SendProbe();
    return NextBefore<TUserInfo>(alice, cmdFriendReply);
  };

  auto added = addByName("opendoor", 11);
  ASSERT_TRUE(added);
  EXPECT_EQ(added->Kind, Wire(TFriendInfoKind::Added));
  EXPECT_EQ(added->UserId, kOpen);
  EXPECT_EQ(added->GroupId, 11);
  // Up to the probe's answer.
  EXPECT_FALSE(NextBefore<TUserInfo>(alice, 0));
  auto told = NextBefore<TAddFriendRequest>(open, cmdAddFriend);
  ASSERT_TRUE(told);
  EXPECT_EQ(told->Kind, Wire(TAddFriendKind::Added));
  EXPECT_EQ(told->RequesterId, kOwner);

  auto stranger = addByName("askfirst", 11);
  ASSERT_TRUE(stranger);
  EXPECT_EQ(stranger->Kind, Wire(TFriendInfoKind::AddedAsStranger));
  EXPECT_EQ(stranger->UserId, kAsking);
  EXPECT_EQ(stranger->GroupId, 2);
  EXPECT_FALSE(NextBefore<TUserInfo>(alice, 0));

  for (const std::string name : {"nobody", "alice"}) {
    EXPECT_FALSE(addByName(name, 1)) << name;
  }
  server.Stop();
}

} // namespace
} // namespace zarvelin::messaging
