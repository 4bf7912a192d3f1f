#pragma once
// The JSON messages of the application-server protocol (format and examples:
// servers/application/README.md). Decoding checks every name, type, int32
// range and count, so that neither side acts on a message of the wrong
// shape; a message that fails a check throws MessageError with a text that
// names what was wrong.
//
// Thread: plain functions and data.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zarvelin::appserver {

// The server and interface the first request of a connection must name.
inline constexpr const char *kAppServerName = "Data.Tzarvelin2006Data";
inline constexpr const char *kAppServerGuid = "{F9A9C426-594D-4A5B-A7AB-AC1EFEC9F914}";

// Bounds of one message. Names are of the contract's kind (letters, digits,
// '_'); the server name and GUID above have their own check.
inline constexpr std::size_t kMaxNameLength = 64;
inline constexpr std::size_t kMaxParams = 64; // parameters of an open, arguments of a call
inline constexpr std::size_t kMaxFields = 256;

class MessageError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

enum class ValueType { Null, Integer, String, DateTime };

// "integer", "string", "datetime", "null".
const char *ValueTypeName(ValueType type);

// One typed value. DateTime holds ISO-8601 text ("2026-01-31T08:05:09",
// or a date alone).
struct Value {
  ValueType type = ValueType::Null;
  std::int32_t integer = 0;
  std::string text;

  static Value Null() { return {}; }
  static Value Integer(std::int32_t v) { return {ValueType::Integer, v, {}}; }
  static Value String(std::string v) { return {ValueType::String, 0, std::move(v)}; }
  static Value DateTime(std::string v) { return {ValueType::DateTime, 0, std::move(v)}; }
  bool operator==(const Value &) const = default;
};

// True for "YYYY-MM-DD" or "YYYY-MM-DDTHH:MM:SS" with an optional fraction
// of 1 to 6 digits.
bool IsIsoDateTime(std::string_view text);

struct Param {
  std::string name;
  Value value;
  bool operator==(const Param &) const = default;
};

struct Arg {
  Value value;
  bool byRef = false;
  bool operator==(const Arg &) const = default;
};

struct Field {
  std::string name;
  ValueType type = ValueType::String; // never Null
  bool operator==(const Field &) const = default;
};

struct ConnectRequest {
  std::string server;
  std::string guid;
  bool operator==(const ConnectRequest &) const = default;
};

struct OpenRequest {
  std::string provider;
  std::vector<Param> params;
  bool operator==(const OpenRequest &) const = default;
};

struct CallRequest {
  std::string method;
  std::vector<Arg> args;
  bool operator==(const CallRequest &) const = default;
};

using Request = std::variant<ConnectRequest, OpenRequest, CallRequest>;

// {"ok":true,"challenge":"…"}: the answer to connect. The challenge (64 hex
// digits, app_server_login.h) is what this connection's login proves the
// password hash against; empty when the answer carries none.
struct OkAnswer {
  std::string challenge;
  bool operator==(const OkAnswer &) const = default;
};

// Each row holds one cell per field, of the field's type or null.
struct OpenAnswer {
  std::vector<Field> fields;
  std::vector<std::vector<Value>> rows;
  bool operator==(const OpenAnswer &) const = default;
};

// byRef: the by-reference arguments' values after the call, in argument order.
struct CallAnswer {
  std::int32_t result = 0;
  std::vector<Value> byRef;
  bool operator==(const CallAnswer &) const = default;
};

struct ErrorAnswer {
  std::string error;
  bool operator==(const ErrorAnswer &) const = default;
};

using Answer = std::variant<OkAnswer, OpenAnswer, CallAnswer, ErrorAnswer>;

// Compact JSON. Encoding checks what decoding checks (MessageError), so a
// program never sends what its peer must refuse.
std::string EncodeRequest(const Request &request);
std::string EncodeAnswer(const Answer &answer);

// MessageError for malformed JSON, a body that is no object, an unknown op,
// a missing or mistyped member, a bad name, an integer outside int32, a
// date-time that is no ISO-8601 text, or a count beyond the bounds.
Request DecodeRequest(std::string_view json);
Answer DecodeAnswer(std::string_view json);

} // namespace zarvelin::appserver
