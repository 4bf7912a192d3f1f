// The stand-in messaging server's contract, through bare clients over
// loopback.
#include "servers/messaging/messaging_server.h"
#include "servers/messaging/tests/accounts_test_support.h"
#include "servers/messaging/tests/raw_client.h"
#include "shared/base/md5.h"
#include "shared/protocol/session_records.h"

#include <gtest/gtest.h>

namespace zarvelin::messaging {
namespace {

using testing::Command;
using testing::kAlice;
using testing::kBob;
using testing::kCarol;
using testing::LoginRequest;
using testing::RawClient;

// Demo data plus carol, who is nobody's contact and needs validation.
Fixture TestFixture() {
  // Every test gets its own copy of this data. Account 0 is alice, whose demo room the login test
  // still needs, so that test builds its server straight from DemoFixture().
  Fixture f = DemoFixture();
  // Rooms follow the list end; only the login test below wants them.
  f.accounts[0].rooms.clear();
  FixtureAccount carol;
  // The contents matter to later tests: the nickname is what the search for "卡罗" finds, the
  // validation choice shows up in lookups and search results, and the age of 40 lies outside the
  // 90 to 99 search that must find nobody.
  carol.id = kCarol;
  carol.name = "carol";
  carol.passwordMd5 = Md5HexLower("carol123");
  carol.nickname = "卡罗尔";
  carol.validation = Wire(TValidationChoice::Validation);
  carol.age = 40;
  f.accounts.push_back(carol);
  FixtureVisitor away;
  // A visitor who is offline yet has a page, so a query for 5002 can show that the stored record
  // comes back for someone who is away.
  away.id = 5002;
  away.online = false;
  away.page = "http://127.0.0.1/away.html";
  f.visitors.push_back(away);
  return f;
}

// Gives each test a freshly started server, so accounts, contacts and logs changed by one test
// cannot reach the next. Tests open RawClient links to server.Port() and check both what arrives
// on those links and what the server object reports about its own state.
class ServerTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::string error;
    // Port 0 lets the system pick a free port, which is why the tests ask server.Port() instead of
    // naming one. A failed assertion here keeps the test body from running.
    ASSERT_TRUE(server.Start(0, &error)) << error;
  }

  // Logs in and reads everything up to the list end; returns the reply.
  std::optional<TLoginReply> LogIn(RawClient &c, const std::string &name,
                                   const std::string &password,
                                   std::vector<Command> *lists = nullptr) {
    // The result is empty when sending fails, the link closes, a wait times out or the reply does
    // not decode. A refused login is not empty: its reply is returned, so a caller that cares
    // about the outcome has to compare Result.
    if (!c.SendRecord(cmdLogin, LoginRequest(name, password))) {
      return std::nullopt;
    }
    // Skip what an earlier login or a contact left in the stream.
    std::optional<Command> first;
    // Ends on the login reply or when Next() gives nothing. Whatever is passed over here is lost
    // to the caller, so a test that wants an earlier state change must read it before logging in
    // again on that link.
    do {
      first = c.Next();
    } while (first && first->code != cmdLoginReply);
    if (!first) {
      return std::nullopt;
    }
    auto reply = TryDecodeRecord<TLoginReply>(std::span<const std::uint8_t>(first->body));
    // Only an Ok reply is followed by the wait for a list end. Waiting after a refusal would hold
    // the test until Next() times out.
    if (!reply || reply->Result != Wire(TLoginResult::Ok)) {
      return reply;
    }
    for (;;) {
      auto cmd = c.Next();
      if (!cmd) {
        return std::nullopt;
      }
      // Stored before the list-end check, so the vector ends with cmdListEnd itself. The login
      // reply is not in it.
      if (lists != nullptr) {
        lists->push_back(*cmd);
      }
      // Reading stops exactly here, so anything the server sends after the lists, such as rooms,
      // is still the next command for the caller.
      if (cmd->code == cmdListEnd) {
        return reply;
      }
    }
  }

  // A request that is always answered, to show that nothing came before it.
  bool NextIsTheNameCheckAnswer(RawClient &c) {
    // Takes just one command from the stream. If something did come before the answer, the result
    // is false and the probe's answer is still waiting to be read.
    c.SendProbe();
    auto cmd = c.Next();
    return cmd && cmd->code == cmdCheckNameReply;
  }

  // Built anew with each test object and started in SetUp, before the test body runs. Tests that
  // need other limits or data build a second server and leave this one idle.
  MessagingServer server{TestFixture()};
};

