/*
 * Builds the messaging server's fixture, either from JSON text or directly in code.
 * LoadFixtureFile hands a file's bytes to ParseFixture, which reads the server settings, then the
 * accounts, then the visitors through nested Reader objects. All of them share one error string
 * that keeps the first problem. Reading carries on after a problem with fallback values, and
 * ParseFixture rejects the whole result at the end if the string is not empty. DemoFixture and
 * AddBulkAccount fill the structs themselves and skip those checks, so they have to keep the same
 * rules on their own.
 */
#include "servers/messaging/fixture.h"

#include "servers/messaging/json_fields.h"

#include "shared/base/hex_text.h"
#include "shared/base/md5.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

namespace zarvelin::messaging {

namespace {

// The messaging fixture's reader: problems read "accounts[0].age must be ...".
class Reader : public JsonFields {
public:
  // The base class calls Describe through a plain function pointer, which is why Describe is
  // static and gets its location as an argument.
  Reader(const QJsonObject &object, std::string where, std::string *error)
      : JsonFields(object, std::move(where), error, &Describe) {}

  // Absent and null both give the fallback, which is not checked against lo and hi. A value of the
  // wrong kind or out of range also gives the fallback, but records a problem that later fails the
  // whole parse.
  std::int64_t Integer(const char *key, std::int64_t fallback, std::int64_t lo, std::int64_t hi) {
    const QJsonValue v = Value(key);
    if (Absent(v)) {
      return fallback;
    }
    double d = v.toDouble(-1e300);
    // isDouble is tested first, so the conversion is never tried on a string or an object. The
    // round trip through int64 rejects fractions: 3.5 becomes 3, which differs from 3.5. Past this
    // check the final cast loses nothing.
    if (!v.isDouble() || d != static_cast<double>(static_cast<std::int64_t>(d)) || d < lo ||
        d > hi) {
      Fail(key, "must be an integer from " + std::to_string(lo) + " to " + std::to_string(hi));
      return fallback;
    }
    return static_cast<std::int64_t>(d);
  }

  // The bounds passed to Integer are what make the narrowing cast lossless.
  std::int32_t Int32(const char *key, std::int32_t fallback = 0) {
    return static_cast<std::int32_t>(Integer(key, fallback, INT32_MIN, INT32_MAX));
  }
  // 256 is reported as a problem instead of wrapping to 0.
  std::uint8_t Byte(const char *key, std::uint8_t fallback = 0) {
    return static_cast<std::uint8_t>(Integer(key, fallback, 0, 255));
  }

  // Takes JSON true and false only; the numbers 0 and 1 are reported as problems.
  bool Flag(const char *key, bool fallback) {
    const QJsonValue v = Value(key);
    if (Absent(v)) {
      return fallback;
    }
    if (!v.isBool()) {
      Fail(key, "must be true or false");
      return fallback;
    }
    return v.toBool();
  }

