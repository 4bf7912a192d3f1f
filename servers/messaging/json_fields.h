#pragma once
// Reads typed members of one JSON object of a stand-in's fixture file,
// remembering the first problem: the part the fixture readers of the
// messaging and application servers share. Each adds the kinds of value its
// format has, and says in its own words where a problem is.
//
// Thread: any; one reader belongs to one parse.
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>

#include <string>
#include <utility>

namespace zarvelin::messaging {

class JsonFields {
public:
  // The text of a problem with `key` of the object at `where`.
  using Describe = std::string (*)(const std::string &where, const std::string &key,
                                   const std::string &what);

  JsonFields(const QJsonObject &object, std::string where, std::string *error, Describe describe)
      : object_(object), where_(std::move(where)), error_(error), describe_(describe) {}

  // A string member; `fallback` when it is absent or null.
  std::string Text(const char *key, const std::string &fallback = {}) {
    const QJsonValue v = object_.value(key);
    if (Absent(v)) {
      return fallback;
    }
    if (!v.isString()) {
      Fail(key, "must be a string");
      return fallback;
    }
    return v.toString().toStdString();
  }

  // An array member; empty when it is absent or null.
  QJsonArray Array(const char *key) {
    const QJsonValue v = object_.value(key);
    if (!Absent(v) && !v.isArray()) {
      Fail(key, "must be an array");
    }
    return v.toArray();
  }

  bool Has(const char *key) const { return object_.contains(key); }

  // Keeps the first problem only.
  void Fail(const std::string &key, const std::string &what) {
    if (error_->empty()) {
      *error_ = describe_(where_, key, what);
    }
  }

protected:
  static bool Absent(const QJsonValue &v) { return v.isUndefined() || v.isNull(); }
  QJsonValue Value(const char *key) const { return object_.value(key); }

private:
  QJsonObject object_;
  std::string where_;
  std::string *error_;
  Describe describe_;
};

} // namespace zarvelin::messaging
