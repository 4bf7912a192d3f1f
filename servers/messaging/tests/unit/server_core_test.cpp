// The stand-in server's state and handlers without sockets: links are
// numbers, what goes out is recorded by a sink, so the tests see the whole
// output of a command in order, see that a command sends nothing at all,
// and hold a link at moments a socket cannot (closing, its peer gone).
#include "servers/messaging/server_handlers.h"
#include "servers/messaging/server_state.h"

#include "servers/messaging/conversation_routing.h"
#include "servers/messaging/tests/record_body.h"
#include "shared/base/md5.h"
#include "shared/protocol/command_codes.h"
#include "shared/protocol/conversation_records.h"
#include "shared/protocol/file_transfer_records.h"
#include "shared/protocol/media_session_records.h"
#include "shared/protocol/packet.h"
#include "shared/protocol/session_records.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace zarvelin::messaging {
namespace {

constexpr std::int32_t kAlice = 10001;
constexpr std::int32_t kBob = 10002;
constexpr std::int32_t kVisitor = 5001; // online in the demo data

struct Sent {
  std::uint64_t link = 0;
  std::uint8_t code = 0;
  Bytes body;
};

class RecordingSink final : public LinkSink {
public:
  void Send(std::uint64_t link, Bytes bytes) override {
    ASSERT_FALSE(bytes.empty());
    sent.push_back({link, bytes[0], Bytes(bytes.begin() + 1, bytes.end())});
  }
  void Close(std::uint64_t link) override { closed.push_back(link); }
  void ToVisitorInbox(const TWebChatMessage &m) override { inbox.push_back(m); }
  bool PeerGone(std::uint64_t link) const override { return gone.count(link) != 0; }

  std::vector<Sent> Take() { return std::exchange(sent, {}); }

  std::vector<Sent> sent;
  std::vector<std::uint64_t> closed;
  std::vector<TWebChatMessage> inbox;
  std::set<std::uint64_t> gone;
};

// (link, code) of each sent command, in order.
std::vector<std::pair<std::uint64_t, std::uint8_t>> Route(const std::vector<Sent> &sent) {
  std::vector<std::pair<std::uint64_t, std::uint8_t>> out;
  for (const Sent &s : sent) {
    out.emplace_back(s.link, s.code);
  }
  return out;
}

using testing::RecordBody;

template <class R> R As(const Sent &s) {
  auto r = TryDecodeRecord<R>(std::span<const std::uint8_t>(s.body));
  EXPECT_TRUE(r.has_value()) << "code " << int(s.code);
  return r.value_or(R{});
}

Bytes MessageBody(std::int32_t sender, std::initializer_list<std::int32_t> members) {
  TChatMessage m;
  m.SendTime = "2026-12-17 08:00:00";
  m.SenderId = sender;
  m.FontName = "宋体";
  m.FontSize = 9;
  m.Members = *MakeChatMembers(members);
  EncipherChatText(m, "你好");
  return EncodeChatMessageBody(m);
}

// What a forged record could change, as text to compare before and after.
std::string Snapshot(const ServerState &state) {
  std::ostringstream out;
  for (const FixtureAccount &a : state.Data().accounts) {
    out << a.id << ' ' << a.nickname << ' ' << a.passwordMd5 << ' ' << a.company.name << " g";
    for (const FixtureGroup &g : a.groups) {
      out << ' ' << g.id << g.name;
    }
    out << " c";
    for (const FixtureContact &c : a.contacts) {
      out << ' ' << c.id << '/' << c.group << '/' << c.remark << '/' << int(c.blocked);
    }
    out << '\n';
  }
  for (const Link *l : state.LinksOf(kAlice)) {
    out << "alice " << l->state << '\n';
  }
  out << "visitor messages " << state.VisitorMessages().size() << '\n';
  return out.str();
}

class ServerCoreTest : public ::testing::Test {
protected:
  void Command(std::uint64_t link, std::uint8_t code, const Bytes &body) {
    HandleCommand(state, link, code, body, sink);
  }

