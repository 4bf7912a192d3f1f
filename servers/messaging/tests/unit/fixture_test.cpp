// Fixture files of the stand-in server: what a good file gives, and the
// member that a bad one names.
#include "servers/messaging/fixture.h"

#include <gtest/gtest.h>

namespace zarvelin::messaging {
namespace {

// The first account fills most members and the second gives just id, name and password_md5, so a
// single parse shows both the values that are read and the defaults that stand in for absent ones.
TEST(Fixture, ParsesEveryPart) {
  std::string error;
  auto f = ParseFixture(R"({
    "server": {"max_users": 5, "min_client_version": 120, "update_url": "http://h/u"},
    "accounts": [{
      "id": 7, "name": "zhang", "password_md5": "0123456789abcdef0123456789abcdef",
      "nickname": "张三", "sex": "男", "age": 33, "validation": 2, "has_camera": true,
      "ftp": {"host": "127.0.0.1", "port": 2121, "user_cipher": "4142FF00"},
      "urls": {"tab1": "http://a", "find": "http://f"},
      "company": {"name": "公司", "introduction": "简介"},
      "groups": [{"id": 1, "name": "我的好友"}, {"id": 12, "name": "家人"}],
      "contacts": [{"id": 8, "group": 12, "remark": "老李", "blocked": 1, "relation": 2}],
      "web_urls": ["http://w"],
      "rooms": [{"id": 3, "name": "大厅", "favorite": true}]
    }, {"id": 8, "name": "li", "password_md5": "fedcba9876543210fedcba9876543210"}],
    "visitors": [{"id": 9, "online": true, "ip": "1.2.3.4", "visits": 4, "notes": "备注"}]
  })",
                        &error);
  // Stops the test here on a refused file, since the lines below dereference f; the parser's
  // message is printed with the failure.
  ASSERT_TRUE(f) << error;
  EXPECT_EQ(f->maxUsers, 5);
  EXPECT_EQ(f->minClientVersion, 120);
  EXPECT_EQ(f->updateUrl, "http://h/u");
  // An ASSERT rather than an EXPECT, because accounts[0] and accounts[1] are indexed next.
  ASSERT_EQ(f->accounts.size(), 2u);
  const FixtureAccount &a = f->accounts[0];
  EXPECT_EQ(a.id, 7);
  EXPECT_EQ(a.nickname, "张三");
  EXPECT_EQ(a.age, 33);
  // The file holds the plain wire number: 2 must equal the wire value of Validation.
  EXPECT_EQ(a.validation, Wire(TValidationChoice::Validation));
  EXPECT_TRUE(a.hasCamera);
  EXPECT_EQ(a.ftpPort, 2121);
  // Each pair of hex digits becomes one byte: 41 is 'A', 42 is 'B', then FF and 00. The length 4
  // is passed because a std::string built from the literal alone would end before the zero byte.
  EXPECT_EQ(a.ftpUserCipher, std::string("AB\xFF\0", 4)) << "hex in JSON, bytes in memory";
  EXPECT_EQ(a.findUrl, "http://f");
  EXPECT_EQ(a.company.introduction, "简介");
  ASSERT_EQ(a.groups.size(), 2u);
  EXPECT_EQ(a.groups[1].name, "家人");
  ASSERT_EQ(a.contacts.size(), 1u);
  // A contact refers to its group by id and not by position: 12 is the id of the second group in
  // the list.
  EXPECT_EQ(a.contacts[0].group, 12);
  EXPECT_EQ(a.contacts[0].remark, "老李");
  EXPECT_EQ(a.contacts[0].blocked, 1);
  EXPECT_EQ(a.contacts[0].relation, 2);
  EXPECT_EQ(a.webUrls, std::vector<std::string>{"http://w"});
  ASSERT_EQ(a.rooms.size(), 1u);
  EXPECT_TRUE(a.rooms[0].favorite);
  // Defaults of an account that gives only the required members.
  const FixtureAccount &b = f->accounts[1];
  // Without a nickname the account shows its login name.
  EXPECT_EQ(b.nickname, "li");
  EXPECT_EQ(b.validation, Wire(TValidationChoice::Anyone));
  // An account that lists no groups still gets one, with id 1.
  ASSERT_EQ(b.groups.size(), 1u);
  EXPECT_EQ(b.groups[0].id, 1);
  // Visitors stand beside the accounts at the top level of the file, not inside one of them.
  ASSERT_EQ(f->visitors.size(), 1u);
  EXPECT_TRUE(f->visitors[0].online);
  EXPECT_EQ(f->visitors[0].notes, "备注");
}