// Uses the unchanged demo data on its own server, because the shared fixture has alice's rooms
// removed. LogIn collects the commands between reply and list end, and the room is then read
// separately from the same stream.
TEST_F(ServerTest, SuccessfulLoginSendsReplyListsFromPositionZeroThenListEndThenRooms) {
  MessagingServer demo(DemoFixture());
  ASSERT_TRUE(demo.Start());
  RawClient alice(demo.Port());
  std::vector<Command> lists;
  auto reply = LogIn(alice, "alice", "alice123", &lists);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Result, Wire(TLoginResult::Ok));
  EXPECT_EQ(reply->UserId, kAlice);
  EXPECT_EQ(reply->LoginName, "alice");
  EXPECT_EQ(reply->PasswordDigest, Md5HexLower("alice123"));
  EXPECT_EQ(reply->NickName, "爱丽丝");
  EXPECT_EQ(reply->State, "联机");

  std::vector<std::uint8_t> codes;
  for (const Command &c : lists) {
    codes.push_back(c.code);
  }
  // The order is part of the contract: both groups, then the one contact, then the one web
  // address, then the end. The indexes used below (0 and 1 for groups, 2 for bob) rely on it.
  EXPECT_EQ(codes, (std::vector<std::uint8_t>{cmdGroupItem, cmdGroupItem, cmdUserItem,
                                              cmdWebURLItem, cmdListEnd}));
  auto g0 = TryDecodeRecord<TGroupItem>(std::span<const std::uint8_t>(lists[0].body));
  auto g1 = TryDecodeRecord<TGroupItem>(std::span<const std::uint8_t>(lists[1].body));
  ASSERT_TRUE(g0 && g1);
  // Positions count from zero separately in each list: the groups have 0 and 1, and bob, third
  // command overall, starts again at 0.
  EXPECT_EQ(g0->Position, 0);
  EXPECT_EQ(g1->Position, 1);
  EXPECT_EQ(g1->GroupName, "同事");
  auto bob = TryDecodeRecord<TUserItem>(std::span<const std::uint8_t>(lists[2].body));
  ASSERT_TRUE(bob);
  EXPECT_EQ(bob->Position, 0);
  EXPECT_EQ(bob->UserId, kBob);
  EXPECT_EQ(bob->GroupId, 10);
  // Bob never logs in on this server, so his contact entry carries the offline text.
  EXPECT_EQ(bob->State, "断开");
  // NextRecord accepts only the very next command, so this also shows that the room comes directly
  // after the list end.
  auto room = alice.NextRecord<TRoomItem>(cmdRoomItem);
  ASSERT_TRUE(room);
  EXPECT_EQ(room->RoomName, "会议室");
  EXPECT_TRUE(demo.IsOnline(kAlice));
}

TEST_F(ServerTest, LoginResults) {
  struct Case {
    const char *name;
    TLoginRequest request;
    std::uint8_t result;
  };
  // Bob's link has to stay open through the whole loop, since the last case depends on him still
  // being logged in there.
  RawClient holder(server.Port());
  ASSERT_TRUE(LogIn(holder, "bob", "bob123"));
  // A wrong password and an unknown name give the same result, 2, so the reply does not tell which
  // of the two was wrong. The third case has the right password and still gets 9 because of the
  // holder's link.
  for (const Case &c : {
           Case{"wrong password", LoginRequest("alice", "nope"), 2},
           Case{"unknown name", LoginRequest("nobody", "alice123"), 2},
           Case{"logged in elsewhere", LoginRequest("bob", "bob123"), 9},
       }) {
    // A new link for each case keeps one refusal from influencing the next.
    RawClient client(server.Port());
    client.SendRecord(cmdLogin, c.request);
    auto reply = client.NextRecord<TLoginReply>(cmdLoginReply);
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(reply->Result, c.result) << c.name;
    EXPECT_EQ(reply->UserId, 0) << c.name;
  }
}

TEST_F(ServerTest, OldClientVersionGetsResultOneWithTheUpdateAddress) {
  Fixture f = TestFixture();
  f.minClientVersion = 200;
  f.updateUrl = "http://127.0.0.1/update.exe";
  MessagingServer strict(f);
  ASSERT_TRUE(strict.Start());
  RawClient client(strict.Port());
  // The name and password are right, so only the version can cause the refusal: 100 is below the
  // minimum of 200.
  client.SendRecord(cmdLogin, LoginRequest("alice", "alice123", "联机", 100));
  auto reply = client.NextRecord<TLoginReply>(cmdLoginReply);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Result, Wire(TLoginResult::UpdateRequired));
  EXPECT_EQ(reply->UpdateUrl, "http://127.0.0.1/update.exe");
}

TEST_F(ServerTest, FullServerGetsResultTen) {
  Fixture f = TestFixture();
  // With room for one user, alice's open link fills the server, and bob is turned away although
  // his password is right.
  f.maxUsers = 1;
  MessagingServer small(f);
  ASSERT_TRUE(small.Start());
  RawClient first(small.Port());
  ASSERT_TRUE(LogIn(first, "alice", "alice123"));
  RawClient second(small.Port());
  second.SendRecord(cmdLogin, LoginRequest("bob", "bob123"));
  auto reply = second.NextRecord<TLoginReply>(cmdLoginReply);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Result, Wire(TLoginResult::ServerFull));
}