  // Opens `link` and logs `name` in on it; returns the login result.
  std::uint8_t LogIn(std::uint64_t link, const std::string &name, const std::string &password,
                     const std::string &ip = "127.0.0.1") {
    if (state.FindLink(link) == nullptr) {
      state.Open(link, ip, false);
    }
    TLoginRequest r;
    r.LoginName = name;
    r.PasswordDigest = Md5HexLower(password);
    r.State = std::string(StateOnline);
    r.ClientVersion = 100;
    Command(link, cmdLogin, RecordBody(r));
    for (const Sent &s : sink.sent) {
      if (s.link == link && s.code == cmdLoginReply) {
        return As<TLoginReply>(s).Result;
      }
    }
    ADD_FAILURE() << "no login reply";
    return 0xff;
  }

  ServerState state{DemoFixture()};
  RecordingSink sink;
};

TEST_F(ServerCoreTest, LoginListsPresenceAndAMessageGoToTheRightLinksInOrder) {
  ASSERT_EQ(LogIn(1, "alice", "alice123", "10.0.0.1"), Wire(TLoginResult::Ok));
  auto sent = sink.Take();
  // The reply, the two groups, bob, the web address, the list end, the
  // room; bob is offline, so nobody hears of alice.
  using P = std::pair<std::uint64_t, std::uint8_t>;
  EXPECT_EQ(Route(sent), (std::vector<P>{{1, cmdLoginReply},
                                         {1, cmdGroupItem},
                                         {1, cmdGroupItem},
                                         {1, cmdUserItem},
                                         {1, cmdWebURLItem},
                                         {1, cmdListEnd},
                                         {1, cmdRoomItem}}));
  ASSERT_EQ(sent.size(), 7u);
  EXPECT_EQ(As<TLoginReply>(sent[0]).UserId, kAlice);
  EXPECT_EQ(As<TGroupItem>(sent[2]).Position, 1);
  EXPECT_EQ(As<TGroupItem>(sent[2]).GroupId, 10);
  const auto bobOffline = As<TUserItem>(sent[3]);
  EXPECT_EQ(bobOffline.UserId, kBob);
  EXPECT_EQ(bobOffline.State, StateOffline);
  EXPECT_EQ(bobOffline.Ip, "");
  EXPECT_EQ(bobOffline.GroupId, 10);

  ASSERT_EQ(LogIn(2, "bob", "bob123", "10.0.0.2"), Wire(TLoginResult::Ok));
  sent = sink.Take();
  // Bob's lists on his link, then his state to alice's, last.
  EXPECT_EQ(Route(sent), (std::vector<P>{{2, cmdLoginReply},
                                         {2, cmdGroupItem},
                                         {2, cmdUserItem},
                                         {2, cmdListEnd},
                                         {1, cmdChangeState}}));
  ASSERT_EQ(sent.size(), 5u);
  const auto aliceOnline = As<TUserItem>(sent[2]);
  EXPECT_EQ(aliceOnline.State, StateOnline);
  EXPECT_EQ(aliceOnline.Ip, "10.0.0.1");
  const auto bobState = As<TStateChange>(sent[4]);
  EXPECT_EQ(bobState.UserId, kBob);
  EXPECT_EQ(bobState.State, StateOnline);
  EXPECT_EQ(bobState.Ip, "10.0.0.2");

  // A message to the pair reaches bob's link as the very bytes sent, and
  // nothing comes back to alice.
  const Bytes message = MessageBody(kAlice, {kAlice, kBob});
  Command(1, cmdChatMessage, message);
  sent = sink.Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].link, 2u);
  EXPECT_EQ(sent[0].code, cmdChatMessage);
  EXPECT_EQ(sent[0].body, message);
  EXPECT_TRUE(sink.closed.empty());
}

