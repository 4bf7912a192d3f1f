/*
 * Turns typed calls into requests on transport_ and the answers back into C++ values. The data set
 * methods send a provider name with named parameters through Open, and RowReader matches the
 * answer's fields to row members by name. The other methods send positional arguments through
 * Call; where some go by reference, ByRefOut copies the returned values into the caller's
 * variables in argument order. A value of an unexpected type ends either path with an
 * AppServerError of kind Protocol.
 */
#include "shared/appserver/app_server_api.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <optional>

namespace zarvelin::appserver {

namespace {

// The sizes are compared first because std::equal gets no end for b and would read past it. The
// casts matter since tolower is undefined for negative char values.
bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Maps the answer's fields onto a row struct's members by name.
template <typename Row> class RowReader {
public:
  using IntMember = std::int32_t Row::*;
  using TextMember = std::string Row::*;

  // Only references are kept, so provider and answer must outlive the reader. Callers build it,
  // chain Int and Text and end with Rows in one expression, which works even for a temporary
  // answer passed to LoginRows.
  RowReader(const std::string &provider, const OpenAnswer &answer)
      : provider_(provider), answer_(answer) {}

  // Looks the column up once and remembers it for all rows. A field the answer lacks is skipped
  // and the member keeps its initial value; a field of another type throws, even when there are no
  // rows.
  RowReader &Int(const char *name, IntMember member) {
    if (auto i = Find(name)) {
      Check(*i, ValueType::Integer, name);
      ints_.push_back({*i, member});
    }
    return *this;
  }
  // Strings and date-times alike are text.
  RowReader &Text(const char *name, TextMember member, ValueType type = ValueType::String) {
    if (auto i = Find(name)) {
      Check(*i, type, name);
      texts_.push_back({*i, member});
    }
    return *this;
  }

  // Copies by the remembered column numbers: with fields LoginName, BaseID, UserID, the pair for
  // UserID holds 2, so cells[2].integer goes to it in each row. The index is not checked, so each
  // row must have a cell for every mapped field.
  std::vector<Row> Rows() const {
    std::vector<Row> rows;
    rows.reserve(answer_.rows.size());
    for (const auto &cells : answer_.rows) {
      Row row{};
      for (const auto &[i, member] : ints_) {
        row.*member = cells[i].integer; // 0 for a null cell
      }
      for (const auto &[i, member] : texts_) {
        row.*member = cells[i].text; // empty for a null cell
      }
      rows.push_back(std::move(row));
    }
    return rows;
  }

private:
  // Of two fields whose names differ only in letter case, the first in the answer is used.
  std::optional<std::size_t> Find(const char *name) const {
    for (std::size_t i = 0; i < answer_.fields.size(); ++i) {
      if (SameName(answer_.fields[i].name, name)) {
        return i;
      }
    }
    return std::nullopt;
  }
  void Check(std::size_t i, ValueType type, const char *name) const {
    if (answer_.fields[i].type != type) {
      throw AppServerError(AppServerError::Kind::Protocol,
                           provider_ + ": field " + name + " is " +
                               ValueTypeName(answer_.fields[i].type) + ", not " +
                               ValueTypeName(type));
    }
  }

  const std::string &provider_;
  const OpenAnswer &answer_;
  std::vector<std::pair<std::size_t, IntMember>> ints_;
  std::vector<std::pair<std::size_t, TextMember>> texts_;
};

// Shared by the four data sets that return login rows, so a member added here is read for all of
// them. birthday must come as a String; a DateTime field would throw.
std::vector<TLoginRow> LoginRows(const std::string &provider, const OpenAnswer &answer) {
  return RowReader<TLoginRow>(provider, answer)
      .Text("LoginName", &TLoginRow::LoginName)
      .Text("NickName", &TLoginRow::NickName)
      .Text("UserProv", &TLoginRow::UserProv)
      .Text("UserCity", &TLoginRow::UserCity)
      .Text("UserEmail", &TLoginRow::UserEmail)
      .Text("UserSex", &TLoginRow::UserSex)
      .Text("birthday", &TLoginRow::birthday)
      .Int("BaseID", &TLoginRow::BaseID)
      .Int("UserID", &TLoginRow::UserID)
      .Rows();
}

Param IntParam(const char *name, std::int32_t v) {
  return {name, Value::Integer(v)};
}
Param TextParam(const char *name, const std::string &v) {
  return {name, Value::String(v)};
}
// Arguments carry no name, so their order in the list is what counts; byRef marks those whose
// value ByRefOut reads back.
Arg IntArg(std::int32_t v, bool byRef) {
  return {Value::Integer(v), byRef};
}
Arg TextArg(const std::string &v, bool byRef) {
  return {Value::String(v), byRef};
}

// Writes the by-reference values back, checking each one's type (null
// leaves 0 or empty).
class ByRefOut {
public:
  // Each Int or Text takes the next value in answer_.byRef, so the chain must list the outputs in
  // argument order and leave out arguments passed by value. Values beyond the last one asked for
  // are ignored.
  ByRefOut(const std::string &method, const CallAnswer &answer)
      : method_(method), answer_(answer) {}
  ByRefOut &Int(std::int32_t &out) {
    const Value &v = Next(ValueType::Integer);
    out = v.integer;
    return *this;
  }
  ByRefOut &Text(std::string &out) {
    const Value &v = Next(ValueType::String);
    out = v.text;
    return *this;
  }

private:
  const Value &Next(ValueType type) {
    if (at_ >= answer_.byRef.size()) {
      throw AppServerError(AppServerError::Kind::Protocol,
                           method_ + ": too few by-reference values");
    }
    // at_ moves on before the type check, so the message counts from 1: a wrong first value is
    // reported as value 1.
    const Value &v = answer_.byRef[at_++];
    if (v.type != type && v.type != ValueType::Null) {
      throw AppServerError(AppServerError::Kind::Protocol,
                           method_ + ": by-reference value " + std::to_string(at_) + " is " +
                               ValueTypeName(v.type) + ", not " + ValueTypeName(type));
    }
    return v;
  }