TEST_F(ServerTest, ALoginAfterTheLinkClosedIsNotALoginElsewhere) {
  {
    // Leaving the block destroys the client and with it the link. The next login follows without
    // waiting for the server to report alice offline, so the server has to cope with that close by
    // itself.
    RawClient first(server.Port());
    ASSERT_TRUE(LogIn(first, "alice", "alice123"));
  }
  RawClient again(server.Port());
  auto reply = LogIn(again, "alice", "alice123");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Result, Wire(TLoginResult::Ok));
}

TEST_F(ServerTest, SeveralLoginsOnOneConnection) {
  // Bob logs in first because he is the observer: as alice's contact he is sent her state changes,
  // and each one is read in turn so the next read sees only the next change.
  RawClient bob(server.Port());
  ASSERT_TRUE(LogIn(bob, "bob", "bob123"));
  RawClient c(server.Port());
  ASSERT_TRUE(LogIn(c, "alice", "alice123"));
  ASSERT_EQ(bob.NextRecord<TStateChange>(cmdChangeState)->State, "联机");
  // The same user on the same link is not a login elsewhere: the result is Ok, and bob is told of
  // her online state a second time.
  auto again = LogIn(c, "alice", "alice123");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Result, Wire(TLoginResult::Ok));
  ASSERT_EQ(bob.NextRecord<TStateChange>(cmdChangeState)->State, "联机");
  // Logging in as carol on the same connection logs alice out.
  auto carol = LogIn(c, "carol", "carol123");
  ASSERT_TRUE(carol);
  EXPECT_EQ(carol->UserId, kCarol);
  // Carol is not bob's contact, so the next thing he hears is alice going offline, not carol
  // arriving.
  auto offline = bob.NextRecord<TStateChange>(cmdChangeState);
  ASSERT_TRUE(offline);
  EXPECT_EQ(offline->UserId, kAlice);
  EXPECT_EQ(offline->State, "断开");
  EXPECT_FALSE(server.IsOnline(kAlice));
  EXPECT_TRUE(server.IsOnline(kCarol));
}

TEST_F(ServerTest, NameCheckAndRegistration) {
  RawClient c(server.Port());
  // Neither the name checks nor the registration need a login on this link. "newuser" has to be
  // free at this point, since it is registered further down.
  for (auto [name, taken] : {std::pair{"alice", true}, std::pair{"newuser", false}}) {
    TNameCheck check;
    check.LoginName = name;
    c.SendRecord(cmdCheckName, check);
    auto reply = c.NextRecord<TNameCheck>(cmdCheckNameReply);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->LoginName, name);
    EXPECT_EQ(reply->Taken, taken) << name;
  }

  TRegisterRequest reg;
  reg.LoginName = "newuser";
  reg.PasswordDigest = Md5HexLower("secret1");
  reg.NickName = "新用户";
  c.SendRecord(cmdRegister, reg);
  auto ok = c.NextRecord<TRegisterReply>(cmdRegisterReply);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->Success);
  EXPECT_EQ(ok->LoginName, "newuser");
  // Sending the identical request again must fail, now that the name is taken, and the reply must
  // give a reason.
  c.SendRecord(cmdRegister, reg);
  auto dup = c.NextRecord<TRegisterReply>(cmdRegisterReply);
  ASSERT_TRUE(dup);
  EXPECT_FALSE(dup->Success);
  EXPECT_FALSE(dup->Reason.empty());

  RawClient fresh(server.Port());
  auto reply = LogIn(fresh, "newuser", "secret1");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Result, Wire(TLoginResult::Ok));
  EXPECT_EQ(reply->NickName, "新用户");
  // Checks only that the new id lies above carol's, the last account in the fixture, without
  // fixing its exact value.
  EXPECT_GT(reply->UserId, kCarol);
}

TEST_F(ServerTest, StateGoesToContactsAndAClosedLinkIsAnnouncedOffline) {
  RawClient bob(server.Port());
  ASSERT_TRUE(LogIn(bob, "bob", "bob123"));
  auto alice = std::make_unique<RawClient>(server.Port());
  ASSERT_TRUE(LogIn(*alice, "alice", "alice123"));
  // Alice's arrival is taken out of bob's stream first; otherwise the read after the busy change
  // would return this older one.
  ASSERT_EQ(bob.NextRecord<TStateChange>(cmdChangeState)->State, "联机");

  TStateChange busy;
  busy.UserId = kAlice;
  busy.State = "忙碌";
  busy.Ip = "10.0.0.1";
  alice->SendRecord(cmdChangeState, busy);
  auto seen = bob.NextRecord<TStateChange>(cmdChangeState);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->UserId, kAlice);
  EXPECT_EQ(seen->State, "忙碌");
  EXPECT_EQ(server.StateText(kAlice), "忙碌");

  // No logout is sent. The closed link alone must make the server announce her as offline.
  alice->Close();
  auto gone = bob.NextRecord<TStateChange>(cmdChangeState);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->UserId, kAlice);
  EXPECT_EQ(gone->State, "断开");
}