// Every record below names bob as its sender but comes in on alice's link:
// it is dropped whole, with no answer, no delivery and no change, the
// moment it is handled.
TEST_F(ServerCoreTest, ARecordNamingAnotherSenderSendsAndChangesNothing) {
  ASSERT_EQ(LogIn(1, "alice", "alice123"), Wire(TLoginResult::Ok));
  ASSERT_EQ(LogIn(2, "bob", "bob123"), Wire(TLoginResult::Ok));
  sink.Take();

  TChatNotice notice;
  notice.SenderId = kBob;
  notice.ReceiverId = kAlice;
  notice.Kind = kChatNoticeTyping;
  notice.Members = *MakeChatMembers({kAlice, kBob});
  TGroupChatChange change;
  change.UserId = kBob;
  change.OldMembers = *MakeChatMembers({kAlice, kBob});
  change.NewMembers = *MakeChatMembers({kAlice, kBob, 10003});
  TWebChatMessage toVisitor;
  toVisitor.SenderId = kBob;
  toVisitor.ReceiverId = kVisitor;
  SetWebChatText(toVisitor, "hi");
  TStateChange state10;
  state10.UserId = kBob;
  state10.State = "离开";
  TFriendOperation remove;
  remove.Kind = Wire(TFriendOpKind::Delete);
  remove.UserId = kBob;
  remove.OtherUserId = kAlice;
  TGroupItem group;
  group.Operation = Wire(TGroupOperation::Add);
  group.Position = kBob;
  group.GroupName = "forged";
  TAddFriendRequest ask;
  ask.Kind = Wire(TAddFriendKind::Request);
  ask.RequesterId = kBob;
  ask.TargetId = kAlice;
  TCompanyInfo company;
  company.UserId = kBob;
  company.CompanyName = "forged";
  TFileOffer offer;
  offer.ReceiverId = kAlice;
  offer.SenderId = kBob;
  TSessionControl cancel{kAlice, kBob};

  const std::vector<std::pair<std::uint8_t, Bytes>> forged = {
      {cmdChatMessage, MessageBody(kBob, {kAlice, kBob})},
      {cmdChatNotice, RecordBody(notice)},
      {cmdGroupChat, RecordBody(change)},
      {cmdWebChatMessage, RecordBody(toVisitor)},
      {cmdChangeState, RecordBody(state10)},
      {cmdFriendOperation, RecordBody(remove)},
      {cmdGroupOperation, RecordBody(group)},
      {cmdAddFriend, RecordBody(ask)},
      {cmdCompanyInfo, RecordBody(company)},
      {cmdFileOffer, RecordBody(offer)},
      {cmdAudioCancel, RecordBody(cancel)},
  };
  const std::string before = Snapshot(state);
  for (const auto &[code, body] : forged) {
    SCOPED_TRACE(int(code));
    Command(1, code, body);
    EXPECT_TRUE(sink.Take().empty());
    EXPECT_EQ(Snapshot(state), before);
  }
  EXPECT_TRUE(sink.inbox.empty());
  EXPECT_TRUE(sink.closed.empty());

  // Profile and password changes are answered, refused, and change nothing.
  TUserProfile profile;
  profile.UserId = kBob;
  profile.NickName = "forged";
  Command(1, cmdModifyUserInfo, RecordBody(profile));
  TPasswordChange password;
  password.UserId = kBob;
  password.PasswordDigest = Md5HexLower("forged");
  Command(1, cmdModifyPassword, RecordBody(password));
  auto sent = sink.Take();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].link, 1u);
  EXPECT_EQ(sent[0].code, cmdUserInfoChanged);
  EXPECT_FALSE(As<TUserProfile>(sent[0]).Accepted);
  EXPECT_EQ(As<TUserProfile>(sent[0]).UserId, kAlice);
  EXPECT_EQ(sent[1].link, 1u);
  EXPECT_EQ(sent[1].code, cmdPasswordChanged);
  EXPECT_FALSE(As<TPasswordChange>(sent[1]).Changed);
  EXPECT_EQ(Snapshot(state), before);
}

