#pragma once
// A settings block as a table: each row binds one key of an INI file to a
// field and its default, so that loading and saving a block are one loop
// each and a key's name, type and default are written down once.
//
// Thread: whatever thread owns the fields and the IniFile.
#include "shared/base/ini_file.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>

namespace zarvelin {

struct IniKey {
  std::string section;
  const char *key;
  // Booleans are stored "1"/"0", integers in decimal, strings as they are.
  std::variant<bool *, std::int32_t *, std::string *> field;
  std::variant<bool, std::int32_t, std::string> def;
  // Strings: at most this many GBK bytes, cut on a character boundary when
  // read and (in the field too) before written; 0 for no limit.
  std::size_t gbkCapacity = 0;
};

// Sets each field from its key, or to its default when the key is missing
// (or, for numbers and booleans, not a number).
void ReadIniKeys(const IniFile &ini, std::span<const IniKey> keys);

// Writes each field to its key (UpdateFile is the caller's).
void WriteIniKeys(IniFile &ini, std::span<const IniKey> keys);

} // namespace zarvelin
