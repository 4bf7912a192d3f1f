// Who may ask the stand-in what: nothing before a login that proves the
// hash for the connection's challenge, then only the user's own data and
// his staff's; and the bounds that keep one peer from taking the server.
#include "app_server_test_util.h"
#include "shared/appserver/app_server_api.h"

#include <chrono>
#include <functional>
#include <thread>

namespace zarvelin::appserver {
namespace {

using test::ErrorText;
using test::RawClient;

constexpr std::int32_t kAliceId = 10001;
constexpr std::int32_t kBobId = 10002;

// Wraps a value as an argument that is not marked as by reference.
Arg In(Value v) {
  return {std::move(v), false};
}

std::string Call(const std::string &method, std::vector<Arg> args) {
  return EncodeRequest(CallRequest{method, std::move(args)});
}

std::string Open(const std::string &provider, std::vector<Param> params = {}) {
  return EncodeRequest(OpenRequest{provider, std::move(params)});
}

// Requests that name alice's data (alice: 10001, her answer 1, her visitor
// 5001, her base 9), each with the name it is refused by.
struct Named {
  const char *name;
  std::string json;
};
// The arguments have the right number and types and name data that exists, so a refusal can only
// come from who is asking. The same list serves a connection without a login and one logged in as
// bob.
std::vector<Named> AliceRequests() {
  const Value alice = Value::Integer(kAliceId);
  const Value hex = Value::String("C4E3");
  return {
      {"OpenMessageAdo", Call("OpenMessageAdo", {In(Value::Integer(20)), In(Value::Integer(1)),
                                                 In(Value::String("alice")), In(Value::String("")),
                                                 In(Value::Integer(1)), In(Value::String(""))})},
      {"GetWebUser",
       Call("GetWebUser", {In(alice), In(Value::Integer(1)), In(Value::Integer(10))})},
      {"AppendAnswer", Call("AppendAnswer", {In(alice), In(hex), In(hex)})},
      {"EditAnswer", Call("EditAnswer", {In(Value::Integer(1)), In(alice), In(hex), In(hex)})},
      {"DeleteAnswer", Call("DeleteAnswer", {In(Value::Integer(1))})},
      {"AddWebBaseUserList",
       Call("AddWebBaseUserList", {In(Value::Integer(9)), In(Value::String("carol")), In(alice)})},
      {"DeleteWebBaseUserList",
       Call("DeleteWebBaseUserList", {In(Value::Integer(9)), In(Value::String("bob")), In(alice)})},
      {"answerDataSetProvider", Open("answerDataSetProvider", {{"TempUserID", alice}})},
      {"UserInfoDataSetProvider",
       Open("UserInfoDataSetProvider", {{"TempManageID", alice}, {"BaseManageID", alice}})},
      {"BaseUserListDataSetProvider",
       Open("BaseUserListDataSetProvider", {{"TempManageID", alice}})},
      {"FriendUserDataSetProvider", Open("FriendUserDataSetProvider", {{"TempkkkID", alice}})},
      {"WebTimerDataSetProvider",
       Open("WebTimerDataSetProvider", {{"TempWebUserID", Value::Integer(5001)}})},
  };
}

std::size_t AnswersOf(const ApplicationServer &server, std::int32_t user) {
  // Held in a local so that begin and end come from the same container.
  const auto answers = server.Data().answers;
  return static_cast<std::size_t>(std::count_if(
      answers.begin(), answers.end(), [user](const AppAnswer &a) { return a.user == user; }));
}

// Collects the staff lists in the order of the bases. Comparing the nested vectors catches a
// person added, removed or moved in whichever base it happens.
std::vector<std::vector<std::int32_t>> Staff(const AppFixture &data) {
  std::vector<std::vector<std::int32_t>> staff;
  for (const AppBase &b : data.bases) {
    staff.push_back(b.staff);
  }
  return staff;
}
std::vector<std::vector<std::int32_t>> Staff(const ApplicationServer &server) {
  return Staff(server.Data());
}

// Polls `done` for up to 30 s: a fault when it never holds, not a timing.
bool WaitUntil(const std::function<bool()> &done) {
  // 3000 rounds with a pause of 10 ms make the 30 s. A condition that already holds returns
  // without a pause.
  for (int i = 0; i < 3000; ++i) {
    if (done()) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

class AppServerTrust : public ::testing::Test {
protected:
  void SetUp() override {
    server = test::StartDemoServer();
    ASSERT_NE(server, nullptr);
  }
  std::unique_ptr<ApplicationServer> server;
};

TEST_F(AppServerTrust, BeforeALoginOnlyTheLoginIsServed) {
  RawClient raw(server->Port());
  ASSERT_TRUE(raw.Connect());
  std::vector<Named> requests = AliceRequests();
  // These two take no parameters and so name nobody's data, which is why AliceRequests leaves them
  // out. They still need a login.
  requests.push_back({"MessageDataSetProvider", Open("MessageDataSetProvider")});
  requests.push_back({"WebUserDataSetProvider", Open("WebUserDataSetProvider")});
  // A failed login leaves the connection as unlogged as before.
  ASSERT_TRUE(raw.Exchange(test::LoginJson("alice", LoginProof("0000", raw.challenge))));
  for (const Named &r : requests) {
    // The whole text is compared, so each request must be refused for the missing login and under
    // its own name.
    EXPECT_EQ(ErrorText(raw.Exchange(r.json)), std::string("login first: ") + r.name + " refused");
  }
  // The list includes an append, a delete and staff changes. Unchanged counts show that they were
  // refused before they touched the data.
  EXPECT_EQ(AnswersOf(*server, kAliceId), 3u);
  EXPECT_EQ(Staff(*server), Staff(DemoAppFixture()));
}

TEST_F(AppServerTrust, BobCannotNameAlicesDataButAliceMayNameHerStaff) {
  RawClient bob(server->Port());
  ASSERT_EQ(bob.LogIn("bob", test::kBobHash), 1u);
  for (const Named &r : AliceRequests()) {
    const std::string error = ErrorText(bob.Exchange(r.json));
    // rfind with position 0 looks only at the start of the text, so this checks a prefix and
    // leaves the rest of the message free.
    EXPECT_EQ(error.rfind("not allowed: " + std::string(r.name), 0), 0u) << error;
  }
  EXPECT_EQ(AnswersOf(*server, kAliceId), 3u);
  EXPECT_EQ(Staff(*server), Staff(DemoAppFixture()));
  // His own data he reads.
  auto own = bob.Exchange(Open("answerDataSetProvider", {{"TempUserID", Value::Integer(kBobId)}}));
  ASSERT_TRUE(own && std::holds_alternative<OpenAnswer>(*own)) << ErrorText(own);
  EXPECT_EQ(std::get<OpenAnswer>(*own).rows.size(), 1u);

  // Alice manages bob: his data is hers to see and change.
  RawClient alice(server->Port());
  ASSERT_EQ(alice.LogIn("alice", test::kAliceHash), 1u);
  auto staff =
      alice.Exchange(Open("answerDataSetProvider", {{"TempUserID", Value::Integer(kBobId)}}));
  ASSERT_TRUE(staff && std::holds_alternative<OpenAnswer>(*staff)) << ErrorText(staff);
  EXPECT_EQ(std::get<OpenAnswer>(*staff).rows.size(), 1u);
  // Answer 4 is bob's. The result 1 shows that managing him covers deleting and not just reading.
  auto deleted = alice.Exchange(Call("DeleteAnswer", {In(Value::Integer(4))}));
  ASSERT_TRUE(deleted && std::holds_alternative<CallAnswer>(*deleted)) << ErrorText(deleted);
  EXPECT_EQ(std::get<CallAnswer>(*deleted).result, 1);
  // Carol is nobody's staff: not even alice names her.
  EXPECT_EQ(ErrorText(alice.Exchange(
                          Open("answerDataSetProvider", {{"TempUserID", Value::Integer(10003)}})))
                .rfind("not allowed", 0),
            0u);
}

TEST_F(AppServerTrust, ALoginProvesTheHashForItsOwnConnectionOnly) {
  RawClient first(server->Port());
  ASSERT_TRUE(first.Connect());
  RawClient second(server->Port());
  ASSERT_TRUE(second.Connect());
  ASSERT_TRUE(IsLoginChallenge(first.challenge)) << first.challenge;
  // Each connection gets its own challenge. With equal ones, the replay below would succeed.
  EXPECT_NE(first.challenge, second.challenge);

  // What a listener saw on the first connection, replayed on the second.
  const std::string seen = LoginProof(test::kAliceHash, first.challenge);
  auto a = first.Exchange(test::LoginJson("alice", seen));
  ASSERT_TRUE(a && std::holds_alternative<OpenAnswer>(*a)) << ErrorText(a);
  EXPECT_EQ(std::get<OpenAnswer>(*a).rows.size(), 1u);
  a = second.Exchange(test::LoginJson("alice", seen));
  ASSERT_TRUE(a && std::holds_alternative<OpenAnswer>(*a)) << ErrorText(a);
  // The replayed proof has the right form but belongs to the other challenge, so it fails like a
  // wrong password: an answer without rows, not an error.
  EXPECT_TRUE(std::get<OpenAnswer>(*a).rows.empty());
  EXPECT_EQ(ErrorText(second.Exchange(Call("DeleteAnswer", {In(Value::Integer(1))}))),
            "login first: DeleteAnswer refused");

  // The hash itself, in either case, is refused outright.
  for (const std::string &plain : {std::string(test::kAliceHash), std::string("hmac-sha256:")}) {
    SCOPED_TRACE(plain);
    a = second.Exchange(test::LoginJson("alice", plain));
    ASSERT_TRUE(a.has_value());
    // Either an error or an answer without rows will do here; what must not come is a row.
    if (const auto *rows = std::get_if<OpenAnswer>(&*a)) {
      EXPECT_TRUE(rows->rows.empty());
    }
  }
  // The full hash of the right user is refused with an error that names the parameter, not with an
  // empty answer as for a wrong proof.
  EXPECT_NE(
      ErrorText(second.Exchange(test::LoginJson("alice", test::kAliceHash))).find("parLoginPass"),
      std::string::npos);
  EXPECT_EQ(AnswersOf(*server, kAliceId), 3u);
}

TEST_F(AppServerTrust, AFailedLoginEndsTheEarlierOne) {
  RawClient raw(server->Port());
  ASSERT_EQ(raw.LogIn("alice", test::kAliceHash), 1u);
  // The proof is well formed and fits this connection's challenge, but it is made from alice's
  // hash and so is wrong for bob.
  auto a = raw.Exchange(test::LoginJson("bob", LoginProof(test::kAliceHash, raw.challenge)));
  ASSERT_TRUE(a && std::holds_alternative<OpenAnswer>(*a)) << ErrorText(a);
  EXPECT_TRUE(std::get<OpenAnswer>(*a).rows.empty());
  // Answer 1 is alice's own, so the call would go through if her earlier login still counted.
  EXPECT_EQ(ErrorText(raw.Exchange(Call("DeleteAnswer", {In(Value::Integer(1))}))),
            "login first: DeleteAnswer refused");
}

TEST_F(AppServerTrust, AtMost32ConnectionsAreServed) {
  // Keeps the clients alive, since destroying one closes its connection and frees its place.
  std::vector<std::unique_ptr<RawClient>> clients;
  for (std::size_t i = 0; i < kMaxAppConnections; ++i) {
    clients.push_back(std::make_unique<RawClient>(server->Port()));
    ASSERT_TRUE(clients.back()->Connect()) << i;
  }
  RawClient extra(server->Port());
  // The connect itself succeeds at the TCP level, so the client only learns that it was turned
  // away when the server closes the connection.
  ASSERT_TRUE(extra.Valid());
  EXPECT_TRUE(extra.ClosedByPeer());
  EXPECT_EQ(server->ConnectionCount(), kMaxAppConnections);

  // One gone, a new one is served once its thread is through.
  clients.front().reset();
  // The server notices the close in its own time, so the count has to be polled. Opening the next
  // client at once could still find the server full.
  ASSERT_TRUE(WaitUntil([&] { return server->ConnectionCount() < kMaxAppConnections; }));
  RawClient later(server->Port());
  EXPECT_TRUE(later.Connect());
}

TEST_F(AppServerTrust, ARequestOver64KiBIsRefusedAndTheConnectionCloses) {
  // A connect padded to exactly 64 KiB is still served.
  std::string json = test::ConnectJson();
  // Spaces before the closing brace are plain JSON whitespace. They change the size but not the
  // meaning, so a request of n bytes gets 65536 - n of them.
  json.insert(json.size() - 1, std::string(kMaxAppRequestBytes - json.size(), ' '));
  ASSERT_EQ(json.size(), kMaxAppRequestBytes);
  RawClient raw(server->Port());
  auto a = raw.Exchange(json);
  ASSERT_TRUE(a && std::holds_alternative<OkAnswer>(*a)) << ErrorText(a);

  // 65 * 1024 is 66560 bytes, above the limit of 65536. The content doesn't matter, because the
  // length alone is refused.
  const std::string big(65 * 1024, ' ');
  ASSERT_TRUE(raw.Send(big));
  const auto body = raw.Read();
  ASSERT_TRUE(body.has_value());
  const Answer refused = DecodeAnswer(*body);
  ASSERT_TRUE(std::holds_alternative<ErrorAnswer>(refused));
  // The error has to state the limit in bytes.
  EXPECT_NE(std::get<ErrorAnswer>(refused).error.find("65536"), std::string::npos);
  EXPECT_TRUE(raw.ClosedByPeer());
}

TEST_F(AppServerTrust, TheLogKeepsTheNewest10000) {
  // Handle is called directly with a state of its own, which spares more than ten thousand round
  // trips over a socket.
  AppConnectionState state;
  ASSERT_TRUE(std::holds_alternative<OkAnswer>(
      server->Handle(state, ConnectRequest{kAppServerName, kAppServerGuid})));
  for (std::int32_t i = 0; i < 10005; ++i) {
    // This state has connected but never logged in, so the calls are refused. They are logged all
    // the same, because the log records requests as they arrive.
    server->Handle(state, CallRequest{"DeleteAnswer", {In(Value::Integer(1000 + i))}});
  }
  const auto log = server->Log();
  ASSERT_EQ(log.size(), kMaxAppLogEntries);
  // 10005 calls with ids 1000 to 11004 overfill the log by five, so 1000 to 1004 are gone and 1005
  // is the oldest left.
  EXPECT_EQ(log.front().values, std::vector<Value>{Value::Integer(1005)});
  EXPECT_EQ(log.back().values, std::vector<Value>{Value::Integer(11004)});
}

// A peer that gives no challenge (an old or a false server) gets no login:
// the hash is never sent in its place.
TEST(AppServerLoginClient, APeerWithoutAChallengeGetsNoLogin) {
  std::uint16_t port = 0;
  std::string error;
  UniqueFd listener = messaging::ListenLoopback(0, &port, &error);
  ASSERT_TRUE(listener.Valid()) << error;
  std::string received;
  // `received` is shared by reference without a lock, so the test may read it only after the join.
  std::thread peer([fd = listener.Get(), &received] {
    WakeEvent stop;
    UniqueFd s = messaging::AcceptOrStop(fd, stop);
    // A plain ok accepts the connect but carries no challenge, so the client has nothing to
    // compute a proof from.
    const std::string ok = EncodeFrame(R"({"ok":true})");
    char buffer[4096];
    // The first read takes in the connect request and stays out of `received`, which is to hold
    // only what the client sends after the answer.
    long n = messaging::ReadSome(s.Get(), buffer, sizeof buffer, stop);
    if (n <= 0) {
      return;
    }
    SendAll(s.Get(), ok.data(), ok.size(), kNoIoDeadline);
    // Whatever follows, until the client closes.
    while ((n = messaging::ReadSome(s.Get(), buffer, sizeof buffer, stop)) > 0) {
      received.append(buffer, static_cast<std::size_t>(n));
    }
  });
  {
    // The block ends the client's life before the join. Its closed connection is what ends the
    // peer's read loop; with the client still open, the join could wait forever.
    TAppServerConnection c("127.0.0.1", port);
    // No early return: the peer thread is joined below.
    if (const auto e =
            test::ErrorOf([&] { AppServerApi(c).LoginDataSet("alice", test::kAliceHash); })) {
      EXPECT_EQ(e->GetKind(), AppServerError::Kind::Protocol) << e->what();
    }
    EXPECT_FALSE(c.Connected());
    // A failed login must not leave the client believing that it has a session.
    EXPECT_FALSE(c.LoggedIn());
  }
  peer.join();
  // After the answer without a challenge nothing more was sent, neither the hash nor a proof.
  EXPECT_EQ(received, "");
}

} // namespace
} // namespace zarvelin::appserver
