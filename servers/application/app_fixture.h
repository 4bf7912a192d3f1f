#pragma once
// The stand-in application server's data: users, the bases they manage with
// their staff, web visitors' messages, visitors with their chats, and the
// automatic answers; loaded from a JSON fixture (format: README.md here).
// Texts are UTF-8 here; messages and answers are kept as GBK bytes' hex,
// the form they travel in.
//
// Thread: plain data; the server copies it and guards its copy.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zarvelin::appserver {

struct AppUser {
  std::int32_t id = 0;
  std::string name;
  std::string passwordMd5;
  std::string nickname;
  std::string province;
  std::string city;
  std::string email;
  std::string sex;
  std::string birthday;
  std::vector<std::int32_t> friends;
};

struct AppBase {
  std::int32_t id = 0;
  std::int32_t manager = 0;
  std::vector<std::int32_t> staff;
};

struct AppMessage {
  std::string time; // ISO-8601
  std::string sender;
  std::string receiver;
  std::string contentHex;  // upper-case hex of the GBK bytes
  std::int32_t length = 0; // bytes, as claimed
};

struct AppVisitorChat {
  std::string login;
  std::string begin;
  std::string end;
};

struct AppVisitor {
  std::int32_t id = 0;
  std::int32_t user = 0; // whose visitor
  std::string last;      // ISO-8601
  std::int32_t logins = 0;
  std::string ip;
  std::string page;
  std::vector<AppVisitorChat> chats;
};

struct AppAnswer {
  std::int32_t id = 0;
  std::int32_t user = 0;
  // The UserID its row carries; the owner unless the fixture says otherwise
  // (test data for readers that must go by the owner they asked for).
  std::int32_t rowUser = 0;
  std::string issueHex;
  std::string answerHex;
  std::int32_t clicks = 0;
};

struct AppFixture {
  std::vector<AppUser> users;
  std::vector<AppBase> bases;
  std::vector<AppMessage> messages;
  std::vector<AppVisitor> visitors;
  std::vector<AppAnswer> answers;
};

// Nothing, with the reason in `error`, for text that is no fixture.
std::optional<AppFixture> ParseAppFixture(const std::string &json, std::string *error);
std::optional<AppFixture> LoadAppFixtureFile(const std::filesystem::path &path, std::string *error);
// The demo data (fixtures/demo.json, built into the library).
AppFixture DemoAppFixture();

// Upper-case hex digits of even length, at most kMaxAnswerHexDigits: the
// form of questions and answers; nothing otherwise.
inline constexpr std::size_t kMaxAnswerHexDigits = 10240;
std::optional<std::string> NormalizeAnswerHex(std::string_view hex);

} // namespace zarvelin::appserver
