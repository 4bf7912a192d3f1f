#pragma once
// The stand-in messaging server's data: accounts with their groups, contacts
// and web addresses, web visitors, meeting rooms and the server's own
// settings, loaded from a JSON fixture file (format: README.md in this
// folder). Texts are UTF-8 here and GBK on the wire.
//
// Thread: plain data; the server copies it and guards its copy.
#include "shared/protocol/session_numbers.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zarvelin::messaging {

struct FixtureGroup {
  std::int32_t id = 0;
  std::string name;
};

struct FixtureContact {
  std::int32_t id = 0;
  std::int32_t group = 1;
  std::string remark;
  std::uint8_t blocked = 0;  // 1 or 3: the account blocks this contact
  std::uint8_t relation = 0; // TUserItem byte 370 (2 with group 2: needs the add-friend exchange)
};

struct FixtureRoom {
  std::int32_t id = 0;
  std::string name;
  bool favorite = false; // sent as 115 with the flag set, else as 116
};

struct FixtureCompany {
  std::string name, position, telephone, fax, mobile, email, homepage, address, contact,
      introduction;
};

struct FixtureAccount {
  std::int32_t id = 0;
  std::string name;        // login name
  std::string passwordMd5; // 32 lower-case hex digits
  std::string nickname;
  std::string picture;
  std::uint8_t level = 0;
  std::string sex;
  std::string signature;
  std::string province;
  std::string city;
  std::string email;
  std::string birthday;
  std::string telephone;
  std::string mobile;
  std::string registerTime;
  std::uint8_t age = 0;
  std::uint8_t validation = Wire(TValidationChoice::Anyone);
  std::int32_t searchRight = 1;
  bool audioAllowed = true;
  bool videoAllowed = true;
  bool hasCamera = false;
  std::string ftpHost;
  std::int32_t ftpPort = 21;
  // The FTP account in plain text; the login reply carries it enciphered
  // under the client's two account keys. Without a user the cipher bytes
  // below go out as they are.
  std::string ftpUser;
  std::string ftpPassword;
  std::string ftpUserCipher;     // raw cipher bytes (upper-case hex in JSON)
  std::string ftpPasswordCipher; // raw cipher bytes (upper-case hex in JSON)
  std::string tab1Url, tab2Url, advertUrl, menuUrl, findUrl;
  std::int32_t advertVersion = 0;
  std::string baseId;
  FixtureCompany company;
  std::vector<FixtureGroup> groups;
  std::vector<FixtureContact> contacts;
  std::vector<std::string> webUrls;
  std::vector<FixtureRoom> rooms;
};

struct FixtureVisitor {
  std::int32_t id = 0;
  bool online = false; // lookups answer 32 when online, 237 otherwise
  std::string ip;
  std::string page;
  std::int32_t visits = 0;
  std::string lastVisit;
  // Accounts told about this visitor right after their login (32 or 237,
  // then 34), and whether he shows as busy then.
  std::vector<std::int32_t> shownTo;
  bool busy = false;
  // The user's notes (236).
  std::string email, name, mobile, sex, officePhone, homePhone, notes;
};

struct Fixture {
  std::vector<FixtureAccount> accounts;
  std::vector<FixtureVisitor> visitors;
  // Logins beyond this many users at once get result 10; 0: no limit.
  int maxUsers = 0;
  // A client version below this gets result 1 with updateUrl; 0: no check.
  std::int32_t minClientVersion = 0;
  std::string updateUrl;
  // An account without an FTP host of its own gets 127.0.0.1 and this port
  // in its login reply; 0: none (zarvelin-server --ftp-port).
  std::int32_t ftpPort = 0;
};

// Parses fixture JSON; nothing with the reason in `error` when the text is
// not a valid fixture (bad JSON, a missing id or name, a duplicate id or
// login name, a password that is not 32 hex digits).
std::optional<Fixture> ParseFixture(const std::string &json, std::string *error);
std::optional<Fixture> LoadFixtureFile(const std::string &path, std::string *error);

// A small fixture for tests and the demo: accounts "alice" (10001, password
// "alice123") and "bob" (10002, "bob123"), each the other's contact, with a
// group, a web address, a room and a visitor.
Fixture DemoFixture();

// Adds an account for trying and measuring large contact lists: login name
// `name`, password `name` + "123", user id `id`, its own `groups` groups
// (ids 11 on, named "分组1" ...) and `contacts` contacts spread over them in
// turn. The contacts are accounts of their own (ids kBulkContactFirstId on,
// login names "contact<n>", offline until someone logs in as them), shared by
// every bulk account of the fixture.
inline constexpr std::int32_t kBulkContactFirstId = 1000000;
void AddBulkAccount(Fixture &fixture, const std::string &name, std::int32_t id, int contacts,
                    int groups);

} // namespace zarvelin::messaging
