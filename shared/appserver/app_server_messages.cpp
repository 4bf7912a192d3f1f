/*
 * Turns requests and answers into compact JSON and back, refusing what breaks the protocol's
 * bounds. The encoders check names, counts and types while they fill a QJsonObject, then pass it
 * to Encode; the decoders start from ParseObject, tell the message kind from its members and read
 * those through the shared helpers. A failed check ends in Fail, which throws MessageError, so a
 * caller gets a complete message or none. The `where` strings handed to the helpers name the place
 * in the message for that error text.
 */
#include "shared/appserver/app_server_messages.h"

#include "shared/appserver/app_server_login.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <cctype>
#include <cmath>
#include <limits>

namespace zarvelin::appserver {

namespace {

// Functions that end in a call of Fail have no return after it, and code behind a check relies on
// the check having held, so Fail must never come back.
[[noreturn]] void Fail(const std::string &what) {
  throw MessageError(what);
}

std::string Str(const QString &s) {
  return s.toStdString();
}
// The text must be UTF-8: fromUtf8 puts replacement characters where bytes are not valid and
// reports no error.
QString Q(std::string_view s) {
  return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

void CheckName(const std::string &name, const char *what) {
  if (name.empty() || name.size() > kMaxNameLength) {
    Fail(std::string(what) + " name must have 1 to 64 characters");
  }
  // The unsigned type matters: isalnum is undefined for the negative values that bytes above 127
  // have where char is signed.
  for (unsigned char c : name) {
    if (!std::isalnum(c) && c != '_') {
      Fail(std::string(what) + " name \"" + name + "\" holds a character other than A-Z, 0-9, _");
    }
  }
}

// The length test comes first, so a caller may ask about positions past the end and gets false.
// IsIsoDateTime relies on that.
bool Digits(std::string_view s, std::size_t at, std::size_t n) {
  if (at + n > s.size()) {
    return false;
  }
  for (std::size_t i = at; i < at + n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) {
      return false;
    }
  }
  return true;
}

// Names match by exact case, so "Integer" is refused. `allowNull` is true for a value that carries
// its own type and false for a field, because the field's type decides how its cells are read.
ValueType TypeFromName(const QString &name, bool allowNull, const std::string &where) {
  if (name == QLatin1String("integer")) {
    return ValueType::Integer;
  }
  if (name == QLatin1String("string")) {
    return ValueType::String;
  }
  if (name == QLatin1String("datetime")) {
    return ValueType::DateTime;
  }
  if (allowNull && name == QLatin1String("null")) {
    return ValueType::Null;
  }
  Fail(where + ": unknown type \"" + Str(name) + "\"");
}

std::int32_t Int32(const QJsonValue &v, const std::string &where) {
  if (!v.isDouble()) {
    Fail(where + " must be an integer");
  }
  const double d = v.toDouble();
  // JSON numbers are read as doubles, which hold every 32-bit integer exactly. 7.0 passes and 7.5
  // does not; 2147483648 is one above the maximum and fails. The range must be tested before the
  // cast, which is undefined for a double that does not fit.
  if (!std::isfinite(d) || d != std::trunc(d) ||
      d < static_cast<double>(std::numeric_limits<std::int32_t>::min()) ||
      d > static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
    Fail(where + " is outside the 32-bit integer range");
  }
  return static_cast<std::int32_t>(d);
}

// A cell or value of a known type; null is always allowed.
Value ValueOf(ValueType type, const QJsonValue &v, const std::string &where) {
  // Null is taken before the type is looked at, and the declared type is dropped:
  // {"type":"integer","value":null} becomes a Value of type Null.
  if (v.isNull()) {
    return Value::Null();
  }
  switch (type) {
  // Only a non-null value gets here, since null has returned above. Fail does not return, so
  // nothing falls through to the next case.
  case ValueType::Null:
    Fail(where + " must be null");
  case ValueType::Integer:
    return Value::Integer(Int32(v, where));
  case ValueType::String:
    if (!v.isString()) {
      Fail(where + " must be a string");
    }
    return Value::String(Str(v.toString()));
  case ValueType::DateTime: {
    if (!v.isString()) {
      Fail(where + " must be an ISO-8601 date-time string");
    }
    std::string text = Str(v.toString());
    if (!IsIsoDateTime(text)) {
      Fail(where + " is no ISO-8601 date-time: \"" + text + "\"");
    }
    return Value::DateTime(std::move(text));
  }
  }
  Fail(where + ": unknown type");
}

QJsonValue JsonOf(const Value &v, const std::string &where) {
  switch (v.type) {
  case ValueType::Null:
    return QJsonValue(QJsonValue::Null);
  case ValueType::Integer:
    return QJsonValue(static_cast<qint64>(v.integer));
  case ValueType::String:
    return QJsonValue(Q(v.text));
  case ValueType::DateTime:
    // Value::DateTime accepts any text, so the form is checked here, before the value can go out.
    if (!IsIsoDateTime(v.text)) {
      Fail(where + " is no ISO-8601 date-time: \"" + v.text + "\"");
    }
    return QJsonValue(Q(v.text));
  }
  return QJsonValue(QJsonValue::Null);
}

// {"type":T,"value":V} (+ extra members the caller reads).
Value TypedValue(const QJsonObject &o, const std::string &where) {
  if (!o.value("type").isString()) {
    Fail(where + ": \"type\" must be a string");
  }
  const ValueType type = TypeFromName(o.value("type").toString(), true, where);
  // value() gives Undefined for an absent key, which is not null. Without this test an absent
  // member would be reported as one of the wrong type.
  if (!o.contains("value")) {
    Fail(where + ": \"value\" is missing");
  }
  return ValueOf(type, o.value("value"), where);
}

// The type written is the value's own, so a null goes out with the type "null" whatever the
// receiver expects there. EncodeRequest adds "name" or "byRef" to the object it gets back.
QJsonObject TypedJson(const Value &v, const std::string &where) {
  QJsonObject o;
  o.insert("type", QLatin1String(ValueTypeName(v.type)));
  o.insert("value", JsonOf(v, where));
  return o;
}

QJsonObject ParseObject(std::string_view json) {
  QJsonParseError error{};
  // fromRawData wraps the caller's bytes without copying them, so `json` must stay alive until the
  // parse is done.
  const QJsonDocument doc = QJsonDocument::fromJson(
      QByteArray::fromRawData(json.data(), static_cast<qsizetype>(json.size())), &error);
  if (error.error != QJsonParseError::NoError) {
    Fail("malformed JSON: " + Str(error.errorString()) + " at " + std::to_string(error.offset));
  }
  if (!doc.isObject()) {
    Fail("the message must be a JSON object");
  }
  return doc.object();
}

QJsonArray ArrayMember(const QJsonObject &o, const char *key, std::size_t max,
                       const std::string &where) {
  const QJsonValue v = o.value(QLatin1String(key));
  if (!v.isArray()) {
    Fail(where + ": \"" + key + "\" must be an array");
  }
  QJsonArray a = v.toArray();
  // A count equal to `max` passes: with kMaxParams, 64 entries are accepted and 65 refused, before
  // a caller reads the first one.
  if (static_cast<std::size_t>(a.size()) > max) {
    Fail(where + ": more than " + std::to_string(max) + " entries in \"" + key + "\"");
  }
  return a;
}

std::string StringMember(const QJsonObject &o, const char *key, const std::string &where) {
  const QJsonValue v = o.value(QLatin1String(key));
  if (!v.isString()) {
    Fail(where + ": \"" + key + "\" must be a string");
  }
  return Str(v.toString());
}

// QJsonObject keeps its keys sorted, so the order of the insert calls in the encoders does not
// show in the bytes.
std::string Encode(const QJsonObject &o) {
  const QByteArray bytes = QJsonDocument(o).toJson(QJsonDocument::Compact);
  return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

// CheckName would refuse the dot in kAppServerName and the braces and hyphens in kAppServerGuid,
// so these texts are held to a length only. Whether they name the right server is not decided
// here.
void CheckConnectText(const std::string &text, const char *what) {
  if (text.empty() || text.size() > 128) {
    Fail(std::string(what) + " must have 1 to 128 characters");
  }
}

} // namespace

const char *ValueTypeName(ValueType type) {
  switch (type) {
  case ValueType::Null:
    return "null";
  case ValueType::Integer:
    return "integer";
  case ValueType::String:
    return "string";
  case ValueType::DateTime:
    return "datetime";
  }
  return "null";
}

bool IsIsoDateTime(std::string_view s) {
  // The order of the tests keeps the indexing in bounds: s[4] and s[7] are read only after the
  // size is known to be at least 10.
  if (!(Digits(s, 0, 4) && s.size() >= 10 && s[4] == '-' && Digits(s, 5, 2) && s[7] == '-' &&
        Digits(s, 8, 2))) {
    return false;
  }
  // These characters were found to be digits above, so each subtraction gives 0 to 9: "08" becomes
  // 0 * 10 + 8 = 8.
  const int month = (s[5] - '0') * 10 + (s[6] - '0');
  const int day = (s[8] - '0') * 10 + (s[9] - '0');
  if (month < 1 || month > 12 || day < 1 || day > 31) {
    return false;
  }
  if (s.size() == 10) {
    return true;
  }
  if (!(s.size() >= 19 && s[10] == 'T' && Digits(s, 11, 2) && s[13] == ':' && Digits(s, 14, 2) &&
        s[16] == ':' && Digits(s, 17, 2))) {
    return false;
  }
  const int hour = (s[11] - '0') * 10 + (s[12] - '0');
  const int minute = (s[14] - '0') * 10 + (s[15] - '0');
  const int second = (s[17] - '0') * 10 + (s[18] - '0');
  // 60 is let through as a second because ISO-8601 writes a leap second that way.
  if (hour > 23 || minute > 59 || second > 60) {
    return false;
  }
  if (s.size() == 19) {
    return true;
  }
  // At least 20 characters are left here, so the subtraction cannot wrap. "2026-01-31T08:05:09.25"
  // has 22, which gives a fraction of 2 digits; a lone "." gives 0 and fails, and so does a
  // trailing "Z".
  const std::size_t fraction = s.size() - 20;
  return s[19] == '.' && fraction >= 1 && fraction <= 6 && Digits(s, 20, fraction);
}

std::string EncodeRequest(const Request &request) {
  QJsonObject o;
  if (const auto *c = std::get_if<ConnectRequest>(&request)) {
    CheckConnectText(c->server, "server");
    CheckConnectText(c->guid, "guid");
    o.insert("op", QLatin1String("connect"));
    o.insert("server", Q(c->server));
    o.insert("guid", Q(c->guid));
  } else if (const auto *p = std::get_if<OpenRequest>(&request)) {
    CheckName(p->provider, "provider");
    if (p->params.size() > kMaxParams) {
      Fail("too many parameters");
    }
    QJsonArray params;
    for (const Param &param : p->params) {
      CheckName(param.name, "parameter");
      QJsonObject po = TypedJson(param.value, "parameter " + param.name);
      po.insert("name", Q(param.name));
      params.append(po);
    }
    o.insert("op", QLatin1String("open"));
    o.insert("provider", Q(p->provider));
    o.insert("params", params);
  } else {
    // The last branch takes what the tests above left over. A further alternative in Request would
    // need its own branch, or std::get would throw std::bad_variant_access here instead of a
    // MessageError.
    const auto &call = std::get<CallRequest>(request);
    CheckName(call.method, "method");
    if (call.args.size() > kMaxParams) {
      Fail("too many arguments");
    }
    QJsonArray args;
    for (std::size_t i = 0; i < call.args.size(); ++i) {
      // Arguments carry no name, so their position identifies them, counted from 1 in error texts.
      QJsonObject ao = TypedJson(call.args[i].value, "argument " + std::to_string(i + 1));
      ao.insert("byRef", call.args[i].byRef);
      args.append(ao);
    }
    o.insert("op", QLatin1String("call"));
    o.insert("method", Q(call.method));
    o.insert("args", args);
  }
  return Encode(o);
}

Request DecodeRequest(std::string_view json) {
  const QJsonObject o = ParseObject(json);
  const std::string op = StringMember(o, "op", "request");
  if (op == "connect") {
    ConnectRequest c{StringMember(o, "server", "connect"), StringMember(o, "guid", "connect")};
    CheckConnectText(c.server, "server");
    CheckConnectText(c.guid, "guid");
    return c;
  }
  if (op == "open") {
    OpenRequest p;
    p.provider = StringMember(o, "provider", "open");
    CheckName(p.provider, "provider");
    // The provider name is checked before it becomes part of `where`, so later error texts repeat
    // only a name of known length and characters.
    const QJsonArray params = ArrayMember(o, "params", kMaxParams, "open " + p.provider);
    for (qsizetype i = 0; i < params.size(); ++i) {
      const std::string where = "open " + p.provider + ", parameter " + std::to_string(i + 1);
      if (!params[i].isObject()) {
        Fail(where + " must be an object");
      }
      const QJsonObject po = params[i].toObject();
      Param param;
      param.name = StringMember(po, "name", where);
      CheckName(param.name, "parameter");
      param.value = TypedValue(po, "parameter " + param.name);
      p.params.push_back(std::move(param));
    }
    return p;
  }
  if (op == "call") {
    CallRequest call;
    call.method = StringMember(o, "method", "call");
    CheckName(call.method, "method");
    const QJsonArray args = ArrayMember(o, "args", kMaxParams, "call " + call.method);
    for (qsizetype i = 0; i < args.size(); ++i) {
      const std::string where = call.method + ", argument " + std::to_string(i + 1);
      if (!args[i].isObject()) {
        Fail(where + " must be an object");
      }
      const QJsonObject ao = args[i].toObject();
      Arg arg;
      arg.value = TypedValue(ao, where);
      const QJsonValue byRef = ao.value("byRef");
      // An absent "byRef" is Undefined and counts as false through toBool's default. An explicit
      // null is neither Undefined nor a bool and is refused.
      if (!byRef.isUndefined() && !byRef.isBool()) {
        Fail(where + ": \"byRef\" must be true or false");
      }
      arg.byRef = byRef.toBool(false);
      call.args.push_back(std::move(arg));
    }
    return call;
  }
  Fail("unknown op \"" + op + "\"");
}

std::string EncodeAnswer(const Answer &answer) {
  QJsonObject o;
  if (const auto *k = std::get_if<OkAnswer>(&answer)) {
    // An empty challenge means that the answer carries none: it passes the check and the member is
    // left out below, which DecodeAnswer reads back as empty.
    if (!k->challenge.empty() && !IsLoginChallenge(k->challenge)) {
      Fail("a challenge must be 64 hex digits");
    }
    o.insert("ok", true);
    if (!k->challenge.empty()) {
      o.insert("challenge", Q(k->challenge));
    }
  } else if (const auto *e = std::get_if<ErrorAnswer>(&answer)) {
    o.insert("ok", false);
    o.insert("error", Q(e->error));
  } else if (const auto *c = std::get_if<CallAnswer>(&answer)) {
    if (c->byRef.size() > kMaxParams) {
      Fail("too many by-reference values");
    }
    QJsonArray byRef;
    for (std::size_t i = 0; i < c->byRef.size(); ++i) {
      byRef.append(TypedJson(c->byRef[i], "by-reference value " + std::to_string(i + 1)));
    }
    o.insert("ok", true);
    o.insert("result", static_cast<qint64>(c->result));
    o.insert("byRef", byRef);
  } else {
    const auto &open = std::get<OpenAnswer>(answer);
    if (open.fields.size() > kMaxFields) {
      Fail("too many fields");
    }
    QJsonArray fields;
    for (const Field &f : open.fields) {
      CheckName(f.name, "field");
      // A row's cells are sent without types of their own, so the receiver could not read a column
      // whose field had none.
      if (f.type == ValueType::Null) {
        Fail("field " + f.name + " has no type");
      }
      QJsonObject fo;
      fo.insert("name", Q(f.name));
      fo.insert("type", QLatin1String(ValueTypeName(f.type)));
      fields.append(fo);
    }
    QJsonArray rows;
    for (std::size_t r = 0; r < open.rows.size(); ++r) {
      const auto &row = open.rows[r];
      if (row.size() != open.fields.size()) {
        Fail("row " + std::to_string(r + 1) + " does not have one cell per field");
      }
      QJsonArray cells;
      for (std::size_t i = 0; i < row.size(); ++i) {
        const std::string where = "row " + std::to_string(r + 1) + ", " + open.fields[i].name;
        // A null cell fits a field of any type. Other cells must match it exactly, because JsonOf
        // writes by the cell's type while the receiver reads by the field's.
        if (row[i].type != ValueType::Null && row[i].type != open.fields[i].type) {
          Fail(where + " is not of its field's type");
        }
        cells.append(JsonOf(row[i], where));
      }
      rows.append(cells);
    }
    o.insert("ok", true);
    o.insert("fields", fields);
    o.insert("rows", rows);
  }
  return Encode(o);
}

Answer DecodeAnswer(std::string_view json) {
  const QJsonObject o = ParseObject(json);
  const QJsonValue ok = o.value("ok");
  if (!ok.isBool()) {
    Fail("answer: \"ok\" must be true or false");
  }
  // A refusal is settled first: with "ok" false only "error" is read, and other members are
  // ignored.
  if (!ok.toBool()) {
    return ErrorAnswer{StringMember(o, "error", "error answer")};
  }
  // A successful answer has no member that names its kind, so the kind follows from the members
  // present. One of a pair is enough: {"ok":true,"rows":[]} counts as an open answer and then
  // fails for its missing "fields", instead of passing as a plain OkAnswer.
  const bool isOpen = o.contains("fields") || o.contains("rows");
  const bool isCall = o.contains("result") || o.contains("byRef");
  if (isOpen && isCall) {
    Fail("answer holds both rows and a result");
  }
  if (isCall) {
    CallAnswer c;
    c.result = Int32(o.value("result"), "answer: \"result\"");
    const QJsonArray byRef = ArrayMember(o, "byRef", kMaxParams, "answer");
    for (qsizetype i = 0; i < byRef.size(); ++i) {
      const std::string where = "by-reference value " + std::to_string(i + 1);
      if (!byRef[i].isObject()) {
        Fail(where + " must be an object");
      }
      c.byRef.push_back(TypedValue(byRef[i].toObject(), where));
    }
    return c;
  }
  if (isOpen) {
    OpenAnswer open;
    // Fields must be decoded before rows, since they supply both the cell count and the type for
    // each column.
    const QJsonArray fields = ArrayMember(o, "fields", kMaxFields, "answer");
    for (qsizetype i = 0; i < fields.size(); ++i) {
      const std::string where = "field " + std::to_string(i + 1);
      if (!fields[i].isObject()) {
        Fail(where + " must be an object");
      }
      const QJsonObject fo = fields[i].toObject();
      Field f;
      f.name = StringMember(fo, "name", where);
      CheckName(f.name, "field");
      if (!fo.value("type").isString()) {
        Fail(where + ": \"type\" must be a string");
      }
      f.type = TypeFromName(fo.value("type").toString(), false, "field " + f.name);
      open.fields.push_back(std::move(f));
    }
    // The largest size_t turns off ArrayMember's limit, so the number of rows is not bounded here
    // as fields and parameters are.
    const QJsonArray rows =
        ArrayMember(o, "rows", std::numeric_limits<std::size_t>::max(), "answer");
    open.rows.reserve(static_cast<std::size_t>(rows.size()));
    for (qsizetype r = 0; r < rows.size(); ++r) {
      const std::string where = "row " + std::to_string(r + 1);
      if (!rows[r].isArray()) {
        Fail(where + " must be an array");
      }
      const QJsonArray cells = rows[r].toArray();
      // This check must come before the loop below, which uses the cell's index to look into
      // open.fields. Two cells under three fields give "row 1 has 2 cells for 3 fields".
      if (static_cast<std::size_t>(cells.size()) != open.fields.size()) {
        Fail(where + " has " + std::to_string(cells.size()) + " cells for " +
             std::to_string(open.fields.size()) + " fields");
      }
      std::vector<Value> row;
      row.reserve(open.fields.size());
      for (qsizetype i = 0; i < cells.size(); ++i) {
        row.push_back(ValueOf(open.fields[static_cast<std::size_t>(i)].type, cells[i],
                              where + ", " + open.fields[static_cast<std::size_t>(i)].name));
      }
      open.rows.push_back(std::move(row));
    }
    return open;
  }
  // What is left has neither rows nor a result. The challenge is optional, but when the member is
  // present it must be valid, so an empty string is refused.
  OkAnswer k;
  if (o.contains("challenge")) {
    k.challenge = StringMember(o, "challenge", "answer");
    if (!IsLoginChallenge(k.challenge)) {
      Fail("answer: \"challenge\" must be 64 hex digits");
    }
  }
  return k;
}

} // namespace zarvelin::appserver
