#pragma once
// Loads a control library and creates its control: by library path, by
// CLSID or by ProgID. A CLSID or ProgID is looked up in the registry file;
// one not registered there is looked for as its library in AppDir (the
// class table names the file), so the client needs no registration step.
//
// Thread: the host's thread that creates the controls.
#include <filesystem>
#include <memory>
#include <string>

#include "controls/axframe/ax_module.h"

namespace zarvelin::ax {

class ControlLibrary {
public:
  // Loads the library and calls AxModuleInit; nullptr with *error set when
  // the file cannot be loaded or lacks an export.
  static std::unique_ptr<ControlLibrary> Load(const std::filesystem::path &path,
                                              std::string *error);
  // The library for a class: the registered one, else AppDir + its file.
  static std::unique_ptr<ControlLibrary>
  LoadClass(const Guid &clsid, const std::filesystem::path &registry, std::string *error);
  // A ProgID: the registered class, else the class table's.
  static std::optional<Guid> ResolveProgId(std::string_view progId,
                                           const std::filesystem::path &registry);

  // Calls AxModuleFini and unloads, when DllCanUnloadNow allows it; a
  // library that still has live objects stays loaded.
  ~ControlLibrary();
  ControlLibrary(const ControlLibrary &) = delete;
  ControlLibrary &operator=(const ControlLibrary &) = delete;

  const std::filesystem::path &Path() const { return path_; }
  HRESULT RegisterServer() const { return register_(); }
  HRESULT UnregisterServer() const { return unregister_(); }
  HRESULT CanUnloadNow() const { return canUnload_(); }
  // The library's one class.
  const ControlClassEntry *ClassEntry() const { return entry_; }
  // Creates a control of `clsid` (default: the library's class).
  HRESULT CreateControl(QWidget *parent, std::unique_ptr<IControl> &out,
                        const Guid *clsid = nullptr);

private:
  ControlLibrary() = default;

  std::filesystem::path path_;
  void *handle_ = nullptr;
  const ControlClassEntry *entry_ = nullptr;
  HRESULT (*init_)() = nullptr;
  void (*fini_)() = nullptr;
  HRESULT (*getClassObject_)(const Guid *, const Guid *, void **) = nullptr;
  HRESULT (*canUnload_)() = nullptr;
  HRESULT (*register_)() = nullptr;
  HRESULT (*unregister_)() = nullptr;
};

} // namespace zarvelin::ax
