/*
 * Stores the control classes' registry entries in an INI file and looks them up again.
 * RegisterControlClass writes a class's keys into a RegistryFile and saves once at the end;
 * UnregisterControlClass deletes those branches and saves likewise, with ClassKey and TypeLibKey
 * shared so that both spell the paths alike. The two lookups construct a RegistryFile per call and
 * hold no state between calls. Edits go through the IniFile member, and the result of Save decides
 * the HRESULT.
 */
#include "controls/axframe/ax_registry.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <system_error>

namespace zarvelin::ax {

namespace {

// Reads and writes both map the name here, so a default value is found again where it was written;
// a value really named "@" would share that entry.
std::string IniName(std::string_view name) {
  return name.empty() ? "@" : std::string(name);
}

// tolower is undefined for negative values other than EOF, hence the unsigned char parameter for
// bytes above 127.
std::string Fold(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string ClassKey(const ControlClassEntry &e) {
  return "CLSID\\" + e.clsid.ToString();
}
std::string TypeLibKey(const ControlClassEntry &e) {
  return "TypeLib\\" + e.libid.ToString() + "\\1.0";
}

} // namespace

std::filesystem::path RegistryPath() {
  // A variable that is set but empty counts as unset, here and below, and the next choice is
  // tried.
  if (const char *p = std::getenv(kRegistryEnv); p != nullptr && *p != '\0')
    return p;
  std::filesystem::path base;
  if (const char *x = std::getenv("XDG_CONFIG_HOME"); x != nullptr && *x != '\0') {
    base = x;
  } else if (const char *h = std::getenv("HOME"); h != nullptr && *h != '\0') {
    base = std::filesystem::path(h) / ".config";
  } else {
    // temp_directory_path throws when the system offers no usable directory, so this last branch
    // can raise.
    base = std::filesystem::temp_directory_path();
  }
  return base / "zarvelin" / "controls.reg";
}

RegistryFile::RegistryFile(std::filesystem::path path) : ini_(std::move(path)) {}

std::optional<std::string> RegistryFile::Value(std::string_view key, std::string_view name) const {
  std::string n = IniName(name);
  // ReadString alone would give "" both for a missing value and for one stored empty; the test
  // keeps the first as nullopt.
  if (!ini_.ValueExists(key, n))
    return std::nullopt;
  return ini_.ReadString(key, n, "");
}

bool RegistryFile::KeyExists(std::string_view key) const {
  return ini_.SectionExists(key);
}

void RegistryFile::SetValue(std::string_view key, std::string_view name, std::string_view value) {
  ini_.WriteString(key, IniName(name), value);
}

void RegistryFile::DeleteTree(std::string_view key) {
  const std::string folded = Fold(key);
  for (const std::string &section : ini_.ReadSections()) {
    std::string f = Fold(section);
    // The backslash test keeps siblings apart: for "Quillet.Quillet", the section
    // "Quillet.Quillet\CLSID" goes but "Quillet.Quillet2" stays. The size test comes first so that
    // the index is in range.
    if (f == folded || (f.size() > folded.size() && f.compare(0, folded.size(), folded) == 0 &&
                        f[folded.size()] == '\\')) {
      ini_.EraseSection(section);
    }
  }
}

bool RegistryFile::Save() {
  std::error_code ec;
  std::filesystem::create_directories(ini_.Path().parent_path(), ec);
  return ini_.UpdateFile();
}

HRESULT RegisterControlClass(const ControlClassEntry &e, const std::filesystem::path &libraryPath,
                             const std::filesystem::path &registryPath) {
  RegistryFile reg(registryPath);
  const std::string lib = libraryPath.string();
  const std::string clsid = e.clsid.ToString();
  const std::string key = ClassKey(e);
  const std::string description = std::string(e.coclassName) + " Control";
  reg.SetValue(key, "", description);
  reg.SetValue(key + "\\InprocServer32", "", lib);
  reg.SetValue(key + "\\InprocServer32", "ThreadingModel", e.threadingModel);
  reg.SetValue(key + "\\ProgID", "", e.progId);
  reg.SetValue(key + "\\Version", "", "1.0");
  reg.SetValue(key + "\\TypeLib", "", e.libid.ToString());
  reg.SetValue(key + "\\Control", "", "");
  reg.SetValue(key + "\\MiscStatus", "", "0");
  // The value is written in decimal: 0x12000 becomes "73728".
  reg.SetValue(key + "\\MiscStatus\\1", "", std::to_string(kMiscStatus));
  reg.SetValue(key + "\\ToolboxBitmap32", "", lib + ",1");
  reg.SetValue(key + "\\Verb\\0", "", "&Properties,0,2");
  reg.SetValue(e.progId, "", description);
  // This is the entry RegisteredProgId reads; the class's own ProgID key above gives the opposite
  // direction.
  reg.SetValue(std::string(e.progId) + "\\CLSID", "", clsid);
  // The type library.
  const std::string tl = TypeLibKey(e);
  reg.SetValue(tl, "", std::string(e.typeLibName) + " Library");
  reg.SetValue(tl + "\\0\\win32", "", lib);
  reg.SetValue(tl + "\\FLAGS", "", "0");
  reg.SetValue(tl + "\\HELPDIR", "", libraryPath.parent_path().string());
  // The dual and the event interface each get a link to the type library, so it can be found from
  // either identifier.
  for (const auto &[name, iid] :
       {std::pair{e.dualName, e.iid}, std::pair{e.eventsName, e.eventsIid}}) {
    const std::string ik = "Interface\\" + iid.ToString();
    reg.SetValue(ik, "", name);
    reg.SetValue(ik + "\\TypeLib", "", e.libid.ToString());
    reg.SetValue(ik + "\\TypeLib", "Version", "1.0");
  }
  return reg.Save() ? S_OK : SELFREG_E_CLASS;
}

HRESULT UnregisterControlClass(const ControlClassEntry &e,
                               const std::filesystem::path &registryPath) {
  RegistryFile reg(registryPath);
  reg.DeleteTree(ClassKey(e));
  reg.DeleteTree(e.progId);
  // Removes version 1.0; the last DeleteTree below takes the whole libid branch, whatever versions
  // it holds.
  reg.DeleteTree(TypeLibKey(e));
  reg.DeleteTree("Interface\\" + e.iid.ToString());
  reg.DeleteTree("Interface\\" + e.eventsIid.ToString());
  // The library key goes once its only version has gone.
  reg.DeleteTree("TypeLib\\" + e.libid.ToString());
  return reg.Save() ? S_OK : SELFREG_E_CLASS;
}

std::optional<std::filesystem::path> RegisteredLibrary(const Guid &clsid,
                                                       const std::filesystem::path &registryPath) {
  RegistryFile reg(registryPath);
  auto v = reg.Value("CLSID\\" + clsid.ToString() + "\\InprocServer32");
  // An empty path is treated like a missing one. Whether the named library exists on disk is not
  // checked.
  if (!v || v->empty())
    return std::nullopt;
  return std::filesystem::path(*v);
}

std::optional<Guid> RegisteredProgId(std::string_view progId,
                                     const std::filesystem::path &registryPath) {
  RegistryFile reg(registryPath);
  auto v = reg.Value(std::string(progId) + "\\CLSID");
  if (!v)
    return std::nullopt;
  // A value that is not a GUID gives nullopt too, so callers see it as an unregistered ProgID.
  return Guid::Parse(*v);
}

} // namespace zarvelin::ax
