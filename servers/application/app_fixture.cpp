/*
 * Turns JSON text into the application server's data, checking each field's type as it goes. A
 * top-level reader yields the arrays, and a small reader per entry pulls out the fields; they
 * share one error string, which is also the verdict: parsing runs on after a problem, and the
 * whole fixture is thrown away at the end if that string is not empty. Loading from a file reads
 * it whole and hands the text to the same parser.
 */
#include "servers/application/app_fixture.h"

#include "servers/messaging/json_fields.h"

#include "shared/appserver/app_server_messages.h"
#include "shared/base/gbk.h"
#include "shared/base/hex_text.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

#include <fstream>
#include <limits>
#include <sstream>

namespace zarvelin::appserver {

namespace {

// The application fixture's reader: problems read `user: "id" must be ...`.
class Reader : public messaging::JsonFields {
public:
  Reader(const QJsonObject &object, std::string where, std::string *error)
      : JsonFields(object, std::move(where), error, &Describe) {}

  // An empty time passes, since a time may be unknown. A malformed one is still returned, which
  // does no harm: the recorded failure makes the whole parse fail.
  std::string Time(const char *key) {
    std::string t = Text(key);
    if (!t.empty() && !IsIsoDateTime(t)) {
      Fail(key, "must be an ISO-8601 date-time");
    }
    return t;
  }

  std::int32_t Int32(const char *key, std::int32_t fallback = 0) {
    const QJsonValue v = Value(key);
    if (Absent(v)) {
      return fallback;
    }
    // The default of 0.5 is what a string or boolean turns into, and it can never pass as a whole
    // number. 3.0 is accepted as 3; 3.5 is refused.
    const double d = v.toDouble(0.5);
    if (!v.isDouble() || d != static_cast<double>(static_cast<std::int64_t>(d)) ||
        d < std::numeric_limits<std::int32_t>::min() ||
        d > std::numeric_limits<std::int32_t>::max()) {
      Fail(key, "must be a 32-bit integer");
      return fallback;
    }
    return static_cast<std::int32_t>(d);
  }

  std::vector<std::int32_t> Ids(const char *key) {
    std::vector<std::int32_t> ids;
    for (const auto v : Array(key)) {
      if (!v.isDouble()) {
        Fail(key, "must hold integers");
        continue;
      }
      ids.push_back(static_cast<std::int32_t>(v.toInt()));
    }
    return ids;
  }

  // Hex given raw (`hexKey`) or as UTF-8 text (`textKey`), normalised.
  std::string Hex(const char *textKey, const char *hexKey) {
    // The raw hex wins when both keys are given. It is checked because it comes from outside; text
    // needs no such check, as its digits are made here: "AB" becomes 4142.
    if (Has(hexKey)) {
      const auto hex = NormalizeAnswerHex(Text(hexKey));
      if (!hex) {
        Fail(hexKey, "must be hex digits of even length");
        return {};
      }
      return *hex;
    }
    return BytesToHex(Utf8ToGbk(Text(textKey)));
  }

private:
  static std::string Describe(const std::string &where, const std::string &key,
                              const std::string &what) {
    return where + ": \"" + key + "\" " + what;
  }
};

std::vector<QJsonObject> Objects(Reader &top, const char *key, std::string *error) {
  std::vector<QJsonObject> list;
  for (const auto v : top.Array(key)) {
    if (!v.isObject()) {
      // Keeps the first problem found, which later ones would otherwise overwrite.
      if (error->empty()) {
        *error = std::string(key) + ": every entry must be an object";
      }
      continue;
    }
    list.push_back(v.toObject());
  }
  return list;
}

} // namespace

std::optional<std::string> NormalizeAnswerHex(std::string_view hex) {
  return UpperHex(hex, kMaxAnswerHexDigits);
}

std::optional<AppFixture> ParseAppFixture(const std::string &json, std::string *error) {
  QJsonParseError parseError{};
  const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(json), &parseError);
  if (parseError.error != QJsonParseError::NoError || !doc.isObject()) {
    *error = "not a JSON object: " + parseError.errorString().toStdString();
    return std::nullopt;
  }
  // Must come before the first reader: text left over from the caller would count as a failure at
  // the end.
  error->clear();
  AppFixture f;
  Reader top(doc.object(), "fixture", error);
  for (const QJsonObject &o : Objects(top, "users", error)) {
    Reader r(o, "user", error);
    AppUser u;
    u.id = r.Int32("id");
    u.name = r.Text("name");
    u.passwordMd5 = r.Text("password_md5");
    u.nickname = r.Text("nickname");
    u.province = r.Text("province");
    u.city = r.Text("city");
    u.email = r.Text("email");
    u.sex = r.Text("sex");
    u.birthday = r.Text("birthday");
    u.friends = r.Ids("friends");
    f.users.push_back(std::move(u));
  }
  for (const QJsonObject &o : Objects(top, "bases", error)) {
    Reader r(o, "base", error);
    // A braced list is evaluated from left to right, so the fields are read and their problems met
    // in the order written.
    f.bases.push_back({r.Int32("id"), r.Int32("manager"), r.Ids("staff")});
  }
  for (const QJsonObject &o : Objects(top, "messages", error)) {
    Reader r(o, "message", error);
    AppMessage m;
    m.time = r.Time("time");
    m.sender = r.Text("sender");
    m.receiver = r.Text("receiver");
    m.contentHex = r.Hex("text", "content_hex");
    // Two hex digits make a byte, so C4E3 gives a default length of 2. The content must be read
    // first; a fixture may still claim another length.
    m.length = r.Int32("length", static_cast<std::int32_t>(m.contentHex.size() / 2));
    f.messages.push_back(std::move(m));
  }
  for (const QJsonObject &o : Objects(top, "visitors", error)) {
    Reader r(o, "visitor", error);
    AppVisitor v;
    v.id = r.Int32("id");
    v.user = r.Int32("user");
    v.last = r.Time("last");
    v.logins = r.Int32("logins");
    v.ip = r.Text("ip");
    v.page = r.Text("page");
    for (const auto c : r.Array("sessions")) {
      Reader cr(c.toObject(), "visitor session", error);
      v.chats.push_back({cr.Text("login"), cr.Time("begin"), cr.Time("end")});
    }
    f.visitors.push_back(std::move(v));
  }
  for (const QJsonObject &o : Objects(top, "answers", error)) {
    Reader r(o, "answer", error);
    AppAnswer a;
    a.id = r.Int32("id");
    a.user = r.Int32("user");
    // Falls back on the owner, so the owner must have been read before it.
    a.rowUser = r.Int32("row_user", a.user);
    a.issueHex = r.Hex("issue", "issue_hex");
    a.answerHex = r.Hex("answer", "answer_hex");
    a.clicks = r.Int32("clicks");
    f.answers.push_back(std::move(a));
  }
  // The only place where field problems turn into a refusal, so a partly filled fixture never
  // reaches the caller.
  if (!error->empty()) {
    return std::nullopt;
  }
  return f;
}

std::optional<AppFixture> LoadAppFixtureFile(const std::filesystem::path &path,
                                             std::string *error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot read " + path.string();
    return std::nullopt;
  }
  std::ostringstream text;
  text << in.rdbuf();
  auto fixture = ParseAppFixture(text.str(), error);
  // The parser knows no file name, so the path is put in front of its reason.
  if (!fixture) {
    *error = path.string() + ": " + *error;
  }
  return fixture;
}

} // namespace zarvelin::appserver