  // Gives an empty object when the member is absent or of the wrong kind, so a nested Reader can
  // be built on it regardless and its fields take their fallbacks.
  QJsonObject Object(const char *key) {
    const QJsonValue v = Value(key);
    if (!Absent(v) && !v.isObject()) {
      Fail(key, "must be an object");
    }
    return v.toObject();
  }

private:
  // Joins path, key and problem, for example "fixture.accounts[0]" + "." + "age" + " " + "must be
  // an integer from 0 to 255".
  static std::string Describe(const std::string &where, const std::string &key,
                              const std::string &what) {
    return where + "." + key + " " + what;
  }
};

// Upper-case digits fail, matching the form Md5HexLower produces for the accounts built below. A
// missing password arrives as an empty text and fails on its length.
bool IsLowerHex32(const std::string &s) {
  if (s.size() != 32) {
    return false;
  }
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

// Elements that are not objects are left out, so later elements move down one index in the result.
// Callers number their messages by that result, but a skipped element has already set the error,
// so a shifted number never reaches the user. `error` must not be null.
std::vector<QJsonObject> Objects(const QJsonArray &array, const std::string &where,
                                 std::string *error) {
  std::vector<QJsonObject> out;
  for (qsizetype i = 0; i < array.size(); ++i) {
    if (!array.at(i).isObject()) {
      if (error->empty()) {
        *error = where + "[" + std::to_string(i) + "] must be an object";
      }
      continue;
    }
    out.push_back(array.at(i).toObject());
  }
  return out;
}

FixtureAccount ReadAccount(const QJsonObject &o, const std::string &where, std::string *error) {
  Reader r(o, where, error);
  FixtureAccount a;
  // The message for a missing member has to come before the value checks. A missing id also reads
  // as 0 and fails "must be above 0", but by then the first message is kept.
  if (!r.Has("id") || !r.Has("name") || !r.Has("password_md5")) {
    r.Fail("id/name/password_md5", "are required");
  }
  a.id = r.Int32("id");
  if (a.id <= 0) {
    r.Fail("id", "must be above 0");
  }
  a.name = r.Text("name");
  a.passwordMd5 = r.Text("password_md5");
  if (!IsLowerHex32(a.passwordMd5)) {
    r.Fail("password_md5", "must be 32 lower-case hexadecimal digits");
  }
  // Falls back to the login name, so name must be read before this line.
  a.nickname = r.Text("nickname", a.name);
  a.picture = r.Text("picture", "1");
  a.level = r.Byte("level");
  a.sex = r.Text("sex");
  a.signature = r.Text("signature");
  a.province = r.Text("province");
  a.city = r.Text("city");
  a.email = r.Text("email");
  a.birthday = r.Text("birthday");
  a.telephone = r.Text("telephone");
  a.mobile = r.Text("mobile");
  a.registerTime = r.Text("register_time");
  a.age = r.Byte("age");
  a.validation = r.Byte("validation", Wire(TValidationChoice::Anyone));
  a.searchRight = r.Int32("search_right", 1);
  a.audioAllowed = r.Flag("audio_allowed", true);
  a.videoAllowed = r.Flag("video_allowed", true);
  a.hasCamera = r.Flag("has_camera", false);
  a.advertVersion = r.Int32("advert_version");
  a.baseId = r.Text("base_id");

  // Without an "ftp" member this reader works on an empty object: the texts stay empty and the
  // port becomes 21. The urls and company readers below rely on the same behaviour.
  Reader ftp(r.Object("ftp"), where + ".ftp", error);
  a.ftpHost = ftp.Text("host");
  a.ftpPort = ftp.Int32("port", 21);
  a.ftpUser = ftp.Text("user");
  a.ftpPassword = ftp.Text("password");
  // JSON text cannot carry cipher bytes: they are written as hex.
  for (auto [key, field] : {std::pair{"user_cipher", &a.ftpUserCipher},
                            std::pair{"password_cipher", &a.ftpPasswordCipher}}) {
    // This loop writes to `error` without going through Fail, so it has to test for an earlier
    // problem itself to keep the first one.
    const std::string hex = ftp.Text(key);
    if (auto bytes = HexToBytes(hex)) {
      *field = *bytes;
    } else if (error->empty()) {
      *error = where + ".ftp." + key + " is not hex";
    }
  }

  Reader urls(r.Object("urls"), where + ".urls", error);
  a.tab1Url = urls.Text("tab1");
  a.tab2Url = urls.Text("tab2");
  a.advertUrl = urls.Text("advert");
  a.menuUrl = urls.Text("menu");
  a.findUrl = urls.Text("find");

  Reader company(r.Object("company"), where + ".company", error);
  // Filled by position: the order must match the declaration of FixtureCompany. Every field is a
  // string, so a swap would still compile.
  a.company = {company.Text("name"),        company.Text("position"), company.Text("telephone"),
               company.Text("fax"),         company.Text("mobile"),   company.Text("email"),
               company.Text("homepage"),    company.Text("address"),  company.Text("contact"),
               company.Text("introduction")};

  // The default group is given only when the key is missing. The loop below then finds an empty
  // array and adds nothing to it; an explicit empty list leaves the account without groups.
  if (!r.Has("groups")) {
    a.groups = {{1, "我的好友"}};
  }
  std::set<std::int32_t> groupIds;
  auto groups = Objects(r.Array("groups"), where + ".groups", error);
  for (std::size_t i = 0; i < groups.size(); ++i) {
    Reader g(groups[i], where + ".groups[" + std::to_string(i) + "]", error);
    FixtureGroup group{g.Int32("id"), g.Text("name")};
    // Ids are unique within one account, so two accounts may both have a group 1. A group without
    // an id reads as 0, so a second such group counts as a duplicate.
    if (!groupIds.insert(group.id).second) {
      g.Fail("id", "is a duplicate");
    }
    a.groups.push_back(group);
  }
  auto contacts = Objects(r.Array("contacts"), where + ".contacts", error);
  for (std::size_t i = 0; i < contacts.size(); ++i) {
    Reader c(contacts[i], where + ".contacts[" + std::to_string(i) + "]", error);
    FixtureContact contact;
    contact.id = c.Int32("id");
    // Defaults to 1, the id of the group an account gets when it lists none.
    contact.group = c.Int32("group", 1);
    contact.remark = c.Text("remark");
    contact.blocked = c.Byte("blocked");
    contact.relation = c.Byte("relation");
    a.contacts.push_back(contact);
  }
  QJsonArray webUrls = r.Array("web_urls");
  for (qsizetype i = 0; i < webUrls.size(); ++i) {
    // Strings are checked here because Objects handles arrays of objects only. The index is the
    // one in the JSON array, so the message points at the right element even after a skipped one.
    if (!webUrls.at(i).isString()) {
      r.Fail("web_urls[" + std::to_string(i) + "]", "must be a string");
      continue;
    }
    a.webUrls.push_back(webUrls.at(i).toString().toStdString());
  }
  auto rooms = Objects(r.Array("rooms"), where + ".rooms", error);
  for (std::size_t i = 0; i < rooms.size(); ++i) {
    Reader m(rooms[i], where + ".rooms[" + std::to_string(i) + "]", error);
    FixtureRoom room{m.Int32("id"), m.Text("name"), m.Flag("favorite", false)};
    if (room.id <= 0) {
      m.Fail("id", "must be above 0");
    }
    a.rooms.push_back(room);
  }
  return a;
}

// The id is the one member a visitor must have; the others take their fallbacks.
FixtureVisitor ReadVisitor(const QJsonObject &o, const std::string &where, std::string *error) {
  Reader r(o, where, error);
  FixtureVisitor v;
  if (!r.Has("id")) {
    r.Fail("id", "is required");
  }
  v.id = r.Int32("id");
  v.online = r.Flag("online", false);
  v.ip = r.Text("ip");
  v.page = r.Text("page");
  v.visits = r.Int32("visits");
  v.lastVisit = r.Text("last_visit");
  v.email = r.Text("email");
  v.name = r.Text("name");
  v.mobile = r.Text("mobile");
  v.sex = r.Text("sex");
  v.officePhone = r.Text("office_phone");
  v.homePhone = r.Text("home_phone");
  v.notes = r.Text("notes");
  v.busy = r.Flag("busy", false);
  QJsonArray shownTo = r.Array("shown_to");
  for (qsizetype i = 0; i < shownTo.size(); ++i) {
    if (!shownTo.at(i).isDouble()) {
      r.Fail("shown_to[" + std::to_string(i) + "]", "must be an account id");
      continue;
    }
    v.shownTo.push_back(shownTo.at(i).toInt());
  }
  return v;
}

} // namespace

// A null `error` is replaced by a local string, because the readers write through the pointer
// without testing it.
std::optional<Fixture> ParseFixture(const std::string &json, std::string *error) {
  std::string ignored;
  if (error == nullptr) {
    error = &ignored;
  }
  // Text left over from an earlier call would hide every new problem and make a good fixture fail
  // at the final check.
  error->clear();
  QJsonParseError parseError{};
  QJsonDocument doc = QJsonDocument::fromJson(
      QByteArray(json.data(), static_cast<qsizetype>(json.size())), &parseError);
  if (parseError.error != QJsonParseError::NoError) {
    *error = "fixture is not valid JSON at offset " + std::to_string(parseError.offset) + ": " +
             parseError.errorString().toStdString();
    return std::nullopt;
  }
  if (!doc.isObject()) {
    *error = "fixture must be a JSON object";
    return std::nullopt;
  }
  // ftpPort has no JSON member here and keeps its default of 0.
  Fixture fixture;
  Reader top(doc.object(), "fixture", error);
  Reader server(top.Object("server"), "fixture.server", error);
  // The upper bound of one million fits an int, so the cast cannot change the value.
  fixture.maxUsers = static_cast<int>(server.Integer("max_users", 0, 0, 1'000'000));
  fixture.minClientVersion = server.Int32("min_client_version");
  fixture.updateUrl = server.Text("update_url");

  std::set<std::int32_t> ids;
  std::set<std::string> names;
  auto accounts = Objects(top.Array("accounts"), "fixture.accounts", error);
  for (std::size_t i = 0; i < accounts.size(); ++i) {
    std::string where = "fixture.accounts[" + std::to_string(i) + "]";
    FixtureAccount a = ReadAccount(accounts[i], where, error);
    // Ids and login names are unique over the whole fixture, unlike group ids. Testing for an
    // earlier problem first keeps fallback values, such as the 0 of an unreadable id, from being
    // reported as duplicates.
    if (error->empty() && !ids.insert(a.id).second) {
      *error = where + ".id is a duplicate";
    }
    if (error->empty() && !names.insert(a.name).second) {
      *error = where + ".name is a duplicate";
    }
    fixture.accounts.push_back(std::move(a));
  }
  auto visitors = Objects(top.Array("visitors"), "fixture.visitors", error);
  for (std::size_t i = 0; i < visitors.size(); ++i) {
    fixture.visitors.push_back(
        ReadVisitor(visitors[i], "fixture.visitors[" + std::to_string(i) + "]", error));
  }
  // The one place where problems found by the readers turn into a failed parse; any reading added
  // later must come before it.
  if (!error->empty()) {
    return std::nullopt;
  }
  return fixture;
}

std::optional<Fixture> LoadFixtureFile(const std::string &path, std::string *error) {
  // Binary mode keeps the bytes as they are in the file, so the offset in a JSON error matches the
  // file.
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // ParseFixture accepts a null `error`, but it has not been reached yet, so this path tests for
    // itself.
    if (error != nullptr) {
      *error = "cannot open fixture file " + path;
    }
    return std::nullopt;
  }
  std::ostringstream text;
  text << in.rdbuf();
  return ParseFixture(text.str(), error);
}

Fixture DemoFixture() {
  Fixture f;
  FixtureAccount alice;
  alice.id = 10001;
  alice.name = "alice";
  alice.passwordMd5 = Md5HexLower("alice123");
  alice.nickname = "爱丽丝";
  alice.sex = "女";
  alice.province = "北京";
  alice.city = "北京";
  alice.age = 25;
  alice.signature = "你好";
  alice.groups = {{1, "我的好友"}, {10, "同事"}};
  // By position: id, group, remark, blocked, relation. Bob therefore sits in group 10, which must
  // be among the groups set just above.
  alice.contacts = {{10002, 10, "", 0, 0}};
  alice.webUrls = {"http://127.0.0.1/help"};
  alice.rooms = {{1, "会议室", false}};
  alice.company.name = "示例公司";

  FixtureAccount bob;
  bob.id = 10002;
  bob.name = "bob";
  bob.passwordMd5 = Md5HexLower("bob123");
  bob.nickname = "鲍勃";
  bob.sex = "男";
  bob.province = "上海";
  bob.city = "上海";
  bob.age = 30;
  bob.hasCamera = true;
  bob.groups = {{1, "我的好友"}};
  bob.contacts = {{10001, 1, "", 0, 0}};

  f.accounts = {alice, bob};
  FixtureVisitor visitor;
  visitor.id = 5001;
  visitor.online = true;
  visitor.ip = "127.0.0.1";
  visitor.page = "http://127.0.0.1/index.html";
  visitor.visits = 2;
  f.visitors = {visitor};
  return f;
}

// May be called repeatedly on one fixture. `id` has to lie below kBulkContactFirstId, since
// accounts from that id on are counted as shared contacts, and neither `id` nor `name` is checked
// for duplicates.
void AddBulkAccount(Fixture &fixture, const std::string &name, std::int32_t id, int contacts,
                    int groups) {
  // At least one group is needed because contacts are spread by `i % groups`, and a negative
  // contact count would turn into a huge size in the reserve call.
  groups = std::max(groups, 1);
  contacts = std::max(contacts, 0);
  // The contact accounts that earlier bulk accounts made already.
  int made = 0;
  for (const FixtureAccount &a : fixture.accounts) {
    if (a.id >= kBulkContactFirstId) {
      // The highest contact id tells how many exist, as they are numbered without gaps. After a
      // call with 100 contacts the highest is 1000099, so made is 100; a following call for 150
      // creates numbers 100 to 149, and one for 50 creates none.
      made = std::max(made, a.id - kBulkContactFirstId + 1);
    }
  }
  for (int i = made; i < contacts; ++i) {
    FixtureAccount c;
    c.id = kBulkContactFirstId + i;
    c.name = "contact" + std::to_string(i);
    c.passwordMd5 = Md5HexLower(c.name + "123");
    c.nickname = "联系人" + std::to_string(i);
    // Sex and signature vary with the number so that long lists show mixed rows: contact 6 is male
    // with a signature, contact 7 female without.
    c.sex = i % 2 == 0 ? "男" : "女";
    c.signature = i % 3 == 0 ? "今天有空" : "";
    c.province = "北京";
    c.city = "北京";
    c.groups = {{1, "我的好友"}};
    fixture.accounts.push_back(std::move(c));
  }
  FixtureAccount a;
  a.id = id;
  a.name = name;
  a.passwordMd5 = Md5HexLower(name + "123");
  a.nickname = "客服" + name;
  // Group 1 comes in addition to the requested groups and gets none of the contacts.
  a.groups.push_back({1, "我的好友"});
  for (int g = 0; g < groups; ++g) {
    a.groups.push_back({11 + g, "分组" + std::to_string(g + 1)});
  }
  a.contacts.reserve(static_cast<std::size_t>(contacts));
  for (int i = 0; i < contacts; ++i) {
    // With 3 groups, contact 4 goes to group 11 + 4 % 3 = 12. The ids named here exist because the
    // loop above filled up whatever was lacking.
    a.contacts.push_back({kBulkContactFirstId + i, 11 + i % groups, "", 0, 0});
  }
  fixture.accounts.push_back(std::move(a));
}

} // namespace zarvelin::messaging
