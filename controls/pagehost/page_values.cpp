/*
 * Turns a page's JSON request into one late-bound call on a control, and a control's results and
 * event arguments back into JSON. A request passes through member lookup, an argument count check,
 * conversion by declared type and a length check for addresses; the control is invoked only when
 * all of them pass, and a failure at any step becomes an error answer. Addresses never cross as
 * numbers: bytes are copied in both directions, with the lengths taken from the member and event
 * tables. No state is kept between calls.
 */
#include "controls/pagehost/page_values.h"

#include <QByteArray>

#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

namespace zarvelin::pagehost {

using namespace ax;

namespace {

QJsonObject Fail(const QString &why) {
  return QJsonObject{{"ok", false}, {"error", why}};
}

// A null address becomes JSON null, so the page can tell it from an empty byte value.
QJsonValue BytesValue(const void *address, qsizetype length) {
  if (address == nullptr)
    return QJsonValue::Null;
  // This constructor makes a deep copy, so the result no longer depends on the control's memory.
  const QByteArray copy(static_cast<const char *>(address), length);
  return QJsonObject{{kBytesKey, QString::fromLatin1(copy.toBase64())}};
}

// The page's bytes, when `v` is a byte value.
std::optional<QByteArray> PageBytes(const QJsonValue &v) {
  if (!v.isObject())
    return std::nullopt;
  const QJsonValue b = v.toObject().value(kBytesKey);
  if (!b.isString())
    return std::nullopt;
  // Decoding stops at the first bad character. The default mode would skip such characters, and
  // "@@@" would then pass as an empty byte array instead of being refused.
  auto decoded = QByteArray::fromBase64Encoding(b.toString().toLatin1(),
                                                QByteArray::AbortOnBase64DecodingErrors);
  if (!decoded)
    return std::nullopt;
  return *decoded;
}

// A page value as the variant a late-bound call starts from; nullopt for
// what no member takes (objects, arrays).
std::optional<Variant> PageVariant(const QJsonValue &v) {
  switch (v.type()) {
  case QJsonValue::Null:
  case QJsonValue::Undefined:
    return Variant{};
  case QJsonValue::Bool:
    return Variant::Bool(v.toBool());
  case QJsonValue::Double: {
    const double d = v.toDouble();
    // The range is tested before the cast because converting an out-of-range double to an integer
    // is undefined. 2.0 becomes the integer 2, while 1.5 and 2147483648 go on as text. NaN fails
    // the first comparison.
    if (std::trunc(d) == d && d >= std::numeric_limits<std::int32_t>::min() &&
        d <= std::numeric_limits<std::int32_t>::max()) {
      return Variant::I4(static_cast<std::int32_t>(d));
    }
    // A fraction or a number past 32 bits: text, which only a text member
    // takes.
    return Variant::Str(QString::number(d, 'g', 17).toStdString());
  }
  case QJsonValue::String:
    return Variant::Str(v.toString().toStdString());
  default:
    return std::nullopt;
  }
}

QJsonValue ResultValue(const MemberInfo &member, const Variant &r) {
  // The variant's own type picks the JSON form, not the type the member declares; the member is
  // consulted only for the length behind an address.
  switch (r.type) {
  case VarType::Empty:
  case VarType::Any:
    return QJsonValue::Null;
  case VarType::Bool:
    return r.num != 0;
  case VarType::I2:
  case VarType::I4:
    return static_cast<double>(r.num);
  case VarType::String:
  case VarType::Font:
    return QString::fromStdString(r.str);
  case VarType::IntPtr:
    // Only an address whose length the table names is copied out.
    if (member.resultBytes <= 0 || r.num == 0)
      return QJsonValue::Null;
    return BytesValue(reinterpret_cast<const void *>(r.num), member.resultBytes);
  }
  return QJsonValue::Null;
}

} // namespace

QString ResultText(HRESULT hr) {
  // Codes without an entry here are still reported, as the bare hexadecimal number.
  static const std::pair<HRESULT, const char *> kNames[] = {
      {E_NOTIMPL, "E_NOTIMPL"},
      {E_FAIL, "E_FAIL"},
      {E_INVALIDARG, "E_INVALIDARG"},
      {E_POINTER, "E_POINTER"},
      {DISP_E_MEMBERNOTFOUND, "DISP_E_MEMBERNOTFOUND"},
      {DISP_E_TYPEMISMATCH, "DISP_E_TYPEMISMATCH"},
      {DISP_E_BADPARAMCOUNT, "DISP_E_BADPARAMCOUNT"},
  };
  char buf[16];
  // The text is "0x" and eight digits, ten characters and a terminator, which fits the buffer. The
  // cast to unsigned prints a failure code such as 0x80020005 without a sign.
  std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(hr));
  QString text = QString::fromLatin1(buf);
  for (const auto &[code, name] : kNames) {
    if (code == hr)
      return text + " (" + QString::fromLatin1(name) + ")";
  }
  return text;
}