TEST_F(ServerTest, RequestsNamingAnotherUserAsSenderAreRefused) {
  RawClient bob(server.Port());
  ASSERT_TRUE(LogIn(bob, "bob", "bob123"));
  RawClient alice(server.Port());
  ASSERT_TRUE(LogIn(alice, "alice", "alice123"));
  // Removes alice's arrival from bob's stream, so that his later probe would expose anything the
  // forged requests had sent him.
  ASSERT_TRUE(bob.NextRecord<TStateChange>(cmdChangeState));

  TStateChange forged;
  forged.UserId = kCarol;
  forged.State = "忙碌";
  alice.SendRecord(cmdChangeState, forged);
  TGroupItem group;
  group.Operation = Wire(TGroupOperation::Add);
  group.Position = kBob; // the sender field of a group operation
  group.GroupName = "x";
  alice.SendRecord(cmdGroupOperation, group);
  TFriendOperation op;
  op.Kind = Wire(TFriendOpKind::Delete);
  op.UserId = kBob;
  op.OtherUserId = kAlice;
  alice.SendRecord(cmdFriendOperation, op);
  // Alice's probe goes first on purpose. Packets of one link are handled in order, so its answer
  // proves that all three forged requests have been dealt with. Only then do bob's probe and the
  // reads of server state below mean anything.
  EXPECT_TRUE(NextIsTheNameCheckAnswer(alice));
  EXPECT_TRUE(NextIsTheNameCheckAnswer(bob));
  EXPECT_EQ(server.StateText(kCarol), "断开");
  // One group and one contact are what bob had before: the forged add would make two groups, the
  // forged delete would leave no contact.
  EXPECT_EQ(server.Account(kBob)->groups.size(), 1u);
  EXPECT_EQ(server.Account(kBob)->contacts.size(), 1u);

  // Unlike the three requests above, a forged profile is answered: the reply says it was not
  // accepted and carries the id of the link's own user, alice, instead of the forged one.
  TUserProfile profile;
  profile.UserId = kBob;
  profile.NickName = "forged";
  alice.SendRecord(cmdModifyUserInfo, profile);
  auto refused = alice.NextRecord<TUserProfile>(cmdUserInfoChanged);
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->Accepted);
  EXPECT_EQ(refused->UserId, kAlice);
  EXPECT_EQ(server.Account(kBob)->nickname, "鲍勃");
}

TEST_F(ServerTest, RequestsBeforeLoginAreIgnored) {
  RawClient c(server.Port());
  TStateChange change;
  change.State = "忙碌";
  c.SendRecord(cmdChangeState, change);
  c.SendRecord(cmdFindUsers, TFindRequest{});
  // Besides showing that neither request was answered, this shows that sending them before login
  // does not close the link.
  EXPECT_TRUE(NextIsTheNameCheckAnswer(c));
}

TEST_F(ServerTest, ProfileAndPasswordChanges) {
  RawClient bob(server.Port());
  ASSERT_TRUE(LogIn(bob, "bob", "bob123"));
  RawClient alice(server.Port());
  ASSERT_TRUE(LogIn(alice, "alice", "alice123"));
  ASSERT_TRUE(bob.NextRecord<TStateChange>(cmdChangeState));

  TUserProfile profile;
  profile.UserId = kAlice;
  profile.NickName = "新名字";
  profile.Signature = "签名";
  profile.Validation = Wire(TValidationChoice::Validation);
  alice.SendRecord(cmdModifyUserInfo, profile);
  auto changed = alice.NextRecord<TUserProfile>(cmdUserInfoChanged);
  ASSERT_TRUE(changed);
  EXPECT_TRUE(changed->Accepted);
  EXPECT_EQ(changed->UserId, kAlice);
  EXPECT_EQ(changed->NickName, "新名字");
  // A changed profile reaches two sides: alice gets the confirmation, and bob, as her contact,
  // gets a notice with the new nickname.
  auto notice = bob.NextRecord<TUserInfo>(cmdFriendNotice);
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->Kind, Wire(TFriendInfoKind::Profile));
  EXPECT_EQ(notice->NickName, "新名字");

  TPasswordChange password;
  password.UserId = kAlice;
  password.PasswordDigest = Md5HexLower("newpass");
  alice.SendRecord(cmdModifyPassword, password);
  auto done = alice.NextRecord<TPasswordChange>(cmdPasswordChanged);
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->Changed);
  EXPECT_EQ(done->UserId, kAlice);
  // The account holds the digest exactly as the client sent it, so it is compared with the digest
  // of the new password.
  EXPECT_EQ(server.Account(kAlice)->passwordMd5, Md5HexLower("newpass"));
}