// A link that is being closed is no longer reached, though its reader has
// not ended yet; the user is announced offline once his last link is gone.
TEST_F(ServerCoreTest, AClosingLinkIsNotReachedAndTheLastOneGoneAnnouncesOffline) {
  ASSERT_EQ(LogIn(1, "alice", "alice123"), Wire(TLoginResult::Ok));
  ASSERT_EQ(LogIn(2, "bob", "bob123"), Wire(TLoginResult::Ok));
  state.Open(3, "127.0.0.1", false);
  state.FindLink(3)->user = kBob; // a second link of bob's
  state.FindLink(3)->state = std::string(StateOnline);
  sink.Take();

  // One of bob's links closes: the message reaches the other, and alice
  // hears nothing about bob's state.
  state.MarkClosing(2);
  const Bytes message = MessageBody(kAlice, {kAlice, kBob});
  Command(1, cmdChatMessage, message);
  HandleLinkClosed(state, 2, sink);
  EXPECT_EQ(Route(sink.Take()),
            (std::vector<std::pair<std::uint64_t, std::uint8_t>>{{3, cmdChatMessage}}));
  EXPECT_TRUE(state.Online(kBob));
  EXPECT_EQ(state.LinkCount(), 2u);

  // The last one closes: nothing reaches bob, the message comes back to
  // alice naming him, and when the link is gone alice learns he left.
  state.MarkClosing(3);
  EXPECT_FALSE(state.Online(kBob));
  EXPECT_EQ(state.StateText(kBob), StateOffline);
  Command(1, cmdChatMessage, message);
  auto sent = sink.Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].link, 1u);
  EXPECT_EQ(sent[0].body, UndeliveredChatMessage(message, kBob));
  HandleLinkClosed(state, 3, sink);
  sent = sink.Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].link, 1u);
  ASSERT_EQ(sent[0].code, cmdChangeState);
  EXPECT_EQ(As<TStateChange>(sent[0]).UserId, kBob);
  EXPECT_EQ(As<TStateChange>(sent[0]).State, StateOffline);
  EXPECT_EQ(state.FindLink(3), nullptr);
  EXPECT_EQ(state.LinkCount(), 1u);
}

// A login while the account is on another link is refused (9), unless that
// link's peer has already gone unnoticed.
TEST_F(ServerCoreTest, ALoginElsewhereCountsOnlyWhileItsPeerIsThere) {
  ASSERT_EQ(LogIn(1, "alice", "alice123"), Wire(TLoginResult::Ok));
  sink.Take();
  EXPECT_EQ(LogIn(2, "alice", "alice123"), Wire(TLoginResult::AlreadyOnline));
  EXPECT_EQ(state.FindLink(2)->user, 0);
  sink.Take();
  sink.gone.insert(1);
  EXPECT_EQ(LogIn(2, "alice", "alice123"), Wire(TLoginResult::Ok));
  EXPECT_EQ(state.FindLink(2)->user, kAlice);
}

TEST_F(ServerCoreTest, NothingButLoginNameCheckAndRegistrationBeforeALogin) {
  state.Open(1, "127.0.0.1", false);
  TNameCheck check;
  check.LoginName = "alice";
  Command(1, cmdCheckName, RecordBody(check));
  Command(1, cmdChatMessage, MessageBody(kAlice, {kAlice, kBob}));
  TFindRequest find;
  Command(1, cmdFindUsers, RecordBody(find));
  auto sent = sink.Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].code, cmdCheckNameReply);
  EXPECT_TRUE(As<TNameCheck>(sent[0]).Taken);
  // A link the state does not know sends nothing.
  Command(99, cmdCheckName, RecordBody(check));
  EXPECT_TRUE(sink.sent.empty());
}

