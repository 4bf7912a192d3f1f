/*
 * Serves one control class from inside its library: module start and stop, a factory handed out by
 * CLSID, and the test for unloading. Init must succeed before GetClassObject gives out the
 * factory, which creates and initialises a control and passes it to the caller. The module owns
 * the factory, so callers must neither delete it nor use it once the library is gone.
 */
#include "controls/axframe/ax_module.h"

#include <dlfcn.h>

#include "controls/axframe/ax_registry.h"

namespace zarvelin::ax {

class ControlModule::Factory final : public IClassFactory {
public:
  Factory(const ControlClassEntry &entry, ControlCreator create)
      : entry_(entry), create_(std::move(create)) {}

  HRESULT CreateInstance(QWidget *parent, const Guid &iid, IControl **out) override {
    if (out == nullptr)
      return E_POINTER;
    *out = nullptr;
    if (!(iid == IID_IAxControl || iid == IID_IDispatch || iid == IID_IUnknown ||
          iid == entry_.iid)) {
      return E_NOINTERFACE;
    }
    return Guarded([&] {
      std::unique_ptr<TActiveForm> form = create_(parent);
      if (!form)
        return E_FAIL;
      // The unique_ptr still owns the form here, so a throw from Initialize destroys it, leaves
      // *out null and comes back as E_FAIL.
      form->Initialize();
      *out = form.release();
      return S_OK;
    });
  }

  // The full qualification reaches the free function; the plain name would find this method and
  // recurse.
  HRESULT LockServer(bool lock) override {
    ::zarvelin::ax::LockServer(lock);
    return S_OK;
  }

private:
  const ControlClassEntry &entry_;
  ControlCreator create_;
};

ControlModule::ControlModule(const ControlClassEntry &entry, ControlCreator create,
                             ModuleHooks hooks)
    : entry_(entry), factory_(std::make_unique<Factory>(entry, std::move(create))),
      hooks_(std::move(hooks)) {}

ControlModule::~ControlModule() = default;

HRESULT ControlModule::Init() {
  if (initialized_)
    return S_OK;
  // Set before the hook runs, so that the start code can already get the factory. A failed start
  // clears it again, and a later Init retries.
  initialized_ = true;
  if (hooks_.start) {
    HRESULT hr = Guarded([&] { return hooks_.start(); });
    if (!Succeeded(hr)) {
      initialized_ = false;
      return hr;
    }
  }
  return S_OK;
}

void ControlModule::Fini() {
  if (!initialized_)
    return;
  initialized_ = false;
  if (hooks_.stop) {
    try {
      hooks_.stop();
    } catch (...) {
      // The library goes away regardless; nothing is left to report to.
    }
  }
}

HRESULT ControlModule::GetClassObject(const Guid *clsid, const Guid *iid, void **out) {
  if (out == nullptr)
    return E_POINTER;
  *out = nullptr;
  if (!initialized_ || clsid == nullptr || !(*clsid == entry_.clsid))
    return CLASS_E_CLASSNOTAVAILABLE;
  if (iid != nullptr && !(*iid == IID_IClassFactory || *iid == IID_IUnknown))
    return E_NOINTERFACE;
  *out = static_cast<IClassFactory *>(factory_.get());
  return S_OK;
}

HRESULT ControlModule::CanUnloadNow() const {
  // S_FALSE is a success code too, so callers must compare with S_OK.
  return LiveObjectCount() == 0 && ServerLockCount() == 0 ? S_OK : S_FALSE;
}

HRESULT ControlModule::Register(const std::filesystem::path &libraryPath) const {
  return RegisterControlClass(entry_, libraryPath, RegistryPath());
}

HRESULT ControlModule::Unregister() const {
  return UnregisterControlClass(entry_, RegistryPath());
}

std::filesystem::path LibraryPathOf(const void *address) {
  Dl_info info{};
  // dladdr reports failure as 0; the path is then empty.
  if (dladdr(address, &info) == 0 || info.dli_fname == nullptr)
    return {};
  std::error_code ec;
  auto p = std::filesystem::canonical(info.dli_fname, ec);
  return ec ? std::filesystem::path(info.dli_fname) : p;
}

} // namespace zarvelin::ax
