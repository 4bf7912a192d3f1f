#include "shared/base/ini_keys.h"

#include "shared/base/gbk.h"

namespace zarvelin {

namespace {

std::string Cut(const std::string &utf8, std::size_t capacity) {
  return capacity == 0 ? utf8 : GbkToUtf8(Utf8ToGbkCut(utf8, capacity));
}

// The default of a row, as the type of its field (a table that pairs a
// field with a default of another type gets the type's zero value).
template <typename T> T DefaultOf(const IniKey &k) {
  const T *def = std::get_if<T>(&k.def);
  return def != nullptr ? *def : T{};
}

} // namespace

void ReadIniKeys(const IniFile &ini, std::span<const IniKey> keys) {
  for (const IniKey &k : keys) {
    if (bool *const *b = std::get_if<bool *>(&k.field)) {
      **b = ini.ReadBool(k.section, k.key, DefaultOf<bool>(k));
    } else if (std::int32_t *const *i = std::get_if<std::int32_t *>(&k.field)) {
      **i = ini.ReadInteger(k.section, k.key, DefaultOf<std::int32_t>(k));
    } else if (std::string *const *s = std::get_if<std::string *>(&k.field)) {
      **s = Cut(ini.ReadString(k.section, k.key, DefaultOf<std::string>(k)), k.gbkCapacity);
    }
  }
}

void WriteIniKeys(IniFile &ini, std::span<const IniKey> keys) {
  for (const IniKey &k : keys) {
    if (bool *const *b = std::get_if<bool *>(&k.field)) {
      ini.WriteBool(k.section, k.key, **b);
    } else if (std::int32_t *const *i = std::get_if<std::int32_t *>(&k.field)) {
      ini.WriteInteger(k.section, k.key, **i);
    } else if (std::string *const *s = std::get_if<std::string *>(&k.field)) {
      **s = Cut(**s, k.gbkCapacity);
      ini.WriteString(k.section, k.key, **s);
    }
  }
}

} // namespace zarvelin
