// The client connection's failures against the stand-in and a silent peer.
#include "app_server_test_util.h"
#include "shared/appserver/app_server_api.h"

namespace zarvelin::appserver {
namespace {

TEST(AppServerConnection, ARefusedPortIsAConnectError) {
  // The port is declared outside the inner block because its number has to outlive the listener
  // that reserved it.
  std::uint16_t port = 0;
  {
    // A port that was free a moment ago and has no listener now.
    std::string error;
    // Asking for port 0 lets the system pick a free one, which comes back through `port`.
    UniqueFd listener = messaging::ListenLoopback(0, &port, &error);
    ASSERT_TRUE(listener.Valid()) << error;
  }
  TAppServerConnection c("127.0.0.1", port, {std::chrono::milliseconds(2000), {}});
  // The constructor stands outside ErrorOf, so the connect has to be put off until this first
  // request, whose error is the one caught.
  const auto e = test::ErrorOf([&] { AppServerApi(c).DeleteAnswer(1); });
  ASSERT_TRUE(e);
  EXPECT_EQ(e->GetKind(), AppServerError::Kind::Connect) << e->what();
  EXPECT_NE(std::string(e->what()).find(std::to_string(port)), std::string::npos) << e->what();
  EXPECT_FALSE(c.Connected());
}

TEST(AppServerConnection, APeerThatNeverAnswersTimesOut) {
  // Listening without accepting: the connect succeeds, no answer comes.
  std::uint16_t port = 0;
  std::string error;
  UniqueFd listener = messaging::ListenLoopback(0, &port, &error);
  ASSERT_TRUE(listener.Valid()) << error;
  // Here the second limit matters: the connect succeeds at once, and 100 ms ends the wait for an
  // answer that never comes.
  TAppServerConnection c("127.0.0.1", port,
                         {std::chrono::milliseconds(2000), std::chrono::milliseconds(100)});
  const auto e = test::ErrorOf([&] { AppServerApi(c).AnswerDataSet(1); });
  ASSERT_TRUE(e);
  EXPECT_EQ(e->GetKind(), AppServerError::Kind::Timeout) << e->what();
  // Answers carry no number that ties them to a request, so a late one would be read as the reply
  // to the next call. The link must therefore be gone after a timeout.
  EXPECT_FALSE(c.Connected());
}

TEST(AppServerConnection, ADropMidAnswerThrowsAndTheNextCallReconnects) {
  auto server = test::StartDemoServer();
  ASSERT_NE(server, nullptr);
  TAppServerConnection c("127.0.0.1", server->Port());
  AppServerApi api(c);
  test::LogIn(c, "alice", test::kAliceHash);
  ASSERT_EQ(api.AnswerDataSet(10001).size(), 3u);
  // Armed only after one good read, so the same call is seen to work first and then to be cut off.
  server->DropMidAnswer("answerDataSetProvider");
  const auto e = test::ErrorOf([&] { api.AnswerDataSet(10001); });
  ASSERT_TRUE(e);
  // A link lost halfway through an answer has the same kind as a refused port, not Timeout or
  // Protocol.
  EXPECT_EQ(e->GetKind(), AppServerError::Kind::Connect) << e->what();
  EXPECT_FALSE(c.Connected());
  // The new connection is logged in again before the request.
  server->ClearLog();
  // The drop is spent on one answer: nothing disarms it here, yet the repeat gets its 3 rows.
  EXPECT_EQ(api.AnswerDataSet(10001).size(), 3u);
  EXPECT_TRUE(c.Connected());
  const auto log = server->Log();
  // The test calls LogIn only once, so the login entry proves that the client kept the credentials
  // and sent them again by itself.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].name, "LoginDataSetProvider");
  EXPECT_EQ(log[1].name, "answerDataSetProvider");
}

TEST(AppServerConnection, AServerErrorArrivesWithItsTextAndTheLinkIsRenewed) {
  auto server = test::StartDemoServer();
  ASSERT_NE(server, nullptr);
  TAppServerConnection c("127.0.0.1", server->Port());
  AppServerApi api(c);
  test::LogIn(c, "alice", test::kAliceHash);
  server->ForceError("DeleteAnswer", "boom");
  const auto e = test::ErrorOf([&] { api.DeleteAnswer(1); });
  ASSERT_TRUE(e);
  EXPECT_EQ(e->GetKind(), AppServerError::Kind::Server);
  EXPECT_EQ(std::string(e->what()), "boom");
  // The link is given up even though the error answer arrived whole, so the next call has to start
  // with a new login.
  EXPECT_FALSE(c.Connected());
  server->ClearForcedErrors();
  // The forced error took the place of the delete, so answer 1 was still there. A delete that
  // finds nothing returns 0.
  EXPECT_EQ(api.DeleteAnswer(1), 1);
  // Both calls arrived (connects are not logged), on two connections, each
  // logged in first.
  std::vector<std::string> names;
  for (const LoggedRequest &r : server->Log()) {
    names.push_back(r.name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"LoginDataSetProvider", "DeleteAnswer",
                                             "LoginDataSetProvider", "DeleteAnswer"}));
}

TEST(AppServerConnection, ARequestWeMustNotSendIsRefusedBeforeItLeaves) {
  auto server = test::StartDemoServer();
  ASSERT_NE(server, nullptr);
  TAppServerConnection c("127.0.0.1", server->Port());
  test::LogIn(c, "alice", test::kAliceHash);
  ASSERT_EQ(AppServerApi(c).AnswerDataSet(10001).size(), 3u);
  const auto e = test::ErrorOf([&] { c.Open("answer.Provider", {}); });
  ASSERT_TRUE(e);
  EXPECT_EQ(e->GetKind(), AppServerError::Kind::Protocol) << e->what();
  // The login and the first read are the only entries, so the refusal came from the client and the
  // bad name never reached the server.
  EXPECT_EQ(server->Log().size(), 2u);
  EXPECT_EQ(AppServerApi(c).AnswerDataSet(10001).size(), 3u);
}

TEST(AppServerConnection, ABadAnswerIsAProtocolError) {
  // A peer of our own that answers every request with rows of the wrong shape.
  std::uint16_t port = 0;
  std::string error;
  UniqueFd listener = messaging::ListenLoopback(0, &port, &error);
  ASSERT_TRUE(listener.Valid()) << error;
  // The thread borrows the descriptor number while `listener` keeps ownership, so the listener has
  // to stay alive until the join.
  std::thread peer([fd = listener.Get()] {
    // Nothing signals this event, so the peer's reads end only with data or a closed connection.
    WakeEvent stop;
    UniqueFd s = messaging::AcceptOrStop(fd, stop);
    // The first answer satisfies the connect. The second declares ID as an integer but puts the
    // text "x" in the row, so it is valid JSON that fails only when the row is checked against its
    // fields.
    const std::string answers[] = {
        EncodeFrame(R"({"ok":true})"),
        EncodeFrame(R"({"ok":true,"fields":[{"name":"ID","type":"integer"}],"rows":[["x"]]})")};
    char buffer[4096];
    for (const std::string &a : answers) {
      // One successful read counts as one request and its bytes are not looked at. The client
      // waits for each answer before it sends more, so the two sides stay in step.
      if (messaging::ReadSome(s.Get(), buffer, sizeof buffer, stop) <= 0) {
        return;
      }
      SendAll(s.Get(), a.data(), a.size(), kNoIoDeadline);
    }
  });
  TAppServerConnection c("127.0.0.1", port);
  // No early return: the peer thread is joined below.
  if (const auto e = test::ErrorOf([&] { AppServerApi(c).AnswerDataSet(1); })) {
    EXPECT_EQ(e->GetKind(), AppServerError::Kind::Protocol) << e->what();
  }
  // Destroying a std::thread that was not joined calls std::terminate, which is why no ASSERT may
  // return between its start and this line.
  peer.join();
}

} // namespace
} // namespace zarvelin::appserver