// Every record that shows a user to himself or to a contact carries all of
// his profile texts; a contact's records add where and how he is online.
TEST_F(ServerCoreTest, EveryRecordThatShowsAUserCarriesHisWholeProfile) {
  FixtureAccount *bob = state.FindAccount(kBob);
  ASSERT_NE(bob, nullptr);
  bob->nickname = "鲍勃";
  bob->picture = "17";
  bob->level = 3;
  bob->sex = "男";
  bob->signature = "signature";
  bob->province = "江苏";
  bob->city = "南京";
  bob->email = "bob@example.com";
  bob->telephone = "010-1234";
  bob->mobile = "13900000000";
  bob->registerTime = "2026-01-02";
  // What a record shows beyond the profile texts bob's account has.
  struct Shown {
    const char *where;
    std::string signature;
    std::string registerTime;
    std::string ip; // where the record has one
  };
  const auto expectShown = [](const auto &record, const Shown &want) {
    SCOPED_TRACE(want.where);
    EXPECT_EQ(record.NickName, "鲍勃");
    EXPECT_EQ(record.Picture, "17");
    EXPECT_EQ(record.Level, 3);
    EXPECT_EQ(record.Sex, "男");
    EXPECT_EQ(record.Signature, want.signature);
    EXPECT_EQ(record.Province, "江苏");
    EXPECT_EQ(record.City, "南京");
    EXPECT_EQ(record.Email, "bob@example.com");
    EXPECT_EQ(record.Telephone, "010-1234");
    EXPECT_EQ(record.Mobile, "13900000000");
    EXPECT_EQ(record.RegisterTime, want.registerTime);
    EXPECT_EQ(record.State, StateOnline);
    if constexpr (requires { record.Ip; }) {
      EXPECT_EQ(record.Ip, want.ip);
    }
  };
  const auto only = [&](std::uint64_t link, std::uint8_t code) {
    std::vector<Sent> found;
    for (Sent &s : sink.Take()) {
      if (s.link == link && s.code == code) {
        found.push_back(std::move(s));
      }
    }
    EXPECT_EQ(found.size(), 1u) << "code " << int(code);
    return found.empty() ? Sent{} : found.front();
  };

  ASSERT_EQ(LogIn(2, "bob", "bob123", "10.0.0.2"), Wire(TLoginResult::Ok));
  expectShown(As<TLoginReply>(only(2, cmdLoginReply)),
              {"login reply", "signature", "2026-01-02", ""});

  ASSERT_EQ(LogIn(1, "alice", "alice123", "10.0.0.1"), Wire(TLoginResult::Ok));
  expectShown(As<TUserItem>(only(1, cmdUserItem)),
              {"contact list item", "signature", "2026-01-02", "10.0.0.2"});

  TFriendOperation ask;
  ask.Kind = Wire(TFriendOpKind::AskAboutUser);
  ask.UserId = kAlice;
  ask.OtherUserId = kBob;
  Command(1, cmdFriendOperation, RecordBody(ask));
  expectShown(As<TUserInfo>(only(1, cmdFriendReply)),
              {"friend reply", "signature", "2026-01-02", "10.0.0.2"});

  // Bob changes his signature alone; alice hears all of his profile (the
  // notice names no register time nor address).
  TUserProfile change;
  change.UserId = kBob;
  change.NickName = bob->nickname;
  change.Picture = bob->picture;
  change.Sex = bob->sex;
  change.Signature = "new signature";
  change.Province = bob->province;
  change.City = bob->city;
  change.Email = bob->email;
  change.Telephone = bob->telephone;
  change.Mobile = bob->mobile;
  Command(2, cmdModifyUserInfo, RecordBody(change));
  const auto notice = As<TUserInfo>(only(1, cmdFriendNotice));
  EXPECT_EQ(notice.UserId, kBob);
  expectShown(notice, {"friend notice", "new signature", "", ""});
}

} // namespace
} // namespace zarvelin::messaging
