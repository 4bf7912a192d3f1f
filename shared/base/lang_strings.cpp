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
  static std::shared_ptr<const Table> table = std::make_shared<Table>();
  return table;
}

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (size_t i = 0; i < a.size(); ++i) {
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

} // namespace zarvelin