TEST_F(ServerTest, ContactOperations) {
  // Alice and carol are not contacts yet, so neither login leaves a state change in the other's
  // stream, and the strict NextRecord reads below need no skipping.
  RawClient carol(server.Port());
  ASSERT_TRUE(LogIn(carol, "carol", "carol123"));
  RawClient alice(server.Port());
  ASSERT_TRUE(LogIn(alice, "alice", "alice123"));

  // Sends one operation on carol and returns its reply, which must be the very next command alice
  // receives. Remark and block flag are filled in only for the kind that sets them, so the other
  // steps send them empty.
  auto op = [&](TFriendOpKind kind, std::int32_t group = 0) {
    TFriendOperation r;
    r.Kind = Wire(kind);
    r.UserId = kAlice;
    r.OtherUserId = kCarol;
    r.GroupId = group;
    r.Block = kind == TFriendOpKind::SetRemarkAndBlock;
    r.Remark = kind == TFriendOpKind::SetRemarkAndBlock ? "老同学" : "";
    alice.SendRecord(cmdFriendOperation, r);
    return alice.NextRecord<TUserInfo>(cmdFriendReply);
  };

  auto lookedUp = op(TFriendOpKind::AskAboutUser);
  ASSERT_TRUE(lookedUp);
  EXPECT_EQ(lookedUp->Kind, Wire(TFriendInfoKind::AddedAsStranger));
  EXPECT_EQ(lookedUp->UserId, kCarol);
  EXPECT_EQ(lookedUp->GroupId, 2);
  // The field has two meanings. In this lookup it holds carol's validation choice; in the reply to
  // setting the block, further down, it holds the block flag, 1.
  EXPECT_EQ(lookedUp->BlockedOrValidation, Wire(TValidationChoice::Validation));
  EXPECT_EQ(lookedUp->State, "联机");

  auto added = op(TFriendOpKind::Add, 10);
  ASSERT_TRUE(added);
  EXPECT_EQ(added->Kind, Wire(TFriendInfoKind::Added));
  EXPECT_EQ(added->GroupId, 10);
  // Carol's first command since her login is the notice of being added, so the lookup before it
  // was not announced to her.
  auto told = carol.NextRecord<TAddFriendRequest>(cmdAddFriend);
  ASSERT_TRUE(told);
  EXPECT_EQ(told->Kind, Wire(TAddFriendKind::Added));
  EXPECT_EQ(told->RequesterId, kAlice);
  EXPECT_EQ(told->RequesterLoginName, "alice");

  auto moved = op(TFriendOpKind::Move, 1);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->Kind, Wire(TFriendInfoKind::GroupChanged));
  EXPECT_EQ(moved->GroupId, 1);

  auto blocked = op(TFriendOpKind::SetRemarkAndBlock, 1);
  ASSERT_TRUE(blocked);
  EXPECT_EQ(blocked->Kind, Wire(TFriendInfoKind::Details));
  EXPECT_EQ(blocked->BlockedOrValidation, 1);
  EXPECT_EQ(blocked->Remark, "老同学");

  auto removed = op(TFriendOpKind::Delete, 1);
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->Kind, Wire(TFriendInfoKind::Removed));
  EXPECT_EQ(removed->UserId, kCarol);
  // Bob remains, the one contact alice started with.
  EXPECT_EQ(server.Account(kAlice)->contacts.size(), 1u);
}

TEST_F(ServerTest, GroupOperationsAreEchoedWithTheGroupId) {
  RawClient alice(server.Port());
  ASSERT_TRUE(LogIn(alice, "alice", "alice123"));
  auto send = [&](TGroupOperation operation, std::int32_t id, const std::string &name) {
    TGroupItem g;
    g.Operation = Wire(operation);
    // In a group operation Position carries the sender's id, not a place in the list; it has to be
    // the user logged in on this link.
    g.Position = kAlice;
    g.GroupId = id;
    g.GroupName = name;
    alice.SendRecord(cmdGroupOperation, g);
    return alice.NextRecord<TGroupItem>(cmdGroupOperation);
  };
  auto added = send(TGroupOperation::Add, 0, "朋友");
  ASSERT_TRUE(added);
  EXPECT_EQ(added->Operation, Wire(TGroupOperation::Add));
  // The request sends id 0 and the server chooses the id. Group 10 already exists, and the new one
  // gets 11, which the rename below then uses.
  EXPECT_EQ(added->GroupId, 11);
  EXPECT_EQ(added->GroupName, "朋友");
  auto renamed = send(TGroupOperation::Rename, 11, "好朋友");
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->GroupId, 11);
  auto deleted = send(TGroupOperation::Delete, 10, "同事");
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->Operation, Wire(TGroupOperation::Delete));
  EXPECT_EQ(deleted->GroupId, 10);
  auto account = server.Account(kAlice);
  // Two groups at the start, plus one added, minus one deleted, leaves two. With group 10 gone,
  // the renamed group 11 moves up to index 1.
  ASSERT_EQ(account->groups.size(), 2u);
  EXPECT_EQ(account->groups[1].name, "好朋友");
  EXPECT_EQ(account->contacts[0].group, 1); // bob left the deleted group
}

