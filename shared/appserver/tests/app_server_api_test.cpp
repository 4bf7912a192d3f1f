// The typed contract against a scripted transport: what goes out (names,
// order, by-reference marks) and how answers map onto rows.
#include "shared/appserver/app_server_api.h"
#include "shared/appserver/app_server_endpoint.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <deque>
#include <variant>

namespace zarvelin::appserver {
namespace {

// Stands in for the server: each call is recorded in `sent` and then answered with the next entry
// of `answers`. A test must queue the answers in call order and of the matching kind, since
// std::get throws std::bad_variant_access for another alternative.
class ScriptedTransport : public IAppServerTransport {
public:
  OpenAnswer Open(const std::string &provider, const std::vector<Param> &params) override {
    sent.push_back(OpenRequest{provider, params});
    return std::get<OpenAnswer>(Next());
  }
  CallAnswer Call(const std::string &method, const std::vector<Arg> &args) override {
    sent.push_back(CallRequest{method, args});
    return std::get<CallAnswer>(Next());
  }
  std::deque<Answer> answers;
  // Holds copies of the arguments, so a test can compare them after the api has overwritten the
  // caller's by-reference variables.
  std::vector<Request> sent;

private:
  // Calling front() on an empty deque is undefined, so there must be a queued answer for every
  // call that reaches the transport.
  Answer Next() {
    Answer a = answers.front();
    answers.pop_front();
    return a;
  }
};

TEST(AppServerApi, MethodsSendTheContractsArgumentsAndTakeTheByRefValues) {
  ScriptedTransport t;
  AppServerApi api(t);
  // One answer per call below, in the same order. The lists hold values for the by-reference
  // arguments only: the first has four for a call of six arguments.
  t.answers = {
      CallAnswer{
          45, {Value::Integer(21), Value::Integer(2), Value::String("AB"), Value::String("5001")}},
      CallAnswer{12, {Value::Integer(1), Value::Integer(3), Value::Integer(10)}},
      CallAnswer{7, {Value::Integer(5), Value::String("C1"), Value::String("D1")}},
      CallAnswer{1, {Value::Integer(5), Value::Null(), Value::String("D2")}},
      CallAnswer{1, {}},
      CallAnswer{0, {Value::Integer(9), Value::String("carol")}},
      CallAnswer{3, {Value::Integer(9), Value::String("carol")}}};

  std::int32_t pageLength = 20, pageNumber = 1, fifth = 1;
  std::string keyword = "C4E3", visitor;
  // The four values go to pageLength, pageNumber, keyword and visitor. "alice" and `fifth` are
  // sent without the by-reference mark and get nothing back.
  EXPECT_EQ(api.OpenMessageAdo(pageLength, pageNumber, "alice", keyword, fifth, visitor), 45);
  EXPECT_EQ(pageLength, 21);
  EXPECT_EQ(pageNumber, 2);
  EXPECT_EQ(keyword, "AB");
  EXPECT_EQ(visitor, "5001");

  std::int32_t user = 10001, page = 2, size = 10;
  EXPECT_EQ(api.GetWebUser(user, page, size), 12);
  EXPECT_EQ(page, 3);
  std::string issue = "C4E3", answer = "BAC3";
  std::int32_t owner = 5;
  EXPECT_EQ(api.AppendAnswer(owner, issue, answer), 7);
  EXPECT_EQ(issue, "C1");
  // `issue` and `answer` still hold "C1" and "D1" from AppendAnswer, and the expected request
  // below shows these going out. The answer to this call then brings a null for `issue`.
  EXPECT_EQ(api.EditAnswer(7, owner, issue, answer), 1);
  EXPECT_EQ(issue, "") << "a null by-reference value empties its string";
  EXPECT_EQ(api.DeleteAnswer(7), 1);
  std::int32_t base = 9;
  std::string login = "carol";
  EXPECT_EQ(api.AddWebBaseUserList(base, login, 10001), 0);
  EXPECT_EQ(api.DeleteWebBaseUserList(base, login, 10001), 3);

  auto I = [](std::int32_t v, bool r) { return Arg{Value::Integer(v), r}; };
  auto S = [](const char *v, bool r) { return Arg{Value::String(v), r}; };
  const std::vector<Request> expected = {
      CallRequest{
          "OpenMessageAdo",
          {I(20, true), I(1, true), S("alice", false), S("C4E3", true), I(1, false), S("", true)}},
      CallRequest{"GetWebUser", {I(10001, true), I(2, true), I(10, true)}},
      CallRequest{"AppendAnswer", {I(5, true), S("C4E3", true), S("BAC3", true)}},
      CallRequest{"EditAnswer", {I(7, false), I(5, true), S("C1", true), S("D1", true)}},
      CallRequest{"DeleteAnswer", {I(7, false)}},
      CallRequest{"AddWebBaseUserList", {I(9, true), S("carol", true), I(10001, false)}},
      CallRequest{"DeleteWebBaseUserList", {I(9, true), S("carol", true), I(10001, false)}},
  };
  // Compares whole requests, so a wrong method name, argument order, value or by-reference mark
  // fails, and so does a missing or extra call.
  EXPECT_EQ(t.sent, expected);
}

TEST(AppServerApi, ProvidersSendTheirParameterNames) {
  ScriptedTransport t;
  AppServerApi api(t);
  // Eight empty answers for the eight calls below. They have no fields and no rows, because this
  // test looks only at what is sent.
  for (int i = 0; i < 8; ++i) {
    t.answers.push_back(OpenAnswer{});
  }
  api.LoginDataSet("alice", "hash");
  api.UserInfoDataSet(1, 2);
  api.MessageDataSet();
  api.WebUserDataSet();
  api.WebTimerDataSet(5001);
  api.AnswerDataSet(0);
  api.BaseUserListDataSet(3);
  api.FriendUserDataSet(4);
  auto I = [](const char *n, std::int32_t v) { return Param{n, Value::Integer(v)}; };
  // Names are compared with their exact case, such as the small first letter of
  // "answerDataSetProvider". The parameters' order and value types count too.
  const std::vector<Request> expected = {
      OpenRequest{
          "LoginDataSetProvider",
          {{"parLoginName", Value::String("alice")}, {"parLoginPass", Value::String("hash")}}},
      OpenRequest{"UserInfoDataSetProvider", {I("TempManageID", 1), I("BaseManageID", 2)}},
      OpenRequest{"MessageDataSetProvider", {}},
      OpenRequest{"WebUserDataSetProvider", {}},
      OpenRequest{"WebTimerDataSetProvider", {I("TempWebUserID", 5001)}},
      OpenRequest{"answerDataSetProvider", {I("TempUserID", 0)}},
      OpenRequest{"BaseUserListDataSetProvider", {I("TempManageID", 3)}},
      OpenRequest{"FriendUserDataSetProvider", {I("TempkkkID", 4)}},
  };
  EXPECT_EQ(t.sent, expected);
}

TEST(AppServerApi, RowsMatchFieldsWithoutRegardToCaseAndMissingOnesAreEmpty) {
  ScriptedTransport t;
  AppServerApi api(t);
  // The field names differ in case from those of the row type, "Extra" has no place in it, and the
  // "answer" cell is null.
  t.answers.push_back(
      OpenAnswer{{{"id", ValueType::Integer},
                  {"ISSUE", ValueType::String},
                  {"Extra", ValueType::String},
                  {"answer", ValueType::String}},
                 {{Value::Integer(3), Value::String("C4E3"), Value::String("x"), Value::Null()}}});
  const auto rows = api.AnswerDataSet(5);
  ASSERT_EQ(rows.size(), 1u);
  // 3 and "C4E3" come from the answer. The null cell becomes an empty string, and the two members
  // for which no field was sent are 0.
  EXPECT_EQ(rows[0], (TAnswerRow{3, 0, "C4E3", "", 0}));

  t.answers.push_back(OpenAnswer{{{"LoginName", ValueType::String}, {"BaseID", ValueType::Integer}},
                                 {{Value::String("bob"), Value::Integer(9)}}});
  const auto staff = api.BaseUserListDataSet(10001);
  ASSERT_EQ(staff.size(), 1u);
  EXPECT_EQ(staff[0].LoginName, "bob");
  EXPECT_EQ(staff[0].BaseID, 9);
  EXPECT_EQ(staff[0].UserID, 0);
}

TEST(AppServerApi, AFieldOrByRefValueOfTheWrongTypeThrows) {
  ScriptedTransport t;
  AppServerApi api(t);
  // The text "1" would read as a number, but the field's declared type decides: a String field for
  // an integer member is refused, not converted.
  t.answers.push_back(OpenAnswer{{{"ID", ValueType::String}}, {{Value::String("1")}}});
  EXPECT_THROW(api.AnswerDataSet(5), AppServerError);
  // There are no rows here, so the error must come from the field's type alone and not from
  // reading a cell.
  t.answers.push_back(OpenAnswer{{{"MessageSendTime", ValueType::String}}, {}});
  EXPECT_THROW(api.MessageDataSet(), AppServerError);
  // The first by-reference value is a String where `base` needs an Integer.
  t.answers.push_back(CallAnswer{1, {Value::String("9"), Value::String("carol")}});
  std::int32_t base = 9;
  std::string login = "carol";
  EXPECT_THROW(api.AddWebBaseUserList(base, login, 1), AppServerError);
  // The type is right this time but the count is not: GetWebUser sends three by-reference
  // arguments and gets one value back.
  t.answers.push_back(CallAnswer{1, {Value::Integer(1)}});
  std::int32_t user = 1, page = 1, size = 10;
  EXPECT_THROW(api.GetWebUser(user, page, size), AppServerError);
}

TEST(AppServerEndpoint, HostAndPortFromWebLoginWithDefaults) {
  struct Case {
    const char *ini; // nullptr: no file
    std::string host;
    int port; // -1: an error
  };
  // The ports try both ends of the range: 1 and 65535 are accepted, 0 and 65536 refused. Other
  // cases show that a missing file or key gives the default, that section and key names ignore
  // case, that spaces around a value are dropped and that unrelated keys do no harm.
  const std::vector<Case> cases = {
      {nullptr, kDefaultAppServerHost, 2193},
      {"[WebLogin]\r\nHost=10.0.0.7\r\nname=alice\r\nMeID=10001\r\n", "10.0.0.7", 2193},
      {"[WebLogin]\r\nPort=4000\r\n", kDefaultAppServerHost, 4000},
      {"[weblogin]\r\nhost= example.test \r\nport=65535\r\n", "example.test", 65535},
      {"[WebLogin]\r\nPort=1\r\n", kDefaultAppServerHost, 1},
      {"[WebLogin]\r\nPort=0\r\n", "", -1},
      {"[WebLogin]\r\nPort=65536\r\n", "", -1},
      {"[WebLogin]\r\nPort=-5\r\n", "", -1},
      {"[WebLogin]\r\nPort=abc\r\n", "", -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.ini ? c.ini : "no file");
    // Made anew in each round, so that the WebLogin.ini of one case is not found by the next.
    test::TempDir dir;
    if (c.ini != nullptr) {
      test::WriteFileBytes(dir / "WebLogin.ini", c.ini);
    }
    // An error case yields no endpoint to compare, so its host entry is not used.
    if (c.port < 0) {
      EXPECT_THROW(ReadAppServerEndpoint(dir.path()), AppServerError);
      continue;
    }
    const TAppServerEndpoint e = ReadAppServerEndpoint(dir.path());
    EXPECT_EQ(e.Host, c.host);
    EXPECT_EQ(e.Port, c.port);
  }
}

} // namespace
} // namespace zarvelin::appserver