  const std::string &method_;
  const CallAnswer &answer_;
  std::size_t at_ = 0;
};

} // namespace

std::vector<TLoginRow> AppServerApi::LoginDataSet(const std::string &parLoginName,
                                                  const std::string &parLoginPass) {
  const std::string provider = "LoginDataSetProvider";
  return LoginRows(provider, transport_.Open(provider, {TextParam("parLoginName", parLoginName),
                                                        TextParam("parLoginPass", parLoginPass)}));
}

std::vector<TLoginRow> AppServerApi::UserInfoDataSet(std::int32_t TempManageID,
                                                     std::int32_t BaseManageID) {
  const std::string provider = "UserInfoDataSetProvider";
  return LoginRows(provider, transport_.Open(provider, {IntParam("TempManageID", TempManageID),
                                                        IntParam("BaseManageID", BaseManageID)}));
}

std::vector<TMessageRow> AppServerApi::MessageDataSet() {
  const std::string provider = "MessageDataSetProvider";
  const OpenAnswer answer = transport_.Open(provider, {});
  return RowReader<TMessageRow>(provider, answer)
      .Text("MessageSendTime", &TMessageRow::MessageSendTime, ValueType::DateTime)
      .Text("MessageSend", &TMessageRow::MessageSend)
      .Text("MessageReceiver", &TMessageRow::MessageReceiver)
      .Text("MessageContent", &TMessageRow::MessageContent)
      .Int("MessageLength", &TMessageRow::MessageLength)
      .Rows();
}

std::vector<TWebUserRow> AppServerApi::WebUserDataSet() {
  const std::string provider = "WebUserDataSetProvider";
  const OpenAnswer answer = transport_.Open(provider, {});
  return RowReader<TWebUserRow>(provider, answer)
      .Int("WebID", &TWebUserRow::WebID)
      .Text("LastTimer", &TWebUserRow::LastTimer, ValueType::DateTime)
      .Int("LoginCount", &TWebUserRow::LoginCount)
      .Text("IP", &TWebUserRow::IP)
      .Text("WebAddress", &TWebUserRow::WebAddress)
      .Rows();
}

std::vector<TWebTimerRow> AppServerApi::WebTimerDataSet(std::int32_t TempWebUserID) {
  const std::string provider = "WebTimerDataSetProvider";
  const OpenAnswer answer = transport_.Open(provider, {IntParam("TempWebUserID", TempWebUserID)});
  // BeginUserID and endUserID are read as date-times, whatever their names suggest; reading them
  // with Int would throw on such fields.
  return RowReader<TWebTimerRow>(provider, answer)
      .Int("WebUserID", &TWebTimerRow::WebUserID)
      .Text("LoginName", &TWebTimerRow::LoginName)
      .Text("BeginUserID", &TWebTimerRow::BeginUserID, ValueType::DateTime)
      .Text("endUserID", &TWebTimerRow::endUserID, ValueType::DateTime)
      .Rows();
}

std::vector<TAnswerRow> AppServerApi::AnswerDataSet(std::int32_t TempUserID) {
  // This name starts in lower case, unlike the other providers; it is sent exactly as written.
  const std::string provider = "answerDataSetProvider";
  const OpenAnswer answer = transport_.Open(provider, {IntParam("TempUserID", TempUserID)});
  return RowReader<TAnswerRow>(provider, answer)
      .Int("ID", &TAnswerRow::ID)
      .Int("UserID", &TAnswerRow::UserID)
      .Text("Issue", &TAnswerRow::Issue)
      .Text("Answer", &TAnswerRow::Answer)
      .Int("ClickCount", &TAnswerRow::ClickCount)
      .Rows();
}

std::vector<TLoginRow> AppServerApi::BaseUserListDataSet(std::int32_t TempManageID) {
  const std::string provider = "BaseUserListDataSetProvider";
  return LoginRows(provider, transport_.Open(provider, {IntParam("TempManageID", TempManageID)}));
}

// The parameter name is part of the request, so renaming the C++ argument must leave the quoted
// "TempkkkID" as it is.
std::vector<TLoginRow> AppServerApi::FriendUserDataSet(std::int32_t TempkkkID) {
  const std::string provider = "FriendUserDataSetProvider";
  return LoginRows(provider, transport_.Open(provider, {IntParam("TempkkkID", TempkkkID)}));
}

// The first, second, fourth and sixth arguments go by reference, so byRef[0] to byRef[3] fill
// pageLength, pageNumber, keywordHex and visitorId; loginName and fifth only go in. If the third
// value were an Integer, the call would throw after both numbers had been overwritten, leaving
// keywordHex and visitorId unchanged.
std::int32_t AppServerApi::OpenMessageAdo(std::int32_t &pageLength, std::int32_t &pageNumber,
                                          const std::string &loginName, std::string &keywordHex,
                                          std::int32_t fifth, std::string &visitorId) {
  const std::string method = "OpenMessageAdo";
  const CallAnswer answer = transport_.Call(
      method, {IntArg(pageLength, true), IntArg(pageNumber, true), TextArg(loginName, false),
               TextArg(keywordHex, true), IntArg(fifth, false), TextArg(visitorId, true)});
  ByRefOut(method, answer).Int(pageLength).Int(pageNumber).Text(keywordHex).Text(visitorId);
  return answer.result;
}

std::int32_t AppServerApi::GetWebUser(std::int32_t &userId, std::int32_t &pageNumber,
                                      std::int32_t &pageSize) {
  const std::string method = "GetWebUser";
  const CallAnswer answer = transport_.Call(
      method, {IntArg(userId, true), IntArg(pageNumber, true), IntArg(pageSize, true)});
  ByRefOut(method, answer).Int(userId).Int(pageNumber).Int(pageSize);
  // The result is passed on untested, as in the other calls, so the caller has to judge it.
  return answer.result;
}

std::int32_t AppServerApi::AppendAnswer(std::int32_t &userId, std::string &issueHex,
                                        std::string &answerHex) {
  const std::string method = "AppendAnswer";
  const CallAnswer answer = transport_.Call(
      method, {IntArg(userId, true), TextArg(issueHex, true), TextArg(answerHex, true)});
  // The hex texts go out and come back as they are; no encoding or decoding is done here.
  ByRefOut(method, answer).Int(userId).Text(issueHex).Text(answerHex);
  return answer.result;
}

// id goes by value and takes no place among the returned values, so byRef[0] is userId although it
// is the second argument.
std::int32_t AppServerApi::EditAnswer(std::int32_t id, std::int32_t &userId, std::string &issueHex,
                                      std::string &answerHex) {
  const std::string method = "EditAnswer";
  const CallAnswer answer =
      transport_.Call(method, {IntArg(id, false), IntArg(userId, true), TextArg(issueHex, true),
                               TextArg(answerHex, true)});
  ByRefOut(method, answer).Int(userId).Text(issueHex).Text(answerHex);
  return answer.result;
}

// With no by-reference argument there is nothing to copy back, and only the result is read.
std::int32_t AppServerApi::DeleteAnswer(std::int32_t id) {
  return transport_.Call("DeleteAnswer", {IntArg(id, false)}).result;
}

// baseId and loginName are overwritten by the answer, and a null value leaves them 0 or empty, not
// at what was passed in; a caller that needs the old values must keep a copy.
std::int32_t AppServerApi::AddWebBaseUserList(std::int32_t &baseId, std::string &loginName,
                                              std::int32_t userId) {
  const std::string method = "AddWebBaseUserList";
  const CallAnswer answer = transport_.Call(
      method, {IntArg(baseId, true), TextArg(loginName, true), IntArg(userId, false)});
  ByRefOut(method, answer).Int(baseId).Text(loginName);
  return answer.result;
}

// The arguments and their order match AddWebBaseUserList; only the method name tells the two
// requests apart.
std::int32_t AppServerApi::DeleteWebBaseUserList(std::int32_t &baseId, std::string &loginName,
                                                 std::int32_t userId) {
  const std::string method = "DeleteWebBaseUserList";
  const CallAnswer answer = transport_.Call(
      method, {IntArg(baseId, true), TextArg(loginName, true), IntArg(userId, false)});
  ByRefOut(method, answer).Int(baseId).Text(loginName);
  return answer.result;
}

} // namespace zarvelin::appserver