TEST_F(ServerTest, AddFriendRequestAndAnswerReachTheOtherUser) {
  RawClient carol(server.Port());
  ASSERT_TRUE(LogIn(carol, "carol", "carol123"));
  RawClient alice(server.Port());
  ASSERT_TRUE(LogIn(alice, "alice", "alice123"));

  TAddFriendRequest request;
  request.Kind = Wire(TAddFriendKind::Request);
  request.RequesterId = kAlice;
  request.TargetId = kCarol;
  request.ValidationText = "我是爱丽丝";
  request.Validation = Wire(TValidationChoice::Validation);
  request.GroupId = 10;
  // The request carries only ids and text. The server passes it on with a different kind,
  // AsksConsent, and fills in alice's login name and nickname from her account.
  alice.SendRecord(cmdAddFriend, request);
  auto asked = carol.NextRecord<TAddFriendRequest>(cmdAddFriend);
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->Kind, Wire(TAddFriendKind::AsksConsent));
  EXPECT_EQ(asked->RequesterLoginName, "alice");
  EXPECT_EQ(asked->RequesterNickName, "爱丽丝");
  EXPECT_EQ(asked->ValidationText, "我是爱丽丝");

  // Starting from the received record keeps both ids and the group as they were, so only the kind
  // and the answer need changing. RequesterId still means alice although carol is now the sender.
  TAddFriendRequest answer = *asked;
  answer.Kind = Wire(TAddFriendKind::Answer);
  answer.Answer = kAddFriendAccepted;
  carol.SendRecord(cmdAddFriend, answer);
  auto answered = alice.NextRecord<TAddFriendRequest>(cmdAddFriend);
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->Kind, Wire(TAddFriendKind::Answer));
  EXPECT_EQ(answered->Answer, kAddFriendAccepted);
  // Acceptance adds the contact on both sides. On alice's side carol lands in group 10, the one
  // named in the original request. The server state is read only after the answer has arrived.
  EXPECT_EQ(server.Account(kAlice)->contacts.back().id, kCarol);
  EXPECT_EQ(server.Account(kAlice)->contacts.back().group, 10);
  EXPECT_EQ(server.Account(kCarol)->contacts.back().id, kAlice);
}

TEST_F(ServerTest, SearchSendsOneResultPerUserThenTheEnd) {
  RawClient bob(server.Port());
  // Bob is here only to be a second user online. Alice's arrival stays unread in his stream, which
  // does no harm because he reads nothing afterwards.
  ASSERT_TRUE(LogIn(bob, "bob", "bob123"));
  RawClient alice(server.Port());
  ASSERT_TRUE(LogIn(alice, "alice", "alice123"));

  TFindRequest byName;
  // The text is only the first part of the nickname "卡罗尔", so a partial name is enough to match.
  // Carol is not logged in, and an ordinary search still finds her.
  byName.Name = "卡罗";
  alice.SendRecord(cmdFindUsers, byName);
  auto found = alice.NextRecord<TFindResult>(cmdFindResult);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->UserId, kCarol);
  EXPECT_EQ(found->State, "断开");
  EXPECT_FALSE(found->AddWithoutValidation);
  // The end must come directly after the one result, which rules out further matches.
  EXPECT_EQ(alice.Next()->code, cmdFindEnd);

  TFindRequest online;
  online.OnlineOnly = true;
  alice.SendRecord(cmdFindUsers, online);
  auto onlineUser = alice.NextRecord<TFindResult>(cmdFindResult);
  ASSERT_TRUE(onlineUser);
  EXPECT_EQ(onlineUser->UserId, kBob); // never the searcher herself
  EXPECT_EQ(alice.Next()->code, cmdFindEnd);

  TFindRequest nobody;
  nobody.MinAge = 90;
  nobody.MaxAge = 99;
  alice.SendRecord(cmdFindUsers, nobody);
  // A search without matches still gets its end command, so a client can tell that it is finished.
  EXPECT_EQ(alice.Next()->code, cmdFindEnd);
}

