// Bad requests and frames against the stand-in, over loopback.
#include "app_server_test_util.h"

namespace zarvelin::appserver {
namespace {

using test::ErrorText;
using test::RawClient;

// The tests speak through a RawClient because the client library would not send most of these
// requests.
class AppServerErrors : public ::testing::Test {
protected:
  void SetUp() override {
    server = test::StartDemoServer();
    ASSERT_NE(server, nullptr);
    client = std::make_unique<RawClient>(server->Port());
    ASSERT_TRUE(client->Valid());
  }
  // Kept out of SetUp because one test needs this client before it has connected. The 1 is the
  // single row of a successful login.
  void Connect() { ASSERT_EQ(client->LogIn("alice", test::kAliceHash), 1u); }
  std::unique_ptr<ApplicationServer> server;
  std::unique_ptr<RawClient> client;
};

TEST_F(AppServerErrors, MalformedJsonGetsAnErrorAndTheNextRequestIsAnswered) {
  Connect();
  // In order: JSON that is cut short, an array instead of an object, an op that is not a string,
  // and bytes that are not UTF-8.
  for (const char *bad : {"{\"op\":\"call\",", "[]", "{\"op\":7}", "\xff\xfe"}) {
    SCOPED_TRACE(bad);
    auto a = client->Exchange(bad);
    ASSERT_TRUE(a.has_value());
    EXPECT_TRUE(std::holds_alternative<ErrorAnswer>(*a));
  }
  // The bad bodies came in well-formed frames, so the server still knows where the next one starts
  // and can go on. No answer has id 999, hence the result 0.
  auto a = client->Exchange(EncodeRequest(CallRequest{"DeleteAnswer", {{Value::Integer(999)}}}));
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(std::holds_alternative<CallAnswer>(*a)) << ErrorText(a);
  EXPECT_EQ(std::get<CallAnswer>(*a).result, 0);
}

TEST_F(AppServerErrors, BadLengthsGetAnErrorAndTheConnectionCloses) {
  struct Case {
    const char *name;
    std::string header;
  };
  // The header is a four-byte length, highest byte first: 01 00 00 01 is 16777216 + 1. The
  // explicit size 4 is needed because the literals contain zero bytes, which would otherwise end
  // the string.
  for (const Case &c : {Case{"zero", std::string("\0\0\0\0", 4)},
                        Case{"16 MiB + 1", std::string("\x01\x00\x00\x01", 4)}}) {
    SCOPED_TRACE(c.name);
    RawClient raw(server->Port());
    // Connects first, so that the error which follows is about the frame length and not about a
    // missing connect.
    ASSERT_TRUE(raw.Send(test::ConnectJson()));
    ASSERT_TRUE(raw.Read().has_value());
    ASSERT_TRUE(raw.SendBytes(c.header));
    auto body = raw.Read();
    ASSERT_TRUE(body.has_value());
    const Answer a = DecodeAnswer(*body);
    ASSERT_TRUE(std::holds_alternative<ErrorAnswer>(a));
    EXPECT_NE(std::get<ErrorAnswer>(a).error.find("frame length"), std::string::npos);
    // After a bad length the start of the next frame can't be found, so the connection has to end,
    // unlike after malformed JSON.
    EXPECT_TRUE(raw.ClosedByPeer());
  }
}

TEST_F(AppServerErrors, UnknownNamesAndWrongArgumentsAreNamed) {
  Connect();
  struct Case {
    Request request;
    const char *mentions;
  };
  // TempUserId differs from TempUserID only in the case of its last letter, so parameter names
  // match exactly. The remaining cases leave a parameter out, send a string for an integer, or
  // pass two arguments where GetWebUser takes three.
  const std::vector<Case> cases = {
      {CallRequest{"Foo", {}}, "Foo"},
      {OpenRequest{"NoSuchProvider", {}}, "NoSuchProvider"},
      {OpenRequest{"answerDataSetProvider", {{"TempUserId", Value::Integer(1)}}}, "TempUserId"},
      {OpenRequest{"answerDataSetProvider", {}}, "TempUserID"},
      {OpenRequest{"answerDataSetProvider", {{"TempUserID", Value::String("1")}}}, "TempUserID"},
      {CallRequest{"GetWebUser", {{Value::Integer(1)}, {Value::Integer(1)}}}, "GetWebUser"},
      {CallRequest{"DeleteAnswer", {{Value::String("1")}}}, "DeleteAnswer"},
  };
  for (const Case &c : cases) {
    auto a = client->Exchange(EncodeRequest(c.request));
    SCOPED_TRACE(c.mentions);
    ASSERT_TRUE(a && std::holds_alternative<ErrorAnswer>(*a));
    // The error has to name the culprit: the unknown name, the parameter at fault or, for wrong
    // arguments, the method.
    EXPECT_NE(ErrorText(a).find(c.mentions), std::string::npos) << ErrorText(a);
  }
}

TEST_F(AppServerErrors, ARefusedDeleteChangesNothing) {
  Connect();
  // Taken after the login and compared with the count after the refusal. Answer 1 exists, so a
  // server that read the string "1" as a number would delete it.
  const std::size_t before = server->Data().answers.size();
  auto a = client->Exchange(EncodeRequest(CallRequest{"DeleteAnswer", {{Value::String("1")}}}));
  EXPECT_TRUE(a && std::holds_alternative<ErrorAnswer>(*a));
  EXPECT_EQ(server->Data().answers.size(), before);
  // The call was logged as it arrived, with its string argument.
  const auto log = server->Log();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().name, "DeleteAnswer");
  EXPECT_EQ(log.back().values, std::vector<Value>{Value::String("1")});
}

TEST_F(AppServerErrors, NothingIsServedBeforeConnect) {
  auto a = client->Exchange(
      EncodeRequest(OpenRequest{"answerDataSetProvider", {{"TempUserID", Value::Integer(10001)}}}));
  // The refusal has to say what is missing, and it leaves the socket open: the same client
  // connects next and gets its answer.
  EXPECT_NE(ErrorText(a).find("connect"), std::string::npos) << ErrorText(a);
  Connect();
  a = client->Exchange(
      EncodeRequest(OpenRequest{"answerDataSetProvider", {{"TempUserID", Value::Integer(10001)}}}));
  ASSERT_TRUE(a && std::holds_alternative<OpenAnswer>(*a)) << ErrorText(a);
}

TEST_F(AppServerErrors, AWrongServerNameOrGuidIsRefused) {
  // Each pair has one right half and one wrong half, so a server that checked only the name or
  // only the GUID would let one of them in.
  for (const ConnectRequest &c :
       {ConnectRequest{kAppServerName, "{00000000-0000-0000-0000-000000000000}"},
        ConnectRequest{"Data.Other", kAppServerGuid}}) {
    RawClient raw(server->Port());
    auto a = raw.Exchange(EncodeRequest(c));
    ASSERT_TRUE(a && std::holds_alternative<ErrorAnswer>(*a));
    // Still not connected.
    a = raw.Exchange(EncodeRequest(CallRequest{"DeleteAnswer", {{Value::Integer(1)}}}));
    EXPECT_NE(ErrorText(a).find("connect"), std::string::npos);
  }
  // The deletes above named an existing answer, so an unchanged count confirms that neither was
  // carried out.
  EXPECT_EQ(server->Data().answers.size(), DemoAppFixture().answers.size());
}

} // namespace
} // namespace zarvelin::appserver
