/*
 * Opens a control library with dlopen, binds its six exports and starts its module, then gets a
 * class factory from it to make controls. A ProgID resolves to a CLSID, the CLSID to a library
 * path, and Load turns the path into an object that owns the handle. Controls must be destroyed
 * before that object, or its destructor leaves the library loaded.
 */
#include "controls/axframe/ax_loader.h"

#include <dlfcn.h>

#include "controls/axframe/ax_registry.h"
#include "shared/base/app_dir.h"

namespace zarvelin::ax {

namespace {

template <class T> bool Bind(void *handle, const char *name, T &out, std::string *error) {
  out = reinterpret_cast<T>(dlsym(handle, name));
  if (out == nullptr && error != nullptr)
    *error = std::string("missing export ") + name;
  return out != nullptr;
}

} // namespace

std::unique_ptr<ControlLibrary> ControlLibrary::Load(const std::filesystem::path &path,
                                                     std::string *error) {
  // RTLD_NOW makes an unresolved function fail here instead of at its first call. RTLD_LOCAL keeps
  // the export names, which are the same in each control library, from resolving across libraries.
  void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    if (error != nullptr) {
      const char *e = dlerror();
      *error = e != nullptr ? e : "cannot load " + path.string();
    }
    return nullptr;
  }
  std::unique_ptr<ControlLibrary> lib(new ControlLibrary);
  lib->path_ = path;
  lib->handle_ = handle;
  if (!Bind(handle, "AxModuleInit", lib->init_, error) ||
      !Bind(handle, "AxModuleFini", lib->fini_, error) ||
      !Bind(handle, "DllGetClassObject", lib->getClassObject_, error) ||
      !Bind(handle, "DllCanUnloadNow", lib->canUnload_, error) ||
      !Bind(handle, "DllRegisterServer", lib->register_, error) ||
      !Bind(handle, "DllUnregisterServer", lib->unregister_, error)) {
    // The module has not been started yet, so the destructor, which closes the handle on this
    // return, must not call its stop function.
    lib->fini_ = nullptr;
    return nullptr;
  }
  if (!Succeeded(lib->init_())) {
    if (error != nullptr)
      *error = "module start failed";
    return nullptr;
  }
  // The library's class: the one whose class object it hands out.
  for (const ControlClassEntry &e : ClassTable()) {
    void *factory = nullptr;
    if (lib->getClassObject_(&e.clsid, &IID_IClassFactory, &factory) == S_OK) {
      lib->entry_ = &e;
      break;
    }
  }
  // With no match entry_ stays null and the load still succeeds; CreateControl then needs an
  // explicit clsid.
  return lib;
}

std::unique_ptr<ControlLibrary> ControlLibrary::LoadClass(const Guid &clsid,
                                                          const std::filesystem::path &registry,
                                                          std::string *error) {
  std::filesystem::path path;
  // A registered path wins even if its file then fails to load: the class table's file is tried
  // only for an unregistered class.
  if (auto registered = RegisteredLibrary(clsid, registry)) {
    path = *registered;
  } else if (const ControlClassEntry *e = FindClassByClsid(clsid)) {
    path = AppDir() / std::string(e->libraryFile);
  } else {
    if (error != nullptr)
      *error = "class not registered: " + clsid.ToString();
    return nullptr;
  }
  return Load(path, error);
}

std::optional<Guid> ControlLibrary::ResolveProgId(std::string_view progId,
                                                  const std::filesystem::path &registry) {
  if (auto g = RegisteredProgId(progId, registry))
    return g;
  if (const ControlClassEntry *e = FindClassByProgId(progId))
    return e->clsid;
  return std::nullopt;
}

ControlLibrary::~ControlLibrary() {
  if (handle_ == nullptr)
    return;
  if (canUnload_ != nullptr && canUnload_() != S_OK)
    return; // objects still live: stays loaded
  if (fini_ != nullptr)
    fini_();
  dlclose(handle_);
}

HRESULT ControlLibrary::CreateControl(QWidget *parent, std::unique_ptr<IControl> &out,
                                      const Guid *clsid) {
  // Destroys a control the caller still held, and leaves `out` empty on every failure below.
  out.reset();
  const Guid *id = clsid != nullptr ? clsid : (entry_ != nullptr ? &entry_->clsid : nullptr);
  if (id == nullptr)
    return CLASS_E_CLASSNOTAVAILABLE;
  void *f = nullptr;
  HRESULT hr = getClassObject_(id, &IID_IClassFactory, &f);
  if (!Succeeded(hr))
    return hr;
  IControl *control = nullptr;
  hr = static_cast<IClassFactory *>(f)->CreateInstance(parent, IID_IAxControl, &control);
  if (Succeeded(hr))
    out.reset(control);
  return hr;
}

} // namespace zarvelin::ax
