#pragma once
// The registry file that stands in for the Windows registry of the control
// libraries: one INI section per key path ("CLSID\{...}\InprocServer32"),
// the key's default value under the name "@" and its named values under
// their names.
//
// The file is ZARVELIN_AX_REGISTRY when set, else
// $XDG_CONFIG_HOME/zarvelin/controls.reg (~/.config when XDG_CONFIG_HOME is
// unset).
//
// Thread: an object is used by one thread; the INI layer locks the file.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "controls/axframe/ax_tables.h"
#include "shared/base/ini_file.h"

namespace zarvelin::ax {

inline constexpr const char *kRegistryEnv = "ZARVELIN_AX_REGISTRY";

std::filesystem::path RegistryPath();

class RegistryFile {
public:
  explicit RegistryFile(std::filesystem::path path);

  // name "" is the key's default value.
  std::optional<std::string> Value(std::string_view key, std::string_view name = {}) const;
  bool KeyExists(std::string_view key) const;
  void SetValue(std::string_view key, std::string_view name, std::string_view value);
  // Removes the key and every key below it.
  void DeleteTree(std::string_view key);
  bool Save();

private:
  IniFile ini_;
};

// Writes the class's keys (CLSID branch, ProgID, type library) for the
// library at `libraryPath`; SELFREG_E_CLASS when the file cannot be written.
HRESULT RegisterControlClass(const ControlClassEntry &entry,
                             const std::filesystem::path &libraryPath,
                             const std::filesystem::path &registryPath);
// Removes them again.
HRESULT UnregisterControlClass(const ControlClassEntry &entry,
                               const std::filesystem::path &registryPath);

// The registered library of a class, when the registry names one.
std::optional<std::filesystem::path> RegisteredLibrary(const Guid &clsid,
                                                       const std::filesystem::path &registryPath);
// The class a ProgID names in the registry.
std::optional<Guid> RegisteredProgId(std::string_view progId,
                                     const std::filesystem::path &registryPath);

} // namespace zarvelin::ax