QJsonObject PageCall(IControl &control, const PageRequest &request) {
  const ControlTables &tables = control.Tables();
  // An unknown kind maps to 0, which the lookup below answers like a missing member.
  const InvokeKind kind = request.kind == "get"    ? InvokeKind::PropertyGet
                          : request.kind == "put"  ? InvokeKind::PropertyPut
                          : request.kind == "call" ? InvokeKind::Method
                                                   : static_cast<InvokeKind>(0);
  const auto id = tables.MemberId(request.name.toStdString());
  // The name alone is not enough: the member must also exist for this kind. A "get" of
  // DestroyActive, which is a method, therefore finds nothing.
  const MemberInfo *member = id && static_cast<int>(kind) != 0 ? tables.Find(*id, kind) : nullptr;
  if (member == nullptr)
    return Fail(ResultText(DISP_E_MEMBERNOTFOUND) + ": " + request.name);
  // The count must match exactly, with no defaults filled in. The loops below rely on it when they
  // use one index for both the request and the table.
  if (request.args.size() != static_cast<qsizetype>(member->args.size()))
    return Fail(ResultText(DISP_E_BADPARAMCOUNT));

  // Addresses point into these copies, alive until the call returns.
  std::vector<QByteArray> copies;
  // Reserved for the largest possible number of byte arguments, so adding one never moves the
  // arrays already stored.
  copies.reserve(member->args.size());
  std::vector<Variant> args;
  for (qsizetype i = 0; i < request.args.size(); ++i) {
    const ArgInfo &info = member->args[static_cast<std::size_t>(i)];
    const QJsonValue &value = request.args[i];
    if (info.type == VarType::IntPtr) {
      // A page cannot name an address itself: the number 4096 and the text "4096" both stop here
      // as a type mismatch.
      auto bytes = PageBytes(value);
      if (!bytes)
        return Fail(ResultText(DISP_E_TYPEMISMATCH) + ": " +
                    QString::fromUtf8(info.name.data(), qsizetype(info.name.size())) +
                    " takes bytes");
      copies.push_back(std::move(*bytes));
      // The pointer is taken from the stored array, not from the local one, whose contents have
      // just been moved away.
      args.push_back(Variant::Pointer(copies.back().constData()));
      continue;
    }
    auto v = PageVariant(value);
    // Both an unsupported JSON value and a failed conversion leave this empty, so they share one
    // error below.
    auto converted = v ? Coerce(*v, info.type) : std::nullopt;
    if (!converted)
      return Fail(ResultText(DISP_E_TYPEMISMATCH));
    args.push_back(std::move(*converted));
  }
  // Every address must cover what the member will read from it.
  std::size_t copy = 0;
  // This needs a second pass because the length of a buffer may stand in a later argument, which
  // the first loop had not converted yet.
  for (std::size_t i = 0; i < member->args.size(); ++i) {
    if (member->args[i].type != VarType::IntPtr)
      continue;
    const auto need = AddressBytes(member->args, i, args);
    // The copies hold byte arguments only, in table order, so this index advances separately from
    // i.
    const auto given = copies[copy++].size();
    if (!need)
      return Fail(
          ResultText(E_INVALIDARG) + ": no length for " +
          QString::fromUtf8(member->args[i].name.data(), qsizetype(member->args[i].name.size())));
    // Extra bytes are accepted, missing ones are not: 39 bytes for a 40-byte header end here,
    // before the control could read past the copy.
    if (*need > given)
      return Fail(ResultText(E_INVALIDARG) + ": " + QString::number(*need) + " bytes needed, " +
                  QString::number(given) + " given");
  }
  Variant result;
  const HRESULT hr = control.Invoke(member->dispid, kind, args, &result);
  if (!Succeeded(hr))
    return Fail(ResultText(hr));
  return QJsonObject{{"ok", true}, {"value", ResultValue(*member, result)}};
}

QJsonArray EventToJson(const EventInfo &event, const std::vector<Variant> &args, qsizetype *bytes) {
  QJsonArray out;
  qsizetype copied = 0;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const Variant &a = args[i];
    switch (a.type) {
    case VarType::IntPtr: {
      // The length may come from another argument of the same event, so the whole list is passed
      // along.
      const auto length = AddressBytes(event.args, i, args);
      // An address that is null, has no known length or claims more than 2147483647 bytes becomes
      // null. The entry is still appended, so later arguments keep their positions.
      if (!length || a.num == 0 || *length > std::numeric_limits<std::int32_t>::max()) {
        out.append(QJsonValue::Null);
      } else {
        out.append(BytesValue(reinterpret_cast<const void *>(a.num), *length));
        // Counts raw bytes, not base64 text; PageEventSink::Invoke adds the growth by a third
        // itself.
        copied += static_cast<qsizetype>(*length);
      }
      break;
    }
    case VarType::Bool:
      out.append(a.num != 0);
      break;
    case VarType::I2:
    case VarType::I4:
      out.append(static_cast<double>(a.num));
      break;
    case VarType::String:
    case VarType::Font:
      out.append(QString::fromStdString(a.str));
      break;
    default:
      out.append(QJsonValue::Null);
    }
  }
  if (bytes != nullptr)
    *bytes = copied;
  return out;
}

} // namespace zarvelin::pagehost