TEST(Fixture, RefusesBadFilesNamingTheMember) {
  // A valid digest member, spliced into the cases that test something else, so that the digest is
  // not what gets them refused.
  const std::string good = R"("password_md5": "0123456789abcdef0123456789abcdef")";
  struct Case {
    std::string json;
    std::string error; // a part of the message
  };
  // Positions in the messages count from 0 and a duplicate is reported on the later entry: when
  // two accounts share id 1, accounts[1] is named. The digest with ABCDEF in it has the right 32
  // characters, so its upper-case letters alone make it fail.
  for (
      const Case &c : std::vector<Case>{
          {"[1, 2]", "must be a JSON object"},
          {"{\"accounts\": [", "not valid JSON"},
          {R"({"accounts": [{"name": "a", )" + good + "}]}", "accounts[0].id/name/password_md5"},
          {R"({"accounts": [{"id": 1, "name": "a", "password_md5": "ABC"}]})",
           "accounts[0].password_md5 must be 32"},
          {R"({"accounts": [{"id": 1, "name": "a", "password_md5": "0123456789ABCDEF0123456789abcdef"}]})",
           "password_md5 must be 32 lower-case"},
          {R"({"accounts": [{"id": 1, "name": "a", )" + good + R"(}, {"id": 1, "name": "b", )" +
               good + "}]}",
           "accounts[1].id is a duplicate"},
          {R"({"accounts": [{"id": 1, "name": "a", )" + good + R"(}, {"id": 2, "name": "a", )" +
               good + "}]}",
           "accounts[1].name is a duplicate"},
          {R"({"accounts": [{"id": 1, "name": "a", "age": 300, )" + good + "}]}",
           "accounts[0].age must be an integer from 0 to 255"},
          {R"({"accounts": [{"id": 1, "name": "a", "contacts": [5], )" + good + "}]}",
           "accounts[0].contacts[0] must be an object"},
          {R"({"visitors": [{"online": true}]})", "visitors[0].id is required"},
          {R"({"server": {"max_users": "many"}})", "server.max_users must be an integer"},
      }) {
    // Declared anew for each case, so a message left by an earlier one cannot satisfy the search
    // below.
    std::string error;
    EXPECT_FALSE(ParseFixture(c.json, &error)) << c.json;
    EXPECT_NE(error.find(c.error), std::string::npos) << error << " / wanted: " << c.error;
  }
}

// The FTP login may be given as plain user and password instead of cipher bytes in hex.
TEST(Fixture, FtpAccountInPlainTextAndBadCipherHex) {
  std::string error;
  auto f = ParseFixture(R"({"accounts": [{"id": 7, "name": "zhang",
      "password_md5": "0123456789abcdef0123456789abcdef", "picture": "zhang01",
      "ftp": {"user": "avatars", "password": "pw"}, "advert_version": 3}]})",
                        &error);
  ASSERT_TRUE(f) << error;
  EXPECT_EQ(f->accounts[0].ftpUser, "avatars");
  EXPECT_EQ(f->accounts[0].ftpPassword, "pw");
  EXPECT_EQ(f->accounts[0].picture, "zhang01");
  EXPECT_EQ(f->accounts[0].advertVersion, 3);
  // The id, name and digest are good here, so the refusal comes from "XYZ", which has an odd
  // length and no hex digits.
  EXPECT_FALSE(ParseFixture(R"({"accounts": [{"id": 7, "name": "zhang",
      "password_md5": "0123456789abcdef0123456789abcdef",
      "ftp": {"password_cipher": "XYZ"}}]})",
                            &error));
  EXPECT_NE(error.find("password_cipher"), std::string::npos) << error;
}

TEST(Fixture, MissingFileIsAnError) {
  std::string error;
  // The path has to appear in the message, so that whoever starts a server with a wrong path can
  // see which file was meant.
  EXPECT_FALSE(LoadFixtureFile("/nonexistent/fixture.json", &error));
  EXPECT_NE(error.find("/nonexistent/fixture.json"), std::string::npos);
}

} // namespace
} // namespace zarvelin::messaging
