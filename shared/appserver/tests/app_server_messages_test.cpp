/*
 * Holds the JSON messages to the README: its example lines are read from the file, decoded and
 * compared with the expected structs, then encoded and decoded once more. Further tests send
 * values of all types through both directions and feed in malformed requests and answers, which
 * must raise MessageError. The encoder has to refuse bad messages as well, so that neither side
 * can send what the other would reject. A change to the README examples needs the same change in
 * the expected lists here.
 */
#include "shared/appserver/app_server_frame.h"
#include "shared/appserver/app_server_messages.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace zarvelin::appserver {
namespace {

// The lines of the README's code blocks whose info string is `tag`.
std::vector<std::string> ReadmeExamples(const std::string &tag) {
  // The path comes from a macro that the build must define. If the file can't be opened, the
  // result is empty and the callers' check for four lines fails.
  std::ifstream in(ZARVELIN_APPSERVER_README);
  std::vector<std::string> lines;
  std::string line;
  bool inside = false;
  while (std::getline(in, line)) {
    if (line.rfind("```", 0) == 0) {
      // A fence line closes the block we are in, or opens one if it carries exactly our tag. When
      // looking for "json request", the fence of a "json answer" block leaves inside false, and so
      // does its closing fence.
      inside = !inside && line == "```" + tag;
      continue;
    }
    // Each line left is taken as one whole message, so an example in the README must not be
    // wrapped.
    if (inside && !line.empty()) {
      lines.push_back(line);
    }
  }
  return lines;
}

TEST(AppServerMessages, ReadmeRequestsDecodeAsDocumented) {
  const std::vector<std::string> lines = ReadmeExamples("json request");
  // Must be an ASSERT: the loop indexes expected with the line number and would run past its end
  // if the README gained an example.
  ASSERT_EQ(lines.size(), 4u);
  const std::vector<Request> expected = {
      ConnectRequest{kAppServerName, kAppServerGuid},
      OpenRequest{"answerDataSetProvider", {{"TempUserID", Value::Integer(10001)}}},
      CallRequest{"DeleteAnswer", {{Value::Integer(7), false}}},
      CallRequest{
          "GetWebUser",
          {{Value::Integer(10001), true}, {Value::Integer(2), true}, {Value::Integer(10), true}}},
  };
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    const Request r = DecodeRequest(lines[i]);
    EXPECT_EQ(r, expected[i]);
    // Our encoding (members in another order) carries the same request.
    EXPECT_EQ(DecodeRequest(EncodeRequest(r)), r);
  }
}

TEST(AppServerMessages, ReadmeAnswersDecodeAsDocumented) {
  const std::vector<std::string> lines = ReadmeExamples("json answer");
  ASSERT_EQ(lines.size(), 4u);
  // The second row shows that a null may stand in a typed column. The call answer holds the result
  // 12 and then the values handed back by reference.
  const std::vector<Answer> expected = {
      OkAnswer{"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"},
      OpenAnswer{
          {{"ID", ValueType::Integer}, {"Issue", ValueType::String}},
          {{Value::Integer(1), Value::String("C4E3BAC3")}, {Value::Integer(2), Value::Null()}}},
      CallAnswer{12, {Value::Integer(10001), Value::Integer(2), Value::Integer(10)}},
      ErrorAnswer{"unknown method \"Foo\""},
  };
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    const Answer a = DecodeAnswer(lines[i]);
    EXPECT_EQ(a, expected[i]);
    EXPECT_EQ(DecodeAnswer(EncodeAnswer(a)), a);
  }
  // The README's byte listing of an answer without a challenge.
  EXPECT_EQ(EncodeFrame(EncodeAnswer(OkAnswer{})),
            std::string("\x00\x00\x00\x0b{\"ok\":true}", 15));
}

TEST(AppServerMessages, ValuesOfEveryTypeRoundTrip) {
  // Takes both ends of the 32-bit range, a text with non-ASCII letters, a line break and quotes
  // that JSON must escape, and datetimes with seconds, with milliseconds and as a bare date. The
  // smallest integer is written as a subtraction because 2147483648 does not fit in a 32-bit int.
  const CallRequest call{"M",
                         {{Value::Integer(-2147483647 - 1), true},
                          {Value::Integer(2147483647), false},
                          {Value::String("你好\n\"x\""), true},
                          {Value::DateTime("2026-01-31T08:05:09"), false},
                          {Value::DateTime("2026-01-31T08:05:09.123"), false},
                          {Value::DateTime("1990-05-01"), false},
                          {Value::Null(), true}}};
  EXPECT_EQ(DecodeRequest(EncodeRequest(call)), Request(call));
}

