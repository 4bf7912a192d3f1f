// Fuzzes the INI layer: an unrelated change never changes another value.
//
// Input: byte 0 picks the change (write an existing key, add a key to an
// existing section, add a section, delete a key, erase a section), byte 1
// which section and key, byte 2 the length of the value that follows
// (printable ASCII); the rest is the file. The file is parsed, changed,
// written out and parsed again; every value the change does not concern
// must read as before, the changed key as written, and the written text
// must read exactly as the object that wrote it.
#include "shared/base/blanks.h"
#include "shared/base/ini_file.h"

#include <QString>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

using namespace zarvelin;

namespace {

void Check(bool ok) {
  if (!ok) {
    std::abort();
  }
}

// Names compare as the INI layer compares them: blanks trimmed, case folded.
QString Folded(std::string_view name) {
  name = TrimBlanks(name, kSpaceAndTab);
  return QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())).toCaseFolded();
}

bool SameName(std::string_view a, std::string_view b) {
  return Folded(a) == Folded(b);
}

struct Entry {
  std::string section;
  std::string key;
  std::string value;
};

std::vector<Entry> AllValues(const IniFile &ini) {
  std::vector<Entry> all;
  for (const std::string &section : ini.ReadSections()) {
    for (auto &[key, value] : ini.ReadSectionValues(section)) {
      all.push_back({section, key, value});
    }
  }
  return all;
}

// What IniFile refuses to write (a name or value that would break a line).
bool Refused(std::string_view section, std::string_view key) {
  auto breaks = [](std::string_view s) {
    return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
  };
  const QString s = Folded(section);
  const QString k = Folded(key);
  return s.isEmpty() || k.isEmpty() || breaks(section) || breaks(key) ||
         section.find(']') != std::string_view::npos || key.find('=') != std::string_view::npos ||
         k.startsWith('[') || k.startsWith(';');
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 3) {
    return 0;
  }
  const int op = data[0] % 5;
  const std::size_t pick = data[1];
  const std::size_t valueLength = data[2] % 24;
  if (size < 3 + valueLength) {
    return 0;
  }
  std::string value;
  for (std::size_t i = 0; i < valueLength; ++i) {
    value += static_cast<char>(0x20 + data[3 + i] % 95);
  }
  const std::string_view text(reinterpret_cast<const char *>(data) + 3 + valueLength,
                              size - 3 - valueLength);

  const IniFile before = IniFile::FromText(text);
  Check(before.Text() == text); // an unchanged file is written back byte for byte
  const std::vector<Entry> old = AllValues(before);
  const std::vector<std::string> sections = before.ReadSections();

  IniFile changed = IniFile::FromText(text);
  std::string section;
  std::string key;
  bool eraseSection = false;
  bool deleteKey = false;
  switch (op) {
  case 0: // an existing key gets a new value
  case 3: // an existing key is deleted
    if (old.empty()) {
      return 0;
    }
    section = old[pick % old.size()].section;
    key = old[pick % old.size()].key;
    deleteKey = op == 3;
    break;
  case 1: // a new key in an existing section
    if (sections.empty()) {
      return 0;
    }
    section = sections[pick % sections.size()];
    key = "fz" + std::to_string(pick);
    break;
  case 2: // a new section
    section = "Fz" + std::to_string(pick);
    key = "k";
    break;
  default: // a section is erased
    if (sections.empty()) {
      return 0;
    }
    section = sections[pick % sections.size()];
    eraseSection = true;
    break;
  }
  const bool refused = !eraseSection && Refused(section, key);
  if (eraseSection) {
    changed.EraseSection(section);
  } else if (deleteKey) {
    changed.DeleteKey(section, key);
  } else {
    changed.WriteString(section, key, value);
  }

  const std::string written = changed.Text();
  const IniFile after = IniFile::FromText(written);
  Check(after.Text() == written);

  // What the writer sees is what a reader of its file sees.
  Check(after.ReadSections() == changed.ReadSections());
  for (const std::string &s : after.ReadSections()) {
    Check(after.ReadSectionValues(s) == changed.ReadSectionValues(s));
  }

  // Every value the change does not concern reads as before.
  const std::string missing("\x01missing");
  for (const Entry &e : old) {
    const bool inSection = SameName(e.section, section);
    if (inSection && (eraseSection || SameName(e.key, key))) {
      continue;
    }
    Check(after.ReadString(e.section, e.key, missing) == e.value);
  }
  if (eraseSection) {
    Check(!after.SectionExists(section));
  } else if (deleteKey) {
    // Delete needs no writable names: any key found is removed.
    Check(!after.ValueExists(section, key));
  } else if (refused) {
    Check(after.ReadString(section, key, missing) == before.ReadString(section, key, missing));
  } else {
    Check(after.ReadString(section, key, missing) == TrimBlanks(value, kSpaceAndTab));
  }
  return 0;
}