TEST_F(ServerTest, KeepaliveVisitorsCompanyAndReports) {
  RawClient alice(server.Port());
  ASSERT_TRUE(LogIn(alice, "alice", "alice123"));

  alice.SendRecord(cmdKeepAlive, TIdBody{kAlice}); // nothing back
  alice.SendRecord(cmdAskWebUser, TIdBody{5001});
  // The visitor's record must be the next command, so this read would fail if the keepalive had
  // been answered.
  auto online = alice.NextRecord<TWebUserRecord>(cmdWebUserOnline);
  ASSERT_TRUE(online);
  EXPECT_EQ(online->VisitorId, 5001);
  alice.SendRecord(cmdWebUserInfo, TIdBody{5002});
  auto away = alice.NextRecord<TWebUserRecord>(cmdWebUserInfo);
  ASSERT_TRUE(away);
  EXPECT_EQ(away->PageUrl, "http://127.0.0.1/away.html");
  alice.SendRecord(cmdAskWebUser, TIdBody{9999}); // unknown: nothing
  EXPECT_TRUE(NextIsTheNameCheckAnswer(alice));

  TWebUserRecord note = *online;
  note.Name = "老客户";
  note.Notes = "下周回访";
  // A note gets no reply of its own. The company request after it does, and since packets of one
  // link are handled in order, that reply shows the note was processed before server.Visitor is
  // read.
  alice.SendRecord(cmdWebUserNote, note);
  TCompanyInfo company;
  company.UserId = kAlice;
  company.CompanyName = "新公司";
  company.Introduction = "介绍";
  alice.SendRecord(cmdCompanyInfo, company);
  auto companyReply = alice.NextRecord<TCompanyInfoReply>(cmdCompanyInfoReply);
  ASSERT_TRUE(companyReply);
  EXPECT_EQ(companyReply->Result, 0);
  EXPECT_EQ(companyReply->CompanyInfo.CompanyName, "新公司");
  EXPECT_EQ(server.Visitor(5001)->notes, "下周回访");
  EXPECT_EQ(server.Visitor(5001)->name, "老客户");

  // Filler bytes with different lengths and values, so the comparison below shows that a report is
  // kept byte for byte.
  std::vector<std::uint8_t> report(20, 7), relayed(52, 9);
  alice.Send(cmdSessionReport, report);
  alice.Send(cmdSessionReportRelayed, relayed);
  // Reports are not answered, so the test waits for the server to have received the later of the
  // two; the earlier one on the same link came before it.
  ASSERT_TRUE(server.WaitForCode(cmdSessionReportRelayed));
  auto reports = server.SessionReports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].user, kAlice);
  EXPECT_EQ(reports[0].record, report);
  EXPECT_EQ(reports[1].code, cmdSessionReportRelayed);

  // A later login carries the stored company information.
  alice.Close();
  // Makes sure the server has noticed the close, so the next login starts from a user who is
  // offline.
  ASSERT_TRUE(server.WaitForOnline(kAlice, false));
  RawClient again(server.Port());
  auto reply = LogIn(again, "alice", "alice123");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->CompanyInfo.CompanyName, "新公司");
  EXPECT_EQ(reply->CompanyInfo.Introduction, "介绍");
}

TEST_F(ServerTest, BadMarkerOrUnknownCodeClosesThatConnection) {
  RawClient ok(server.Port());
  ASSERT_TRUE(LogIn(ok, "bob", "bob123"));

  RawClient badMarker(server.Port());
  // A well-formed packet with only its first byte changed, so the marker is the sole reason for
  // closing the link.
  auto packet = BuildClientPacket(cmdKeepAlive, TIdBody{1});
  packet[0] = 'X';
  badMarker.SendRaw(packet);
  EXPECT_TRUE(badMarker.WaitClosed());

  RawClient unknown(server.Port());
  std::vector<std::uint8_t> record(4);
  unknown.SendRaw(BuildClientPacket(250, record));
  EXPECT_TRUE(unknown.WaitClosed());

  EXPECT_TRUE(NextIsTheNameCheckAnswer(ok));
  // Bob's link is the one left. The count is waited for, not read at once, because the server may
  // still be clearing away the two it closed.
  EXPECT_TRUE(server.WaitForConnections(1));
}

