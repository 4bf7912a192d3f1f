/*
 * Keeps one table of key and text pairs and answers lookups by scanning it in order.
 * SetLangStrings builds a complete table before swapping the shared pointer atomically, and
 * LookupLangString loads that pointer once per scan. The remaining functions add a number,
 * fallback or argument to its result.
 */
#include "shared/base/lang_strings.h"

#include <atomic>
#include <cctype>

namespace zarvelin {

namespace {

struct Table {
  LangStringLines lines;
};

// Published snapshot; readers take a shared_ptr copy so a reload never frees
// a table that is being read.
std::shared_ptr<const Table> &Current() {
  // Starts as an empty table, not null, so a lookup before the first SetLangStrings can
  // dereference it.
  static std::shared_ptr<const Table> table = std::make_shared<Table>();
  return table;
}

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (size_t i = 0; i < a.size(); ++i) {
    // The casts matter: tolower is undefined for negative char values other than EOF.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

} // namespace

void SetLangStrings(LangStringLines lines) {
  auto table = std::make_shared<const Table>(Table{std::move(lines)});
  std::atomic_store(&Current(), std::move(table));
}

std::string LookupLangString(std::string_view key) {
  std::shared_ptr<const Table> table = std::atomic_load(&Current());
  for (const auto &[k, text] : table->lines) {
    if (EqualNoCase(k, key)) {
      return text;
    }
  }
  return {};
}

std::string LangStringWithCode(std::string_view key, long long code) {
  return LookupLangString(key) + std::to_string(code);
}

std::string LangStringOr(std::string_view key, std::string_view fallback) {
  std::string text = LookupLangString(key);
  // A key whose text is empty also gets the fallback.
  return text.empty() ? std::string(fallback) : text;
}

std::string LangPattern(std::string_view key, std::string_view fallback,
                        std::string_view argument) {
  constexpr std::string_view kPlace = "%1";
  std::string pattern = LookupLangString(key);
  std::size_t at = pattern.find(kPlace);
  if (at == std::string::npos) {
    pattern = std::string(fallback);
    at = pattern.find(kPlace);
    if (at == std::string::npos) {
      return pattern;
    }
  }
  // "Hi %1!" with "Bob" gives at = 3 and "Hi Bob!"; a "%1" inside the argument stays as it is.
  return pattern.substr(0, at) + std::string(argument) + pattern.substr(at + kPlace.size());
}

} // namespace zarvelin