TEST(AppServerMessages, BadRequestsAreRefusedNamingTheFault) {
  struct Case {
    const char *json;
    const char *mentions;
  };
  // Each row pairs a faulty request with a word its error text must contain. 2147483648 is one
  // more than a signed 32-bit integer can hold.
  const std::vector<Case> cases = {
      {R"({"op":"call","method":"M","args":[)", "malformed JSON"},
      {R"([1,2])", "object"},
      {R"({"op":"drop"})", "drop"},
      {R"({"method":"M"})", "op"},
      {R"({"op":"call","method":"M","args":[{"type":"integer","value":2147483648}]})", "32-bit"},
      {R"({"op":"call","method":"M","args":[{"type":"integer","value":1.5}]})", "32-bit"},
      {R"({"op":"call","method":"M","args":[{"type":"integer","value":"7"}]})", "integer"},
      {R"({"op":"call","method":"M","args":[{"type":"string","value":7}]})", "string"},
      {R"({"op":"call","method":"M","args":[{"type":"datetime","value":"31.01.2026"}]})",
       "ISO-8601"},
      {R"({"op":"call","method":"M","args":[{"type":"blob","value":"AA"}]})", "blob"},
      {R"({"op":"call","method":"M","args":[{"type":"integer"}]})", "value"},
      {R"({"op":"call","method":"M","args":[{"type":"integer","value":1,"byRef":1}]})", "byRef"},
      {R"({"op":"call","method":"Bad name","args":[]})", "Bad name"},
      {R"({"op":"call","method":"M"})", "args"},
      {R"({"op":"open","provider":"P","params":[{"name":"","type":"null","value":null}]})",
       "parameter"},
      {R"({"op":"open","provider":"P","params":[7]})", "object"},
      {R"({"op":"connect","server":"","guid":"g"})", "server"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.json);
    // Caught by hand instead of with EXPECT_THROW because the message text is checked too; an
    // accepted request reaches ADD_FAILURE.
    try {
      DecodeRequest(c.json);
      ADD_FAILURE() << "accepted";
    } catch (const MessageError &e) {
      EXPECT_NE(std::string(e.what()).find(c.mentions), std::string::npos) << e.what();
    }
  }
  std::string many = R"({"op":"call","method":"M","args":[)";
  // Counting up to and including kMaxParams builds one argument too many; the comma goes before
  // every one but the first.
  for (std::size_t i = 0; i <= kMaxParams; ++i) {
    many += std::string(i ? "," : "") + R"({"type":"null","value":null})";
  }
  EXPECT_THROW(DecodeRequest(many + "]}"), MessageError);
}

TEST(AppServerMessages, BadAnswersAreRefused) {
  // Among these are answers that mix the members of a call and an open, rows that don't fit their
  // columns, and month 13. 4294967296 is 2 to the power of 32 and would become 0 if cut down to 32
  // bits.
  const std::vector<const char *> cases = {
      R"({"result":1,"byRef":[]})",
      R"({"ok":"yes"})",
      R"({"ok":false})",
      R"({"ok":true,"result":1})",
      R"({"ok":true,"result":1,"byRef":[],"rows":[]})",
      R"({"ok":true,"fields":[{"name":"A","type":"integer"}],"rows":[[1,2]]})",
      R"({"ok":true,"fields":[{"name":"A","type":"integer"}],"rows":[["1"]]})",
      R"({"ok":true,"fields":[{"name":"A","type":"null"}],"rows":[]})",
      R"({"ok":true,"fields":[{"name":"A","type":"integer"}],"rows":[7]})",
      R"({"ok":true,"fields":[{"name":"A","type":"datetime"}],"rows":[["2026-13-01"]]})",
      R"({"ok":true,"result":4294967296,"byRef":[]})",
  };
  for (const char *json : cases) {
    SCOPED_TRACE(json);
    EXPECT_THROW(DecodeAnswer(json), MessageError);
  }
}

TEST(AppServerMessages, EncodingRefusesWhatDecodingWould) {
  // One column but two cells in the row, so the row can't be matched to the fields.
  OpenAnswer ragged{{{"A", ValueType::Integer}}, {{Value::Integer(1), Value::Integer(2)}}};
  EXPECT_THROW(EncodeAnswer(ragged), MessageError);
  OpenAnswer mistyped{{{"A", ValueType::Integer}}, {{Value::String("x")}}};
  EXPECT_THROW(EncodeAnswer(mistyped), MessageError);
  EXPECT_THROW(EncodeRequest(OpenRequest{"a.b", {}}), MessageError);
  EXPECT_THROW(EncodeRequest(CallRequest{"M", {{Value::DateTime("yesterday"), false}}}),
               MessageError);
}

} // namespace
} // namespace zarvelin::appserver