TEST_F(ServerTest, PacketsAreLoggedWithTheSenderOfTheirConnection) {
  RawClient alice(server.Port());
  ASSERT_TRUE(LogIn(alice, "alice", "alice123"));
  alice.SendRecord(cmdKeepAlive, TIdBody{kAlice});
  auto keepalive = server.WaitForCode(cmdKeepAlive);
  ASSERT_TRUE(keepalive);
  EXPECT_EQ(keepalive->user, kAlice);
  // The record is the id as four bytes, lowest first: 0x11 and 0x27 make 0x2711, which is 10001.
  EXPECT_EQ(keepalive->record, (std::vector<std::uint8_t>{0x11, 0x27, 0, 0}));
  auto login = server.Packets().front();
  EXPECT_EQ(login.code, cmdLogin);
  // The login packet is logged with user 0 because nobody was logged in on the link when it
  // arrived. The connection number is what ties it to the later keepalive.
  EXPECT_EQ(login.user, 0);
  EXPECT_EQ(login.connection, keepalive->connection);
}

TEST_F(ServerTest, HooksPushScriptAndSuppress) {
  RawClient alice(server.Port());
  ASSERT_TRUE(LogIn(alice, "alice", "alice123"));

  TOpenUrlBody url{"http://127.0.0.1/x"};
  EXPECT_TRUE(server.Push(kAlice, cmdOpenUrl, EncodeRecord(url)));
  auto pushed = alice.NextRecord<TOpenUrlBody>(cmdOpenUrl);
  ASSERT_TRUE(pushed);
  EXPECT_EQ(pushed->Url, "http://127.0.0.1/x");
  // Carol is not logged in, so there is no link to push to and the call reports false.
  EXPECT_FALSE(server.Push(kCarol, cmdListEnd, {}));

  server.ScriptReply(cmdCheckName, [](const ReceivedPacket &) {
    // The two bytes are two complete commands, each a bare code without a body, and the client
    // reads them one after the other.
    return ScriptedReply{{cmdFindEnd, cmdListEnd}, false};
  });
  TNameCheck check;
  check.LoginName = "x";
  alice.SendRecord(cmdCheckName, check);
  EXPECT_EQ(alice.Next()->code, cmdFindEnd);
  EXPECT_EQ(alice.Next()->code, cmdListEnd);
  // A null script removes the hook, after which the name check is answered normally again.
  server.ScriptReply(cmdCheckName, nullptr);
  EXPECT_TRUE(NextIsTheNameCheckAnswer(alice));

  server.SuppressLoginReply(true);
  RawClient bob(server.Port());
  bob.SendRecord(cmdLogin, LoginRequest("bob", "bob123"));
  EXPECT_TRUE(NextIsTheNameCheckAnswer(bob)); // the login got no answer
  // The suppressed login also leaves bob offline: the server does not log him in silently.
  EXPECT_FALSE(server.IsOnline(kBob));
}

TEST_F(ServerTest, HooksBrokenBodiesOneBytePerWriteDropAndRefuse) {
  RawClient alice(server.Port());
  ASSERT_TRUE(LogIn(alice, "alice", "alice123"));

  server.SetOneBytePerWrite(true);
  // The answer now arrives in single bytes, so this passes only if the client puts a command
  // together across many reads.
  EXPECT_TRUE(NextIsTheNameCheckAnswer(alice));
  server.SetOneBytePerWrite(false);

  // The length of 100 counts the code byte at the front, so 99 bytes of the body remain.
  auto cut = CutCommand(cmdLoginReply, TLoginReply::kSize, 100);
  EXPECT_EQ(cut.size(), 100u);
  EXPECT_EQ(cut[0], cmdLoginReply);
  auto bad = BadLengthCommand(cmdChatMessage);
  ASSERT_EQ(bad.size(), 1 + kChatMessageFixedSize);
  // Offsets count from the start of the body, so 1 is added to step over the code byte.
  EXPECT_EQ(ReadInt32(std::span<const std::uint8_t>(bad), 1 + kChatMessageLengthOffset), 2549);
  EXPECT_TRUE(server.PushRaw(kAlice, cut, true));
  EXPECT_TRUE(alice.WaitClosed());
  // The client seeing the close is not enough; this also waits until the server itself has alice
  // as offline.
  EXPECT_TRUE(server.WaitForOnline(kAlice, false));

  RawClient bob(server.Port());
  ASSERT_TRUE(LogIn(bob, "bob", "bob123"));
  EXPECT_TRUE(server.DropUser(kBob));
  EXPECT_TRUE(bob.WaitClosed());
  // Once dropped, bob has no link left, so a second drop finds nothing to do and reports false.
  EXPECT_FALSE(server.DropUser(kBob));

  ASSERT_TRUE(server.RefuseConnections(true));
  RawClient refused(server.Port());
  // While connections are refused, connecting fails at once and the client holds no valid socket.
  // Allowing them again must restore full service, which the probe on the last link checks.
  EXPECT_FALSE(refused.Connected());
  ASSERT_TRUE(server.RefuseConnections(false));
  RawClient accepted(server.Port());
  EXPECT_TRUE(accepted.Connected());
  EXPECT_TRUE(NextIsTheNameCheckAnswer(accepted));
}

} // namespace
} // namespace zarvelin::messaging
